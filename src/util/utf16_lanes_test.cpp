// A lane matches only the unit itself: not a unit that shares its low byte or its low 15 bits,
// and a match in one lane never marks the lanes beside it.
#include "util/utf16_lanes.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace zorvik
