#include "util/live_slot_index.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace zorvik {
namespace {

// Checks every position and slot against a plain row of live flags.
void ExpectMatches(const LiveSlotIndex& index, const std::vector<bool>& live) {
  ASSERT_EQ(index.Slots(), live.size());
  std::size_t position = 0;
  for (std::size_t slot = 0; slot < live.size(); ++slot) {
    ASSERT_EQ(index.PositionOf(slot), position) << "slot " << slot;
    if (!live[slot]) continue;
    ASSERT_EQ(index.SlotOf(position), slot) << "position " << position;
    ++position;
  }
  ASSERT_EQ(index.Live(), position);
}

TEST(LiveSlotIndex, AppendsRetirementsAndResetsAgreeWithAPlainRow) {
  LiveSlotIndex index;
  std::vector<bool> live;
  std::mt19937 random(7);
  for (int round = 0; round < 3000; ++round) {
    const unsigned step = random() % 10;
    if (step < 6 || index.Live() == 0) {
      index.Append();
      live.push_back(true);
    } else if (step < 9) {
      // Retire a random live slot, found by its position.
      const std::size_t slot = index.SlotOf(random() % index.Live());
      ASSERT_TRUE(live[slot]);
      index.Retire(slot);
      live[slot] = false;
    } else if (round % 500 == 9) {
      // The owner drops the retired slots.
      std::erase(live, false);
      index.Reset(live.size());
    }
    if (round % 97 == 0) ExpectMatches(index, live);
  }
  ExpectMatches(index, live);
  index.Reset(0);
  ExpectMatches(index, {});
}

}  // namespace
}  // namespace zorvik
