// External alarms: records that drivers and OPC clients queue with ALEnqueueExternalAlarm,
// merged by the alarm task's cycle into the active list by their key, with their times kept
// per key and their reports written to the history.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "alarms/alarm_task.h"
#include "alarms/alarm_test_support.h"
#include "platform/corelib/alarm_event_engine.h"
#include "platform/corelib/current_time.h"
#include "platform/db/sqlite/sqlite_file.h"
#include "platform/win/clock.h"
#include "testing/captured_log.h"

namespace zorvik {
namespace {

namespace fs = std::filesystem;

// Exercises the merge of external alarms from the queue to its visible results: the list item, the
// times kept per key, the history in text or database form, the log and the last alarm tag. Most
// tests queue records built by Report and run cycles by calling TaskMain themselves, which makes
// the outcome of every cycle exact; some hand a record straight to the merge instead. The last
// test starts the task on its own thread and lets several producers compete with it. The fixture
// supplies one worksheet and the helpers that read the results back.
constexpr char kExternalTags[] = "Pump Real\r\nValve Real\r\nCount Integer\r\nUnacked Integer\r\n";
constexpr TagAddressKey kLastAlarm{16};

// 31 January 2026, 22:30 UTC: 1 February, 00:30 at UTC+2, the fixture's zone.
constexpr std::uint64_t kBase = 134143722000000000ULL;
// FileTime ticks are 100 ns long, so 600,000,000 of them make 60 s; MinuteAt(3) is kBase plus
// 1,800,000,000.
constexpr std::uint64_t kMinute = 600'000'000ULL;
constexpr FileTime MinuteAt(int minutes) { return FileTime{kBase + static_cast<std::uint64_t>(minutes) * kMinute}; }

// A record as a driver's host fills it: identifier, flags, times, texts, source kind 2.
CAlarmRecord Report(std::u16string_view key, bool active, bool unacknowledged, FileTime time, int priority = 5,
                    std::u16string_view message = u"Pump fault") {
  // AckTime and NormTime are not filled in: a report brings a single time, and the merge works out
  // the item's three times from it.
  CAlarmRecord record;
  // The name has to be one of the tags in kExternalTags for the key to be found.
  DBGetVar(record.Key, u"Pump");
  record.KeyText = key;
  record.Flags.SetAckRequired(1);
  record.Flags.SetActive(active ? 1 : 0);
  record.Flags.SetUnacknowledged(unacknowledged ? 1 : 0);
  record.Flags.SetTypeBit(3);
  record.Flags.SetPriority(static_cast<std::uint32_t>(priority));
  record.Flags.SetReserved(0x55);
  // Group 1 is the one worksheet that SetUp creates, so a default record causes no warning about
  // its group.
  record.Group = 1;
  record.ActivationTime = time;
  record.Value = 4.5;
  record.PreviousValue = 1.5;
  record.Bias = -120;
  record.SetSelection(u"SIM");
  record.Message = message;
  record.User = u"plc";
  record.UserText = u"the PLC";
  record.Comment = u"from the device";
  record.SetStation(u"PLC1");
  record.Text6 = u"area 3";
  record.CustomFields = u"A\tB";
  record.SourceKind = kAlarmSourceDriver;
  return record;
}

// Tests that use the inherited task_ begin with StartWith; tests that need fresh time tables for
// each case create a CAlarmTask of their own.
class AlarmExternalTest : public AlarmTaskFixture {
 protected:
  const char* Tags() const override { return kExternalTags; }
  void SetUp() override {
    AlarmTaskFixture::SetUp();
    Sheet(1, GroupFields("1", "1", "1"));
  }
  void StartWith(std::u16string_view format) {
    // The format is set before the start, so the task already finds it when it starts.
    Set(u"History", u"Format", format);
    Start(task_);
    started_ = true;
  }
  // Counts matching lines, not matches: a line holding the text twice counts once. It serves where
  // a message must appear exactly once, which a plain Contains cannot show.
  static std::size_t CountLines(const test::CapturedLog& log, std::u16string_view part) {
    std::size_t count = 0;
    for (const std::u16string& line : log.Lines()) count += line.find(part) != std::u16string::npos ? 1 : 0;
    return count;
  }
  // Returns a copy made under the lock, because a pointer to the item could go stale once the lock
  // is released and the item is changed or removed.
  static std::optional<CAlarmRecord> Listed(std::u16string_view key) {
    AlarmListLock lock;
    const CAlarmRecord* item = ALGetAlarmItemByKey(key, 0);
    return item != nullptr ? std::optional<CAlarmRecord>(*item) : std::nullopt;
  }
  std::int64_t DatabaseRows() const {
    const fs::path file = projectFolder() / "Database" / "AlarmHistory.db";
    // A database that was never created counts as 0 rows, whereas a failed query gives -1, which
    // matches no expected count.
    if (!fs::exists(file)) return 0;
    SqliteFile history;
    EXPECT_TRUE(history.Open(file));
    const auto result = history.Query("SELECT COUNT(*) FROM Alarms");
    return result ? std::get<std::int64_t>(result->front()[0]) : -1;
  }
  std::u16string LastAlarmText() const {
    char16_t text[1100] = {};
    CVReadString(kLastAlarm, text, 1100);
    return text;
  }
};

// Each case is a sequence of reports of one key; after each the list item (or, once it left,
// the key's time tables), its three times and the stored history are checked.
TEST_F(AlarmExternalTest, ReportSequencesMergeIntoTheListItemTheTimesAndTheHistory) {
  // The first three fields describe the report and the rest what must hold after its merge. When
  // listed is false, the three times are looked up in the key's time table and itemUnacknowledged
  // is not checked.
  struct Step {
    bool active;
    bool unacknowledged;
    int at;  // minutes after the base
    bool listed;
    bool itemUnacknowledged;
    int activation, acknowledgement, normalization;  // minutes, -1: zero
    int stored;  // history lines or rows so far
  };
  struct Case {
    const char* what;
    const char16_t* format;
    std::vector<Step> steps;
  };
  // The step {true, false, 2, true, false, 1, 2, -1, 2} reads: an active, acknowledged report at
  // minute 2 leaves a listed, acknowledged item with activation 1, acknowledgement 2, no
  // normalization, and two history entries so far. A report that is inactive and acknowledged at
  // once, while the item was unacknowledged, sets only the acknowledgement time, which is why some
  // removed items show normalization -1.
  const Case cases[] = {
      {"a first report, active and unacknowledged: a new item, one line", u"0", {{true, true, 1, true, true, 1, -1, -1, 1}}},
      {"then acknowledged: the acknowledgement time is the report's, the bit cleared",
       u"0",
       {{true, true, 1, true, true, 1, -1, -1, 1}, {true, false, 2, true, false, 1, 2, -1, 2}}},
      {"then inactive and acknowledged: normalized and removed",
       u"0",
       {{true, true, 1, true, true, 1, -1, -1, 1},
        {true, false, 2, true, false, 1, 2, -1, 2},
        {false, false, 3, false, false, 1, 2, 3, 3}}},
      {"a later activation: a new item of the new state",
       u"0",
       {{true, true, 1, true, true, 1, -1, -1, 1},
        {false, false, 3, false, false, 1, 3, -1, 2},
        {true, true, 5, true, true, 5, -1, -1, 3}}},
      {"a return acknowledged at the source: its acknowledgement time back from the tables",
       u"0",
       {{true, true, 1, true, true, 1, -1, -1, 1},
        {true, false, 2, true, false, 1, 2, -1, 2},
        {false, false, 3, false, false, 1, 2, 3, 3},
        {true, false, 5, true, false, 5, 2, -1, 4}}},
      {"a return inactive and unacknowledged: its activation and acknowledgement back",
       u"0",
       {{true, true, 1, true, true, 1, -1, -1, 1},
        {true, false, 2, true, false, 1, 2, -1, 2},
        {false, false, 3, false, false, 1, 2, 3, 3},
        {false, true, 6, true, true, 1, 2, 6, 4}}},
      {"two reports out of order: the earlier updates the item, no line",
       u"0",
       {{true, true, 3, true, true, 3, -1, -1, 1}, {true, false, 2, true, false, 3, 2, -1, 1}}},
      {"reports at t3, t1, t2: only t3 is written",
       u"0",
       {{true, true, 3, true, true, 3, -1, -1, 1},
        {true, true, 1, true, true, 3, -1, -1, 1},
        {true, true, 2, true, true, 3, -1, -1, 1}}},
      {"a report at the newest time again is written", u"0",
       {{true, true, 3, true, true, 3, -1, -1, 1}, {true, false, 3, true, false, 3, 3, -1, 2}}},
      {"format 1: rows in the alarm database",
       u"1",
       {{true, true, 1, true, true, 1, -1, -1, 1},
        {true, false, 2, true, false, 1, 2, -1, 2},
        {false, false, 3, false, false, 1, 2, 3, 3}}},
      {"format 2: nothing stored",
       u"2",
       {{true, true, 1, true, true, 1, -1, -1, 0}, {false, false, 3, false, false, 1, 3, -1, 0}}},
  };
  // Minute 0 would be a valid time, so a negative number stands for the zero time.
  const auto minutes = [](int at) { return at < 0 ? FileTime{} : MinuteAt(at); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The expected counts start from nothing in each case, so the history of the previous case has
    // to go first, in both its forms.
    fs::remove_all(AlarmFolder());
    fs::remove_all(projectFolder() / "Database" / "AlarmHistory.db");
    Set(u"History", u"Format", c.format);
    CAlarmTask task;  // time tables of its own
    Start(task);
    const bool database = std::u16string_view(c.format) == u"1";
    int number = 0;
    for (const Step& step : c.steps) {
      SCOPED_TRACE(++number);
      ASSERT_EQ(
          ALEnqueueExternalAlarm(Report(u"PLC1.PumpFault", step.active, step.unacknowledged, MinuteAt(step.at))), 1);
      // One call is one cycle: it takes the single queued record and merges it before the checks
      // below.
      task.TaskMain();
      const std::optional<CAlarmRecord> item = Listed(u"PLC1.PumpFault");
      ASSERT_EQ(item.has_value(), step.listed);
      FileTime activation, acknowledgement, normalization;
      if (item) {
        EXPECT_EQ(item->Flags.Unacknowledged() != 0, step.itemUnacknowledged);
        EXPECT_EQ(item->Flags.Active() != 0, step.active);
        EXPECT_EQ(item->SourceKind, kAlarmSourceDriver);
        activation = item->ActivationTime;
        acknowledgement = item->AckTime;
        normalization = item->NormTime;
      } else {
        // The item has been removed, but its entry in the time tables must remain, with the times
        // it had at the removal.
        const ExternalAlarmTimesEntry* times = task.ExternalTimes().Find(u"PLC1.PumpFault");
        ASSERT_NE(times, nullptr);
        activation = times->activation;
        acknowledgement = times->acknowledgement;
        normalization = times->normalization;
      }
      EXPECT_EQ(activation, minutes(step.activation));
      EXPECT_EQ(acknowledgement, minutes(step.acknowledgement));
      EXPECT_EQ(normalization, minutes(step.normalization));
      if (database) {
        EXPECT_EQ(DatabaseRows(), step.stored);
        // With the database format no text file may appear next to the rows; the checks of text
        // lines below do not apply.
        EXPECT_FALSE(fs::exists(AlarmFolder() / "al260201.alh"));
        continue;
      }
      const std::vector<CAlarmRecord> lines = HistoryRecords();
      ASSERT_EQ(static_cast<int>(lines.size()), step.stored);
      if (lines.empty()) continue;
      // The report minutes 1 to 6 fall on 31 January in UTC but on 1 February in local time, so
      // the 260201 in the name shows that the local date was used.
      EXPECT_TRUE(fs::exists(AlarmFolder() / "al260201.alh")) << "the local date of the report";
      const CAlarmRecord& last = lines.back();
      EXPECT_EQ(last.KeyText.view(), u"PLC1.PumpFault");
      // The times are compared only when this step added a line. In the out-of-order case the
      // second step stores nothing, so the last line still has no acknowledgement time while the
      // item already shows minute 2. As number starts at 1, the previous step is steps[number -
      // 2].
      if (step.stored > (number > 1 ? c.steps[static_cast<std::size_t>(number - 2)].stored : 0)) {
        EXPECT_EQ(last.ActivationTime, activation);
        EXPECT_EQ(last.AckTime, acknowledgement);
        EXPECT_EQ(last.NormTime, normalization);
      }
    }
    EXPECT_EQ(CVReadInt(Key(u"Count")), 0) << "external items are not counted";
    EXPECT_EQ(CVReadInt(Key(u"Unacked")), 0);
    if (std::u16string_view(c.format) == u"2") {
      EXPECT_EQ(DatabaseRows(), 0);
    }
    // The active list is shared by all tasks, so an item left by one case would turn the first
    // report of the next into an update.
    task.Finish();
    EXPECT_EQ(ALGetListAlarmSize(), 0) << "the finish empties the list";
  }
}

// An update takes the report's state, numbers and texts, keeps its own key, source kind and
// custom fields, and loses any source definition.
TEST_F(AlarmExternalTest, AnUpdateTakesTheReportsFieldsAndKeepsTheItemsOwn) {
  StartWith(u"0");
  CAlarmRecord first = Report(u"K", true, true, MinuteAt(1));
  // Set only in the first report: the second carries 0, so a merge that copied all flags would
  // clear it.
  first.Flags.SetKeepUser(1);
  // Handed straight to the merge, without the queue or a cycle, because only the item's fields are
  // of interest.
  task_.ProcessExternalAlarm(first);
  CAlarmRecord second = Report(u"K", true, true, MinuteAt(2), 9, u"Pump fault, second stage");
  DBGetVar(second.Key, u"Valve");
  // This is beyond the single worksheet, yet the item must take the group over as given.
  second.Group = 2;
  second.Value = 8;
  second.PreviousValue = 4.5;
  second.Bias = 60;
  second.Flags.SetBeep(1);
  second.Flags.SetActiveHiBits(2);
  second.Flags.SetTypeBit(7);
  second.Flags.SetReserved(0x2A);
  second.Flags.SetAckRequired(0);
  second.SetSelection(u"SEL");
  second.SetStation(u"PLC2");
  second.User = u"operator";
  second.UserText = u"the operator";
  second.Comment = u"second";
  second.Text6 = u"area 4";
  // These values differ from the first report's so that a wrong copy shows: the item must keep its
  // custom fields and its driver kind, and end with source definition 0, not 3.
  second.CustomFields = u"C";
  second.SourceKind = kAlarmSourceOpc;
  second.SourceDefinition = 3;
  task_.ProcessExternalAlarm(second);

  const std::optional<CAlarmRecord> item = Listed(u"K");
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(item->Key, Key(u"Valve"));
  EXPECT_EQ(item->Group, 2);
  EXPECT_EQ(item->Value, 8);
  EXPECT_EQ(item->PreviousValue, 4.5);
  EXPECT_EQ(item->Bias, 60);
  EXPECT_EQ(item->Flags.Beep(), 1U);
  EXPECT_EQ(item->Flags.ActiveHiBits(), 2U);
  EXPECT_EQ(item->Flags.TypeBit(), 7U);
  EXPECT_EQ(item->Flags.Priority(), 9U);
  EXPECT_EQ(item->Flags.Reserved(), 0x2AU);
  EXPECT_EQ(item->Flags.AckRequired(), 0U);
  EXPECT_EQ(item->Flags.KeepUser(), 1U) << "bit 24 is the item's own";
  EXPECT_EQ(item->GetSelection(), u"SEL");
  EXPECT_EQ(item->GetStation(), u"PLC2");
  EXPECT_EQ(item->Message.view(), u"Pump fault, second stage");
  EXPECT_EQ(item->User.view(), u"operator");
  EXPECT_EQ(item->UserText.view(), u"the operator");
  EXPECT_EQ(item->Comment.view(), u"second");
  EXPECT_EQ(item->Text6.view(), u"area 4");
  EXPECT_EQ(item->CustomFields.view(), u"A\tB") << "the custom fields of the first report stay";
  EXPECT_EQ(item->SourceKind, kAlarmSourceDriver) << "the kind of the first report stays";
  EXPECT_EQ(item->SourceDefinition, 0U);
  // The item was already active, and a newer active report moves its activation time on from
  // minute 1 to minute 2.
  EXPECT_EQ(item->ActivationTime, MinuteAt(2));
}

// 120 queued records (each its own key, the priority rising with the number) are taken 50,
// 50 and 20 in three cycles; every merge tells the list's readers and chooses the last alarm
// again, which is the newest one of the highest priority.
TEST_F(AlarmExternalTest, ACycleTakesAtMostFiftyRecordsAndEveryMergeRefreshesTheLastAlarm) {
  StartWith(u"0");
  // n % 40 runs through 0 to 39 three times, so K39, K79 and K119 share the highest priority, 39,
  // and MinuteAt(n) makes the one with the larger number the newer.
  for (int n = 0; n < 120; ++n)
    ASSERT_EQ(ALEnqueueExternalAlarm(Report(FormatWide(u"K%d", n), true, true, MinuteAt(n), n % 40,
                                            FormatWide(u"Fault %d", n))),
              1);
  // After 50 records only K39 has priority 39, since K40 to K49 start again at 0 to 9. After 100
  // records K79 is the newest of that priority, and after 120 it is K119.
  const struct {
    int listed;
    const char16_t* last;
  } cycles[] = {{50, u"Fault 39"}, {100, u"Fault 79"}, {120, u"Fault 119"}};
  int previous = 0;
  for (const auto& cycle : cycles) {
    const std::uint64_t changes = ALGetAlarmChanges();
    task_.TaskMain();
    EXPECT_EQ(ALGetListAlarmSize(), cycle.listed);
    EXPECT_EQ(ALGetAlarmChanges() - changes, 2U * static_cast<std::uint64_t>(cycle.listed - previous))
        << "each new key: its add and its merge";
    EXPECT_NE(LastAlarmText().find(cycle.last), std::u16string::npos) << Utf16ToUtf8(LastAlarmText());
    // Nothing has been removed yet, so the expected index equals the number in the key.
    EXPECT_EQ(task_.m_lastAlarmIndex, cycle.listed == 50 ? 39 : cycle.listed == 100 ? 79 : 119);
    previous = cycle.listed;
  }
  EXPECT_EQ(HistoryRecords().size(), 120U);
  task_.TaskMain();
  EXPECT_EQ(ALGetListAlarmSize(), 120) << "an empty queue ends the step at once";

  // Merge by merge: the newest of the highest priority, then the only one left unacknowledged.
  struct Merge {
    CAlarmRecord report;
    const char16_t* last;
  };
  // Acknowledging K119 leaves K79 as the newest unacknowledged alarm of priority 39, and
  // acknowledging K79 leaves K39. K5 then returns with priority 45 and outranks them all, until
  // its last report removes it and K39 is chosen again.
  const Merge merges[] = {
      {Report(u"K119", true, false, MinuteAt(200), 39, u"Fault 119"), u"Fault 79"},
      {Report(u"K79", true, false, MinuteAt(201), 39, u"Fault 79"), u"Fault 39"},
      {Report(u"K5", true, true, MinuteAt(202), 45, u"Fault 5 again"), u"Fault 5 again"},
      {Report(u"K5", false, false, MinuteAt(203), 45, u"Fault 5 gone"), u"Fault 39"},
  };
  for (const Merge& merge : merges) {
    SCOPED_TRACE(Utf16ToUtf8(merge.last));
    const std::uint64_t changes = ALGetAlarmChanges();
    // The merge takes its record by non-const reference and may stamp a time into it, so it gets a
    // copy of the constant table entry.
    CAlarmRecord report = merge.report;
    task_.ProcessExternalAlarm(report);
    // Only growth is required here: these keys are already listed, so the count of two changes per
    // new key does not apply.
    EXPECT_GT(ALGetAlarmChanges(), changes);
    EXPECT_NE(LastAlarmText().find(merge.last), std::u16string::npos) << Utf16ToUtf8(LastAlarmText());
  }
}

// Bad records: none crashes the task or changes an item already listed; each kind is logged
// once per cycle.
TEST_F(AlarmExternalTest, BadRecordsAreLoggedAndLeaveTheListedItemsAlone) {
  // The clock stands still for the whole test, so the time stamped into a record without one can
  // be compared exactly with now.
  ManualClock clock(0, std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000)));
  ScopedClock useClock(clock);
  StartWith(u"0");
  ASSERT_EQ(ALEnqueueExternalAlarm(Report(u"Listed", true, true, MinuteAt(1))), 1);
  task_.TaskMain();
  // A snapshot of one good item, against which the list is compared after every bad record.
  const std::optional<CAlarmRecord> before = Listed(u"Listed");
  ASSERT_TRUE(before.has_value());
  const auto same = [](const CAlarmRecord& a, const CAlarmRecord& b) {
    return a.Flags == b.Flags && a.ActivationTime == b.ActivationTime && a.AckTime == b.AckTime &&
           a.NormTime == b.NormTime && a.Message.view() == b.Message.view() && a.Group == b.Group;
  };
  const std::u16string longText(200, u'x');
  FileTime now;
  CVGetCurrentFileTime(now);
  // logged holds the text expected from the cycle, and listed tells whether the record must reach
  // the list at all.
  struct Case {
    const char* what;
    CAlarmRecord record;
    const char16_t* logged;  // null: nothing
    bool listed;
  };
  Case cases[] = {
      {"an empty key", Report(u"", true, true, MinuteAt(2)), u"1 external alarm records without a key were refused",
       false},
      {"a group beyond the worksheets", Report(u"Group99", true, true, MinuteAt(2)),
       u"1 external alarm records named a group beyond the 1 worksheets (the last: group 99)", true},
      {"texts longer than 64 characters", Report(u"Long", true, true, MinuteAt(2), 5, longText), nullptr, true},
      {"a report time of 0", Report(u"Timeless", true, true, FileTime{}),
       u"1 external alarm records without a report time were stamped with the time of their merge", true},
  };
  // Report always sets group 1 and short texts, so the faulty values are put in here; the indexes
  // depend on the order of the table above.
  cases[1].record.Group = 99;
  cases[2].record.Comment = longText;
  cases[2].record.User = longText;
  cases[2].record.Text6 = longText;
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new capture for each case, so that a message from an earlier one can neither satisfy nor
    // spoil the check.
    test::CapturedLog log;
    const std::u16string key(c.record.KeyText.view());
    ASSERT_EQ(ALEnqueueExternalAlarm(c.record), 1);
    task_.TaskMain();
    if (c.logged != nullptr)
      EXPECT_TRUE(log.Contains(c.logged)) << Utf16ToUtf8(log.Text());
    else
      EXPECT_EQ(log.Count(), 0U) << Utf16ToUtf8(log.Text());
    const std::optional<CAlarmRecord> after = Listed(u"Listed");
    ASSERT_TRUE(after.has_value());
    EXPECT_TRUE(same(*before, *after));
    // A refused record has no item to compare; for it the unchanged Listed item and the log line
    // are the whole check.
    if (!c.listed) continue;
    const std::optional<CAlarmRecord> item = Listed(key);
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(item->Message.view(), c.record.Message.view()) << "whole";
    EXPECT_EQ(item->Comment.view(), c.record.Comment.view());
    EXPECT_EQ(item->Text6.view(), c.record.Text6.view());
    // A record with a time keeps it; the timeless one must show the standing clock's time.
    EXPECT_EQ(item->ActivationTime, c.record.ActivationTime.ticks != 0 ? c.record.ActivationTime : now);
  }
  // Listed, Group99, Long and Timeless; the record with the empty key is missing.
  EXPECT_EQ(ALGetListAlarmSize(), 4);
  const std::vector<CAlarmRecord> lines = HistoryRecords();
  ASSERT_EQ(lines.size(), 4U) << "the refused record wrote nothing";
  // The lines follow the order of the merges: Listed, Group99, Long, Timeless. Index 2 is
  // therefore the record with the long texts.
  EXPECT_EQ(lines[2].Message.view(), longText);

  // An item of a group without a worksheet is still acknowledged and, at the finish, removed.
  EXPECT_EQ(task_.AcknowledgeByText(u"\t\t\t\t"), 4);
  // Acknowledged but still active, so it stays in the list and can be read here.
  const std::optional<CAlarmRecord> group99 = Listed(u"Group99");
  ASSERT_TRUE(group99.has_value());
  EXPECT_EQ(group99->Flags.Unacknowledged(), 0U);
  EXPECT_EQ(HistoryRecords().size(), 4U) << "the driver's tag has no alarm settings: no acknowledgement line";
  task_.Finish();
  // The task has been finished here, so the flag that StartWith set is taken back.
  started_ = false;
  EXPECT_EQ(ALGetListAlarmSize(), 0);
}

// A full queue drops what does not fit, counted and logged once for the burst; the task takes
// what got in and goes on.
TEST_F(AlarmExternalTest, AFullQueueCountsItsDropsAndTheTaskGoesOn) {
  StartWith(u"0");
  // The capacity is lowered below the five records of the burst, and no cycle is called until all
  // five have been offered.
  library_.Alarms().External().SetCapacity(3);
  test::CapturedLog log;
  int queued = 0;
  // Each accepted record adds 1 and each refused one 0, so queued ends at 3 and the two others
  // must appear in Drops.
  for (int n = 0; n < 5; ++n) queued += ALEnqueueExternalAlarm(Report(FormatWide(u"K%d", n), true, true, MinuteAt(n)));
  EXPECT_EQ(queued, 3);
  EXPECT_EQ(library_.Alarms().External().Drops(), 2U);
  // Two records were dropped but only one line may be written, hence the count of lines.
  EXPECT_EQ(CountLines(log, u"The external alarm queue is full (3)"), 1U) << Utf16ToUtf8(log.Text());
  task_.TaskMain();
  EXPECT_EQ(ALGetListAlarmSize(), 3);
  // The cycle above emptied the queue, so a new record fits again and brings the list from 3 to 4.
  ASSERT_EQ(ALEnqueueExternalAlarm(Report(u"K9", true, true, MinuteAt(9))), 1);
  task_.TaskMain();
  EXPECT_EQ(ALGetListAlarmSize(), 4);
}

// [Alarm] MaxExternalAlarmKeys bounds the time tables: keys no longer listed go, oldest first,
// with one log line per trimming; a dropped key starts afresh, so an old report of it is
// written again.
TEST_F(AlarmExternalTest, TheTimeTablesKeepTheirBoundAndADroppedKeyStartsAfresh) {
  // Set before the start, because the task reads its settings then; the next check confirms that
  // the bound arrived.
  Set(u"Alarm", u"MaxExternalAlarmKeys", u"10");
  StartWith(u"0");
  EXPECT_EQ(task_.Settings().MaxExternalAlarmKeys, 10);
  // K0-K7 come and go; L0-L3 stay listed.
  for (int n = 0; n < 8; ++n)
    ASSERT_EQ(ALEnqueueExternalAlarm(Report(FormatWide(u"K%d", n), false, false, MinuteAt(50))), 1);
  for (int n = 0; n < 4; ++n)
    ASSERT_EQ(ALEnqueueExternalAlarm(Report(FormatWide(u"L%d", n), true, true, MinuteAt(50))), 1);
  test::CapturedLog log;
  // All 12 records fit into one cycle, and the trim at its end finds 12 keys against a bound of
  // 10. K0 to K2 go as the oldest that are not listed, leaving K3 to K7 and L0 to L3, which makes
  // 9.
  task_.TaskMain();
  EXPECT_TRUE(log.Contains(u"the external alarm time tables held 12 keys (bound 10): 3 keys no longer listed were "
                           u"dropped, the oldest first"))
      << Utf16ToUtf8(log.Text());
  EXPECT_EQ(task_.ExternalTimes().Size(), 9U);
  for (int n = 0; n < 3; ++n) EXPECT_EQ(task_.ExternalTimes().Find(FormatWide(u"K%d", n)), nullptr) << n;
  for (int n = 0; n < 4; ++n) EXPECT_NE(task_.ExternalTimes().Find(FormatWide(u"L%d", n)), nullptr) << n;
  // Each of the 12 keys was reported for the first time, so each wrote one line, including the K
  // keys that were removed at once.
  const std::size_t lines = HistoryRecords().size();
  ASSERT_EQ(lines, 12U);

  // Minute 10 is older than the minute 50 reported before, but the entry of K0 was trimmed away,
  // so this counts as a first report and is written.
  CAlarmRecord returning = Report(u"K0", false, true, MinuteAt(10));
  task_.ProcessExternalAlarm(returning);
  // The merge was called outside a cycle, so the test ends the history cycle itself before it
  // reads the lines.
  task_.EndHistoryCycle();
  EXPECT_EQ(HistoryRecords().size(), lines + 1) << "afresh: the older report is written";
  // K3 survived the trim with a last report of minute 50, so a report of minute 10 is too old for
  // the history, although the item itself is listed again.
  CAlarmRecord late = Report(u"K3", false, true, MinuteAt(10));
  task_.ProcessExternalAlarm(late);
  task_.EndHistoryCycle();
  EXPECT_EQ(HistoryRecords().size(), lines + 1) << "kept: the older report is not written";

  // A bound of 0 is not accepted: reading the settings again must fall back to 100000 and say so
  // in the log.
  Set(u"Alarm", u"MaxExternalAlarmKeys", u"0");
  test::CapturedLog settingLog;
  task_.ReadSettings();
  EXPECT_EQ(task_.Settings().MaxExternalAlarmKeys, 100000);
  EXPECT_TRUE(settingLog.Contains(u"[Alarm] MaxExternalAlarmKeys=0 is not a key count: 100000 is used"))
      << Utf16ToUtf8(settingLog.Text());
}

// An OPC item acknowledged by a request or from the list goes back to its client; external items never move
// the group's counter tags, not even when acknowledged or removed.
TEST_F(AlarmExternalTest, AnOpcItemAcknowledgedByRequestGoesToItsClient) {
  StartWith(u"0");
  // The key has the form of an OPC UA node identifier; the merge treats it as plain text like any
  // other key.
  CAlarmRecord opc = Report(u"ns=2;s=Boiler.Alarm", true, true, MinuteAt(1));
  opc.SourceKind = kAlarmSourceOpc;
  ASSERT_EQ(ALEnqueueExternalAlarm(opc), 1);
  // Inactive but unacknowledged, so the item stays listed until the acknowledgement further down
  // removes it.
  ASSERT_EQ(ALEnqueueExternalAlarm(Report(u"Driver", false, true, MinuteAt(1))), 1);
  task_.TaskMain();
  ASSERT_EQ(ALGetListAlarmSize(), 2);
  // The result is 0 because nothing was acknowledged in the list itself: the request for an OPC
  // item is only passed on, with its comment, to the queue read below.
  EXPECT_EQ(task_.AcknowledgeByText(u"ns=2;s=Boiler.Alarm\t\tchecked\tanna\tST1"), 0);
  char16_t key[128] = {}, comment[128] = {};
  ASSERT_EQ(ALDequeueOpcAlarmAck(key, comment, 128), 1);
  EXPECT_EQ(std::u16string_view(key), u"ns=2;s=Boiler.Alarm");
  EXPECT_EQ(std::u16string_view(comment), u"checked");
  const std::optional<CAlarmRecord> stillWaiting = Listed(u"ns=2;s=Boiler.Alarm");
  ASSERT_TRUE(stillWaiting.has_value());
  EXPECT_EQ(stillWaiting->Flags.Unacknowledged(), 1U) << "until its server reports the acknowledgement";

  // The OPC item is still unacknowledged, so this request passes it on a second time, while the
  // driver's item is acknowledged on the spot.
  Send(task_, WM_ALR_ACK_ALL);
  ASSERT_EQ(ALDequeueOpcAlarmAck(key, comment, 128), 1) << "the list's acknowledgement goes to the client too";
  EXPECT_EQ(std::u16string_view(key), u"ns=2;s=Boiler.Alarm");
  EXPECT_EQ(Listed(u"ns=2;s=Boiler.Alarm")->Flags.Unacknowledged(), 1U);
  EXPECT_FALSE(Listed(u"Driver").has_value()) << "inactive and acknowledged: removed";
  EXPECT_EQ(CVReadInt(Key(u"Count")), 0);
  EXPECT_EQ(CVReadInt(Key(u"Unacked")), 0);
}

// Producers on several threads enqueue while the task's own thread merges: below the bound
// every record is merged exactly once; above it the drops are counted and logged.
class AlarmExternalConcurrency : public AlarmExternalTest {
 protected:
  // Each producer's records carry keys of their own; the number each producer got queued.
  static int Produce(int producers, int perProducer, std::atomic<int>& queued) {
    // p is captured by value because the loop goes on changing it, while queued is shared by all
    // producers and therefore atomic. The total is read only after every thread has been joined,
    // so it is final.
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p)
      threads.emplace_back([p, perProducer, &queued] {
        for (int n = 0; n < perProducer; ++n)
          queued += ALEnqueueExternalAlarm(Report(FormatWide(u"P%d.%d", p, n), true, true, MinuteAt(n)));
      });
    for (std::thread& thread : threads) thread.join();
    return queued.load();
  }
  // Works because every produced report is active under its own key, so the list only grows. It
  // looks every 5 ms and gives up after 60 s, so a lost record fails the test instead of hanging
  // it.
  static bool WaitForListed(int count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (ALGetListAlarmSize() < count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
};

TEST_F(AlarmExternalConcurrency, EveryQueuedRecordIsMergedOnceAndAnOverflowIsCounted) {
  Set(u"History", u"Format", u"0");
  struct Case {
    const char* what;
    std::size_t capacity;
    int perProducer;
  };
  // Four producers with 150 records each make 600: a capacity of 10000 cannot overflow, while one
  // of 40 is expected to, even though the task keeps emptying the queue.
  const Case cases[] = {{"below the bound", 10000, 150}, {"beyond the bound", 40, 150}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(AlarmFolder());
    library_.Alarms().External().SetCapacity(c.capacity);
    // The drop counter runs on across the cases, so only the difference belongs to this one.
    const std::uint64_t dropsBefore = library_.Alarms().External().Drops();
    test::CapturedLog log;
    CAlarmTask task;
    ASSERT_TRUE(task.Start(true, true));
    // From here the task runs its cycles on its own thread, unlike in the tests that call TaskMain
    // themselves.
    task.ResumeAndWait();
    ASSERT_TRUE(task.HasStarted());
    std::atomic<int> queued{0};
    const int total = Produce(4, c.perProducer, queued);
    ASSERT_TRUE(WaitForListed(total)) << ALGetListAlarmSize() << " of " << total;
    // The task is finished before the history and the drops are read, so no merge is still running
    // during the checks.
    task.Finish();
    const std::uint64_t dropped = library_.Alarms().External().Drops() - dropsBefore;
    // Every record was either queued or counted as dropped: the two must add up to 600 in both
    // cases.
    EXPECT_EQ(static_cast<std::uint64_t>(total) + dropped, 4U * static_cast<std::uint64_t>(c.perProducer));
    // Each key is reported once, so a second line with the same key would mean a record merged
    // twice; insert then returns false.
    std::set<std::u16string> keys;
    for (const CAlarmRecord& line : HistoryRecords())
      EXPECT_TRUE(keys.insert(std::u16string(line.KeyText.view())).second) << Utf16ToUtf8(line.KeyText.view());
    EXPECT_EQ(static_cast<int>(keys.size()), total) << "one line per record: each merged once";
    if (c.capacity >= 600) {
      EXPECT_EQ(dropped, 0U);
    } else {
      // How many records are lost depends on the timing of the threads, so only the presence of
      // drops is required.
      EXPECT_GT(dropped, 0U);
      EXPECT_TRUE(log.Contains(u"The external alarm queue is full (40)")) << Utf16ToUtf8(log.Text());
    }
  }
}

}  // namespace
}  // namespace zorvik
