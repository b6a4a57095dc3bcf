/*
 * Checks the VARIANT functions with GoogleTest through a fixture that fixes the decimal separator
 * and short date form. Small builders produce the input values; a table of conversions then runs
 * through one loop, and two further tests cover dates and ownership. The separator and date form
 * are state shared by the whole process, so a test that needs other forms sets them before it
 * converts. VARIANT has no destructor, so a value that owns text or an array must be passed to
 * VariantClear by the test that holds it.
 */
#include "platform/com/variant.h"

#include <gtest/gtest.h>

#include <functional>

#include "platform/com/safe_array.h"
#include "platform/com/task_memory.h"
#include "platform/win/locale_info.h"

namespace zorvik {
namespace {

// Each test sets the regional forms it needs and leaves the process's own behind.
class VariantTest : public ::testing::Test {
 protected:
  void SetUp() override { SetUserLocaleOverride(u".", u"MM/dd/yyyy"); }
  void TearDown() override { SetUserLocaleOverride(u"", u""); }
};

// The callback fills the union member that matches `vt`; nothing checks that the two agree. The
// return copies the struct field by field, so any pointer the callback stored passes to the
// caller, who has to clear it.
VARIANT Make(VARTYPE vt, const std::function<void(VARIANT&)>& set) {
  VARIANT value;
  VariantInit(&value);
  value.vt = vt;
  set(value);
  return value;
}
// Allocates a new string on each call, so the result needs a VariantClear.
VARIANT Text(std::u16string_view text) {
  return Make(VT_BSTR, [&](VARIANT& v) { v.bstrVal = SysAllocString(text); });
}
VARIANT Real(double number) {
  return Make(VT_R8, [&](VARIANT& v) { v.dblVal = number; });
}

// One row of the conversion table. Copying a row copies only the pointer in `source`, so the text
// must be cleared through one copy alone; the loop does that on the vector's own elements. `check`
// is null in rows that expect a failure, and calling an empty std::function throws.
struct Conversion {
  std::string name;
  std::u16string decimalSeparator;
  VARIANT source;
  VARTYPE target;
  HRESULT expected;
  std::function<void(const VARIANT&)> check;
};

// `expected` is captured by value because the returned function runs long after this call has
// ended.
std::function<void(const VARIANT&)> IsText(std::u16string expected) {
  return [expected](const VARIANT& v) { EXPECT_EQ(BstrView(v.bstrVal), expected); };
}

TEST_F(VariantTest, ChangeTypeFollowsTheTable) {
  // The rows sit on the edges of the rules. 0.25 must give -1, so a real may not be rounded to 0
  // before the test for zero. The 64-bit limits have 19 and 20 digits, more than a double holds
  // exactly, so a detour through VT_R8 would change them. In 45657.5732638889 the fraction times
  // 86400 is 49530 seconds, or 13:45:30. Day 2 counts from 1899-12-30 and lands on 01/01/1900. Day
  // 3000000 lies past the year 9999 and overflows.
  std::vector<Conversion> cases = {
      {"VT_BOOL 1 to text", u".", Make(VT_BOOL, [](VARIANT& v) { v.boolVal = 1; }), VT_BSTR, kSOk, IsText(u"1")},
      {"VT_BOOL true to text", u".", Make(VT_BOOL, [](VARIANT& v) { v.boolVal = -1; }), VT_BSTR, kSOk, IsText(u"-1")},
      {"VT_BOOL true to a number", u".", Make(VT_BOOL, [](VARIANT& v) { v.boolVal = -1; }), VT_I4, kSOk,
       [](const VARIANT& v) { EXPECT_EQ(v.lVal, -1); }},
      {"a number to VT_BOOL", u".", Real(0.25), VT_BOOL, kSOk, [](const VARIANT& v) { EXPECT_EQ(v.boolVal, -1); }},
      {"zero to VT_BOOL", u".", Real(0), VT_BOOL, kSOk, [](const VARIANT& v) { EXPECT_EQ(v.boolVal, 0); }},
      {"\"True\" to VT_BOOL", u".", Text(u"True"), VT_BOOL, kSOk, [](const VARIANT& v) { EXPECT_EQ(v.boolVal, -1); }},
      {"\"false\" to VT_BOOL", u".", Text(u"false"), VT_BOOL, kSOk, [](const VARIANT& v) { EXPECT_EQ(v.boolVal, 0); }},
      {"\"7\" to VT_BOOL", u".", Text(u"7"), VT_BOOL, kSOk, [](const VARIANT& v) { EXPECT_EQ(v.boolVal, -1); }},
      {"\"yes\" to VT_BOOL", u".", Text(u"yes"), VT_BOOL, kDispETypeMismatch, nullptr},
      {"\"12,5\" to VT_R8 with a comma", u",", Text(u"12,5"), VT_R8, kSOk,
       [](const VARIANT& v) { EXPECT_EQ(v.dblVal, 12.5); }},
      {"12.5 to text with a comma", u",", Real(12.5), VT_BSTR, kSOk, IsText(u"12,5")},
      {"12.5 to text with a point", u".", Real(12.5), VT_BSTR, kSOk, IsText(u"12.5")},
      {"a third to text keeps 15 digits", u".", Real(1.0 / 3), VT_BSTR, kSOk, IsText(u"0.333333333333333")},
      {"a large real to text", u".", Real(1e20), VT_BSTR, kSOk, IsText(u"1E+20")},
      {"letters to VT_R8", u".", Text(u"abc"), VT_R8, kDispETypeMismatch, nullptr},
      {"3e9 to VT_I4", u".", Real(3e9), VT_I4, kDispEOverflow, nullptr},
      {"-129 to VT_I1", u".", Make(VT_I4, [](VARIANT& v) { v.lVal = -129; }), VT_I1, kDispEOverflow, nullptr},
      {"-1 to VT_UI4", u".", Make(VT_I4, [](VARIANT& v) { v.lVal = -1; }), VT_UI4, kDispEOverflow, nullptr},
      {"2.5 to VT_I4", u".", Real(2.5), VT_I4, kSOk, [](const VARIANT& v) { EXPECT_EQ(v.lVal, 2); }},
      {"3.5 to VT_I4", u".", Real(3.5), VT_I4, kSOk, [](const VARIANT& v) { EXPECT_EQ(v.lVal, 4); }},
      {"-2.5 to VT_I4", u".", Real(-2.5), VT_I4, kSOk, [](const VARIANT& v) { EXPECT_EQ(v.lVal, -2); }},
      {"the largest VT_I8 to text", u".", Make(VT_I8, [](VARIANT& v) { v.llVal = INT64_MAX; }), VT_BSTR, kSOk,
       IsText(u"9223372036854775807")},
      {"the largest VT_I8 from text", u".", Text(u"9223372036854775807"), VT_I8, kSOk,
       [](const VARIANT& v) { EXPECT_EQ(v.llVal, INT64_MAX); }},
      {"the smallest VT_I8 from text", u".", Text(u"-9223372036854775808"), VT_I8, kSOk,
       [](const VARIANT& v) { EXPECT_EQ(v.llVal, INT64_MIN); }},
      {"the largest VT_UI8 to text", u".", Make(VT_UI8, [](VARIANT& v) { v.ullVal = UINT64_MAX; }), VT_BSTR, kSOk,
       IsText(u"18446744073709551615")},
      {"the largest VT_UI8 from text", u".", Text(u"18446744073709551615"), VT_UI8, kSOk,
       [](const VARIANT& v) { EXPECT_EQ(v.ullVal, UINT64_MAX); }},
      {"the largest VT_UI8 to VT_I8", u".", Make(VT_UI8, [](VARIANT& v) { v.ullVal = UINT64_MAX; }), VT_I8,
       kDispEOverflow, nullptr},
      {"VT_I8 to VT_UI8", u".", Make(VT_I8, [](VARIANT& v) { v.llVal = 5; }), VT_UI8, kSOk,
       [](const VARIANT& v) { EXPECT_EQ(v.ullVal, 5u); }},
      {"1e300 to VT_R4", u".", Real(1e300), VT_R4, kDispEOverflow, nullptr},
      {"VT_EMPTY to VT_I4", u".", Make(VT_EMPTY, [](VARIANT&) {}), VT_I4, kSOk,
       [](const VARIANT& v) { EXPECT_EQ(v.lVal, 0); }},
      {"VT_EMPTY to text", u".", Make(VT_EMPTY, [](VARIANT&) {}), VT_BSTR, kSOk, IsText(u"")},
      {"VT_NULL to VT_I4", u".", Make(VT_NULL, [](VARIANT&) {}), VT_I4, kDispETypeMismatch, nullptr},
      {"a date to text", u".", Make(VT_DATE, [](VARIANT& v) { v.date = 45657.5732638889; }), VT_BSTR, kSOk,
       IsText(u"12/31/2024 13:45:30")},
      {"a day without time to text", u".", Make(VT_DATE, [](VARIANT& v) { v.date = 2; }), VT_BSTR, kSOk,
       IsText(u"01/01/1900")},
      {"text to a date", u".", Text(u"12/31/2024 13:45:30"), VT_DATE, kSOk,
       [](const VARIANT& v) { EXPECT_NEAR(v.date, 45657.5732638889, 1e-9); }},
      {"a bad date", u".", Text(u"13/45/2024"), VT_DATE, kDispETypeMismatch, nullptr},
      {"a day count to a date", u".", Make(VT_I4, [](VARIANT& v) { v.lVal = 3000000; }), VT_DATE, kDispEOverflow,
       nullptr},
      {"an unknown type", u".", Real(1), 0x0FFF, kDispEBadVarType, nullptr},
  };
  // Not const, because clearing `source` changes the row.
  for (Conversion& test : cases) {
    SCOPED_TRACE(test.name);
    // Set again for each row, since the rows differ in separator and SetUp runs just once for the
    // whole table.
    SetUserLocaleOverride(test.decimalSeparator, u"MM/dd/yyyy");
    // No row converts to VT_I2, so finding VT_I2 and 99 afterwards shows that a failed conversion
    // wrote nothing.
    VARIANT target = Make(VT_I2, [](VARIANT& v) { v.iVal = 99; });
    EXPECT_EQ(VariantChangeType(&target, &test.source, 0, test.target), test.expected);
    if (test.expected == kSOk) {
      EXPECT_EQ(target.vt, test.target);
      test.check(target);
    } else {
      // A failure leaves the target as it was.
      EXPECT_EQ(target.vt, VT_I2);
      EXPECT_EQ(target.iVal, 99);
    }
    // On success the target may own a new string, separate from the one in `source`, so both are
    // cleared.
    VariantClear(&target);
    VariantClear(&test.source);
  }
}

TEST_F(VariantTest, DatesOfTheUsersFormAndSystemTimes) {
  SetUserLocaleOverride(u",", u"dd.MM.yyyy");
  VARIANT text = Text(u"31.12.2024 13:45:30");
  VARIANT date;
  VariantInit(&date);
  ASSERT_EQ(VariantChangeType(&date, &text, 0, VT_DATE), kSOk);
  SystemTime time;
  ASSERT_EQ(VariantTimeToSystemTime(date.date, &time), 1);
  // The third field is the day of the week with Sunday as 0, so 2 is a Tuesday; the day of the
  // month follows it.
  EXPECT_EQ(time, (SystemTime{2024, 12, 2, 31, 13, 45, 30, 0}));
  // `text` still holds the input string here and is reused as the target.
  ASSERT_EQ(VariantChangeType(&text, &date, 0, VT_BSTR), kSOk);
  EXPECT_EQ(BstrView(text.bstrVal), u"31.12.2024 13:45:30");
  VariantClear(&text);

  DATE back = 0;
  ASSERT_EQ(SystemTimeToVariantTime(&time, &back), 1);
  // Compared with a tolerance, as 13:45:30 is no exact binary fraction of a day.
  EXPECT_NEAR(back, date.date, 1e-9);
  // Before 1899-12-30 the day counts down and the time still counts up.
  ASSERT_EQ(VariantTimeToSystemTime(-1.25, &time), 1);
  // The whole part, -1, gives 1899-12-29 and the size of the fraction, 0.25, gives 06:00. Reading
  // -1.25 as a plain sum would give 18:00 on the 28th. The 5 is a Friday.
  EXPECT_EQ(time, (SystemTime{1899, 12, 5, 29, 6, 0, 0, 0}));
  ASSERT_EQ(SystemTimeToVariantTime(&time, &back), 1);
  // Exact equality works because -1.25 has an exact binary form.
  EXPECT_EQ(back, -1.25);
  EXPECT_EQ(VariantTimeToSystemTime(3e6, &time), 0);
  // February 2023 has 28 days, so each field is in range alone but the date does not exist.
  SystemTime february30{2023, 2, 0, 30, 0, 0, 0, 0};
  EXPECT_EQ(SystemTimeToVariantTime(&february30, &back), 0);

  // The returned length counts the closing null, so "," gives 2. The short date needs 11
  // characters with its null, and a buffer of 2 gives 0.
  char16_t separator[63];
  EXPECT_EQ(GetLocaleInfo(kLocaleUserDefault, kLocaleSDecimal, separator, 63), 2);
  EXPECT_EQ(std::u16string_view(separator), u",");
  EXPECT_EQ(GetLocaleInfo(kLocaleUserDefault, kLocaleSShortDate, separator, 2), 0);
}

TEST_F(VariantTest, CopyAndClearOwnWhatTheyHoldAndRefuseUnknownTypes) {
  // Taken before the first allocation, so that the comparison at the end covers everything the
  // test creates.
  const std::size_t blocks = TaskMemoryLiveBlocks();
  VARIANT text = Text(u"abc");
  VARIANT copy;
  VariantInit(&copy);
  ASSERT_EQ(VariantCopy(&copy, &text), kSOk);
  // Two pointers are required: both values are cleared later, and a shared string would be freed
  // twice.
  EXPECT_NE(copy.bstrVal, text.bstrVal);
  EXPECT_EQ(BstrView(copy.bstrVal), u"abc");
  // Changing a value in place to its own type keeps it.
  ASSERT_EQ(VariantChangeType(&copy, &copy, 0, VT_BSTR), kSOk);
  // Source and target are the same object, so the old text has to go as the type changes; `copy`
  // is then empty and ready for the array.
  ASSERT_EQ(VariantChangeType(&copy, &copy, 0, VT_EMPTY), kSOk);
  EXPECT_EQ(copy.vt, VT_EMPTY);

  // A vector of three VT_I4 elements with lower bound 0.
  VARIANT array = Make(VT_ARRAY | VT_I4, [](VARIANT& v) { v.parray = SafeArrayCreateVector(VT_I4, 0, 3); });
  ASSERT_EQ(VariantCopy(&copy, &array), kSOk);
  EXPECT_NE(copy.parray, array.parray);
  EXPECT_EQ(VariantChangeType(&copy, &array, 0, VT_I4), kDispETypeMismatch);

  // Holds no resource, so it needs no cleanup after the refused calls.
  VARIANT unknown = Make(0x0FFF, [](VARIANT&) {});
  EXPECT_EQ(VariantClear(&unknown), kDispEBadVarType);
  EXPECT_EQ(VariantCopy(&copy, &unknown), kDispEBadVarType);
  EXPECT_EQ(VariantCopy(nullptr, &text), kEPointer);
  EXPECT_EQ(VariantChangeType(&copy, nullptr, 0, VT_I4), kEPointer);

  // `copy` was last filled with the array copy, and the refused calls after that gave it nothing
  // new to own.
  VariantClear(&copy);
  VariantClear(&array);
  VariantClear(&text);
  EXPECT_EQ(TaskMemoryLiveBlocks(), blocks);
}

}  // namespace
}  // namespace zorvik
