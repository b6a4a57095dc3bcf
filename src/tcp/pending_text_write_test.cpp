// The text of a queued protocol-1 write: the value, quality and time stamp of a version-2
// client's value write, the stamp of a field-25 write, and how an entry keeps its texts.
#include "tcp/pending_text_write.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/corelib/core_library.h"

namespace zorvik {
namespace {

constexpr FileTime kNow{0x01DC'0000'0000'0001};

TEST(PendingTextWrite, ValueWritesTakeTheNumbersTheFieldListAsksFor) {
  struct Case {
    std::u16string_view text;
    bool quality;
    bool stamp;
    std::u16string_view value;
    std::uint16_t expectedQuality;
    std::uint64_t expectedStamp;
  };
  const Case cases[] = {
      {u"12.5", true, true, u"12.5", 192, kNow.ticks},
      {u"12.5|64", true, false, u"12.5", 64, kNow.ticks},
      {u"12.5|64|1|2", true, true, u"12.5", 64, 0x0000'0001'0000'0002},
      // Without 24 in the list the first number is the stamp's high half.
      {u"x|1|2", false, true, u"x", 192, 0x0000'0001'0000'0002},
      {u"|0|-1|-2", true, true, u"", 0, 0xFFFF'FFFF'FFFF'FFFE},
      // Runs of separators count as one; a missing half keeps the default stamp.
      {u"a|\t64\n|7", true, true, u"a", 64, kNow.ticks},
      {u"a|b|c", false, false, u"a", 192, kNow.ticks},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text.begin(), c.text.end()));
    const TextValueWrite write = ParseTextValueWrite(c.text, c.quality, c.stamp, kNow);
    EXPECT_EQ(write.value, c.value);
    EXPECT_EQ(write.quality, c.expectedQuality);
    EXPECT_EQ(write.stamp.ticks, c.expectedStamp);
  }
}

TEST(PendingTextWrite, TimeStampsNeedBothHalves) {
  FileTime stamp{7};
  EXPECT_TRUE(ParseTextTimeStamp(u"30085393|-1574816973", stamp));
  EXPECT_EQ(stamp.ticks, 0x01CB'1111'A222'3333u);
  stamp = FileTime{7};
  EXPECT_FALSE(ParseTextTimeStamp(u"12", stamp));
  EXPECT_FALSE(ParseTextTimeStamp(u"", stamp));
  EXPECT_EQ(stamp.ticks, 7u);
}

TEST(PendingTextWrite, ValuesUpToSixtyFourCharactersStayInline) {
  CoreLibrary library;
  for (const std::size_t length : {std::size_t{0}, std::size_t{64}, std::size_t{65}, std::size_t{5000}}) {
    CPendingTextWrite entry;
    const std::u16string value(length, u'v');
    entry.Set(u"NoSuchTag", value, 3, nullptr);
    EXPECT_EQ(entry.ValueText(), value);
    EXPECT_EQ(entry.heapValue != nullptr, length > CPendingTextWrite::kInlineLength);
    // An unresolved name is kept for the write.
    ASSERT_NE(entry.tagName, nullptr);
    EXPECT_EQ(*entry.tagName, u"NoSuchTag");
    EXPECT_EQ(entry.key.tag, 0);
    ResetPooledObject(entry);
    EXPECT_EQ(entry.tagName, nullptr);
    EXPECT_EQ(entry.heapValue, nullptr);
    EXPECT_TRUE(entry.ValueText().empty());
  }
}

}  // namespace
}  // namespace zorvik
