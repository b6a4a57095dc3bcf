// An alarm and event engine for tests: it keeps a copy of every record it receives.
#pragma once

#include <mutex>
#include <vector>

#include "platform/corelib/alarm_event_engine.h"

namespace zorvik::test {

class RecordingAlarmEngine : public AlarmEventEngine {
 public:
  void EnqueueExternalAlarm(const CAlarmRecord& record) override {
    std::lock_guard guard(lock);
    alarms.push_back(record);
  }
  void GenerateEvent(const CEventRecord& record) override {
    std::lock_guard guard(lock);
    events.push_back(record);
  }
  std::mutex lock;
  std::vector<CAlarmRecord> alarms;
  std::vector<CEventRecord> events;
};

}  // namespace zorvik::test
