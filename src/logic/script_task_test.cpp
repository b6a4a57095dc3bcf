/*
 * Runs the script task against real files in a temporary project and checks what it loads, which
 * scripts each cycle runs and what it leaves behind. Most tests write worksheets into the config
 * folder, start a RecordingScriptTask without a thread, call TaskMain by hand as one cycle each,
 * and call Finish. Files have to be written before StartTask, which does the loading. Loaded
 * entries share one numbering: 0 is the global procedures, 1 the start-up script, and worksheet n
 * is entry n + 1. The last test alone lets the task run on its own thread.
 */
#include "logic/script_task.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "logic/script_task_test_fixture.h"
#include "platform/corelib/corelib.h"
#include "platform/win/clock.h"
#include "platform/win/event.h"
#include "platform/win/wait.h"
#include "testing/captured_log.h"
#include "testing/test_files.h"
#include "util/scrambled_text_file.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

TEST_F(ScriptTaskTest, WorksheetFileNamesHaveFourDigits) {
  CScriptTask task;
  std::u16string path;
  // Only the last four digits of the number reach the name, so 12345 gives 2345, and smaller
  // numbers are padded with zeros.
  const std::pair<int, std::u16string> cases[] = {{1, u"script0001.ql"}, {12345, u"script2345.ql"}, {0, u"script0000.ql"}};
  for (const auto& [number, name] : cases) {
    task.GetSheetFileName(path, u"script", u".ql", number);
    EXPECT_EQ(path, APAppConfigPath(name)) << number;
  }
  // A prefix of seven characters or more names one file.
  task.GetSheetFileName(path, u"scripts", u".qlc", 3);
  // The number 3 passed above leaves no trace in the name.
  EXPECT_EQ(path, APAppConfigPath(u"scripts.qlc"));
}

// The count is the highest number found, not the number of files: worksheets 1 and 3 give 3, and a
// lone script0005.qlc raises it to 5 without any source beside it.
TEST_F(ScriptTaskTest, TheSheetCountIsTheHighestNumberOfSourceOrCompiledFile) {
  struct Case {
    const char* name;
    std::vector<std::string> files;
    int count;
    bool loggedLeftOut;
  };
  const Case cases[] = {
      {"no worksheets", {}, 0, false},
      {"worksheets 1 and 3", {"script0001.ql", "script0003.ql"}, 3, false},
      {"a compiled file alone", {"script0001.ql", "script0005.qlc"}, 5, false},
      {"global and start-up compiled files count for nothing", {"scriptrt.qlc", "scriptstartup.qlc"}, 0, false},
      {"a five-digit number is left out", {"script0002.ql", "script12345.ql"}, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Files left from the previous case would raise the count of this one.
    fs::remove_all(configFolder());
    fs::create_directories(configFolder());
    for (const std::string& file : c.files)
      WriteConfig(file, file.ends_with(".qlc") ? CompiledFile(file) : Sheet(u"f", u"1", u"src"));
    test::CapturedLog log;
    RecordingScriptTask task;
    ASSERT_TRUE(task.StartTask(false));
    EXPECT_EQ(task.GetSheetCountLoaded(), c.count);
    // The two extra entries are the global procedures and the start-up script, which exist even
    // when their files do not.
    EXPECT_EQ(task.Sources().size(), static_cast<std::size_t>(c.count) + 2);
    EXPECT_EQ(log.Has({u"script12345.ql", u"is above 9999", u"left out"}), c.loggedLeftOut);
    task.Finish();
  }
}

TEST_F(ScriptTaskTest, EveryEntryLoadsAndAMissingWorksheetIsAnEmptyEntry) {
  WriteConfig("scriptstartup.gql", Sheet(u"startup", u"", u"Dim started"));
  WriteConfig("script0001.ql", Sheet(u"first", u"Count > 1", u"Count = 0"));
  WriteConfig("script0003.ql", Sheet(u"third", u"1", u"Count = 3"));
  // With a folder under the name of worksheet 2 there is no file to read, yet the number must keep
  // its entry so that worksheet 3 stays at entry 4.
  fs::create_directories(configFolder() / "script0002.ql");  // a folder in its place
  test::CapturedLog log;
  RecordingScriptTask task;
  ASSERT_TRUE(task.StartTask(false));
  EXPECT_EQ(task.GetSheetCountLoaded(), 3);
  EXPECT_EQ(task.Sources(), (std::vector<std::u16string>{u"", u"Dim started", u"Count = 0", u"", u"Count = 3"}));
  // Entries without a file get the default language too, so all five agree.
  EXPECT_EQ(task.Languages(), std::vector<std::u16string>(5, u"VBScript"));
  // HeaderText counts worksheets from 0, without the two leading entries: index 0 here is entry 2
  // of Sources.
  EXPECT_EQ(task.HeaderText(0, 0), u"first");
  EXPECT_EQ(task.HeaderText(0, 1), u"Count > 1");
  EXPECT_EQ(task.HeaderText(1, 0), u"");
  EXPECT_EQ(task.HeaderText(1, 1), u"");
  EXPECT_EQ(task.GetSheetRowCount(1), 0);
  EXPECT_EQ(task.HeaderText(2, 1), u"1");
  // A gap in the numbers is normal and must not log anything.
  EXPECT_EQ(log.Count(), 0u) << Utf16ToUtf8(log.Text());
  task.Finish();
}

TEST_F(ScriptTaskTest, TheGlobalProceduresAreEntryZero) {
  {
    // The inner block ends the life of the file object before the task opens the same file.
    CScrambledTextFile file(true);
    ASSERT_TRUE(file.Open(configFolder() / "scriptrt.rtgql", CKELStdioFile::modeCreate | CKELStdioFile::modeWrite));
    file.WriteString(u"header\r\n1\r\n1\r\nC:\\P\\Config\\Lib.gql\r\n3\r\nSub Helper\r\nEnd Sub\r\n");
  }
  RecordingScriptTask task;
  ASSERT_TRUE(task.StartTask(false));
  // The source starts after the five header lines; the path among them comes back through
  // GlobalFiles instead.
  EXPECT_EQ(task.Sources()[0], u"Sub Helper\r\nEnd Sub\r\n");
  EXPECT_EQ(task.GlobalFiles().m_filePaths, std::vector<std::u16string>{u"C:\\P\\Config\\Lib.gql"});
  task.Finish();
}

TEST_F(ScriptTaskTest, AnEntryThatCannotBeLoadedStopsTheStartWithoutAMessageBox) {
  struct Case {
    const char* name;
    std::string file;
    std::string bytes;
    const char16_t* logged;
  };
  // Each case breaks one kind of entry: a worksheet, the start-up script or the global file. The
  // last one holds nothing but the UTF-16 byte order mark.
  const Case cases[] = {
      {"a worksheet with one number", "script0002.ql", Utf16Sheet(u"f\r\nScript\r\n12\r\n"), u"script0002.ql"},
      {"a start-up script with one number", "scriptstartup.gql", Utf16Sheet(u"f\r\nScript\r\n12\r\n"),
       u"scriptstartup.gql"},
      {"a global file shorter than its header", "scriptrt.rtgql", std::string("\xFF\xFE", 2), u"scriptrt.rtgql"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(configFolder());
    fs::create_directories(configFolder());
    // A good worksheet stands beside the bad file, so one bad entry is enough to stop the whole
    // start.
    WriteConfig("script0001.ql", Sheet(u"first", u"1", u"src"));
    WriteConfig(c.file, c.bytes);
    test::CapturedLog log;
    RecordingScriptTask task;
    EXPECT_FALSE(task.StartTask(true));
    // A failed start must leave neither a registration nor a thread, although a thread was asked
    // for.
    EXPECT_EQ(task.GetTaskId(), -1);
    EXPECT_FALSE(task.Threaded());
    EXPECT_TRUE(log.Has({c.logged})) << Utf16ToUtf8(log.Text());
    EXPECT_TRUE(log.Has({u"Task 'Script' does not start"}));
    EXPECT_FALSE(LogHas("CEMessageBox"));
  }
}

TEST_F(ScriptTaskTest, TheCycleTurnsOverTheTaskScriptsWithinItsTimeSlice) {
  struct Case {
    const char* name;
    const char16_t* timeSlice;
    std::uint32_t startTick;
    std::uint32_t runMs;
    std::vector<std::vector<int>> cycles;  // the scripts each cycle runs
  };
  // With a slice of 30 and 20 ms per script, 20 ms have passed after script 0, so script 1 still
  // runs; at 40 ms the cycle ends. The next cycle runs script 2 and stops there with time left,
  // because a cycle does not go past the last script. In the wrapping case the first script moves
  // the clock from 0xFFFFFFF0 to 4, which is below the start, so the other two run as well; the
  // next cycle starts at 44 and stops after one.
  const Case cases[] = {
      {"a time slice of 0 runs all in every cycle", u"0", 1000, 50, {{0, 1, 2}, {0, 1, 2}}},
      {"a time slice shorter than one script runs one per cycle", u"10", 1000, 20, {{0}, {1}, {2}, {0}}},
      {"two scripts fit in the slice", u"30", 1000, 20, {{0, 1}, {2}, {0, 1}}},
      {"a tick count that wraps counts as time left", u"10", 0xFFFFFFF0u, 20, {{0, 1, 2}, {0}}},
  };
  for (int number : {1, 2, 3}) WriteConfig("script000" + std::to_string(number) + ".ql", Sheet(u"f", u"1", u"src"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetTimeSlice(c.timeSlice);
    ManualClock clock(c.startTick);
    // Clock and scope are declared before the task, so the task is destroyed first, while the
    // clock it points to still exists.
    ScopedClock scoped(clock);
    RecordingScriptTask task;
    task.clock = &clock;
    task.runMs = c.runMs;
    ASSERT_TRUE(task.StartTask(false));
    for (const std::vector<int>& expected : c.cycles) {
      task.runs.clear();
      task.TaskMain();
      EXPECT_EQ(task.runs, expected);
    }
    task.Finish();
  }
}

TEST_F(ScriptTaskTest, AnExceptionInACycleIsRecordedAndTheNextCycleGoesOn) {
  for (int number : {1, 2, 3}) WriteConfig("script000" + std::to_string(number) + ".ql", Sheet(u"f", u"1", u"src"));
  SetTimeSlice(u"0");
  RecordingScriptTask task;
  // The script is recorded before it throws, so 1 appears in `runs` although it fails.
  task.throwing = {1};
  ASSERT_TRUE(task.StartTask(false));
  task.TaskMain();
  EXPECT_EQ(task.runs, (std::vector<int>{0, 1}));
  EXPECT_TRUE(LogHas("An exception was generated by the SCRIPT module."));
  EXPECT_TRUE(LogHas("Event 6: An exception was generated by the SCRIPT module."));
  // The exception also leaves a file in the dump folder; fs::is_empty throws if that folder is
  // missing, which fails the test too.
  EXPECT_FALSE(fs::is_empty(projectFolder() / "Web" / "Dump"));
  // The script that failed does not hold up the others.
  task.runs.clear();
  task.TaskMain();
  // The turn had already moved past script 1 when it threw; otherwise this cycle would start with
  // 1 again and script 2 would never run.
  EXPECT_EQ(task.runs, (std::vector<int>{2}));
  task.runs.clear();
  task.TaskMain();
  EXPECT_EQ(task.runs, (std::vector<int>{0, 1}));
  task.Finish();
}

TEST_F(ScriptTaskTest, MessagesGetTheDefaultHandling) {
  RecordingScriptTask task;
  ASSERT_TRUE(task.StartTask(false));
  // Without the e-mail and FTP settings object the reload messages are no different.
  for (std::uint32_t id : {1024u, UM_SCR_EMAIL_RELOAD, UM_SCR_FTP_RELOAD, 2000u}) {
    // Each id is tried twice: handed straight to TaskProc, and queued for the cycle below to take
    // out.
    EXPECT_EQ(task.TaskProc(0, id, 1, 2), 0) << id;
    TaskMessage message;
    CVMakeMessage(message, task.GetTaskId(), id, 1, 2, 0, 0);
    ASSERT_NE(CVGenerateMessage(message, task.GetTaskId()), 0);
  }
  task.TaskMain();
  // One cycle empties the whole queue, here four messages.
  EXPECT_EQ(CVGetNumMessages(task.GetTaskId()), 0);
  task.Finish();
}

TEST_F(ScriptTaskTest, FinishDeletesFlaggedAndTemporaryCompiledFilesThenEndsTheRegistration) {
  WriteConfig("script0001.ql", Sheet(u"f", u"1", u"src"));
  // script0002.qlc has no source, but it raises the sheet count to 2, which makes entry 3 exist
  // for the flag below.
  for (const char* name : {"scriptrt.qlc", "scriptstartup.qlc", "script0001.qlc", "script0002.qlc"})
    WriteConfig(name, CompiledFile(name));
  test::TempFolder temporary;
  test::WriteFileText(temporary / "script1234.tmp", "compiled");
  test::WriteFileText(temporary / "kept.qlc", "compiled");

  RecordingScriptTask task;
  ASSERT_TRUE(task.StartTask(false));
  // Finish resets the task's id to -1, so the old one is kept to address the queue afterwards.
  const int taskId = task.GetTaskId();
  task.FlagForDeletion(0);
  task.FlagForDeletion(3);
  // The last argument marks the file as temporary. Finish deletes this one and keeps the file
  // recorded with false, while script0001.qlc stays because entry 2 is not flagged.
  task.RecordCompiledFile(2, Wide(temporary / "script1234.tmp"), true);
  task.RecordCompiledFile(1, Wide(temporary / "kept.qlc"), false);
  task.Finish();

  EXPECT_FALSE(fs::exists(configFolder() / "scriptrt.qlc"));
  EXPECT_TRUE(fs::exists(configFolder() / "scriptstartup.qlc"));
  EXPECT_TRUE(fs::exists(configFolder() / "script0001.qlc"));
  EXPECT_FALSE(fs::exists(configFolder() / "script0002.qlc"));
  EXPECT_FALSE(fs::exists(temporary / "script1234.tmp"));
  EXPECT_TRUE(fs::exists(temporary / "kept.qlc"));
  EXPECT_EQ(task.GetTaskId(), -1);
  // The queue is gone.
  TaskMessage message;
  CVMakeMessage(message, taskId, 1024, 0, 0, 0, 0);
  EXPECT_EQ(CVGenerateMessage(message, taskId), 0);
  EXPECT_TRUE(LogHas("scriptrt.qlc deleted"));
  EXPECT_TRUE(LogHas("Task 'Script' was finished sucessfully!"));
}

TEST_F(ScriptTaskTest, StartUpCreatesTheScriptTaskOnceInstalled) {
  // The factory is shared by the process, so the test clears it first and again at the end,
  // leaving nothing installed for other tests.
  SetScriptTaskFactory(nullptr);
  EXPECT_EQ(MakeScriptTask(), nullptr);
  InstallScriptTask();
  EXPECT_NE(dynamic_cast<CScriptTask*>(MakeScriptTask().get()), nullptr);
  SetScriptTaskFactory(nullptr);
}

// The task on its own thread, which goes on whether or not COM can be initialised there.
class ScriptTaskConcurrency : public ScriptTaskTest {};

TEST_F(ScriptTaskConcurrency, TheTaskRunsOnItsThreadAndFinishesInOrder) {
  WriteConfig("script0001.ql", Sheet(u"f", u"1", u"src"));
  ASSERT_NE(CVWritePrivateProfileString(u"Period", u"Script", u"1", APCorvane32INI().c_str()), 0);
  RecordingScriptTask task;
  ASSERT_TRUE(task.StartTask(true));
  EXPECT_TRUE(task.Threaded());
  task.ResumeAndWait();
  while (!task.HasStarted() && !task.HasStartFailed()) SleepFor(1);
  // The wait above also ends on a failed start, so this check tells the two outcomes apart.
  EXPECT_TRUE(task.HasStarted());
  task.Finish();
  EXPECT_FALSE(task.Threaded());
  // The log is read after Finish, when the thread has written its last line.
  const std::string log = RunLog();
  const std::size_t finishing = log.find("Task 'Script' is finishing");
  const std::size_t finished = log.find("Task 'Script' was finished sucessfully!");
  // A missing text gives npos, the largest value, which could satisfy the comparison below; both
  // positions are therefore checked first.
  ASSERT_NE(finishing, std::string::npos);
  ASSERT_NE(finished, std::string::npos);
  EXPECT_LT(finishing, finished);
  EXPECT_NE(log.find("KTTaskExt::Thread 'Script' exited!"), std::string::npos);
}

}  // namespace
}  // namespace zorvik
