// A driver library that crashes or never returns, in the real zorvik program: the demo with
// its SIM driver replaced by the tests' driver, which takes its fault from the environment.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testing/demo_process_fixture.h"
#include "testing/test_files.h"

namespace zorvik {
namespace {

using test::Zorvik;

namespace fs = std::filesystem;

constexpr const char* kDriver = "TDRV";

class DriverProcessConcurrency : public test::DemoProcessTest {
 protected:
  void SetUp() override {
    CopyDemo({}, "[OEM]\r\nSplashWndTime=0\r\n");
    fs::create_directories(bin() / "Drv");
    fs::copy_file(fs::path(ZORVIK_TEST_DRIVERS_DIR) / "td_task.so", bin() / "Drv" / (std::string(kDriver) + ".so"));
    const fs::path config = project() / "Config";
    for (const auto& entry : fs::directory_iterator(config)) {
      const std::string name = entry.path().filename().string();
      if (!name.starts_with("SIM")) continue;
      // A worksheet's second line names the driver it belongs to.
      std::string sheet = test::ReadFileText(entry.path());
      if (const std::size_t line = sheet.find("\r\nSIM\r\n"); line != std::string::npos && line == sheet.find("\r\n"))
        sheet.replace(line + 2, 3, kDriver);
      test::WriteFileText(config / (kDriver + name.substr(3)), sheet);
      fs::remove(entry.path());
    }
    std::string app = test::ReadFileText(project() / "Demo.app");
    const std::size_t used = app.find("Task0=1 SIM");
    ASSERT_NE(used, std::string::npos);
    app.replace(used, 11, std::string("Task0=1 ") + kDriver);
    test::WriteFileText(project() / "Demo.app", app);
  }

  std::unique_ptr<Zorvik> RunWithFault(const std::string& fault) {
    return Run({(project() / "Demo.app").string(), "/start:DRIVER"}, true, {"ZORVIK_TEST_DRIVER_FAULT=" + fault});
  }

  // The last line of today's log file of the project.
  std::string LastLogLine() const {
    std::string last;
    for (const auto& entry : fs::directory_iterator(project() / "Log")) {
      if (!entry.path().filename().string().starts_with("Zorvik_")) continue;
      const std::string text = test::ReadFileText(entry.path());
      const std::size_t end = text.find_last_not_of('\n');
      if (end == std::string::npos) continue;
      const std::size_t begin = text.rfind('\n', end);
      last = text.substr(begin == std::string::npos ? 0 : begin + 1, end + 1 - (begin == std::string::npos ? 0 : begin + 1));
    }
    return last;
  }

  std::vector<fs::path> CrashDumps() const {
    std::vector<fs::path> dumps;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(project() / "Web" / "Dump", error))
      if (entry.path().filename().string().starts_with("Crash_")) dumps.push_back(entry.path());
    return dumps;
  }
};

TEST_F(DriverProcessConcurrency, ADriverThatCrashesEndsTheProcessWithALastLineNamingItsCallAndADump) {
  std::unique_ptr<Zorvik> instance = RunWithFault("crash-in-read");
  instance->Wait();
  EXPECT_EQ(instance->EndingSignal(), SIGSEGV) << instance->Output();
  const std::string expected = "Error: Fatal signal 11 (SIGSEGV, invalid memory access) in driver 'TDRV' call "
                               "QDrvReadGroupStart: the process ends (dump file ";
  const std::string last = LastLogLine();
  EXPECT_NE(last.find(expected), std::string::npos) << last << "\n" << instance->Output();
  EXPECT_NE(instance->Output().find(expected), std::string::npos) << "the terminal shows the error too";
  const std::vector<fs::path> dumps = CrashDumps();
  ASSERT_EQ(dumps.size(), 1U);
  EXPECT_NE(last.find(dumps.front().string()), std::string::npos) << last;
  const std::string dump = test::ReadFileText(dumps.front());
  EXPECT_NE(dump.find("Running: driver 'TDRV' call QDrvReadGroupStart"), std::string::npos) << dump;
  EXPECT_NE(dump.find("QDrvReadGroupStart+"), std::string::npos) << "the stack names the driver's function\n" << dump;
}

// The driver's read start never returns: the driver task's stop and the shut-down after a
// SIGTERM still end in time.
TEST_F(DriverProcessConcurrency, AStopAndASigtermEndInTimeWhileADriverCallNeverReturns) {
  constexpr long kBoundMs = 15000;
  for (const bool byCommand : {true, false}) {
    SCOPED_TRACE(byCommand ? "zorvik stop DRIVER" : "SIGTERM");
    std::unique_ptr<Zorvik> instance = RunWithFault("hang-in-read");
    ASSERT_TRUE(instance->WaitFor("Start-up: done")) << instance->Output();
    std::this_thread::sleep_for(std::chrono::seconds(2));  // the read start has begun and hangs
    if (byCommand) {
      const auto [code, output] = Terminal({"stop", "DRIVER"});
      EXPECT_EQ(code, 1) << output;  // the worker in the driver call was left behind
      EXPECT_TRUE(instance->WaitFor("Task 'TDRV' was finished sucessfully!")) << instance->Output();
      const long took =
          test::LoggedMilliseconds(instance->Output(), "Thread 'TDRV' is finishing",
                                   "Task 'TDRV' was finished sucessfully!");
      EXPECT_GE(took, 0) << instance->Output();
      EXPECT_LT(took, kBoundMs) << instance->Output();
    }
    instance->Signal(SIGTERM);
    EXPECT_EQ(instance->Wait(), 0) << instance->Output();
    const long took =
        test::LoggedMilliseconds(instance->Output(), "The run-time closes: signal SIGTERM",
                                 "Run-Time was finished successfully.");
    EXPECT_GE(took, 0) << instance->Output();
    EXPECT_LT(took, kBoundMs) << instance->Output();
    EXPECT_NE(instance->Output().find(
                  "Error: Driver TDRV: a driver call did not end within 10000 ms of the stop (QDrvReadGroupStart)"),
              std::string::npos)
        << instance->Output();
  }
}

// The stop runs off the UI thread: while it waits for the hung driver call, other terminal
// commands are answered, and a start of the task that stops gets a clear answer; a shut-down
// meanwhile waits for the stop rather than finishing the task again. The stop then says that
// it left a thread behind.
TEST_F(DriverProcessConcurrency, OtherCommandsAreAnsweredDuringALongStopThatThenSaysItGaveUpAThread) {
  test::WriteFileText(bin() / "Corvane32.ini", "[OEM]\r\nSplashWndTime=0\r\n[RuntimeTasks]\r\nTask0=DRIVER\r\n");
  std::unique_ptr<Zorvik> instance = RunWithFault("hang-in-read");
  ASSERT_TRUE(instance->WaitFor("Start-up: done")) << instance->Output();
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the read start has begun and hangs
  std::unique_ptr<Zorvik> stop = Run({"stop", "DRIVER"}, false);
  ASSERT_TRUE(instance->WaitFor("Thread 'TDRV' is finishing")) << instance->Output();
  // The stop waits 10 s for the driver call; the answers below come before that wait ends.
  constexpr const char* kWaitEnded = "a driver call did not end within 10000 ms of the stop";
  const auto [listed, table] = Terminal({"tasks"});
  EXPECT_EQ(listed, 0) << table;
  const std::size_t row = table.find("\nDRIVER ");
  ASSERT_NE(row, std::string::npos) << table;
  EXPECT_NE(table.substr(row, table.find('\n', row + 1) - row).find("Started"), std::string::npos)
      << "a task whose stop still finishes it still runs\n" << table;
  const auto [started, refusal] = Terminal({"start", "DRIVER"});
  EXPECT_EQ(started, 1) << refusal;
  EXPECT_NE(refusal.find("DRIVER is still stopping"), std::string::npos) << refusal;
  EXPECT_EQ(instance->Output().find(kWaitEnded), std::string::npos)
      << "the commands were answered only once the stop's wait was over\n" << instance->Output();
  instance->Signal(SIGTERM);
  EXPECT_EQ(stop->Wait(), 1) << stop->Output();
  EXPECT_EQ(stop->Output(), "zorvik: stopped DRIVER, but a thread that did not end in time was given up; the run-time "
                            "log says which\n");
  EXPECT_EQ(instance->Wait(), 0) << instance->Output();
  const std::string& output = instance->Output();
  const std::string finishing = "Task 'TDRV' is finishing";
  const std::size_t first = output.find(finishing);
  EXPECT_NE(first, std::string::npos) << output;
  EXPECT_EQ(output.find(finishing, first + 1), std::string::npos) << "the task is finished once\n" << output;
  EXPECT_NE(output.find(kWaitEnded), std::string::npos) << output;
}

}  // namespace
}  // namespace zorvik
