// Slots in a row that are live or retired, counted so that the slot of the n-th live one and
// the number of live slots ahead of a slot are each found in O(log n): a list can then retire
// an entry in place instead of moving every entry behind it (a Fenwick tree of live counts).
//
// Contract:
// - Slots are numbered from 0 in the order they were appended; Reset starts again with `live`
//   slots that are all live (after the owner has dropped its retired entries).
// - SlotOf needs position < Live(); Retire needs a live slot. Not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zorvik {

class LiveSlotIndex {
 public:
  std::size_t Slots() const { return m_tree.size() - 1; }
  std::size_t Live() const { return m_live; }
  void Append();
  void Retire(std::size_t slot);
  // The slot of the live one at `position` (0 the first).
  std::size_t SlotOf(std::size_t position) const;
  // The live slots ahead of `slot`.
  std::size_t PositionOf(std::size_t slot) const;
  void Reset(std::size_t live);

 private:
  // 1-based: m_tree[i] counts the live slots of (i - lowbit(i), i].
  std::vector<std::uint32_t> m_tree = {0};
  std::size_t m_live = 0;
};

}  // namespace zorvik
