// Read results into real tags of a real core library, line by line.
#include <gtest/gtest.h>

#include <iterator>
#include <vector>

#include "drivers/drv_read_results.h"
#include "drivers/drv_work_test_support.h"
#include "testing/time_zone_fixture.h"

namespace zorvik {
namespace {

using test::ReadNumber;
using test::ReadQuality;
using test::ReadText;
using test::Tag;

class DrvReadResultsConcurrency : public ::testing::Test {
 protected:
  DrvReadResultsConcurrency() {
    library_.LoadTagList(ParseTagList(u"A Real\nB Real\nT String\nI Integer\n"));
    SetRange(u"A", 0, 100);
    SetRange(u"B", 50, 50);
    SetRange(u"T", 0, 100);
  }
  // Writes the two range ends that ScaleValue reads back for range scaling. ASSERT_EQ needs a
  // function returning void, so these checks cannot stand in the constructor itself; a failed one
  // leaves only this helper.
  static void SetRange(std::u16string_view name, double low, double high) {
    TagAddressKey key = Tag(name);
    key.field = 11;
    ASSERT_EQ(CVWriteDouble(key, low, 0), 1);
    key.field = 12;
    ASSERT_EQ(CVWriteDouble(key, high, 0), 1);
  }
  // Fills the member that ScaleValue reads for the type: Boolean and integer share one, and a
  // fraction given for either is cut off.
  static CDrvValue Number(std::int32_t type, double number) {
    CDrvValue value{};
    value.type = type;
    if (type == kDrvTypeReal)
      value.value.real = number;
    else
      value.value.integer = static_cast<std::int32_t>(number);
    value.quality = 64;
    // Low part first, then high. ScalingTable builds its expected time from the same two numbers,
    // so both places must change together.
    value.timeStamp = {0x12345678, 0x01D00000};
    return value;
  }
  // Starts from a zeroed value, so a text shorter than the buffer ends at a null character, where
  // HeldText stops. The text must fit in kDrvStringChars, as the copy has no bound of its own.
  static CDrvValue Text(std::u16string_view text) {
    CDrvValue value = Number(kDrvTypeInteger, 0);
    value.type = kDrvTypeString;
    std::copy(text.begin(), text.end(), value.value.text);
    return value;
  }
  // Always writes as group 0, so a test blocks a line by putting {0, line} in the pending set. s1
  // and s2 are divisor and offset, or the raw low and high ends when the record has range scaling.
  int Update(std::u16string_view tag, const CDrvValue& value, DriverSheetRecord record, double s1, double s2,
             bool force = false, int line = 0) {
    // An empty name gives a zero key, which PrepareValue turns down before any lock is taken.
    TagAddressKey key = tag.empty() ? TagAddressKey{} : Tag(tag);
    const DriverSheetItem item{&key, nullptr, s1, s2};
    return RdUpdateValue(task_, 0, line, record, item, value, force);
  }

  CoreLibrary library_;
  test::TestWorkTask task_;
};

TEST_F(DrvReadResultsConcurrency, ScalingTable) {
  const DriverSheetRecord factor{};
  DriverSheetRecord range{};
  range.rangeScaling = 1;
  // The sheet's raw ends count only when both factors of the line are zero.
  DriverSheetRecord rangeDefaults = range;
  rangeDefaults.rawLow = 0;
  rangeDefaults.rawHigh = 4095;
  struct Case {
    const char* name;
    std::u16string_view tag;
    CDrvValue value;
    DriverSheetRecord record;
    double s1, s2;
    double number;            // when the text is empty
    std::u16string_view text; // what a text tag receives
  };
  // For example, 1234 / 10 = 123.4 has a fraction and becomes text with six decimals, while 1230 /
  // 10 = 123 stays a number. In the range cases (4095 - 0) * 100 / 4095 + 0 = 100.
  const Case cases[] = {
      {"divided with a fraction: a text", u"T", Number(kDrvTypeInteger, 1234), factor, 10, 0, 0, u"123.400000"},
      {"divided without a fraction: a number", u"A", Number(kDrvTypeInteger, 1230), factor, 10, 0, 123, {}},
      {"offset without divisor", u"A", Number(kDrvTypeInteger, 7), factor, 0, 5, 12, {}},
      {"no factors: unscaled", u"A", Number(kDrvTypeReal, 2.5), factor, 0, 0, 2.5, {}},
      {"a text divided", u"T", Text(u" 12.5"), factor, 2, 0, 0, u"6.250000"},
      {"a text unscaled", u"T", Text(u"abc"), factor, 0, 0, 0, u"abc"},
      {"range top", u"A", Number(kDrvTypeInteger, 4095), range, 0, 4095, 100, {}},
      {"range bottom", u"A", Number(kDrvTypeInteger, 0), range, 0, 4095, 0, {}},
      {"range from the sheet's defaults", u"A", Number(kDrvTypeReal, 4095), rangeDefaults, 0, 0, 100, {}},
      {"equal engineering ends: unscaled", u"B", Number(kDrvTypeInteger, 4095), range, 0, 4095, 4095, {}},
      {"zero raw span: unscaled", u"A", Number(kDrvTypeInteger, 9), range, 3, 3, 9, {}},
      {"a range-scaled text", u"T", Text(u"4095"), range, 0, 4095, 0, u"100.000000"},
      {"a Boolean like an integer", u"I", Number(kDrvTypeBoolean, 1), factor, 0, 0, 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Update(c.tag, c.value, c.record, c.s1, c.s2), 1);
    // An empty text marks a case that expects a number, so this table cannot hold a case whose
    // expected text is empty.
    if (c.text.empty()) {
      EXPECT_DOUBLE_EQ(ReadNumber(c.tag), c.number);
    } else {
      EXPECT_EQ(ReadText(c.tag), c.text);
    }
    std::uint16_t quality = 0;
    FileTime time;
    char16_t text[100];
    CVReadStringExt(Tag(c.tag), text, 100, quality, time);
    EXPECT_EQ(quality, 64);
    FileTime utc;
    // The expected time goes through the same conversion, so the check holds in whatever time zone
    // the test runs.
    ASSERT_TRUE(LocalFileTimeToFileTime(FileTime::FromParts(0x12345678, 0x01D00000), utc));
    EXPECT_EQ(time, utc) << "the driver's time stamp, as UTC";
  }
}

class DrvReadResultsZoneConcurrency : public TimeZoneFixture {
 protected:
  DrvReadResultsZoneConcurrency() {
    library_.LoadTagList(
        ParseTagList(u"A Real\nB Real\nC Real\nD Real\nE Real\nF Real\nG Real\nH Real\nI Real\nJ Real\n"));
  }
  CoreLibrary library_;
  test::TestWorkTask task_;
};

TEST_F(DrvReadResultsZoneConcurrency, EveryValueOfAReadGetsTheOffsetOfItsOwnTime) {
  UseZone(kCentralEurope);
  // Local stamps of one read: two in one quarter hour, then past the spring change, then
  // before and in the hour that autumn repeats; one stamp shared by neighbours, and an earlier
  // one again after it; stamps a fraction apart within the last second before the change and
  // the first after it.
  const auto later = [](FileTime time, std::uint64_t ticks) { return FileTime{time.ticks + ticks}; };
  // StampConverter remembers one second only. The fourth stamp repeats the third and reuses its
  // shift; the fifth returns to 1:50 and must be converted anew. The last two lie in the same
  // second, half a second apart, so the tenth takes the ninth's shift, while the eighth, one tick
  // before the change, must not share it.
  const FileTime stamps[] = {At(2026, 3, 29, 1, 50),
                             At(2026, 3, 29, 1, 59, 59),
                             At(2026, 3, 29, 3, 0, 1),
                             At(2026, 3, 29, 3, 0, 1),
                             At(2026, 3, 29, 1, 50),
                             At(2026, 10, 25, 1, 59),
                             At(2026, 10, 25, 2, 1),
                             later(At(2026, 3, 29, 1, 59, 59), 9'999'999),
                             later(At(2026, 3, 29, 3, 0, 0), 1),
                             later(At(2026, 3, 29, 3, 0, 0), 5'000'000)};
  const char16_t* names[] = {u"A", u"B", u"C", u"D", u"E", u"F", u"G", u"H", u"I", u"J"};
  constexpr std::size_t kCount = std::size(stamps);
  // All keys are in place before any line is built: the lines point into this vector, and a later
  // push_back could move its elements.
  std::vector<TagAddressKey> keys;
  for (const char16_t* name : names) keys.push_back(Tag(name));
  std::vector<DriverSheetItem> lines;
  std::vector<CDrvValue> values;
  for (std::size_t i = 0; i < kCount; ++i) {
    lines.push_back({&keys[i], nullptr, 0, 0});
    CDrvValue value{};
    value.type = kDrvTypeReal;
    // Distinct values from 1 up show a value that landed in a neighbour's tag or was never
    // written.
    value.value.real = static_cast<double>(i + 1);
    value.quality = 192;
    value.timeStamp = {stamps[i].LowDateTime(), stamps[i].HighDateTime()};
    values.push_back(value);
  }
  RdUpdateValues(task_, 0, static_cast<std::int32_t>(kCount), DriverSheetRecord{}, lines.data(), values.data());
  for (std::size_t i = 0; i < kCount; ++i) {
    FileTime expected;
    ASSERT_TRUE(LocalFileTimeToFileTime(stamps[i], expected));
    double value = 0;
    std::uint16_t quality = 0;
    FileTime time;
    ASSERT_EQ(CVReadDoubleExt(keys[i], value, quality, time), 1);
    EXPECT_EQ(value, static_cast<double>(i + 1));
    EXPECT_EQ(time, expected) << "value " << i;
  }
}

TEST_F(DrvReadResultsConcurrency, SkippedLinesAndPendingWrites) {
  const DriverSheetRecord sheet{};
  EXPECT_EQ(Update(u"", Number(kDrvTypeReal, 1), sheet, 0, 0), 0) << "no tag";
  CDrvValue none = Number(kDrvTypeReal, 5);
  none.type = kDrvTypeNone;
  EXPECT_EQ(Update(u"A", none, sheet, 0, 0), 0) << "no value";
  EXPECT_EQ(ReadNumber(u"A"), 0);

  task_.pending.insert({0, 4});
  // The result is 1 although nothing is written: 0 is kept for a line without a tag or value.
  EXPECT_EQ(Update(u"A", Number(kDrvTypeReal, 5), sheet, 0, 0, false, 4), 1);
  EXPECT_EQ(ReadNumber(u"A"), 0) << "a pending write protects its line";
  EXPECT_EQ(Update(u"A", Number(kDrvTypeReal, 5), sheet, 0, 0, true, 4), 1);
  EXPECT_EQ(ReadNumber(u"A"), 5) << "the driver's own write forces it";

  CDrvValue pointed = Number(kDrvTypeInteger, 0);
  pointed.type = kDrvTypeLongString;
  pointed.value.longText = nullptr;
  // The old text tells an empty text that was written from a write that never happened.
  CVWriteString(Tag(u"T"), u"old", 0);
  EXPECT_EQ(Update(u"T", pointed, sheet, 0, 0), 1);
  EXPECT_EQ(ReadText(u"T"), u"") << "a null long text is the empty text";

  // A short text of the driver's own is read, never written through.
  char16_t driverText[5] = u"4095";
  pointed.value.longText = driverText;
  DriverSheetRecord range{};
  range.rangeScaling = 1;
  // The scaled text has ten characters and the driver's buffer holds four and a null, so writing
  // through the pointer would overrun it.
  EXPECT_EQ(Update(u"T", pointed, range, 0, 4095), 1);
  EXPECT_EQ(ReadText(u"T"), u"100.000000");
  EXPECT_EQ(std::u16string(driverText), u"4095");
}

TEST_F(DrvReadResultsConcurrency, VirtualLinesSkipWriteOnlyLinesAndWriteBooleans) {
  CDriverSheetLine line;
  line.tag = Tag(u"I");
  line.position = 3;
  EXPECT_EQ(RdUpdateValue2(line, Number(kDrvTypeBoolean, 1), task_), 1);
  EXPECT_EQ(ReadNumber(u"I"), 1) << "a Boolean reaches its tag";
  // Main-sheet lines are looked up under group -1 and the line's own position, not its index in a
  // read.
  task_.pending.insert({-1, 3});
  EXPECT_EQ(RdUpdateValue2(line, Number(kDrvTypeInteger, 9), task_), 1);
  EXPECT_EQ(ReadNumber(u"I"), 1) << "pending by its position";
  line.access = kAccessWrite;
  EXPECT_EQ(RdUpdateValue2(line, Number(kDrvTypeInteger, 9), task_), 0);
  // The line keeps position 3, so the entry left from above would also hold back the write to A.
  task_.pending.clear();
  task_.mainSheet.rangeScaling = 1;
  line.access = kAccessRead;
  line.tag = Tag(u"A");
  // With the first factor still zero the raw range is 0 to 4095, so 4095 lands on A's upper end,
  // 100.
  line.scale2 = 4095;
  EXPECT_EQ(RdUpdateValue2(line, Number(kDrvTypeInteger, 4095), task_), 1);
  EXPECT_DOUBLE_EQ(ReadNumber(u"A"), 100) << "the main sheet's scaling";
}

}  // namespace
}  // namespace zorvik
