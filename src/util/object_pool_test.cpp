#include "util/object_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <cstring>
#include <latch>
#include <stdexcept>
#include <mutex>
#include <thread>
#include <vector>

#include "util/object_pool_test_support.h"

namespace zorvik {
namespace pool_test_types {

// Counts constructions and destructions so tests can see every element live exactly once.
struct Counted {
  static inline int constructed = 0;
  static inline int destroyed = 0;
  int value = 7;
  Counted() { ++constructed; }
  ~Counted() { ++destroyed; }
};

struct Resettable {
  int value = 0;
  int resets = 0;
};
void ResetPooledObject(Resettable& object) {
  object.value = 0;
  ++object.resets;
}

// Throws from the constructor of the element numbered throwAt (counted from 0).
struct ThrowingCtor {
  static inline int throwAt = -1;
  static inline int constructed = 0;
  static inline int destroyed = 0;
  ThrowingCtor() {
    if (constructed == throwAt) {
      throw std::runtime_error("construction failed");
    }
    ++constructed;
  }
  ~ThrowingCtor() { ++destroyed; }
};

struct alignas(64) Aligned {
  char bytes[8] = {};
};

}  // namespace pool_test_types

namespace {

using pool_test_types::Aligned;
using pool_test_types::Counted;
using pool_test_types::Resettable;
using pool_test_types::ThrowingCtor;

static_assert(PoolResettable<Resettable>);
static_assert(!PoolResettable<Counted>);
static_assert(!PoolResettable<int>);

class ObjectPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Counted::constructed = Counted::destroyed = 0;
    ThrowingCtor::constructed = ThrowingCtor::destroyed = 0;
    ThrowingCtor::throwAt = -1;
  }
};

TEST_F(ObjectPoolTest, FreshBlockHandsOutItemsInAddressOrder) {
  CObjectPool<Counted> pool;
  EXPECT_EQ(pool.GetItemsPerBlock(), 10);
  EXPECT_EQ(pool.GetFreeListCount(), 0);

  Counted* first = pool.Get();
  EXPECT_EQ(Counted::constructed, 10);
  EXPECT_EQ(pool.GetFreeListCount(), 10);  // nine free items and the dummy
  EXPECT_EQ(pool.GetBlockListCount(), 2);
  EXPECT_EQ(first->value, 7);

  std::vector<Counted*> items{first};
  for (int i = 1; i < 10; ++i) {
    items.push_back(pool.Get());
  }
  for (size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(items[i], first + i) << i;
  }
  EXPECT_EQ(pool.GetFreeListCount(), 1);

  Counted* eleventh = pool.Get();
  EXPECT_EQ(pool.GetBlockListCount(), 3);
  EXPECT_EQ(pool.GetFreeListCount(), 10);
  EXPECT_EQ(Counted::constructed, 20);
  EXPECT_EQ(std::find(items.begin(), items.end(), eleventh), items.end());
}

TEST_F(ObjectPoolTest, ReleasedItemsComeBackLastInFirstOut) {
  CObjectPool<Counted> pool;
  Counted* a = pool.Get();
  Counted* b = pool.Get();
  a->value = 42;  // no reset for this type: state survives
  pool.Release(a);
  pool.Release(b);
  pool.Release(nullptr);
  EXPECT_EQ(pool.GetFreeListCount(), 11);
  EXPECT_EQ(pool.Get(), b);
  Counted* again = pool.Get();
  EXPECT_EQ(again, a);
  EXPECT_EQ(again->value, 42);
  EXPECT_EQ(pool.GetBlockListCount(), 2);
}

TEST_F(ObjectPoolTest, ReleaseCallsTheTypesReset) {
  CObjectPool<Resettable> pool;
  Resettable* object = pool.Get();
  object->value = 5;
  pool.Release(object);
  ASSERT_EQ(pool.Get(), object);
  EXPECT_EQ(object->value, 0);
  EXPECT_EQ(object->resets, 1);
}

TEST_F(ObjectPoolTest, RawPoolZeroesOnlyWhenAsked) {
  for (bool zero : {true, false}) {
    SCOPED_TRACE(zero);
    CRawObjectPool pool(20, 10, zero);
    auto* entry = static_cast<unsigned char*>(pool.Get());
    std::memset(entry, 0xAB, 20);
    pool.Release(entry);
    ASSERT_EQ(pool.Get(), entry);
    const unsigned char expected = zero ? 0 : 0xAB;
    EXPECT_TRUE(std::all_of(entry, entry + 20, [&](unsigned char c) { return c == expected; }));
    EXPECT_EQ(static_cast<unsigned char*>(pool.Get()), entry + 20);
  }
}

TEST_F(ObjectPoolTest, RemoveAllDestroysEveryElementOnceAndStartsOver) {
  {
    CObjectPool<Counted> pool(4);
    std::vector<Counted*> out;
    for (int i = 0; i < 6; ++i) {
      out.push_back(pool.Get());
    }
    for (Counted* c : out) {
      pool.Release(c);
    }
    EXPECT_EQ(Counted::constructed, 8);

    pool.RemoveAll();
    EXPECT_EQ(Counted::destroyed, 8);
    EXPECT_EQ(pool.GetFreeListCount(), 1);
    EXPECT_EQ(pool.GetBlockListCount(), 1);

    pool.Get();  // handed out and never released: the destructor still ends it
    EXPECT_EQ(Counted::constructed, 12);
    EXPECT_EQ(pool.GetBlockListCount(), 2);
    EXPECT_EQ(pool.GetFreeListCount(), 4);
  }
  EXPECT_EQ(Counted::destroyed, 12);
}

TEST_F(ObjectPoolTest, FailedConstructionLeavesThePoolEmpty) {
  CObjectPool<ThrowingCtor> pool;
  ThrowingCtor::throwAt = 3;
  EXPECT_THROW(pool.Get(), std::runtime_error);
  EXPECT_EQ(ThrowingCtor::destroyed, 3);
  EXPECT_EQ(pool.GetFreeListCount(), 0);
  EXPECT_EQ(pool.GetBlockListCount(), 0);

  ThrowingCtor::throwAt = -1;
  EXPECT_NE(pool.Get(), nullptr);
  EXPECT_EQ(pool.GetBlockListCount(), 2);
}

TEST_F(ObjectPoolTest, ItemsKeepTheirTypesAlignment) {
  CObjectPool<Aligned> pool(3);
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(reinterpret_cast<uintptr_t>(pool.Get()) % alignof(Aligned), 0u);
  }
}

TEST_F(ObjectPoolTest, RejectsEmptyItemsAndBlocks) {
  EXPECT_THROW(CRawObjectPool(0, 10), std::invalid_argument);
  EXPECT_THROW(CRawObjectPool(8, 0), std::invalid_argument);
  EXPECT_THROW(CObjectPool<Counted>(-1), std::invalid_argument);
}

struct Slot {
  int owner = -1;
};

TEST(ObjectPoolConcurrency, NoItemIsHandedOutTwiceAtOnce) {
  CObjectPool<Slot> pool(7);
  constexpr int kThreads = 4;
  constexpr int kRounds = 3000;
  constexpr int kHeld = 5;
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int id = 0; id < kThreads; ++id) {
    threads.emplace_back([&, id] {
      Slot* held[kHeld];
      for (int round = 0; round < kRounds; ++round) {
        for (Slot*& slot : held) {
          slot = pool.Get();
          slot->owner = id;
        }
        for (Slot* slot : held) {
          failures[static_cast<size_t>(id)] += slot->owner != id;
          slot->owner = -1;
          pool.Release(slot);
        }
      }
    });
  }
  for (std::thread& t : threads) {
    t.join();
  }
  EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
  // Every item is free again: dummy plus the items of every block grown.
  EXPECT_EQ(pool.GetFreeListCount(), 1 + (pool.GetBlockListCount() - 1) * 7);
}

TEST(ObjectPoolConcurrency, AThreadOnTheSlotOfAnEndedOneReleasesWhereTheGettingThreadFindsTheItems) {
  CObjectPool<Slot> pool(1);  // a block per item: every item not found free grows the pool
  Slot* mine = pool.Get();
  // This thread's items wait on its stack when it ends; the next thread takes over its slot.
  std::thread([&] { pool.Release(pool.Get()); }).join();
  std::thread([&] { pool.Release(mine); }).join();  // a worker finishing what this thread got
  const int32_t blocks = pool.GetBlockListCount();
  Slot* first = pool.Get();
  Slot* second = pool.Get();
  EXPECT_EQ(pool.GetBlockListCount(), blocks) << "both free items were within reach";
  EXPECT_TRUE(first == mine || second == mine);
  pool.Release(first);
  pool.Release(second);
}

// A task started anew runs on a new thread, mostly on another slot than the last run's, which
// a thread that never uses the pool may hold meanwhile: what the last run kept is still found.
TEST(ObjectPoolConcurrency, ItemsKeptByAnEndedThreadAreTakenBackBeforeThePoolGrows) {
  CObjectPool<Slot> pool(1);  // a block per item: every item not found free grows the pool
  const auto run = [&] {
    Slot* held[4];
    for (Slot*& slot : held) slot = pool.Get();
    for (Slot* slot : held) pool.Release(slot);  // kept on this thread's stack
  };
  std::thread(run).join();
  const int32_t blocks = pool.GetBlockListCount();
  std::latch slotTaken(1);
  std::latch rerunDone(1);
  std::thread other([&] {
    CObjectPool<Slot> unrelated(1);
    unrelated.Release(unrelated.Get());  // takes the slot the first run left
    slotTaken.count_down();
    rerunDone.wait();
  });
  slotTaken.wait();
  std::thread(run).join();
  rerunDone.count_down();
  other.join();
  EXPECT_EQ(pool.GetBlockListCount(), blocks);
}

// Every thread gets items, marks them, releases some itself and hands the rest to another
// thread to release; `threads` may exceed the threads that keep free items of their own.
void HammerPool(CObjectPool<Slot>& pool, int threadCount, int rounds) {
  constexpr int kHeld = 6;
  test::LiveItems live;
  std::barrier allStarted(threadCount);
  struct Inbox {
    std::mutex lock;
    std::vector<Slot*> items;
  };
  std::vector<Inbox> inboxes(static_cast<size_t>(threadCount));
  std::vector<int> failures(static_cast<size_t>(threadCount), 0);
  std::vector<std::thread> threads;
  for (int id = 0; id < threadCount; ++id) {
    threads.emplace_back([&, id] {
      int& failed = failures[static_cast<size_t>(id)];
      const auto release = [&](Slot* slot, int owner) {
        failed += slot->owner != owner;
        failed += !live.Remove(slot);
        slot->owner = -1;
        pool.Release(slot);
      };
      allStarted.arrive_and_wait();  // all alive at once: each holds its own thread slot
      for (int round = 0; round < rounds; ++round) {
        Slot* held[kHeld];
        for (Slot*& slot : held) {
          slot = pool.Get();
          failed += !live.Add(slot);
          failed += slot->owner != -1;
          slot->owner = id;
        }
        Inbox& next = inboxes[static_cast<size_t>((id + 1) % threadCount)];
        {
          std::lock_guard guard(next.lock);
          next.items.insert(next.items.end(), held + kHeld / 2, held + kHeld);
        }
        for (int i = 0; i < kHeld / 2; ++i) release(held[i], id);
        std::vector<Slot*> received;
        {
          std::lock_guard guard(inboxes[static_cast<size_t>(id)].lock);
          received.swap(inboxes[static_cast<size_t>(id)].items);
        }
        const int sender = (id + threadCount - 1) % threadCount;
        for (Slot* slot : received) release(slot, sender);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (Inbox& inbox : inboxes) {
    for (Slot* slot : inbox.items) {
      EXPECT_TRUE(live.Remove(slot));
      slot->owner = -1;
      pool.Release(slot);
    }
  }
  EXPECT_EQ(failures, std::vector<int>(static_cast<size_t>(threadCount), 0));
  // Every item is free again, wherever it waits: dummy plus the items of every block grown.
  EXPECT_EQ(pool.GetFreeListCount(), 1 + (pool.GetBlockListCount() - 1) * pool.GetItemsPerBlock());
  // A further round of gets hands out no item twice.
  std::vector<Slot*> all;
  const int total = pool.GetFreeListCount() - 1;
  for (int i = 0; i < total; ++i) {
    all.push_back(pool.Get());
    EXPECT_TRUE(live.Add(all.back()));
    EXPECT_EQ(all.back()->owner, -1);
  }
  for (Slot* slot : all) pool.Release(slot);
}

TEST(ObjectPoolConcurrency, EightThreadsReleasingEachOthersItemsNeverShareOne) {
  CObjectPool<Slot> pool(7);
  HammerPool(pool, 8, 2000);
}

TEST(ObjectPoolConcurrency, ThreadsBeyondTheCachingOnesShareTheLockedList) {
  CObjectPool<Slot> pool(5);
  HammerPool(pool, CRawObjectPool::kMaxCachingThreads + 4, 20);
}

}  // namespace
}  // namespace zorvik
