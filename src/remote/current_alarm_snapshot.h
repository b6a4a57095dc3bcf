// One read-only copy of the alarm engine's active list per change tick, shared by every
// client's current-alarm lists: a change of the engine makes each of them send its whole list
// again, and they all filter and format the same rows in the same order from one copy.
//
// Contract:
// - Take(tick) gives the copy made for that tick, making it first when the latest copy is of
//   another tick. The caller reads the tick (ALListAlarmChanged) before it takes the copy, so
//   a change during the copy shows as a new tick at the next check, never as a lost change.
// - A copy holds the items 0 to n - 1 of the engine (n its size when the copy starts), and
//   ends early at the first position that gives no item.
// - Thread-safe; a copy once given out never changes, and lives while anyone holds it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/records/alarm_event_records.h"

namespace zorvik {

struct CurrentAlarmSnapshot {
  std::uint32_t changeTick = 0;
  std::vector<CAlarmRecord> alarms;
};

class CurrentAlarmSnapshots {
 public:
  std::shared_ptr<const CurrentAlarmSnapshot> Take(std::uint32_t changeTick);
  // Copies made so far.
  std::uint64_t Copies() const;

 private:
  mutable std::mutex m_lock;
  std::shared_ptr<const CurrentAlarmSnapshot> m_latest;
  std::uint64_t m_copies = 0;
};

}  // namespace zorvik
