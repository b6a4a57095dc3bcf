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

#include <memory>

#include "alarms/records/alarm_event_records.h"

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

}  // namespace zorvik
