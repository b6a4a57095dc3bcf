// Blocking and unblocking tags, and taking a tag's or a group's alarms out of the list.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "alarms/alarm_task.h"
#include "alarms/alarm_test_support.h"
#include "platform/corelib/alarm_event_engine.h"
#include "platform/win/clock.h"
#include "testing/captured_log.h"
#include "testing/recording_alarm_engine.h"
#include "testing/time_zone_fixture.h"

namespace zorvik {
namespace {

namespace fs = std::filesystem;

// Level has two limits in group 1 and Press has one in group 2. A write of 101 to Level therefore
// raises two alarms, 85 raises one, and 60 on Press raises one in the other group.
constexpr char kBlockingTags[] =
    "Level Real \"\" alarm.hi=80 alarm.hi.group=1 alarm.hihi=100 alarm.hihi.group=1 alarm.hi.message=\"Level high\" "
    "alarm.hihi.message=\"Level very high\"\r\n"
    "Press Real \"\" alarm.hi=50 alarm.hi.group=2 alarm.hi.message=\"Pressure high\"\r\n"
    "Count Integer\r\nUnacked Integer\r\nCount2 Integer\r\nUnacked2 Integer\r\n";

// Sets up two alarm groups with their own counter tags and swaps in a recording event engine, so
// that the tests can compare the list, the counters, the history lines and the events with each
// other.
class AlarmBlockingTest : public AlarmTaskFixture {
 protected:
  const char* Tags() const override { return kBlockingTags; }
  void SetUp() override {
    AlarmTaskFixture::SetUp();
    // Each group gets its own pair of counters. A removal in one group can then be told from a
    // change in the other.
    Sheet(1, GroupFields("1", "1", "1", "Count", "Unacked"));
    Sheet(2, GroupFields("1", "1", "1", "Count2", "Unacked2"));
    Set(u"Options", u"AlarmsOnStartup", u"0");
    Set(u"History", u"EventLogger", u"1");
    // The mask counts types from 1, so type 6 is 1 << 5 = 32.
    Set(u"History", u"EventTypes", u"32");  // type 6
    // The engine in use before is kept here, because TearDown has to put it back for the tests
    // that follow.
    previous_ = SetAlarmEventEngine(events_);
  }
  void TearDown() override {
    SetAlarmEventEngine(previous_);
    AlarmTaskFixture::TearDown();
  }
  // Sends a window message for a tag given by name and passes on the window procedure's result,
  // which tells some messages apart from others.
  bool Window(std::uint32_t message, std::u16string_view tag) {
    const auto [wParam, lParam] = Packed(tag);
    return task_.TaskWindowProc(message, wParam, lParam);
  }
  // Reads the type through a copy of the item. A position that is not in the list fails the
  // expectation instead of going unnoticed.
  static std::uint32_t ListedType(int position) {
    CAlarmRecord item;
    EXPECT_EQ(ALGetAlarmItemSafe(position, item), 1);
    return item.Flags.TypeBit();
  }
  std::vector<std::u16string> EventMessages() {
    std::vector<std::u16string> messages;
    for (const CEventRecord& event : events_->events) messages.emplace_back(event.Message.view());
    return messages;
  }

  std::shared_ptr<test::RecordingAlarmEngine> events_ = std::make_shared<test::RecordingAlarmEngine>();
  std::shared_ptr<AlarmEventEngine> previous_;
};

TEST_F(AlarmBlockingTest, BlockingMovesTheLatestItemAndUnblockingBringsItBack) {
  Start(task_);
  started_ = true;
  // 101 is above both limits of Level, 80 and 100.
  Write(task_, u"Level", 101);
  ASSERT_EQ(ALGetListAlarmSize(), 2) << "HiHi and Hi";
  // New items go to the end of the list, so position 1 holds the later of the two.
  const std::uint32_t latest = ListedType(1);
  const std::uint32_t earlier = ListedType(0);
  struct Step {
    const char* what;
    std::uint32_t message;
    std::vector<std::uint32_t> listed;   // types, in list order
    std::vector<std::uint32_t> blocked;  // types, oldest first
  };
  // The steps build on one another and cannot be reordered. Blocking takes from the end of the
  // list and unblocking returns the oldest blocked alarm to the end, so the pair finishes in the
  // opposite order: earlier, latest becomes latest, earlier.
  const std::vector<Step> steps = {
      {"the first block moves the latest item", UM_ALR_WND_BLOCK_TAG, {earlier}, {latest}},
      {"a second block moves the other", UM_ALR_WND_BLOCK_TAG, {}, {latest, earlier}},
      {"a third block finds nothing to move", UM_ALR_WND_BLOCK_TAG, {}, {latest, earlier}},
      {"unblocking returns the first blocked", UM_ALR_WND_UNBLOCK_TAG, {latest}, {earlier}},
      {"and then the other", UM_ALR_WND_UNBLOCK_TAG, {latest, earlier}, {}},
      {"unblocking a tag with nothing blocked", UM_ALR_WND_UNBLOCK_TAG, {latest, earlier}, {}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    EXPECT_TRUE(Window(step.message, u"Level"));
    std::vector<std::uint32_t> listed;
    for (int position = 0; position < ALGetListAlarmSize(); ++position) listed.push_back(ListedType(position));
    EXPECT_EQ(listed, step.listed);
    std::vector<std::uint32_t> blocked;
    for (const auto& record : task_.BlockedAlarmList()) blocked.push_back(record->Flags.TypeBit());
    EXPECT_EQ(blocked, step.blocked);
    ExpectCountersMatchTheList(step.what);
  }
  // Three of each, although the third block and the third unblock moved nothing: the event reports
  // the request and not a change in the list.
  EXPECT_EQ(EventMessages(), (std::vector<std::u16string>{u"Tag blocked", u"Tag blocked", u"Tag blocked",
                                                          u"Tag unblocked", u"Tag unblocked", u"Tag unblocked"}));
  const CEventRecord event = events_->events.front();
  EXPECT_EQ(event.EventType, 6);
  EXPECT_EQ(event.TagName.view(), u"Level");
  // The event carries the tag's value as text, taken at the moment of blocking.
  EXPECT_EQ(event.Value.view(), u"101");
  EXPECT_TRUE(HistoryRecords().size() == 2U) << "the two activations only: SaveBlockMessages is off";
}

TEST_F(AlarmBlockingTest, BlockAndUnblockLinesFollowTheSettings) {
  // The fields after written are compared only when a line is expected, so the cases without one
  // leave them at zero or empty.
  struct Case {
    const char* what;
    std::vector<std::pair<std::u16string, std::u16string>> settings;  // [Alarm] keys
    std::u16string format;
    std::uint32_t message;
    bool written;
    int group;
    std::uint32_t priority;
    std::uint32_t type;
    std::u16string text;
  };
  // The first two cases show the defaults: group 1, priority 0, type 16 and the built-in texts.
  // The third overrides each of them and also proves that the message is expanded.
  const std::vector<Case> cases = {
      {"only SaveBlockMessages", {{u"SaveBlockMessages", u"1"}}, u"0", UM_ALR_WND_BLOCK_TAG, true, 1, 0, 16,
       u"Tag blocked!"},
      {"an unblock", {{u"SaveBlockMessages", u"1"}}, u"0", UM_ALR_WND_UNBLOCK_TAG, true, 1, 0, 16, u"Tag unblocked!"},
      {"every key set",
       {{u"SaveBlockMessages", u"1"},
        {u"GroupBlockTag", u"2"},
        {u"PriorityBlockTag", u"7"},
        {u"TypeBlockTag", u"4"},
        {u"MessageBlockTag", u"Blocked at {Level}"}},
       u"0", UM_ALR_WND_BLOCK_TAG, true, 2, 7, 4, u"Blocked at 42"},
      {"no history with format 2", {{u"SaveBlockMessages", u"1"}}, u"2", UM_ALR_WND_BLOCK_TAG, false, 0, 0, 0, u""},
      {"SaveBlockMessages off", {}, u"0", UM_ALR_WND_UNBLOCK_TAG, false, 0, 0, 0, u""},
  };
  // 00:30 local time on 1 February 2026 at UTC+2.
  ManualClock clock(0, *FileTimeToTimePoint(At(2026, 1, 31, 22, 30)));
  // 22:30 UTC plus two hours is 00:30 on the next day. The history file must therefore carry the
  // local date, 260201, and not 260131.
  ScopedClock useClock(clock);
  // 42 is below both limits of Level, so no alarm is raised and the block line is the only line in
  // the file.
  CVWriteDouble(Key(u"Level"), 42, -1);
  CVWriteString(Key(u"Username"), u"operator", -1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The folder of the previous case has to go, or its line would be counted in this one.
    fs::remove_all(AlarmFolder());
    // Removes the keys a former case may have set. Without this the defaults would not be tested
    // after the case that sets them all.
    for (const auto* key : {u"SaveBlockMessages", u"GroupBlockTag", u"PriorityBlockTag", u"TypeBlockTag",
                            u"MessageBlockTag"})
      APSetStr(u"Alarm", key, nullptr);
    for (const auto& [key, value] : c.settings) Set(u"Alarm", key, value);
    Set(u"History", u"Format", c.format);
    // A new task for each case, started after the settings are in place.
    CAlarmTask task;
    Start(task);
    const auto [wParam, lParam] = Packed(u"Level");
    task.TaskWindowProc(c.message, wParam, lParam);
    task.EndHistoryCycle();
    if (!c.written) {
      EXPECT_FALSE(fs::exists(AlarmFolder() / "al260201.alh"));
      task.Finish();
      continue;
    }
    ASSERT_TRUE(fs::exists(AlarmFolder() / "al260201.alh")) << "the local day's file";
    const std::vector<CAlarmRecord> lines = HistoryRecords();
    ASSERT_EQ(lines.size(), 1U);
    const CAlarmRecord& line = lines.front();
    EXPECT_EQ(line.Group, c.group);
    EXPECT_EQ(line.Flags.Priority(), c.priority);
    EXPECT_EQ(line.Flags.TypeBit(), c.type);
    EXPECT_EQ(line.Message.view(), c.text);
    EXPECT_EQ(line.User.view(), u"operator");
    EXPECT_EQ(line.Value, 42);
    // The record holds the UTC time, though the file it lies in is named after the local day.
    EXPECT_EQ(line.ActivationTime.ticks, At(2026, 1, 31, 22, 30).ticks);
    EXPECT_EQ(line.Key, Key(u"Level"));
    task.Finish();
  }
}

// Level's two alarms are removed in four ways, by group or by tag, with and without
// acknowledgement. Press, in the other group, has to stay untouched.
TEST_F(AlarmBlockingTest, RemovalTakesOutTheTagsOrTheGroupsItemsAndKeepsTheCounters) {
  struct Case {
    const char* what;
    const char16_t* autoAck;
    bool byGroup;
    std::vector<int> kinds;  // history lines after the two activations
  };
  // With automatic acknowledgement one history line is expected for each of the two removed items.
  // Without it the removal leaves no line at all.
  const std::vector<Case> cases = {
      {"a group, acknowledged first", u"1", true, {kAlarmAcknowledgement, kAlarmAcknowledgement}},
      {"a group, not acknowledged", u"0", true, {}},
      {"a tag, acknowledged first", u"1", false, {kAlarmAcknowledgement, kAlarmAcknowledgement}},
      {"a tag, not acknowledged", u"0", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(AlarmFolder());
    Set(u"Alarm", u"AutoAckOnDisable", c.autoAck);
    CAlarmTask task;
    Start(task);
    Write(task, u"Level", 101);
    Write(task, u"Press", 60);
    // Two items of Level and one of Press.
    ASSERT_EQ(ALGetListAlarmSize(), 3);
    if (c.byGroup) {
      // The index counts from 0, so this addresses group 1, the group of both Level alarms.
      task.RemoveGroupAlarms(0);
    } else {
      // False is the regular answer to this message, also when it was carried out.
      EXPECT_FALSE(task.TaskWindowProc(UM_ALR_WND_REMOVE_TAG_ALARMS, Packed(u"Level").first, Packed(u"Level").second));
    }
    task.EndHistoryCycle();
    ASSERT_EQ(ALGetListAlarmSize(), 1);
    CAlarmRecord left;
    ALGetAlarmItemSafe(0, left);
    EXPECT_EQ(left.Key, Key(u"Press"));
    ExpectCountersMatchTheList(c.what);
    // Same tag, but with the field that holds the set of active alarm types. The removal must have
    // emptied it even though Level still stands at 101.
    TagAddressKey activeSet = Key(u"Level");
    activeSet.field = kFieldActiveSet;
    EXPECT_EQ(CVReadInt(activeSet), 0);
    std::vector<int> kinds;
    const std::vector<CAlarmRecord> lines = HistoryRecords();
    // The first three lines are the activations, two of Level and one of Press. What follows from
    // index 3 on was written by the removal.
    for (std::size_t i = 3; i < lines.size(); ++i) kinds.push_back(lines[i].AckTime.ticks != 0 ? 1 : 0);
    EXPECT_EQ(kinds, c.kinds);
    task.Finish();
    // Tag values and alarm states live outside the task. Left as they are, the next case would
    // start with Level and Press already in alarm and its writes would raise nothing new.
    for (const char16_t* tag : {u"Level", u"Press"}) {
      CVWriteDouble(Key(tag), 0, -1);
      AlarmElementState* alarm = CVGetAlrInfo(Find(Key(tag)));
      alarm->SetActiveSet(0);
      alarm->SetUnacknowledged(false);
    }
    // The Press alarm was still counted when the case ended, so the counters start again from zero
    // too.
    CVWriteInt(Key(u"Count"), 0, -1);
    CVWriteInt(Key(u"Unacked"), 0, -1);
    CVWriteInt(Key(u"Count2"), 0, -1);
    CVWriteInt(Key(u"Unacked2"), 0, -1);
  }
}

// The tag returns to normal (and maybe active again) or is acknowledged while it is blocked:
// the unblocked alarm is closed then, not listed for ever, and the counters follow the list.
TEST_F(AlarmBlockingTest, AnAlarmThatEndedWhileBlockedIsNormalizedOnUnblock) {
  // When the acknowledgement is sent matters: before blocking it reaches the listed item, while
  // blocked there is no item to find and only the element's own field can record it.
  enum class Ack { Never, BeforeBlocking, WhileBlocked };
  struct Case {
    const char* what;
    Ack ack;
    std::vector<double> whileBlocked;  // values the tag takes while blocked
    std::vector<int> listedActive;     // the Active flag of each listed item after the unblock
    bool listedUnacknowledged;
    bool normalizationLine;
  };
  // The limit of Press is 50, so 10 means returned to normal, while 60 and 70 mean active. In the
  // last case 10 and then 60 raise a new item during the block, and the blocked one must be closed
  // without being listed beside it.
  const std::vector<Case> cases = {
      {"returned, awaiting acknowledgement", Ack::Never, {10}, {0}, true, true},
      {"returned, acknowledged before", Ack::BeforeBlocking, {10}, {}, false, true},
      {"still high", Ack::Never, {70}, {1}, true, false},
      {"acknowledged while blocked, then returned", Ack::WhileBlocked, {10}, {}, false, true},
      {"acknowledged while blocked, still high", Ack::WhileBlocked, {70}, {1}, false, false},
      {"returned and active again while blocked", Ack::Never, {10, 60}, {1}, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(AlarmFolder());
    CAlarmTask task;
    Start(task);
    Write(task, u"Press", 60);
    ASSERT_EQ(ALGetListAlarmSize(), 1);
    const auto [wParam, lParam] = Packed(u"Press");
    // The alarm is still active here, so the acknowledged item stays on the list and can be
    // blocked.
    if (c.ack == Ack::BeforeBlocking) Send(task, WM_ALR_ACK, wParam, lParam);
    EXPECT_TRUE(task.TaskWindowProc(UM_ALR_WND_BLOCK_TAG, wParam, lParam));
    ASSERT_EQ(ALGetListAlarmSize(), 0);
    if (c.ack == Ack::WhileBlocked) Send(task, WM_ALR_ACK, wParam, lParam);
    for (const double value : c.whileBlocked) Write(task, u"Press", value);
    EXPECT_TRUE(task.TaskWindowProc(UM_ALR_WND_UNBLOCK_TAG, wParam, lParam));
    task.EndHistoryCycle();
    // The stored record is gone whichever way the alarm came back, whether relisted, closed or
    // replaced.
    EXPECT_TRUE(task.BlockedAlarmList().empty());
    std::vector<int> listedActive;
    for (int position = 0; position < ALGetListAlarmSize(); ++position) {
      CAlarmRecord item;
      ASSERT_EQ(ALGetAlarmItemSafe(position, item), 1);
      listedActive.push_back(item.Flags.Active() != 0 ? 1 : 0);
      EXPECT_EQ(item.Flags.Unacknowledged() != 0, c.listedUnacknowledged);
    }
    EXPECT_EQ(listedActive, c.listedActive) << "one item at most, never a stale one";
    ExpectCountersMatchTheList(c.what);
    const std::vector<CAlarmRecord> lines = HistoryRecords();
    ASSERT_FALSE(lines.empty());
    // Unblocking writes the normalization after the lines that came before it, so the last line
    // shows it. This holds for the replaced alarm as well, which is closed after the new one's
    // activation.
    EXPECT_EQ(lines.back().NormTime.ticks != 0, c.normalizationLine);
    // Still listed and unacknowledged, it leaves the list by its acknowledgement.
    if (c.listedUnacknowledged) Send(task, WM_ALR_ACK, wParam, lParam);
    // Once acknowledged, an active item stays on the list and an ended one leaves it.
    EXPECT_EQ(ALGetListAlarmSize(), c.listedActive == std::vector<int>{1} ? 1 : 0);
    ExpectCountersMatchTheList("after the acknowledgement");
    EXPECT_GE(CVReadInt(Key(u"Unacked2")), 0);
    // A fresh alarm of the tag is one listed, unacknowledged item and counts as one.
    Write(task, u"Press", 10);
    // Returning to 10 can leave an ended item that still waits for its acknowledgement. It is
    // cleared so that the next alarm stands alone.
    if (ALGetListAlarmSize() > 0) Send(task, WM_ALR_ACK, wParam, lParam);
    Write(task, u"Press", 60);
    ASSERT_EQ(ALGetListAlarmSize(), 1);
    ExpectCountersMatchTheList("a fresh alarm");
    // A count left over from the blocked alarm would show here as 2, and one taken off too often
    // as 0.
    EXPECT_EQ(CVReadInt(Key(u"Unacked2")), 1);
    task.Finish();
    while (ALGetListAlarmSize() > 0) ALRemoveAlarmItem(0);
    // The value, the alarm state and the counters outlast the task and would carry over into the
    // next case.
    CVWriteDouble(Key(u"Press"), 0, -1);
    AlarmElementState* alarm = CVGetAlrInfo(Find(Key(u"Press")));
    alarm->SetActiveSet(0);
    alarm->SetUnacknowledged(false);
    for (const char16_t* counter : {u"Count", u"Unacked", u"Count2", u"Unacked2"}) CVWriteInt(Key(counter), 0, -1);
  }
}

TEST_F(AlarmBlockingTest, BadRequestsEndQuietlyAndAnUnwritableDayFileLosesOnlyTheLine) {
  Set(u"Alarm", u"SaveBlockMessages", u"1");
  Start(task_);
  started_ = true;
  test::CapturedLog log;
  TagAddressKey unknown;
  // None of the tags defined above has this number, so the lookup fails in both BlockTag and
  // UnblockTag.
  unknown.tag = 4000;
  std::uint16_t wParam = 0;
  std::intptr_t lParam = 0;
  CVMakeCVarParam(unknown, wParam, lParam);
  // The message counts as handled even though the tag does not exist.
  EXPECT_TRUE(task_.TaskWindowProc(UM_ALR_WND_BLOCK_TAG, wParam, lParam));
  EXPECT_TRUE(task_.TaskWindowProc(UM_ALR_WND_UNBLOCK_TAG, wParam, lParam));
  EXPECT_TRUE(EventMessages().empty()) << "an unknown tag: no event";
  EXPECT_FALSE(fs::exists(AlarmFolder()));
  EXPECT_LE(log.Count(), 2U) << Utf16ToUtf8(log.Text());

  // 85 lies between the limits 80 and 100, so exactly one alarm is raised and one block empties
  // the list.
  Write(task_, u"Level", 85);
  task_.EndHistoryCycle();
  fs::remove_all(AlarmFolder());
  // A plain file at the folder's path keeps the folder from being created, which makes the write
  // of the block line fail.
  WriteFileText(AlarmFolder(), "a file where the folder should be");
  // Taken after the activation line was dealt with, so the one extra entry expected below belongs
  // to the block line.
  const std::size_t before = log.Count();
  EXPECT_TRUE(Window(UM_ALR_WND_BLOCK_TAG, u"Level"));
  task_.EndHistoryCycle();
  EXPECT_EQ(ALGetListAlarmSize(), 0) << "the block completes";
  EXPECT_EQ(task_.BlockedAlarms(), 1U);
  EXPECT_EQ(EventMessages(), std::vector<std::u16string>{u"Tag blocked"}) << "no save-error event";
  EXPECT_EQ(log.Count(), before + 1) << Utf16ToUtf8(log.Text());
  EXPECT_TRUE(log.Contains(u"alarm history line lost")) << Utf16ToUtf8(log.Text());
  // The obstacle is removed, or later tests could not create their history folder.
  fs::remove(AlarmFolder());
}

}  // namespace
}  // namespace zorvik
