/*
 * Runs report commands through the ReportTaskTest fixture and checks what they leave behind: bytes
 * on disk, the answer in the command buffer, log lines and events. Templates and worksheets are
 * written before the command that reads them. The expected values come from the fixture's tags,
 * Count (255) and Tank1 (3.14159). Files are looked up in upper case because the task upper-cases
 * the names of worksheets and disk files.
 */
#include <gtest/gtest.h>

#include "logic/report_test_support.h"
#include "testing/captured_log.h"

namespace zorvik {
namespace {

TEST_F(ReportTaskTest, ReportNamesLieInTheConfigurationFolder) {
  const std::u16string config = APGetAppConfigPath();
  EXPECT_EQ(CReportTask::ReportSheetPath(u"daily"), config + u"DAILY.REP");
  EXPECT_EQ(CReportTask::ReportSheetPath(u"daily.tpl"), config + u"DAILY.TPL");
  // The dot in "sub.d" is not taken for an extension, so ".REP" is still added. The folder keeps
  // its case and the backslash becomes a slash.
  EXPECT_EQ(CReportTask::ReportSheetPath(u"sub.d\\daily"), config + u"sub.d/DAILY.REP");
  test::CapturedLog log;
  // Climbing out with ".." and naming an absolute path must both give an empty path.
  EXPECT_EQ(CReportTask::ReportSheetPath(u"..\\secret"), u"");
  EXPECT_EQ(CReportTask::ReportSheetPath(u"/etc/passwd"), u"");
  EXPECT_TRUE(log.Contains(u"lies outside the configuration folder"));
}

TEST_F(ReportTaskTest, TextReportsAreWrittenToDiskByteForByte) {
  // Covers tabs, which fill up to the next multiple of 8 columns ("A" plus 7 blanks), and a field
  // with a number of decimals, where 3.14159 becomes 3.14.
  Template("LEVELS.TXT", "A\tB {Tank1 2} m\r\n\tx{Count}\r\n");
  struct Case {
    const char* unicode;
    const char* ownWidth;
    std::string expected;
  };
  // With own width 0 a value fills its field, braces included: {Tank1 2} is 9 characters, so
  // "3.14" gets 5 blanks, and {Count} is 7, so "255" gets 4. The ANSI outputs end lines with LF,
  // the UTF-16 one keeps CR LF after its FF FE mark.
  const Case cases[] = {
      {"0", "1", "A       B 3.14 m\n        x255\n"},
      {"0", "0", "A       B 3.14      m\n        x255    \n"},
      {"1", "1", std::string("\xFF\xFE", 2) + LeBytes(u"A       B 3.14 m\r\n        x255\r\n")},
  };
  for (const Case& c : cases) {
    Sheet("LEVELS", "0", "levels.out", c.unicode, c.ownWidth);
    EXPECT_EQ(Run(kReportDisk, u"levels"), kReportOk);
    EXPECT_EQ(Project("LEVELS.OUT"), c.expected) << c.unicode << c.ownWidth;
    // The temporary output must be gone once its content is in the disk file.
    EXPECT_FALSE(std::filesystem::exists(Utf16ToUtf8(task_->OutputPath())));
  }
}

TEST_F(ReportTaskTest, LongTemplateLinesAreReadInPieces) {
  Template("LONG.TXT", std::string(9000, 'x') + "\r\n");
  Sheet("LONG", "0", "long.out", "0", "1");
  ASSERT_EQ(Run(kReportDisk, u"long"), kReportOk);
  // A text line comes in pieces of 8192 characters, each an output line of its own, whole.
  EXPECT_EQ(Project("LONG.OUT"), std::string(8192, 'x') + "\n" + std::string(808, 'x') + "\n");
}

TEST_F(ReportTaskTest, AppendingKeepsOneMarkAndJoinsRtfDocuments) {
  Template("LOG.TXT", "{Count}\r\n");
  Sheet("LOG", "1", "log.out", "1", "1");
  ASSERT_EQ(Run(kReportDisk, u"log"), kReportOk);
  // The second output starts with a mark of its own, which has to be dropped when it is appended,
  // or FF FE would stand in the middle of the text.
  ASSERT_EQ(Run(kReportDisk, u"log"), kReportOk);
  EXPECT_EQ(Project("LOG.OUT"), std::string("\xFF\xFE", 2) + LeBytes(u"255\r\n255\r\n"));
  // Without SaveAsUnicode each output keeps its mark.
  test::WriteFileText(coreSettings(), "[Install]\r\nSaveAsUnicode=0\r\n");
  ASSERT_EQ(Run(kReportDisk, u"log"), kReportOk);
  EXPECT_EQ(Project("LOG.OUT"), std::string("\xFF\xFE", 2) + LeBytes(u"255\r\n255\r\n") +
                                    std::string("\xFF\xFE", 2) + LeBytes(u"255\r\n"));

  Template("DOC.RTF", "{\\rtf1 \\{Count\\}\\par}\r\n");
  Sheet("DOC", "1", "doc.rtf", "0", "1");
  ASSERT_EQ(Run(kReportDisk, u"doc"), kReportOk);
  ASSERT_EQ(Run(kReportDisk, u"doc"), kReportOk);
  // The join cuts the first document at its closing brace, adds a line feed and leaves out the
  // second one's opening brace, so a single outer pair encloses both.
  EXPECT_EQ(Project("DOC.RTF"), "{\\rtf1 255\\par\n\\rtf1 255\\par}\r\n");
  // A disk file without "}" gets the output whole.
  test::WriteFileText(projectFolder() / "DOC.RTF", "plain");
  test::CapturedLog log;
  ASSERT_EQ(Run(kReportDisk, u"doc"), kReportOk);
  EXPECT_EQ(Project("DOC.RTF"), "plain{\\rtf1 255\\par}\r\n");
  EXPECT_TRUE(log.Contains(u"holds no \"}\""));
}

TEST_F(ReportTaskTest, WebPrintAnswersWithTheOutputName) {
  Template("DAILY.TXT", "{Count}\r\n");
  Sheet("DAILY", "0", "", "0", "1");
  std::u16string answer;
  ASSERT_EQ(Run(kReportWebFlag | kReportPrint, u"daily", &answer), kReportOk);
  // The answer is the RTF flag, a tab and the bare file name, so substr(2) below yields the name
  // to look for in the "Web" folder.
  ASSERT_TRUE(answer.starts_with(u"0\trep")) << Utf16ToUtf8(answer);
  EXPECT_TRUE(answer.ends_with(u".tmp"));
  const std::filesystem::path output = projectFolder() / "Web" / Utf16ToUtf8(answer.substr(2));
  EXPECT_EQ(test::ReadFileText(output), "255\n");
  // An RTF template wins over a text one.
  Template("DAILY.RTF", "{\\rtf1 x}\r\n");
  // DAILY.TXT is still there, so the flag 1 shows which template was chosen.
  ASSERT_EQ(Run(kReportWebFlag | kReportPrint, u"daily", &answer), kReportOk);
  ASSERT_TRUE(answer.starts_with(u"1\trep")) << Utf16ToUtf8(answer);
  EXPECT_TRUE(answer.ends_with(u".rtf"));
  EXPECT_EQ(test::ReadFileText(projectFolder() / "Web" / Utf16ToUtf8(answer.substr(2))), "{\\rtf1 x}\r\n");
}

TEST_F(ReportTaskTest, CommandSevenWritesTheOutputWithoutAPrefix) {
  Template("DAILY.TXT", "{Count}\r\n");
  Sheet("DAILY", "0", "", "0", "1");
  // 7 is neither kReportPrint (0) nor kReportDisk (1); the output is made and stays where
  // OutputPath says.
  ASSERT_EQ(Run(7, u"daily"), kReportOk);
  EXPECT_EQ(test::ReadFileText(Utf16ToUtf8(task_->OutputPath())), "255\n");
  const std::string path = Utf16ToUtf8(APGetAppConfigPath()) + "DAILY.REP";
  EXPECT_TRUE(LogHas(path + "  Status: OK"));
  // A prefix would put ": " before the path, so its absence shows that the status line starts with
  // the path itself.
  EXPECT_FALSE(LogHas(": " + path + "  Status"));
  EXPECT_TRUE(LogHas("Report command returned 0."));
}

// Collects the events of type 4, the one type it reports as enabled, so that a test can read the
// status texts after the commands have run.
class ReportEvents final : public EventLoggerHook {
 public:
  bool IsEnabled() const override { return true; }
  bool IsTypeEnabled(int type) const override { return type == 4; }
  void GenerateGeneralEvent(int type, std::u16string_view text) override { events.emplace_back(type, text); }
  std::vector<std::pair<int, std::u16string>> events;
};

TEST_F(ReportTaskTest, FailuresAreResultFiveAndLeaveNoOutput) {
  auto events = std::make_shared<ReportEvents>();
  // The hook is shared beyond this test, so the previous one is kept and put back before the
  // checks on the events.
  const std::shared_ptr<EventLoggerHook> previous = SetEventLoggerHook(events);
  test::CapturedLog log;
  EXPECT_EQ(Run(kReportDisk, u"missing"), kReportFailed);  // no worksheet
  Sheet("NOTEMPLATE", "0", "x.out", "0", "1");
  EXPECT_EQ(Run(kReportDisk, u"notemplate"), kReportFailed);
  EXPECT_FALSE(std::filesystem::exists(Utf16ToUtf8(task_->OutputPath())));
  Template("OUTSIDE.TXT", "x\r\n");
  Sheet("OUTSIDE", "0", "../outside.out", "0", "1");
  EXPECT_EQ(Run(kReportDisk, u"outside"), kReportFailed);
  EXPECT_FALSE(std::filesystem::exists(projectFolder().parent_path() / "outside.out"));
  EXPECT_TRUE(log.Contains(u"lies outside the project folder"));
  // OUTSIDE.REP exists in the configuration folder, so it is the path leading out of it that makes
  // this fail.
  EXPECT_EQ(Run(kReportDisk, u"../OUTSIDE"), kReportFailed);
  // A disk file that cannot be written.
  std::filesystem::create_directories(projectFolder() / "BUSY.OUT");
  // A folder now stands under the disk file's name, so the output is made but cannot be stored; it
  // must still be deleted.
  Sheet("OUTSIDE", "0", "busy.out", "0", "1");
  EXPECT_EQ(Run(kReportDisk, u"outside"), kReportFailed);
  EXPECT_FALSE(std::filesystem::exists(Utf16ToUtf8(task_->OutputPath())));
  SetEventLoggerHook(previous);
  ASSERT_FALSE(events->events.empty());
  // Index 1 is the event of the second command, the one without a template.
  EXPECT_EQ(events->events[1].first, 4);
  // An output that cannot be made leaves the status line without its prefix.
  EXPECT_EQ(events->events[1].second, APGetAppConfigPath() + u"NOTEMPLATE.REP  Status: Operation was not realized");
}

}  // namespace
}  // namespace zorvik
