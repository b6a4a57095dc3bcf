// The alarm task's messages and window: acknowledgement by message, tag and request text, the
// last-alarm choice, the group disable, the day change and the e-mail buffer.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "alarms/alarm_task.h"
#include "alarms/alarm_test_support.h"
#include "core/message_parameters.h"
#include "platform/corelib/alarm_message_text.h"
#include "platform/corelib/current_time.h"
#include "platform/corelib/history_engine.h"
#include "platform/corelib/tag_alarm_settings.h"
#include "platform/db/sqlite/sqlite_file.h"
#include "platform/win/clock.h"
#include "testing/captured_log.h"
#include "testing/time_zone_fixture.h"

namespace zorvik {
namespace {

// Two groups are enough to tell the group commands apart: Level, Tanks and Flow report to group 1,
// Press to group 2. Level carries two limits, so a value of 85 raises Hi alone while 101 raises Hi
// and HiHi. Quiet has a limit like Level's but is switched off by alarm.off=scan.
constexpr char kCommandTags[] =
    "Level Real \"\" alarm.hi=80 alarm.hi.group=1 alarm.hi.priority=3 alarm.hihi=100 alarm.hihi.group=1 "
    "alarm.hihi.priority=5 alarm.remoteack=LevelAck alarm.hi.message=\"Level high\"\r\n"
    "Press Real \"\" alarm.hi=50 alarm.hi.group=2 alarm.hi.priority=4 alarm.hi.message=\"Pressure high\"\r\n"
    "Tanks Real[2] \"\" alarm.hi=80 alarm.hi.group=1 alarm.hi.message=\"Tank high\"\r\n"
    "Flow Real \"\" alarm.rate=1 alarm.rate.group=1\r\n"
    "Quiet Real \"\" alarm.hi=80 alarm.hi.group=1 alarm.off=scan\r\n"
    "LevelAck Boolean\r\nGroupAck Boolean\r\nGroupAck2 Boolean\r\nDisable1 Boolean\r\n"
    "Count Integer\r\nUnacked Integer\r\nCount2 Integer\r\nUnacked2 Integer\r\nMailCount Integer\r\n";

// Unacknowledged() reports names in this order, not in list order, so the expected vectors of the
// tests follow it too. Stop() resets just these elements; a further tag that a test drives into
// alarm has to be added here.
constexpr std::u16string_view kAlarmTags[] = {u"Level", u"Press", u"Tanks[1]", u"Flow", u"Quiet"};

// A test with one scenario uses the fixture's task_ and sets started_. Several table tests instead
// build a CAlarmTask per case and end it with Stop(), because the cases share the same tags and
// list.
class AlarmCommandTest : public AlarmTaskFixture {
 protected:
  const char* Tags() const override { return kCommandTags; }
  void SetUp() override {
    AlarmTaskFixture::SetUp();
    Sheet(1, GroupFields("1", "1", "1", "Count", "Unacked", "Disable1", "GroupAck"));
    // Group 2 has its own counters and acknowledge tag but no disable tag, so Disable1 governs
    // group 1 alone. Messages carry the worksheet counted from 0: wParam 1 means group 2.
    Sheet(2, GroupFields("1", "1", "1", "Count2", "Unacked2", "", "GroupAck2"));
    Set(u"Options", u"AlarmsOnStartup", u"0");
  }
  // Level Hi (priority 3), Press Hi (priority 4, group 2), Tanks[1] Hi normalized: three
  // items awaiting acknowledgement.
  static void RaiseThree(CAlarmTask& task) {
    // 85 lies between Level's limits of 80 and 100 and raises Hi alone; 60 passes Press's limit of
    // 50. Tanks[1] goes over 80 with 90 and back with 50, which leaves an inactive item that is
    // still listed because nobody acknowledged it. The items stand at positions 0, 1 and 2 in this
    // order.
    Write(task, u"Level", 85);
    Write(task, u"Press", 60);
    Write(task, u"Tanks[1]", 90);
    Write(task, u"Tanks[1]", 50);
    // A fatal assertion returns from this helper alone; the calling test carries on after a
    // failure here.
    ASSERT_EQ(ALGetListAlarmSize(), 3);
  }
  // The elements, by name, whose listed items await acknowledgement.
  static std::vector<std::u16string> Unacknowledged() {
    std::vector<std::u16string> names;
    for (std::u16string_view name : kAlarmTags) {
      for (int position = 0; position < ALGetListAlarmSize(); ++position) {
        CAlarmRecord item;
        if (ALGetAlarmItemSafe(position, item) != 0 && item.Key == Key(name) && item.Flags.Unacknowledged() != 0) {
          names.emplace_back(name);
          // One waiting item is enough: an element with both Hi and HiHi waiting is named once.
          break;
        }
      }
    }
    return names;
  }
  // Field 14 of every element says whether one of its items awaits acknowledgement.
  static void ExpectField14FollowsTheList() {
    // The field is checked against the list itself rather than against a table, so this holds
    // after any mix of acknowledgements.
    const std::vector<std::u16string> waiting = Unacknowledged();
    for (std::u16string_view name : kAlarmTags) {
      TagAddressKey field = Key(name);
      field.field = kFieldUnacknowledged;
      const bool expected = std::find(waiting.begin(), waiting.end(), name) != waiting.end();
      EXPECT_EQ(CVReadInt(field), expected ? 1 : 0) << Utf16ToUtf8(name);
    }
  }
  // Ends the task and puts every alarm element back as it was before it started.
  static void Stop(CAlarmTask& task) {
    task.Finish();
    for (std::u16string_view name : kAlarmTags) {
      CVWriteDouble(Key(name), 0, -1);
      // The cases of a table reuse the elements. A bit left in the active set would make the next
      // evaluation take the type for active already and raise no item, and a previous time of 0
      // makes the rate evaluation start without a comparison.
      AlarmElementState* alarm = CVGetAlrInfo(Find(Key(name)));
      alarm->SetActiveSet(0);
      alarm->SetUnacknowledged(false);
      alarm->SetPrevious(0, 0);
    }
  }
};

TEST_F(AlarmCommandTest, AcknowledgementsByMessageAndTagWriteTheirLinesAndKeepTheCounters) {
  // Every case raises the same three alarms in a new task, acknowledges in one way and then
  // compares four views of the result: the list, the group counters, field 14 and the history.
  struct Case {
    const char* what;
    std::function<void(CAlarmTask&)> act;
    std::vector<std::u16string> stillWaiting;
    // Acknowledged items that are still active stay listed. After WM_ALR_ACK_ALL, Level and Press
    // remain and the normalized Tanks[1] goes, so 3 becomes 2.
    int listedAfter;
  };
  // The arguments are captured by value because the returned function runs long after this call
  // has ended.
  const auto fire = [](std::uint32_t id, std::uint16_t wParam = 0) {
    return [id, wParam](CAlarmTask& task) { Send(task, id, wParam); };
  };
  const std::vector<Case> cases = {
      {"WM_ALR_ACK_ALL", fire(WM_ALR_ACK_ALL), {}, 2},
      {"WM_ALR_ACK of Level",
       [](CAlarmTask& task) { Send(task, WM_ALR_ACK, Packed(u"Level").first, Packed(u"Level").second); },
       {u"Press", u"Tanks[1]"}, 3},
      {"field 14 of Tanks[1] written 0",
       [](CAlarmTask& task) {
         // This is the way a client acknowledges: it writes the field, and the task learns of it
         // from the message that TaskMain takes. The assertion leaves the lambda alone, so the
         // checks of the case still run.
         TagAddressKey field = Key(u"Tanks[1]");
         field.field = kFieldUnacknowledged;
         ASSERT_EQ(CVWriteInt(field, 0, -1), 1);
         task.TaskMain();
       },
       {u"Level", u"Press"}, 2},
      {"the remote-acknowledge tag of Level", [](CAlarmTask& task) { Write(task, u"LevelAck", 1); },
       {u"Press", u"Tanks[1]"}, 3},
      {"WM_ALR_ACK_GROUP of the second worksheet", fire(WM_ALR_ACK_GROUP, 1), {u"Level", u"Tanks[1]"}, 3},
      {"the acknowledge tag of the first group", [](CAlarmTask& task) { Write(task, u"GroupAck", 1); },
       {u"Press"}, 2},
      {"WM_ALR_ACK_LAST: the waiting item of the highest priority", fire(WM_ALR_ACK_LAST), {u"Level", u"Tanks[1]"}, 3},
      {"a request of four columns", [](CAlarmTask& task) { EXPECT_EQ(task.AcknowledgeByText(u"\tHi\tc\tu"), 0); },
       {u"Level", u"Press", u"Tanks[1]"}, 3},
      {"WM_ALR_ACK_GROUP beyond the worksheets", fire(WM_ALR_ACK_GROUP, 2), {u"Level", u"Press", u"Tanks[1]"}, 3},
  };
  // With a clock that moves when told to, the acknowledgement time can be compared for equality,
  // and the step before the acknowledgement sets it apart from the time of activation.
  ManualClock clock(0, *FileTimeToTimePoint(At(2026, 9, 1, 10, 0)));
  ScopedClock useClock(clock);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CAlarmTask task;
    Start(task);
    RaiseThree(task);
    ExpectCountersMatchTheList("raised");
    // Taken after the alarms are raised, so that lines left by activation and normalization are
    // not mistaken for acknowledgements.
    const std::size_t linesBefore = HistoryRecords().size();
    clock.Advance(1000);
    FileTime now;
    CVGetCurrentFileTime(now);
    c.act(task);
    task.EndHistoryCycle();
    EXPECT_EQ(Unacknowledged(), c.stillWaiting);
    EXPECT_EQ(ALGetListAlarmSize(), c.listedAfter) << "an acknowledged item that had normalized leaves the list";
    ExpectCountersMatchTheList("acknowledged");
    ExpectField14FollowsTheList();
    const std::vector<CAlarmRecord> lines = HistoryRecords();
    // Three alarms were waiting, so the number that no longer wait is the number of lines
    // expected: the acknowledge tag of group 1 leaves Press, and 3 - 1 gives 2 lines.
    ASSERT_EQ(lines.size() - linesBefore, 3 - c.stillWaiting.size()) << "one line per acknowledgement";
    for (std::size_t i = linesBefore; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].Flags.Unacknowledged(), 0U);
      EXPECT_EQ(lines[i].AckTime, now);
    }
    Stop(task);
  }
}

// The list is filled by hand here, without evaluations, so that priority and waiting state can be
// combined freely. RefreshLastAlarm() is then judged by the index, the text in tag 16 and the
// sounding counter.
TEST_F(AlarmCommandTest, TheLastAlarmIsTheWaitingItemOfTheHighestPriority) {
  struct Item {
    int priority;
    bool waiting;
  };
  struct Case {
    const char* what;
    std::vector<Item> items;
    int chosen;
    int soundingAfter;
  };
  // The fourth case shows the whole rule: position 0 is acknowledged and passed over, 1 is the
  // first waiting one, 2 beats it with priority 3, 3 ties with 2 and wins as the later, and 4
  // falls short with priority 2. The answer is 3.
  const std::vector<Case> cases = {
      {"an empty list", {}, -1, 0},
      {"all acknowledged: the highest priority, the later on a tie", {{1, false}, {5, false}, {5, false}, {3, false}}, 2, 0},
      {"the first waiting one whatever its priority", {{9, false}, {2, true}, {1, true}}, 1, 4},
      {"then waiting ones of at least its priority", {{5, false}, {1, true}, {3, true}, {3, true}, {2, true}}, 3, 4},
      {"acknowledged ones after a waiting one never", {{1, true}, {7, false}}, 0, 4},
  };
  Start(task_);
  started_ = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Removal moves the later items down by one, so the walk goes from the end and the positions
    // still to come stay valid.
    for (int position = ALGetListAlarmSize(); position-- > 0;) ALRemoveAlarmItem(position);
    for (std::size_t i = 0; i < c.items.size(); ++i) {
      CAlarmRecord record = Alarm(u"Level", kAlarmHi, 1, c.items[i].waiting);
      record.Flags.SetPriority(static_cast<std::uint32_t>(c.items[i].priority));
      // The position goes into the message, so the text shown in the tag proves which of two items
      // of equal priority was taken.
      record.Message = FormatWide(u"item %d", static_cast<int>(i));
      ALAddAlarmItem(FormatWide(u"key%d", static_cast<int>(i)), record);
    }
    // A count other than 0 makes both outcomes visible: it stays 4 when a waiting item is chosen
    // and drops to 0 when the list is empty or the chosen item is acknowledged.
    task_.m_soundingUnacked = 4;
    task_.RefreshLastAlarm();
    EXPECT_EQ(task_.m_lastAlarmIndex, c.chosen);
    char16_t shown[256] = {};
    CVReadString(TagAddressKey{16}, shown, 256);
    std::u16string expected;
    if (c.chosen >= 0) {
      CAlarmRecord item;
      ASSERT_EQ(ALGetAlarmItemSafe(c.chosen, item), 1);
      char16_t text[1025] = {};
      ALPrepareTagAlarmMessage(item, text, 1025);
      expected = text;
      EXPECT_NE(expected.find(FormatWide(u"item %d", c.chosen)), std::u16string::npos);
    }
    EXPECT_EQ(std::u16string(shown), expected);
    EXPECT_EQ(task_.m_soundingUnacked, c.soundingAfter) << "a chosen item that is acknowledged silences";
  }
  for (int position = ALGetListAlarmSize(); position-- > 0;) ALRemoveAlarmItem(position);
}

// m_lastAlarmIndex is a plain position and goes stale when the list changes without
// RefreshLastAlarm(). The command must not trust it: it has to check that the item exists and is
// still waiting.
TEST_F(AlarmCommandTest, AckLastWithAStaleIndexTakesTheNewestWaitingItem) {
  ManualClock clock(0, *FileTimeToTimePoint(At(2026, 9, 2, 10, 0)));
  ScopedClock useClock(clock);
  Start(task_);
  started_ = true;
  RaiseThree(task_);
  ASSERT_EQ(task_.m_lastAlarmIndex, 1) << "Press, of priority 4";
  {
    // ALGetAlarmItem() gives a pointer into the list, so the lock is held for as long as the
    // pointer is used. AcknowledgeItem() takes the same lock again, which therefore has to nest.
    AlarmListLock lock;
    task_.AcknowledgeItem(ALGetAlarmItem(1), 1, false);  // no refresh: the index is stale now
  }
  // Index 1 still names Press, which is acknowledged but active and so still listed. Level at 0
  // and Tanks[1] at 2 are waiting, and the later one is taken; having normalized, it leaves the
  // list.
  Send(task_, WM_ALR_ACK_LAST);
  EXPECT_EQ(Unacknowledged(), std::vector<std::u16string>{u"Level"}) << "Tanks[1], the newest waiting, went";
  EXPECT_EQ(task_.m_lastAlarmIndex, 0);
  // Two items are left, so 7 lies beyond the end. The command falls back to Level, the last one
  // waiting.
  task_.m_lastAlarmIndex = 7;
  Send(task_, WM_ALR_ACK_LAST);
  EXPECT_TRUE(Unacknowledged().empty());
  ExpectCountersMatchTheList("all acknowledged");
  Send(task_, WM_ALR_ACK_LAST);
  EXPECT_EQ(ALGetListAlarmSize(), 2) << "nothing waits: nothing changes";
}

// A request has five columns separated by tabs: keys, types, comment, user and station. Keys and
// types may be lists separated by commas, and an empty column places no restriction.
TEST_F(AlarmCommandTest, RequestTextsAcknowledgeByKeyTypeAndTag) {
  struct Case {
    const char* what;
    std::u16string request;
    int acknowledged;
    std::vector<std::u16string> stillWaiting;
    // A fragment the log must contain. When it is empty the log is not examined at all, so such a
    // case does not prove silence.
    std::u16string logged;
  };
  // A request is worked through from left to right and what was done before an error stands. With
  // "Level,Press" and "Hi,Huge", Level is acknowledged before the unknown type stops the rest,
  // giving 1; with "NoSuchTag,Level" the first key already fails, giving 0.
  const std::vector<Case> cases = {
      {"every alarm", u"\t\tchecked\tanna\tPANEL7", 3, {}, u""},
      {"a tag", u"Level\t\tchecked\tanna\tPANEL7", 1, {u"Press", u"Tanks[1]"}, u""},
      {"an element and its type", u"Tanks[1]\tHi\tchecked\tanna\tPANEL7", 1, {u"Level", u"Press"}, u""},
      {"a type the element has not", u"Press\tHiHi\tchecked\tanna\tPANEL7", 0, {u"Level", u"Press", u"Tanks[1]"}, u""},
      {"two keys, two types", u"Level,Press\tHi,Hi\tchecked\tanna\tPANEL7", 2, {u"Tanks[1]"}, u""},
      {"the last alarm", u"Alarm\t\tchecked\tanna\tPANEL7", 1, {u"Level", u"Tanks[1]"}, u""},
      {"an unknown type ends the request", u"Level,Press\tHi,Huge\tchecked\tanna\tPANEL7", 1,
       {u"Press", u"Tanks[1]"}, u"\"Huge\""},
      {"an unknown tag ends the request", u"NoSuchTag,Level\t\tchecked\tanna\tPANEL7", 0,
       {u"Level", u"Press", u"Tanks[1]"}, u"\"NoSuchTag\""},
      {"four columns", u"\t\tchecked\tanna", 0, {u"Level", u"Press", u"Tanks[1]"}, u"4 columns"},
      {"one column", u"Level", 0, {u"Level", u"Press", u"Tanks[1]"}, u"1 columns"},
  };
  ManualClock clock(0, *FileTimeToTimePoint(At(2026, 9, 3, 10, 0)));
  ScopedClock useClock(clock);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CAlarmTask task;
    Start(task);
    RaiseThree(task);
    const std::size_t linesBefore = HistoryRecords().size();
    // Capturing starts after the alarms are raised, so a fragment found below comes from the
    // request.
    test::CapturedLog log;
    EXPECT_EQ(task.AcknowledgeByText(c.request), c.acknowledged);
    task.EndHistoryCycle();
    EXPECT_EQ(Unacknowledged(), c.stillWaiting);
    if (!c.logged.empty()) {
      EXPECT_TRUE(log.Contains(c.logged)) << Utf16ToUtf8(log.Text());
    }
    ExpectCountersMatchTheList("after the request");
    const std::vector<CAlarmRecord> lines = HistoryRecords();
    ASSERT_EQ(lines.size() - linesBefore, static_cast<std::size_t>(c.acknowledged));
    for (std::size_t i = linesBefore; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].Comment.view(), u"checked");
      EXPECT_EQ(lines[i].User.view(), u"anna");
      // The conversion makes the comparison one of contents, whatever character storage the record
      // uses for the station.
      EXPECT_EQ(std::u16string(lines[i].Station), u"PANEL7");
    }
    Stop(task);
  }
}

// An item from an OPC source is not acknowledged by the task. Its key and the comment are put into
// a queue for the client, and the item keeps waiting.
TEST_F(AlarmCommandTest, OpcItemsAreHandedToTheirClient) {
  Start(task_);
  started_ = true;
  RaiseThree(task_);
  // Apart from its source the item looks like a Level Hi alarm, so the different treatment can be
  // put down to SourceKind.
  CAlarmRecord opc = Alarm(u"Level", kAlarmHi, 1, true);
  opc.SourceKind = kAlarmSourceOpc;
  ALAddAlarmItem(u"opc:Boiler.Hi", opc);
  EXPECT_EQ(task_.AcknowledgeByText(u"opc:Boiler.Hi\t\tby key\tanna\tPANEL7"), 0);
  EXPECT_EQ(task_.AcknowledgeByText(u"\tHiHi\tby walk\tanna\tPANEL7"), 0) << "no local item of type HiHi";
  EXPECT_EQ(task_.AcknowledgeByText(u"\t\tall\tanna\tPANEL7"), 3) << "the OPC item is not counted";
  // Reading until the queue reports nothing also leaves it empty for the tests that follow.
  std::vector<std::pair<std::u16string, std::u16string>> queued;
  char16_t key[256], comment[256];
  while (ALDequeueOpcAlarmAck(key, comment, 256) != 0) queued.emplace_back(key, comment);
  // The item is still waiting after the first request, so the third queues it again. The second
  // request asks for HiHi, does not match this Hi item and leaves no entry with its comment.
  const std::vector<std::pair<std::u16string, std::u16string>> expected = {{u"opc:Boiler.Hi", u"by key"},
                                                                           {u"opc:Boiler.Hi", u"all"}};
  EXPECT_EQ(queued, expected);
  CAlarmRecord item;
  ASSERT_EQ(ALGetAlarmItemSafe(ALGetListAlarmSize() - 1, item), 1);
  EXPECT_EQ(item.Flags.Unacknowledged(), 1U) << "its own client acknowledges it";
  ALRemoveAlarmItem(ALGetListAlarmSize() - 1);
}

// The list's own acknowledgements hand an OPC item on to its client as well (without a
// comment): it waits until its server reports it acknowledged, and the others are acknowledged.
TEST_F(AlarmCommandTest, ListAcknowledgementsHandOpcItemsToTheirClient) {
  struct Case {
    const char* what;
    std::uint32_t message;
    std::uint16_t wParam;
    std::vector<std::u16string> stillWaiting;
  };
  // The expected names cover the local elements alone, which is why "all" has none although the
  // OPC item still waits. The group case sends worksheet 0, that is group 1, and Press in group 2
  // is untouched.
  const Case cases[] = {
      {"all", WM_ALR_ACK_ALL, 0, {}},
      {"its group", WM_ALR_ACK_GROUP, 0, {u"Press"}},
      {"the last alarm, the OPC item of the highest priority", WM_ALR_ACK_LAST, 0, {u"Level", u"Press", u"Tanks[1]"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CAlarmTask task;
    Start(task);
    RaiseThree(task);
    // The record is given no tag key, so Unacknowledged() cannot match it to an element, and it
    // has to be looked up by its text key further down.
    CAlarmRecord opc;
    opc.SourceKind = kAlarmSourceOpc;
    opc.Flags.SetAckRequired(1);
    opc.Flags.SetUnacknowledged(1);
    opc.Flags.SetActive(1);
    opc.Flags.SetPriority(1000);
    opc.Group = 1;
    ALAddAlarmItem(u"Plant-ns=2;s=Boiler", opc);
    // The item went straight into the list, so the last alarm would still be Press. The refresh
    // makes it the new item, whose priority of 1000 beats 4.
    task.RefreshLastAlarm();
    Send(task, c.message, c.wParam);
    std::vector<std::pair<std::u16string, std::u16string>> queued;
    char16_t key[256], comment[256];
    while (ALDequeueOpcAlarmAck(key, comment, 256) != 0) queued.emplace_back(key, comment);
    EXPECT_EQ(queued, (std::vector<std::pair<std::u16string, std::u16string>>{{u"Plant-ns=2;s=Boiler", u""}}));
    EXPECT_EQ(Unacknowledged(), c.stillWaiting);
    const CAlarmRecord* item = ALGetAlarmItemByKey(u"Plant-ns=2;s=Boiler", 0);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->Flags.Unacknowledged(), 1U) << "its server acknowledges it";
    ExpectCountersMatchTheList("the OPC item is not counted");
    ALRemoveAlarmItemByKey(u"Plant-ns=2;s=Boiler");
    Stop(task);
  }
}

// With NormRateOnAck a rate alarm ends when it is acknowledged. The list and the active set then
// part: the item goes at once, while the bit stays until the rate is evaluated as false.
TEST_F(AlarmCommandTest, RateItemsLeaveOnAcknowledgementWhileTheirConditionHolds) {
  ManualClock clock(0, *FileTimeToTimePoint(At(2026, 9, 4, 10, 0)));
  ScopedClock useClock(clock);
  Start(task_);
  started_ = true;
  // The clock stands still, so the second write changes the value within the same second, which
  // counts as a rate alarm without any division.
  Write(task_, u"Flow", 10);
  Write(task_, u"Flow", 20);
  ASSERT_EQ(Unacknowledged(), std::vector<std::u16string>{u"Flow"});
  Send(task_, WM_ALR_ACK_ALL);
  EXPECT_EQ(ALGetListAlarmSize(), 0) << "NormRateOnAck";
  ExpectCountersMatchTheList("rate acknowledged");
  EXPECT_EQ(CVGetAlrInfo(Find(Key(u"Flow")))->ActiveSet(), kAlarmRate) << "until an evaluation finds it false";
  Write(task_, u"Flow", 21);
  EXPECT_EQ(ALGetListAlarmSize(), 0) << "still in the active set: no new item";
  // A change of 1 now spreads over more than one second, so the rate falls under the limit of 1.
  // NormalizeAlarm() clears the bit, and with an empty list there is no item to record.
  clock.Advance(60000);
  Write(task_, u"Flow", 22);
  EXPECT_EQ(CVGetAlrInfo(Find(Key(u"Flow")))->ActiveSet(), 0);
}

TEST_F(AlarmCommandTest, EnablingAGroupRescansAndDisablingRemovesItsAlarms) {
  ManualClock clock(0, *FileTimeToTimePoint(At(2026, 9, 5, 10, 0)));
  ScopedClock useClock(clock);
  Set(u"Options", u"RemoveOnAlarmDisable", u"1");
  Start(task_);
  started_ = true;
  // The tag alone already stops new activations, because EvaluateTag() reads it each time an
  // inactive type is due; the message is what makes the task act on items and rescan.
  CVWriteBool(Key(u"Disable1"), 1, -1);
  Write(task_, u"Level", 85);
  Write(task_, u"Quiet", 85);
  EXPECT_EQ(ALGetListAlarmSize(), 0) << "group 1 is disabled";
  test::CapturedLog log;
  // Sent twice to show that repeating the state a group is already in has no effect and logs
  // nothing.
  Send(task_, WM_ALR_DISABLE, 0);
  Send(task_, WM_ALR_DISABLE, 0);
  EXPECT_EQ(log.Count(), 0U) << Utf16ToUtf8(log.Text());

  CVWriteBool(Key(u"Disable1"), 0, -1);
  Send(task_, WM_ALR_DISABLE, 0);
  EXPECT_EQ(Unacknowledged(), std::vector<std::u16string>{u"Level"}) << "evaluated at once; Quiet is left out";
  // The enabling must not leave a tag armed twice, or one change would be evaluated twice. One
  // message for two writes also shows that Quiet stayed out.
  CVWriteDouble(Key(u"Level"), 86, -1);
  CVWriteDouble(Key(u"Quiet"), 86, -1);
  EXPECT_EQ(CVGetNumMessages(task_.GetTaskId()), 1) << "Level is armed once, Quiet not at all";
  task_.TaskMain();
  // Press belongs to group 2, so its item shows that the removal below is limited to the disabled
  // group.
  Write(task_, u"Press", 60);
  ASSERT_EQ(ALGetListAlarmSize(), 2);
  CVWriteBool(Key(u"Disable1"), 1, -1);
  Send(task_, WM_ALR_DISABLE, 0);
  EXPECT_EQ(Unacknowledged(), std::vector<std::u16string>{u"Press"}) << "group 1's item left the list";
  ExpectCountersMatchTheList("group 1 disabled");

  // Counted from 0, worksheet 5 is group 6, and two are loaded.
  Send(task_, WM_ALR_DISABLE, 5);
  EXPECT_TRUE(log.Contains(u"WM_ALR_DISABLE for alarm group 6, which has no worksheet")) << Utf16ToUtf8(log.Text());
}

// Without the rescan, a value that went beyond its limit while the group was disabled stays
// unlisted: Level at 85 raises nothing on enabling, and the change to 86 does.
TEST_F(AlarmCommandTest, AnEnabledGroupWithoutInsertOnAlarmEnableWaitsForTheNextChange) {
  Set(u"Options", u"InsertOnAlarmEnable", u"0");
  Start(task_);
  started_ = true;
  CVWriteBool(Key(u"Disable1"), 1, -1);
  Write(task_, u"Level", 85);
  CVWriteBool(Key(u"Disable1"), 0, -1);
  Send(task_, WM_ALR_DISABLE, 0);
  EXPECT_EQ(ALGetListAlarmSize(), 0);
  Write(task_, u"Level", 86);
  EXPECT_EQ(ALGetListAlarmSize(), 1);
}

TEST_F(AlarmCommandTest, TheDayChangeDeletesOldDatabaseRowsOrOldDayFiles) {
  Set(u"History", u"Format", u"1");
  Set(u"Alarm", u"FileLifeTime", u"3");
  Start(task_);
  started_ = true;
  TagRecord level = Find(Key(u"Level"));
  FileTime now;
  CVGetCurrentFileTime(now);
  // One day in file time ticks of 100 nanoseconds: 86,400 seconds times 10,000,000.
  constexpr std::uint64_t kDay = 864'000'000'000;
  for (const std::uint64_t daysAgo : {10, 1}) {
    // The recorded event takes its age from this local tag record, so setting the time back yields
    // rows of ten days and one day. A life time of 3 days separates them.
    level.timeStamp = FileTime{now.ticks - daysAgo * kDay};
    CAlarmRecord record = Alarm(u"Level", kAlarmHi, 1, true);
    ASSERT_EQ(task_.RecordAlarmEvent(record, kAlarmActivation, kAlarmHi, 85, level), AlarmRecordOutcome::kRecorded);
    ALFreeMessageAndSelection(record);
  }
  // The database is opened anew for each count, so the number comes from what is stored in the
  // file. A failed query gives -1, which matches no expected count.
  const auto rows = [this] {
    SqliteFile history;
    EXPECT_TRUE(history.Open(projectFolder() / "Database" / "AlarmHistory.db"));
    const auto result = history.Query("SELECT COUNT(*) FROM Alarms");
    EXPECT_TRUE(result.has_value());
    return result ? std::get<std::int64_t>(result->front()[0]) : -1;
  };
  ASSERT_EQ(rows(), 2);
  test::CapturedLog log;
  Send(task_, WM_ALR_NEW_DAY);
  EXPECT_EQ(rows(), 1) << "the row of ten days ago is gone";
  EXPECT_EQ(log.Count(), 0U) << Utf16ToUtf8(log.Text());

  Set(u"History", u"Format", u"0");
  Send(task_, WM_ALR_NEW_DAY);
  EXPECT_EQ(log.Count(), 1U) << "one line for the missing folder, not one per mask: " << Utf16ToUtf8(log.Text());
  EXPECT_TRUE(log.Contains(u"does not exist: no old history files to delete")) << Utf16ToUtf8(log.Text());
  // The files are written just now and their content holds no date, so they can count as old only
  // by the digits in their names.
  WriteFileText(AlarmFolder() / "al000101.alh", "old");
  WriteFileText(AlarmFolder() / "EV000101.EVT", "old");
  Send(task_, WM_ALR_NEW_DAY);
  EXPECT_FALSE(std::filesystem::exists(AlarmFolder() / "al000101.alh"));
  EXPECT_FALSE(std::filesystem::exists(AlarmFolder() / "EV000101.EVT"));
  // Removed through the task rather than directly from the list, so that its group counters
  // follow.
  for (int position = ALGetListAlarmSize(); position-- > 0;) task_.RemoveAlarmItem(position);
}

TEST_F(AlarmCommandTest, TheClearTriggerEmptiesTheMailQueue) {
  Start(task_);
  started_ = true;
  // The mail buffers are indexed by group number, so index 2 belongs to the second worksheet,
  // which the message addresses as 1.
  CAlarmGroupMail& mail = task_.GroupMail()[2];
  mail.QueueSlot(60).Subject = u"queued";
  mail.Count = 61;
  mail.Definition.CountTagRef = Key(u"MailCount");
  // The tag starts at 61 so that the 0 read later must have been written by the clearing.
  CVWriteInt(Key(u"MailCount"), 61, -1);
  test::CapturedLog log;
  Send(task_, UM_ALR_CLEAR_MAIL_BUFFER, 1);
  EXPECT_EQ(mail.Count, 0);
  EXPECT_EQ(CVReadInt(Key(u"MailCount")), 0);
  EXPECT_EQ(mail.Queue.size(), CAlarmGroupMail::kQueueGrowth);
  EXPECT_EQ(mail.Queue[0].Subject, u"");
  EXPECT_EQ(log.Count(), 0U);
  // The number in the message is checked before a buffer is touched: 2 stands for group 3, which
  // has no worksheet.
  Send(task_, UM_ALR_CLEAR_MAIL_BUFFER, 2);
  EXPECT_TRUE(log.Contains(u"UM_ALR_CLEAR_MAIL_BUFFER for alarm group 3, which has no worksheet"))
      << Utf16ToUtf8(log.Text());
  Send(task_, UM_ALR_SEND_MAIL_TRIGGER, 2);
  EXPECT_TRUE(log.Contains(u"UM_ALR_SEND_MAIL_TRIGGER for alarm group 3, which has no worksheet"))
      << Utf16ToUtf8(log.Text());
}

TEST_F(AlarmCommandTest, TheTaskWindowQueuesEvaluatesAndAcknowledgesByText) {
  ManualClock clock(0, *FileTimeToTimePoint(At(2026, 9, 6, 10, 0)));
  ScopedClock useClock(clock);
  Start(task_);
  started_ = true;
  const auto [wParam, lParam] = Packed(u"Level");
  test::CapturedLog log;
  struct Case {
    std::uint32_t message;
    bool result;
  };
  // Removal, blocking and unblocking of a tag without listed alarms change nothing and log nothing.
  const std::vector<Case> quiet = {
      {UM_ALR_WND_REMOVE_TAG_ALARMS, false}, {UM_ALR_WND_BLOCK_TAG, true}, {UM_ALR_WND_UNBLOCK_TAG, true}, {0x5A0, false}};
  for (const Case& c : quiet) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(task_.TaskWindowProc(c.message, wParam, lParam), c.result);
  }
  EXPECT_EQ(log.Count(), 0U) << Utf16ToUtf8(log.Text());
  EXPECT_EQ(task_.BlockedAlarms(), 0U);

  CVWriteDouble(Key(u"Level"), 85, -1);
  task_.TaskMain();  // the change is armed and taken
  // The second change is taken out of the queue and never reaches TaskMain. HiHi can therefore
  // enter the active set only through the window message.
  CVWriteDouble(Key(u"Level"), 101, -1);
  TaskMessage dropped;
  ASSERT_EQ(CVGetMessage(dropped, task_.GetTaskId()), 1) << "the armed change, dropped";
  EXPECT_FALSE(task_.TaskWindowProc(UM_ALR_WND_EVALUATE, wParam, lParam));
  EXPECT_EQ(CVGetAlrInfo(Find(Key(u"Level")))->ActiveSet(), kAlarmHi | kAlarmHiHi) << "evaluated at once";

  // This message queues the acknowledgement and does not perform it. The queued entry is taken out
  // here, so Level's items go on waiting for the text request below.
  EXPECT_TRUE(task_.TaskWindowProc(UM_ALR_WND_QUEUE_ACK, wParam, lParam));
  TaskMessage queued;
  ASSERT_EQ(CVGetMessage(queued, task_.GetTaskId()), 1);
  EXPECT_EQ(queued.messageId, WM_ALR_ACK);
  EXPECT_EQ(std::make_pair(queued.wParam, queued.lParam), std::make_pair(wParam, lParam));

  // The text names HiHi, so the Hi item of the same element stays waiting. Both remain listed
  // because 101 is beyond both limits.
  EXPECT_FALSE(task_.TaskWindowProc(UM_ALR_WND_ACK_BY_TEXT, 0, HandOverText(u"Level\tHiHi\tok\tanna\tPANEL7")));
  EXPECT_EQ(ALGetListAlarmSize(), 2);
  CAlarmRecord hihi;
  ASSERT_EQ(ALGetAlarmItemSafe(1, hihi), 1);
  EXPECT_EQ(hihi.Flags.Unacknowledged(), 0U);
  EXPECT_EQ(hihi.Comment.view(), u"ok");

  // The pointer is valid, but the text was not passed through HandOverText(), and the window
  // refuses it. The request would otherwise have matched Level's waiting Hi item.
  const std::u16string stray = u"\tHi\tstray\tanna\tPANEL7";
  EXPECT_FALSE(task_.TaskWindowProc(UM_ALR_WND_ACK_BY_TEXT, 0, reinterpret_cast<std::intptr_t>(stray.c_str())));
  EXPECT_TRUE(log.Contains(u"did not hand over")) << Utf16ToUtf8(log.Text());
  EXPECT_EQ(Unacknowledged(), std::vector<std::u16string>{u"Level"}) << "the stray text acknowledged nothing";
  EXPECT_FALSE(task_.TaskWindowProc(UM_ALR_WND_ACK_BY_TEXT, 0, 0));

  EXPECT_EQ(task_.TaskProc(0, 1078, 1, 2), CVDefaultTaskProc(0, 1078, 1, 2)) << "1078 is not the task's";
}

TEST_F(AlarmCommandTest, AcknowledgingAnElementThatDoesNotExistIsLogged) {
  Start(task_);
  started_ = true;
  RaiseThree(task_);
  test::CapturedLog log;
  // The tag exists and only the array position does not, so both commands must get as far as
  // looking up the element and then change nothing.
  TagAddressKey gone = Key(u"Tanks");
  gone.index = -9;
  std::uint16_t wParam = 0;
  std::intptr_t lParam = 0;
  CVMakeCVarParam(gone, wParam, lParam);
  Send(task_, WM_ALR_ACK, wParam, lParam);
  Send(task_, WM_ALR_FIRE, wParam, lParam);
  EXPECT_EQ(Unacknowledged().size(), 3U);
  EXPECT_TRUE(log.Contains(u"element 9")) << Utf16ToUtf8(log.Text());
}

}  // namespace
}  // namespace zorvik
