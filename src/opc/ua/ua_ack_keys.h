// What the acknowledgement of a server alarm needs (its condition and the latest event id of
// the condition or branch), by alarm identifier ("<connection field>-<condition>", a branch
// adding "@<branch>"). Alarms arrive on the library's threads, the acknowledgements are sent
// from the task thread.
//
// Contract:
// - Thread-safe: every operation holds one lock for its whole work.
// - Bounded by count and by bytes (of the identifiers and texts it holds): Put into a full
//   map removes the oldest entries (the ones put longest ago; a replaced entry counts as new)
//   until the new one fits, and counts them. The first drop after the map was last below
//   its bound begins a burst; TakeEndedBurst tells the count of a burst once the map is below
//   its bound again (and its entries take less than half their byte bound), so the caller
//   traces once per burst.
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

struct UaAckTarget {
  std::u16string eventId;
  std::u16string conditionText;
  bool operator==(const UaAckTarget&) const = default;
};

class UaAckKeyMap {
 public:
  static constexpr std::size_t kDefaultBound = 10000;
  static constexpr std::size_t kDefaultByteBound = 16 * 1024 * 1024;

  explicit UaAckKeyMap(std::size_t bound = kDefaultBound, std::size_t byteBound = kDefaultByteBound) {
    SetBound(bound);
    SetByteBound(byteBound);
  }

  void SetBound(std::size_t bound);
  void SetByteBound(std::size_t bytes);
  // What the entries' texts take.
  std::size_t Bytes() const;
  // True when this put began a burst of drops.
  bool Put(const std::u16string& id, const UaAckTarget& target);
  // What `id` is acknowledged with; none when unknown.
  std::optional<UaAckTarget> Find(std::u16string_view id) const;
  void Erase(std::u16string_view id);
  // The drops of a burst that has ended, once; 0 otherwise.
  std::uint64_t TakeEndedBurst();
  std::size_t Size() const;
  std::uint64_t DroppedTotal() const;

 private:
  struct Entry {
    UaAckTarget target;
    std::uint64_t order;
  };

  mutable std::mutex m_lock;
  std::size_t m_bound = kDefaultBound;
  std::size_t m_byteBound = kDefaultByteBound;
  std::size_t m_bytes = 0;
  std::uint64_t m_nextOrder = 0;
  std::map<std::u16string, Entry, std::less<>> m_entries;
  std::map<std::uint64_t, std::u16string> m_byOrder;
  std::uint64_t m_burstDrops = 0;
  std::uint64_t m_droppedTotal = 0;
};

}  // namespace zorvik::opcua
