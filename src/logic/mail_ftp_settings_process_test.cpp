// The script task of the real zorvik program applies the project's FTP account at start and
// again when the reload tag changes.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <memory>
#include <string>

#include "testing/demo_process_fixture.h"
#include "testing/mail_sinks.h"

namespace zorvik {
namespace {

constexpr char kFtpUser[] = "plant";
// These characters have to survive both the project file and the FTP call for the sink to report a
// good login.
constexpr char kFtpPassword[] = "ftp\"pa}ss,word";

class MailFtpSettingsProcessConcurrency : public test::DemoProcessTest {
 protected:
  void SetUp() override { CopyDemo({}, "[OEM]\r\nSplashWndTime=0\r\n"); }
};

TEST_F(MailFtpSettingsProcessConcurrency, TheFtpAccountIsAppliedAtStartAndOnReload) {
  test::MailSink sink({"ftp", temp_.path().string(), kFtpUser, kFtpPassword});
  ASSERT_NE(sink.port(), 0);
  // Both tags must be in the list before the program starts. Appending keeps the demo's own tags.
  std::ofstream(project() / "Database" / "tagl.txt", std::ios::app) << "FtpStatus Integer\r\nFtpReload Integer\r\n";
  // The port is known only once the sink is listening, so the section is written here and not kept
  // in the demo project.
  std::ofstream(project() / "Demo.app", std::ios::app)
      << "\r\n[CNP]\r\nFTP_Address=127.0.0.1\r\nFTP_Port=" << sink.port() << "\r\nFTP_UserName=" << kFtpUser
      << "\r\nFTP_Password=" << kFtpPassword << "\r\nFTP_ActiveMode=0\r\nFTP_RuntimeStatus=FtpStatus\r\n"
      << "FTP_RuntimeReload=FtpReload\r\n";
  std::unique_ptr<test::Zorvik> instance = Run({(project() / "Demo.app").string(), "/start:BGTASK"});
  ASSERT_TRUE(instance->WaitFor("Start-up: done")) << instance->Output();
  EXPECT_EQ(sink.NextLine(), "LOGIN ok");
  // The status is written once the login is checked; 9 shows it written anew on the reload.
  std::unique_ptr<test::Zorvik> watch = Run({"get", "FtpStatus", "--every", "100"}, false);
  // Waiting for the 0 of the start-up matters: were the 9 set earlier, the start-up could still
  // overwrite it and the reload would not be what is tested.
  EXPECT_TRUE(watch->WaitFor("FtpStatus = 0\n")) << watch->Output();
  EXPECT_EQ(Terminal({"set", "FtpStatus", "9"}).first, 0);
  EXPECT_TRUE(watch->WaitFor("FtpStatus = 9\n")) << watch->Output();
  // Setting the tag to 1 is the only trigger. The program gets no other command before the second
  // login.
  EXPECT_EQ(Terminal({"set", "FtpReload", "1"}).first, 0);
  EXPECT_EQ(sink.NextLine(), "LOGIN ok");
  // The two lines must follow each other directly, which shows that the status went from 9 to 0
  // after the reload and was not the earlier 0.
  EXPECT_TRUE(watch->WaitFor("FtpStatus = 9\nFtpStatus = 0\n")) << watch->Output();
  // The watching process only observes, so its exit code is not checked, unlike that of the
  // program itself.
  watch->Signal(SIGTERM);
  watch->Wait();

  instance->Signal(SIGTERM);
  // The program has ended before its output and log files are searched, so nothing can be added to
  // them after the check.
  EXPECT_EQ(instance->Wait(), 0);
  EXPECT_EQ(instance->Output().find(kFtpPassword), std::string::npos);
  for (const auto& entry : std::filesystem::directory_iterator(project() / "Log"))
    EXPECT_EQ(test::ReadFileText(entry.path()).find(kFtpPassword), std::string::npos) << entry.path();
}

}  // namespace
}  // namespace zorvik
