#include "remote/remote_call_arena.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace zorvik {
namespace {

TEST(RemoteCallArena, BlocksAreAlignedApartAndKeepTheirBytesUntilReset) {
  RemoteCallArena arena;
  EXPECT_EQ(arena.Alloc(0), nullptr);
  // Sizes around the alignment, one past a chunk and one that needs a chunk of its own.
  const std::vector<std::size_t> sizes = {1, 15, 16, 17, 4, RemoteCallArena::kChunkBytes - 8,
                                          RemoteCallArena::kChunkBytes * 3, 2};
  for (int round = 0; round < 2; ++round) {
    std::vector<std::uint8_t*> blocks;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      auto* block = static_cast<std::uint8_t*>(arena.Alloc(sizes[i]));
      ASSERT_NE(block, nullptr);
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % 16, 0u) << sizes[i];
      std::memset(block, static_cast<int>(i + 1), sizes[i]);
      blocks.push_back(block);
    }
    for (std::size_t i = 0; i < sizes.size(); ++i)
      for (std::size_t at : {std::size_t{0}, sizes[i] - 1})
        EXPECT_EQ(blocks[i][at], static_cast<std::uint8_t>(i + 1)) << "block " << i << " byte " << at;
    arena.Reset();
  }
}

TEST(RemoteCallArena, AResetCallTakesOneChunkAgainAndABigOneIsNotKept) {
  RemoteCallArena arena;
  // A call of two chunks: afterwards both fit the one chunk kept, so they come back in order.
  arena.Alloc(RemoteCallArena::kChunkBytes - 64);
  arena.Alloc(RemoteCallArena::kChunkBytes);
  arena.Reset();
  auto* again = static_cast<std::uint8_t*>(arena.Alloc(RemoteCallArena::kChunkBytes - 64));
  auto* second = static_cast<std::uint8_t*>(arena.Alloc(RemoteCallArena::kChunkBytes));
  EXPECT_GT(second, again);
  EXPECT_LT(second, again + 2 * RemoteCallArena::kChunkBytes + 64);
  arena.Reset();
  EXPECT_EQ(arena.Alloc(8), again);
  // More than the arena keeps: the next call starts afresh and still gets its bytes.
  arena.Alloc(RemoteCallArena::kRetainedBytes + 1);
  arena.Reset();
  auto* after = static_cast<std::uint8_t*>(arena.Alloc(100));
  ASSERT_NE(after, nullptr);
  std::memset(after, 7, 100);
  arena.Reset();
}

#ifdef ZORVIK_ARENA_ASAN
// What catches a handler that writes past its buffer.
TEST(RemoteCallArena, BytesOutsideBlocksArePoisoned) {
  RemoteCallArena arena;
  auto* block = static_cast<std::uint8_t*>(arena.Alloc(10));
  auto* next = static_cast<std::uint8_t*>(arena.Alloc(10));
  EXPECT_FALSE(__asan_address_is_poisoned(block + 9));
  EXPECT_TRUE(__asan_address_is_poisoned(block + 10));
  EXPECT_TRUE(__asan_address_is_poisoned(next - 1));
  EXPECT_TRUE(__asan_address_is_poisoned(next + 10));
  arena.Reset();
  EXPECT_TRUE(__asan_address_is_poisoned(block));
}
#endif

}  // namespace
}  // namespace zorvik
