/*
 * Stores display settings through their setters and reads them back through the queries, first
 * with nothing set and then with known values. The settings are shared by the process and outlive
 * the fixture, so each test ends by resetting them. The tag list loaded at the start gives the
 * unit test a key to look up.
 */
#include "platform/corelib/display_queries.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "platform/corelib/core_library.h"
#include "platform/corelib/corelib_test_fixture.h"
#include "testing/captured_log.h"

namespace zorvik {
namespace {

class DisplayQueries : public ::testing::Test {
 protected:
  // Three elements make "Level[2]" the last valid one, which the unit test asks for.
  void SetUp() override { library_.LoadTagList(ParseTagList(u"Level Real[3]\n")); }
  void TearDown() override { ResetRegionalSettings(); }

  CoreLibrary library_;
};

TEST_F(DisplayQueries, DisplayUnitsByElementAndByName) {
  TagAddressKey level;
  ASSERT_EQ(DBGetVar(level, u"Level[2]"), 1);
  // Starting from junk shows that a query without a result overwrites the caller's unit instead of
  // leaving it alone.
  DisplayUnitInfo info{u"junk", 7, 7};
  EXPECT_EQ(CVGetVarDisplayUnitInfo(level, info), 0);
  EXPECT_EQ(info, ResetDisplayUnitInfo());
  EXPECT_EQ(info, (DisplayUnitInfo{u"", 1.0, 0.0}));

  ASSERT_EQ(CVSetVarDisplayUnitInfo(level, DisplayUnitInfo{u"bar", 0.001, 2}), 1);
  ASSERT_EQ(CVGetVarDisplayUnitInfo(level, info), 1);
  EXPECT_EQ(info, (DisplayUnitInfo{u"bar", 0.001, 2}));

  ASSERT_EQ(CVSetDisplayUnitInfo(u"Pressure", DisplayUnitInfo{u"psi", 14.5, 0}), 1);
  ASSERT_EQ(CVSetDisplayUnitInfo(u"Flow", DisplayUnitInfo{u"l/s", 1, 0}), 1);
  ASSERT_EQ(CVGetSizeOfDisplayUnitTable(), 2);
  char16_t name[16];
  // Entries come in the order of their names, so "Flow" is 0 and "Pressure" is 1, although
  // "Pressure" was set first.
  ASSERT_EQ(CVGetInfoOfDisplayInfoTable(1, name, 16, info), 1);
  EXPECT_EQ(std::u16string(name), u"Pressure");
  EXPECT_EQ(info.unit, u"psi");
  // Index 2 is one past the last of two entries; the name and unit left from the call before must
  // be cleared.
  EXPECT_EQ(CVGetInfoOfDisplayInfoTable(2, name, 16, info), 0);
  EXPECT_EQ(std::u16string(name), u"");
  EXPECT_EQ(info, ResetDisplayUnitInfo());
}

TEST_F(DisplayQueries, TablesAndTranslation) {
  // The values start at something other than 0, so that the zeros expected below can come from the
  // query alone.
  double value = 1;
  int decimals = 1;
  EXPECT_EQ(CVGetSizeOfDecimalPointsTable(), 0);
  EXPECT_EQ(CVGetInfoOfDecimalPointsTable(0, value, decimals), 0);
  EXPECT_EQ(value, 0);
  ASSERT_EQ(CVSetNumberOfDecimalPoints(0.01, 2), 1);
  ASSERT_EQ(CVGetSizeOfDecimalPointsTable(), 1);
  ASSERT_EQ(CVGetInfoOfDecimalPointsTable(0, value, decimals), 1);
  EXPECT_EQ(value, 0.01);
  EXPECT_EQ(decimals, 2);

  int number = 5;
  char16_t first[8];
  char16_t second[8];
  EXPECT_EQ(CVGetSizeOfEventScriptsTable(), 0);
  EXPECT_EQ(CVGetInfoOfEventScriptsTable(0, number, first, 8, second, 8), 0);
  EXPECT_EQ(number, 0);
  ASSERT_EQ(CVSetGlobalProcedureEventScripts(1, u"Start", u"End"), 1);
  ASSERT_EQ(CVGetInfoOfEventScriptsTable(0, number, first, 8, second, 8), 1);
  EXPECT_EQ(number, 1);
  EXPECT_EQ(std::u16string(first), u"Start");
  EXPECT_EQ(std::u16string(second), u"End");

  test::TempFolder folder;
  WriteFileText(folder.path() / "lang.txt", "x");
  const std::u16string file = Wide(folder.path() / "lang.txt");
  int n1 = -1;
  int n2 = -1;
  // Wide enough for the full path of the temporary file, which must come back uncut to equal the
  // one given.
  char16_t text1[512];
  char16_t text2[16];
  EXPECT_EQ(CVGetTranslationInfo(text1, 512, text2, 16, n1, n2), 0);
  EXPECT_EQ(n1, 0);
  ASSERT_EQ(CVReadLegacyTranslationFile(file, u"de", 3, 4), 1);
  ASSERT_EQ(CVGetTranslationInfo(text1, 512, text2, 16, n1, n2), 1);
  EXPECT_EQ(std::u16string(text1), file);
  EXPECT_EQ(std::u16string(text2), u"de");
  EXPECT_EQ(n1, 3);
  EXPECT_EQ(n2, 4);
}

TEST_F(DisplayQueries, DatesInAndOutOfTheOrder) {
  // Four places hold the three letters and the terminator exactly.
  char16_t order[4];
  char16_t separator[4];
  ASSERT_EQ(CVGetOrderDateAndSeparator(order, 4, separator, 4), 1);
  EXPECT_EQ(std::u16string(order), u"MDY");
  EXPECT_EQ(std::u16string(separator), u"/");
  int day = 0;
  int month = 0;
  int year = 0;
  ASSERT_EQ(CVGetDateInFormat(u"12/31/2026", day, month, year), 1);
  EXPECT_EQ((std::array<int, 3>{day, month, year}), (std::array<int, 3>{31, 12, 2026}));

  ASSERT_EQ(CVSetOrderDateAndSeparator(u"DMY", u".", 0), 1);
  // Covers two rules at once: the year 24 is read as 2024, and 29 February exists because that is
  // a leap year.
  ASSERT_EQ(CVGetDateInFormat(u"29.2.24", day, month, year), 1);
  EXPECT_EQ((std::array<int, 3>{day, month, year}), (std::array<int, 3>{29, 2, 2024}));
  char16_t text[16];
  // Day and month are padded to two digits, and the arguments stay day, month, year whatever the
  // order in force.
  ASSERT_EQ(CVGetDateFormated(5, 3, 2026, text, 16), 1);
  EXPECT_EQ(std::u16string(text), u"05.03.2026");
  // A fixed form without touching the order other threads read.
  ASSERT_EQ(CVGetDateFormatedInOrder(u"MDY", u"/", 5, 3, 2026, text, 16), 1);
  EXPECT_EQ(std::u16string(text), u"03/05/2026");
  // The order set above must still be in force after the call with a fixed one.
  ASSERT_EQ(CVGetOrderDateAndSeparator(order, 4, separator, 4), 1);
  EXPECT_EQ(std::u16string(order), u"DMY");

  // Read as day, month, year, these fail in turn for no numbers, 31 February, month 13, day 0, a
  // missing third number, a year before 1601 and a number of six digits.
  for (std::u16string_view bad : {u"", u"31.2.2026", u"1.13.2026", u"0.1.2026", u"1.1", u"1.1.1500", u"1.1.999999"}) {
    // -1 is no part of a date, so finding it afterwards shows that the failed call wrote nothing
    // to the day.
    day = month = year = -1;
    EXPECT_EQ(CVGetDateInFormat(bad, day, month, year), 0) << Utf16ToUtf8(bad);
    EXPECT_EQ(day, -1);
  }
  test::CapturedLog log;
  // Three valid letters are not enough: Y is missing because D stands twice.
  EXPECT_EQ(CVGetDateFormatedInOrder(u"MDD", u"/", 1, 1, 2026, text, 16), 0);
  EXPECT_TRUE(log.Contains(u"'MDD' is not a date order"));
  EXPECT_EQ(CVGetDateFormated(30, 2, 2026, text, 16), 0);
  // "01.01.2026" needs 11 places with its terminator; the call must fail rather than give a
  // shortened date.
  EXPECT_EQ(CVGetDateFormated(1, 1, 2026, text, 5), 0) << "no room";
}

}  // namespace
}  // namespace zorvik
