// The demo's scheduler sheet in the real zorvik program: its clock row moves the first tank's
// level each second while the pump runs, and its tag-change rows stop the pumps when the
// emergency stop is pressed; the terminal's get and set watch and press.
#include <gtest/gtest.h>

#include <signal.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "testing/demo_process_fixture.h"
#include "testing/eventually.h"

namespace zorvik {
namespace {

using test::Zorvik;

class SchedulerProcessConcurrency : public test::DemoProcessTest {
 protected:
  // Without the demo's math the pumps run only when told to, so what stops them is the
  // scheduler alone.
  void SetUp() override { CopyDemo({"math"}, "[OEM]\r\nSplashWndTime=0\r\n"); }
  void Set(const std::string& name, const std::string& value) const {
    const auto [code, output] = Terminal({"set", name, value});
    EXPECT_EQ(code, 0) << output;
  }
  // Asks the running instance for the tag until its value satisfies `holds`: each answer is a
  // fresh sample, so a slow machine misses no value window.
  bool Eventually(const std::string& name, const std::function<bool(double)>& holds) const {
    const std::string prefix = name + " = ";
    return test::Eventually([&] {
      const auto [code, output] = Terminal({"get", name});
      return code == 0 && output.starts_with(prefix) && holds(std::stod(output.substr(prefix.size())));
    });
  }
};

TEST_F(SchedulerProcessConcurrency, DemoSheetMovesTheLevelAndStopsThePumpsOnEmergency) {
  std::unique_ptr<Zorvik> instance = Run({(project() / "Demo.app").string(), "/start:BGTASK"});
  ASSERT_TRUE(instance->WaitFor("Start-up: done")) << instance->Output();

  Set("Pumps[0].Running", "1");
  EXPECT_TRUE(Eventually("Level[0]", [](double level) { return level >= 10; })) << "the clock row fills the tank";

  Set("Emergency", "1");
  EXPECT_TRUE(Eventually("Pumps[0].Running", [](double running) { return running == 0; }))
      << "the tag-change row stops the pump";

  instance->Signal(SIGTERM);
  EXPECT_EQ(instance->Wait(), 0);
  const std::string& output = instance->Output();
  EXPECT_NE(output.find("Task 'Sched' was finished sucessfully!"), std::string::npos) << output;
  EXPECT_EQ(output.find("SCHED:"), std::string::npos) << "no worksheet error\n" << output;
  EXPECT_EQ(output.find("Exception"), std::string::npos) << output;
}

}  // namespace
}  // namespace zorvik
