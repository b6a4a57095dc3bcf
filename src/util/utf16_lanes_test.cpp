// A lane matches only the unit itself: not a unit that shares its low byte or its low 15 bits,
// and a match in one lane never marks the lanes beside it.
#include "util/utf16_lanes.h"

#include <gtest/gtest.h>

#include <string>

namespace zorvik {
namespace {

TEST(Utf16LanesTest, LanesEqualToMarksExactlyTheMatchingUnits) {
  struct Case {
    char16_t units[utf16_lanes::kUnits];
    std::uint64_t marked;  // one bit per lane, lane 0 first
  };
  const Case cases[] = {
      {{u'a', u'b', u'c', u'd'}, 0b0000},
      {{u'\n', u'b', u'c', u'd'}, 0b0001},
      {{u'a', u'b', u'c', u'\n'}, 0b1000},
      {{u'\n', u'\n', u'x', u'\n'}, 0b1011},
      {{0x800A, 0x0A0A, 0x0A00, 0x000B}, 0b0000},
      {{0xFFFF, u'\n', 0x0000, 0x7FFF}, 0b0010},
  };
  for (const Case& c : cases) {
    const std::uint64_t mask = utf16_lanes::LanesEqualTo(utf16_lanes::Load(c.units), u'\n');
    std::uint64_t marked = 0;
    for (std::size_t lane = 0; lane < utf16_lanes::kUnits; ++lane) {
      const std::uint64_t bits = (mask >> (16 * lane)) & 0xFFFF;
      EXPECT_TRUE(bits == 0 || bits == 0x8000) << "lane " << lane;
      if (bits != 0) marked |= std::uint64_t{1} << lane;
    }
    EXPECT_EQ(marked, c.marked);
    if (c.marked != 0) {
      EXPECT_EQ(utf16_lanes::FirstLane(mask), static_cast<std::size_t>(std::countr_zero(c.marked)));
      EXPECT_EQ(utf16_lanes::CountLanes(mask), static_cast<std::size_t>(std::popcount(c.marked)));
    }
  }
}

TEST(Utf16LanesTest, FirstMarkedFindsTheFirstMatchOfABlock) {
  using namespace utf16_lanes;
  struct Case {
    char16_t units[kBlockUnits];
    std::size_t first;  // of '<' or '\n'; kBlockUnits when neither is there
  };
  const Case cases[] = {
      {{u'a', u'b', u'c', u'd', u'e', u'f', u'g', u'h'}, kBlockUnits},
      {{u'<', u'b', u'c', u'd', u'e', u'f', u'g', u'\n'}, 0},
      {{u'a', u'b', u'c', u'\n', u'<', u'f', u'g', u'h'}, 3},
      {{u'a', u'b', u'c', u'd', u'<', u'f', u'g', u'h'}, 4},
      {{u'a', u'b', u'c', u'd', u'e', u'f', u'g', u'\n'}, 7},
      // Units that share a byte with the ones looked for.
      {{0x3C3C, 0x0A00, 0x003D, 0x800A, 0xFF3C, 0x3C00, 0x0B0A, 0xFFFF}, kBlockUnits},
  };
  for (const Case& c : cases) {
    const Block block = LoadBlock(c.units);
    EXPECT_EQ(FirstMarked(BlockEqualTo(block, u'<') | BlockEqualTo(block, u'\n')), c.first);
  }
}

TEST(Utf16LanesTest, SameUnitsSeesADifferenceAtEveryPlace) {
  using namespace utf16_lanes;
  for (std::size_t size = kBlockUnits; size <= 3 * kBlockUnits + 3; ++size) {
    std::u16string a(size, u'x');
    for (std::size_t i = 0; i < size; ++i) a[i] = static_cast<char16_t>(u'A' + i);
    EXPECT_TRUE(SameUnits(a.data(), std::u16string(a).data(), size)) << size;
    for (std::size_t at = 0; at < size; ++at)
      for (char16_t change : {char16_t{0x0100}, char16_t{0x0001}}) {
        std::u16string b = a;
        b[at] = static_cast<char16_t>(b[at] ^ change);
        EXPECT_FALSE(SameUnits(a.data(), b.data(), size)) << size << " " << at;
      }
  }
}

}  // namespace
}  // namespace zorvik
