/*
 * Runs recipe commands from end to end through the RecipeTaskTest fixture. A test typically sets
 * tag values, writes a worksheet with Sheet, XmlSheet or DatSheet, calls Run and then checks the
 * recipe file, the tags or the log. The helpers at the top decode saved files and build the XML
 * text a save should produce. Tests that load first write the recipe file themselves, or change
 * the tags after a save, so that the values found afterwards can only come from the file.
 */
#include "logic/recipe_task.h"

#include <gtest/gtest.h>

#include <regex>

#include "logic/recipe_test_support.h"
#include "testing/test_files.h"

namespace zorvik {
namespace {

namespace fs = std::filesystem;

// The UTF-16 text of a file written with its mark.
std::u16string Utf16Text(const fs::path& file) {
  const std::string bytes = ReadFileText(file);
  // An expectation and not an assertion, since an assertion cannot leave a function that returns a
  // value.
  EXPECT_TRUE(bytes.starts_with("\xFF\xFE")) << file;
  std::u16string text;
  // Starts behind the two bytes of the mark and joins pairs with the low byte first: 41 00 gives
  // "A". The unsigned casts stop a byte such as E9 from spreading its sign over the high byte.
  for (std::size_t i = 2; i + 1 < bytes.size(); i += 2)
    text += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) | static_cast<unsigned char>(bytes[i + 1]) << 8);
  return text;
}

// Builds the complete file, mark and CR LF line ends included, so that a comparison covers each
// byte around the entries.
std::string XmlFile(const std::string& entries) {
  return Utf16File(Utf8ToUtf16("<?xml version=\"1.0\"?>\r\n<?xml-stylesheet type=\"text/xsl\" href=\"recipe.xsl\"?>\r\n"
                               "<TAGLIST>\r\n" +
                               entries + "</TAGLIST>\r\n"));
}

// Name and value go in unchanged; a caller expecting a "<" in the value has to pass it doubled.
std::string XmlEntry(const std::string& name, const std::string& value) {
  return "    <TAG>\r\n        <NAME>" + name + "</NAME>\r\n        <VALUE>" + value + "</VALUE>\r\n    </TAG>\r\n";
}

// The NAME texts of a saved XML recipe, in order.
std::vector<std::string> SavedNames(const fs::path& file) {
  const std::string text = Utf16ToUtf8(Utf16Text(file));
  std::vector<std::string> names;
  // Kept in a variable because the iterator goes on using the expression and must not outlive it.
  const std::regex name("<NAME>([^<]*)</NAME>");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), name); it != std::sregex_iterator(); ++it)
    names.push_back((*it)[1]);
  return names;
}

// --- Worksheet and file names ----------------------------------------------------------------

TEST_F(RecipeTaskTest, WorksheetNamesGetTheirExtensionAndUpperCaseName) {
  struct Case {
    const char* command;
    const char* onDisk;    // the worksheet file written
    std::string expected;  // the last worksheet path, below the configuration folder
  } const cases[] = {
      {"recipe1", "RECIPE1.RCP", "RECIPE1.RCP"},
      {"dir.old\\recipe", "dir.old/RECIPE.RCP", "dir.old/RECIPE.RCP"},
      {"mine.cfg", "MINE.CFG", "MINE.CFG"},
      {"other.cfg", "OTHER.CFG.RCP", "OTHER.CFG"},  // missing under its own name: the ".RCP" retry
  };
  for (const Case& test : cases) {
    // The values are header fields 1 to 6: file name, type, tag, XML, 8-bit form and indirection.
    // The description, field 0, is not passed.
    Sheet(test.onDisk, {"x", "0", "", "1", "0", "0"}, {{"Count", "1"}});
    EXPECT_EQ(Run(kRecipeSave, Utf8ToUtf16(test.command)), kRecipeOk) << test.command;
    // After the ".RCP" retry the path is still the one first tried, "OTHER.CFG" and not
    // "OTHER.CFG.RCP".
    EXPECT_EQ(task_->LastSheetPath(), Wide(configFolder()) + u"/" + Utf8ToUtf16(test.expected)) << test.command;
  }
  // A file of its own extension, missing, and no ".RCP" file beside it.
  EXPECT_EQ(Run(kRecipeSave, u"absent.cfg"), kRecipeFailed);
}

TEST_F(RecipeTaskTest, RecipeFileNameComesFromTheTagInTheProjectFolder) {
  Set(u"Batch", u"batch7");
  XmlSheet("xml", "{Batch}", {{"Count", "1"}});
  // Both worksheets name the same tag; only the format decides extension and letter case, which
  // the two file checks below pin down.
  DatSheet("dat", "{Batch}", {{"Count", "1"}});
  EXPECT_EQ(Run(kRecipeSave, u"xml"), kRecipeOk);
  EXPECT_EQ(Run(kRecipeSave, u"dat"), kRecipeOk);
  EXPECT_TRUE(fs::is_regular_file(projectFolder() / "batch7.xml"));
  EXPECT_TRUE(fs::is_regular_file(projectFolder() / "BATCH7.DAT"));
  EXPECT_TRUE(LogHas("Save:" + (projectFolder() / "batch7.xml").string() + "  Status: OK"));
  // This line is written only while debug logging is on, so the fixture must have it switched on.
  EXPECT_TRUE(LogHas("Recipe command returned 0."));
}

TEST_F(RecipeTaskTest, NamesOutsideTheirFoldersAreRefused) {
  // Gives the climbing names real folders to pass through, so "Config\..\..\outside" starts inside
  // the project and leaves it only at the second step up.
  fs::create_directories(projectFolder() / "Config" / "sub");
  struct Case {
    std::u16string sheet;
    std::string file;  // header field 1
    const char* log;
  } const cases[] = {
      {u"..\\outside", "x", "lies outside the configuration folder"},
      {u"/etc/passwd", "x", "lies outside the configuration folder"},
      {u"inside", "..\\..\\outside", "lies outside the project folder"},
      {u"inside", "/tmp/recipe_outside", "lies outside the project folder"},
      {u"inside", "Config\\..\\..\\outside", "lies outside the project folder"},
      {u"inside", "{Nope}", "is empty or cannot be evaluated"},
  };
  for (const Case& test : cases) {
    XmlSheet("inside", test.file, {{"Count", "1"}});
    WriteFileText(projectFolder().parent_path() / "OUTSIDE.RCP", "x\r\n*\r\n0\r\n0\r\n>\r\n");
    for (int command : {kRecipeLoad, kRecipeSave, kRecipeDelete, kRecipeInit})
      EXPECT_EQ(Run(command, test.sheet), kRecipeFailed) << Utf16ToUtf8(test.sheet) << " " << test.file;
    EXPECT_TRUE(LogHas(test.log)) << test.log;
  }
  // XML names are lower-cased and get ".xml", so these are the files a save would have made had it
  // not been refused.
  EXPECT_FALSE(fs::exists(projectFolder().parent_path() / "outside.xml"));
  EXPECT_FALSE(fs::exists("/tmp/recipe_outside.xml"));
}

// --- Commands ----------------------------------------------------------------------------------

TEST_F(RecipeTaskTest, CommandResultsAndTheirLogLines) {
  Set(u"Count", u"3");
  XmlSheet("good", "good", {{"Count", "1"}});
  // Command 7 does nothing: the bare status line.
  EXPECT_EQ(Run(7, u"good"), kRecipeOk);
  EXPECT_TRUE(std::regex_search(RunLog(), std::regex(R"(\.\d{3}   Status: OK\n)"))) << RunLog();
  // Delete of a missing file is done; of a present one too.
  EXPECT_EQ(Run(kRecipeDelete, u"good"), kRecipeOk);
  // Puts the file back so that the next delete meets a file that exists.
  EXPECT_EQ(Run(kRecipeSave, u"good"), kRecipeOk);
  EXPECT_EQ(Run(kRecipeDelete, u"good"), kRecipeOk);
  EXPECT_FALSE(fs::exists(projectFolder() / "good.xml"));
  EXPECT_TRUE(LogHas("Del:" + (projectFolder() / "good.xml").string() + "  Status: OK"));

  // Worksheets that cannot be used: missing, a second line not "*", ending before its rows.
  WriteFileText(configFolder() / "STAR.RCP", "d\r\nrecipe\r\n0\r\n1\r\n\tx\r\n>Count\t1\r\n");
  WriteFileText(configFolder() / "SHORT.RCP", "d\r\n*\r\n0\r\n1\r\n\tx\r\n\t0\r\n");
  for (const char16_t* sheet : {u"missing", u"star", u"short"}) EXPECT_EQ(Run(kRecipeSave, sheet), kRecipeFailed);
  // The three digits end the time stamp. Prefix and file name are empty because the command failed
  // before either was set.
  EXPECT_TRUE(std::regex_search(RunLog(), std::regex(R"(\.\d{3}   Status: Operation was not realized\n)")));
  EXPECT_TRUE(LogHas("Recipe command returned 5."));

  // DBF and other file types.
  Sheet("DBF.RCP", {"d", "1", "", "0", "0", "0"}, {{"Count", "1"}});
  // File type 2 has no extension and no trace of its own; RunFileOperation simply fails.
  Sheet("NONE.RCP", {"d", "2", "", "0", "0", "0"}, {{"Count", "1"}});
  for (int command : {kRecipeLoad, kRecipeSave, kRecipeDelete, kRecipeInit}) {
    EXPECT_EQ(Run(command, u"dbf"), kRecipeFailed);
    EXPECT_EQ(Run(command, u"none"), kRecipeFailed);
  }
  EXPECT_TRUE(LogHas("DBF Read is not available !"));
  EXPECT_TRUE(LogHas("DBF Write is not available !"));
  // The type supplies ".DBF" and the zero XML field the upper case. Command and path appear
  // although the load fails, because both are set before the file type is acted on.
  EXPECT_TRUE(LogHas("Load:" + (projectFolder() / "D.DBF").string() + "  Status: Operation was not realized"));
}

// Records general events as "type text" and lets only type 3 through, so an event reported under
// another number would be missing from the list.
class GeneralEvents final : public EventLoggerHook {
 public:
  bool IsEnabled() const override { return true; }
  bool IsTypeEnabled(int type) const override { return type == 3; }
  void GenerateGeneralEvent(int type, std::u16string_view text) override {
    events.push_back(FormatWide(u"%d %s", type, text));
  }
  std::vector<std::u16string> events;
};

TEST_F(RecipeTaskTest, EachCommandIsAGeneralEventOfType3) {
  auto events = std::make_shared<GeneralEvents>();
  // The hook is shared by the whole program, so the previous one is kept and put back before the
  // test ends.
  const std::shared_ptr<EventLoggerHook> previous = SetEventLoggerHook(events);
  XmlSheet("good", "good", {{"Count", "1"}});
  EXPECT_EQ(Run(kRecipeInit, u"good"), kRecipeOk);
  EXPECT_EQ(Run(kRecipeLoad, u"missing"), kRecipeFailed);
  SetEventLoggerHook(previous);
  // In the second event the number and its space are followed directly by the two spaces before
  // "Status", since a missing worksheet leaves prefix and file name empty.
  EXPECT_EQ(events->events,
            (std::vector<std::u16string>{u"3 Init:" + Wide(projectFolder() / "good.xml") + u"  Status: OK",
                                         u"3   Status: Operation was not realized"}));
}

TEST_F(RecipeTaskTest, RowsAreThoseTheWorksheetHolds) {
  // Six rows announced, three present; a header ended early; runs of delimiters count as one.
  WriteFileText(configFolder() / "ROWS.RCP",
                "d\r\n*\r\nanything\r\n6\r\n\trows\r\n\t0\r\n;Count\t1\r\n|\t|Level||\t1\r\nLabel\r\n");
  Set(u"Count", u"4");
  Set(u"Level", u"1.5");
  Set(u"Label", u"L");
  EXPECT_EQ(Run(kRecipeSave, u"rows"), kRecipeOk);
  // The header stops after the file type, so the XML and 8-bit fields count as 0 and the result is
  // a Unicode DAT file. "Label" has no count cell, which the walk takes as one element.
  EXPECT_EQ(Utf16Text(projectFolder() / "ROWS.DAT"), u"4\r\n1.5\r\nL\r\n");
}

// --- The walk ----------------------------------------------------------------------------------

TEST_F(RecipeTaskTest, ElementCountsIndexesAndMembers) {
  // The Big rows exercise the rewriting of names. From 98 to 99 the last digit is counted up, 99
  // to 100 needs a wider index, and 1099 to 1100 carries over two nines. "Big[1998]" with count 3
  // ends at 1999, the last position. The Pumps row shows the XML order, with all members of one
  // element before the next.
  struct Case {
    SheetRow row;
    std::vector<std::string> names;
  } const cases[] = {
      {{"Arr", "0"}, {"Arr"}},
      {{"Arr", "abc"}, {"Arr"}},
      {{"Arr", "{1 + 1}"}, {"Arr", "Arr[1]"}},
      {{"Arr[2]", "2"}, {"Arr[2]", "Arr[3]"}},
      {{"Arr", "5"}, {"Arr", "Arr[1]", "Arr[2]", "Arr[3]"}},
      {{"Pumps", "2"}, {"Pumps.A", "Pumps.B", "Pumps[1].A", "Pumps[1].B"}},
      {{"Big[8]", "3"}, {"Big[8]", "Big[9]", "Big[10]"}},
      {{"Big[98]", "4"}, {"Big[98]", "Big[99]", "Big[100]", "Big[101]"}},
      {{"Big[1098]", "3"}, {"Big[1098]", "Big[1099]", "Big[1100]"}},
      {{"Big[1998]", "3"}, {"Big[1998]", "Big[1999]"}},
  };
  for (const Case& test : cases) {
    XmlSheet("walk", "walk", {test.row});
    ASSERT_EQ(Run(kRecipeSave, u"walk"), kRecipeOk);
    EXPECT_EQ(SavedNames(projectFolder() / "walk.xml"), test.names) << test.row.tag << " " << test.row.count;
  }
  // Comes from the row with count 5: Arr has positions 0 to 3, so 4 is the first one refused and
  // the walk stops there.
  EXPECT_TRUE(LogHas("Recipe: Invalid Tag Index => " + (configFolder() / "WALK.RCP").string() +
                     " -> Line Number: 1, Index: 4"));
}

TEST_F(RecipeTaskTest, IndirectRowsInBothModes) {
  Set(u"Holder", u"Level");
  Set(u"Names", u"Count");
  Set(u"Names[1]", u"Label");
  XmlSheet("perrow", "perrow", {{"@Holder", "1"}});
  // The last argument is the indirection field: "1" resolves a name for each element, while the
  // row above leaves it out and resolves once per row.
  XmlSheet("perelem", "perelem", {{"@Names", "2"}}, "1");
  EXPECT_EQ(Run(kRecipeSave, u"perrow"), kRecipeOk);
  EXPECT_EQ(Run(kRecipeSave, u"perelem"), kRecipeOk);
  // The file lists the tag that was named, not the holder.
  EXPECT_EQ(SavedNames(projectFolder() / "perrow.xml"), std::vector<std::string>{"Level"});
  EXPECT_EQ(SavedNames(projectFolder() / "perelem.xml"), (std::vector<std::string>{"Count", "Label"}));

  // A held name that names no tag: logged and skipped per element; per row, no tag at all.
  Set(u"Names[1]", u"Nope");
  EXPECT_EQ(Run(kRecipeSave, u"perelem"), kRecipeOk);
  EXPECT_EQ(SavedNames(projectFolder() / "perelem.xml"), std::vector<std::string>{"Count"});
  EXPECT_TRUE(LogHas("Recipe: Invalid Tag Name => Nope -> Line Number: 1, Index: 1"));
  Set(u"Holder", u"Nope");
  // A row without a tag does not fail the save; the file is written with an empty list.
  EXPECT_EQ(Run(kRecipeSave, u"perrow"), kRecipeOk);
  EXPECT_EQ(SavedNames(projectFolder() / "perrow.xml"), std::vector<std::string>{});

  // Loads write the tag named, not the holder.
  Set(u"Holder", u"Count");
  DatSheet("datrow", "datrow", {{"@Holder", "1"}});
  WriteFileText(projectFolder() / "DATROW.DAT", "9\r\n");
  EXPECT_EQ(Run(kRecipeLoad, u"datrow"), kRecipeOk);
  EXPECT_EQ(Get(u"Count"), u"9");
  // Guards against the load writing into the holder, which would turn the tag name into "9".
  EXPECT_EQ(Get(u"Holder"), u"Count");
  Set(u"Names[1]", u"Level");
  DatSheet("datelem", "datelem", {{"@Names", "2"}}, false, "1");
  // Both elements share a line because Count and Level are numbers. The first token goes to the
  // tag named by Names, the second to the one named by Names[1].
  WriteFileText(projectFolder() / "DATELEM.DAT", "4 2.5\r\n");
  EXPECT_EQ(Run(kRecipeLoad, u"datelem"), kRecipeOk);
  EXPECT_EQ(Get(u"Count"), u"4");
  EXPECT_EQ(Get(u"Level"), u"2.5");
}

// --- XML files ---------------------------------------------------------------------------------

TEST_F(RecipeTaskTest, XmlSaveIsByteExact) {
  Set(u"Count", u"5");
  XmlSheet("one", "one", {{"Count", "1"}});
  ASSERT_EQ(Run(kRecipeSave, u"one"), kRecipeOk);
  // Compares raw bytes, so encoding, indentation and line ends are fixed along with the content.
  EXPECT_EQ(ReadFileText(projectFolder() / "one.xml"), XmlFile(XmlEntry("Count", "5")));
  XmlSheet("none", "none", {});
  ASSERT_EQ(Run(kRecipeSave, u"none"), kRecipeOk);
  // A worksheet without rows still gives a well-formed file with an empty list.
  EXPECT_EQ(ReadFileText(projectFolder() / "none.xml"), XmlFile(""));
}

TEST_F(RecipeTaskTest, XmlInitWritesZeroValues) {
  Set(u"Count", u"5");
  Set(u"Label", u"x");
  // One tag for each type that InitValue tells apart: Boolean, Integer, Real and String.
  XmlSheet("zero", "zero", {{"Flag", "1"}, {"Count", "1"}, {"Level", "1"}, {"Label", "1"}});
  ASSERT_EQ(Run(kRecipeInit, u"zero"), kRecipeOk);
  EXPECT_EQ(ReadFileText(projectFolder() / "zero.xml"),
            XmlFile(XmlEntry("Flag", "0") + XmlEntry("Count", "0") + XmlEntry("Level", "0.000000") +
                    XmlEntry("Label", "")));
  EXPECT_EQ(Get(u"Count"), u"5") << "init writes the file, not the tags";
}

// A tag the file lacks is written the empty text: a String tag becomes empty, a number refuses
// the text and keeps its value.
TEST_F(RecipeTaskTest, XmlLoadReadsWhatTheScannerSees) {
  XmlSheet("load", "load", {{"Count", "1"}, {"Label", "1"}, {"Level", "1"}});
  // The last three members are the values expected after the load. Each case starts from 99, "old"
  // and 99, so 99 means the number kept its value and an empty label means the file had no entry
  // for it. With the name on the TAG line the entry is not found at all, which is why count stays
  // 99 there.
  struct Case {
    const char* name;
    std::string file;  // UTF-8 text, written as UTF-16 with its mark
    std::u16string count, label, level;
  } const cases[] = {
      {"tabs and lower case",
       "<taglist>\n\t<tag>\n\t\t<name>count</name>\n\t\t<value>12</value>\n\t</tag>\n</taglist>\n", u"12", u"", u"99"},
      {"doubled '<'", "<TAGLIST>\n<TAG>\n<NAME>Label</NAME>\n<VALUE>a<<b</VALUE>\n</TAG>\n</TAGLIST>\n", u"99",
       u"a<b", u"99"},
      {"single '<'", "<TAGLIST>\n<TAG>\n<NAME>Label</NAME>\n<VALUE>a<b</VALUE>\n</TAG>\n</TAGLIST>\n", u"99", u"a",
       u"99"},
      {"bare '&'", "<TAGLIST>\n<TAG>\n<NAME>Label</NAME>\n<VALUE>a & b</VALUE>\n</TAG>\n</TAGLIST>\n", u"99",
       u"a & b", u"99"},
      {"name on the TAG line", "<TAGLIST>\n<TAG><NAME>Count</NAME><VALUE>7</VALUE>\n</TAG>\n</TAGLIST>\n", u"99",
       u"", u"99"},
      {"first of duplicates, noise ignored",
       "head\n<TAGLIST>\nnoise\n<TAG>\n<NAME>Level</NAME>\n<VALUE>1.5</VALUE>\n<OTHER>x</OTHER>\n</TAG>\n"
       "<TAG>\n<NAME>LEVEL</NAME>\n<VALUE>9</VALUE>\n</TAG>\n<TAG>\n<VALUE>3</VALUE>\n</TAG>\n</TAGLIST>\n",
       u"99", u"", u"1.5"},
      {"carriage returns dropped inside lines, no last line feed",
       "<TAGLIST>\r\n<TAG>\r\n<NAME>La\rbel</NAME>\r\n<VALUE>x\ry</VALUE>\r\n</TAG>\r\n</TAGLIST>", u"99", u"xy",
       u"99"},
  };
  for (const Case& test : cases) {
    // Reset for each case, so that no result can be left over from the case before.
    Set(u"Count", u"99");
    Set(u"Label", u"old");
    Set(u"Level", u"99");
    WriteFileText(projectFolder() / "load.xml", Utf16File(Utf8ToUtf16(test.file)));
    ASSERT_EQ(Run(kRecipeLoad, u"load"), kRecipeOk) << test.name;
    EXPECT_EQ(Get(u"Count"), test.count) << test.name;
    EXPECT_EQ(Get(u"Label"), test.label) << test.name;
    EXPECT_EQ(Get(u"Level"), test.level) << test.name;
  }
  // A file without the mark is read as 8-bit text.
  WriteFileText(projectFolder() / "load.xml", "<TAGLIST>\n<TAG>\n<NAME>Label</NAME>\n<VALUE>caf\xE9</VALUE>\n</TAG>\n</TAGLIST>\n");
  ASSERT_EQ(Run(kRecipeLoad, u"load"), kRecipeOk);
  // The single byte E9 becomes the character U+00E9.
  EXPECT_EQ(Get(u"Label"), u"caf\u00E9");
}

TEST_F(RecipeTaskTest, XmlBrokenFilesWriteNoTag) {
  XmlSheet("load", "load", {{"Count", "1"}});
  // In order: an empty file, entries without a TAGLIST, a TAGLIST that is never closed, and one
  // whose TAG is not closed either. The last two already contain a complete name and value, which
  // must still not be applied.
  for (const char* file : {"", "<TAG>\n<NAME>Count</NAME>\n<VALUE>1</VALUE>\n</TAG>\n",
                           "<TAGLIST>\n<TAG>\n<NAME>Count</NAME>\n<VALUE>1</VALUE>\n</TAG>\n",
                           "<TAGLIST>\n<TAG>\n<NAME>Count</NAME>\n<VALUE>1</VALUE>\n"}) {
    Set(u"Count", u"42");
    WriteFileText(projectFolder() / "load.xml", Utf16File(Utf8ToUtf16(file)));
    EXPECT_EQ(Run(kRecipeLoad, u"load"), kRecipeFailed) << file;
    EXPECT_EQ(Get(u"Count"), u"42") << file;
  }
  // A file that does not exist fails in the same way as a broken one.
  fs::remove(projectFolder() / "load.xml");
  EXPECT_EQ(Run(kRecipeLoad, u"load"), kRecipeFailed);
}

TEST_F(RecipeTaskTest, XmlRoundTripKeepsLessThanSigns) {
  Set(u"Label", u"a<b <<c");
  XmlSheet("lt", "lt", {{"Label", "1"}});
  ASSERT_EQ(Run(kRecipeSave, u"lt"), kRecipeOk);
  // Each "<" is doubled on its own, so the pair "<<" becomes four.
  EXPECT_EQ(ReadFileText(projectFolder() / "lt.xml"), XmlFile(XmlEntry("Label", "a<<b <<<<c")));
  // Emptied first, so that the text checked below must come from the file.
  Set(u"Label", u"");
  ASSERT_EQ(Run(kRecipeLoad, u"lt"), kRecipeOk);
  EXPECT_EQ(Get(u"Label"), u"a<b <<c");
}

TEST_F(RecipeTaskTest, XmlRoundTripOfEveryElementOfALongArray) {
  // Each element gets a value of its own, its position plus 7, so a name rewritten to the wrong
  // index would show up as a wrong number.
  for (int i = 0; i < 2000; ++i) CVWriteInt(Key(FormatWide(u"Big[%d]", i)), i + 7, -1);
  XmlSheet("big", "big", {{"Big", "2000"}});
  ASSERT_EQ(Run(kRecipeSave, u"big"), kRecipeOk);
  const std::vector<std::string> names = SavedNames(projectFolder() / "big.xml");
  // Has to stop the test on failure, because the loop below indexes the list up to 1999.
  ASSERT_EQ(names.size(), 2000u);
  // Starts at 1 because element 0 is saved as plain "Big", without an index. The run passes 9, 99
  // and 999, where the index grows by a digit.
  for (int i = 1; i < 2000; ++i) ASSERT_EQ(names[static_cast<std::size_t>(i)], "Big[" + std::to_string(i) + "]");
  for (int i = 0; i < 2000; ++i) CVWriteInt(Key(FormatWide(u"Big[%d]", i)), 0, -1);
  ASSERT_EQ(Run(kRecipeLoad, u"big"), kRecipeOk);
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(Get(FormatWide(u"Big[%d]", i)), Utf8ToUtf16(std::to_string(i + 7))) << i;
}

TEST_F(RecipeTaskTest, StyleSheetIsCopiedAfterASuccessOnly) {
  WriteFileText(bin() / "recipe.xsl", "program's sheet");
  XmlSheet("good", "good", {{"Count", "1"}});
  fs::create_directories(projectFolder() / "blocked.xml");  // a folder where the file would go
  XmlSheet("blocked", "blocked", {{"Count", "1"}});
  fs::create_directories(projectFolder() / "out");
  // Uses a folder of its own, so a style sheet copied by mistake could not be confused with the
  // one from the good save.
  XmlSheet("failed", "out\\blocked", {{"Count", "1"}});
  // A folder under the recipe file's name makes the commit fail.
  fs::create_directories(projectFolder() / "out" / "blocked.xml");

  EXPECT_EQ(Run(kRecipeSave, u"failed"), kRecipeFailed);
  EXPECT_FALSE(fs::exists(projectFolder() / "out" / "recipe.xsl"));
  EXPECT_EQ(Run(kRecipeSave, u"good"), kRecipeOk);
  EXPECT_EQ(ReadFileText(projectFolder() / "recipe.xsl"), "program's sheet");
  // Replaces the copy with different text, to show that the init after it leaves an existing sheet
  // alone.
  WriteFileText(projectFolder() / "recipe.xsl", "the project's own");
  EXPECT_EQ(Run(kRecipeInit, u"good"), kRecipeOk);
  EXPECT_EQ(ReadFileText(projectFolder() / "recipe.xsl"), "the project's own");
}

TEST_F(RecipeTaskTest, AFailedSaveKeepsTheOldFile) {
  // A name so long that no new file can be written beside the old one.
  const std::string name(248, 'k');
  XmlSheet("keep", name, {{"Count", "1"}});
  DatSheet("keepdat", name, {{"Count", "1"}});
  // The DAT name is upper-cased by the task, hence the capital K. With its extension each name has
  // 252 characters, so the old file itself can still be created.
  for (const std::string& file : {name + ".xml", std::string(248, 'K') + ".DAT"}) {
    WriteFileText(projectFolder() / file, "the old recipe");
    // Both commands run in each round, though only one of them aims at the file checked below.
    EXPECT_EQ(Run(kRecipeSave, u"keep"), kRecipeFailed);
    EXPECT_EQ(Run(kRecipeInit, u"keepdat"), kRecipeFailed);
    EXPECT_EQ(ReadFileText(projectFolder() / file), "the old recipe");
  }
  EXPECT_TRUE(LogHas("cannot be written"));
}

// --- DAT files ---------------------------------------------------------------------------------

const std::vector<SheetRow> kDatRows = {{"Arr", "3"},   {"Level", "1"}, {"Texts", "2"},
                                        {"Pumps", "1"}, {"Nope", "1"},  {"Count", "1"}};

TEST_F(RecipeTaskTest, DatSaveAndLoadLineByLine) {
  Set(u"Arr", u"1");
  Set(u"Arr[1]", u"2");
  Set(u"Arr[2]", u"3");
  Set(u"Level", u"2.5");
  Set(u"Texts", u"a b");
  Set(u"Texts[1]", u"c");
  Set(u"Pumps.A", u"4");
  Set(u"Pumps.B", u"x y");
  Set(u"Count", u"7");
  DatSheet("dat", "dat", kDatRows);
  ASSERT_EQ(Run(kRecipeSave, u"dat"), kRecipeOk);
  // The three numbers share a line that ends in a space, because their row counts more than one
  // element. Each Texts element and each Pumps member has its own line, and the unknown tag Nope
  // leaves an empty one before the 7.
  EXPECT_EQ(Utf16Text(projectFolder() / "DAT.DAT"), u"1 2 3 \r\n2.5\r\na b\r\nc\r\n4\r\nx y\r\n\r\n7\r\n");

  WriteFileText(projectFolder() / "DAT.DAT",
                Utf16File(u"10 20 30 40\r\n-1.25\r\n  spaced  text\r\nd\r\n5\r\nq r\r\nskipped\r\n8\r\nextra\r\n"));
  // The fourth number is ignored because the row takes three elements, the line "skipped" is used
  // up by the unknown tag, and "extra" is never read.
  ASSERT_EQ(Run(kRecipeLoad, u"dat"), kRecipeOk);
  EXPECT_EQ(Get(u"Arr[2]"), u"30");
  EXPECT_EQ(Get(u"Arr[3]"), u"0") << "not in the row";
  EXPECT_EQ(Get(u"Level"), u"-1.25");
  EXPECT_EQ(Get(u"Texts"), u"  spaced  text");
  EXPECT_EQ(Get(u"Texts[1]"), u"d");
  EXPECT_EQ(Get(u"Pumps.A"), u"5");
  EXPECT_EQ(Get(u"Pumps.B"), u"q r");
  EXPECT_EQ(Get(u"Count"), u"8");
  // The number is the row's place among the worksheet rows, counted from 1: Nope is the fifth. It
  // is not a line of the worksheet file.
  EXPECT_TRUE(LogHas("Recipe: Invalid Tag or TagName is empty => " + (configFolder() / "DAT.RCP").string() +
                     " -> Line Number: 5"));
}

TEST_F(RecipeTaskTest, DatInitAndShortFiles) {
  DatSheet("dat", "dat", kDatRows);
  ASSERT_EQ(Run(kRecipeInit, u"dat"), kRecipeOk);
  // After the two number lines come two empty lines for Texts, "0" for Pumps.A, an empty line for
  // Pumps.B, another for Nope and "0" for Count.
  EXPECT_EQ(Utf16Text(projectFolder() / "DAT.DAT"), u"0 0 0 \r\n0.000000\r\n\r\n\r\n0\r\n\r\n\r\n0\r\n");

  Set(u"Count", u"7");
  Set(u"Texts", u"t");
  WriteFileText(projectFolder() / "DAT.DAT", Utf16File(u"5 6\r\n"));
  // A file that ends early is no error: lines past the end read as empty, so the remaining numbers
  // become 0 and the strings are emptied.
  ASSERT_EQ(Run(kRecipeLoad, u"dat"), kRecipeOk);
  EXPECT_EQ(Get(u"Arr[1]"), u"6");
  EXPECT_EQ(Get(u"Arr[2]"), u"0");
  EXPECT_EQ(Get(u"Texts"), u"");
  EXPECT_EQ(Get(u"Count"), u"0");
}

TEST_F(RecipeTaskTest, DatEightBitFormReadsBackWithoutASetting) {
  Set(u"Label", u"caf\u00e9 \u03a9");
  Set(u"Count", u"3");
  DatSheet("ansi", "ansi", {{"Label", "1"}, {"Count", "1"}}, true);
  ASSERT_EQ(Run(kRecipeSave, u"ansi"), kRecipeOk);
  // The omega has no 8-bit form here and is saved as "?". This form ends its lines with a line
  // feed alone, unlike the Unicode one.
  EXPECT_EQ(ReadFileText(projectFolder() / "ANSI.DAT"), "caf\xE9 ?\n3\n");
  Set(u"Label", u"");
  Set(u"Count", u"0");
  // The worksheet now asks for Unicode, yet the 8-bit file still has to load: the reader goes by
  // the file, not by the field.
  DatSheet("ansi", "ansi", {{"Label", "1"}, {"Count", "1"}}, false);
  ASSERT_EQ(Run(kRecipeLoad, u"ansi"), kRecipeOk);
  EXPECT_EQ(Get(u"Label"), u"caf\u00e9 ?");
  EXPECT_EQ(Get(u"Count"), u"3");
}

TEST_F(RecipeTaskTest, DatLongLinesAreNeitherCutNorSplit) {
  for (int i = 0; i < 2000; ++i) CVWriteInt(Key(FormatWide(u"Big[%d]", i)), 123456, -1);
  Set(u"Count", u"11");
  for (bool ansi : {false, true}) {
    DatSheet("long", "long", {{"Big", "2000"}, {"Count", "1"}}, ansi);
    ASSERT_EQ(Run(kRecipeSave, u"long"), kRecipeOk);
    // Only the last element is cleared. It comes back only if the whole line is read, which is
    // 2000 times "123456 ", or 14000 characters. Count on the next line shows that the long line
    // was not split.
    CVWriteInt(Key(u"Big[1999]"), 0, -1);
    Set(u"Count", u"0");
    ASSERT_EQ(Run(kRecipeLoad, u"long"), kRecipeOk);
    EXPECT_EQ(Get(u"Big[1999]"), u"123456") << ansi;
    EXPECT_EQ(Get(u"Count"), u"11") << ansi;
  }
}

TEST_F(RecipeTaskTest, DatCommentsStayAtTheirColumn) {
  APSetStr(u"Recipe", u"EnableComments", u"true");
  // The setting is read in the constructor, so it takes a new task to pick it up.
  NewTask();
  ASSERT_TRUE(task_->CommentsEnabled());
  DatSheet("cmt", "cmt", {{"Count", "1"}, {"Label", "1"}, {"Level", "1"}});
  WriteFileText(projectFolder() / "CMT.DAT", Utf16File(u"10 // speed\r\nold  // name\r\n1\r\n"));
  Set(u"Count", u"7");
  Set(u"Label", u"longer text");
  Set(u"Level", u"0.5");
  ASSERT_EQ(Run(kRecipeSave, u"cmt"), kRecipeOk);
  // The first comment stood at column 3, so "7" is padded with two spaces. "longer text" is 11
  // characters long and runs past the old column 5, so its comment follows directly. The third
  // line had no comment and gets none.
  EXPECT_EQ(Utf16Text(projectFolder() / "CMT.DAT"), u"7  // speed\r\nlonger text// name\r\n0.5\r\n");
  ASSERT_EQ(Run(kRecipeInit, u"cmt"), kRecipeOk);
  // The comments now come from the file just saved, where "// name" stands at column 11; the empty
  // label is therefore padded with 11 spaces.
  EXPECT_EQ(Utf16Text(projectFolder() / "CMT.DAT"), u"0  // speed\r\n           // name\r\n0.000000\r\n");
  // A load drops the comments.
  WriteFileText(projectFolder() / "CMT.DAT", Utf16File(u"12   // speed\r\nname text   // n\r\n"));
  ASSERT_EQ(Run(kRecipeLoad, u"cmt"), kRecipeOk);
  EXPECT_EQ(Get(u"Count"), u"12");
  // The spaces in front of the comment are dropped with it, while the one inside the text stays.
  EXPECT_EQ(Get(u"Label"), u"name text");
}

}  // namespace
}  // namespace zorvik
