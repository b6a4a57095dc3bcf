#include "util/huge_page_allocator.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zorvik {
namespace {

// Sizes on both sides of the mapped threshold, and one that is no whole number
// of huge pages.
TEST(HugePageAllocatorTest, BlocksOfEverySizeHoldWhatIsWrittenAndGoBack) {
  HugePageAllocator<std::uint64_t> allocator;
  for (const std::size_t bytes : {std::size_t{8}, kHugePageBlockBytes - 8, kHugePageBlockBytes,
                                  kHugePageBlockBytes + (std::size_t{3} << 20) + 8}) {
    SCOPED_TRACE(bytes);
    const std::size_t count = bytes / sizeof(std::uint64_t);
    std::uint64_t* block = allocator.allocate(count);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % alignof(std::uint64_t), 0u);
    for (std::size_t i = 0; i < count; ++i) block[i] = i * 3;
    EXPECT_EQ(block[0], 0u);
    EXPECT_EQ(block[count - 1], (count - 1) * 3);
    allocator.deallocate(block, count);
  }
}

TEST(HugePageAllocatorTest, ACountBeyondTheAddressSpaceIsRefused) {
  HugePageAllocator<std::uint64_t> allocator;
  EXPECT_THROW((void)allocator.allocate(static_cast<std::size_t>(-1) / 4), std::bad_array_new_length);
}

// A vector growing past the threshold moves its elements, owners of heap texts,
// into a mapped block and frees the old ones; the texts stay whole (the leak
// checker sees them as held).
TEST(HugePageAllocatorTest, AGrowingVectorOfOwnersKeepsEveryElement) {
  std::vector<std::unique_ptr<std::string>, HugePageAllocator<std::unique_ptr<std::string>>> owners;
  const std::size_t count = 2 * kHugePageBlockBytes / sizeof(std::unique_ptr<std::string>);
  for (std::size_t i = 0; i < count; ++i) owners.push_back(std::make_unique<std::string>(std::to_string(i) + " text"));
  ASSERT_EQ(owners.size(), count);
  EXPECT_EQ(*owners.front(), "0 text");
  EXPECT_EQ(*owners[count / 2], std::to_string(count / 2) + " text");
  EXPECT_EQ(*owners.back(), std::to_string(count - 1) + " text");
  owners.clear();
  owners.shrink_to_fit();
  EXPECT_TRUE(owners.empty());
}

}  // namespace
}  // namespace zorvik
