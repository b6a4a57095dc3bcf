// The trend task in the real zorvik program on a copy of the demo project.
#include <gtest/gtest.h>

#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include "logic/logic_process_fixture.h"

namespace zorvik {
namespace {

using test::MissingInOrder;
using test::Zorvik;

class TrendProcessConcurrency : public test::DemoProcessTest {};

TEST_F(TrendProcessConcurrency, TheDemoTrendGroupReachesTheEngineWithItsTwoRowsAndFinishesInOrder) {
  CopyDemo({}, "[OEM]\r\nSplashWndTime=0\r\n");
  std::unique_ptr<Zorvik> instance = Run({(project() / "Demo.app").string(), "/start:BGTASK"});
  ASSERT_TRUE(instance->WaitFor("Start-up: done")) << instance->Output();
  const std::string group = "Task 'Trend': trend group 1 \"Tank levels\" has 2 tags (storage format 0)";
  ASSERT_TRUE(instance->WaitFor(group)) << instance->Output();
  instance->Signal(SIGTERM);
  EXPECT_EQ(instance->Wait(), 0);
  const std::string& output = instance->Output();
  EXPECT_EQ(MissingInOrder(output, {group, "Finishing all tasks...", "Task 'Alarm' is finishing",
                                    "Task 'Math' is finishing", "Thread 'Trend' is finishing...",
                                    "Task 'Trend' is finishing", "Task 'Trend' was finished sucessfully!",
                                    "All tasks was finished."}),
            "")
      << output;
  EXPECT_EQ(output.find("Task 'Trend': the alarms and trend history subsystem is not built yet"), std::string::npos);
  EXPECT_EQ(output.find("cannot be armed"), std::string::npos) << output;
}

}  // namespace
}  // namespace zorvik
