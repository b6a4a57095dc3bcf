// Math worksheets and compiled math files: the group count, when a group is compiled, the
// compiled file's bytes, and the loading of good and bad compiled files.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "logic/math_sheet.h"
#include "logic/math_test_fixture.h"
#include "testing/test_files.h"

namespace zorvik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Bytes;

// Low byte first, as the file stores its words: Word(4) gives the bytes 4, 0 and Word(4097) gives
// 1, 16.
Bytes Word(std::uint16_t value) { return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8)}; }

// The expected code comes from the same compiler the task uses, so the tests fix the file's layout
// and not the code's inner form. A refused text fails the test here but still returns, as a
// function with a result cannot use ASSERT.
Bytes Code(std::u16string_view text) {
  const CompileResult result = CompileExpression(text);
  EXPECT_FALSE(result.error) << Utf16ToUtf8(text);
  return result.code;
}

// A code block of `length` bytes (its length word first, zeros after).
Bytes Block(std::uint16_t length) {
  Bytes block = Word(length);
  // The minimum of 2 keeps the length word whole for a length of 0 or 1, which resize would
  // otherwise cut.
  block.resize(std::max<std::size_t>(length, 2), 0);
  return block;
}

// Ten bytes in the file's fixed order of fields; the cast stores the index as the same 16 bits
// whatever its sign.
Bytes KeyBytes(const TagAddressKey& key) {
  return test::Concat({Word(key.tag), Word(static_cast<std::uint16_t>(key.index)), Word(key.member), Word(key.field),
                       Word(key.extra)});
}

class MathSheetTest : public MathTaskTest {};

// Which groups exist, and which compiled files are written again, by the files' times.
TEST_F(MathSheetTest, GroupCountAndCompileDecisions) {
  // A valid compiled file that no worksheet here could produce: header "7" and no rows. If these
  // bytes are still there after the load, the file was kept.
  const Bytes foreign = test::Concat({Code(u"7"), Word(0)});
  struct Case {
    const char* name;
    std::set<int> sheets;
    std::map<int, std::chrono::seconds> compiledAge;  // a compiled file's time after its worksheet's
    // Counted from the worksheets' time, like the ages above. At 10s the tag list is newer than
    // compiled files aged 5s, so groups 1 and 2 are compiled again although they are newer than
    // their worksheets; group 3 has no worksheet and stays.
    std::chrono::seconds databaseAge;
    // The highest group number, not how many groups have files: worksheets 1 and 3 give 3.
    int groupCount;
    std::set<int> recompiled;
  };
  const std::vector<Case> cases = {
      {"worksheets 1 and 3", {1, 3}, {}, -10s, 3, {1, 3}},
      {"compiled files only", {}, {{1, 0s}, {2, 0s}}, -10s, 2, {}},
      {"equal time kept", {1}, {{1, 0s}}, -10s, 1, {}},
      {"earlier recompiled", {1, 2}, {{1, -5s}, {2, 5s}}, -10s, 2, {1}},
      {"newer tag list", {1, 2}, {{1, 5s}, {2, 5s}, {3, 5s}}, 10s, 3, {1, 2}},
  };
  // An hour back, so that every offset in the cases still lies in the past.
  const auto base = fs::file_time_type::clock::now() - 1h;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(configFolder());
    fs::create_directories(configFolder());
    for (int group : c.sheets) {
      Sheet(group, "", {{"Count", "Count + " + std::to_string(group)}});
      // Set after the write, which would otherwise leave the present time on the worksheet.
      fs::last_write_time(sheet(group), base);
    }
    for (const auto& [group, age] : c.compiledAge) {
      test::WriteBytes(compiled(group), foreign);
      fs::last_write_time(compiled(group), base + age);
    }
    fs::last_write_time(database(), base + c.databaseAge);

    CMathTask& task = Loaded();
    EXPECT_EQ(task.GroupCount(), c.groupCount);
    // Must hold before the loop, which indexes the group arrays up to the count.
    ASSERT_EQ(task.HeaderCode().size(), static_cast<std::size_t>(c.groupCount));
    for (int group = 1; group <= c.groupCount; ++group) {
      SCOPED_TRACE(group);
      const bool present = c.sheets.count(group) != 0 || c.compiledAge.count(group) != 0;
      // Groups count from 1 and the arrays from 0. A gap such as group 2 between worksheets 1 and
      // 3 keeps its place with null entries and gets no compiled file.
      EXPECT_EQ(task.HeaderCode()[group - 1] != nullptr, present);
      if (!present) {
        EXPECT_EQ(task.RowMaps()[group - 1], nullptr);
        EXPECT_FALSE(fs::exists(compiled(group)));
        continue;
      }
      const bool rewritten = test::ReadBytes(compiled(group)) != foreign;
      EXPECT_EQ(rewritten, c.recompiled.count(group) != 0 || c.compiledAge.count(group) == 0);
      // A foreign file has no rows; a compiled worksheet has its one row.
      EXPECT_EQ(task.RowMaps()[group - 1] != nullptr, rewritten);
    }
  }
}

TEST_F(MathSheetTest, CompiledFileIsByteExactAndRuns) {
  Sheet(1, "Pump", {{"Tank2", "Tank1 * 2 + 1"}, {"Label", "\"T\" + Count"}});
  Sheet(2, "", {});
  Set(u"Tank1", 2.5);
  Set(u"Pump", 1);
  Set(u"Count", 4);
  CMathTask& task = Loaded();

  const Bytes expected = test::Concat({Code(u"Pump"), Word(2), KeyBytes(Key(u"Tank2")), Code(u"Tank1 * 2 + 1"),
                                       KeyBytes(Key(u"Label")), Code(u"\"T\" + Count")});
  EXPECT_EQ(test::ReadBytes(compiled(1)), expected);
  // No rows: the empty header and a count of 0.
  EXPECT_EQ(test::ReadBytes(compiled(2)), test::Concat({Word(4), Word(0), Word(0)}));
  EXPECT_EQ(task.RowMaps()[1], nullptr);
  EXPECT_EQ(task.SpecialRows()[1], nullptr);

  EXPECT_EQ(task.ExecuteGroup(1, kMathWhole), 0);
  // Tank1 is 2.5, so 2.5 * 2 + 1 = 6.
  EXPECT_EQ(Value(u"Tank2"), 6.0);
  char16_t label[32] = {};
  CVReadString(Key(u"Label"), label, 32);
  EXPECT_EQ(std::u16string(label), u"T4");

  // The header is the condition: off, no row runs.
  Set(u"Pump", 0);
  // A row that ran would now give 10 * 2 + 1 = 21, so the old 6 below proves that none did. The
  // result is still 0, as a condition that is off is no refusal.
  Set(u"Tank1", 10);
  EXPECT_EQ(task.ExecuteGroup(1, kMathWhole), 0);
  EXPECT_EQ(Value(u"Tank2"), 6.0);
}

TEST_F(MathSheetTest, RowCodeLimitAndSpecialRows) {
  const TagAddressKey special{kMathSpecialTagNumber, 0, 0, 0, 0};
  const Bytes header = Word(4);
  // Written without a worksheet, so the compile step leaves it alone. The second row's code has
  // exactly the longest length allowed; 4097 bytes are refused in the next test.
  const Bytes goodFile = test::Concat({header, Word(0), Word(2), KeyBytes(Key(u"Count")), Code(u"1"),
                                       KeyBytes(special), Block(kMaxRowCode)});
  test::WriteBytes(compiled(1), goodFile);
  CMathTask& task = Loaded();
  ASSERT_NE(task.RowMaps()[0], nullptr);
  const MathRowMap& rows = *task.RowMaps()[0];
  ASSERT_EQ(rows.rows.size(), 2u);
  EXPECT_EQ(rows.rows.at(1)->tag, special);
  EXPECT_EQ(CompiledLength(rows.rows.at(1)->code.get()), kMaxRowCode);
  // The special rows hold indexes from 0, so the second row is 1 here and "row 2" in the log.
  EXPECT_EQ(*task.SpecialRows()[0], MathSpecialRows{1});
  EXPECT_TRUE(LogHas("math001.mac, row 2: the target 'tag number 15' is no tag; the row runs nothing"));
}

// Compiled files that are not whole: the start's error text, nothing read past the file.
TEST_F(MathSheetTest, BadCompiledFilesAreInvalid) {
  // A whole, good row: the case that announces two rows supplies just this one, so reading fails
  // at the second.
  const Bytes row = test::Concat({KeyBytes(Key(u"Count")), Code(u"Count + 1")});
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"row code of 4097 bytes", test::Concat({Word(4), Word(0), Word(1), KeyBytes(Key(u"Count")), Block(4097)})},
      {"row code shorter than its word", test::Concat({Word(4), Word(0), Word(1), KeyBytes(Key(u"Count")), Word(1)})},
      {"header code shorter than its word", test::Concat({Word(0), Word(0)})},
      {"header code above the compile buffer", test::Concat({Block(8193), Word(0)})},
      {"empty file", {}},
      {"header cut", Bytes{6, 0, 1}},
      {"no row count", Word(4)},
      {"rows missing", test::Concat({Word(4), Word(0), Word(2), row})},
      {"key cut", test::Concat({Word(4), Word(0), Word(1), Bytes{1, 0, 0}})},
      {"row code cut", test::Concat({Word(4), Word(0), Word(1), KeyBytes(Key(u"Count")), Word(40), Bytes{1, 2}})},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    test::WriteBytes(compiled(1), bytes);
    // The steps of StartTask are called one by one, to see which of them fails and what it leaves
    // in the error text.
    CMathTask task;
    std::u16string error = u"Error starting Math: ";
    ASSERT_TRUE(task.LoadSheets());
    // Succeeds because there is no worksheet to compile; the bad bytes are first met by the load,
    // which appends to the text it is given.
    EXPECT_TRUE(task.CompileSheets(error));
    EXPECT_FALSE(task.LoadCompiledSheets(error));
    EXPECT_EQ(error, u"Error starting Math: invalid compiled file " + Wide(compiled(1)));
  }
}

// What the compiler refuses is written as the empty expression, with the file and row named.
TEST_F(MathSheetTest, ExpressionsThatDoNotCompileAreWrittenEmpty) {
  Sheet(1, "Tank1 +", {{"Count", "Count + 1"}, {"Tank2", "Nope * 2"}});
  CMathTask& task = Loaded();
  // Only the length word; with the zero word after it, this makes the empty expression's four
  // bytes.
  const Bytes empty = Word(4);
  const Bytes expected = test::Concat({empty, Word(0), Word(2), KeyBytes(Key(u"Count")), Code(u"Count + 1"),
                                       KeyBytes(Key(u"Tank2")), empty, Word(0)});
  EXPECT_EQ(test::ReadBytes(compiled(1)), expected);
  const std::string file = sheet(1).string();
  EXPECT_TRUE(LogHas("Error: Task Math: worksheet " + file + ", line 5: the expression \"Tank1 +\" does not compile: "));
  EXPECT_TRUE(LogHas("Error: Task Math: worksheet " + file +
                     ", line 7: the expression \"Nope * 2\" does not compile: unknown tag 'Nope' at position 1; it is "
                     "written as the empty expression"));
  EXPECT_FALSE(LogHas("DBGetVar")) << "the mistake is said once";
  // The refused header became the empty condition, which lets the rows run: Count rises to 1.
  task.ExecuteGroup(1, kMathWhole);
  EXPECT_EQ(Value(u"Count"), 1.0);
  EXPECT_EQ(Value(u"Tank2"), 0.0);
}

TEST_F(MathSheetTest, UnknownTargetIsLoggedWithFileAndRowAndRunsNothing) {
  Sheet(1, "", {{"Count", "Count + 1"}, {"NoSuchTag", "SetTagValue(\"Tank1\", 5)"}});
  CMathTask& task = Loaded();
  // Said once, by the worksheet's reader.
  EXPECT_TRUE(LogHas("Error: Task Math: worksheet " + sheet(1).string() +
                     ", line 7: 'NoSuchTag': no such tag; the cell names no tag"));
  EXPECT_FALSE(LogHas("the target 'NoSuchTag' is no tag"));
  task.ExecuteGroup(1, kMathWhole);
  EXPECT_EQ(Value(u"Count"), 1.0);
  // The expression would have set Tank1 to 5, so 0 shows that it was not even evaluated.
  EXPECT_EQ(Value(u"Tank1"), 0.0);
}

TEST_F(MathSheetTest, StartFailuresGiveThePartsTexts) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::function<std::u16string()> text;
  };
  const std::vector<Case> cases = {
      {"no tag list", [this] { fs::remove(database()); },
       [this] { return u"Database file not found " + Wide(database()); }},
      {"compiled file cannot be written",
       [this] {
         // A directory with something in it cannot be opened or replaced as a file, so the write
         // must fail.
         fs::create_directories(compiled(1) / "in-the-way");
         // Older than the worksheet, so that a compile is due at all.
         fs::last_write_time(compiled(1), fs::last_write_time(sheet(1)) - 1h);
       },
       [this] { return u"Error compiling " + Wide(sheet(1)); }},
      {"compiled file cannot be opened",
       [this] {
         fs::create_directories(compiled(1));  // there, but no file to open
         // The worksheet and the tag list are made older than the directory, so the compile is
         // skipped and the failure comes from the load.
         fs::last_write_time(sheet(1), fs::last_write_time(compiled(1)) - 1h);
         fs::last_write_time(database(), fs::last_write_time(compiled(1)) - 1h);
       },
       [this] { return u"Error starting Math: can not open file " + Wide(compiled(1)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(configFolder());
    fs::create_directories(configFolder());
    // Written anew for each case, because the first one removes it.
    WriteFileText(database(), kMathTestTags);
    Sheet(1, "", {{"Count", "1"}});
    c.prepare();
    CMathTask task;
    EXPECT_FALSE(task.StartTask(true));
    EXPECT_EQ(task.GetTaskId(), -1);
    // The log writes the message box's line break escaped.
    EXPECT_TRUE(LogHas("CEMessageBox (16) - " + Utf16ToUtf8(c.text()) +
                       "\\nDelete the *.mac files and restart BGTASK."))
        << RunLog();
    // The failed write left no part of a file behind.
    if (std::string(c.name) == "compiled file cannot be written") {
      // The two entries are the worksheet and the directory in the compiled file's place.
      EXPECT_EQ(std::distance(fs::directory_iterator(configFolder()), fs::directory_iterator()), 2);
    }
  }
  EXPECT_TRUE(LogHas("Thread 'Math' was finished successfully"));
}

TEST_F(MathSheetTest, UnreadableWorksheetOrNoGroupStopsTheStartQuietly) {
  // With no worksheet and no compiled file the group count is 0, and LoadSheets ends the start
  // before the step that can show a message box.
  CMathTask none;
  EXPECT_FALSE(none.StartTask(true));
  EXPECT_FALSE(LogHas("CEMessageBox"));
  // Group 2 exists, so this start gets past the group count and fails on reading the worksheet
  // instead.
  WriteFileText(sheet(2), "Group\r\nmath\r\n0\r\n1\r\nE\r\n\fXCount\tE1\r\n");
  CMathTask broken;
  EXPECT_FALSE(broken.StartTask(true));
  EXPECT_EQ(broken.GetTaskId(), -1);
  EXPECT_TRUE(LogHas("the worksheet is rejected"));
  EXPECT_FALSE(LogHas("CEMessageBox"));
}

}  // namespace
}  // namespace zorvik
