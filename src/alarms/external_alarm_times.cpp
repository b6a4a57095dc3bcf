/*
 * Keeps an entry per key and stamps it with a rising number at each touch, so that the longest
 * untouched ones can be dropped first. Looking an entry up with Find does not renew it.
 */
#include "alarms/external_alarm_times.h"

#include <algorithm>

namespace zorvik {

void ExternalAlarmTimes::SetBound(std::size_t bound) {
  // A bound of 0 becomes 1.
  m_bound = std::max<std::size_t>(bound, 1);
  m_trimAbove = m_bound;
}

const ExternalAlarmTimesEntry* ExternalAlarmTimes::Find(std::u16string_view key) const {
  const auto found = m_entries.find(key);
  return found != m_entries.end() ? &found->second : nullptr;
}

ExternalAlarmTimesEntry& ExternalAlarmTimes::Touch(std::u16string_view key, bool* made) {
  auto found = m_entries.find(key);
  if (made != nullptr) *made = found == m_entries.end();
  if (found == m_entries.end()) found = m_entries.emplace(std::u16string(key), ExternalAlarmTimesEntry{}).first;
  found->second.touched = ++m_touches;
  return found->second;
}

std::size_t ExternalAlarmTimes::DropOldest(std::vector<Entries::iterator>& candidates, std::size_t excess) {
  const std::size_t count = std::min(excess, candidates.size());
  if (count == 0) return 0;
  const auto older = [](Entries::iterator a, Entries::iterator b) { return a->second.touched < b->second.touched; };
  // Brings the lowest stamps to the front without sorting them, which is enough since all of those
  // are erased.
  std::nth_element(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(count - 1), candidates.end(),
                   older);
  for (std::size_t i = 0; i < count; ++i) m_entries.erase(candidates[i]);
  return count;
}

}  // namespace zorvik
