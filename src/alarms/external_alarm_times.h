// The times the alarm task keeps per external alarm key: the newest report seen, and the
// activation, acknowledgement and normalization times of the key's list item. They give an
// item that left the list and comes back its earlier times, and keep late reports out of the
// history.
//
// Contract:
// - One entry per key, made by Touch; an entry holds all four times (0 until set).
// - Bounded: once more than the bound's keys are held, Trim drops keys that `listed` says are
//   no longer in the active list, the least recently touched first, down to nine tenths of the
//   bound; a key dropped this way starts afresh when it returns. Keys still listed are never
//   dropped, so the table can stay above its bound while the list does; a trim that could not
//   get below the bound is retried only after another tenth of the bound has been added.
// - Pointers to entries stay valid until Trim or SetBound.
// - Not thread-safe: the alarm task's thread only.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "util/file_time.h"

namespace zorvik {

struct ExternalAlarmTimesEntry {
  FileTime lastReport{};
  FileTime activation{};
  FileTime acknowledgement{};
  FileTime normalization{};
  std::uint64_t touched = 0;  // the order of the last Touch
};

class ExternalAlarmTimes {
 public:
  static constexpr std::size_t kDefaultBound = 100000;

  explicit ExternalAlarmTimes(std::size_t bound = kDefaultBound) { SetBound(bound); }

  // At least 1.
  void SetBound(std::size_t bound);
  std::size_t Bound() const { return m_bound; }
  std::size_t Size() const { return m_entries.size(); }

  // Null when the key has no entry.
  const ExternalAlarmTimesEntry* Find(std::u16string_view key) const;
  // The key's entry, made with zero times when new (`made` tells); it becomes the most
  // recently touched.
  ExternalAlarmTimesEntry& Touch(std::u16string_view key, bool* made = nullptr);

  // Whether a trim is due (see the contract).
  bool TrimDue() const { return m_entries.size() > m_trimAbove; }
  // Drops unlisted keys oldest first; `listed(key)` is true while the key is in the list.
  // The number dropped.
  template <typename Listed>
  std::size_t Trim(Listed&& listed);

 private:
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::u16string_view key) const { return std::hash<std::u16string_view>{}(key); }
  };
  using Entries = std::unordered_map<std::u16string, ExternalAlarmTimesEntry, KeyHash, std::equal_to<>>;
  // Removes the oldest of `candidates` until `excess` are gone; how many went.
  std::size_t DropOldest(std::vector<Entries::iterator>& candidates, std::size_t excess);

  Entries m_entries;
  std::size_t m_bound = kDefaultBound;
  std::size_t m_trimAbove = kDefaultBound;
  std::uint64_t m_touches = 0;
};

template <typename Listed>
std::size_t ExternalAlarmTimes::Trim(Listed&& listed) {
  if (!TrimDue()) return 0;
  const std::size_t target = m_bound - m_bound / 10;
  std::vector<Entries::iterator> candidates;
  for (auto it = m_entries.begin(); it != m_entries.end(); ++it)
    if (!listed(std::u16string_view(it->first))) candidates.push_back(it);
  const std::size_t dropped = DropOldest(candidates, m_entries.size() - target);
  m_trimAbove = m_entries.size() <= m_bound ? m_bound : m_entries.size() + std::max<std::size_t>(m_bound / 10, 1);
  return dropped;
}

}  // namespace zorvik
