/*
 * Pins down a pointer list that keeps a dummy node in front of its entries from the first add on.
 * The tests drive it through its public calls and compare the walk from GetFirst, the count and
 * the node links. GetCount includes the dummy, so the expected counts are one above the number of
 * entries, except on a list that nothing was added to, where it is 0.
 */
#include "util/sentinel_ptr_list.h"

#include <gtest/gtest.h>

#include <vector>

namespace zorvik {
namespace {

// The walk starts behind the dummy, so the result holds real entries only and is one shorter than
// GetCount once the dummy exists.
std::vector<void*> Entries(const CSentinelPtrList& list) {
  std::vector<void*> entries;
  for (auto* node = list.GetFirst(); node != nullptr; node = node->Next()) {
    entries.push_back(node->Data());
  }
  return entries;
}

class SentinelPtrListTest : public ::testing::Test {
 protected:
  int x_ = 0, y_ = 0, z_ = 0;
  void* x = &x_;
  void* y = &y_;
  void* z = &z_;
  CSentinelPtrList list;
};

TEST_F(SentinelPtrListTest, FirstAddCreatesTheDummy) {
  EXPECT_EQ(list.GetCount(), 0);
  EXPECT_TRUE(list.IsEmpty());
  EXPECT_EQ(list.GetFirst(), nullptr);

  CSentinelPtrList::Node* node = list.AddHead(x);
  EXPECT_EQ(node->Data(), x);
  EXPECT_EQ(list.GetCount(), 2);
  EXPECT_FALSE(list.IsEmpty());
  EXPECT_EQ(list.GetFirst(), node);

  CSentinelPtrList tailFirst;
  tailFirst.AddTail(y);
  EXPECT_EQ(tailFirst.GetCount(), 2);
  EXPECT_EQ(Entries(tailFirst), std::vector<void*>{y});
}

TEST_F(SentinelPtrListTest, AddHeadGoesBehindTheDummyAndAddTailToTheEnd) {
  list.AddTail(x);
  list.AddHead(y);
  EXPECT_EQ(Entries(list), (std::vector<void*>{y, x}));
  list.AddTail(z);
  EXPECT_EQ(Entries(list), (std::vector<void*>{y, x, z}));
  EXPECT_EQ(list.GetCount(), 4);
}

TEST_F(SentinelPtrListTest, InsertNextToAnEntryKeepsBothEndsRight) {
  CSentinelPtrList::Node* middle = list.AddTail(x);
  list.InsertBefore(middle, y);  // before the first: behind the dummy
  CSentinelPtrList::Node* last = list.InsertAfter(middle, z);
  EXPECT_EQ(Entries(list), (std::vector<void*>{y, x, z}));
  EXPECT_EQ(list.GetLast(), last);
  EXPECT_TRUE(list.IsDummy(list.GetFirst()->Prev()));
  EXPECT_EQ(last->Prev(), middle);
  // Taking out the last node has to move the tail back to middle. With a stale tail the next
  // AddTail would link z behind a removed node and the walk would miss it.
  list.RemoveAt(last);
  EXPECT_EQ(list.GetLast(), middle);
  list.AddTail(z);
  EXPECT_EQ(Entries(list), (std::vector<void*>{y, x, z}));
  CSentinelPtrList empty;
  EXPECT_EQ(empty.GetLast(), nullptr);
}

TEST_F(SentinelPtrListTest, TrimToHeadLeavesOnlyTheDummy) {
  list.AddTail(x);
  list.AddTail(y);
  list.AddHead(z);
  list.TrimToHead();
  // The dummy survives the trim, so the count is 1 and not the 0 of a fresh list; IsEmpty is true
  // for both.
  EXPECT_EQ(list.GetCount(), 1);
  EXPECT_TRUE(list.IsEmpty());
  EXPECT_EQ(list.GetFirst(), nullptr);
  // Still usable, and the tail is the dummy again.
  list.AddTail(x);
  list.AddHead(y);
  EXPECT_EQ(Entries(list), (std::vector<void*>{y, x}));
}

TEST_F(SentinelPtrListTest, QueueUseTakesEntriesInOrder) {
  list.AddTail(x);
  list.AddTail(y);
  list.AddTail(z);
  EXPECT_EQ(list.RemoveFirst(), x);
  EXPECT_EQ(list.RemoveFirst(), y);
  list.AddTail(x);
  EXPECT_EQ(list.RemoveFirst(), z);
  EXPECT_EQ(list.RemoveFirst(), x);
  EXPECT_EQ(list.RemoveFirst(), nullptr);
  EXPECT_EQ(list.GetCount(), 1);
}

TEST_F(SentinelPtrListTest, RemoveAtKeepsLinksAndTail) {
  struct Case {
    int removeIndex;
    std::vector<int> left;
  };
  // Removes the first, the middle and the last node in turn. For {1, {0, 2}} y goes out and is
  // added again at the tail, so the walk must give x, z, y.
  const Case cases[] = {{0, {1, 2}}, {1, {0, 2}}, {2, {0, 1}}};
  void* values[] = {x, y, z};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.removeIndex);
    CSentinelPtrList l;
    std::vector<CSentinelPtrList::Node*> nodes;
    for (void* v : values) {
      nodes.push_back(l.AddTail(v));
    }
    l.RemoveAt(nodes[static_cast<size_t>(c.removeIndex)]);
    l.AddTail(values[c.removeIndex]);  // must land after the true tail
    std::vector<void*> expected;
    for (int i : c.left) {
      expected.push_back(values[i]);
    }
    expected.push_back(values[c.removeIndex]);
    EXPECT_EQ(Entries(l), expected);
    EXPECT_EQ(l.GetCount(), 4);
  }
}

TEST_F(SentinelPtrListTest, RemovedNodesAreReused) {
  list.AddTail(x);
  CSentinelPtrList::Node* node = list.AddTail(y);
  list.RemoveAt(node);
  // The same address coming back shows that the add took the removed node instead of a new one.
  EXPECT_EQ(list.AddHead(z), node);

  list.TrimToHead();
  list.RemoveAt(nullptr);  // ignored
  EXPECT_EQ(list.GetCount(), 1);
}

TEST_F(SentinelPtrListTest, GrowsPastSeveralNodeBlocks) {
  CSentinelPtrList small(3);
  EXPECT_EQ(small.GetNodeBlockSize(), 3);
  std::vector<int> values(25);
  for (int& v : values) {
    small.AddTail(&v);
  }
  // 25 entries and the dummy.
  EXPECT_EQ(small.GetCount(), 26);
  for (int& v : values) {
    EXPECT_EQ(small.RemoveFirst(), &v);
  }
  EXPECT_EQ(CSentinelPtrList(0).GetNodeBlockSize(), 1);
}

}  // namespace
}  // namespace zorvik
