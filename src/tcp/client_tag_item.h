// One subscription entry of a client, and the copies of it that carry a change to the client;
// the chains that queue the copies and the change map that merges them while they wait.
//
// Contract:
// - A registered entry owns its name; a copy shares it, so a copy outlives the entry it was
//   made from (the client unsubscribed meanwhile) with its name intact.
// - An entry is in at most one chain at a time. Chains and the map link through the entries
//   themselves: queueing, merging and sending allocate nothing.
// - Not locked: the fan-out's lock guards every chain and the map (tag_update_fan_out.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "util/tag_address_key.h"

namespace zorvik {

class CClientSocket;
class TagItemChain;

struct CClientTagItem {
  static constexpr std::uint32_t kOwnsName = 1u << 0;
  static constexpr std::uint32_t kFullRefresh = 1u << 1;
  static constexpr std::uint32_t kForcedChange = 1u << 2;
  static constexpr std::uint32_t kChangeKinds = 3u << 2;

  TagAddressKey key;
  // The name the client asked under when it differs from the tag's own; null otherwise.
  std::shared_ptr<const std::u16string> name;
  CClientSocket* owner = nullptr;
  std::uint32_t recordFlag = 0;
  std::uint32_t flags = kOwnsName;

  // The links of the chain the entry waits in, and of the change map.
  CClientTagItem* prev = nullptr;
  CClientTagItem* next = nullptr;
  TagItemChain* chain = nullptr;
  CClientTagItem* hashNext = nullptr;
  // The link that points to the entry in the change map, so that it leaves without a walk.
  CClientTagItem** hashLink = nullptr;
  std::uint32_t hash = 0;
  bool mapped = false;
  // A registered entry's copy that waits in the change map for a change of the element itself,
  // and that copy's way back: the next such change merges without a look-up.
  CClientTagItem* waitingCopy = nullptr;
  CClientTagItem* madeFrom = nullptr;

  bool IsFullRefresh() const { return (flags & kFullRefresh) != 0; }
};

// A released entry is a new one: all zero with only the owns-name flag.
inline void ResetPooledObject(CClientTagItem& item) { item = CClientTagItem{}; }

// Same owner, the same ten key bytes, the same marker bit and names equal ignoring case (two
// missing names equal, one missing unequal).
bool CompareTagSubscriptionKeys(const CClientTagItem& a, const CClientTagItem& b);

// A first-in first-out chain of entries, linked both ways so that any entry leaves at once.
class TagItemChain {
 public:
  void PushBack(CClientTagItem* item);
  CClientTagItem* PopFront();
  void Remove(CClientTagItem* item);
  // Moves every entry of `from` in front of this chain's first entry, in their order.
  void SpliceFront(TagItemChain& from);
  // Takes every entry of `from` into this empty chain at once, without a walk: their `chain`
  // still names `from`, so this suits a batch that entries only leave from the front.
  void TakeAll(TagItemChain& from);
  CClientTagItem* Front() const { return m_head; }
  std::size_t Count() const { return m_count; }
  bool Empty() const { return m_head == nullptr; }

 private:
  CClientTagItem* m_head = nullptr;
  CClientTagItem* m_tail = nullptr;
  std::size_t m_count = 0;
};

// The waiting changes by element, field, owner, name and marker: a change finds the one that
// already waits for the same.
class TagChangeMap {
 public:
  explicit TagChangeMap(std::uint32_t buckets = 17);
  CClientTagItem* Find(const CClientTagItem& item) const;
  void Insert(CClientTagItem* item);
  void Remove(CClientTagItem* item);
  std::size_t Count() const { return m_count; }

 private:
  // The table doubles once it holds twice its buckets, so chains stay short however many
  // clients and tags wait; it never shrinks, so the steady state allocates nothing.
  void Grow();
  static void Link(CClientTagItem* item, CClientTagItem*& bucket);

  std::vector<CClientTagItem*> m_table;
  std::size_t m_count = 0;
};

}  // namespace zorvik
