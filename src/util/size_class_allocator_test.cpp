/*
 * Exercises the size-class allocator through what a caller can observe: returned addresses, the
 * eight header bytes in front of a block, the bytes it may write and the lines it logs. Several
 * single-threaded tests lean on last-in, first-out reuse: a freed pooled block is the next one its
 * class hands out, so an equal address proves which pool it went to. The tests of bad or repeated
 * frees also capture the log. The last two tests run threads against one shared allocator and
 * stamp the blocks to notice one that has two holders.
 */
#include "util/size_class_allocator.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <thread>
#include <mutex>
#include <utility>
#include <vector>

#include "testing/captured_log.h"
#include "util/diagnostic_log.h"
#include "util/object_pool_test_support.h"

namespace zorvik {
namespace {

// p must be a block that is still handed out: Free overwrites the second header word of a pooled
// block and gives a large one back to the heap.
std::array<unsigned char, 8> HeaderOf(const void* p) {
  std::array<unsigned char, 8> header{};
  std::memcpy(header.data(), static_cast<const unsigned char*>(p) - 8, 8);
  return header;
}

struct ClassCase {
  int32_t n;
  int32_t classSize;  // 0: not served by a pool
};

class SizeClassSelection : public ::testing::TestWithParam<ClassCase> {};

TEST_P(SizeClassSelection, RequestLandsInItsClass) {
  const ClassCase c = GetParam();
  const int index = CSizeClassAllocator::ClassIndexForSize(c.n);
  if (c.classSize == 0) {
    EXPECT_EQ(index, -1);
    return;
  }
  ASSERT_GE(index, 0);
  EXPECT_EQ(CSizeClassAllocator::kClasses[static_cast<size_t>(index)].size, c.classSize);

  // The block really comes from that class's pool: freed, it is the next block of the class.
  CSizeClassAllocator allocator;
  void* p = allocator.Alloc(c.n);
  ASSERT_NE(p, nullptr);
  std::memset(p, 0x5A, static_cast<size_t>(c.n));
  allocator.Free(p);
  // Asks for the class size instead of c.n, so an equal address shows that both sizes share a
  // pool, not merely that equal requests match.
  void* q = allocator.Alloc(c.classSize);
  EXPECT_EQ(q, p);
  allocator.Free(q);
}

// The sizes sit on both sides of the class borders. For 33 the index is bit_width(32) - 3 = 6 - 3
// = 3, the 64-byte class; for 8193 it is bit_width(8192) - 3 = 14 - 3 = 11, the 16384-byte class.
// 262145 is the first size without a pool.
INSTANTIATE_TEST_SUITE_P(Sizes, SizeClassSelection,
                         ::testing::Values(ClassCase{1, 4}, ClassCase{4, 4}, ClassCase{5, 8},
                                           ClassCase{8, 8}, ClassCase{9, 32}, ClassCase{16, 32},
                                           ClassCase{32, 32}, ClassCase{33, 64},
                                           ClassCase{1000, 1024}, ClassCase{8193, 16384},
                                           ClassCase{16385, 32768}, ClassCase{262143, 262144},
                                           ClassCase{262144, 262144}, ClassCase{262145, 0},
                                           ClassCase{0, 0}, ClassCase{-5, 0}));

TEST(SizeClassAllocatorTest, NonPositiveSizesGiveNull) {
  CSizeClassAllocator allocator;
  EXPECT_EQ(allocator.Alloc(0), nullptr);
  EXPECT_EQ(allocator.Alloc(-5), nullptr);
  EXPECT_EQ(allocator.Alloc(INT32_MIN), nullptr);
  allocator.Free(nullptr);
}

TEST(SizeClassAllocatorTest, HeaderHoldsTheSizeThenZeros) {
  CSizeClassAllocator allocator;
  struct Case {
    int32_t n;
    std::array<unsigned char, 8> header;
  };
  // The size is stored low byte first: 300 is 0x012C and gives 2C 01. 262144 comes from the last
  // pool and 262145 from malloc, and both carry the same kind of header, because Free reads the
  // size there to choose the way back.
  const Case cases[] = {{1, {1, 0, 0, 0, 0, 0, 0, 0}},
                        {300, {0x2C, 0x01, 0, 0, 0, 0, 0, 0}},
                        {262144, {0x00, 0x00, 0x04, 0x00, 0, 0, 0, 0}},
                        {262145, {0x01, 0x00, 0x04, 0x00, 0, 0, 0, 0}},
                        {1000000, {0x40, 0x42, 0x0F, 0x00, 0, 0, 0, 0}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    void* p = allocator.Alloc(c.n);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(HeaderOf(p), c.header);
    // The caller's bytes are all usable; ASan reports any shortfall.
    std::memset(p, 0xFF, static_cast<size_t>(c.n));
    allocator.Free(p);
  }
}

TEST(SizeClassAllocatorTest, FreedBlocksComeBackLastInFirstOut) {
  CSizeClassAllocator allocator;
  void* a = allocator.Alloc(100);
  void* b = allocator.Alloc(100);
  allocator.Free(a);
  allocator.Free(b);
  // 100, 128 and 65 all fall in the 128-byte class. b was freed last, so it comes out first.
  EXPECT_EQ(allocator.Alloc(128), b);
  EXPECT_EQ(allocator.Alloc(65), a);
}

TEST(SizeClassAllocatorTest, FreshPoolBlockIsCarvedIntoItemsWithHeaders) {
  CSizeClassAllocator allocator;
  for (const auto& sizeClass : CSizeClassAllocator::kClasses) {
    SCOPED_TRACE(sizeClass.size);
    auto* first = static_cast<unsigned char*>(allocator.Alloc(sizeClass.size));
    for (int32_t i = 1; i < sizeClass.itemsPerBlock; ++i) {
      auto* next = static_cast<unsigned char*>(allocator.Alloc(sizeClass.size));
      // Neighbours lie one payload plus one header apart: in the 4-byte class that is 12 bytes, so
      // item 9 starts 108 bytes behind the first. Classes with one item per block skip this loop.
      EXPECT_EQ(next - first, i * (sizeClass.size + 8));
    }
  }
  // Blocks still handed out are released with their pools when the allocator goes.
}

TEST(SizeClassAllocatorTest, LargeBlocksAreNotPooled) {
  CSizeClassAllocator allocator;
  void* large = allocator.Alloc(262145);
  ASSERT_NE(large, nullptr);
  allocator.Free(large);  // back to free(): a pooled copy would show up as a leak under ASan
  void* big = allocator.Alloc(262144);
  void* small = allocator.Alloc(262145);
  EXPECT_NE(big, nullptr);
  EXPECT_NE(small, nullptr);
  allocator.Free(small);
  allocator.Free(big);
}

TEST(SizeClassAllocatorTest, BadHeaderIsLoggedAndNotPooled) {
  std::vector<std::u16string> lines;
  LogSink old = SetLogSink([&](LogLevel, std::u16string_view line) { lines.emplace_back(line); });
  CSizeClassAllocator allocator;
  alignas(8) unsigned char foreign[16] = {};  // header says size 0
  allocator.Free(foreign + 8);
  // The sink refers to the local vector, so it is replaced before the first ASSERT, which could
  // leave the function early.
  SetLogSink(old);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(u"bad header"), std::u16string::npos);
  EXPECT_NE(allocator.Alloc(4), foreign + 8);
}

TEST(SizeClassAllocatorTest, BlocksThatAreNotOutAreLoggedAndLeftAlone) {
  struct Case {
    const char* what;
    std::array<unsigned char, 8> header;  // of a block the allocator did not hand out
    const char16_t* logged;
  };
  // Each header fails a different check in Free. FB FF FF FF is -5 read low byte first. The free
  // mark is tested before the general header check, which is why the last case is reported as
  // already free and not as a bad header.
  const Case cases[] = {
      {"size 0", {0, 0, 0, 0, 0, 0, 0, 0}, u"bad header (size 0)"},
      {"negative size", {0xFB, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}, u"bad header (size -5)"},
      {"second word not zero", {40, 0, 0, 0, 1, 0, 0, 0}, u"bad header (size 40)"},
      {"marked free", {40, 0, 0, 0, 0xFD, 0xFD, 0xFD, 0xFD}, u"already free (size 40)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::CapturedLog log;
    CSizeClassAllocator allocator;
    alignas(8) unsigned char foreign[64] = {};
    std::memcpy(foreign, c.header.data(), 8);
    allocator.Free(foreign + 8);
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_NE(log.Lines()[0].find(c.logged), std::u16string::npos);
    EXPECT_NE(allocator.Alloc(40), foreign + 8);
  }
}

TEST(SizeClassAllocatorTest, SecondFreeOfAPooledBlockIsRefused) {
  test::CapturedLog log;
  CSizeClassAllocator allocator;
  void* p = allocator.Alloc(100);
  allocator.Free(p);
  // Free can still read this header because a pooled block stays in the pool's memory. The test
  // needs a pooled size for that: a block from malloc would be gone after the first Free.
  allocator.Free(p);
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_NE(log.Lines()[0].find(u"already free (size 100)"), std::u16string::npos);

  // The block went back once, so it is handed out once; handed out, it reads as fresh.
  void* first = allocator.Alloc(100);
  void* second = allocator.Alloc(100);
  EXPECT_EQ(first, p);
  EXPECT_NE(second, p);
  // Alloc writes the whole header again, which wipes the free mark; otherwise the Free calls below
  // would be refused and logged.
  EXPECT_EQ(HeaderOf(first), (std::array<unsigned char, 8>{100, 0, 0, 0, 0, 0, 0, 0}));
  allocator.Free(first);
  allocator.Free(second);
  EXPECT_EQ(log.Lines().size(), 1u);
}

TEST(SizeClassAllocatorConcurrency, NoBlockIsHandedOutTwiceAtOnce) {
  CSizeClassAllocator allocator;
  constexpr int kThreads = 4;
  constexpr int kRounds = 500;
  // One size for each of eight different pools, and 300000 for the malloc path.
  const int32_t sizes[] = {3, 8, 20, 64, 700, 5000, 16384, 40000, 300000};
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int id = 0; id < kThreads; ++id) {
    threads.emplace_back([&, id] {
      // Starts at 1, so that no thread's mark equals the 0 written before a block is freed.
      const auto mark = static_cast<unsigned char>(id + 1);
      std::vector<unsigned char*> held;
      for (int round = 0; round < kRounds; ++round) {
        for (int32_t n : sizes) {
          auto* p = static_cast<unsigned char*>(allocator.Alloc(n));
          p[0] = mark;
          p[n - 1] = mark;
          held.push_back(p);
        }
        for (size_t i = 0; i < held.size(); ++i) {
          // Blocks were pushed in the order of sizes and held is emptied after each round, so the
          // index finds the size again.
          const int32_t n = sizes[i];
          failures[static_cast<size_t>(id)] += held[i][0] != mark || held[i][n - 1] != mark;
          // If another thread held the same block, it would now find its mark gone and count a
          // failure.
          held[i][0] = held[i][n - 1] = 0;
          allocator.Free(held[i]);
        }
        held.clear();
      }
    });
  }
  for (std::thread& t : threads) {
    t.join();
  }
  EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
}

// Eight threads allocate; each frees half of its blocks itself and hands the other half to
// the next thread to free, so blocks go back to other threads' free stacks too.
TEST(SizeClassAllocatorConcurrency, EightThreadsFreeingEachOthersBlocksNeverShareOne) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 100;
  const int32_t sizes[] = {4, 8, 24, 100, 1000, 9000, 40000, 300000};
  CSizeClassAllocator allocator;
  test::LiveItems live;
  struct Handover {
    std::mutex lock;
    std::vector<std::pair<unsigned char*, int32_t>> blocks;
  };
  // Sized once at construction: a Handover holds a mutex and can be neither moved nor copied, so
  // the vector could not grow later.
  std::vector<Handover> inboxes(kThreads);
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int id = 0; id < kThreads; ++id) {
    threads.emplace_back([&, id] {
      int& failed = failures[static_cast<size_t>(id)];
      const auto stamp = static_cast<unsigned char>(id + 1);
      const auto freeBlock = [&](unsigned char* p, int32_t n) {
        // The address leaves the live set before Free. In the other order another thread could be
        // given the block and add it while it still counts as live, which would be a false
        // failure.
        failed += !live.Remove(p);
        // The block may come from another thread, whose stamp is not known here, so its two ends
        // are compared with each other.
        failed += p[0] != p[n - 1];
        allocator.Free(p);
      };
      for (int round = 0; round < kRounds; ++round) {
        std::vector<std::pair<unsigned char*, int32_t>> mine;
        for (int32_t n : sizes) {
          auto* p = static_cast<unsigned char*>(allocator.Alloc(n));
          failed += !live.Add(p);
          p[0] = p[n - 1] = stamp;
          mine.emplace_back(p, n);
        }
        Handover& next = inboxes[static_cast<size_t>((id + 1) % kThreads)];
        {
          std::lock_guard guard(next.lock);
          // The last four sizes, 1000 to 300000, go to the next thread; the loop below frees the
          // first four here. Thread 7 hands over to thread 0.
          next.blocks.insert(next.blocks.end(), mine.begin() + 4, mine.end());
        }
        for (size_t i = 0; i < 4; ++i) freeBlock(mine[i].first, mine[i].second);
        std::vector<std::pair<unsigned char*, int32_t>> received;
        {
          std::lock_guard guard(inboxes[static_cast<size_t>(id)].lock);
          // Takes the whole inbox in one swap, so the blocks are freed without holding the lock
          // the neighbour needs.
          received.swap(inboxes[static_cast<size_t>(id)].blocks);
        }
        for (auto [p, n] : received) freeBlock(p, n);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  // A thread may finish its last round before its neighbour's last handover, so blocks can be left
  // over. All threads are joined, so no lock is needed.
  for (Handover& inbox : inboxes) {
    for (auto [p, n] : inbox.blocks) {
      EXPECT_TRUE(live.Remove(p));
      allocator.Free(p);
    }
  }
  EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
}

}  // namespace
}  // namespace zorvik
