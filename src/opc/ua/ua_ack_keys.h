// The condition texts of the server alarms that may still be acknowledged, by alarm
// identifier ("<connection field>-<event id>"). Alarms arrive on the library's threads, the
// acknowledgements are sent from the task thread.
//
// Contract:
// - Thread-safe: every operation holds one lock for its whole work.
// - Bounded: Put into a full map removes the oldest entry (the one put longest ago; a
//   replaced entry counts as new) and counts it. The first drop after the map was last below
//   its bound begins a burst; TakeEndedBurst tells the count of a burst once the map is below
//   its bound again, so the caller traces once per burst.
// - A bound below 1 is taken as 1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace zorvik::opcua {

class UaAckKeyMap {
 public:
  static constexpr std::size_t kDefaultBound = 10000;

  explicit UaAckKeyMap(std::size_t bound = kDefaultBound) { SetBound(bound); }

  void SetBound(std::size_t bound);
  // True when this put began a burst of drops.
  bool Put(const std::u16string& id, const std::u16string& conditionText);
  // The condition text of `id`; none when unknown.
  std::optional<std::u16string> Find(std::u16string_view id) const;
  void Erase(std::u16string_view id);
  // The drops of a burst that has ended, once; 0 otherwise.
  std::uint64_t TakeEndedBurst();
  std::size_t Size() const;
  std::uint64_t DroppedTotal() const;

 private:
  struct Entry {
    std::u16string conditionText;
    std::uint64_t order;
  };

  mutable std::mutex m_lock;
  std::size_t m_bound = kDefaultBound;
  std::uint64_t m_nextOrder = 0;
  std::map<std::u16string, Entry, std::less<>> m_entries;
  std::map<std::uint64_t, std::u16string> m_byOrder;
  std::uint64_t m_burstDrops = 0;
  std::uint64_t m_droppedTotal = 0;
};

}  // namespace zorvik::opcua
