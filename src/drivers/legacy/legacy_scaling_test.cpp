// The legacy driver task's scaling of values both ways.
#include "drivers/legacy/legacy_scaling.h"

#include "drivers/legacy/legacy_test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace zorvik {
namespace {

CDrvValue Number(std::int32_t type, double number) { return test::DriverNumber<CDrvValue>(type, number); }

// The + 1 copies the terminating null as well. The text and its null must fit the record's array,
// as nothing here cuts them.
CDrvValue Text(const std::u16string& text) {
  CDrvValue value{};
  value.type = kDrvTypeString;
  std::memcpy(value.value.text, text.c_str(), (text.size() + 1) * sizeof(char16_t));
  return value;
}

// Runs a table of driver values through ScaleReadValue with a tag range of 0 .. 100, then checks
// two cases that need their own setup: a long text and an empty tag range.
TEST(LegacyScaling, ReadValuesIntoTags) {
  const TagRangeReader percent = [] { return TagRange{0, 100}; };
  struct Case {
    const char* name;
    CDrvValue value;
    // The braces in the table give mode, default minimum, default maximum, A and B, in that order:
    // {1, 0, 4000, 0, 0} is the range mode falling back to its defaults 0 .. 4000.
    LegacyScaling scaling;
    LegacyTagValue::Kind kind;
    double number;
    std::u16string text;
  };
  const std::vector<Case> cases = {
      {"factor with a fraction", Number(kDrvTypeInteger, 7), {0, 0, 0, 2, 10}, LegacyTagValue::kText, 13.5,
       u"13.500000"},
      {"factor, whole", Number(kDrvTypeInteger, 8), {0, 0, 0, 2, 10}, LegacyTagValue::kNumber, 14, u""},
      {"no factor", Number(kDrvTypeReal, 7.25), {0, 0, 0, 0, 0}, LegacyTagValue::kNumber, 7.25, u""},
      {"text unscaled", Text(u"abc"), {0, 0, 0, 0, 0}, LegacyTagValue::kText, 0, u"abc"},
      {"text scaled", Text(u"4"), {0, 0, 0, 0, 2}, LegacyTagValue::kText, 6, u"6.000000"},
      {"range top", Number(kDrvTypeInteger, 4095), {1, 0, 0, 0, 4095}, LegacyTagValue::kNumber, 100, u""},
      {"range bottom", Number(kDrvTypeInteger, 0), {1, 0, 0, 0, 4095}, LegacyTagValue::kNumber, 0, u""},
      {"range from the defaults", Number(kDrvTypeInteger, 2000), {1, 0, 4000, 0, 0}, LegacyTagValue::kNumber, 50,
       u""},
      {"range empty", Number(kDrvTypeInteger, 9), {1, 0, 0, 5, 5}, LegacyTagValue::kNumber, 9, u""},
      {"Boolean", Number(kDrvTypeBoolean, 5), {0, 0, 0, 2, 10}, LegacyTagValue::kNumber, 1, u""},
      {"no value", Number(kDrvTypeNone, 5), {0, 0, 0, 0, 0}, LegacyTagValue::kNone, 0, u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LegacyTagValue result = ScaleReadValue(c.value, c.scaling, percent);
    EXPECT_EQ(result.kind, c.kind);
    // Only the field that belongs to the kind is compared. In the text rows the number column,
    // such as 13.5, just shows the value behind the text.
    if (c.kind == LegacyTagValue::kNumber) {
      EXPECT_DOUBLE_EQ(result.number, c.number);
    }
    if (c.kind == LegacyTagValue::kText) {
      EXPECT_EQ(result.text, c.text);
    }
  }
  // A long text of an "Ext" finish is written as its text; an empty tag range leaves a value.
  CDrvValue longText{};
  longText.type = kDrvTypeLongString;
  // The record holds only a pointer to these characters, so the string must live until the call is
  // done.
  const std::u16string text(200, u'x');
  longText.value.longText = text.c_str();
  EXPECT_EQ(ScaleReadValue(longText, {}, percent).text, text);
  // The tag range 3 .. 3 has span 0, so the 7 comes back unscaled and no division by the span
  // takes place.
  EXPECT_EQ(ScaleReadValue(Number(kDrvTypeInteger, 7), {1, 0, 0, 0, 10}, [] { return TagRange{3, 3}; }).number, 7);
}

// The opposite direction with the same 0 .. 100 range. Several rows undo a read from the test
// above: 13.5 with A 2 and B 10 gives (13.5 - 10) * 2 = 7, and the text "6" with B 2 gives
// "4.000000".
TEST(LegacyScaling, TagValuesToTheDriver) {
  const TagRangeReader percent = [] { return TagRange{0, 100}; };
  struct Case {
    const char* name;
    std::int32_t type;
    double number;
    std::u16string text;
    LegacyScaling scaling;
    // Holds the expected value for numeric types and is ignored for a text, which is compared with
    // expectedText. For the first row, 50 * 4095 / 100 is 2047.5, truncated to 2047.
    double expected;
    std::u16string expectedText;
  };
  const std::vector<Case> cases = {
      {"range to an integer, truncated", kDrvTypeInteger, 50, u"", {1, 0, 0, 0, 4095}, 2047, u""},
      {"factor back", kDrvTypeReal, 13.5, u"", {0, 0, 0, 2, 10}, 7, u""},
      {"no factor", kDrvTypeInteger, 7.9, u"", {0, 0, 0, 0, 0}, 7, u""},
      {"Boolean", kDrvTypeBoolean, 0.4, u"", {0, 0, 0, 0, 0}, 1, u""},
      {"Boolean off", kDrvTypeBoolean, 0, u"", {0, 0, 0, 0, 0}, 0, u""},
      {"text unchanged", kDrvTypeString, 0, u"hello", {0, 0, 0, 0, 0}, 0, u"hello"},
      {"text scaled", kDrvTypeString, 0, u"6", {0, 0, 0, 0, 2}, 0, u"4.000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CDrvValue value{};
    ASSERT_TRUE(ScaleWriteValue(c.type, c.number, c.text, c.scaling, percent, value));
    EXPECT_EQ(value.type, c.type);
    // The type decides which field of the record was written, so only that one is read back.
    if (c.type == kDrvTypeReal) {
      EXPECT_DOUBLE_EQ(value.value.real, c.expected);
    } else if (c.type == kDrvTypeString) {
      EXPECT_EQ(std::u16string(value.value.text), c.expectedText);
    } else {
      EXPECT_EQ(value.value.integer, static_cast<std::int32_t>(c.expected));
    }
  }
  CDrvValue value{};
  // Both ends of the type check: 7 lies above the text type and kDrvTypeNone below the Boolean.
  EXPECT_FALSE(ScaleWriteValue(7, 1, u"", {}, percent, value));
  EXPECT_FALSE(ScaleWriteValue(kDrvTypeNone, 1, u"", {}, percent, value));
}

}  // namespace
}  // namespace zorvik
