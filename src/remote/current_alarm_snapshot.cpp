/*
 * Copies the engine's active alarms under one mutex, which also guards the latest copy and the
 * counter.
 */
#include "remote/current_alarm_snapshot.h"

#include <algorithm>

#include "platform/corelib/alarm_list.h"

namespace zorvik {

std::shared_ptr<const CurrentAlarmSnapshot> CurrentAlarmSnapshots::Take(std::uint32_t changeTick) {
  // The other clients wait for the one copy rather than each making its own.
  std::lock_guard guard(m_lock);
  if (m_latest != nullptr && m_latest->changeTick == changeTick) return m_latest;
  auto snapshot = std::make_shared<CurrentAlarmSnapshot>();
  snapshot->changeTick = changeTick;
  const int size = ALGetListAlarmSize();
  // A negative size counts as 0; cast directly, it would wrap to a huge row count.
  snapshot->alarms.resize(static_cast<std::size_t>(std::max(size, 0)));
  std::size_t copied = 0;
  while (copied < snapshot->alarms.size() && ALGetAlarmItemSafe(static_cast<int>(copied), snapshot->alarms[copied]) != 0)
    ++copied;
  // With size 5 and no item at position 3, rows 0 to 2 stay.
  snapshot->alarms.resize(copied);
  m_latest = std::move(snapshot);
  ++m_copies;
  return m_latest;
}

std::uint64_t CurrentAlarmSnapshots::Copies() const {
  std::lock_guard guard(m_lock);
  return m_copies;
}

}  // namespace zorvik
