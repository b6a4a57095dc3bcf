/*
 * Checks the task manager through real project files, a real CZorvikApp and its run log. One group
 * feeds [StartupTasks] sections and command arguments to ReadStartupList and compares the
 * resulting list; another checks how a driver entry yields a name. The remaining tests write a
 * project, start tasks by name with StartTask, look at the app's task pointers and at
 * IsTaskRunning, and read order and messages from the log. The fixture builds the app before the
 * test writes its project, so each test must write its sections before the StartTask call that
 * depends on them.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "core/core_test_support.h"
#include "core/stand_in_tasks.h"
#include "core/zorvik_app.h"
#include "platform/corelib/corelib.h"
#include "platform/win/clock.h"
#include "platform/win/module_loader.h"
#include "platform/win/process_mailbox.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

using Names = std::vector<std::u16string>;

// The list expected when the project gives none that counts: CheckWinCE=0 or Count=0. The order
// matters, since the vectors are compared element by element. VIEWER is not among the names; it is
// reported through startViewer instead.
const Names kFixed = {u"TCPSERVER", u"BGTASK", u"DRIVER", u"OPCCLIENT", u"OPCSERVER", u"TCPCLIENT", u"OPCUACLIENT", u"XDB"};

// One row of the rule table: the project section and arguments that go in, and the three fields of
// StartupList that must come out.
struct ListCase {
  const char* name;
  const char* startupSection;  // the [StartupTasks] lines
  Names arguments;
  Names expected;
  bool startViewer;
  // True only in the row with a /START: argument; a list taken from the project or the fixed list
  // leaves it false.
  bool requested;
};

// The keys are read from the highest index down. In the four-key row, Task3 gives DRIVER, Task2 is
// the viewer and sets startViewer, the empty Task1 is skipped and Task0 gives XDB; the viewer also
// needs TCPSERVER, which goes to the front, so the result is TCPSERVER, DRIVER, XDB. A name from a
// start argument keeps its case, as TcpClient shows, while names from the project are upper-cased.
const ListCase kListCases[] = {
    {"configured list ignored without CheckWinCE", "Count=2\r\nTask0=DRIVER\r\nTask1=BGTASK\r\nCheckWinCE=0\r\n", {},
     kFixed, true, false},
    {"configured list starts last key first", "Count=2\r\nTask0=DRIVER\r\nTask1=BGTASK\r\nCheckWinCE=1\r\n", {},
     {u"BGTASK", u"DRIVER"}, false, false},
    {"viewer in lower case puts TCPSERVER first", "Count=1\r\nTask0=viewer\r\nCheckWinCE=1\r\n", {}, {u"TCPSERVER"},
     true, false},
    {"empty keys skipped, names upper-cased",
     "Count=4\r\nTask0=xdb\r\nTask1=\r\nTask2=Viewer\r\nTask3=driver\r\nCheckWinCE=1\r\n", {},
     {u"TCPSERVER", u"DRIVER", u"XDB"}, true, false},
    {"TCPSERVER listed is not added twice", "Count=2\r\nTask0=TCPSERVER\r\nTask1=VIEWER\r\nCheckWinCE=1\r\n", {},
     {u"TCPSERVER"}, true, false},
    {"Count 0 gives the fixed list", "Count=0\r\nTask0=DRIVER\r\nCheckWinCE=1\r\n", {}, kFixed, true, false},
    {"keys past Count are not read", "Count=1\r\nTask0=XDB\r\nTask1=DRIVER\r\nCheckWinCE=1\r\n", {}, {u"XDB"}, false,
     false},
    {"an unknown name is kept for StartTask to refuse", "Count=1\r\nTask0=ALARMS\r\nCheckWinCE=1\r\n", {},
     {u"ALARMS"}, false, false},
    {"start argument wins over the project, the last one counts, prefix case ignored", "Count=1\r\nTask0=XDB\r\nCheckWinCE=1\r\n",
     {u"zorvik", u"/START:opcclient", u"demo.app", u"/start:TcpClient"}, {u"TcpClient"}, false, true},
};

class StartupListTest : public CoreTaskTest, public ::testing::WithParamInterface<ListCase> {};

// The rows hold only the lines inside [StartupTasks], so the section header must stay last in the
// text written before them.
TEST_P(StartupListTest, FollowsTheRules) {
  const ListCase& test = GetParam();
  WriteFileText(projectFile(), std::string("[Options]\r\nCorvaneVersion=1\r\n[StartupTasks]\r\n") + test.startupSection);
  const StartupList list = ReadStartupList(test.arguments);
  EXPECT_EQ(list.names, test.expected);
  EXPECT_EQ(list.startViewer, test.startViewer);
  EXPECT_EQ(list.requested, test.requested);
}

// Google Test accepts only letters, digits and underscores in a parameter name, so every other
// character of the row's name becomes an underscore. Two rows whose names differ only in such
// characters would end up with the same test name, which is not allowed.
INSTANTIATE_TEST_SUITE_P(Rules, StartupListTest, ::testing::ValuesIn(kListCases),
                         [](const auto& info) {
                           std::string name;
                           // The cast is needed because std::isalnum is undefined for negative
                           // values, which a plain char can hold.
                           for (char c : std::string(info.param.name)) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return name;
                         });

// Only the first blank separates, so "1 SIM TWO" gives "SIM TWO", and blanks around the name are
// dropped. The name is returned even when it is refused: "1 sub/driver" still yields "sub/driver",
// and IsSafeDriverName alone turns down slashes, backslashes, colons, double dots and the empty
// name.
TEST(DriverEntry, NameIsTheTextBehindTheFirstBlankAndMayNotLeaveTheDriverFolder) {
  const struct {
    std::u16string_view value;
    std::u16string_view name;
    bool safe;
  } cases[] = {
      {u"", u"", false},
      {u"NOBLANK", u"", false},
      {u"1 SIM", u"SIM", true},
      {u"1 SIM TWO", u"SIM TWO", true},
      {u"1   PADDED  ", u"PADDED", true},
      {u"1 ../../lib/evil", u"../../lib/evil", false},
      {u"1 sub/driver", u"sub/driver", false},
      {u"1 sub\\driver", u"sub\\driver", false},
      {u"1 C:driver", u"C:driver", false},
      {u"1 a..b", u"a..b", false},
  };
  for (const auto& test : cases) {
    const std::u16string name = DriverNameOfEntry(test.value);
    EXPECT_EQ(name, test.name) << Utf16ToUtf8(test.value);
    EXPECT_EQ(IsSafeDriverName(name), test.safe) << Utf16ToUtf8(test.value);
  }
}

// The task manager on a real project and core library; threads stay suspended (no wait)
// unless a test asks for the wait.
class TaskManagerTest : public CoreTaskTest {
 protected:
  // The app is a member and so already constructed when this runs; the short periods reach the
  // settings file after its constructor but before a test starts any task.
  void SetUp() override {
    CoreTaskTest::SetUp();
    // Tasks end within one short cycle.
    WriteFileText(coreSettings(), "[Period]\r\nSched=5\r\nTrend=5\r\nMath=5\r\nScript=5\r\nAlarm=5\r\nSIM=5\r\n");
  }
  // Runs after every test, including those that registered no SIM.DLL. The app is reset by hand
  // because as a member it would otherwise live until the fixture's destructor, which comes after
  // the base class has torn down.
  void TearDown() override {
    UnregisterBuiltinModule(u"SIM.DLL");
    app_.reset();
    CoreTaskTest::TearDown();
  }
  // Callers pass whole sections with their headers, since the text is put behind the [Options]
  // section.
  void Project(const std::string& sections) {
    WriteFileText(projectFile(), "[Options]\r\nCorvaneVersion=1\r\n" + sections);
  }

  // Declared before the app, so the factories exist when the app is constructed and are destroyed
  // after it.
  StandInTaskFactories standIns_;
  std::unique_ptr<CZorvikApp> app_ = std::make_unique<CZorvikApp>();
};

// Tests that start task threads or processes.
class TaskManagerConcurrency : public TaskManagerTest {};

// Task0 is empty and Task1 has no blank, so neither gives a name; Task2 fills slot 2, not the
// first free one; Task5 gets no slot although Count is 9.
TEST_F(TaskManagerConcurrency, DriverSlotsFollowTheKeyIndexAndAtMostFive) {
  RegisterBuiltinModule(u"SIM.DLL", {});
  Project("[UsedDrivers]\r\nCount=9\r\nTask0=\r\nTask1=NOBLANK\r\nTask2=1 SIM\r\nTask5=1 SIM\r\n");
  CZorvikApp& app = *app_;
  ASSERT_TRUE(app.StartTask(u"driver", true));
  for (int slot = 0; slot < kDriverSlots; ++slot) {
    EXPECT_EQ(app.m_driverTasks[slot] != nullptr, slot == 2) << slot;
    EXPECT_EQ(app.m_driverLibraries[slot] != nullptr, slot == 2) << slot;
    EXPECT_EQ(app.m_legacyDriverTasks[slot], nullptr);
  }
  EXPECT_EQ(app.m_driverTasks[2]->GetTaskName(), u"SIM");
  EXPECT_TRUE(app.m_driverTasks[2]->HasStarted());  // resumed and waited for
  EXPECT_TRUE(app.IsTaskRunning(u"DRIVER"));

  // A running driver task blocks every further DRIVER start, also for empty slots.
  Project("[UsedDrivers]\r\nCount=1\r\nTask0=1 SIM\r\n");
  // The start still reports success, although the new project's Task0 is not started; the null
  // slot 0 below shows that it was left alone.
  ASSERT_TRUE(app.StartTask(u"DRIVER", false));
  EXPECT_EQ(app.m_driverTasks[0], nullptr);

  // Stopping has to release the driver's library as well as its task.
  app.StopTask(u"DRIVER");
  EXPECT_FALSE(app.IsTaskRunning(u"DRIVER"));
  EXPECT_EQ(app.m_driverLibraries[2], nullptr);
  EXPECT_TRUE(LogHas("Task 'SIM' registered"));
}

// The switch moves the driver to the other pointer array. StartTask is asked to wait here too, yet
// the legacy thread must still be unstarted afterwards.
TEST_F(TaskManagerConcurrency, LegacyDriverTaskWhenTheNewOneIsOffAndItIsNotResumed) {
  RegisterBuiltinModule(u"SIM.DLL", {});
  Project("[UsedDrivers]\r\nCount=1\r\nTask0=1 SIM\r\n[Driver]\r\nEnableNewDriverTask=0\r\n");
  CZorvikApp& app = *app_;
  ASSERT_TRUE(app.StartTask(u"DRIVER", true));
  ASSERT_NE(app.m_legacyDriverTasks[0], nullptr);
  EXPECT_EQ(app.m_driverTasks[0], nullptr);
  EXPECT_FALSE(app.m_legacyDriverTasks[0]->HasStarted());
  app.StopTask(u"DRIVER");
  EXPECT_EQ(app.m_legacyDriverTasks[0], nullptr);
}

// Each entry fails on its own: NODRV has no library, ../SIM is refused by its name, and SIM still
// lands in slot 2. StartTask returns true despite the two failures.
TEST_F(TaskManagerConcurrency, MissingOrUnsafeDriverLibraryIsReportedAndTheOthersGoOn) {
  RegisterBuiltinModule(u"SIM.DLL", {});
  Project("[UsedDrivers]\r\nCount=3\r\nTask0=1 NODRV\r\nTask1=1 ../SIM\r\nTask2=1 SIM\r\n");
  CZorvikApp& app = *app_;
  ASSERT_TRUE(app.StartTask(u"DRIVER", false));
  EXPECT_EQ(app.m_driverTasks[0], nullptr);
  EXPECT_EQ(app.m_driverTasks[1], nullptr);
  EXPECT_NE(app.m_driverTasks[2], nullptr);
  EXPECT_TRUE(LogHas("CEMessageBox (16) - Cannot load " + (bin() / "Drv" / "NODRV.so").string() + "."));
  EXPECT_TRUE(LogHas("[UsedDrivers] Task1: the driver name \"../SIM\" names a folder; refused"));
  app.StopTask(u"DRIVER");
}

// This is where a name that ReadStartupList let through, such as ALARMS, is turned down.
TEST_F(TaskManagerTest, UnknownNameShowsTheMessageAndFails) {
  EXPECT_FALSE(app_->StartTask(u"ALARMS", false));
  EXPECT_TRUE(LogHas("CEMessageBox (16) - Invalid task name 'ALARMS'!"));
  EXPECT_FALSE(app_->IsTaskRunning(u"ALARMS"));
}

// One task name stands for seven tasks, each with its own pointer in the app.
TEST_F(TaskManagerConcurrency, BackgroundTasksStartInOrderAndStopTogether) {
  CZorvikApp& app = *app_;
  ASSERT_TRUE(app.StartTask(u"BgTask", true));
  EXPECT_NE(app.m_recipeTask, nullptr);
  EXPECT_NE(app.m_reportTask, nullptr);
  EXPECT_NE(app.m_schedulerTask, nullptr);
  EXPECT_NE(app.m_alarmTask, nullptr);
  EXPECT_NE(app.m_trendTask, nullptr);
  EXPECT_NE(app.m_mathTask, nullptr);
  EXPECT_NE(app.m_scriptTask, nullptr);
  // The alarm task has its window.
  EXPECT_NE(app.m_alarmTask->GetTaskWindow().GetWindow(), nullptr);
  const std::string log = RunLog();
  std::size_t at = 0;
  for (const char* task : {"Recipe", "Report", "Sched", "Alarm", "Trend", "Math", "Script"}) {
    // Each search begins where the previous task was found, so a task registered too early is not
    // found and the assertion names it.
    const std::size_t found = log.find(std::string("Task '") + task + "' registered", at);
    ASSERT_NE(found, std::string::npos) << task;
    at = found;
  }
  app.StopTask(u"BGTASK");
  EXPECT_FALSE(app.IsTaskRunning(u"BGTASK"));
  EXPECT_TRUE(LogHas("Task 'Script' was finished sucessfully!"));
}

// True from StartTask means that start-up may go on, not that the task runs; IsTaskRunning tells
// the two apart.
TEST_F(TaskManagerTest, DisabledNetworkStartsNoNetworkTaskButSucceeds) {
  CZorvikApp& app = *app_;
  app.m_networkDisabled = true;
  for (const char16_t* name : {u"TCPSERVER", u"TCPSERVERFLAG", u"TCPCLIENT", u"OPCUACLIENT"}) {
    EXPECT_TRUE(app.StartTask(name, false));
    EXPECT_FALSE(app.IsTaskRunning(name));
  }
}

// Starting the flag also brings up the server task, but stopping the flag leaves that task running
// until TCPSERVER is stopped by name.
TEST_F(TaskManagerConcurrency, StoppingTheServerFlagKeepsTheServerTask) {
  CZorvikApp& app = *app_;
  ASSERT_TRUE(app.StartTask(u"TCPSERVERFLAG", false));
  EXPECT_TRUE(app.IsTaskRunning(u"TCPSERVERFLAG"));
  app.StopTask(u"TCPSERVERFLAG");
  EXPECT_TRUE(app.IsTaskRunning(u"TCPSERVER"));
  EXPECT_FALSE(app.IsTaskRunning(u"TCPSERVERFLAG"));
  app.StopTask(u"TCPSERVER");
  EXPECT_FALSE(app.IsTaskRunning(u"TCPSERVER"));
  CVSetTCPServer(1);  // the switch is the core library's, which outlives the test
}

TEST_F(TaskManagerTest, WithoutTheOpcSupportLibrariesTheOpcUaClientIsNotStartedAndStartUpGoesOn) {
  // Static, so that the loader's lambda can count without a capture; it is set to zero again on
  // the next line because a repeated run of the test would keep the old count.
  static int initCalls = 0;
  initCalls = 0;
  // The counter goes up from zero, so the comparison is false at each call: the loader counts the
  // request and reports failure.
  SetOpcLibraryLoader({[] { return ++initCalls < 0; }, [] {}});
  EXPECT_TRUE(app_->StartTask(u"OPCUACLIENT", false));
  EXPECT_FALSE(app_->IsTaskRunning(u"OPCUACLIENT"));
  EXPECT_TRUE(LogHas("Task OPCUACLIENT is not started: the OPC support libraries cannot be initialised"));
  // Not remembered as initialised: the next start asks again.
  EXPECT_TRUE(app_->StartTask(u"OPCUACLIENT", false));
  EXPECT_EQ(initCalls, 2);
  // Takes the failing loader away again, so that it does not stay set with its counter after this
  // test.
  SetOpcLibraryLoader({});
}

TEST_F(TaskManagerTest, OpcServerNeedsTheComAllocator) {
  EXPECT_TRUE(app_->StartTask(u"OPCSERVER", false));
  EXPECT_FALSE(app_->IsTaskRunning(u"OPCSERVER"));
}

// Unlike a missing OPC library, a viewer that cannot be started makes StartTask fail.
TEST_F(TaskManagerConcurrency, ViewerFailsWithoutAViewerProgram) {
  EXPECT_FALSE(app_->StartTask(u"VIEWER", false));
  EXPECT_TRUE(LogHas("The viewer \"" + (bin() / "Ostrin.exe").string() + "\" cannot be started"));
}

// A stand-in viewer that appends its arguments, one a line, to a file beside it.
TEST_F(TaskManagerConcurrency, ViewerGetsItsArgumentsAndEachStartIsAProcessOfItsOwn) {
  const std::filesystem::path arguments = bin() / "viewer-arguments.txt";
  const std::filesystem::path viewer = bin() / "Ostrin.exe";
  // The script appends, so two starts leave two blocks in the file; printf repeats its format for
  // each argument and so writes one a line.
  WriteFileText(viewer, "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + arguments.string() + "'\n");
  // Without the execute permission the script could not be started as a program.
  std::filesystem::permissions(viewer, std::filesystem::perms::owner_all);
  Project("[TCP]\r\nPort=4321\r\n");
  ASSERT_TRUE(app_->StartTask(u"VIEWER", false));
  ASSERT_TRUE(app_->StartTask(u"viewer", true));

  // Each start logs its process: wait for both (this also reaps them).
  const std::string log = RunLog();
  const std::string started = "The viewer \"" + viewer.string() + "\" was started (process ";
  int processes = 0;
  for (std::size_t at = log.find(started); at != std::string::npos; at = log.find(started, at + 1)) {
    // The process number follows the searched text directly, and std::stoi stops at the first
    // character that is no digit.
    const pid_t pid = std::stoi(log.substr(at + started.size()));
    int status = 0;
    // Waiting for the process to end also makes sure that its arguments are written before the
    // file is read below.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ++processes;
  }
  EXPECT_EQ(processes, 2);
  // The port comes from the project's [TCP] section and the address from the project file's own
  // path; both starts must pass the same five arguments.
  const std::string expected = "/nosplash\n/noprogressbar\n/ds1:localhost\n/dsp:4321\n/url:file://" +
                               projectFile().string() + "\n";
  EXPECT_EQ(ReadFileText(arguments), expected + expected);
}

// The tasks are started in another order than the one expected at the end. The background tasks do
// not stop as a block: Report comes before Recipe, and the two TCP tasks and OPCUACLIENT finish
// between Alarm and Script.
TEST_F(TaskManagerConcurrency, FinishAllTasksFollowsTheFixedOrder) {
  RegisterBuiltinModule(u"SIM.DLL", {});
  Project("[UsedDrivers]\r\nCount=1\r\nTask0=1 SIM\r\n");
  CZorvikApp& app = *app_;
  for (const char16_t* name : {u"XDB", u"OPCCLIENT", u"OPCUACLIENT", u"TCPSERVER", u"TCPCLIENT", u"DRIVER", u"BGTASK"})
    ASSERT_TRUE(app.StartTask(name, false));
  ASSERT_TRUE(app.FinishAllTasks());  // no main frame: no close right to check
  const std::string log = RunLog();
  std::size_t at = log.find("Finishing all tasks...");
  ASSERT_NE(at, std::string::npos);
  for (const char* task : {"Report", "Recipe", "SIM", "Sched", "Alarm", "TCPClient", "TCPSERVER", "OPCUACLIENT",
                           "Script", "Math", "Trend", "OPCClient", "XDB"}) {
    const std::size_t found = log.find(std::string("Task '") + task + "' is finishing ...", at);
    ASSERT_NE(found, std::string::npos) << task;
    at = found;
  }
  EXPECT_NE(log.find("All tasks was finished.", at), std::string::npos);
  EXPECT_EQ(app.m_driverLibraries[0], nullptr);
}

// A stand-in viewer on its mailbox that is always busy and slow to answer: the stop asks it
// while the interval lasts on the process clock, then sends the last two messages.
class TaskManagerConcurrencyTest : public TaskManagerTest {};

TEST_F(TaskManagerConcurrencyTest, ViewerStopKeepsToItsIntervalWhenTheViewerStaysBusy) {
  // A runtime directory of the test's own, open to the owner alone; ZORVIK_RUNTIME_DIR names it
  // until the end of the test.
  const std::filesystem::path run = bin() / "run";
  std::filesystem::create_directories(run);
  std::filesystem::permissions(run, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
  ::setenv("ZORVIK_RUNTIME_DIR", run.c_str(), 1);
  ManualClock clock(1000);
  // Declared after the clock it refers to, so it is destroyed first.
  ScopedClock scoped(clock);
  // Guards the message list while the mailbox is open. The checks at the end read the list without
  // it, because the inner block has destroyed the mailbox by then.
  std::mutex lock;
  std::vector<std::uint32_t> received;
  std::atomic<bool> stopped{false};
  // The stop sleeps 100 ms between questions: time passes for it until it is done.
  std::thread time([&] {
    while (!stopped) {
      clock.Advance(100);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  {
    std::unique_ptr<ProcessMailbox> viewer =
        ProcessMailbox::Listen(u"QLViewerClass", [&](const MailboxMessage& message) -> std::intptr_t {
          std::lock_guard guard(lock);
          received.push_back(message.message);
          if (message.message == 0x658) clock.Advance(3000);  // every question takes 3 s
          return message.message == 0x658 ? 1 : 0;           // and it stays busy
        });
    ASSERT_TRUE(viewer);
    EXPECT_TRUE(app_->IsTaskRunning(u"VIEWER"));
    app_->StopViewer(true);
  }
  // Set only after StopViewer has returned: its sleeps need this thread to move the clock on.
  stopped = true;
  time.join();
  ::unsetenv("ZORVIK_RUNTIME_DIR");
  // At least 3100 ms a round: at most four rounds fit in the 10000 ms, then the last two.
  ASSERT_GE(received.size(), 4u);
  // Rounds can begin at about 0, 3100, 6200 and 9300 ms. Four rounds of two messages and the
  // closing pair make 10; the lower bound of 4 is one round and the pair.
  EXPECT_LE(received.size(), 10u);
  // Written as i + 2 < size rather than with a subtraction, which would wrap for an unsigned size
  // below 2.
  for (std::size_t i = 0; i + 2 < received.size(); ++i) EXPECT_EQ(received[i], i % 2 == 0 ? 0x658u : 0x659u) << i;
  EXPECT_EQ(std::vector<std::uint32_t>(received.end() - 2, received.end()), (std::vector<std::uint32_t>{0x590, 0x591}));
}

}  // namespace
}  // namespace zorvik
