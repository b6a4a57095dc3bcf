// The alarm task: its worksheet loader, its thread start and finish, and its cycle.
#include "alarms/alarm_task.h"
#include "alarms/alarm_test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/core_test_support.h"
#include "core/zorvik_app.h"
#include "platform/corelib/corelib_remote.h"
#include "platform/db/sqlite/sqlite_file.h"
#include "platform/win/clock.h"
#include "platform/win/message_beep.h"
#include "platform/win/module_loader.h"
#include "testing/captured_log.h"
#include "util/protected_file.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

namespace fs = std::filesystem;

// One tag per line, its name and then its type. Key() fails a test that asks for a name the loaded
// library does not know, so a tag used in a new test needs its line here.
constexpr char kTaskTags[] =
    "Delay1 Integer\r\nGroupCount Integer\r\nGroupUnacked Integer\r\nDisable Boolean\r\nAck Boolean\r\n"
    "AlarmSaved Integer\r\nEventSaved Integer\r\nFresh Boolean\r\nMailStatus Integer\r\nMailError String\r\n"
    "MailCount Integer\r\n";

// Fields 1-20 of a group with the given colour switch and colours.
std::vector<std::string> ColouredGroup(const std::string& on, const std::string& firstActive) {
  // Entry i is header field i + 1, so the colour switch is field 14 and the colours are fields 15
  // to 20. In the sheet first and second colours alternate: 15, 17 and 19 are the first ones, 16,
  // 18 and 20 the second ones.
  return {"Tanks", "1", "1", "1", "0", "1", "1", "GroupCount", "GroupUnacked", "Disable", "Ack", "1", "0", on,
          firstActive, "2", "3", "4", "5", "6"};
}

class AlarmTaskTest : public CoreTaskTest {
 protected:
  // The tag list has to be loaded before a sheet is, because the loader resolves the tag names in
  // the header fields to addresses.
  void SetUp() override {
    CoreTaskTest::SetUp();
    fs::create_directories(configFolder());
    WriteFileText(projectFolder() / "Database" / "tagl.txt", kTaskTags);
    ASSERT_TRUE(library_.LoadTagList(projectFolder() / "Database" / "tagl.txt"));
  }
  // The tests add update tags through free functions, outside the task object, so they would
  // outlive it and be armed by the next test's task.
  void TearDown() override {
    ResetUpdateTags();
    CoreTaskTest::TearDown();
  }
  // Writes the bytes as given, which lets a test supply UTF-16 or ANSI text. Number 1 becomes
  // alarm001.alr.
  void Sheet(int number, const std::string& text) {
    char name[32];
    std::snprintf(name, sizeof name, "alarm%03d.alr", number);
    WriteFileText(configFolder() / name, text);
  }
  // Uses EXPECT because ASSERT cannot return from a function with a result; after an unknown name
  // the test goes on with the key as it is.
  static TagAddressKey Key(std::u16string_view name) {
    TagAddressKey key;
    EXPECT_NE(DBGetVar(key, name), 0) << Utf16ToUtf8(name);
    return key;
  }
  template <typename Value>
  static const Value& Cell(const CAlarmTask& task, int sheet, int field) {
    // The cell comes back untyped, so Value must be the type stored for that field; a wrong one is
    // not detected. Sheets count from 0 here while files and groups count from 1: sheet 0 is
    // alarm001.alr and group 1.
    return *static_cast<const Value*>(task.GetHeaderCell(sheet, field));
  }
  static std::u16string Text(const CAlarmTask& task, int sheet, int field) {
    return Cell<std::u16string>(task, sheet, field);
  }
};

// A plain copy of the record's atomic words, so that a test can compare them in one expression.
struct GroupWords {
  std::u16string name;
  std::uint32_t on;
  std::array<std::uint32_t, 6> colours;  // the three first colours, then the three second ones
};

GroupWords Group(int number) {
  const CAlarmGroupRecord* record = ALGetGroup(number);
  if (record == nullptr) return {u"<none>", 0, {}};
  return {record->Name(), record->ColoursOn.load(),
          {record->FirstColours[0].load(), record->FirstColours[1].load(), record->FirstColours[2].load(),
           record->SecondColours[0].load(), record->SecondColours[1].load(), record->SecondColours[2].load()}};
}

// Each case writes its sheets, loads them one by one and then checks both places the loader fills:
// the cells of the task and the shared group record.
TEST_F(AlarmTaskTest, LoaderReadsTheHeaderIntoCellsAndTheGroupRecord) {
  struct Case {
    const char* what;
    std::vector<std::pair<int, std::string>> sheets;
    // The result expected for sheet 1; later sheets, missing ones included, must report success.
    bool loads;
    std::function<void(const CAlarmTask&)> check;
  };
  // ColouredGroup gives the colours as 16711680.9, 2, 3, 4, 5, 6. Taking every other one yields
  // 16711680, 3, 5 and then 2, 4, 6.
  const std::array<std::uint32_t, 6> ordered = {16711680, 3, 5, 2, 4, 6};
  const std::vector<Case> cases = {
      {"ALARM as type line", {{1, AlarmSheet(ColouredGroup("1", "16711680.9"), "ALARM")}}, true,
       [&](const CAlarmTask& task) {
         EXPECT_EQ(Group(1).name, u"Tanks");
         EXPECT_EQ(Group(1).on, 1U);
         EXPECT_EQ(Group(1).colours, ordered) << "first colours, then second ones; 16711680.9 truncated";
         EXPECT_EQ(Cell<TagAddressKey>(task, 0, CAlarmTask::kFieldCountTag), Key(u"GroupCount"));
         EXPECT_EQ(Cell<std::int32_t>(task, 0, CAlarmTask::kFieldAckRequired), 1);
       }},
      {"alarms as type line", {{1, AlarmSheet(ColouredGroup("1", "7"), "alarms")}}, false,
       [](const CAlarmTask& task) {
         // ALARM above is accepted and alarms is not: letter case is ignored, but the whole word
         // must match. A refused sheet leaves its cells empty.
         EXPECT_EQ(Text(task, 0, CAlarmTask::kFieldName), u"");
         EXPECT_EQ(Text(task, 0, 0), u"");
         EXPECT_EQ(Group(1).name, u"before") << "the record is not touched";
       }},
      {"any version line", {{1, AlarmSheet({"Tanks"}, "alarm", "17")}}, true,
       [](const CAlarmTask&) { EXPECT_EQ(Group(1).name, u"Tanks"); }},
      {"header ends after field 5", {{1, AlarmSheet({"Short", "1", "1", "1", "1"})}}, true,
       [](const CAlarmTask& task) {
         // Five fields were given, so the list, field 4, has its value, while the later fields
         // keep zero or no tag.
         EXPECT_EQ(Cell<std::int32_t>(task, 0, CAlarmTask::kFieldList), 1);
         EXPECT_EQ(Cell<std::int32_t>(task, 0, CAlarmTask::kFieldRecordAck), 0);
         EXPECT_EQ(Cell<TagAddressKey>(task, 0, CAlarmTask::kFieldAckTag).tag, 0);
         EXPECT_EQ(Cell<CSheetCellValue>(task, 0, CAlarmTask::kFieldActivationDelay).number, 0);
         EXPECT_EQ(Group(1).on, 0U);
         EXPECT_EQ(Group(1).colours, (std::array<std::uint32_t, 6>{}));
       }},
      {"file ends after field 5", {{1, AlarmSheet({"Short", "1", "1", "1", "1"}, "alarm", "0", "")}}, true,
       [](const CAlarmTask& task) {
         // The end argument is empty, so not even the terminator line is there; running out of
         // lines still counts as a loaded sheet.
         EXPECT_EQ(Text(task, 0, CAlarmTask::kFieldName), u"Short");
         EXPECT_EQ(Cell<std::int32_t>(task, 0, CAlarmTask::kFieldTimeStampMode), 0);
         EXPECT_EQ(Group(1).colours, (std::array<std::uint32_t, 6>{}));
       }},
      {"colours off but filled", {{1, AlarmSheet(ColouredGroup("0", "9"))}}, true,
       [](const CAlarmTask&) {
         // The switch does not decide whether the colours are read: they are stored although it is
         // off.
         EXPECT_EQ(Group(1).on, 0U);
         EXPECT_EQ(Group(1).colours, (std::array<std::uint32_t, 6>{9, 3, 5, 2, 4, 6}));
       }},
      {"colours that are no words", {{1, AlarmSheet({"Odd", "", "", "", "", "", "", "", "", "", "", "", "", "1",
                                                     "nan", "-5", "5e9", "4294967295", "", ""})}},
       true,
       [](const CAlarmTask&) {
         // Fields 15 to 20 are nan, -5, 5e9, 4294967295 and two empty ones. What does not fit 32
         // unsigned bits becomes 0; the largest word fits, and as field 18 it is the second of the
         // second colours.
         EXPECT_EQ(Group(1).colours, (std::array<std::uint32_t, 6>{0, 0, 0, 0, 4294967295U, 0}));
       }},
      {"delays by tag and by number",
       {{1, AlarmSheet({"D", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "Delay1",
                        "30", "2"})}},
       true,
       [](const CAlarmTask& task) {
         // A delay cell holds either a tag or a number. Field 21 names a known tag and becomes its
         // key, field 22 is numeric and becomes 30.
         const auto& tag = Cell<CSheetCellValue>(task, 0, CAlarmTask::kFieldActivationDelay);
         EXPECT_TRUE(tag.IsTag());
         EXPECT_EQ(tag.tag, Key(u"Delay1"));
         const auto& number = Cell<CSheetCellValue>(task, 0, CAlarmTask::kFieldNormalizationDelay);
         EXPECT_EQ(number.kind, kCellKindNumber);
         EXPECT_EQ(number.number, 30);
         EXPECT_EQ(Cell<std::int32_t>(task, 0, CAlarmTask::kFieldTimeStampMode), 2);
       }},
      {"a missing sheet between two", {{1, AlarmSheet({"One"})}, {3, AlarmSheet({"Three"})}}, true,
       [](const CAlarmTask& task) {
         // The count follows the highest sheet number, not the number of files: two files, but
         // three groups, the middle one empty.
         EXPECT_EQ(task.GetSheetCountLoaded(), 3);
         EXPECT_EQ(Group(1).name, u"One");
         EXPECT_EQ(Text(task, 1, CAlarmTask::kFieldName), u"");
         EXPECT_EQ(Group(2).name, u"before") << "the record is not touched";
         EXPECT_EQ(Group(3).name, u"Three");
       }},
      {"a line longer than 1024 characters", {{1, AlarmSheet({std::string(1500, 'x'), "1"})}}, true,
       [](const CAlarmTask& task) {
         // The limit includes the type letter in front of the field, so one character less is left
         // for the name.
         EXPECT_EQ(Group(1).name, std::u16string(CAlarmTask::kLineLength - 1, u'x'));
         EXPECT_EQ(Cell<std::int32_t>(task, 0, CAlarmTask::kFieldBeep), 1) << "the rest of the line is no field";
       }},
      {"a row count that does not parse", {{1, "T\r\nalarm\r\n0\r\nmany\r\nSCount\r\n;\r\n"}}, true,
       [](const CAlarmTask& task) {
         // Falls back to no rows, and the header behind the bad line is still read. The S of
         // SCount is the type letter, not part of the name.
         EXPECT_EQ(task.GetSheetRowCount(0), 0);
         EXPECT_EQ(Group(1).name, u"Count");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& entry : fs::directory_iterator(configFolder())) fs::remove(entry.path());
    // Group records are shared by successive tasks, so each case starts them afresh. The name
    // "before" tells a record the loader left alone from one it emptied.
    for (int group = 1; group <= 3; ++group) {
      ALInitAlarmGroup(ALSetGroup(group));
      ALSetGroupName(group, u"before");
    }
    int highest = 0;
    for (const auto& [number, text] : c.sheets) {
      Sheet(number, text);
      highest = std::max(highest, number);
    }
    CAlarmTask task;
    SheetSearchHandle search;
    // One search handle serves the whole run of sheets. LoadSheet moves the number on by itself,
    // even when the sheet is missing or refused, so a caller's loop cannot get stuck on a bad
    // file.
    for (int number = 1; number <= highest; ++number) {
      int next = number;
      EXPECT_EQ(task.LoadSheet(next, search), number == 1 ? c.loads : true) << number;
      EXPECT_EQ(next, number + 1);
    }
    c.check(task);
  }
}

// The same seven lines are stored in three encodings and must give the same name and beep setting.
// The umlaut is what tells the encodings apart.
TEST_F(AlarmTaskTest, Utf16AnsiAndProtectedSheetsReadAlike) {
  const std::u16string lines[] = {u"Sheet", u"alarm", u"0", u"0", u"SK\u00fchlung", u"R1", u";"};
  std::u16string all;
  for (const auto& line : lines) all += line + u"\r\n";
  // The byte order mark for little-endian UTF-16, so the low byte of each character goes first:
  // U+00FC is written as FC 00.
  std::string utf16 = "\xFF\xFE";
  for (char16_t c : all) utf16 += {static_cast<char>(c & 0xFF), static_cast<char>(c >> 8)};
  Sheet(1, utf16);
  Sheet(2, Utf16ToCp1252(all));
  {
    // LoadSheets below is given no password, so the loader has to recognise and read this file by
    // itself. It must be closed before that.
    CProtectedFile file;
    ASSERT_TRUE(file.Open(configFolder() / "alarm003.alr", CKELStdioFile::modeCreate | CKELStdioFile::modeWrite,
                          std::u16string_view(u"secret")));
    for (const auto& line : lines) {
      file.WriteString(line);
      file.WriteString(u"\n");
    }
    file.Close();
  }
  CAlarmTask task;
  ASSERT_TRUE(task.LoadSheets());
  for (int group = 1; group <= 3; ++group) {
    SCOPED_TRACE(group);
    EXPECT_EQ(Group(group).name, u"K\u00fchlung");
    EXPECT_EQ(Cell<std::int32_t>(task, group - 1, CAlarmTask::kFieldBeep), 1);
  }
}

TEST_F(AlarmTaskTest, BadSheetsAreLoggedAndLeaveTheGroupEmptyOrPartial) {
  test::CapturedLog log;
  Sheet(1, AlarmSheet({"Named", "1", "1", "1", "0", "0", "0", "NoSuchTag"}));
  Sheet(3, AlarmSheet({"Wrong"}, "alarms"));
  CAlarmTask task;
  EXPECT_TRUE(task.LoadSheets()) << "the other groups load";
  EXPECT_EQ(Group(1).name, u"Named");
  // An unknown tag costs the group just that tag; its name and other fields stay.
  EXPECT_EQ(Cell<TagAddressKey>(task, 0, CAlarmTask::kFieldCountTag).tag, 0);
  EXPECT_TRUE(log.Has({u"alarm001.alr", u"line 12", u"NoSuchTag"})) << Utf16ToUtf8(log.Text());
  EXPECT_TRUE(LogHas("CEMessageBox (0) - Invalid configuration file.")) << RunLog();
  EXPECT_EQ(Text(task, 1, CAlarmTask::kFieldName), u"") << "sheet 2 is missing: an empty group";
  EXPECT_TRUE(log.Has({u"alarm group 3 is empty"})) << Utf16ToUtf8(log.Text());
  EXPECT_EQ(Text(task, 2, CAlarmTask::kFieldName), u"");

  // A second task is used, so that nothing loaded by the first one can hide what a missing folder
  // gives.
  fs::remove_all(configFolder());
  CAlarmTask without;
  EXPECT_TRUE(without.LoadSheets()) << "no configuration folder: no groups, the task runs";
  EXPECT_EQ(without.GetSheetCountLoaded(), 0);
}

class AlarmTaskConcurrency : public AlarmTaskTest {};

// Writes each command tag and waits for its message, which shows that thread start armed it; the
// log then shows that Finish could disarm what was armed.
TEST_F(AlarmTaskConcurrency, ThreadStartArmsTheCommandTagsAndFinishDisarmsExactlyThem) {
  Sheet(1, AlarmSheet({"Tanks"}));
  WriteFileText(projectFile(), "[Options]\r\nCorvaneVersion=1\r\n[Alarm]\r\nNewAlarm=Fresh\r\nUnifyLimitAlarms=1\r\n");
  // The project is already open when its file is rewritten, so it is closed and opened again to
  // take the new settings.
  CloseProject();
  ASSERT_TRUE(OpenProject(Wide(projectFile())));
  // Update tags must be registered before the start, since it is thread start that arms them.
  AddAlarmUpdateTag(Key(u"AlarmSaved"));
  AddEventUpdateTag(Key(u"EventSaved"));
  test::CapturedLog log;
  RecordingAlarmTask task;
  ASSERT_TRUE(task.Start(true, true));
  task.ResumeAndWait();
  ASSERT_TRUE(task.HasStarted()) << Utf16ToUtf8(log.Text());
  EXPECT_EQ(Group(1).name, u"Tanks");
  EXPECT_EQ(task.NewAlarmTag(), Key(u"Fresh"));
  EXPECT_EQ(task.UserNameTag(), Key(u"Username"));
  EXPECT_EQ(task.Settings().UnifyLimitAlarms, 1);
  // The file written above does not set this one, so 1 is its default.
  EXPECT_EQ(task.Settings().NormRateOnAck, 1);
  // Mail entries are indexed by group number, so one sheet needs two of them and entry 0 belongs
  // to no sheet.
  EXPECT_EQ(task.GroupMail().size(), 2U);

  // The tag written and the message its change must bring to the task.
  const std::vector<std::pair<std::u16string, std::uint32_t>> arms = {
      {u"AlarmSaved", UM_ALR_RESET_ALDB_CONNECTION}, {u"EventSaved", UM_ALR_RESET_EVDB_CONNECTION},
      {u"AlarmAckAll", WM_ALR_ACK_ALL},             {u"AlarmAckLast", WM_ALR_ACK_LAST},
      {u"Date", WM_ALR_NEW_DAY}};
  for (const auto& [name, id] : arms) {
    SCOPED_TRACE(Utf16ToUtf8(name));
    // Date is a string tag and changes by text; the others are triggered by a number.
    if (name == u"Date")
      CVWriteString(Key(name), u"01/02/2030", -1);
    else
      CVWriteInt(Key(name), 1, -1);
    // The message is handled on the task's thread, so the test has to wait; WaitFor gives up and
    // returns false after 60 seconds.
    EXPECT_TRUE(task.WaitFor(id));
  }
  // Leaves something in both lists, otherwise the zero counts after Finish would prove nothing.
  task.AddBlockedAlarm(CAlarmRecord{});
  task.AddAlarmDelay();
  task.Finish();
  EXPECT_FALSE(log.Contains(u"could not be disarmed")) << Utf16ToUtf8(log.Text());
  EXPECT_EQ(task.BlockedAlarms(), 0U);
  EXPECT_EQ(task.PendingChanges(), 0U);
  EXPECT_EQ(task.GetTaskId(), -1);
}

TEST_F(AlarmTaskConcurrency, AModuleAlarmThatCannotBeRegisteredFailsTheStartLoudly) {
  // Another window takes the module name first, which makes the task's own registration fail.
  CTaskWnd other;
  ASSERT_TRUE(other.Create(u"ZorvikOtherAlarmWnd"));
  ASSERT_EQ(CVExeInit(CAlarmTask::kModuleName, other.GetWindow()->Handle(), CurrentThreadId(), 2, nullptr), 1);
  test::CapturedLog log;
  CAlarmTask task;
  // Start still succeeds, because registration happens later on the thread. HasStarted is what
  // tells the outcome, and it is asked after ResumeAndWait has returned.
  ASSERT_TRUE(task.Start(true, true));
  task.ResumeAndWait();
  EXPECT_FALSE(task.HasStarted());
  EXPECT_TRUE(log.Has({u"module ALARM cannot be registered: not started"})) << Utf16ToUtf8(log.Text());
  task.Finish();
  // This registration was made by the test, not by the task, so the test ends it itself, while its
  // window still exists.
  CVExeEnd(CAlarmTask::kModuleName);
  other.Destroy();
}

// A thread that is slow to reach its registration, as on a loaded machine.
class SlowStartingAlarmTask final : public CAlarmTask {
 public:
  // Signals before it sleeps, so the test can call Finish while the registration in the base
  // method is still ahead.
  bool OnThreadStart() override {
    m_entered.set_value();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return CAlarmTask::OnThreadStart();
  }
  // May be called once per object: a promise hands out its future a single time and throws on a
  // second request.
  void WaitUntilStarting() { m_entered.get_future().wait(); }

 private:
  std::promise<void> m_entered;
};

// A close during the start-up finishes tasks whose threads were resumed without waiting (the
// main frame resumes every task so) and have not registered yet.
TEST_F(AlarmTaskConcurrency, AFinishBeforeTheThreadRegisteredWaitsForItAndUndoesItsStart) {
  Sheet(1, AlarmSheet({"Tanks"}));
  AddAlarmUpdateTag(Key(u"AlarmSaved"));
  test::CapturedLog log;
  {
    // The inner block destroys the first task before the second one starts under the same module
    // name.
    SlowStartingAlarmTask slow;
    ASSERT_TRUE(slow.Start(true, true));
    // Resumes without waiting; ResumeAndWait would return too late to show a Finish that overtakes
    // the start.
    slow.ResumeThread();
    slow.WaitUntilStarting();
    slow.Finish();
    EXPECT_EQ(slow.GetTaskId(), -1);
  }
  // Nothing of that start is left: the module and the command tags are free for the next task.
  RecordingAlarmTask task;
  ASSERT_TRUE(task.Start(true, true));
  task.ResumeAndWait();
  ASSERT_TRUE(task.HasStarted()) << Utf16ToUtf8(log.Text());
  // The same tag was meant for the first task, so its message arriving here shows that the second
  // one could arm it.
  CVWriteInt(Key(u"AlarmSaved"), 1, -1);
  EXPECT_TRUE(task.WaitFor(UM_ALR_RESET_ALDB_CONNECTION));
  task.Finish();
  EXPECT_FALSE(log.Contains(u"could not be disarmed")) << Utf16ToUtf8(log.Text());
}

// The cycle on the test's thread: the task is registered without a thread of its own.
class AlarmCycleTest : public AlarmTaskTest {
 protected:
  // Start(false, false) gives the task an id but no thread, so cycles run just when a test calls
  // TaskMain. The sheet is written before that.
  void SetUp() override {
    AlarmTaskTest::SetUp();
    Sheet(1, AlarmSheet({"Tanks"}));
    ASSERT_TRUE(task_.Start(false, false));
    id_ = task_.GetTaskId();
    ASSERT_GE(id_, 0);
  }
  // The task finishes first, while the project and its tags still exist.
  void TearDown() override {
    task_.Finish();
    AlarmTaskTest::TearDown();
  }
  CAlarmTask task_;
  int id_ = -1;
};

TEST_F(AlarmCycleTest, TheBeepFollowsTheCountTheSilenceTagAndTheSecondRule) {
  // The first beep comes 300 ms before the counter's end and the next step is 600 ms later, at 299
  // after the wrap. Only unsigned subtraction still gives 600 there.
  ManualClock clock(0xFFFFFFFFU - 300U);  // the second rule holds across a wrap
  ScopedClock useClock(clock);
  const TagAddressKey state{kBeepStateTag}, off{kBeepOffTag};
  struct Step {
    const char* what;
    int sounding;
    int silence;
    std::uint32_t advanceMs;
    int stateAfter;
    // Beeps since the start of the test, not of this step. The steps build on each other, so their
    // order matters: 600, 400 and 1 ms add up to 1001, the first gap above one second.
    std::uint64_t beeps;
  };
  const Step steps[] = {
      {"no sounding alarm", 0, 0, 0, 0, 0},
      {"one sounding alarm beeps", 1, 0, 0, 1, 1},
      {"a second one within a second does not", 2, 0, 600, 1, 1},
      {"exactly a second later neither", 2, 0, 400, 1, 1},
      {"after more than a second again", 2, 0, 1, 1, 2},
      {"silenced: state stays 1, no beep", 2, 1, 5000, 1, 2},
      {"acknowledged: state 0", 0, 0, 5000, 0, 2},
  };
  const std::uint64_t before = MessageBeepCount();
  // Starts at 1 so that the first step shows the cycle writing 0, not merely finding it.
  CVWriteBool(state, 1, -1);
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    clock.Advance(step.advanceMs);
    // Set directly in place of real alarms; the cycle just reads the count.
    task_.m_soundingUnacked = step.sounding;
    CVWriteBool(off, step.silence, -1);
    task_.TaskMain();
    EXPECT_EQ(CVReadBool(state), step.stateAfter);
    EXPECT_EQ(MessageBeepCount() - before, step.beeps);
  }
}

TEST_F(AlarmCycleTest, ABusyCycleIsSkippedAndTheNextRuns) {
  task_.AddAlarmDelay().Key = Key(u"Delay1");
  // Stands for a cycle that is still running, so TaskMain must return without touching the delays.
  task_.m_busy = true;
  task_.TaskMain();
  EXPECT_EQ(CVGetNumMessages(id_), 0) << "nothing re-fired";
  task_.m_busy = false;
  task_.m_soundingUnacked = 0;
  // Called alone, so that the message stays queued and can be inspected; a full cycle would take
  // it at once.
  task_.RefireAlarmDelays();
  ASSERT_EQ(CVGetNumMessages(id_), 1);
  TaskMessage fire;
  ASSERT_EQ(CVGetMessage(fire, id_), 1);
  EXPECT_EQ(fire.messageId, WM_ALR_FIRE);
  TagAddressKey key;
  // The tag's key travels packed in the two message parameters and must be unpacked by the
  // matching call.
  CVGetCVarParam(key, fire.wParam, fire.lParam);
  EXPECT_EQ(key, Key(u"Delay1"));
  task_.TaskMain();  // re-fires and takes the change within its slice
  EXPECT_EQ(CVGetNumMessages(id_), 0);
  EXPECT_FALSE(task_.m_busy);
}

// The scripted mail library: statuses and error texts by mail id, and the ids removed.
struct ScriptedMail {
  // The library calls plain functions without an object, so the whole script has to be static.
  static inline std::mutex lock;
  static inline std::map<int, int> statuses;
  static inline std::map<int, std::u16string> errors;
  static inline std::vector<int> removed;
  // An id without a script reads as status 0, which the cycle takes for sent.
  static int GetLastStatusEx(int id) {
    std::lock_guard guard(lock);
    return statuses[id];
  }
  static int GetLastErrorEx(int id, char16_t* text, int size) {
    std::lock_guard guard(lock);
    const std::u16string& error = errors[id];
    if (error.empty()) return 0;
    // Cuts the text to leave room for the terminator: size 64 holds 63 characters. The size must
    // be at least 1, or the subtraction wraps to a huge length.
    const std::size_t n = std::min(error.size(), static_cast<std::size_t>(size - 1));
    error.copy(text, n);
    text[n] = 0;
    return 1;
  }
  static int RemoveID(int id) {
    std::lock_guard guard(lock);
    removed.push_back(id);
    return 1;
  }
};

class AlarmMailTest : public AlarmCycleTest {
 protected:
  void SetUp() override {
    AlarmCycleTest::SetUp();
    // Registered before LoadPackageLibraries, which looks these names up. SendMailEx needs no
    // function of its own, as no case expects a send.
    RegisterBuiltinModule(u"KelMail.dll", {{"GetLastStatusEx", reinterpret_cast<void*>(&ScriptedMail::GetLastStatusEx)},
                                           {"GetLastErrorEx", reinterpret_cast<void*>(&ScriptedMail::GetLastErrorEx)},
                                           {"RemoveID", reinterpret_cast<void*>(&ScriptedMail::RemoveID)},
                                           {"SendMailEx", reinterpret_cast<void*>(&ScriptedMail::RemoveID)}});
    app_.LoadPackageLibraries();
    ASSERT_NE(app_.m_getLastStatusEx, nullptr);
    // The script is static and would otherwise carry over from an earlier test.
    ScriptedMail::statuses.clear();
    ScriptedMail::errors.clear();
    ScriptedMail::removed.clear();
    task_.GroupMail().resize(2);
  }
  void TearDown() override {
    UnregisterBuiltinModule(u"KelMail.dll");
    AlarmCycleTest::TearDown();
  }
  CZorvikApp app_;
};

TEST_F(AlarmMailTest, TheCycleFollowsTheMailInFlight) {
  struct Case {
    const char* what;
    int status;
    std::u16string error;
    std::uint16_t noRequeue;
    std::u16string recipients;
    bool translate;
    bool stillInFlight;
    int countAfter;
    // False leaves the group without an error tag; the failure must then be handled all the same.
    bool errorTag = true;
  };
  const std::vector<Case> cases = {
      {"still sending", kMailStillSending, u"", 0, u"a@b", false, true, 0},
      {"sent", 0, u"", 0, u"a@b", false, false, 0},
      {"failed: requeued at the head", kMailFailed, u"refused", 0, u"a@b", false, false, 1},
      {"failed with no requeue", kMailFailed, u"refused", 1, u"a@b", false, false, 0},
      {"failed without a recipient", kMailFailed, u"refused", 0, u"", false, false, 0},
      {"failed, error translated", kMailFailed, u"refused", 1, u"a@b", true, false, 0},
      {"failed, the group has no error tag", kMailFailed, u"refused", 1, u"a@b", false, false, 0, false},
  };
  ASSERT_EQ(APSetStr(u"History", u"EventLogger", u"1"), 1);
  // Types are bits counted from 1, so type 6 is 1 << 5 = 32.
  ASSERT_EQ(APSetStr(u"History", u"EventTypes", u"32"), 1);  // type 6
  ASSERT_EQ(APSetStr(u"History", u"Format", u"1"), 1);
  // The mail events stored so far.
  const auto mailEvents = [this] {
    std::vector<std::u16string> texts;
    // The database does not exist before the first event is stored, which counts as no events.
    if (!fs::exists(projectFolder() / "Database" / "EventHistory.db")) return texts;
    SqliteFile events;
    EXPECT_TRUE(events.Open(projectFolder() / "Database" / "EventHistory.db"));
    const auto rows = events.Query("SELECT Message FROM Events WHERE EventType = 6");
    EXPECT_TRUE(rows.has_value());
    for (const auto& row : *rows) texts.push_back(std::get<std::u16string>(row[0]));
    return texts;
  };
  int id = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t eventsBefore = mailEvents().size();
    // A new id for each case, from 41 on, so that a status or removal left from another mail
    // cannot match.
    ++id;
    ScriptedMail::statuses[id] = c.status;
    ScriptedMail::errors[id] = c.error;
    app_.m_translate = c.translate;
    CAlarmGroupMail& mail = task_.GroupMail()[1];
    mail = CAlarmGroupMail{};
    // Slot 0 is filled but Count stays 0. A requeue therefore gives a count of 1, and "older" in
    // slot 1 shows that the queue was shifted rather than overwritten.
    mail.Queue[0].Subject = u"older";
    mail.Definition.NoRequeue = c.noRequeue;
    mail.Definition.StatusTagRef = Key(u"MailStatus");
    if (c.errorTag) mail.Definition.ErrorTagRef = Key(u"MailError");
    mail.Definition.CountTagRef = Key(u"MailCount");
    // The tags outlive a case, so old values are wiped; a tag the cycle fails to write is then
    // noticed.
    CVWriteInt(Key(u"MailCount"), 0, -1);
    CVWriteString(Key(u"MailError"), u"", -1);
    // An id other than -1 marks a mail in flight, which is what makes the cycle ask for its
    // status.
    mail.MailId = id;
    mail.InFlight = CAlarmMailMessage{c.recipients, u"", u"", u"Level high", u"body"};
    task_.TaskMain();
    EXPECT_EQ(CVReadInt(Key(u"MailStatus")), c.status);
    char16_t error[64] = {};
    CVReadString(Key(u"MailError"), error, 64);
    EXPECT_EQ(std::u16string(error), c.errorTag ? c.error : u"");
    EXPECT_EQ(mail.MailId, c.stillInFlight ? id : -1);
    // The library must be told to forget a mail once it is finished, sent or failed, but not while
    // it is still sending. An empty list reads as 0, which no case uses as an id.
    EXPECT_EQ(ScriptedMail::removed.empty() ? 0 : ScriptedMail::removed.back(), c.stillInFlight ? 0 : id);
    ScriptedMail::removed.clear();
    EXPECT_EQ(mail.Count, c.countAfter);
    EXPECT_EQ(CVReadInt(Key(u"MailCount")), c.countAfter);
    if (c.countAfter > 0) {
      EXPECT_EQ(mail.Queue[0].Subject, u"Level high");
      EXPECT_EQ(mail.Queue[1].Subject, u"older");
      EXPECT_EQ(mail.InFlight.Subject, u"") << "emptied";
    }
    const std::vector<std::u16string> events = mailEvents();
    // Each failure stores one event, whether or not the mail is requeued or the group has an error
    // tag. Without a recipient the text ends in To: ''.
    if (c.status == kMailFailed) {
      ASSERT_EQ(events.size(), eventsBefore + 1);
      EXPECT_EQ(events.back(), u"Error sending email (refused): [Subject: 'Level high', To: '" + c.recipients + u"']");
    } else {
      EXPECT_EQ(events.size(), eventsBefore);
    }
  }
}

}  // namespace
}  // namespace zorvik
