// The legacy driver task on its own thread: the start waits for the set-up's result, a
// failed start ends at once; and the task in the real zorvik program on SIM and SIMP.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "drivers/legacy/legacy_test_support.h"
#include "logic/logic_process_fixture.h"
#include "platform/corelib/corelib.h"
#include "platform/win/clock.h"
#include "platform/win/corcomm_module.h"
#include "platform/win/waiter.h"

namespace zorvik {
namespace {

namespace fs = std::filesystem;
using test::LegacyTestDriver;

class LegacyTaskConcurrency : public test::LegacyTaskTest {};

TEST_F(LegacyTaskConcurrency, AFailedSetUpEndsTheStartAtOnceAndTheRegistrationOnce) {
  Library({}, {"QDrvClose"});
  auto task = std::make_unique<CLegacyDriverTask>(u"LEG", module_.get());
  task->SetStopTimeout(kInfinite);
  ManualClock clock(5000);
  {
    ScopedClock scoped(clock);
    // The clock moves only once the start has stopped waiting and stops the thread (which
    // sleeps its Period on this clock): the wait ended without any time passing.
    std::atomic<bool> done{false};
    std::atomic<std::uint32_t> tickWhenStopped{0};
    std::thread advance([&] {
      while (!task->IsStopRequested()) {
        if (done) return;
        std::this_thread::yield();
      }
      tickWhenStopped = clock.TickCount();
      while (!done) clock.Advance(100);
    });
    EXPECT_FALSE(task->StartTask(true));
    done = true;
    advance.join();
    EXPECT_EQ(tickWhenStopped.load(), 5000u);
  }
  EXPECT_TRUE(task->HasStartFailed());
  EXPECT_EQ(task->GetTaskId(), -1);
  EXPECT_LT(library_.Queues().FindByName(u"LEG"), 0);
  EXPECT_TRUE(LogHas("CEMessageBox (16) - Cannot find function qdrv_close in DLL."));
  EXPECT_EQ(CountInLog("Task 'LEG' is finishing"), 1);
}

TEST_F(LegacyTaskConcurrency, TheTaskStartsOnItsThreadAndFinishesCleanly) {
  WriteFileText(drv() / "LEG.ini", "[Info]\r\nDriverType=0\r\n");
  SheetData(test::MainSheetText({"R1\tA\ta1\t2\t1", "R2\tA\ta2\t2\t1"}));
  Library();
  ClearCorcommCalls();
  auto task = std::make_unique<CLegacyDriverTask>(u"LEG", module_.get());
  ASSERT_TRUE(task->StartTask(true));
  EXPECT_TRUE(task->HasStarted());
  EXPECT_EQ(task->CycleState(), 1);
  EXPECT_EQ(task->VirtualGroups().size(), 2u);
  task->Finish();
  EXPECT_EQ(LegacyTestDriver::Get().Count("QDrvClose"), 1);
  const std::vector<CorcommCall> calls = CorcommCalls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().entry, "SCCleanUp");
  EXPECT_TRUE(LogHas("KTTaskExt::Thread 'LEG' exited!"));
  EXPECT_EQ(task->GetTaskId(), -1);
}

// The demo's simulators as legacy tasks in the real program.
class LegacyProcessConcurrency : public test::DemoProcessTest {};

TEST_F(LegacyProcessConcurrency, SimAndSimpStartBuildTheirGroupsAndFinish) {
  CopyDemo({}, "[OEM]\r\nSplashWndTime=0\r\n[LogDebug]\r\nCategory1=1\r\n");
  const fs::path built = fs::path(ZORVIK_BINARY).parent_path() / "Drv";
  fs::create_directories(temp_ / "bin" / "Drv");
  for (const char* name : {"SIM.so", "SIM.msg", "SIMP.so", "SIMP.ini", "SIMP.msg"})
    fs::copy_file(built / name, temp_ / "bin" / "Drv" / name);
  // SIM as a standard driver, which gets the modem library.
  test::WriteFileText(temp_ / "bin" / "Drv" / "SIM.ini", "[Info]\r\nDriverType=0\r\n[CommParamDefault]\r\nCOM=COM1\r\n");
  fs::copy_file(project() / "Config" / "SIM.QXM", project() / "Config" / "SIMP.QXM");
  std::string settings = test::ReadFileText(project() / "Demo.app");
  for (const auto& [from, to] : {std::pair<std::string, std::string>{"EnableNewDriverTask=1", "EnableNewDriverTask=0"},
                                 {"Count=1\nTask0=1 SIM", "Count=2\nTask0=1 SIM\nTask1=1 SIMP"}}) {
    const std::size_t at = settings.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    settings.replace(at, from.size(), to);
  }
  test::WriteFileText(project() / "Demo.app", settings);

  std::unique_ptr<test::Zorvik> instance = Run({(project() / "Demo.app").string(), "/start:DRIVER"});
  ASSERT_TRUE(instance->WaitFor("Start-up: done")) << instance->Output();
  for (const char* text : {"Driver SIM SIM simulator 1.0 initialized !",
                           "Driver SIMP SIMP simulator (plain values) 1.0 initialized !",
                           "Driver SIM => 3 Point(s) in 'Main sheet of the simulator",
                           "Driver SIMP => 3 Point(s) in 'Main sheet of the simulator"})
    EXPECT_TRUE(instance->WaitFor(text)) << text << "\n" << instance->Output();
  instance->Signal(SIGTERM);
  EXPECT_EQ(instance->Wait(), 0);
  const std::string& output = instance->Output();
  for (const char* text : {"Task 'SIM' was finished sucessfully!", "Task 'SIMP' was finished sucessfully!",
                           "KTTaskExt::Thread 'SIM' exited!", "KTTaskExt::Thread 'SIMP' exited!"})
    EXPECT_NE(output.find(text), std::string::npos) << text << "\n" << output;
  EXPECT_EQ(output.find("Exception"), std::string::npos) << output;
  EXPECT_EQ(output.find("Error initializating driver"), std::string::npos) << output;
}

}  // namespace
}  // namespace zorvik
