#include "tcp/client_tag_item.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace zorvik {
namespace {

std::vector<CClientTagItem*> Walk(const TagItemChain& chain) {
  std::vector<CClientTagItem*> items;
  for (CClientTagItem* item = chain.Front(); item != nullptr; item = item->next) items.push_back(item);
  return items;
}

// A job takes a client's whole queue and puts back in front what its pass did not send.
TEST(TagItemChain, SpliceFrontKeepsTheOrderOfBothChains) {
  struct Case {
    int front;   // entries moved in front
    int behind;  // entries already in the chain
  };
  for (const Case& c : {Case{0, 0}, Case{0, 2}, Case{3, 0}, Case{2, 3}, Case{1, 1}}) {
    SCOPED_TRACE(testing::Message() << c.front << " in front of " << c.behind);
    std::array<CClientTagItem, 5> items{};
    TagItemChain moved;
    TagItemChain chain;
    std::vector<CClientTagItem*> expected;
    for (int i = 0; i < c.front; ++i) {
      moved.PushBack(&items[i]);
      expected.push_back(&items[i]);
    }
    for (int i = 0; i < c.behind; ++i) {
      chain.PushBack(&items[c.front + i]);
      expected.push_back(&items[c.front + i]);
    }
    chain.SpliceFront(moved);
    EXPECT_TRUE(moved.Empty());
    EXPECT_EQ(moved.Count(), 0u);
    EXPECT_EQ(chain.Count(), expected.size());
    EXPECT_EQ(Walk(chain), expected);
    for (CClientTagItem* item : expected) EXPECT_EQ(item->chain, &chain);
    // The links run both ways: every entry still leaves at once, the last one too.
    if (!expected.empty()) {
      chain.Remove(expected.back());
      expected.pop_back();
      EXPECT_EQ(Walk(chain), expected);
    }
  }
}

// A job's batch takes the queue without a walk; entries leave it from the front in order, and
// the rest go back in front of what was queued meanwhile.
TEST(TagItemChain, TakeAllMovesTheWholeChainInOrder) {
  for (const int count : {0, 1, 4}) {
    SCOPED_TRACE(count);
    std::array<CClientTagItem, 6> items{};
    TagItemChain queue;
    std::vector<CClientTagItem*> expected;
    for (int i = 0; i < count; ++i) {
      queue.PushBack(&items[i]);
      expected.push_back(&items[i]);
    }
    TagItemChain batch;
    batch.TakeAll(queue);
    EXPECT_TRUE(queue.Empty());
    EXPECT_EQ(queue.Count(), 0u);
    EXPECT_EQ(batch.Count(), expected.size());
    EXPECT_EQ(Walk(batch), expected);
    if (count == 0) continue;
    EXPECT_EQ(batch.PopFront(), expected.front());
    EXPECT_EQ(expected.front()->chain, nullptr);
    expected.erase(expected.begin());
    queue.PushBack(&items[5]);
    queue.SpliceFront(batch);
    expected.push_back(&items[5]);
    EXPECT_TRUE(batch.Empty());
    EXPECT_EQ(Walk(queue), expected);
    for (CClientTagItem* item : expected) EXPECT_EQ(item->chain, &queue);
  }
}

// Every client subscribes the same tags: the changes of one element for different clients
// stay apart, and those of one client merge.
TEST(TagChangeMap, ChangesOfOneElementMergePerClientOnly) {
  std::array<CClientTagItem, 3> items{};
  const auto owner = [](std::uintptr_t n) { return reinterpret_cast<CClientSocket*>(n * 4096); };
  for (std::size_t i = 0; i < items.size(); ++i) {
    items[i].key.tag = 7;
    items[i].owner = owner(i + 1);
  }
  TagChangeMap map;
  for (CClientTagItem& item : items) {
    ASSERT_EQ(map.Find(item), nullptr);
    map.Insert(&item);
  }
  CClientTagItem again{};
  again.key.tag = 7;
  again.owner = owner(2);
  EXPECT_EQ(map.Find(again), &items[1]);
  again.owner = owner(4);
  EXPECT_EQ(map.Find(again), nullptr);
  map.Remove(&items[1]);
  again.owner = owner(2);
  EXPECT_EQ(map.Find(again), nullptr);
  EXPECT_EQ(map.Find(items[0]), &items[0]);
  EXPECT_EQ(map.Find(items[2]), &items[2]);
  EXPECT_EQ(map.Count(), 2u);
}

}  // namespace
}  // namespace zorvik
