#include "util/flat_hash_set.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <utility>

namespace zorvik {
namespace {

struct Key {
  std::intptr_t pointer = 0;
  std::uint32_t field = 0;
  friend bool operator==(const Key&, const Key&) = default;
  friend auto operator<=>(const Key&, const Key&) = default;
};

struct KeyHash {
  std::uint64_t operator()(const Key& key) const {
    return MixBits(static_cast<std::uint64_t>(key.pointer) ^ std::uint64_t{key.field} << 48);
  }
};

// Every key lands in one home cell near the end of the first table: the probes wrap round,
// and the shifts of erase do all the work.
struct SameHomeHash {
  std::uint64_t operator()(const Key&) const { return 61; }
};

template <typename Hash>
void FollowOrderedSet(int distinctPointers, int steps) {
  FlatHashSet<Key, Hash> set;
  std::set<Key> model;
  std::mt19937 random(52);
  std::uniform_int_distribution<int> pointer(0, distinctPointers - 1);
  std::uniform_int_distribution<int> field(0, 2);
  for (int step = 0; step < steps; ++step) {
    const Key key{pointer(random) * 64, static_cast<std::uint32_t>(field(random))};
    ASSERT_EQ(set.Contains(key), model.contains(key)) << "step " << step;
    if (step % 3 == 0 || model.size() > static_cast<std::size_t>(distinctPointers)) {
      ASSERT_EQ(set.Erase(key), model.erase(key) == 1) << "step " << step;
    } else {
      ASSERT_EQ(set.Insert(key), model.insert(key).second) << "step " << step;
    }
    ASSERT_EQ(set.Count(), model.size());
  }
  for (const Key& key : model) EXPECT_TRUE(set.Contains(key));
  set.Clear();
  EXPECT_TRUE(set.Empty());
  for (const Key& key : model) EXPECT_FALSE(set.Contains(key));
}

TEST(FlatHashSet, KeysDifferInEveryWord) {
  FlatHashSet<Key, KeyHash> set;
  EXPECT_FALSE(set.Contains({100, 0}));
  EXPECT_FALSE(set.Erase({100, 0}));
  EXPECT_TRUE(set.Insert({100, 0}));
  EXPECT_FALSE(set.Insert({100, 0}));
  EXPECT_TRUE(set.Contains({100, 0}));
  EXPECT_FALSE(set.Contains({101, 0}));
  EXPECT_FALSE(set.Contains({100, 24}));
  EXPECT_FALSE(set.Erase({100, 24}));
  EXPECT_EQ(set.Count(), 1u);
  EXPECT_TRUE(set.Erase({100, 0}));
  EXPECT_TRUE(set.Empty());
}

// Filled and emptied in random order, as a task queue is: every erase keeps the other keys
// findable, however the probes wrapped round the table's end.
TEST(FlatHashSet, FollowsAnOrderedSetThroughRandomInsertsAndErases) { FollowOrderedSet<KeyHash>(3000, 200000); }

TEST(FlatHashSet, FollowsAnOrderedSetWhenEveryKeyCollides) { FollowOrderedSet<SameHomeHash>(30, 20000); }

}  // namespace
}  // namespace zorvik
