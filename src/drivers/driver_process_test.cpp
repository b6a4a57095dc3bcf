// A driver library that crashes or never returns, in the real zorvik program: the demo with
// its SIM driver replaced by the tests' driver, which takes its fault from the environment.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "drivers/drv_dll.h"
#include "testing/demo_process_fixture.h"
#include "testing/eventually.h"
#include "testing/test_files.h"

namespace zorvik {
namespace {

using test::Zorvik;

namespace fs = std::filesystem;

constexpr const char* kDriver = "TDRV";
// A stop or shut-down that waits for a call left in the driver waits the call bound once, not
// once per step: it ends before a second bound would have passed, which leaves a loaded
// machine the rest of that second bound.
constexpr long kBoundMs = 2 * static_cast<long>(CDrvDLL::kCallBoundMs) - 1000;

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

  // The project's driver runs in the legacy driver task, or in the default one.
  void UseLegacyTask(bool legacy = true) {
    std::string app = test::ReadFileText(project() / "Demo.app");
    const std::size_t at = app.find("EnableNewDriverTask=");
    ASSERT_NE(at, std::string::npos);
    app.replace(at, 21, legacy ? "EnableNewDriverTask=0" : "EnableNewDriverTask=1");
    test::WriteFileText(project() / "Demo.app", app);
  }

  // The driver's faults from the environment; its journal file and the temporary folder (where
  // the copies of libraries go) are the test's own.
  std::unique_ptr<Zorvik> RunWithFault(const std::string& fault) {
    fs::create_directories(TemporaryFolder());
    return Run({(project() / "Demo.app").string(), "/start:DRIVER"}, true,
               {"ZORVIK_TEST_DRIVER_FAULT=" + fault, "ZORVIK_TEST_DRIVER_JOURNAL=" + JournalFile().string(),
                "TMPDIR=" + TemporaryFolder().string()});
  }
  fs::path JournalFile() const { return temp_.path() / "driver-journal.txt"; }
  fs::path TemporaryFolder() const { return temp_.path() / "tmp"; }
  // The driver's lines "<instance> open", "<instance> close", "<instance> hangs in a read" ...
  std::string Journal() const {
    std::error_code error;
    return fs::exists(JournalFile(), error) ? test::ReadFileText(JournalFile()) : std::string();
  }
  bool WaitForJournal(const std::string& text, int count = 1) const {
    return test::Eventually([&] {
      const std::string journal = Journal();
      int found = 0;
      for (std::size_t at = journal.find(text); at != std::string::npos; at = journal.find(text, at + 1)) ++found;
      return found >= count;
    });
  }
  // The folders of library copies in the test's temporary folder.
  std::vector<fs::path> CopyFolders() const {
    std::vector<fs::path> folders;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(TemporaryFolder(), error))
      if (entry.path().filename().string().starts_with("zorvik-drv-")) folders.push_back(entry.path());
    return folders;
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
// SIGTERM still end in time, in either driver task, and the log names the call.
TEST_F(DriverProcessConcurrency, AStopAndASigtermEndInTimeWhileADriverCallNeverReturns) {
  struct Row {
    bool legacy;
    bool byCommand;
    const char* named;  // the line that names the call left behind
  };
  const Row rows[] = {
      {false, true, "Error: Driver TDRV: a driver call did not end within 10000 ms of the stop (QDrvReadGroupStart)"},
      {false, false, "Error: Driver TDRV: a driver call did not end within 10000 ms of the stop (QDrvReadGroupStart)"},
      {true, true, "Warning: Task 'TDRV': its thread was given up while running the driver call QDrvReadGroupStart of "},
      {true, false, "Warning: Task 'TDRV': its thread was given up while running the driver call QDrvReadGroupStart of "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.legacy ? "legacy task, " : "driver task, ") +
                 (row.byCommand ? "zorvik stop DRIVER" : "SIGTERM"));
    UseLegacyTask(row.legacy);
    fs::remove(JournalFile());
    std::unique_ptr<Zorvik> instance = RunWithFault("hang-in-read");
    ASSERT_TRUE(instance->WaitFor("Start-up: done")) << instance->Output();
    ASSERT_TRUE(WaitForJournal("hangs in a read")) << instance->Output();
    if (row.byCommand) {
      const auto [code, output] = Terminal({"stop", "DRIVER"});
      EXPECT_EQ(code, 1) << output;  // the thread in the driver call was left behind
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
    const std::string& output = instance->Output();
    EXPECT_NE(output.find(row.named), std::string::npos) << output;
    EXPECT_EQ(output.find("the task's own code"), std::string::npos) << output;
    // The call, the library's own file and the bound that was waited.
    const std::string file = (bin() / "Drv" / "TDRV.so").string();
    EXPECT_NE(output.find("QDrvReadGroupStart of '" + file + (row.legacy ? "'" : "' did not answer within 10000 ms")),
              std::string::npos)
        << output;
    EXPECT_EQ(output.find("within 0 ms"), std::string::npos) << output;
    // The library's static objects were not destroyed under the call that is still inside.
    EXPECT_EQ(Journal().find("static objects destroyed"), std::string::npos) << Journal();
    EXPECT_NE(output.find("The run-time ends without the exit code of the libraries a driver call is still inside"),
              std::string::npos)
        << output;
    EXPECT_TRUE(CopyFolders().empty());
  }
}

// A start after a stop that gave up a call uses an instance of its own: the driver never sees a
// second open of the instance the call is still inside; the process then ends cleanly.
TEST_F(DriverProcessConcurrency, AStartAfterAGiveUpOpensAPrivateCopyNotTheInstanceTheCallIsIn) {
  for (const bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy task" : "driver task");
    UseLegacyTask(legacy);
    fs::remove(JournalFile());
    std::unique_ptr<Zorvik> instance = RunWithFault("hang-in-read");
    ASSERT_TRUE(instance->WaitFor("Start-up: done")) << instance->Output();
    ASSERT_TRUE(WaitForJournal("hangs in a read")) << instance->Output();
    EXPECT_EQ(Terminal({"stop", "DRIVER"}).first, 1);
    const auto [started, answer] = Terminal({"start", "DRIVER"});
    EXPECT_EQ(started, 0) << answer << instance->Output();
    ASSERT_TRUE(WaitForJournal("hangs in a read", 2)) << Journal() << instance->Output();
    EXPECT_TRUE(instance->WaitFor("a private copy")) << instance->Output();
    ASSERT_EQ(CopyFolders().size(), 1U) << instance->Output();
    const std::string journal = Journal();
    EXPECT_EQ(journal.find("second open"), std::string::npos) << journal;
    // Two opens, each of another instance.
    std::vector<std::string> opened;
    for (std::size_t at = journal.find(" open\n"); at != std::string::npos; at = journal.find(" open\n", at + 1))
      opened.push_back(journal.substr(journal.rfind('\n', at) + 1, at - journal.rfind('\n', at) - 1));
    ASSERT_EQ(opened.size(), 2U) << journal;
    EXPECT_NE(opened[0], opened[1]) << journal;
    instance->Signal(SIGTERM);
    EXPECT_EQ(instance->Wait(), 0) << instance->Output();
    EXPECT_EQ(Journal().find("static objects destroyed"), std::string::npos) << Journal();
    EXPECT_TRUE(CopyFolders().empty()) << "the copy went with the process";
  }
}

// A process killed with a private copy in use leaves its folder; the next start removes it.
TEST_F(DriverProcessConcurrency, TheCopiesAKilledProcessLeftAreRemovedAtTheNextStart) {
  std::unique_ptr<Zorvik> instance = RunWithFault("hang-in-read");
  ASSERT_TRUE(instance->WaitFor("Start-up: done")) << instance->Output();
  ASSERT_TRUE(WaitForJournal("hangs in a read")) << instance->Output();
  EXPECT_EQ(Terminal({"stop", "DRIVER"}).first, 1);
  EXPECT_EQ(Terminal({"start", "DRIVER"}).first, 0);
  ASSERT_TRUE(instance->WaitFor("a private copy")) << instance->Output();
  const std::vector<fs::path> left = CopyFolders();
  ASSERT_EQ(left.size(), 1U);
  instance->Signal(SIGKILL);
  instance->Wait();
  ASSERT_TRUE(fs::exists(left.front()));
  std::unique_ptr<Zorvik> next = RunWithFault("none");
  ASSERT_TRUE(next->WaitFor("Start-up: done")) << next->Output();
  EXPECT_FALSE(fs::exists(left.front())) << next->Output();
  EXPECT_NE(next->Output().find("that an earlier process left was removed"), std::string::npos) << next->Output();
  next->Signal(SIGTERM);
  EXPECT_EQ(next->Wait(), 0) << next->Output();
}

// An open that never returns holds up neither the start-up nor a SIGTERM beyond the bound, and
// the log names the call and the library's real file.
TEST_F(DriverProcessConcurrency, AnOpenThatNeverReturnsIsGivenUpWithinTheBoundAndNamed) {
  for (const bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy task" : "driver task");
    UseLegacyTask(legacy);
    fs::remove(JournalFile());
    std::unique_ptr<Zorvik> instance = RunWithFault("hang-in-open");
    ASSERT_TRUE(instance->WaitFor("Start-up: done")) << instance->Output();
    // The start-up waited for the open once, up to the call bound, not for a task's whole start.
    const long started = test::LoggedMilliseconds(instance->Output(), "Start-up: binding", "Start-up: done");
    EXPECT_GE(started, 0) << instance->Output();
    EXPECT_LT(started, kBoundMs) << instance->Output();
    const std::string expected = "QDrvOpen of '" + (bin() / "Drv" / "TDRV.so").string() +
                                 "' did not answer within 10000 ms";
    EXPECT_TRUE(instance->WaitFor(expected)) << instance->Output();
    EXPECT_TRUE(WaitForJournal("open"));
    instance->Signal(SIGTERM);
    EXPECT_EQ(instance->Wait(), 0) << instance->Output();
    const long took = test::LoggedMilliseconds(instance->Output(), "The run-time closes: signal SIGTERM",
                                               "Run-Time was finished successfully.");
    EXPECT_GE(took, 0) << instance->Output();
    EXPECT_LT(took, kBoundMs) << instance->Output();
    EXPECT_EQ(instance->Output().find("TDRV.DLL"), std::string::npos) << "no file that does not exist is named";
    EXPECT_EQ(Journal().find("static objects destroyed"), std::string::npos) << Journal();
  }
}

// A crash in the open or the close is named as the driver's call, in either task.
TEST_F(DriverProcessConcurrency, ACrashInTheOpenOrTheCloseIsNamedAsTheDriversCall) {
  struct Row {
    bool legacy;
    const char* fault;
    const char* call;
  };
  const Row rows[] = {{false, "crash-in-open", "QDrvOpen"},
                      {false, "crash-in-close", "QDrvClose"},
                      {true, "crash-in-open", "QDrvOpen"},
                      {true, "crash-in-close", "QDrvClose"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.legacy ? "legacy task, " : "driver task, ") + row.fault);
    UseLegacyTask(row.legacy);
    for (const fs::path& dump : CrashDumps()) fs::remove(dump);
    fs::remove(JournalFile());
    std::unique_ptr<Zorvik> instance = RunWithFault(row.fault);
    if (std::string(row.call) == "QDrvClose") {
      // The start-up may be done before the driver task came to its open: a close follows only
      // an open.
      ASSERT_TRUE(instance->WaitFor("Start-up: done")) << instance->Output();
      ASSERT_TRUE(WaitForJournal(" open\n")) << instance->Output();
      instance->Signal(SIGTERM);
    }
    instance->Wait();
    EXPECT_EQ(instance->EndingSignal(), SIGSEGV) << instance->Output();
    const std::string expected = std::string("in driver 'TDRV' call ") + row.call + ": the process ends (dump file ";
    EXPECT_NE(LastLogLine().find(expected), std::string::npos) << LastLogLine() << "\n" << instance->Output();
    EXPECT_EQ(CrashDumps().size(), 1U);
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
  ASSERT_TRUE(WaitForJournal("hangs in a read")) << instance->Output();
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
