#include "util/size_class_allocator.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "util/diagnostic_log.h"

namespace zorvik {
namespace {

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
  void* q = allocator.Alloc(c.classSize);
  EXPECT_EQ(q, p);
  allocator.Free(q);
}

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
  SetLogSink(old);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(u"bad header"), std::u16string::npos);
  EXPECT_NE(allocator.Alloc(4), foreign + 8);
}

TEST(SizeClassAllocatorConcurrency, NoBlockIsHandedOutTwiceAtOnce) {
  CSizeClassAllocator allocator;
  constexpr int kThreads = 4;
  constexpr int kRounds = 500;
  const int32_t sizes[] = {3, 8, 20, 64, 700, 5000, 16384, 40000, 300000};
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int id = 0; id < kThreads; ++id) {
    threads.emplace_back([&, id] {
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
          const int32_t n = sizes[i];
          failures[static_cast<size_t>(id)] += held[i][0] != mark || held[i][n - 1] != mark;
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

}  // namespace
}  // namespace zorvik
