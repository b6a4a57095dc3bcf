// The legacy driver task on its own thread: the start waits for the set-up's result, a
// failed start ends at once; and the task in the real zorvik program on SIM and SIMP.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/main_frame.h"
#include "core/zorvik_app.h"
#include "drivers/legacy/legacy_test_support.h"
#include "testing/demo_process_fixture.h"
#include "platform/corelib/corelib.h"
#include "platform/win/clock.h"
#include "platform/win/corcomm_module.h"
#include "platform/win/process_mailbox.h"
#include "platform/win/waiter.h"

namespace zorvik {
namespace {

namespace fs = std::filesystem;
using test::LegacyTestDriver;

// Exercises the legacy driver task where threads and processes meet: first inside the test
// program, with the fixture's library as the driver, then in the ZORVIK_BINARY program with the
// simulators' shared objects. The in-process tests call StartTask(true), look at what the start
// left behind and, where it succeeded, call Finish before they read the test driver's records. The
// process tests lay out a project on disk, switch it to the legacy task through
// LegacyDemoSettings, wait for the start-up line and judge by output and tag values. Each of them
// ends the program with SIGTERM and expects exit code 0.
class LegacyTaskConcurrency : public test::LegacyTaskTest {};

TEST_F(LegacyTaskConcurrency, AFailedSetUpEndsTheStartAtOnceAndTheRegistrationOnce) {
  // The first list adds entry points to the test library, the second leaves some out. Without
  // QDrvClose the set-up fails, which is the failure this test needs.
  Library({}, {"QDrvClose"});
  auto task = std::make_unique<CLegacyDriverTask>(u"LEG", module_.get());
  // The helper thread below runs the clock forward in jumps of 100, so a limit counted on that
  // clock could expire before the thread had really ended.
  task->SetStopTimeout(kInfinite);
  ManualClock clock(5000);
  {
    ScopedClock scoped(clock);
    // The clock moves only once the start has stopped waiting and stops the thread (which
    // sleeps its Period on this clock): the wait ended without any time passing.
    std::atomic<bool> done{false};
    // Starts at 0 while the clock starts at 5000, so a helper that never saw the stop request
    // cannot pass the comparison at the end.
    std::atomic<std::uint32_t> tickWhenStopped{0};
    std::thread advance([&] {
      while (!task->IsStopRequested()) {
        // If the start returns without asking the thread to stop, the helper leaves here instead
        // of spinning for ever, and the tick stays 0.
        if (done) return;
        std::this_thread::yield();
      }
      // Must be read before the first Advance, or the helper's own jumps would be counted as
      // waiting time.
      tickWhenStopped = clock.TickCount();
      while (!done) clock.Advance(100);
    });
    EXPECT_FALSE(task->StartTask(true));
    // Has to be set before the join: the helper keeps advancing the clock until it sees this flag.
    done = true;
    advance.join();
    EXPECT_EQ(tickWhenStopped.load(), 5000u);
  }
  EXPECT_TRUE(task->HasStartFailed());
  EXPECT_EQ(task->GetTaskId(), -1);
  // A negative index means the name is not found, so the failed start has left no queue behind.
  EXPECT_LT(library_.Queues().FindByName(u"LEG"), 0);
  EXPECT_TRUE(LogHas("CEMessageBox (16) - Cannot find function qdrv_close in DLL."));
  EXPECT_EQ(CountInLog("Task 'LEG' is finishing"), 1);
}

TEST_F(LegacyTaskConcurrency, TheTaskStartsOnItsThreadAndFinishesCleanly) {
  // DriverType 0 makes this a standard driver, which uses the modem library; the SCCleanUp
  // expected at the end depends on it.
  WriteFileText(drv() / "LEG.ini", "[Info]\r\nDriverType=0\r\n");
  SheetData(test::MainSheetText({"R1\tA\ta1\t2\t1", "R2\tA\ta2\t2\t1"}));
  Library();
  // Empties the recorded calls so that the list read after Finish belongs to this task alone.
  ClearCorcommCalls();
  auto task = std::make_unique<CLegacyDriverTask>(u"LEG", module_.get());
  ASSERT_TRUE(task->StartTask(true));
  EXPECT_TRUE(task->HasStarted());
  // Can be read straight away because StartTask(true) returns only when the set-up on the other
  // thread has given its result.
  EXPECT_EQ(task->CycleState(), 1);
  // Both rows name station A, so they share one read group; the write group is the second.
  EXPECT_EQ(task->VirtualGroups().size(), 2u);
  task->Finish();
  EXPECT_EQ(LegacyTestDriver::Get().Count("QDrvClose"), 1);
  const std::vector<CorcommCall> calls = CorcommCalls();
  // An assertion rather than an expectation, since back() on an empty vector is undefined.
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().entry, "SCCleanUp");
  EXPECT_TRUE(LogHas("KTTaskExt::Thread 'LEG' exited!"));
  EXPECT_EQ(task->GetTaskId(), -1);
}

TEST_F(LegacyTaskConcurrency, TwoCallersForceWritingAtOnceEachGetTheAnswerToTheirOwnRequest) {
  // Far below the defaults of 200 and 100, so the task's thread comes round to the waiting
  // requests quickly.
  WriteFileText(coreSettings(), "[Driver]\r\nPeriod=5\r\nTimeSlice=5\r\n");
  Library({"QDrvGetType"});
  auto task = std::make_unique<CLegacyDriverTask>(u"LEG", module_.get());
  ASSERT_TRUE(task->StartTask(true));
  constexpr int kRequests = 5;
  std::atomic<int> wrong{0};
  // Each caller knows the one answer it must get. Were the answers handed to the wrong caller, 0
  // and -1 would change places and both sides would count it.
  const auto caller = [&](const CLegacyDriverTask::ForceWriteTexts& texts, std::int32_t expected) {
    // The tripled wait leaves room for a request that is held up behind the other caller's. The
    // counter is atomic because both threads add to it.
    for (int i = 0; i < kRequests; ++i)
      if (task->RequestForceWrite(texts, CLegacyDriverTask::kForceWriteWaitMs * 3) != expected) ++wrong;
  };
  // An address without a type answers -1 and writes nothing; the other writes its text.
  std::thread untyped(caller, CLegacyDriverTask::ForceWriteTexts{u"A", u"h", u"N1", u"x", u""}, -1);
  std::thread text(caller, CLegacyDriverTask::ForceWriteTexts{u"A", u"h", u"S2", u"two", u""}, 0);
  untyped.join();
  text.join();
  // The driver's list of writes is filled on the task's thread, so the thread has to end before
  // the list is compared.
  task->Finish();
  EXPECT_EQ(wrong.load(), 0);
  // Five equal entries show that no text write was lost or doubled and that the -1 requests for N1
  // never reached the driver.
  EXPECT_EQ(LegacyTestDriver::Get().writes, std::vector<std::string>(kRequests, "A/S2=3:two"));
}

// The demo's settings with the legacy driver task, and the drivers `from` replaced by `to`.
::testing::AssertionResult LegacyDemoSettings(const fs::path& file, const std::string& from, const std::string& to) {
  std::string settings = test::ReadFileText(file);
  // Only the first element names its type; the list's element type is deduced from it and {from,
  // to} is converted. The file is written after both replacements succeeded, so a missing text
  // leaves it as it was.
  for (const auto& [text, replacement] : {std::pair<std::string, std::string>{"EnableNewDriverTask=1",
                                                                              "EnableNewDriverTask=0"},
                                          {from, to}}) {
    const std::size_t at = settings.find(text);
    // Stops the test here, since otherwise the program would run with settings other than the ones
    // under test. Only the first occurrence is replaced.
    if (at == std::string::npos) return ::testing::AssertionFailure() << "no '" << text << "' in " << file;
    settings.replace(at, text.size(), replacement);
  }
  test::WriteFileText(file, settings);
  return ::testing::AssertionSuccess();
}

// The demo's simulators as legacy tasks in the real program.
class LegacyProcessConcurrency : public test::DemoProcessTest {};

TEST_F(LegacyProcessConcurrency, SimAndSimpStartBuildTheirGroupsAndFinish) {
  CopyDemo({}, "[OEM]\r\nSplashWndTime=0\r\n[LogDebug]\r\nCategory1=1\r\n");
  const fs::path built = fs::path(ZORVIK_BINARY).parent_path() / "Drv";
  fs::create_directories(temp_ / "bin" / "Drv");
  // SIM.ini is not in the list because the test writes its own below; SIMP keeps the one it was
  // built with.
  for (const char* name : {"SIM.so", "SIM.msg", "SIMP.so", "SIMP.ini", "SIMP.msg"})
    fs::copy_file(built / name, temp_ / "bin" / "Drv" / name);
  // SIM as a standard driver, which gets the modem library.
  test::WriteFileText(temp_ / "bin" / "Drv" / "SIM.ini", "[Info]\r\nDriverType=0\r\n[CommParamDefault]\r\nCOM=COM1\r\n");
  // Both drivers get the same main sheet, which is why both are expected to report 3 points.
  fs::copy_file(project() / "Config" / "SIM.QXM", project() / "Config" / "SIMP.QXM");
  // Count has to rise together with the added Task1 entry. The text spans a line break, so it is
  // found only where the file ends that line with a bare "\n".
  ASSERT_TRUE(LegacyDemoSettings(project() / "Demo.app", "Count=1\nTask0=1 SIM", "Count=2\nTask0=1 SIM\nTask1=1 SIMP"));

  std::unique_ptr<test::Zorvik> instance = Run({(project() / "Demo.app").string(), "/start:DRIVER"});
  ASSERT_TRUE(instance->WaitFor("Start-up: done")) << instance->Output();
  for (const char* text : {"Driver SIM SIM simulator 1.0 initialized !",
                           "Driver SIMP SIMP simulator (plain values) 1.0 initialized !",
                           "Driver SIM => 3 Point(s) in 'Main sheet of the simulator",
                           "Driver SIMP => 3 Point(s) in 'Main sheet of the simulator"})
    EXPECT_TRUE(instance->WaitFor(text)) << text << "\n" << instance->Output();
  instance->Signal(SIGTERM);
  EXPECT_EQ(instance->Wait(), 0);
  // Read after Wait, because the lines about the tasks' end are written while the program shuts
  // down.
  const std::string& output = instance->Output();
  // The spelling follows the log's own wording and must stay as it is for the search to match.
  for (const char* text : {"Task 'SIM' was finished sucessfully!", "Task 'SIMP' was finished sucessfully!",
                           "KTTaskExt::Thread 'SIM' exited!", "KTTaskExt::Thread 'SIMP' exited!"})
    EXPECT_NE(output.find(text), std::string::npos) << text << "\n" << output;
  EXPECT_EQ(output.find("Exception"), std::string::npos) << output;
  // A check for absence: if the wording here drifted from the program's, it would pass without
  // testing anything.
  EXPECT_EQ(output.find("Error initializating driver"), std::string::npos) << output;
}

// One simulator as the legacy task of a project of its own in the real program: worksheets
// read a ramp and a register, write the register, take the simulator's unsolicited reports,
// the main sheet's virtual group reads a ramp, and a driver command force-writes a register.
class LegacyDriverProcessConcurrency : public test::DemoProcessTest,
                                       public ::testing::WithParamInterface<const char*> {
 protected:
  // A worksheet reading on `trigger` (or writing on change with no trigger) at station Plant.
  static std::string Worksheet(const std::string& name, const std::string& trigger, const std::string& header,
                               const std::vector<std::string>& rows) {
    std::string text = "Worksheet\r\n" + name + "\r\n0\r\n" + std::to_string(rows.size()) + "\r\n";
    // Fourteen typed fields in fixed order. The sixth turns on writing on change: with an empty
    // trigger it is V1, with "BlinkSlow" it is V0.
    for (const std::string& field : {"T" + trigger, std::string("V0"), std::string("T"), std::string("T"),
                                     std::string("T"), std::string(trigger.empty() ? "V1" : "V0"), std::string("T"),
                                     std::string("T"), std::string("SPlant"), "S" + header, std::string("I0"),
                                     std::string("I0"), std::string("F0"), std::string("F0")})
      text += field + "\r\n";
    // The form feed divides the header fields from the rows.
    text += "\f";
    for (const std::string& row : rows) text += row + "\r\n";
    return text;
  }
  // The mailbox of the instance is found through its runtime folder.
  class RuntimeFolder {
   public:
    explicit RuntimeFolder(const fs::path& folder) {
      // The value is copied into a string at once, since the setenv that follows may invalidate
      // the pointer getenv returned.
      if (const char* saved = std::getenv("ZORVIK_RUNTIME_DIR")) m_saved = saved;
      setenv("ZORVIK_RUNTIME_DIR", folder.c_str(), 1);
    }
    ~RuntimeFolder() {
      // A variable that was set but empty counts as unset and is removed.
      if (m_saved.empty())
        unsetenv("ZORVIK_RUNTIME_DIR");
      else
        setenv("ZORVIK_RUNTIME_DIR", m_saved.c_str(), 1);
    }
    // A copy would restore the variable a second time, perhaps while the other object still needs
    // it.
    RuntimeFolder(const RuntimeFolder&) = delete;
    RuntimeFolder& operator=(const RuntimeFolder&) = delete;

   private:
    std::string m_saved;
  };
};

TEST_P(LegacyDriverProcessConcurrency, ValuesReportsVirtualReadsAndForceWritesGoThroughTheLegacyTask) {
  const std::string name = GetParam();
  CopyDemo({"SIM"}, "[OEM]\r\nSplashWndTime=0\r\n[LogDebug]\r\nCategory1=1\r\n");
  const fs::path built = fs::path(ZORVIK_BINARY).parent_path() / "Drv";
  fs::create_directories(temp_ / "bin" / "Drv");
  for (const char* extension : {".so", ".ini", ".msg"})
    fs::copy_file(built / (name + extension), temp_ / "bin" / "Drv" / (name + extension));
  const fs::path config = project() / "Config";
  test::WriteFileText(project() / "Database" / "tagl.txt",
                      test::ReadFileText(project() / "Database" / "tagl.txt") +
                          "Ramp Real\r\nEcho Real\r\nForceEcho Real\r\nSetpoint Real\r\nForceResult String\r\n"
                          "PushCount Real\r\nPushed Real\r\nMain Real\r\n");
  // Reads on each BlinkSlow change. Echo and ForceEcho read registers 1 and 2, which the later
  // steps write, so a write shows up as a tag value.
  test::WriteFileText(config / (name + "001.drv"),
                      Worksheet(name, "BlinkSlow", "",
                                {"TRamp\tBRAMP:0:100:1\tF\tF", "TEcho\tBREG:1\tF\tF", "TForceEcho\tBREG:2\tF\tF",
                                 "TPushCount\tBPUSH:PUSHED\tF\tF"}));
  // Without a trigger this sheet writes on change: setting Setpoint to 42.5 writes register 1,
  // which the first sheet reads back into Echo.
  test::WriteFileText(config / (name + "002.drv"), Worksheet(name, "", "", {"TSetpoint\tBREG:1\tF\tF"}));
  test::WriteFileText(config / (name + "003.drv"), Worksheet(name, "", "PUSHED", {"TPushed\tBRAMP:7:100:1\tF\tF"}));
  test::WriteFileText(config / (name + ".QXM"), "0\r\nmain\r\n\r\n\r\n\r\n\r\n\r\n0\r\n0\r\n0\r\n1\r\n"
                                                "Main\tPlant\tRAMP:0:1000:10\t0\t1\r\n");
  // For SIM the text is replaced by itself, so only the switch to the legacy task changes.
  ASSERT_TRUE(LegacyDemoSettings(project() / "Demo.app", "Task0=1 SIM", "Task0=1 " + name));

  std::unique_ptr<test::Zorvik> instance = Run({(project() / "Demo.app").string(), "/start:DRIVER"});
  ASSERT_TRUE(instance->WaitFor("Start-up: done")) << instance->Output();
  std::unique_ptr<test::Zorvik> watch =
      Run({"get", "Ramp", "Echo", "ForceEcho", "Pushed", "Main", "--every", "100"}, false);
  // A second value proves that reading goes on, where a single one could come from the first read
  // alone.
  EXPECT_TRUE(watch->WaitUntil(test::TwoValuesOf("Ramp"))) << "the worksheet's ramp\n" << watch->Output();
  EXPECT_TRUE(watch->WaitUntil(test::TwoValuesOf("Main"))) << "the virtual group's ramp\n" << watch->Output();
  EXPECT_TRUE(watch->WaitUntil(test::TwoValuesOf("Pushed"))) << "two unsolicited reports\n" << watch->Output();

  EXPECT_EQ(Terminal({"set", "Setpoint", "42.5"}).first, 0);
  EXPECT_TRUE(watch->WaitFor("Echo = 42.5\n")) << "written to register 1 and read back\n" << watch->Output();

  {
    const RuntimeFolder runtime(temp_ / "run");
    const std::u16string command = u"x\t" + Utf8ToUtf16(name) + u"\tPlant\t\tREG:2\t77\tForceResult\t";
    CopyData text;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(command.c_str());
    // Copies the UTF-16 text with its terminator as bytes. For SIM the command has 34 units, so 2
    // * 35 = 70 bytes are sent.
    text.bytes.assign(bytes, bytes + 2 * (command.size() + 1));
    // Waits twice the driver command's own limit, so that the program's answer can arrive before
    // this side gives up. A missing answer is an empty optional, which does not equal 0.
    EXPECT_EQ(SendProcessMessage(kMainWindowClass, MailboxMessage{UM_DRIVER_COMMAND, 0, 0, text},
                                 std::chrono::milliseconds(2 * kDriverCommandWaitMs)),
              std::optional<std::intptr_t>(0));
  }
  EXPECT_TRUE(watch->WaitFor("ForceEcho = 77\n")) << "force-written to register 2 and read back\n"
                                                  << watch->Output();
  // The pair holds the terminal's exit code and its output.
  EXPECT_EQ(Terminal({"get", "ForceResult"}), std::make_pair(0, std::string("ForceResult = 77\n")));
  watch->Signal(SIGTERM);
  watch->Wait();
  instance->Signal(SIGTERM);
  EXPECT_EQ(instance->Wait(), 0);
  const std::string& output = instance->Output();
  EXPECT_NE(output.find("Task '" + name + "' was finished sucessfully!"), std::string::npos) << output;
  EXPECT_EQ(output.find("Exception"), std::string::npos) << output;
}

INSTANTIATE_TEST_SUITE_P(Simulators, LegacyDriverProcessConcurrency, ::testing::Values("SIM", "SIMP"));

}  // namespace
}  // namespace zorvik
