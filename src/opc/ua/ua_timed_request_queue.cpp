/*
 * Keeps one deadline per group and row in a map of maps and reports those that have passed. Add
 * sets or overwrites deadlines, Remove drops a row, and Check walks what is left in key order and
 * hands overdue rows to the owner. A group stays in the map only while it has rows, which is what
 * lets Remove tell from the lookup alone whether anything was pending.
 */
#include "opc/ua/ua_timed_request_queue.h"

#include <vector>

#include "platform/win/clock.h"

namespace zorvik::opcua {

void TimedRequestQueue::Add(std::int32_t group, const std::int32_t* rows, std::int32_t count, std::int32_t period) {
  const std::lock_guard lock(m_lock);
  const std::uint32_t deadline = TickCount() + kGraceMs + static_cast<std::uint32_t>(period);
  // The group's map is created inside the loop, so a null or empty row list leaves no empty group
  // behind.
  for (std::int32_t i = 0; rows != nullptr && i < count; ++i) m_requests[group][rows[i]] = deadline;
}

bool TimedRequestQueue::Remove(std::int32_t group, std::int32_t row) {
  const std::lock_guard lock(m_lock);
  const auto found = m_requests.find(group);
  if (found == m_requests.end()) return false;
  found->second.erase(row);
  if (found->second.empty()) m_requests.erase(found);
  return true;
}

void TimedRequestQueue::Check() {
  const std::lock_guard lock(m_lock);
  const std::uint32_t now = TickCount();
  for (auto group = m_requests.begin(); group != m_requests.end();) {
    auto& rows = group->second;
    for (auto row = rows.begin(); row != rows.end();) {
      // With deadline 0x10 and now 0xFFFFFFF0 the difference wraps to 32, so the row is still
      // pending, where a plain comparison would call it overdue.
      if (static_cast<std::int32_t>(row->second - now) < 0) {
        // The lock is held and not recursive, so the owner must not call back into this queue from
        // here.
        m_owner.OnRequestTimeout(group->first, row->first);
        row = rows.erase(row);
      } else {
        ++row;
      }
    }
    group = rows.empty() ? m_requests.erase(group) : std::next(group);
  }
}

std::size_t TimedRequestQueue::PendingCount() const {
  const std::lock_guard lock(m_lock);
  std::size_t count = 0;
  for (const auto& [group, rows] : m_requests) count += rows.size();
  return count;
}

}  // namespace zorvik::opcua
