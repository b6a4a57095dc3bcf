// The value forms of the binary protocol: keys, typed values and bounded texts read from a
// client's bytes, and the date forms of the Date tag.
#include "tcp/tag_value_record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/corelib/corelib_test_fixture.h"
#include "platform/corelib/display_queries.h"
#include "platform/corelib/regional_settings.h"

namespace zorvik {
namespace {

// Rewinding matters: writing leaves the position behind the bytes, and the readers start from the
// position.
void Load(CByteBuffer& buffer, const std::vector<std::uint8_t>& bytes) {
  buffer.Write(bytes.data(), bytes.size());
  buffer.Rewind();
}

TEST(TagValueRecord, KeysTravelAsTenLittleEndianBytes) {
  // Each field has a distinct pattern, so swapped fields or bytes would show. The negative index
  // checks the sign: -3 travels as FD FF.
  const TagAddressKey key{.tag = 0x1234, .index = -3, .member = 0xA005, .field = 0x0718, .extra = 0xBEEF};
  CByteBuffer buffer;
  WriteTagAddressKey(buffer, key);
  ASSERT_EQ(buffer.GetLength(), 10u);
  const std::vector<std::uint8_t> bytes(buffer.GetData(), buffer.GetData() + 10);
  EXPECT_EQ(bytes, (std::vector<std::uint8_t>{0x34, 0x12, 0xFD, 0xFF, 0x05, 0xA0, 0x18, 0x07, 0xEF, 0xBE}));
  buffer.Rewind();
  TagAddressKey back;
  ASSERT_TRUE(ReadTagAddressKey(buffer, back));
  EXPECT_EQ(back, key);
  CByteBuffer shortKey;
  // Nine bytes are one short of a key, and the failed read must leave the position at the start.
  Load(shortKey, {1, 2, 3, 4, 5, 6, 7, 8, 9});
  EXPECT_FALSE(ReadTagAddressKey(shortKey, back));
  EXPECT_EQ(shortKey.GetPosition(), 0u);
}

TEST(TagValueRecord, TypedValuesReadByTypeAndStopAtTheEndOfTheBytes) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    bool read;
    std::uint8_t type;
    std::int32_t integer;
    double real;
    std::u16string text;
    bool writable;
  };
  // The numbers are little-endian: FE FF FF FF is -2, and the eight bytes ending in F8 3F are 1.5.
  // Of the short cases, one Integer has two of its four bytes, one text announces five characters
  // and brings one, and the last lacks even its type byte.
  const std::vector<Case> cases = {
      {{0, 1}, true, 0, 1, 0, u"", true},
      {{1, 0xFE, 0xFF, 0xFF, 0xFF}, true, 1, -2, 0, u"", true},
      {{2, 0, 0, 0, 0, 0, 0, 0xF8, 0x3F}, true, 2, 0, 1.5, u"", true},
      {{3, 2, 'h', 'i'}, true, 3, 0, 0, u"hi", true},
      {{7}, true, 7, 0, 0, u"", false},  // an unknown type carries nothing
      {{1, 1, 2}, false, 1, 0, 0, u"", true},
      {{3, 5, 'h'}, false, 3, 0, 0, u"", true},
      {{}, false, 0, 0, 0, u"", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    CByteBuffer buffer;
    Load(buffer, c.bytes);
    TypedValue value;
    EXPECT_EQ(ReadTypedValue(buffer, value), c.read);
    EXPECT_LE(buffer.GetPosition(), buffer.GetWrittenLength());
    // After a failed read only the result and the position are checked, as the value may be half
    // filled.
    if (!c.read) continue;
    EXPECT_EQ(value.type, c.type);
    EXPECT_EQ(value.Writable(), c.writable);
    if (c.type <= 1) {
      EXPECT_EQ(value.integer, c.integer);
    } else if (c.type == 2) {
      EXPECT_EQ(value.real, c.real);
    } else if (c.type == 3) {
      EXPECT_EQ(value.text, c.text);
    }
  }
}

TEST(TagValueRecord, TextsLongerThanTheirBoundAreCutAndSaidToBe) {
  // The lengths sit exactly at the bound, one above it and far above it; only the first must come
  // back whole.
  for (const std::size_t length : {kMaxTagNameLength, kMaxTagNameLength + 1, std::size_t{5000}}) {
    CByteBuffer buffer;
    // The marker byte behind the text shows whether the reader skipped the part that it cut off.
    buffer.WriteString(std::u16string(length, u'n'), true).WriteInt8(0x42);
    buffer.Rewind();
    std::u16string text;
    bool cut = false;
    ASSERT_TRUE(ReadBoundedText(buffer, text, kMaxTagNameLength, cut));
    EXPECT_EQ(text.size(), std::min(length, kMaxTagNameLength));
    EXPECT_EQ(cut, length > kMaxTagNameLength);
    // The reader goes on right behind the whole text.
    std::uint8_t next = 0;
    ASSERT_TRUE(buffer.ReadInt8(next));
    EXPECT_EQ(next, 0x42);
  }
}

class TagValueDates : public CoreLibProjectTest {};

TEST_F(TagValueDates, TheDateIsRewrittenForScreenClientsWithoutChangingTheServersOrder) {
  // An order unlike the default one is needed, or an untouched text could not be told from a
  // rewritten one.
  ASSERT_NE(CVSetOrderDateAndSeparator(u"YMD", u"-", 0), 0);
  struct Case {
    bool screen;
    int version;
    std::u16string expected;
  };
  // The versions straddle both thresholds, 11 against 12 and 4 against 5. The last case shows that
  // a client that is no screen client gets the text as read even at version 20.
  for (const Case& c : {Case{true, 12, u"03/04/2026\tYMD\t-"}, Case{true, 11, u"03/04/2026"},
                        Case{true, 5, u"03/04/2026"}, Case{true, 4, u"2026-03-04"}, Case{false, 20, u"2026-03-04"}}) {
    std::u16string text = u"2026-03-04";
    FormatDateForClient(text, DateFormFor(c.screen, c.version));
    EXPECT_EQ(text, c.expected) << c.version;
  }
  // A text that does not parse as a date must stay whole, without even the tab and order appended.
  std::u16string notADate = u"soon";
  FormatDateForClient(notADate, DateForm::WithServerOrder);
  EXPECT_EQ(notADate, u"soon");
  std::array<char16_t, 8> order{};
  std::array<char16_t, 8> separator{};
  CVGetOrderDateAndSeparator(order.data(), 8, separator.data(), 8);
  EXPECT_EQ(std::u16string(order.data()), u"YMD");
  EXPECT_EQ(std::u16string(separator.data()), u"-");
  // The order is process-wide, so it goes back to the default for whatever runs next in this
  // process.
  CVSetOrderDateAndSeparator(kDefaultDateOrder, kDefaultDateSeparator, 0);
}

}  // namespace
}  // namespace zorvik
