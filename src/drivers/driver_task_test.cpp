// The default driver task on real driver libraries (SIM and the tests' own): its settings,
// its start, the initialisation on its thread, and its finish.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/zorvik_app.h"
#include "drivers/driver_task.h"
#include "drivers/driver_task_test_support.h"
#include "drivers/drv_test_support.h"
#include "drivers/drv_work_items.h"
#include "platform/corelib/core_library.h"
#include "platform/corelib/corelib.h"
#include "platform/win/module_loader.h"
#include "platform/win/palvex_module.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

namespace fs = std::filesystem;
using test::DriverSheet;
using test::DriverTaskTest;
using test::Header;
using test::ReadTag;
using test::WriteTag;

// Each case writes the project options and the core settings first, as the constructor reads both,
// then checks the task without ever starting it. The first case leaves both files without entries,
// so its expected values are the defaults.
TEST_F(DriverTaskTest, ConstructionReadsItsSettings) {
  struct Case {
    std::string options;
    std::string core;
    std::u16string driver;
    std::u16string prefix;
    bool driverAndOpc, unsorted, dump;
    const char16_t* always;
    const char16_t* screen;
    int timeSlice, period, timeGc, sizeGc;
  };
  // The prefix is the driver name cut to five characters with its first letter raised: "simulator"
  // gives "Simul", "ab" gives "Ab" and "SIM" stays. UnsortedQXM=2 shows that a switch need not be
  // exactly 1 to count as on. A trigger naming an unknown tag falls back to its default, BlinkSlow
  // for the always trigger and BlinkFast for the screen trigger.
  const std::vector<Case> cases = {
      {"", "", u"simulator", u"Simul", false, false, false, u"BlinkSlow", u"BlinkFast", 10, 20, 300000, 5000},
      {"DriverAndOPC=1\r\nUnsortedQXM=2\r\nDumpDriverSheets=1\r\nMainDrvAlwaysTrigger=Level\r\n"
       "MainDrvScreenTrigger=NoSuchTag\r\n[Driver]\r\nTimeGCOfWriteExtended=5\r\nSizeToDoListGCOfWriteExtended=6\r\n",
       "[TimeSlice]\r\nDRIVER=7\r\n[Period]\r\nDRIVER=8\r\n", u"ab", u"Ab", true, true, true, u"Level", u"BlinkFast",
       7, 8, 5, 6},
      {"MainDrvAlwaysTrigger=NoSuchTag\r\nMainDrvScreenTrigger=Count\r\n", "", u"SIM", u"SIM", false, false, false,
       u"BlinkSlow", u"Count", 10, 20, 300000, 5000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.driver));
    // This closes and reopens the project, so it has to come before the task is constructed; a
    // task made earlier would have read the previous case's options.
    Options(c.options);
    WriteFileText(coreSettings(), c.core);
    CDriverTask task(c.driver);
    EXPECT_EQ(task.Prefix(), c.prefix);
    EXPECT_EQ(task.GetTaskName(), c.driver);
    EXPECT_EQ(task.RegisteredName(), u"Driver" + c.driver);
    EXPECT_EQ(task.Settings().driverAndOpc, c.driverAndOpc);
    EXPECT_EQ(task.Settings().unsortedQxm, c.unsorted);
    EXPECT_EQ(task.Settings().dumpDriverSheets, c.dump);
    TagAddressKey always{}, screen{}, second{};
    // Stops the case if a tag is missing. Otherwise two empty keys could compare equal below and
    // hide a trigger that was never resolved.
    ASSERT_NE(DBGetVar(always, c.always), 0);
    ASSERT_NE(DBGetVar(screen, c.screen), 0);
    ASSERT_NE(DBGetVar(second, u"Second"), 0);
    EXPECT_EQ(task.MainAlwaysTrigger(), always);
    EXPECT_EQ(task.MainScreenTrigger(), screen);
    EXPECT_EQ(task.SecondTag(), second);
    EXPECT_EQ(task.GetTimeSlice(), c.timeSlice);
    EXPECT_EQ(task.GetPeriod(), c.period);
    EXPECT_EQ(task.Settings().timeGcOfWriteExtended, c.timeGc);
    EXPECT_EQ(task.Settings().sizeToDoListGcOfWriteExtended, c.sizeGc);
    EXPECT_FALSE(task.CallbacksRefused());
    // Never started: its finish does nothing.
    task.Finish();
    EXPECT_FALSE(LogHas("Task '" + Utf16ToUtf8(c.driver) + "' is finishing"));
  }
  // Without the drivers' class the task manager gets no task.
  SetDriverTaskFactory(nullptr);
  EXPECT_EQ(MakeDriverTask(u"SIM"), nullptr);
  // Puts the factory back after the null one, so that the next line proves the installation itself
  // and not what SetUp left.
  InstallDriverTasks();
  EXPECT_NE(dynamic_cast<CDriverTask*>(MakeDriverTask(u"SIM").get()), nullptr);
}

// Settings -3 to 3 run against the levels: a higher setting gives a lower number, and level 6 is
// skipped between -3 (7) and -2 (5). Values outside that range come back unchanged, as -4 and 9
// do, and it is left to the later call that sets the priority to refuse them.
TEST(DriverPriority, SettingsMapToTheDevicesLevels) {
  const std::vector<std::pair<int, int>> map = {{-3, 7}, {-2, 5}, {-1, 4}, {0, 3}, {1, 2},
                                                {2, 1},  {3, 0},  {-4, -4}, {9, 9}};
  for (const auto& [setting, level] : map) EXPECT_EQ(DriverPriorityLevel(setting), level) << setting;
}

// The task under test, for the driver standard library stand-in below.
std::atomic<CDriverTask*> g_startingTask{nullptr};
// -1 means that the entry was never called, which keeps that case apart from a recorded 0
// (callbacks accepted) or 1 (refused).
std::atomic<int> g_refusedDuringStart{-1};
// Stands in for the library's version entry, and so runs in the middle of the task's start. It
// notes whether callbacks are refused at that moment; atomics carry the task pointer in and the
// answer out, as the start runs on the task's thread while the test waits.
void ObservingSetVersion(std::int32_t) {
  if (CDriverTask* task = g_startingTask.load()) g_refusedDuringStart = task->CallbacksRefused() ? 1 : 0;
}
// Only its address matters: the task finds the entry, and nothing is freed through it.
void NoFreeStrings() {}

// Runs the task on its own thread, unlike StartHere, which initialises it on the calling thread.
class DriverTaskConcurrency : public DriverTaskTest {
 protected:
  // Starts the task, lets its thread initialise, and waits for it.
  void StartAndWait(CDriverTask& task) {
    // A failed ASSERT leaves only this helper, not the test that called it. The tests therefore
    // check IsReady or the hosts themselves before they rely on the task.
    ASSERT_TRUE(task.StartTask(false));
    EXPECT_GE(task.GetTaskId(), 0);
    task.ResumeAndWait();
  }
};

TEST_F(DriverTaskConcurrency, StartsOnSimWithThreeHostsItsSheetsAndTheDriversOrder) {
  WriteFileText(coreSettings(), "[LogDebug]\r\nCategory1=1\r\n");
  Options("UnsortedQXM=1\r\n");
  CZorvikApp app;
  // Sheets 1 and 3; sheet 2 is a gap.
  WriteFileText(config() / "SIM001.drv", DriverSheet("SIM", Header("A", "H{1+2}"), {"TR1\tBREG:1\tF\tF"}));
  WriteFileText(config() / "SIM003.drv", DriverSheet("SIM", Header("A", "plain"), {"TR3\tBREG:3\tF\tF"}));
  // The ".tfc" asks for three simultaneous requests and five per station.
  std::string tfc = "COM1\r\n";
  for (int line = 2; line <= 37; ++line) tfc += "\r\n";
  WriteFileText(config() / "SIM.tfc", tfc + "3\r\n5\r\n");
  // The eleventh line, 3, is the number of main sheet lines. They are listed as REG:3, REG:1,
  // REG:2 on purpose, so that an order by address differs from the order of the file.
  WriteFileText(config() / "SIM.QXM", "0\r\nmain\r\n\r\n\r\n\r\n\r\n\r\n0\r\n0\r\n0\r\n3\r\n"
                                      "R3\tA\tREG:3\r\nR1\tA\tREG:1\r\nR2\tA\tREG:2\r\n");
  // Replaces the built-in module of this name for the test; TearDown registers the usual one
  // again.
  RegisterBuiltinModule(u"Palvex.dll", {{"DrvSetDriverTaskVersion", reinterpret_cast<void*>(&ObservingSetVersion)},
                                        {"DrvFreeStringPointers", reinterpret_cast<void*>(&NoFreeStrings)}});
  CDriverTask task(u"SIM");
  // Set before the start, or the version entry would find no task to ask, and cleared after it, so
  // that the entry never reaches a task that is gone.
  g_startingTask = &task;
  StartAndWait(task);
  g_startingTask = nullptr;
  // Callbacks were refused while the library was being set up and are accepted once the start is
  // over.
  EXPECT_EQ(g_refusedDuringStart.load(), 1);
  EXPECT_FALSE(task.CallbacksRefused());
  EXPECT_TRUE(task.HasDriverStandardLibrary());
  ASSERT_TRUE(task.IsReady()) << RunLog();

  ASSERT_EQ(task.Hosts().size(), 3u);
  EXPECT_EQ(task.SimultaneousRequestsMaximum(), 3);
  // The file asks for five per station, but a station cannot have more requests than there are in
  // total, so 5 is cut to 3.
  EXPECT_EQ(task.SimultaneousRequestsPerStation(), 3);
  std::vector<fs::path> copies;
  // Host 0 has a file of its own and the others run on copies, hence the start at 1. The paths are
  // collected now because Finish empties the host list, and the copies must be gone after it.
  for (std::size_t i = 1; i < task.Hosts().size(); ++i) {
    copies.push_back(Utf16ToUtf8(task.Hosts()[i]->FilePath()));
    EXPECT_TRUE(fs::exists(copies.back()));
    EXPECT_NE(task.Hosts()[i]->FilePath(), task.Hosts()[0]->FilePath());
  }
  EXPECT_EQ(task.CommSettings().taskId, task.GetTaskId());
  EXPECT_EQ(task.CommParameters().portIndex, 0);
  EXPECT_EQ(task.ConnectionSettings().taskId, task.GetTaskId());
  EXPECT_FALSE(task.InfoFlags().standardDriver);  // SIM.ini: DriverType=1
  EXPECT_EQ(task.Messages().at(3).substr(0, 11), u"The address");
  EXPECT_EQ(ApplicationDriverInfoText(), u"SIM simulator 1.0");
  EXPECT_TRUE(LogHas("Driver SIM SIM simulator 1.0 initialized!"));
  EXPECT_TRUE(LogHas("Driver priority set successful!"));

  // The count reaches up to the highest sheet number, so the gap is included: sheets 1 and 3 give
  // 3.
  EXPECT_EQ(task.GetSheetCountLoaded(), 3);
  // SheetPresent is indexed by the sheet's number, while GetSheetRowCount counts from 0. So [2]
  // and (1) both speak of the missing sheet 2, and (2) is sheet 3.
  EXPECT_EQ(task.SheetPresent()[1], 1);
  EXPECT_EQ(task.SheetPresent()[2], 0);
  EXPECT_EQ(task.GetSheetRowCount(1), 0);
  EXPECT_EQ(task.GetSheetRowCount(2), 1);
  EXPECT_EQ(task.SheetRecords().size(), 3u);
  // The braces are evaluated, so "H{1+2}" becomes "H3". The gap keeps an empty entry, which leaves
  // each header at its sheet's index.
  EXPECT_EQ(task.GroupHeaders(), (std::vector<std::u16string>{u"H3", u"", u"plain"}));

  ASSERT_EQ(task.MainSheet().lineCount, 3);
  EXPECT_EQ(task.MainSheet().loaded, 1);
  EXPECT_EQ(task.MainSheetOrder(), (std::vector<std::int32_t>{1, 2, 0}));  // REG:1, REG:2, REG:3
  EXPECT_EQ(task.MainSheet().lines[0].position, 2);

  // Finish has to undo the whole start: hosts, callbacks, task id, library, main sheet and the
  // copied files.
  task.Finish();
  EXPECT_TRUE(task.Hosts().empty());
  EXPECT_TRUE(task.CallbacksRefused());
  EXPECT_EQ(task.GetTaskId(), -1);
  EXPECT_FALSE(task.HasDriverStandardLibrary());
  EXPECT_EQ(task.MainSheet().lineCount, 0);
  for (const fs::path& copy : copies) EXPECT_FALSE(fs::exists(copy)) << copy;
  EXPECT_TRUE(LogHas("Task 'SIM' is finishing"));
}

// With a Period of ten minutes, only the trigger's message can start the first read, and only
// the host's return the second, which waits for the one host of station A.
TEST_F(DriverTaskConcurrency, ATriggerAndAFreedHostStartRequestsWithoutWaitingForThePeriod) {
  WriteFileText(coreSettings(), "[Period]\r\nDRIVER=600000\r\n");
  // The first field, the read trigger, is Count, where Header() has BlinkSlow. Only the test's own
  // write can then start a read, and both sheets ask for the same station A.
  const std::vector<std::string> header = {"TCount", "V0", "T", "T", "T", "V0", "T", "T", "SA", "S", "I0", "I0", "F0", "F0"};
  // SLOW keeps the host busy over many finish polls: the other sheet's read must wait.
  WriteFileText(config() / "SIM001.drv", DriverSheet("SIM", header, {"TR1\tBSLOW:20\tF0\tF0"}));
  WriteFileText(config() / "SIM002.drv", DriverSheet("SIM", header, {"TR2\tBSLOW:20\tF0\tF0"}));
  CDriverTask task(u"SIM");
  StartAndWait(task);
  ASSERT_TRUE(task.IsReady()) << RunLog();
  ASSERT_EQ(task.Hosts().size(), 1u);
  EXPECT_EQ(task.GetPeriod(), 600000);
  // One write fires both sheets' triggers at once, but there is a single host, so one read runs
  // and the other has to wait for it.
  WriteTag(u"Count", 1);
  // The result is left unused because the two checks below name the tag that did not arrive.
  test::Eventually([] { return ReadTag(u"R1") > 0 && ReadTag(u"R2") > 0; });
  EXPECT_GT(ReadTag(u"R1"), 0);
  EXPECT_GT(ReadTag(u"R2"), 0);
  task.Finish();
  EXPECT_TRUE(LogHas("Thread 'SIM' was finished successfully")) << RunLog();
}

// Neither worksheets nor a ".tfc" are required for a start. Without UnsortedQXM the main sheet
// also keeps the order of its file, REG:3 before REG:1, in contrast to the sorted case above.
TEST_F(DriverTaskConcurrency, WithoutSheetsOrFileOrderItStillInitialises) {
  WriteFileText(config() / "SIM.QXM", "0\r\nmain\r\n\r\n\r\n\r\n\r\n\r\n0\r\n0\r\n0\r\n2\r\n"
                                      "R3\tA\tREG:3\r\nR1\tA\tREG:1\r\n");
  CDriverTask task(u"SIM");
  StartAndWait(task);
  ASSERT_TRUE(task.IsReady()) << RunLog();
  EXPECT_EQ(task.GetSheetCountLoaded(), 0);
  EXPECT_TRUE(task.GroupHeaders().empty());
  // No ".tfc": SIM.ini's one request per station, one host.
  EXPECT_EQ(task.Hosts().size(), 1u);
  EXPECT_EQ(task.MainSheetOrder(), (std::vector<std::int32_t>{0, 1}));  // the file's order
  task.Finish();
}

// An unreadable main sheet is logged and left empty, but it does not fail the start: the task is
// still ready.
TEST_F(DriverTaskConcurrency, AMainSheetThatCannotBeReadLeavesNoMainSheet) {
  // Reading this process's memory from its start fails with an I/O error.
  fs::create_symlink("/proc/self/mem", config() / "SIM.QXM");
  CDriverTask task(u"SIM");
  StartAndWait(task);
  ASSERT_TRUE(task.IsReady());
  EXPECT_TRUE(LogHas("Task SIM: the main sheet cannot be read")) << RunLog();
  EXPECT_EQ(task.MainSheet().loaded, 0);
  EXPECT_EQ(task.MainSheet().lineCount, 0);
  EXPECT_EQ(task.MainSheet().disableExpression.size(), kEmptyExpressionSize);
  EXPECT_TRUE(task.MainSheetOrder().empty());
  task.Finish();
}

// The language folder holds the SIMP library under the name SIM.so, so the information text of a
// host tells which folder its library came from: "xx" for the first host, the plain driver folder
// for the copy behind the second.
TEST_F(DriverTaskConcurrency, LanguageFolderFirstAndCopiesFromTheDriverFolder) {
  WriteFileText(bin() / "Zorvik.ini", "[Language]\r\nCultureName=xx\r\n");
  fs::create_directories(drv() / "xx");
  fs::copy_file(drv() / "SIMP.so", drv() / "xx" / "SIM.so");
  WriteFileText(config() / "SIM.tfc", "COM1\r\n" + std::string(36, '\n') + "2\r\n");
  CDriverTask task(u"SIM");
  StartAndWait(task);
  ASSERT_EQ(task.Hosts().size(), 2u);
  EXPECT_EQ(task.Hosts()[0]->GetDriverInformationText(), u"SIMP simulator (plain values) 1.0");
  EXPECT_EQ(task.Hosts()[1]->GetDriverInformationText(), u"SIM simulator 1.0");
  task.Finish();
}

// Copies go to the temporary folder. Pointing TMPDIR at a folder that does not exist makes each
// copy fail, and the task then goes on with its first host and lowers both limits from 3 and 2 to
// 1.
TEST_F(DriverTaskConcurrency, CopiesThatCannotBeMadeLeaveOneHost) {
  WriteFileText(config() / "SIM.tfc", "COM1\r\n" + std::string(36, '\n') + "3\r\n2\r\n");
  const char* saved = std::getenv("TMPDIR");
  // The text is copied because setenv may invalidate what getenv returned; afterwards the old
  // pointer only tells whether the variable was set at all.
  const std::string previous = saved ? saved : "";
  setenv("TMPDIR", (projectFolder() / "no" / "such" / "folder").c_str(), 1);
  CDriverTask task(u"SIM");
  StartAndWait(task);
  // Restored before the first ASSERT, which could leave the test early and pass the broken folder
  // on to later tests.
  if (saved) setenv("TMPDIR", previous.c_str(), 1); else unsetenv("TMPDIR");
  ASSERT_TRUE(task.IsReady());
  EXPECT_EQ(task.Hosts().size(), 1u);
  EXPECT_EQ(task.SimultaneousRequestsMaximum(), 1);
  EXPECT_EQ(task.SimultaneousRequestsPerStation(), 1);
  task.Finish();
}

// One way for a start to fail, with the text that must appear in the log.
struct FailureCase {
  const char* name;
  std::string tfc;         // empty: none
  std::string library;     // the test driver copied in as TDRV.so; empty: none
  TestDriverConfig config;
  std::string message;     // what the task shows
};

class DriverTaskFailureConcurrency : public DriverTaskConcurrency,
                                     public ::testing::WithParamInterface<FailureCase> {};

// Whatever stage fails, the outcome is the same: not ready, marked as failed, no hosts left, and a
// request to be stopped that can only be logged, as the test has no main window.
TEST_P(DriverTaskFailureConcurrency, FailedStartUpIsShownAndAsksToBeStopped) {
  const FailureCase& c = GetParam();
  if (!c.tfc.empty()) WriteFileText(config() / "TDRV.tfc", c.tfc);
  // The test's own handle keeps the copy loaded, so the host gets the configured instance.
  void* driver = nullptr;
  if (!c.library.empty()) {
    fs::copy_file(fs::path(ZORVIK_TEST_DRIVERS_DIR) / (c.library + ".so"), drv() / "TDRV.so");
    // Gives error number 7 a text, which the OpenFails case expects to find in the task's message.
    WriteFileText(drv() / "TDRV.msg", "7;seven went wrong\r\n");
    driver = dlopen((drv() / "TDRV.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(driver, nullptr) << dlerror();
    // Configured before the start, because the driver is opened during it. The cast takes its type
    // from the declared function, so a changed signature carries over.
    reinterpret_cast<decltype(TestDriverConfigure)*>(dlsym(driver, "TestDriverConfigure"))(&c.config);
  }
  CDriverTask task(u"TDRV");
  StartAndWait(task);
  EXPECT_FALSE(task.IsReady());
  EXPECT_TRUE(task.HasStartFailed());
  EXPECT_TRUE(task.Hosts().empty());
  EXPECT_TRUE(LogHas(c.message)) << RunLog();
  EXPECT_TRUE(LogHas("Task DriverTDRV: its start-up failed and there is no main window to stop it"));
  // A task whose start failed was still started, so Finish does its work and logs it, unlike for
  // the task that was never started.
  task.Finish();
  EXPECT_TRUE(LogHas("Task 'TDRV' is finishing"));
  // Only after Finish, so that the configured instance stays loaded for as long as the task may
  // use it.
  if (driver != nullptr) dlclose(driver);
}

// Each "td_no" library lacks an entry that the start needs, and the message has to name that
// entry. The last case has its entries but fails to open with error 7. The name of a case becomes
// part of the test's name, so names must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, DriverTaskFailureConcurrency,
    ::testing::Values(
        FailureCase{"TfcWithoutPort", "COM\r\n", "", {}, "Error loading configuration file."},
        FailureCase{"NoLibrary", "", "", {}, "the library"},
        FailureCase{"NoOpen", "", "td_no_open", {}, "Cannot find function qdrv_open in DLL."},
        FailureCase{"NoClose", "", "td_no_close", {}, "Cannot find function qdrv_close in DLL."},
        FailureCase{"NoReadStart", "", "td_ex2_only", {}, "Cannot find function qdrv_read_group_start in DLL."},
        FailureCase{"NoReadFinish", "", "td_no_readfinish", {}, "Cannot find function qdrv_read_group_finish in DLL."},
        FailureCase{"NoWriteGroupFinish", "", "td_group_no_finish", {},
                    "Cannot find function qdrv_write_group_finish in DLL."},
        FailureCase{"NoWriteItemStart", "", "td_no_writeitemstart", {},
                    "Cannot find function qdrv_write_item_start in DLL."},
        FailureCase{"NoWriteItemFinish", "", "td_no_writeitemfinish", {},
                    "Cannot find function qdrv_write_item_finish in DLL."},
        FailureCase{"OpenFails", "", "td_full", TestDriverConfig{7, 1, 1, false, false, false},
                    "Error initializing driver TDRV : seven went wrong"}),
    [](const auto& info) { return std::string(info.param.name); });

// Both ways of lacking the library leave the task usable. If the version entry is missing, the
// whole library is dropped, even though its other entry was there.
TEST_F(DriverTaskConcurrency, DriverStandardLibraryWithoutItsVersionEntryIsReleased) {
  RegisterBuiltinModule(u"Palvex.dll", {{"DrvFreeStringPointers", reinterpret_cast<void*>(&NoFreeStrings)}});
  CDriverTask task(u"SIM");
  StartAndWait(task);
  EXPECT_FALSE(task.HasDriverStandardLibrary());
  EXPECT_EQ(task.FreeStringPointers(), nullptr);
  EXPECT_TRUE(LogHas("Error loading driver standard, file Palvex.dll could not be loaded"));
  // Windows error 127, procedure not found: the module exists but its entry does not.
  EXPECT_TRUE(LogHas("(Error Code: 0x7F)"));
  EXPECT_TRUE(task.IsReady());  // the task runs without it
  task.Finish();

  // The first task is finished by now, so the module can go; the second task then finds no module
  // of that name.
  UnregisterBuiltinModule(u"Palvex.dll");
  CDriverTask second(u"SIM");
  ASSERT_TRUE(second.StartTask(true));
  // Windows error 126, module not found.
  EXPECT_TRUE(LogHas("(Error Code: 0x7E)"));
  second.Finish();
}

// Each host loads a library file of its own and so has separate state; handing the headers to the
// first host alone would leave the second one's count at 0.
TEST_F(DriverTaskConcurrency, GroupHeadersAreEvaluatedAndHandedToEveryHost) {
  fs::copy_file(fs::path(ZORVIK_TEST_DRIVERS_DIR) / "td_group_headers.so", drv() / "HDR.so");
  WriteFileText(config() / "HDR.tfc", "COM1\r\n" + std::string(36, '\n') + "2\r\n");
  WriteFileText(config() / "HDR001.drv", DriverSheet("HDR", Header("A", "H{1+2}"), {"TR1\tBX\tF\tF"}));
  WriteFileText(config() / "HDR003.drv", DriverSheet("HDR", Header("A", "plain"), {"TR3\tBX\tF\tF"}));
  CDriverTask task(u"HDR");
  StartAndWait(task);
  ASSERT_EQ(task.Hosts().size(), 2u);
  for (const CDrvDLL::Ptr& host : task.Hosts()) {
    // The test's handle on the host's own instance of the library.
    void* library = dlopen(Utf16ToUtf8(FindModuleFile(host->FilePath())).c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    using CallsFn = std::int32_t(char16_t*, std::int32_t);
    char16_t headers[256] = {};
    // The entry returns the number of calls, which must be one for each host, and copies the
    // headers into the buffer.
    EXPECT_EQ(reinterpret_cast<CallsFn*>(dlsym(library, "GroupHeaderDriverCalls"))(headers, 256), 1);
    // Each header ends in a bar: "H3", then the empty one of the missing sheet 2, then "plain".
    EXPECT_EQ(std::u16string(headers), u"H3||plain|");
    // Gives back only the reference taken by the test; the host keeps its own.
    dlclose(library);
  }
  task.Finish();
}

// 100 lies outside the settings that map to a level, so it stays 100 and cannot be set. That is
// only logged, as a driver can work at the priority it already has.
TEST_F(DriverTaskConcurrency, APriorityThatNamesNoLevelIsTracedAndTheTaskGoesOn) {
  Options("[Priority]\r\nDRIVER=100\r\n");
  CDriverTask task(u"SIM");
  StartAndWait(task);
  EXPECT_TRUE(task.IsReady());
  EXPECT_TRUE(LogHas("Fail to set the driver priority"));
  EXPECT_FALSE(LogHas("Driver priority set successful!"));
  task.Finish();
}

// The letter before a cell gives its type. A row starting with X instead of T rejects sheet 2 and
// stops the loading there: sheet 1 stays, and sheet 3 is not read although it is well formed.
TEST_F(DriverTaskConcurrency, AWrongLetterEndsLoadingTheSheets) {
  WriteFileText(config() / "SIM001.drv", DriverSheet("SIM", Header("A", "one"), {"TR1\tBREG:1\tF\tF"}));
  // The header itself is in order; the wrong letter is in the body row below.
  std::vector<std::string> wrong = Header("A", "two");
  WriteFileText(config() / "SIM002.drv", DriverSheet("SIM", wrong, {"XR2\tBREG:2\tF\tF"}));
  WriteFileText(config() / "SIM003.drv", DriverSheet("SIM", Header("A", "three"), {"TR3\tBREG:3\tF\tF"}));
  CDriverTask task(u"SIM");
  StartAndWait(task);
  ASSERT_TRUE(task.IsReady());
  EXPECT_TRUE(LogHas("the worksheet is rejected")) << RunLog();
  EXPECT_EQ(task.GetSheetRowCount(0), 1);
  EXPECT_EQ(task.GetSheetRowCount(2), 0);  // never loaded
  EXPECT_EQ(task.GroupHeaders()[2], u"");
  task.Finish();
}

// Items built from the task's own records, as its dispatcher builds them, reach the tags.
TEST_F(DriverTaskConcurrency, ItsWorksheetRecordsServeReadAndUnsolicitedItems) {
  // The two last cells of a row are its scaling, a divisor and an addend: R2 reads 1230 / 10 = 123
  // and R3 reads 11 + 5 = 16. A divisor of 0 leaves the value undivided.
  WriteFileText(config() / "SIM001.drv", DriverSheet("SIM", Header("S1", "REG"),
                                                     {"TR1\tBREG:1\tF0\tF0", "TR2\tBREG:2\tF10\tF0", "TR3\tBREG:1\tF0\tF5"}));
  CDriverTask task(u"SIM");
  StartAndWait(task);
  ASSERT_TRUE(task.IsReady()) << RunLog();
  ASSERT_EQ(task.WorksheetCount(), 1);
  ASSERT_EQ(task.SheetLineCount(0), 3);
  EXPECT_EQ(SheetFieldText(*task.SheetRecord(0), kSheetHeader), u"REG");
  // There is one worksheet, so index 1 is past the end and yields null.
  EXPECT_EQ(task.SheetRecord(1), nullptr);
  EXPECT_FALSE(task.IsWritePending(0, 1));
  CDrvDLL& host = *task.Hosts().front();
  // A host has to be acquired before each piece of work. A failed ASSERT leaves only the lambda,
  // so the checks after the call still run.
  auto run = [&](const CDrvWorkItem& item) {
    ASSERT_TRUE(host.Acquire(60000));
    ASSERT_TRUE(host.RunWork(item));
  };
  TagAddressKey r1;
  ASSERT_EQ(DBGetVar(r1, u"R1"), 1);
  auto store = [&](const char16_t* address, double number) {
    run(CDrvWriteItemWork(u"S1", u"REG", address, -1, -1, nullptr, test::RealValue(number), nullptr, nullptr, &r1,
                          nullptr));
  };
  auto read = [](const char16_t* name) {
    TagAddressKey key;
    // Starts at -1, a value no tag here is expected to hold, so that a failed read shows up.
    double value = -1;
    EXPECT_EQ(DBGetVar(key, name), 1);
    CVReadDouble(key, value);
    return value;
  };
  store(u"REG:1", 11);
  store(u"REG:2", 1230);
  run(CDrvReadGroupWork(u"S1", u"REG", 0, task.SheetLineCount(0), task.SheetRecord(0), task.SheetItems(0)));
  EXPECT_EQ(read(u"Status"), 0);
  // Done flips with each completed read: 1 after this one, 0 after the unsolicited read below.
  EXPECT_EQ(read(u"Done"), 1);
  EXPECT_EQ(read(u"R1"), 11);
  EXPECT_EQ(read(u"R2"), 123);
  EXPECT_EQ(read(u"R3"), 16) << "register 1 again, plus 5";

  store(u"REG:1", 20);
  // Header and station arrive in lower case and still match "REG" and "S1". The same scaling
  // applies: 20 for R1 and 20 + 5 = 25 for R3.
  run(CDrvUnsolicitedReadWork(0, u"reg\ts1"));
  EXPECT_EQ(read(u"Done"), 0);
  EXPECT_EQ(read(u"R1"), 20);
  EXPECT_EQ(read(u"R3"), 25);
  task.Finish();
}

}  // namespace
}  // namespace zorvik
