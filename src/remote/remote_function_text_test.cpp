// The field readers and reply appenders of the remote function table: separators, missing and
// oversize fields, numbers at and beyond their range, and the trend key.
#include "remote/remote_function_text.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

namespace zorvik {
namespace {

// The readers share one position, so the order of these reads is part of the test: the line feed
// ends "b" for the fixed-width reader but stays inside "d\ne" for a reader that keeps line feeds.
TEST(RemoteFunctionText, FieldsEndAtTabsAndLineFeedsAsEachReaderKeepsThem) {
  RemoteFunctionRequest request(u"a\tb\nc\td\ne\tf");
  EXPECT_EQ(request.ReadTabFieldString(false), u"a");
  EXPECT_EQ(request.ReadTabField(256), u"b");
  EXPECT_EQ(request.ReadTabFieldString(true), u"c");
  EXPECT_EQ(request.ReadTabFieldString(true), u"d\ne");
  EXPECT_EQ(request.ReadTabField(2), u"f");
  // Past the end every field is empty and every number 0.
  EXPECT_EQ(request.ReadTabFieldString(false), u"");
  EXPECT_EQ(request.ReadNumber(), 0);
  // Capacity 4 keeps "abc"; the dropped "def" is still passed over, so the next read gives "g" and
  // not the rest of the long field.
  RemoteFunctionRequest cut(u"abcdef\tg");
  EXPECT_EQ(cut.ReadTabField(4), u"abc");
  EXPECT_EQ(cut.ReadTabField(4), u"g");
}

TEST(RemoteFunctionText, NumbersReadAsTheRunTimeReadsThemAndSaturate) {
  struct Case {
    std::u16string text;
    std::int32_t number;
    std::uint32_t unsignedNumber;
  };
  // For "  -7x" the blanks are skipped and the "x" ends the number; unsigned, -7 wraps to 2^32 - 7
  // = 0xFFFFFFF9. The 300 nines are longer than a number field may be, and their first 255 digits
  // still saturate.
  for (const Case& c : {Case{u"12", 12, 12}, Case{u"  -7x", -7, 0xFFFFFFF9u}, Case{u"", 0, 0}, Case{u"abc", 0, 0},
                        Case{u"99999999999", std::numeric_limits<std::int32_t>::max(), 0xFFFFFFFFu},
                        Case{u"-99999999999", std::numeric_limits<std::int32_t>::min(), 0},
                        Case{u"4294967295", std::numeric_limits<std::int32_t>::max(), 0xFFFFFFFFu},
                        Case{std::u16string(300, u'9'), std::numeric_limits<std::int32_t>::max(), 0xFFFFFFFFu}}) {
    SCOPED_TRACE(std::string(c.text.begin(), c.text.end()));
    EXPECT_EQ(RemoteFunctionRequest(c.text).ReadNumber(), c.number);
    EXPECT_EQ(RemoteFunctionRequest(c.text).ReadUnsignedNumber(), c.unsignedNumber);
  }
}

TEST(RemoteFunctionText, TimesReadInTheirFieldOrder) {
  // The date comes as day, month, year, while SystemTime starts with the year. The weekday is not
  // in the text and stays 0. The last two fields are the high half 1 and the low half 4294967295.
  RemoteFunctionRequest request(u"31\t12\t2026\t23\t59\t58\t7\t1\t4294967295");
  const SystemTime time = request.ReadSystemTimeFields();
  EXPECT_EQ(time, (SystemTime{2026, 12, 0, 31, 23, 59, 58, 7}));
  EXPECT_EQ(request.ReadFileTimeFields(), FileTime::FromParts(0xFFFFFFFFu, 1));
}

TEST(RemoteFunctionText, ATrendKeyIsAWholeSixtyFourBitNumber) {
  struct Case {
    std::u16string text;
    std::optional<std::uint64_t> key;
  };
  // "-1" gives the same key as 2^64 - 1, and one more than that is no key. A leading blank, a
  // trailing letter and a full-width digit are refused too.
  for (const Case& c : {Case{u"77", 77}, Case{u"+77", 77}, Case{u"-1", 0xFFFFFFFFFFFFFFFFull},
                        Case{u"18446744073709551615", 0xFFFFFFFFFFFFFFFFull}, Case{u"18446744073709551616", {}},
                        Case{u"", {}}, Case{u"+", {}}, Case{u" 7", {}}, Case{u"7x", {}}, Case{u"７", {}}}) {
    SCOPED_TRACE(std::string(c.text.begin(), c.text.end()));
    EXPECT_EQ(ParseTrendKey(c.text), c.key);
  }
}

TEST(RemoteFunctionText, EveryAppendedFieldFollowsATabOnceTheReplyHoldsAnything) {
  std::u16string text;
  RemoteFunctionReply reply(text);
  // The empty first field leaves the reply empty, so "0" still comes without a TAB before it.
  reply.Append(u"").Append(u"0").AppendInt(-5).AppendUInt(65535).AppendULong(4294967295u);
  reply.AppendSystemTime(SystemTime{2026, 1, 0, 2, 3, 4, 5, 6}).AppendFileTime(FileTime::FromParts(2, 1));
  EXPECT_EQ(text, u"0\t-5\t65535\t4294967295\t2\t1\t2026\t3\t4\t5\t6\t1\t2");
}

}  // namespace
}  // namespace zorvik
