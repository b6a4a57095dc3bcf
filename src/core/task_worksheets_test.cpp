/*
 * Runs tasks against worksheet files placed in the config folder and checks the cells, row counts
 * and log lines that come out. Each task is told its file naming, header letters and column
 * letters, then loads its sheets and is read back by sheet, row and column, counted from 0. The
 * letter of a field or column decides the C++ type behind the untyped cell pointer, so a test must
 * read a cell with the type of its letter. Tests of tag cells load the tag list before the sheets,
 * because tag names are looked up in it while the sheets load.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <tuple>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "core/core_test_support.h"
#include "core/sheet_file_reader.h"
#include "core/task_base.h"
#include "platform/corelib/corelib.h"
#include "util/protected_file.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

namespace fs = std::filesystem;

// A task that declares its worksheets as the test says.
class SheetTask : public KTTaskExt {
 public:
  // Naming, header fields and columns are all set here, so a test can load straight after
  // construction. The letter strings are positional: with the columns u"ST", column 0 is 'S' and
  // column 1 is 'T'.
  SheetTask(std::u16string_view prefix, std::u16string_view extension, std::u16string_view header,
            std::u16string_view columns) {
    // The log checks look for this name, as in "Task Sheets: worksheet ...", so changing it breaks
    // them.
    m_name = u"Sheets";
    SetSheetNaming(prefix, extension, 0);
    SetHeaderFields(header);
    SetBodyColumns(columns);
  }
  void Finish() override { FinishTask(); }
  // Call this before LoadSheets, since the letters are compared while the files are being read.
  void SetCheckLetters(bool check) { m_checkColumnLetters = check; }

  // The cast is unchecked, so ask only for columns whose letter holds a std::u16string, such as
  // 'S'. A cell that does not exist comes back as "<null>", which keeps it apart from a cell that
  // exists with empty text.
  std::u16string Text(int sheet, int row, int column) const {
    auto* text = static_cast<std::u16string*>(GetBodyCell(sheet, row, column));
    return text != nullptr ? *text : u"<null>";
  }
  // Follows the same rules as Text: the field must hold a std::u16string, and a missing field
  // reads "<null>".
  std::u16string HeaderText(int sheet, int field) const {
    auto* text = static_cast<std::u16string*>(GetHeaderCell(sheet, field));
    return text != nullptr ? *text : u"<null>";
  }
  // Copies sizeof(T) bytes out of the cell, so T must be the exact type of the column's letter:
  // double for 'F' but float for 'f'. There is no null check, so the cell must exist.
  template <typename T>
  T Body(int sheet, int row, int column) const {
    T value{};
    std::memcpy(&value, GetBodyCell(sheet, row, column), sizeof(T));
    return value;
  }
  template <typename T>
  T Header(int sheet, int field) const {
    T value{};
    std::memcpy(&value, GetHeaderCell(sheet, field), sizeof(T));
    return value;
  }
};

class WorksheetTest : public CoreTaskTest {
 protected:
  void SetUp() override {
    CoreTaskTest::SetUp();
    fs::create_directories(configFolder());
  }
  // The fixture tag list, and the reference of its tag Tank1.
  void LoadTagsWithTank(TagAddressKey& tank) {
    // The tag goes out through a reference because ASSERT macros need a function returning void. A
    // failed ASSERT leaves only this helper, which is why callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop the test as well.
    ASSERT_TRUE(library_.LoadTagList(fs::path(ZORVIK_TESTDATA_DIR) / "tagl.txt")) << RunLog();
    ASSERT_NE(DBGetVar(tank, u"Tank1"), 0);
  }
  // Only the last part of the name is kept in the target, so "star/alpha.rep" lands directly in
  // the config folder as alpha.rep.
  void CopyFixture(const std::string& name) {
    fs::copy_file(fs::path(ZORVIK_TESTDATA_DIR) / name, configFolder() / fs::path(name).filename(),
                  fs::copy_options::overwrite_existing);
  }
};

TEST_F(WorksheetTest, AnEmptyTagCellIsNoTagAndNoComplaint) {
  TagAddressKey tank{};
  ASSERT_NO_FATAL_FAILURE(LoadTagsWithTank(tank));
  CopyFixture("tags001.tst");
  SheetTask task(u"tags", u".tst", u"S", u"ST");
  ASSERT_TRUE(task.LoadSheets()) << RunLog();
  EXPECT_EQ(task.Body<TagAddressKey>(0, 0, 1), tank);
  // An empty 'T' cell still exists and holds a default key, so Body can copy from it.
  EXPECT_EQ(task.Body<TagAddressKey>(0, 1, 1), TagAddressKey{});
  EXPECT_FALSE(LogHas("no such tag")) << RunLog();
}

// A name that is no tag, in a header field or a body cell of either tag letter, is one error
// naming the task, the file and the line, with the tags database's reason; the database adds
// no line of its own.
TEST_F(WorksheetTest, ANameThatIsNoTagIsOneErrorWithItsFileAndLine) {
  TagAddressKey tank{};
  ASSERT_NO_FATAL_FAILURE(LoadTagsWithTank(tank));
  WriteFileText(configFolder() / "miss001.tst",
                "Misspelt tags\r\nmiss\r\n0\r\n3\r\nTTankl\r\nV5\r\n;TTank1|VTank1\r\nTTank9|V2\r\n"
                "TTank1|VTank1[99]\r\n");
  SheetTask task(u"miss", u".tst", u"STV", u"TV");
  // Unknown tag names do not fail the load; they are only logged, and the cells concerned are left
  // with a default key.
  ASSERT_TRUE(task.LoadSheets()) << RunLog();
  const std::string file = (configFolder() / "miss001.tst").string();
  for (const char* line : {"line 5: 'Tankl': no such tag", "line 8: 'Tank9': no such tag",
                           "line 9: 'Tank1[99]': the index is past the array"})
    EXPECT_TRUE(LogHas("Error: Task Sheets: worksheet " + file + ", " + std::string(line) + "; the cell names no tag"))
        << line << "\n" << RunLog();
  EXPECT_FALSE(LogHas("DBGetVar:")) << RunLog();
  // The good name in row 0 still resolves, so the errors on other lines do not disturb it.
  EXPECT_EQ(task.Body<TagAddressKey>(0, 0, 0), tank);
  EXPECT_EQ(task.Body<TagAddressKey>(0, 1, 0), TagAddressKey{});
}

TEST_F(WorksheetTest, IsTagOnlyForAReferenceThatNamesATag) {
  ASSERT_TRUE(library_.LoadTagList(fs::path(ZORVIK_TESTDATA_DIR) / "tagl.txt")) << RunLog();
  const struct {
    std::u16string_view text;
    int kind;
    bool isTag;
  } cases[] = {
      {u"42.5", kCellKindNumber, false},
      {u"Tank1", kCellKindTag, true},
      {u"NoSuchTag", kCellKindTag, false},  // a reference whose tag number is 0
  };
  for (const auto& c : cases) {
    // The value is made outside any task, so the test owns it and must free it with the same
    // letter it was made with. The checks after the null test are EXPECTs, so a mismatch still
    // reaches the free.
    auto* value = static_cast<CSheetCellValue*>(MakeSheetCellValue(u'V', c.text));
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->kind, c.kind) << Utf16ToUtf8(c.text);
    EXPECT_EQ(value->IsTag(), c.isTag) << Utf16ToUtf8(c.text);
    FreeSheetCellValue(u'V', value);
  }
}

TEST_F(WorksheetTest, EveryTypeLetterMakesItsValue) {
  TagAddressKey tank{};
  ASSERT_NO_FATAL_FAILURE(LoadTagsWithTank(tank));
  CopyFixture("types001.tst");
  // Indexes below are positions in these strings. In the columns, 'F' is 3, 'A' is 6, 'P' is 7,
  // the two 'V' are 8 and 9, 'T' is 10 and 'G' is 16.
  SheetTask task(u"types", u".tst", u"SIFhfAPVVB", u"SIRFfhAPVVTMeDEBG");
  ASSERT_TRUE(task.LoadSheets()) << RunLog();
  ASSERT_EQ(task.GetSheetCountLoaded(), 1);
  ASSERT_EQ(task.GetSheetRowCount(0), 2);

  EXPECT_EQ(task.HeaderText(0, 0), u"Types sheet");
  EXPECT_EQ(task.Header<std::int32_t>(0, 1), -12);
  EXPECT_EQ(task.Header<double>(0, 2), 2500.0);
  EXPECT_EQ(task.Header<std::int32_t>(0, 3), 31);
  EXPECT_EQ(task.Header<float>(0, 4), 0.5f);
  // An 'A' value is five char16_t with no terminator when full, as "ABCDE" is, so the string is
  // built with an explicit length.
  const auto fixed = task.Header<std::array<char16_t, 5>>(0, 5);
  EXPECT_EQ(std::u16string(fixed.data(), 5), u"ABCDE");
  // For 'P' the cell pointer is itself the address of zero-ended characters, not of a
  // std::u16string, so HeaderText must not be used on it.
  EXPECT_EQ(std::u16string(static_cast<const char16_t*>(task.GetHeaderCell(0, 6))), u"the p text");
  const auto* number = static_cast<const CSheetCellValue*>(task.GetHeaderCell(0, 7));
  EXPECT_EQ(number->kind, kCellKindNumber);
  EXPECT_EQ(number->number, 42.5);
  const auto* tag = static_cast<const CSheetCellValue*>(task.GetHeaderCell(0, 8));
  EXPECT_EQ(tag->kind, kCellKindTag);
  EXPECT_EQ(tag->tag, tank);
  EXPECT_EQ(task.HeaderText(0, 9), u"bee");

  // Row 0: values; row 1: the same letters without text or with text that is no number.
  EXPECT_EQ(task.Text(0, 0, 0), u"one");
  EXPECT_EQ(task.Body<std::int32_t>(0, 0, 1), 12);
  EXPECT_EQ(task.Body<std::int32_t>(0, 0, 2), -3);
  EXPECT_EQ(task.Body<double>(0, 0, 3), 1.25);
  EXPECT_EQ(task.Body<float>(0, 0, 4), 0.5f);
  EXPECT_EQ(task.Body<std::int32_t>(0, 0, 5), 255);
  const auto shortFixed = task.Body<std::array<char16_t, 5>>(0, 0, 6);
  // Text shorter than the five places is filled up with zeros, so the whole array can be compared.
  EXPECT_EQ(shortFixed, (std::array<char16_t, 5>{u'a', u'b', 0, 0, 0}));
  EXPECT_EQ(std::u16string(static_cast<const char16_t*>(task.GetBodyCell(0, 0, 7))), u"p cell");
  EXPECT_EQ(static_cast<const CSheetCellValue*>(task.GetBodyCell(0, 0, 8))->number, 7.0);
  EXPECT_EQ(static_cast<const CSheetCellValue*>(task.GetBodyCell(0, 0, 9))->tag, tank);
  EXPECT_EQ(task.Body<TagAddressKey>(0, 0, 10), tank);
  const std::u16string strings[] = {u"m", u"e", u"d", u"E2", u"b"};
  // Columns 11 to 15 carry the letters M, e, D, E and B, all stored as std::u16string; subtracting
  // 11 maps a column to its expected text.
  for (int column = 11; column <= 15; ++column) EXPECT_EQ(task.Text(0, 0, column), strings[column - 11]);
  EXPECT_EQ(task.Body<TagAddressKey>(0, 0, 16), tank);

  EXPECT_EQ(task.Body<std::int32_t>(0, 1, 1), 0);
  EXPECT_EQ(task.Body<std::int32_t>(0, 1, 2), 0);
  EXPECT_EQ(task.Body<double>(0, 1, 3), 0.0);
  EXPECT_EQ(task.Body<std::int32_t>(0, 1, 5), 0);
  const auto emptyFixed = task.Body<std::array<char16_t, 5>>(0, 1, 6);
  EXPECT_EQ(emptyFixed, (std::array<char16_t, 5>{}));
  EXPECT_EQ(std::u16string(static_cast<const char16_t*>(task.GetBodyCell(0, 1, 7))), u"");
  // A 'V' cell without text counts as a number, not as a reference to no tag.
  EXPECT_EQ(static_cast<const CSheetCellValue*>(task.GetBodyCell(0, 1, 8))->kind, kCellKindNumber);
  EXPECT_EQ(task.Body<TagAddressKey>(0, 1, 10), TagAddressKey{});
  task.Finish();
}

// One worksheet layout and what it must load as. The cells and headers lists name only the places
// worth checking, and these must be text columns or fields because they are read through Text and
// HeaderText.
struct LayoutCase {
  // Becomes the suffix of the test name, so GoogleTest requires it to be unique and made of
  // letters, digits and underscores.
  const char* name;
  const char16_t* prefix;
  std::vector<const char*> files;
  const char16_t* headerLetters;
  const char16_t* columnLetters;
  int sheetCount;
  // Indexed by sheet, so it needs at least sheetCount entries; a sheet whose file is missing gets
  // 0.
  std::vector<int> rowCounts;
  // Expected texts of sheet, row, column.
  std::vector<std::tuple<int, int, int, std::u16string>> cells;
  std::vector<std::tuple<int, int, std::u16string>> headers;
};

// GoogleTest finds this by argument lookup and prints the case name in failure messages; without
// it the struct would be shown as raw bytes.
void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

// WithParamInterface adds the parameter to a fixture that already has its own base class, which
// TestWithParam could not do.
class WorksheetLayout : public WorksheetTest, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(WorksheetLayout, ReadsTheSheetAsWritten) {
  const LayoutCase& c = GetParam();
  for (const char* file : c.files) CopyFixture(file);
  SheetTask task(c.prefix, u".tst", c.headerLetters, c.columnLetters);
  ASSERT_TRUE(task.LoadSheets());
  ASSERT_EQ(task.GetSheetCountLoaded(), c.sheetCount);
  for (int sheet = 0; sheet < c.sheetCount; ++sheet)
    EXPECT_EQ(task.GetSheetRowCount(sheet), c.rowCounts[static_cast<std::size_t>(sheet)]) << sheet;
  for (const auto& [sheet, row, column, text] : c.cells)
    EXPECT_EQ(task.Text(sheet, row, column), text) << sheet << "," << row << "," << column;
  for (const auto& [sheet, field, text] : c.headers) EXPECT_EQ(task.HeaderText(sheet, field), text) << field;
  task.Finish();
}

// File number n loads as sheet n - 1: gap001 and gap003 give three sheets, where sheet 1 has no
// rows, an empty header text and "<null>" cells. In the rows case sheet 1 has two rows, so its row
// 2 is "<null>". The early case declares seven header fields but lists no text for field 4, whose
// letter is 'I' and which HeaderText could not read.
INSTANTIATE_TEST_SUITE_P(
    Files, WorksheetLayout,
    ::testing::Values(
        LayoutCase{"ATabInRowZeroMakesTheBarOrdinary", u"tabs", {"tabs001.tst"}, u"S", u"SS", 1, {2},
                   {{0, 0, 0, u"a|b"}, {0, 0, 1, u"c"}, {0, 1, 0, u"d|e"}, {0, 1, 1, u"f|g"}}, {}},
        LayoutCase{"EarlyHeaderEndLeavesTheRestEmpty", u"early", {"early001.tst"}, u"SSSSISS", u"SS", 1, {1},
                   {{0, 0, 0, u"body"}, {0, 0, 1, u"x"}},
                   {{0, 1, u"first"}, {0, 2, u"second"}, {0, 5, u""}, {0, 6, u""}}},
        LayoutCase{"LinesPastTheHeaderAreSkippedToTheMarker", u"late", {"late001.tst"}, u"SSS", u"SS", 1, {1},
                   {{0, 0, 0, u"body"}}, {{0, 0, u"Late"}}},
        LayoutCase{"RowCountAboveAndBelowTheFile", u"rows", {"rows001.tst", "rows002.tst"}, u"S", u"SS", 2, {2, 2},
                   {{0, 1, 0, u"r1"}, {1, 1, 1, u"b"}, {1, 2, 0, u"<null>"}}, {}},
        LayoutCase{"MissingNumbersBelowTheHighestAreEmptySheets", u"gap", {"gap001.tst", "gap003.tst"}, u"S", u"SS", 3,
                   {1, 0, 1}, {{0, 0, 0, u"g"}, {2, 0, 1, u"l"}, {1, 0, 0, u"<null>"}},
                   {{1, 0, u""}, {2, 0, u"Gap three"}}},
        LayoutCase{"PrefixIgnoresCaseAndATextVersionIsZero", u"case", {"case001.tst"}, u"S", u"SS", 1, {1},
                   {{0, 0, 1, u"d"}}, {}},
        LayoutCase{"AFileEndingBeforeTheBodyKeepsItsHeader", u"nomk", {"nomk001.tst"}, u"SS", u"SS", 1, {0}, {},
                   {{0, 0, u"No marker"}}}),
    [](const auto& info) { return std::string(info.param.name); });


TEST_F(WorksheetTest, DoubledSeparatorsMakeNoCellAndReadSheetLineReadsTheFile) {
  // The last of the four columns gets no text from row 0, so its 'I' cell reads 0.
  CopyFixture("split001.tst");
  SheetTask task(u"split", u".tst", u"S", u"SSII");
  ASSERT_TRUE(task.LoadSheets());
  EXPECT_EQ(task.Text(0, 0, 0), u"x");
  EXPECT_EQ(task.Text(0, 0, 1), u"abc");
  EXPECT_EQ(task.Body<std::int32_t>(0, 0, 2), 7);
  EXPECT_EQ(task.Body<std::int32_t>(0, 0, 3), 0);
  EXPECT_EQ(task.Text(0, 1, 1), u"z");

  struct Read {
    int row, column;
    bool found;
    std::u16string text;
  };
  // A cell that is empty in an existing row counts as found, as {1, 3} shows, while a row past the
  // end does not. Both give empty text, so only the return value tells them apart.
  for (const Read& r : {Read{0, 1, true, u"abc"}, Read{0, 2, true, u"7"}, Read{1, 0, true, u"y"},
                        Read{1, 3, true, u""}, Read{2, 0, false, u""}, Read{40, 1, false, u""}}) {
    // Filled beforehand to prove that ReadSheetLine overwrites the text even when it finds
    // nothing.
    std::u16string text = u"left over";
    EXPECT_EQ(task.ReadSheetLine(0, r.row, r.column, text), r.found) << r.row << "," << r.column;
    EXPECT_EQ(text, r.text) << r.row << "," << r.column;
  }
  std::u16string text = u"left over";
  EXPECT_FALSE(task.ReadSheetLine(5, 0, 0, text));  // no such file
  EXPECT_EQ(text, u"");
  task.Finish();
}

TEST_F(WorksheetTest, ReadSheetLineFindsTheBodyAfterAnEarlyHeaderEnd) {
  CopyFixture("early001.tst");
  // LoadSheets is not called here: ReadSheetLine works from the file and the declared letters
  // alone.
  SheetTask task(u"early", u".tst", u"SSSSSSS", u"SS");
  std::u16string text;
  EXPECT_TRUE(task.ReadSheetLine(0, 0, 1, text));
  EXPECT_EQ(text, u"x");
}

TEST_F(WorksheetTest, ABadFileIsRejectedWithALineNamingFileLineAndColumn) {
  struct Case {
    const char* file;
    const char16_t* prefix;
    std::string logged;
  };
  // Each file breaks a different rule: prefix, version, column letter, and a length that stops
  // before the version line. The logged column and character count from 1, unlike the indexes
  // passed to the task.
  const Case cases[] = {
      {"pfx001.tst", u"pfx", "pfx001.tst: line 2: expected the prefix \"pfx\", found \"OTHER\""},
      {"ver001.tst", u"ver", "ver001.tst: line 3: expected version 0, found \"2\""},
      {"let001.tst", u"let", "let001.tst: line 6: column 2 (character 4): expected the type letter 'S', "
                                   "found 'X'"},
      {"shrt001.tst", u"shrt", "shrt001.tst: line 2: the file ends; expected the version line on line 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    CopyFixture(c.file);
    SheetTask task(c.prefix, u".tst", u"SS", u"SS");
    EXPECT_FALSE(task.LoadSheets());
    EXPECT_TRUE(LogHas(c.logged)) << RunLog();
    // A rejected file leaves its header fields present but empty, so these read "" and not
    // "<null>", while the body has no rows at all.
    EXPECT_EQ(task.HeaderText(0, 0), u"");
    EXPECT_EQ(task.HeaderText(0, 1), u"");
    EXPECT_EQ(task.GetSheetRowCount(0), 0);
    EXPECT_EQ(task.GetBodyCell(0, 0, 0), nullptr);
    std::u16string text = u"left over";
    // The direct read applies the same checks as the load, so it refuses the file too and clears
    // the text.
    EXPECT_FALSE(task.ReadSheetLine(0, 1, 1, text));
    EXPECT_EQ(text, u"");
    task.Finish();
  }
}

TEST_F(WorksheetTest, WithTheLetterCheckOffAnyLetterIsTaken) {
  CopyFixture("let001.tst");
  SheetTask task(u"let", u".tst", u"S", u"SI");
  // With the check on, let001.tst is rejected for its letter 'X'. With it off, the declared column
  // letters alone decide the type, and the load goes through.
  task.SetCheckLetters(false);
  ASSERT_TRUE(task.LoadSheets());
  EXPECT_EQ(task.Text(0, 0, 0), u"a");
  EXPECT_EQ(task.Text(0, 1, 0), u"c");
  EXPECT_EQ(task.Body<std::int32_t>(0, 0, 1), 0);  // "b" is no number
  std::u16string text;
  // The direct read obeys the same switch as the load.
  EXPECT_TRUE(task.ReadSheetLine(0, 1, 1, text));
  EXPECT_EQ(text, u"d");
  task.Finish();
}

TEST_F(WorksheetTest, Utf16AnsiAndProtectedFilesReadAlike) {
  // The accented letters are the point: they are stored differently in each encoding, so they come
  // back right only if each file's encoding is recognised.
  const std::u16string lines[] = {u"Caf\u00e9 sheet", u"ENC", u"0", u"1", u";Sna\u00efve|I42"};
  std::u16string all;
  for (const auto& line : lines) all += line + u"\r\n";
  // Sheet 1 UTF-16 with its mark, sheet 2 Windows-1252, sheet 3 protected.
  std::string utf16 = "\xFF\xFE";
  // Writes the low byte first, matching the FF FE mark: U+00E9 becomes the bytes E9 00.
  for (char16_t c : all) utf16 += {static_cast<char>(c & 0xFF), static_cast<char>(c >> 8)};
  WriteFileText(configFolder() / "enc001.tst", utf16);
  WriteFileText(configFolder() / "enc002.tst", Utf16ToCp1252(all));
  {
    CProtectedFile file;
    ASSERT_TRUE(file.Open(configFolder() / "enc003.tst", CKELStdioFile::modeCreate | CKELStdioFile::modeWrite,
                          std::u16string_view(u"secret")));
    // Makes sure the third file really is enciphered; otherwise it would only be another plain
    // file.
    ASSERT_TRUE(file.IsEnciphered());
    for (const auto& line : lines) {
      file.WriteString(line);
      file.WriteString(u"\n");
    }
    file.Close();
  }
  // "na" is the plain ASCII start of the body text, so finding it in the raw bytes would mean the
  // text was stored in the clear.
  EXPECT_EQ(ReadFileText(configFolder() / "enc003.tst").find("na"), std::string::npos);

  SheetTask task(u"enc", u".tst", u"S", u"SI");
  ASSERT_TRUE(task.LoadSheets());
  ASSERT_EQ(task.GetSheetCountLoaded(), 3);
  for (int sheet = 0; sheet < 3; ++sheet) {
    SCOPED_TRACE(sheet);
    EXPECT_EQ(task.HeaderText(sheet, 0), u"Caf\u00e9 sheet");
    EXPECT_EQ(task.Text(sheet, 0, 0), u"na\u00efve");
    EXPECT_EQ(task.Body<std::int32_t>(sheet, 0, 1), 42);
    std::u16string text;
    EXPECT_TRUE(task.ReadSheetLine(sheet, 0, 0, text));
    EXPECT_EQ(text, u"na\u00efve");
  }
  task.Finish();
}

TEST_F(WorksheetTest, ALineLongerThanTheLimitIsCut) {
  const std::string longCell(6000, 'x');
  // The first body row is 6008 characters long: the semicolon, the letter, 6000 x and the six of
  // "|Sgone". The file says LONG while the task says long, which is accepted because the prefix
  // ignores case.
  WriteFileText(configFolder() / "long001.tst", "Long\r\nLONG\r\n0\r\n2\r\n;S" + longCell + "|Sgone\r\nSnext\r\n");
  SheetTask task(u"long", u".tst", u"S", u"SS");
  ASSERT_TRUE(task.LoadSheets());
  // Of the 5119 characters kept, two are the semicolon and the type letter, which leaves 5117 for
  // the text, that is kLineBufferSize - 3.
  EXPECT_EQ(task.Text(0, 0, 0), std::u16string(SheetFileReader::kLineBufferSize - 3, u'x'));
  // The second cell lay behind the cut and is lost. The rest of the long line is not taken for a
  // row of its own either, as row 1 is "next".
  EXPECT_EQ(task.Text(0, 0, 1), u"");
  EXPECT_EQ(task.Text(0, 1, 0), u"next");
  EXPECT_TRUE(LogHas("line 5 is longer than 5119 characters and was cut")) << RunLog();
  task.Finish();
}

TEST_F(WorksheetTest, WithoutAnyMatchingFileTheLoadFails) {
  struct Case {
    const char* name;
    bool configFolder;
  };
  // The case without a folder has to come last, because the folder it removes is not made again.
  for (const Case& c : {Case{"empty folder", true}, Case{"no folder", false}}) {
    SCOPED_TRACE(c.name);
    if (!c.configFolder) fs::remove_all(configFolder());
    SheetTask task(u"none", u".tst", u"S", u"SS");
    EXPECT_EQ(task.GetSheetCount(), 0);
    EXPECT_FALSE(task.LoadSheets());
    EXPECT_TRUE(LogHas("Task Sheets: no worksheet none*.tst in "));
  }
}

TEST_F(WorksheetTest, TheStarPrefixTakesEveryFileOfTheExtension) {
  CopyFixture("star/alpha.rep");
  CopyFixture("star/beta.rep");
  // A directory whose name matches the pattern must not count as a worksheet, so the count below
  // stays at 2.
  fs::create_directories(configFolder() / "gamma.rep");
  SheetTask task(u"*", u".rep", u"S", u"SS");
  EXPECT_EQ(task.GetSheetCount(), 2);
  ASSERT_TRUE(task.LoadSheets());
  EXPECT_EQ(task.HeaderText(0, 0), u"Alpha");
  EXPECT_EQ(task.Text(1, 0, 1), u"d");

  // The handle carries the file search from one LoadSheet call to the next, and number goes up by
  // one with each sheet loaded, from 1 to 3 here. When no file is left the call returns false and
  // the search is closed.
  SheetSearchHandle search;
  int number = 1;
  EXPECT_TRUE(task.LoadSheet(number, search));
  EXPECT_TRUE(task.LoadSheet(number, search));
  EXPECT_EQ(number, 3);
  EXPECT_FALSE(task.LoadSheet(number, search));  // the search has run out of files
  EXPECT_FALSE(search.open);
  task.Finish();
}

TEST_F(WorksheetTest, FileNamesFollowPrefixNumberAndExtension) {
  SheetTask task(u"trend", u".trd", u"S", u"");
  struct Case {
    const char16_t* prefix;
    int number;
    const char16_t* name;
  };
  // The number is written as three digits and only its last three are kept, so 1000 gives "000".
  // The prefix "recipes" takes no number at all.
  for (const Case& c : {Case{u"trend", 12, u"trend012.trd"}, Case{u"trend", 1000, u"trend000.trd"},
                        Case{u"trend", 7, u"trend007.trd"}, Case{u"recipes", 3, u"recipes.trd"}}) {
    std::u16string path;
    task.GetSheetFileName(path, c.prefix, u".trd", c.number);
    EXPECT_EQ(path, Wide(configFolder()) + u"/" + c.name);
  }
}

TEST_F(WorksheetTest, CellsAreReparsedInPlaceAndOutOfRangeGivesNull) {
  CopyFixture("split001.tst");
  SheetTask task(u"split", u".tst", u"S", u"SSII");
  ASSERT_TRUE(task.LoadSheets());
  // Code may hold on to a cell's address, so setting new text must reuse the same storage for the
  // value.
  void* before = task.GetBodyCell(0, 0, 2);
  task.SetBodyCell(0, 0, 2, u"99");
  EXPECT_EQ(task.GetBodyCell(0, 0, 2), before);
  EXPECT_EQ(task.Body<std::int32_t>(0, 0, 2), 99);
  // Setting a cell far past the loaded rows creates that cell alone: rows 249 and 251 on either
  // side still give null.
  task.SetBodyCell(0, 250, 1, u"far");
  EXPECT_EQ(task.Text(0, 250, 1), u"far");
  EXPECT_EQ(task.GetBodyCell(0, 249, 1), nullptr);
  EXPECT_EQ(task.GetBodyCell(0, 251, 1), nullptr);
  // The task has four columns, so index 4 is the first one out of range.
  EXPECT_EQ(task.GetBodyCell(0, 0, 4), nullptr);
  EXPECT_EQ(task.GetBodyCell(1, 0, 0), nullptr);
  EXPECT_EQ(task.GetHeaderCell(0, 3), nullptr);
  EXPECT_EQ(task.GetHeaderCell(-1, 0), nullptr);
  EXPECT_EQ(task.GetSheetRowCount(3), 0);
  task.Finish();
  // Finishing the task releases the sheets, and later lookups give null; pointers taken earlier
  // must not be used any more.
  EXPECT_EQ(task.GetBodyCell(0, 0, 0), nullptr);
}

TEST_F(WorksheetTest, HeldValuesGoStraightIntoCellsOfTheirLetterOnly) {
  TagAddressKey tank{};
  ASSERT_NO_FATAL_FAILURE(LoadTagsWithTank(tank));
  CopyFixture("types001.tst");
  SheetTask task(u"types", u".tst", u"SIFhfAPVVB", u"SIRFfhAPVVTMeDEBG");
  ASSERT_TRUE(task.LoadSheets()) << RunLog();
  // Both values are remembered so that the refused writes further down can be shown to change
  // nothing.
  const std::u16string text = task.Text(0, 0, 0);
  const std::int32_t integer = task.Body<std::int32_t>(0, 0, 1);

  task.SetBodyTag(0, 0, 16, tank);    // 'G', over a loaded cell
  task.SetBodyTag(0, 5, 10, tank);    // 'T', on a row the sheet did not have
  task.SetBodyNumber(0, 0, 3, 0.25);  // 'F'
  // 1.5 and 0.25 have exact binary forms, so comparing for equality holds even after 1.5 is
  // narrowed to float.
  task.SetBodyNumber(0, 1, 4, 1.5);   // 'f'
  EXPECT_EQ(task.Body<TagAddressKey>(0, 0, 16), tank);
  EXPECT_EQ(task.Body<TagAddressKey>(0, 5, 10), tank);
  EXPECT_EQ(task.Body<double>(0, 0, 3), 0.25);
  EXPECT_EQ(task.Body<float>(0, 1, 4), 1.5f);
  // Has to be checked before the two refused writes below, which log exactly this wording.
  EXPECT_FALSE(LogHas("holds no")) << RunLog();

  // A value that does not fit the column's letter is refused and logged, and the cell keeps what
  // it had. There is no conversion, not even of 7.0 for an 'I' column.
  task.SetBodyTag(0, 0, 0, tank);    // 'S'
  task.SetBodyNumber(0, 0, 1, 7.0);  // 'I'
  EXPECT_EQ(task.Text(0, 0, 0), text);
  EXPECT_EQ(task.Body<std::int32_t>(0, 0, 1), integer);
  EXPECT_TRUE(LogHas("column 0 of sheet 0 holds no tag reference")) << RunLog();
  EXPECT_TRUE(LogHas("column 1 of sheet 0 holds no number")) << RunLog();
  task.Finish();
}

// A body made at once: every cell of a value letter holds the value of an empty text, a 'P'
// column and the columns beyond have none, and cells set past its rows or re-parsed in it
// are freed with it (the address sanitizer sees a double or a missed free).
TEST_F(WorksheetTest, ABodyMadeAtOnceHoldsEmptyValuesAndIsFreedWithItsSheet) {
  TagAddressKey tank{};
  ASSERT_NO_FATAL_FAILURE(LoadTagsWithTank(tank));
  CopyFixture("types001.tst");
  SheetTask task(u"types", u".tst", u"SIFhfAPVVB", u"SIRFfhAPVVTMeDEBG");
  ASSERT_TRUE(task.LoadSheets()) << RunLog();
  // Replaces the loaded body with 3 rows of 11 columns. Columns 0 to 10 end at 'T', so column 11
  // ('M') gives null although the task declares it.
  task.MakeSheetBody(0, 3, 11);
  for (int row = 0; row < 3; ++row) {
    SCOPED_TRACE(row);
    EXPECT_EQ(task.Text(0, row, 0), u"");
    EXPECT_EQ(task.Body<std::int32_t>(0, row, 1), 0);
    EXPECT_EQ(task.Body<std::int32_t>(0, row, 2), 0);
    EXPECT_EQ(task.Body<double>(0, row, 3), 0.0);
    EXPECT_EQ(task.Body<float>(0, row, 4), 0.0f);
    EXPECT_EQ(task.Body<std::int32_t>(0, row, 5), 0);
    EXPECT_EQ((task.Body<std::array<char16_t, 5>>(0, row, 6)), (std::array<char16_t, 5>{}));
    EXPECT_EQ(task.GetBodyCell(0, row, 7), nullptr) << "a 'P' cell has no room in the block";
    const auto* cell = static_cast<const CSheetCellValue*>(task.GetBodyCell(0, row, 8));
    ASSERT_NE(cell, nullptr);
    EXPECT_FALSE(cell->IsTag());
    EXPECT_EQ(cell->number, 0.0);
    EXPECT_EQ(task.Body<TagAddressKey>(0, row, 10), TagAddressKey{});
    EXPECT_EQ(task.GetBodyCell(0, row, 11), nullptr);
  }
  EXPECT_EQ(task.GetBodyCell(0, 3, 0), nullptr);
  // No two cells share room: each keeps what was put in it after all were written.
  std::set<const void*> cells;
  for (int row = 0; row < 3; ++row) {
    for (int column = 0; column < 11; ++column) {
      // Column 7 ('P') gives null and is passed over; every other address must be new to the set.
      if (const void* cell = task.GetBodyCell(0, row, column)) {
        EXPECT_TRUE(cells.insert(cell).second) << row << column;
      }
    }
    *static_cast<std::int32_t*>(task.GetBodyCell(0, row, 1)) = 10 + row;
    *static_cast<std::int32_t*>(task.GetBodyCell(0, row, 2)) = 20 + row;
    *static_cast<double*>(task.GetBodyCell(0, row, 3)) = 30.5 + row;
    *static_cast<float*>(task.GetBodyCell(0, row, 4)) = 40.5f + static_cast<float>(row);
    *static_cast<std::int32_t*>(task.GetBodyCell(0, row, 5)) = 50 + row;
    *static_cast<TagAddressKey*>(task.GetBodyCell(0, row, 10)) = TagAddressKey{static_cast<std::uint16_t>(60 + row)};
  }
  // A second pass after all the writes, since an overlap would show up only once a later write had
  // damaged an earlier cell. Columns 0, 6 and 8 were not written and must still be empty. Row 2 of
  // column 1, for example, must hold 12.
  for (int row = 0; row < 3; ++row) {
    SCOPED_TRACE(row);
    EXPECT_EQ(task.Text(0, row, 0), u"");
    EXPECT_EQ(task.Body<std::int32_t>(0, row, 1), 10 + row);
    EXPECT_EQ(task.Body<std::int32_t>(0, row, 2), 20 + row);
    EXPECT_EQ(task.Body<double>(0, row, 3), 30.5 + row);
    EXPECT_EQ(task.Body<float>(0, row, 4), 40.5f + static_cast<float>(row));
    EXPECT_EQ(task.Body<std::int32_t>(0, row, 5), 50 + row);
    EXPECT_EQ((task.Body<std::array<char16_t, 5>>(0, row, 6)), (std::array<char16_t, 5>{}));
    EXPECT_EQ(static_cast<const CSheetCellValue*>(task.GetBodyCell(0, row, 8))->number, 0.0);
    EXPECT_EQ(task.Body<TagAddressKey>(0, row, 10), TagAddressKey{static_cast<std::uint16_t>(60 + row)});
  }
  void* made = task.GetBodyCell(0, 1, 10);
  // Writing a tag into a cell of the block keeps its address, which is compared with the one saved
  // above.
  task.SetBodyTag(0, 1, 10, tank);
  // This text is too long for the string's inner buffer and takes memory of its own, so the string
  // must be properly destroyed when the body goes, not just its block released.
  task.SetBodyCell(0, 2, 0, u"a text longer than any short-string room");
  // The 'P' cell had no room in the block, so this creates it separately; the write to row 6 does
  // the same for a row the block does not have.
  task.SetBodyCell(0, 2, 7, u"p text");
  task.SetBodyCell(0, 6, 0, u"past the block");
  EXPECT_EQ(task.GetBodyCell(0, 1, 10), made);
  EXPECT_EQ(task.Body<TagAddressKey>(0, 1, 10), tank);
  EXPECT_EQ(task.Text(0, 2, 0), u"a text longer than any short-string room");
  EXPECT_EQ(std::u16string(static_cast<const char16_t*>(task.GetBodyCell(0, 2, 7))), u"p text");
  EXPECT_EQ(task.Text(0, 6, 0), u"past the block");
  // Making a body with no rows discards the previous one, including the cells added outside its
  // block.
  task.MakeSheetBody(0, 0, 11);
  EXPECT_EQ(task.GetBodyCell(0, 0, 0), nullptr);
  // This last body is left in place on purpose, so that Finish has to free it together with its
  // changed string.
  task.MakeSheetBody(0, 2, 3);
  task.SetBodyCell(0, 1, 0, u"kept until the end");
  task.Finish();
  EXPECT_EQ(task.GetBodyCell(0, 0, 0), nullptr);
}

TEST_F(WorksheetTest, AFileThatCannotBeOpenedLeavesTheSheetWithoutValues) {
  // Reading this file fails at its first byte, so it cannot be opened as text.
  fs::create_symlink("/proc/self/mem", configFolder() / "mem001.tst");
  SheetTask task(u"mem", u".tst", u"S", u"SS");
  // A file that cannot be opened is logged but does not fail the load, unlike one whose contents
  // are rejected.
  EXPECT_TRUE(task.LoadSheets());
  EXPECT_TRUE(LogHas("mem001.tst: cannot be opened")) << RunLog();
  // The header is null here, where a rejected file leaves empty values, so callers must check the
  // pointer even after a successful load.
  EXPECT_EQ(task.GetHeaderCell(0, 0), nullptr);
  EXPECT_EQ(task.GetSheetRowCount(0), 0);
  task.Finish();
}

}  // namespace
}  // namespace zorvik
