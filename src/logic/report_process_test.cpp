// The report command of the real zorvik program on the demo project: "zorvik report ..."
// reaches the running instance's report task through its main window.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "testing/demo_process_fixture.h"

namespace zorvik {
namespace {

using test::ReadFileText;

class ReportProcessConcurrency : public test::DemoProcessTest {
 protected:
  void SetUp() override { CopyDemo({}, "[OEM]\r\nSplashWndTime=0\r\n[LogDebug]\r\nCategory0=1\r\n"); }

  std::string StatusLine(const std::string& report, const std::string& label) const {
    const std::size_t at = report.find(label);
    return at == std::string::npos ? std::string() : report.substr(at, report.find('\n', at) - at);
  }
};

TEST_F(ReportProcessConcurrency, TheDemoStatusReportFollowsTheTanks) {
  std::unique_ptr<test::Zorvik> instance = Run({(project() / "Demo.app").string(), "/start:BGTASK"});
  ASSERT_TRUE(instance->WaitFor("Start-up: done")) << instance->Output();

  const std::filesystem::path file = project() / "STATUSREPORT.TXT";
  ASSERT_EQ(Terminal({"report", "disk", "STATUS"}), std::make_pair(0, std::string("OK\n")));
  const std::string first = ReadFileText(file);
  EXPECT_TRUE(first.starts_with("Tank farm status\n\nLevel tank 0:   ")) << first;
  // Fields keep their columns: the operator's name is as wide as "{Operator}".
  EXPECT_EQ(StatusLine(first, "Operator:").size(), std::string("Operator:       {Operator}").size()) << first;
  // The scheduler fills the first tank while the math sheet runs its pump: a later report
  // shows another level.
  const std::string firstLevel = StatusLine(first, "Level tank 0:");
  std::string later = first;
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (StatusLine(later, "Level tank 0:") == firstLevel && std::chrono::steady_clock::now() < giveUp) {
    ASSERT_EQ(Terminal({"report", "disk", "STATUS"}).first, 0);
    later = ReadFileText(file);
  }
  EXPECT_NE(StatusLine(later, "Level tank 0:"), firstLevel) << later;

  const auto [code, output] = Terminal({"report", "disk", "../STATUS"});
  EXPECT_EQ(code, 1);
  EXPECT_NE(output.find("Operation was not realized"), std::string::npos) << output;

  instance->Signal(SIGTERM);
  EXPECT_EQ(instance->Wait(), 0);
  EXPECT_NE(instance->Output().find("Disk: " + (project() / "Config" / "STATUS.REP").string() + "  Status: OK"),
            std::string::npos)
      << instance->Output();
}

}  // namespace
}  // namespace zorvik
