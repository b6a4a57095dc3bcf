// The two calls through which other subsystems hand alarm and event records to the core
// library's alarm and event engines.
//
// Contract:
// - ALEnqueueExternalAlarm and EVGenerateEvent copy what they need before they return; the
//   caller destroys its record afterwards. Thread-safe.
// - Without an engine plugged in through SetAlarmEventEngine (tests plug their own), the
//   running library takes them: an external alarm goes into its bounded queue for the alarm
//   task (alarm_list.h), an event into its event log.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "platform/records/alarm_event_records.h"

namespace zorvik {

class AlarmEventEngine {
 public:
  virtual ~AlarmEventEngine() = default;
  virtual void EnqueueExternalAlarm(const CAlarmRecord& record) = 0;
  virtual void GenerateEvent(const CEventRecord& record) = 0;
};
// Returns the previous engine; an empty pointer removes it.
std::shared_ptr<AlarmEventEngine> SetAlarmEventEngine(std::shared_ptr<AlarmEventEngine> engine);

// Queue an alarm for the alarm task (nonzero when queued); record an event (nonzero).
int ALEnqueueExternalAlarm(const CAlarmRecord& record);
int EVGenerateEvent(const CEventRecord& record);

// Acknowledgement by request for other modules: the running alarm task serves it while it
// runs. The handler gets "keys TAB types TAB comment TAB user TAB station" and returns nonzero
// once the task took the request. Returns the previous handler; an empty one removes it.
using AlarmAckHandler = std::function<int(std::u16string_view request)>;
AlarmAckHandler SetAlarmAckHandler(AlarmAckHandler handler);
// The five texts as the alarm task's acknowledgement request (keys and types each a comma
// list; empty keys: every alarm; a TAB inside a text becomes a blank). 1 when the alarm task took it, 0 when none runs.
int ALAckAlarms(std::u16string_view keys, std::u16string_view types, std::u16string_view comment,
                std::u16string_view user, std::u16string_view station);

}  // namespace zorvik
