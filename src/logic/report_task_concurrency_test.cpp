// Printing starts the print programs as processes of their own.
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "logic/report_test_support.h"
#include "testing/captured_log.h"

namespace zorvik {
namespace {

// Places shell scripts under the print programs' names in the bin folder. A test runs a print
// command, then waits for the script's record, because the started program may still be running
// when the command returns.
class ReportTaskConcurrencyTest : public ReportTaskTest {
 protected:
  // A print program that writes its arguments, one a line, beside itself.
  std::filesystem::path PrintProgram(const std::string& name) const {
    const std::filesystem::path program = bin() / name;
    const std::filesystem::path record = bin() / (name + ".args");
    // The record is built under a ".part" name and renamed when complete, so a reader waiting for
    // the final name never sees half of it.
    test::WriteFileText(program, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + record.string() + ".part'\nmv '" +
                                     record.string() + ".part' '" + record.string() + "'\n");
    ::chmod(program.c_str(), 0700);
    return record;
  }
  // The record, once the program has written it.
  static std::string Recorded(const std::filesystem::path& record) {
    // Polls for up to 60 seconds; after that an empty string makes the caller's comparison fail
    // instead of hanging the test.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!std::filesystem::exists(record) && std::chrono::steady_clock::now() < giveUp)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return std::filesystem::exists(record) ? test::ReadFileText(record) : std::string();
  }
};

TEST_F(ReportTaskConcurrencyTest, PrintStartsTheProgramWithSeparateArguments) {
  Template("DAILY.TXT", "{Count}\r\n");
  Sheet("DAILY", "0", "", "0", "1");
  const std::filesystem::path textRecord = PrintProgram("trunel.exe");
  ASSERT_EQ(Run(kReportPrint, u"daily /2;rm -rf x"), kReportOk);
  const std::string output = Utf16ToUtf8(task_->OutputPath());
  // "2;rm" arrives as one argument with its semicolon, so no shell has split the option text; what
  // follows the blank is not passed on.
  EXPECT_EQ(Recorded(textRecord), output + "\n2;rm\n");
  EXPECT_EQ(test::ReadFileText(output), "255\n");
  // owner_all is 0700, so one access bit for the group or others fails the test.
  EXPECT_EQ((std::filesystem::status(std::filesystem::path(output).parent_path()).permissions() &
             std::filesystem::perms::all),
            std::filesystem::perms::owner_all);

  Template("DAILY.RTF", "{\\rtf1 \\{Count\\}}\r\n");
  const std::filesystem::path rtfRecord = PrintProgram("Pelkam");
  ASSERT_EQ(Run(kReportPrint, u"daily"), kReportOk);
  // The RTF program gets /p and /remove although the command names no options.
  EXPECT_EQ(Recorded(rtfRecord), Utf16ToUtf8(task_->OutputPath()) + "\n/p\n/remove\n");
  EXPECT_TRUE(task_->OutputPath().ends_with(u".rtf"));
}

TEST_F(ReportTaskConcurrencyTest, AMissingPrintProgramIsLoggedAndTheResultStaysZero) {
  Template("DAILY.TXT", "{Count}\r\n");
  Sheet("DAILY", "0", "", "0", "1");
  // No script is placed here, so the log line is what shows that nothing was printed.
  ASSERT_EQ(Run(kReportPrint, u"daily"), kReportOk);
  EXPECT_TRUE(LogHas("the print program trunel is not in the program's folder"));
}

}  // namespace
}  // namespace zorvik
