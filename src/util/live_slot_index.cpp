/*
 * Positions come from summing nodes downwards and slots from a binary descent over the same nodes,
 * so both rely on Append, Retire and Reset keeping the node sums exact.
 */
#include "util/live_slot_index.h"

#include <bit>

namespace zorvik {
namespace {

std::size_t LowBit(std::size_t i) { return i & (~i + 1); }

}  // namespace

void LiveSlotIndex::Append() {
  const std::size_t i = m_tree.size();
  // The new node covers (i - lowbit(i), i]: this slot and the ones ahead of it it spans.
  m_tree.push_back(static_cast<std::uint32_t>(1 + PositionOf(i - 1) - PositionOf(i - LowBit(i))));
  ++m_live;
}

void LiveSlotIndex::Retire(std::size_t slot) {
  for (std::size_t i = slot + 1; i < m_tree.size(); i += LowBit(i)) --m_tree[i];
  --m_live;
}

std::size_t LiveSlotIndex::SlotOf(std::size_t position) const {
  const std::size_t slots = Slots();
  std::size_t at = 0;
  std::size_t wanted = position + 1;
  for (std::size_t step = std::bit_floor(slots); step != 0; step >>= 1) {
    // Strictly less, so the descent passes retired slots and stops just ahead of the wanted live
    // one: with slots live, retired, live, position 1 skips node 2 (count 1) and returns slot 2.
    if (at + step <= slots && m_tree[at + step] < wanted) {
      at += step;
      wanted -= m_tree[at];
    }
  }
  return at;
}

std::size_t LiveSlotIndex::PositionOf(std::size_t slot) const {
  std::size_t count = 0;
  for (std::size_t i = slot; i != 0; i -= LowBit(i)) count += m_tree[i];
  return count;
}

void LiveSlotIndex::Reset(std::size_t live) {
  m_tree.assign(live + 1, 1);
  m_tree[0] = 0;
  // Ascending order matters: a node's sum must be complete before it is added to its parent.
  for (std::size_t i = 1; i <= live; ++i) {
    const std::size_t parent = i + LowBit(i);
    if (parent <= live) m_tree[parent] += m_tree[i];
  }
  m_live = live;
}

}  // namespace zorvik
