/*
 * Checks the script task from the generated source to the running engine: the layout of that
 * source, the way back from an engine line to a script line, which task scripts run, and what
 * happens when the engine fails or is stopped. The first tests feed texts through SetLoaded and
 * call BuildScriptSource, with no engine involved. The later ones write worksheets and go through
 * StartTask, StartScriptEngine and RunTaskScript in that order, since the procedures are looked up
 * only after the engine has started. The last test leaves this to the task's own thread.
 */
#include <thread>

#include "logic/script_task_test_fixture.h"
#include "platform/win/module_loader.h"
#include "util/scrambled_text_file.h"

namespace zorvik {
namespace {

class ScriptEngineTaskTest : public ScriptTaskTest {
 protected:
  static std::u16string Repeat(std::u16string_view text, int count) {
    std::u16string result;
    for (int i = 0; i < count; ++i) result += text;
    return result;
  }
};

// The debug header takes 8 lines, its first line and the 7 in rest, and the "Ln" numbers count
// from the line after it. The section starts are the lines of the "Ln" markers. An empty task
// script keeps its marker and its place in the section starts, so group numbers stay in step with
// the worksheets.
TEST_F(ScriptEngineTaskTest, TheGeneratedSourceJoinsTheCompiledTextsBehindItsDebugHeader) {
  RecordingScriptTask task;
  const std::u16string configFolder = APGetAppConfigPath();
  // The texts are the global procedures, the start-up script and three task scripts, the second of
  // them empty. The next list gives the zero-based line at which each global file begins.
  task.SetLoaded({u"Sub A\nEnd Sub\nSub B\nEnd Sub\n", u"Dim s\ns = 1\n", u"Tags(\"Count\") = 1", u"", u"x = 2\n"}, {0, 2},
                 {u"C:\\P\\a.gql", configFolder + u"b.gql"});
  task.BuildScriptSource();
  const std::u16string rest =
      u"'*** line;OffSet;Object+1;Command+1;OriginType;File\n"
      u"'*** 2;-1;0;0;3;C:\\P\\A.GQL\n"
      u"'*** 4;-1;0;0;3;B.GQL\n"
      u"'*** 8;0;0;0;4;ScriptStartup.gql\n"
      u"'*** 13;1;0;0;5;SCRIPT0001.ql\n"
      u"'*** 17;1;0;0;5;SCRIPT0002.ql\n"
      u"'*** 18;1;0;0;5;SCRIPT0003.ql\n";
  const std::u16string body =
      u"'Ln:1 - Global Procedure\nOption Explicit\nSub A\nEnd Sub\nSub B\nEnd Sub\n\n"
      u"'Ln:8 - StartUp Script\nDim s\ns = 1\n\n\n"
      u"'Ln:13 - Task Script 0001\nSub Script0001\nTags(\"Count\") = 1\nEnd Sub\n"
      u"'Ln:17 - Empty Script (Id: 3)\n"
      u"'Ln:18 - Task Script 0003\nSub Script0003\nx = 2\nEnd Sub\n";
  // The first header line carries the number of characters in the header lines that follow it, so
  // rest has to be complete before this line is formatted.
  const std::u16string expected =
      FormatWide(u"'*** Vantor Debug Header Start ***;8;%d;Script Worksheet\n", static_cast<int>(rest.size())) + rest + body;
  EXPECT_EQ(Utf16ToUtf8(task.GeneratedSource()), Utf16ToUtf8(expected));
  EXPECT_EQ(task.HeaderLineCount(), 8);
  EXPECT_EQ(task.SectionStarts(), (std::vector<std::int32_t>{1, 8, 13, 17, 18}));
  // Both starts move by 2, one for the marker line and one for the added Option Explicit: 0 and 2
  // become 2 and 4.
  EXPECT_EQ(task.GlobalFiles().m_fileStarts, (std::vector<std::int32_t>{2, 4}));
}

// A global text that brings its own Option Explicit moves the file start only by the marker line,
// from 0 to 1; otherwise the added line makes it 2. A last line without a line end is given one,
// so the third piece ends like the second.
TEST_F(ScriptEngineTaskTest, OptionExplicitIsAddedOnceAndMovesTheGlobalFileStarts) {
  const struct {
    const char* what;
    std::u16string global;
    std::u16string firstPiece;
    std::int32_t fileStart;
  } cases[] = {
      {"empty global procedures", u"", u"'Ln:1 - Empty Script (Id: 0)\nOption Explicit\n", 2},
      {"without Option Explicit", u"Dim a\n", u"'Ln:1 - Global Procedure\nOption Explicit\nDim a\n\n", 2},
      {"with Option Explicit", u"Option Explicit\nDim a", u"'Ln:1 - Global Procedure\nOption Explicit\nDim a\n\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingScriptTask task;
    task.SetLoaded({c.global, u""}, {0}, {u"g.gql"});
    task.BuildScriptSource();
    const std::u16string& source = task.GeneratedSource();
    // Adding the start of the next marker proves that nothing stands between the first section and
    // the second.
    EXPECT_NE(source.find(c.firstPiece + u"'Ln:"), std::u16string::npos) << Utf16ToUtf8(source);
    // First and last match at the same place means the statement occurs once.
    EXPECT_EQ(source.find(u"Option Explicit"), source.rfind(u"Option Explicit"));
    EXPECT_EQ(task.GlobalFiles().m_fileStarts, std::vector<std::int32_t>{c.fileStart});
  }
}

// An event logger with type 6 switched on, which keeps the events it gets.
class EventRecorder : public EventLoggerHook {
 public:
  bool IsEnabled() const override { return true; }
  // Type 6 is the type ReportScriptError asks for before it generates an event.
  bool IsTypeEnabled(int type) const override { return type == 6; }
  void GenerateGeneralEvent(int type, std::u16string_view text) override { events.emplace_back(type, text); }
  std::vector<std::pair<int, std::u16string>> events;
};

TEST_F(ScriptEngineTaskTest, RunTimeErrorsMapToTheirScriptAndLine) {
  const auto recorder = std::make_shared<EventRecorder>();
  // The hook is shared by the process, so the previous one is kept and put back after the loop.
  const std::shared_ptr<EventLoggerHook> previous = SetEventLoggerHook(recorder);
  RecordingScriptTask task;
  // Global file lines 0-1 are a.gql, 2 on b.gql; task script 2 has three lines.
  task.SetLoaded({u"Sub A\nEnd Sub\nSub B\nEnd Sub\n", u"Dim s\n", u"a\n", u"b\nc\nd\n"}, {0, 2}, {u"C:\\a.gql", u"C:\\b.gql"});
  task.BuildScriptSource();
  const std::int32_t header = task.HeaderLineCount();
  const std::vector<std::int32_t>& starts = task.SectionStarts();
  const struct {
    std::int32_t line;
    std::string message;
  } cases[] = {
      {header + starts[0] + 5, "Global Procedures : Line 2 : Oops (2001)."},  // the last line of b.gql
      {header + starts[1] + 1, "Startup Script : Line 1 : Oops (2001)."},
      {header + starts[3] + 4, "Group 2 : Line 3 : Oops (2001)."},
      {header + starts[2] + 2, "Group 1 : Line 1 : Oops (2001)."},
  };
  for (const auto& c : cases) {
    EXCEPINFO info;
    info.wCode = 2001;
    // ReportScriptError copies the description and does not free it, so the string stays the
    // test's to free.
    info.bstrDescription = SysAllocString(u"Oops");
    CScriptTask::ScriptErrorCallback(&task, &info, nullptr, c.line);
    SysFreeString(info.bstrDescription);
    EXPECT_TRUE(LogHas("Script Task: Runtime Error => " + c.message)) << c.message << "\n" << RunLog();
    ASSERT_FALSE(recorder->events.empty());
    EXPECT_EQ(recorder->events.back(), std::make_pair(6, Utf8ToUtf16("Script Task: Runtime Error => " + c.message)));
  }
  // One event for each error, none doubled.
  EXPECT_EQ(recorder->events.size(), std::size(cases));
  SetEventLoggerHook(previous);
  // The scode stands in for a wCode of 0.
  EXCEPINFO info;
  // No description is set, so its place in the message is empty and two blanks stand before (77).
  info.scode = 77;
  CScriptTask::ScriptErrorCallback(&task, &info, nullptr, header + starts[1] + 1);
  EXPECT_TRUE(LogHas("Startup Script : Line 1 :  (77)."));
}

// Each sheet adds its own power of ten, so the sum tells which ones ran. Only "1.5" and Count >= 0
// are nonzero, which makes 100 + 100000 = 100100 in the first round and 200200 after the second.
TEST_F(ScriptEngineTaskTest, TaskScriptsRunWhileTheirExpressionIsNonzero) {
  const struct {
    std::u16string_view execution;
    int adds;
  } sheets[] = {
      {u"\"0\"", 1},       // a text that reads as 0
      {u"\"abc\"", 10},    // a text that is no number
      {u"\"1.5\"", 100},   // a text that reads as 1.5
      {u"", 1000},         // the empty expression
      {u"1", 0},           // an empty script: no procedure, id 0 runs nothing
      {u"1 +", 10000},     // does not compile: the empty expression
      {u"Count >= 0", 100000},
  };
  for (std::size_t i = 0; i < std::size(sheets); ++i) {
    const std::u16string body =
        sheets[i].adds == 0 ? u"" : FormatWide(u"Tags(\"Count\") = Tags(\"Count\") + %d", sheets[i].adds);
    WriteConfig("script000" + std::to_string(i + 1) + ".ql", Sheet(u"f", sheets[i].execution, body));
  }
  RecordingScriptTask task;
  task.recording = false;
  ASSERT_TRUE(task.StartTask(false));
  // The task was started with false, so the test itself makes the engine before it runs any
  // script.
  task.StartScriptEngine();
  for (int k = 0; k < 7; ++k) task.RunTaskScript(k);
  EXPECT_EQ(CVReadInt(Key(u"Count")), 100100);
  for (int k = 0; k < 7; ++k) task.RunTaskScript(k);
  EXPECT_EQ(CVReadInt(Key(u"Count")), 200200);
  // The engine ends here, and RunTaskScript must then return before it calls into the module.
  task.OnThreadEnd();
  task.RunTaskScript(2);  // no engine: nothing runs
  EXPECT_EQ(CVReadInt(Key(u"Count")), 200200);
  EXPECT_FALSE(LogHas("Runtime Error"));
}

TEST_F(ScriptEngineTaskTest, TheStartUpScriptRunsOnceAndErrorsOfATaskScriptLetTheOthersRun) {
  // The variable is declared in the start-up script, outside any procedure, so it lives as long as
  // the engine and task script 2 can count in it.
  WriteConfig("scriptstartup.gql", Sheet(u"s", u"", u"Tags(\"Label\") = \"started\"\r\nDim counter"));
  WriteConfig("script0001.ql", Sheet(u"f", u"1", u"Dim x\r\nx = 1 / 0"));
  WriteConfig("script0002.ql", Sheet(u"f", u"1", u"counter = counter + 1\r\nTags(\"Count\") = counter"));
  // This loop has no end of its own; the statement limit set below is what lets RunTaskScript
  // return.
  WriteConfig("script0003.ql", Sheet(u"f", u"1", u"Do\r\nLoop"));
  ASSERT_NE(APSetStr(u"Script", u"MaxStatements", u"1000"), 0);
  RecordingScriptTask task;
  task.recording = false;
  ASSERT_TRUE(task.StartTask(false));
  task.StartScriptEngine();
  // In each cycle script 1 fails before script 2 runs. A count of 3 at the end shows that the
  // error did not stop the others, and that the start-up script did not run again and reset the
  // counter.
  for (int cycle = 0; cycle < 3; ++cycle)
    for (int k = 0; k < 3; ++k) task.RunTaskScript(k);
  char16_t label[32];
  CVReadString(Key(u"Label"), label, 32);
  EXPECT_EQ(std::u16string(label), u"started");
  EXPECT_EQ(CVReadInt(Key(u"Count")), 3);
  EXPECT_TRUE(LogHas("Script Task: Runtime Error => Group 1 : Line 2 : Division by zero (2001)."));
  EXPECT_TRUE(LogHas("Script Task: Runtime Error => Group 3 : Line 1 : More statements than the limit of 1000 in one "
                     "run (2006)."));
  task.OnThreadEnd();
}

// With the warning on, the first failed start sets the process-wide flag and the second one stays
// silent. With it off, ShowVBScriptLoadError returns before it sets the flag, so both starts write
// the trace line.
TEST_F(ScriptEngineTaskTest, WithoutAnEngineTheUserIsToldOncePerProcess) {
  const struct {
    const char* what;
    bool removeModule;
    int warn;
  } cases[] = {
      {"module missing", true, 1},
      {"source refused", false, 1},
      {"warning switched off", true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The flag outlives the task objects, so without this reset the second row would show no
    // warning.
    CScriptTask::ResetVBScriptWarning();
    ASSERT_NE(APSetStr(u"Install", u"WarnVBScriptError", c.warn != 0 ? u"1" : u"0"), 0);
    // Removes the broken compiled file that an earlier row may have left.
    fs::remove(configFolder() / "scriptrt.qlc");
    if (c.removeModule) {
      // With the module gone BindScriptRun returns false and no engine is made.
      UnregisterBuiltinModule(kScriptRunModule);
    } else {
      // A compiled global file without source is loaded as it is, and the engine refuses it.
      WriteConfig("scriptrt.qlc", CompiledFile("scriptrt.qlc", u"Sub Broken("));
    }
    // The log keeps growing from row to row, so only what is added after this point is counted.
    const std::string before = RunLog();
    for (int start = 0; start < 2; ++start) {
      RecordingScriptTask task;
      ASSERT_TRUE(task.StartTask(false));
      task.StartScriptEngine();
      // No procedures were looked up for these tasks, so the call has to return without reaching
      // the module.
      task.RunTaskScript(0);
      task.Finish();
    }
    // Puts back the module that this row may have taken away, so that the next row starts with it.
    RegisterScriptModules();
    const std::string after = RunLog();
    const auto added = [&](const std::string& what) {
      const auto count = [&what](const std::string& text) {
        std::size_t n = 0;
        for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
      };
      return count(after) - count(before);
    };
    // With the warning on: the trace line and the box with the same text, once per process;
    // with it off: the trace line at every failed start.
    EXPECT_EQ(added("SCRIPT: Cannot load VBScript libraries."), 2u);
    EXPECT_EQ(added("CEMessageBox (16) - SCRIPT: Cannot load VBScript libraries."), c.warn != 0 ? 1u : 0u);
    // 4 is the yes/no box, which follows the error box and is skipped along with it.
    EXPECT_EQ(added("CEMessageBox (4) - Do you want to hide the VBScript error message"), c.warn != 0 ? 1u : 0u);
    // The blind device answers OK, so the setting stays.
    EXPECT_EQ(APGetInt(u"Install", u"WarnVBScriptError", 1), c.warn);
  }
}

using ScriptEngineTaskConcurrencyTest = ScriptEngineTaskTest;

// A stop while a task script loops: the script ends within a few statements, its end reports
// nothing to the task, the thread ends within the stop's time and the task may go at once.
TEST_F(ScriptEngineTaskConcurrencyTest, AStopEndsALoopingScriptThatThenNeverReachesTheTask) {
  // The script sets Count before it loops, which tells the test that the script is running.
  WriteConfig("script0001.ql", Sheet(u"f", u"1", u"Tags(\"Count\") = 1\r\nDo\r\nLoop"));
  // Both limits are raised far beyond the test's length, so that only the stop can end the loop;
  // reaching a limit would also report a run-time error.
  ASSERT_NE(APSetStr(u"Script", u"MaxStatements", u"2000000000"), 0);
  ASSERT_NE(APSetStr(u"Script", u"MaxRunMilliseconds", u"600000"), 0);
  auto task = std::make_unique<RecordingScriptTask>();
  task->recording = false;
  ASSERT_TRUE(task->StartTask(true));
  task->ResumeAndWait();
  while (CVReadInt(Key(u"Count")) != 1) std::this_thread::yield();
  // Finish comes only once Count is 1. An earlier stop would end the engine as soon as it was
  // published, and no looping script would be tested.
  task->Finish();
  // The thread has to end by itself and not be abandoned when the waiting time is over.
  EXPECT_FALSE(task->ThreadWasGivenUp());
  // The engine's error callback holds a bare pointer to the task, so nothing may call it once the
  // task is destroyed here.
  task.reset();
  EXPECT_TRUE(LogHas("Thread 'Script' was finished successfully"));
  EXPECT_FALSE(LogHas("Runtime Error"));
}

}  // namespace
}  // namespace zorvik
