// What servers report, into the tags: time-stamp order, quality, empty values, arrays spread
// over tags or elements, texts, bits, NaN, 64-bit integers and the read counter.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "opc/ua/ua_client_task_test_fixture.h"
#include "platform/com/safe_array.h"
#include "platform/corelib/corelib_remote.h"

namespace zorvik::opcua {
namespace {

// Checks how one data change reported to the client task ends up as a tag's value, quality and
// time stamp. The fixture declares the tags and an eight-row sheet. Small builders wrap a C++
// value in a VARIANT and then in a UaDataValue, and Report passes that to the task and frees it.
// The tests read the tags and the log back afterwards. Within a test the tags keep their state, so
// the order of reports and their rising stamps matter. Groups and rows count from 0 in the calls
// but from 1 in the log.
constexpr std::uint64_t kStamp = 0x01DA000000000000ULL;

class UaClientDataChangeTest : public UaClientTaskTest {
 protected:
  std::string TagList() const override {
    // Tag05 to Tag07 carry consecutive numbers so that an array sent to the first can run on into
    // the other two. Arr has elements 0 to 4.
    return std::string(kUaTestTags) +
           "Tag05 Integer\r\nTag06 Integer\r\nTag07 Integer\r\nArr Integer[5]\r\nFlag Boolean\r\nText String\r\n"
           "Big Real\r\n";
  }
  void SetUp() override {
    UaClientTaskTest::SetUp();
    UaSheetSpec sheet;
    sheet.fields = {{1, "Plant"}, {7, "1"}, {11, "Count1"}, {15, "1"}, {26, "1"}};
    // The position here is the row number the tests pass to Report: 0 is Value1, 3 is Arr[4], 7 is
    // Big. The suffix in W.3 selects bit 3 of the number received for Flag.
    sheet.rows = {{"Value1", "n0", "0", "0", "0", ""}, {"Tag05", "n1", "0", "0", "0", ""},
                  {"Arr", "n2", "0", "0", "0", ""},    {"Arr[4]", "n3", "0", "0", "0", ""},
                  {"Flag", "W.3", "0", "0", "0", ""},  {"Value2", "n5", "0", "0", "0", ""},
                  {"Text", "n6", "0", "0", "0", ""},   {"Big", "n7", "0", "0", "0", ""}};
    Sheet(1, sheet);
  }
  static UaDataValue Of(VARIANT variant, std::uint64_t stamp = kStamp, std::uint32_t quality = kQualityGood) {
    UaDataValue value;
    value.value = variant;
    value.quality = quality;
    value.timeStamp.ticks = stamp;
    return value;
  }
  static VARIANT I4(std::int32_t number) {
    VARIANT v;
    v.vt = VT_I4;
    v.lVal = number;
    return v;
  }
  static VARIANT R8(double number) {
    VARIANT v;
    v.vt = VT_R8;
    v.dblVal = number;
    return v;
  }
  static VARIANT I8(std::int64_t number) {
    VARIANT v;
    v.vt = VT_I8;
    v.llVal = number;
    return v;
  }
  static VARIANT UI4(std::uint32_t number) {
    VARIANT v;
    v.vt = VT_UI4;
    v.ulVal = number;
    return v;
  }
  // Allocates a BSTR, as Array and Matrix allocate a SAFEARRAY. The VariantClear in Report
  // releases it, so pass such a value through Report or clear it yourself.
  static VARIANT Text(std::u16string_view text) {
    VARIANT v;
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(text);
    return v;
  }
  static VARIANT Array(const std::vector<std::int32_t>& numbers) {
    VARIANT v;
    v.vt = VT_ARRAY | VT_I4;
    v.parray = SafeArrayCreateVector(VT_I4, 0, static_cast<std::uint32_t>(numbers.size()));
    // The index is a signed 32-bit variable because SafeArrayPutElement takes it by address. An
    // empty vector gives an array without elements.
    for (std::int32_t i = 0; i < static_cast<std::int32_t>(numbers.size()); ++i)
      SafeArrayPutElement(v.parray, &i, &numbers[static_cast<std::size_t>(i)]);
    return v;
  }
  static VARIANT Matrix() {
    // Each bound is a count followed by a lower bound, so this is 2 by 2. No element is filled in,
    // as the tests depend on the number of dimensions alone.
    const SAFEARRAYBOUND bounds[2] = {{2, 0}, {2, 0}};
    VARIANT v;
    v.vt = VT_ARRAY | VT_I4;
    v.parray = SafeArrayCreate(VT_I4, 2, bounds);
    return v;
  }
  // Hands `value` to the task as the library does, then frees it.
  void Report(int row, UaDataValue value, std::int32_t traceFlag = 0) {
    task_->OnDataChange(0, row, &value, traceFlag);
    VariantClear(&value.value);
  }
  static int Int(std::u16string_view name) { return CVReadInt(Key(name)); }
  static double Real(std::u16string_view name) {
    double value = 0;
    CVReadDouble(Key(name), value);
    return value;
  }
};

// The cases run in order against the same tags, and several expect what an earlier one left
// behind: 11 survives the report of quality 0, and 42 survives the matrix. A case inserted for a
// row already used needs a stamp no older than that row's last one, or its value is dropped.
TEST_F(UaClientDataChangeTest, ValuesEnterTheTagsAsTheirTypesAndArraysSpreadOverTags) {
  Start();
  ASSERT_EQ(APCorvaneSetStr(u"LogDebug", u"Category9", u"1"), 1);
  struct Case {
    const char* what;
    int row;
    // A function rather than a finished value, so that strings and arrays are allocated when their
    // case runs, just before Report frees them.
    std::function<UaDataValue()> value;
    std::function<void()> check;
  };
  const Case cases[] = {
      {"an integer", 0, [] { return Of(I4(11)); },
       [] {
         EXPECT_EQ(Int(u"Value1"), 11);
         EXPECT_EQ(CVGetQuality(Key(u"Value1")), 192);
         EXPECT_EQ(CVGetTimeStamp(Key(u"Value1")).ticks, kStamp);
       }},
      {"quality 0 keeps the value", 0, [] { return Of(I4(12), kStamp + 1, 0); },
       [] {
         EXPECT_EQ(Int(u"Value1"), 11);
         EXPECT_EQ(CVGetQuality(Key(u"Value1")), 0);
       }},
      {"an empty value", 0, [] { return Of(VARIANT{}, kStamp + 2); },
       [this] {
         EXPECT_EQ(Int(u"Value1"), 0);
         EXPECT_TRUE(LogHas("Server returned empty value (Group: 1, Item: 1)")) << RunLog();
       }},
      {"a text into a numeric tag", 0, [] { return Of(Text(u"42"), kStamp + 3); },
       [] { EXPECT_EQ(Int(u"Value1"), 42); }},
      {"a 2-D array", 0, [] { return Of(Matrix(), kStamp + 4); },
       [this] {
         EXPECT_EQ(Int(u"Value1"), 42);
         EXPECT_TRUE(LogHas("OPCClient: Array is not supported (Group: 1, item 1)")) << RunLog();
       }},
      {"an array into the tags named 05, 06, 07", 1, [] { return Of(Array({1, 2, 3})); },
       [] { EXPECT_EQ((std::vector<int>{Int(u"Tag05"), Int(u"Tag06"), Int(u"Tag07")}), (std::vector<int>{1, 2, 3})); }},
      {"an array into elements 0, -1, -2", 2, [] { return Of(Array({4, 5, 6})); },
       [] {
         // Three numbers fill Arr[0] to Arr[2], and Arr[3] stays 0 because nothing is written past
         // the end of the array received.
         EXPECT_EQ((std::vector<int>{Int(u"Arr[0]"), Int(u"Arr[1]"), Int(u"Arr[2]"), Int(u"Arr[3]")}),
                   (std::vector<int>{4, 5, 6, 0}));
       }},
      {"element -4 receives every element", 3, [] { return Of(Array({7, 8, 9})); },
       [] {
         // The row names a single element, so 7, 8 and 9 all go to Arr[4] and the last one stays.
         // The neighbour Arr[3] must not change.
         EXPECT_EQ(Int(u"Arr[4]"), 9);
         EXPECT_EQ(Int(u"Arr[3]"), 0);
       }},
      {"bit 3 set", 4, [] { return Of(I4(8)); }, [] { EXPECT_EQ(Int(u"Flag"), 1); }},
      {"bit 3 clear", 4, [] { return Of(I4(7), kStamp + 1); }, [] { EXPECT_EQ(Int(u"Flag"), 0); }},
      {"a real", 5, [] { return Of(R8(2.25)); }, [] { EXPECT_EQ(Real(u"Value2"), 2.25); }},
      {"NaN", 5, [] { return Of(R8(std::nan("")), kStamp + 1); },
       [this] {
         // NaN is refused: the tag keeps 2.25 from the case before and its quality drops to 0.
         EXPECT_EQ(Real(u"Value2"), 2.25);
         EXPECT_EQ(CVGetQuality(Key(u"Value2")), 0);
         EXPECT_TRUE(LogHas("could not convert the value sent from server (Error Code: 0x80004005)")) << RunLog();
       }},
      {"a text", 6, [] { return Of(Text(u"Grüße")); },
       [] {
         char16_t text[32] = {};
         CVReadString(Key(u"Text"), text, 32);
         EXPECT_EQ(std::u16string(text), u"Grüße");
       }},
      {"an Int64 within 32 bits", 7, [] { return Of(I8(-5)); }, [] { EXPECT_EQ(Real(u"Big"), -5); }},
      {"an Int64 beyond 32 bits", 7, [] { return Of(I8(9000000000LL), kStamp + 1); },
       [] { EXPECT_EQ(Real(u"Big"), 9000000000.0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Report(c.row, c.value());
    c.check();
  }
}

TEST_F(UaClientDataChangeTest, AMatrixAndANumberBeyondAnIntegerTagAreWarnedOncePerItem) {
  Start();
  // Reads the log afresh on every call and counts the occurrences of the text, which is how the
  // test tells one warning from three.
  const auto times = [this](const std::string& text) {
    const std::string log = RunLog();
    std::size_t count = 0;
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
    return count;
  };
  Report(0, Of(I4(5)));
  for (std::uint64_t k = 1; k <= 3; ++k) Report(0, Of(Matrix(), kStamp + k));
  EXPECT_EQ(Int(u"Value1"), 5);
  EXPECT_EQ(times("Group 1 item 1: a value of 2 dimensions reaches no tag"), 1u) << RunLog();
  EXPECT_TRUE(LogHas("Warning: OPC UA Client: Group 1 item 1: a value of 2 dimensions")) << RunLog();

  // 3000000000 is above 2147483647, the largest 32-bit signed integer. The tag must keep 5 with
  // quality 0 instead of wrapping to -1294967296.
  for (std::uint64_t k = 4; k <= 6; ++k) Report(0, Of(UI4(3000000000u), kStamp + k));
  EXPECT_EQ(Int(u"Value1"), 5);
  EXPECT_EQ(CVGetQuality(Key(u"Value1")), 0);
  EXPECT_EQ(times("Group 1 item 1: the value 3000000000 is outside the range of its Integer tag"), 1u)
      << RunLog();
  // Each item tells its own once; a UInt32 within the range still arrives.
  Report(1, Of(UI4(4000000000u)));
  EXPECT_EQ(times("Group 1 item 2: the value 4000000000 is outside the range"), 1u) << RunLog();
  Report(0, Of(UI4(7), kStamp + 7));
  EXPECT_EQ(Int(u"Value1"), 7);
  EXPECT_EQ(CVGetQuality(Key(u"Value1")), 192);
}

TEST_F(UaClientDataChangeTest, AnOlderValueIsDroppedAnEqualOneAppliedAndOneWithoutStampTakesNow) {
  Start();
  struct Case {
    std::uint64_t stamp;
    std::int32_t value;
    int expected;
  };
  // Stamp 0 means the server sent none, so 4 is stored with the current time. That is later than
  // kStamp + 5, which is why the final 5 counts as old and the tag stays at 4.
  const Case cases[] = {{kStamp, 1, 1}, {kStamp - 1, 2, 1}, {kStamp, 3, 3}, {0, 4, 4}, {kStamp + 5, 5, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // Taken before the report, so a stamp the client assigns itself can't be earlier than this.
    const FileTime before = GetSystemTimeAsFileTime();
    Report(0, Of(I4(c.value), c.stamp));
    EXPECT_EQ(Int(u"Value1"), c.expected);
    if (c.stamp == 0) {
      EXPECT_GE(CVGetTimeStamp(Key(u"Value1")).ticks, before.ticks);
    }
  }
}

TEST_F(UaClientDataChangeTest, ReadResultsCountAndTheCounterGoesOnAtZeroAfterItsLimit) {
  Start();
  // Starts one below the limit: the first read result brings the counter to 2147483647 and the
  // second to 0 rather than to a negative number. OnReadComplete then adds one more.
  CVWriteInt(Key(u"Count1"), std::numeric_limits<std::int32_t>::max() - 1, -1);
  Report(0, Of(I4(1)), 1);
  EXPECT_EQ(Int(u"Count1"), std::numeric_limits<std::int32_t>::max());
  Report(0, Of(I4(2), kStamp + 1), 1);
  EXPECT_EQ(Int(u"Count1"), 0);
  task_->OnReadComplete(0);
  EXPECT_EQ(Int(u"Count1"), 1);
  EXPECT_TRUE(LogHas("Group 1 | Line 1 => Tag Name: Value1 | OPC Browse Path: n0 => received value 2.")) << RunLog();
  // Row 8 is one past the last of the eight rows. It is tried with a null value and with a real
  // one, and the log names the group, not the row.
  task_->ApplyDataChange(0, 8, nullptr, 0);
  // Holds a plain integer, which owns no memory, so it can be passed twice without Report and
  // needs no clearing.
  UaDataValue stray = Of(I4(1));
  task_->ApplyDataChange(0, 8, &stray, 0);
  task_->ApplyDataChange(5, 0, &stray, 0);
  EXPECT_TRUE(LogHas("Error: OPC UA Client: Invalid Group: 1")) << RunLog();
  EXPECT_TRUE(LogHas("Error: OPC UA Client: Invalid Group: 6")) << RunLog();
}

TEST_F(UaClientDataChangeTest, MarkingAGroupBadSetsQualityZeroAndKeepsTheValues) {
  Start();
  Report(0, Of(I4(31)));
  task_->MarkGroupBad(0);
  EXPECT_EQ(Int(u"Value1"), 31);
  EXPECT_EQ(CVGetQuality(Key(u"Value1")), 0);
  // Tag05 received no value in this test, yet it must read as bad too, since the mark applies to
  // the group and not just to rows that have reported.
  EXPECT_EQ(CVGetQuality(Key(u"Tag05")), 0);
}

}  // namespace
}  // namespace zorvik::opcua
