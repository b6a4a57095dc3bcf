// The legacy driver task's reading of the ".QXM" sheet data and the order of its rows.
#include "drivers/legacy/legacy_sheet_data.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drivers/driver_task_test_support.h"
#include "platform/expr/expression_engine.h"

namespace zorvik {
namespace {

using test::DriverTaskTest;
using test::TagKey;

// Each read goes through a real file: Read writes the text to LEG.QXM in the test's configuration
// folder and parses it into the data the caller passes, so a second Read on the same object also
// shows that old rows are gone.
class LegacySheetDataTest : public DriverTaskTest {
 protected:
  bool Read(const std::string& text, LegacySheetData& data) {
    WriteFileText(config() / "LEG.QXM", text);
    return ReadLegacySheetData(u"LEG", Wide(config() / "LEG.QXM"), data, buffer_.data());
  }
  std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(kSheetDataCompileBufferSize);
};

// The eleventh line announces six rows and six follow. Among them are a row with blanks around its
// fields, one with an unknown tag, one that is too long and one with nothing but a tag name.
TEST_F(LegacySheetDataTest, TheFileReadsIntoRowsWithTheLegacyDifferences) {
  // Line 1 is not used; the description, the expression, the four tags, mode and range follow.
  const std::string text = "77\r\nPlant one\r\nLevel > 5\r\nDone\r\nStatus\r\nCount\r\nNoSuchTag\r\n3\r\n0.5\r\n9.5\r\n6\r\n"
                           "R1\tA\tREG:1\t1\t0\t2\t10\r\n"
                           "  R2 \t\t B \t REG:2 \t 0 \t 2\r\n"
                           "r3\tC\tREG:3\t2\t3\tabc\t1e3\r\n"
                           "Ghost\tD\tREG:4\r\n"
                           "R1\tE\t" + std::string(3000, 'x') + "\r\n"
                           "R2\r\n";
  LegacySheetData data;
  ASSERT_TRUE(Read(text, data));
  EXPECT_EQ(data.loaded, 0);  // set by the task once the rows are ordered
  EXPECT_EQ(data.description, u"Plant one");
  EXPECT_TRUE(data.HasDisableExpression());
  EXPECT_EQ(data.readCompleted, TagKey(u"Done"));
  EXPECT_EQ(data.readStatus, TagKey(u"Status"));
  EXPECT_EQ(data.writeCompleted, TagKey(u"Count"));
  // NoSuchTag is not in the tag list, so its key stays zero while the rest of the header is still
  // read.
  EXPECT_EQ(data.writeStatus.tag, 0);
  EXPECT_NE(data.scalingMode, 0);
  EXPECT_EQ(data.defaultMinimum, 0.5);
  EXPECT_EQ(data.defaultMaximum, 9.5);
  ASSERT_EQ(data.RowCount(), 6);
  struct Row {
    std::u16string tagName, station, address;
    std::int32_t access, readAlways;
    double a, b;
    bool tagKnown;
  };
  // The fifth address is 2046 - 5 characters long because "R1", "E" and their two tabs use the
  // first five characters of the cut line.
  const std::vector<Row> rows = {
      {u"R1", u"A", u"REG:1", 1, 0, 2, 10, true},
      {u"R2", u"B", u"REG:2", 0, 1, 0, 0, true},  // runs of tabs are one separator; mode 2 reads always
      {u"r3", u"C", u"REG:3", 2, 1, 0, 1000, true},  // mode 3 reads always; "abc" is no number
      {u"Ghost", u"D", u"REG:4", 0, 0, 0, 0, false},
      {u"R1", u"E", std::u16string(2046 - 5, u'x'), 0, 0, 0, 0, true},  // the row cut to 2046 characters
      {u"R2", u"", u"", 0, 0, 0, 0, true},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Adds the row index to a failure message, since the checks below are the same for each row.
    SCOPED_TRACE(i);
    const CThreeStringRecord& row = data.rows[i];
    EXPECT_EQ(row.tagName, rows[i].tagName);
    // "r3" still finds its tag although its case differs from R3, and the row keeps the name as
    // written.
    EXPECT_EQ(row.tag.tag != 0, rows[i].tagKnown);
    EXPECT_EQ(row.station, rows[i].station);
    EXPECT_EQ(row.address, rows[i].address);
    EXPECT_EQ(row.access, rows[i].access);
    EXPECT_EQ(row.readAlways, rows[i].readAlways);
    EXPECT_EQ(row.numberA, rows[i].a);
    EXPECT_EQ(row.numberB, rows[i].b);
    EXPECT_EQ(row.row, static_cast<std::int32_t>(i));
  }
  EXPECT_TRUE(LogHas("names no tag"));
  EXPECT_TRUE(LogHas("is cut to 2046"));

  // Missing rows are not made; a missing file reads nothing; a reset keeps the description.
  ASSERT_TRUE(Read("0\r\nd\r\n\r\n\r\n\r\n\r\n\r\nx\r\ny\r\nz\r\n3\r\nR1\tA\tREG:1\r\n", data));
  // The file announces three rows but holds one, and the count follows the rows that are there.
  EXPECT_EQ(data.RowCount(), 1);
  EXPECT_FALSE(data.HasDisableExpression());
  // "x", "y" and "z" are no numbers, so mode, minimum and maximum fall back to zero instead of
  // keeping 3, 0.5 and 9.5 from the first read.
  EXPECT_EQ(data.scalingMode, 0);
  EXPECT_EQ(data.defaultMaximum, 0);
  data.Reset();
  EXPECT_EQ(data.description, u"d");
  // These four bytes are the empty compiled form, which HasDisableExpression tells from a real
  // expression.
  EXPECT_EQ(data.disableExpression, (std::vector<std::uint8_t>{4, 0, 0, 0}));
  EXPECT_FALSE(ReadLegacySheetData(u"LEG", Wide(config() / "NONE.QXM"), data, buffer_.data()));
  EXPECT_EQ(data.RowCount(), 0);
}

// A broken expression does not fail the read: it still returns true, and the data holds the same
// four bytes as for an empty expression line.
TEST_F(LegacySheetDataTest, AnExpressionThatDoesNotCompileKeepsTheEmptyForm) {
  LegacySheetData data;
  ASSERT_TRUE(Read("0\r\nd\r\n(((1 +\r\n\r\n\r\n\r\n\r\n0\r\n0\r\n0\r\n0\r\n", data));
  EXPECT_EQ(data.disableExpression, (std::vector<std::uint8_t>{4, 0, 0, 0}));
}

// Rows 1 and 3 share station "S" and address "b", so the ordering must settle that pair without
// calling the comparison.
TEST(LegacySheetDataOrder, SortedOnlyWhenAskedAndEqualRowsNeverCompared) {
  std::vector<CThreeStringRecord> rows(5);
  const char16_t* addresses[] = {u"d", u"b", u"e", u"b", u"a"};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    rows[i].station = u"S";
    rows[i].address = addresses[i];
  }
  int calls = 0;
  const SheetDataCompare compare = [&calls](const CThreeStringRecord& a, const CThreeStringRecord& b) {
    ++calls;
    EXPECT_NE(a.address, b.address);
    return a.address.compare(b.address);
  };
  // Unsorted order is the file order, and the comparison is not called for it.
  EXPECT_EQ(OrderSheetDataRows(rows, false, compare), (std::vector<std::int32_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(calls, 0);
  const std::vector<std::int32_t> order = OrderSheetDataRows(rows, true, compare);
  // Joining the addresses checks the order without fixing which of the two equal "b" rows comes
  // first.
  std::u16string sorted;
  for (std::int32_t i : order) sorted += rows[static_cast<std::size_t>(i)].address;
  EXPECT_EQ(sorted, u"abbde");
  EXPECT_GT(calls, 0);
}

}  // namespace
}  // namespace zorvik
