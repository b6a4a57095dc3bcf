/*
 * Checks that copies are refused before Allocate, past the last entry and after Free, and that
 * longer texts are cut to the room while still ending in a terminator.
 */
#include "drivers/legacy/legacy_call_buffers.h"

#include <gtest/gtest.h>

#include <string>

namespace zorvik {
namespace {

TEST(LegacyCallBuffers, CopiesStayInsideTheRoomTheyWereMadeWith) {
  LegacyCallBuffers buffers;
  EXPECT_FALSE(buffers.IsAllocated());
  EXPECT_FALSE(buffers.SetAddress(0, u"REG:1"));
  // Three items give four entries, and the rooms are 6 characters for an address and 5 for a tag
  // name.
  buffers.Allocate(3, 5, 4);
  ASSERT_EQ(buffers.Entries(), 4u);
  struct Case {
    std::size_t index;
    std::u16string text;
    bool stored;
    std::u16string kept;
  };
  const std::vector<Case> addresses = {
      {0, u"REG:1", true, u"REG:1"},
      {3, u"REG:1234567", true, u"REG:1"},  // longer than the longest address measured: cut
      {4, u"REG:2", false, u""},            // beyond the entries
      {1, u"", true, u""},
  };
  for (const Case& c : addresses) {
    EXPECT_EQ(buffers.SetAddress(c.index, c.text), c.stored) << c.index;
    if (c.stored) {
      EXPECT_EQ(std::u16string(buffers.Addresses()[c.index]), c.kept);
    }
  }
  EXPECT_TRUE(buffers.SetTagName(2, u"LevelTag"));
  EXPECT_EQ(std::u16string(buffers.TagNames()[2]), u"Leve");
  // Index 3 is the extra entry beyond the three items asked for, and it has a value record too.
  buffers.Values()[3].type = kDrvTypeReal;
  buffers.Free();
  EXPECT_EQ(buffers.Entries(), 0u);
  EXPECT_FALSE(buffers.SetTagName(0, u"x"));
}

}  // namespace
}  // namespace zorvik
