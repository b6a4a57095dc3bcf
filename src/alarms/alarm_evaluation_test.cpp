// The evaluation of a tag's alarm types: per type and together, dead bands, rates,
// deviations, delays, the group disable, and what it writes and lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "alarms/alarm_task.h"
#include "alarms/alarm_test_support.h"
#include "platform/corelib/tag_alarm_settings.h"
#include "platform/win/clock.h"
#include "testing/time_zone_fixture.h"

namespace zorvik {
namespace {

// Limits and groups are spread so that one value decides one question. Level has all four limits
// and a dead band of 2, Whole and Fine have a HiHi alone, and Slow sits in group 3, the only one
// given a delay. Mixed has its Hi in group 2, which the Disable tag switches off, and its Lo in
// group 1. At 5, its Lo still stays silent while group 2 is disabled, because evaluation stops at
// the disabled Hi.
constexpr char kEvaluationTags[] =
    "Level Real \"\" alarm.hihi=100 alarm.hihi.group=1 alarm.hihi.priority=5 alarm.hi=80 alarm.hi.group=1 "
    "alarm.hi.priority=1 alarm.deadband=2 alarm.lo=10 alarm.lo.group=1 alarm.lolo=5 alarm.lolo.group=1\r\n"
    "Whole Integer \"\" alarm.hihi=100 alarm.hihi.group=1\r\n"
    "Fine Real \"\" alarm.hihi=99.9999999 alarm.hihi.group=1\r\n"
    "Switch Boolean \"\" alarm.hi=1 alarm.hi.group=1 alarm.lo=0 alarm.lo.group=1\r\n"
    "Flow Real \"\" alarm.rate=1 alarm.rate.unit=min alarm.rate.group=1 range.min=0 range.max=1000\r\n"
    "Press Real \"\" alarm.devp=10 alarm.devp.group=1 alarm.devm=5 alarm.devm.group=1 alarm.setpoint=Target "
    "alarm.devdeadband=1\r\n"
    "Target Real\r\n"
    "Mixed Real \"\" alarm.hi=80 alarm.hi.group=2 alarm.lo=10 alarm.lo.group=1\r\n"
    "Slow Real \"\" alarm.hi=80 alarm.hi.group=3\r\n"
    "Tanks Real[3] \"\" alarm.hi=80 alarm.hi.group=1\r\n"
    "class Pump\r\nPump.Speed Real \"\" alarm.hi=90 alarm.hi.group=1\r\nPump.Temp Real \"\" alarm.hi=70 alarm.hi.group=1\r\n"
    "Pump.Name String\r\nP1 Pump\r\n"
    "Disable Boolean\r\nFresh Boolean\r\n"
    "Count Integer\r\nUnacked Integer\r\nCount2 Integer\r\nUnacked2 Integer\r\n";

class AlarmEvaluationTest : public AlarmTaskFixture {
 protected:
  const char* Tags() const override { return kEvaluationTags; }
  // The base fixture must be set up before the group sheets are written. Group 2 gets counter tags
  // of its own and Disable as its disabling tag. Group 3 has no counter tags.
  void SetUp() override {
    AlarmTaskFixture::SetUp();
    Sheet(1, GroupFields("1", "1", "1"));
    Sheet(2, GroupFields("1", "1", "1", "Count2", "Unacked2", "Disable"));
    std::vector<std::string> delayed = GroupFields("1", "1", "1", "", "");
    // Field 20 is the delay in seconds: the Slow scenarios expect nothing after 3000 ms and Hi
    // after 5000 ms.
    delayed[20] = "5";
    Sheet(3, delayed);
  }
  // Starts `task` with `settings` lines of the [Alarm] section.
  void Start(CAlarmTask& task, const std::vector<std::pair<std::u16string, std::u16string>>& settings) {
    // Every switch is first set to 0, so a test names only those it turns on. The overrides have
    // to follow this loop, or it would erase them. The settings are all written before the task
    // starts and reads them.
    for (const char16_t* name : {u"UnifyLimitAlarms", u"UseRateTimeUnit", u"UseRatePerc", u"UseDevMinorAndMajor",
                                 u"UseLegacyPriorityAck", u"AutoAckOnNorm"})
      Set(u"Alarm", name, u"0");
    for (const auto& [key, value] : settings) Set(u"Alarm", key, value);
    Set(u"Alarm", u"NewAlarm", u"Fresh");
    // A failed ASSERT leaves only this helper; the calling test carries on after it.
    ASSERT_TRUE(task.Start(false, false));
    task.ReadSettings();
  }
  // Evaluates directly after the write instead of waiting for a message cycle. The result is the
  // tag's whole active set, not just the types that changed. The alarm state is dereferenced
  // unchecked, so the tag must have alarms of its own; Target and Disable don't qualify.
  static int Evaluate(CAlarmTask& task, std::u16string_view tag, double value) {
    CVWriteDouble(Key(tag), value, -1);
    task.EvaluateTag(Key(tag));
    return CVGetAlrInfo(Find(Key(tag)))->ActiveSet();
  }
  int Evaluate(std::u16string_view tag, double value) { return Evaluate(task_, tag, value); }
};

// A comparison with NaN is false, so a NaN meets no limit and also ends alarms that an infinity
// raised in the step before.
constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The clock advances by advanceMs before the value is written, so it is the time since the
// previous step. activeAfter is the complete expected bit set; it is ignored for Target and
// Disable.
struct Step {
  const char16_t* tag;
  double value;
  std::uint32_t advanceMs;
  int activeAfter;
};

// Steps build on each other: dead bands, rates and delays depend on what earlier steps of the same
// scenario left behind.
struct Scenario {
  const char* what;
  std::vector<std::pair<std::u16string, std::u16string>> settings;
  std::vector<Step> steps;
};

TEST_F(AlarmEvaluationTest, ConditionsActivateAndNormalizeTypeByType) {
  // Some of the arithmetic: Hi 80 with dead band 2 holds at 78.5 and ends below 78. A Flow limit
  // of 60 per second lets 10 to 50 in one second pass (40) and catches 50 to 120 (70). With
  // UseRatePerc, 1 % of 1000 is 10, times 60 is 600 per second, so a rise of 580 passes and 610
  // alarms. With UseDevMinorAndMajor only the size of the deviation counts: 57 against 50 exceeds
  // 5 and gives DevMinus, 62 exceeds 10 and gives DevPlus.
  const std::vector<Scenario> scenarios = {
      {"HiHi exactly at its limit, per type", {}, {{u"Whole", 100, 0, kAlarmHiHi}}},
      {"Hi 80 with dead band 2", {}, {{u"Level", 85, 0, kAlarmHi}, {u"Level", 78.5, 0, kAlarmHi}, {u"Level", 77.9, 0, 0}}},
      {"both high types, then low", {}, {{u"Level", 100, 0, kAlarmHi | kAlarmHiHi}, {u"Level", 4, 0, kAlarmLo | kAlarmLoLo}}},
      {"six decimals", {}, {{u"Fine", 99.99999, 0, 0}, {u"Fine", 99.9999996, 0, kAlarmHiHi}}},
      {"a Boolean alternates Hi and Lo",
       {},
       {{u"Switch", 1, 0, kAlarmHi}, {u"Switch", 0, 0, kAlarmLo}, {u"Switch", 1, 0, kAlarmHi}}},
      {"no Rate on a first evaluation, 1 per minute is 60 per second",
       {},
       {{u"Flow", 10, 0, 0}, {u"Flow", 50, 1000, 0}, {u"Flow", 120, 1000, kAlarmRate}}},
      {"Rate twice in one second", {}, {{u"Flow", 10, 0, 0}, {u"Flow", 10.5, 0, kAlarmRate}}},
      {"UseRateTimeUnit: 1 per minute is 1/60 per second",
       {{u"UseRateTimeUnit", u"1"}},
       {{u"Flow", 10, 0, 0}, {u"Flow", 10.1, 1000, kAlarmRate}}},
      {"UseRatePerc: 1 % of 1000 a minute",
       {{u"UseRatePerc", u"1"}},
       {{u"Flow", 10, 0, 0}, {u"Flow", 590, 1000, 0}, {u"Flow", 1200, 1000, kAlarmRate}}},
      {"deviations with their dead band",
       {},
       {{u"Target", 50, 0, 0}, {u"Press", 60, 0, kAlarmDevPlus}, {u"Press", 59.5, 0, kAlarmDevPlus},
        {u"Press", 58.9, 0, 0}, {u"Press", 45, 0, kAlarmDevMinus}}},
      {"unified limits compare strictly", {{u"UnifyLimitAlarms", u"1"}},
       {{u"Whole", 100, 0, 0}, {u"Level", 85, 0, kAlarmHi}, {u"Level", 101, 0, kAlarmHiHi}, {u"Level", 99, 0, kAlarmHiHi},
        {u"Level", 79, 0, 0}}},
      {"deviations together", {{u"UseDevMinorAndMajor", u"1"}},
       {{u"Target", 50, 0, 0}, {u"Press", 57, 0, kAlarmDevMinus}, {u"Press", 62, 0, kAlarmDevPlus},
        {u"Press", 50, 0, 0}}},
      {"a disabled group ends the later types",
       {},
       {{u"Disable", 1, 0, 0}, {u"Mixed", 5, 0, 0}, {u"Disable", 0, 0, 0}, {u"Mixed", 5, 0, kAlarmLo}}},
      {"a 5 s delay and a 3 s condition", {}, {{u"Slow", 90, 0, 0}, {u"Slow", 90, 3000, 0}, {u"Slow", 50, 0, 0}}},
      {"a 5 s delay that expires", {}, {{u"Slow", 90, 0, 0}, {u"Slow", 90, 5000, kAlarmHi}}},
      {"infinities pass every limit, NaN none",
       {},
       {{u"Level", kInfinity, 0, kAlarmHi | kAlarmHiHi}, {u"Level", kNaN, 0, 0}, {u"Level", -kInfinity, 0, kAlarmLo | kAlarmLoLo},
        {u"Flow", 10, 0, 0}, {u"Flow", kInfinity, 1000, kAlarmRate}, {u"Flow", kNaN, 1000, 0}}},
  };
  // Each scenario gets a new clock and task, but the tags and their alarm states are shared, hence
  // the reset at the end of the loop body.
  for (const Scenario& scenario : scenarios) {
    SCOPED_TRACE(scenario.what);
    ManualClock clock(0, *FileTimeToTimePoint(At(2026, 8, 1, 10, 0)));
    ScopedClock useClock(clock);
    CAlarmTask task;
    Start(task, scenario.settings);
    for (const Step& step : scenario.steps) {
      SCOPED_TRACE(testing::Message() << Utf16ToUtf8(step.tag) << " = " << step.value);
      clock.Advance(step.advanceMs);
      // The written value takes effect when a later step evaluates Press or Mixed. Evaluating
      // these tags here would fail the assertion on the alarm pointer below.
      if (std::u16string_view(step.tag) == u"Target" || std::u16string_view(step.tag) == u"Disable") {
        CVWriteDouble(Key(step.tag), step.value, -1);  // no alarms of its own
        continue;
      }
      ASSERT_NE(Find(Key(step.tag)).alarm, nullptr);
      EXPECT_EQ(Evaluate(task, step.tag, step.value), step.activeAfter);
      TagAddressKey field16 = Key(step.tag);
      field16.field = kFieldActiveSet;
      EXPECT_EQ(CVReadInt(field16), step.activeAfter) << "field 16 follows the active set";
      ExpectCountersMatchTheList("after the step");
    }
    // Matters most for Slow: falling to 50 after 3 s must cancel the delay that 90 started, not
    // leave it to expire.
    EXPECT_EQ(task.PendingChanges(), 0U) << "no pending change is left behind";
    task.Finish();
    // Returns each alarm tag to a state without history. Clearing the previous sample makes the
    // next Flow evaluation a first one, which raises no Rate. Target needs no reset because
    // scenarios using it write it first, and the disabling scenario sets Disable back to 0 itself.
    for (const char16_t* name : {u"Level", u"Whole", u"Fine", u"Switch", u"Flow", u"Press", u"Mixed", u"Slow"}) {
      CVWriteDouble(Key(name), 50, -1);
      AlarmElementState* alarm = CVGetAlrInfo(Find(Key(name)));
      alarm->SetActiveSet(0);
      alarm->SetUnacknowledged(false);
      alarm->SetPrevious(0, 0);
    }
  }
}

TEST_F(AlarmEvaluationTest, ActivationListsAcknowledgesAndMarksTheTag) {
  ManualClock clock(0, *FileTimeToTimePoint(At(2026, 8, 2, 10, 0)));
  ScopedClock useClock(clock);
  Start(task_, {{u"UseLegacyPriorityAck", u"1"}});
  started_ = true;
  EXPECT_EQ(Evaluate(u"Level", 85), kAlarmHi);
  EXPECT_EQ(CVReadBool(Key(u"Fresh")), 1) << "the NewAlarm tag";
  TagAddressKey field14 = Key(u"Level");
  field14.field = kFieldUnacknowledged;
  EXPECT_EQ(CVReadInt(field14), 1);
  ASSERT_EQ(ALGetListAlarmSize(), 1);
  // 101 adds HiHi while Hi stays active, so the list holds two items for one tag, in the order
  // they were raised.
  EXPECT_EQ(Evaluate(u"Level", 101), kAlarmHi | kAlarmHiHi);
  ASSERT_EQ(ALGetListAlarmSize(), 2);
  CAlarmRecord hi, hihi;
  ASSERT_EQ(ALGetAlarmItemSafe(0, hi), 1);
  ASSERT_EQ(ALGetAlarmItemSafe(1, hihi), 1);
  EXPECT_EQ(hi.Flags.Unacknowledged(), 0U) << "priority 1 acknowledged by the HiHi of priority 5";
  EXPECT_EQ(hihi.Flags.Unacknowledged(), 1U);
  EXPECT_EQ(hihi.Flags.Priority(), 5U);
  ExpectCountersMatchTheList("legacy priority acknowledgement");
  char16_t last[256] = {};
  CVReadString(TagAddressKey{16}, last, 256);
  EXPECT_NE(std::u16string(last).find(hihi.Message.view()), std::u16string::npos)
      << "the unacknowledged item is the last alarm";
  EXPECT_EQ(Evaluate(u"Level", 50), 0);
  EXPECT_EQ(ALGetListAlarmSize(), 1) << "the acknowledged Hi left; the HiHi awaits acknowledgement";
  EXPECT_EQ(CVReadBool(Key(u"Fresh")), 0) << "no listed item is active";
  ExpectCountersMatchTheList("normalized");
  {
    // The item goes straight from the list into the acknowledgement, so one lock spans both calls.
    // The block releases it before the list is checked again.
    AlarmListLock lock;
    EXPECT_TRUE(task_.AcknowledgeItem(ALGetAlarmItem(0), 0, false));
  }
  EXPECT_EQ(ALGetListAlarmSize(), 0);
  ExpectCountersMatchTheList("acknowledged and gone");
}

TEST_F(AlarmEvaluationTest, RateItemsLeaveOnAcknowledgementAndAutoAckUncountsWhatItRemoves) {
  ManualClock clock(0, *FileTimeToTimePoint(At(2026, 8, 3, 10, 0)));
  ScopedClock useClock(clock);
  Start(task_, {{u"AutoAckOnNorm", u"1"}});
  started_ = true;
  Evaluate(u"Flow", 10);
  // The clock has not moved since the first value, yet the change from 10 to 20 counts as a Rate.
  EXPECT_EQ(Evaluate(u"Flow", 20), kAlarmRate);
  {
    AlarmListLock lock;
    EXPECT_TRUE(task_.AcknowledgeItem(ALGetAlarmItem(0), 0, false)) << "NormRateOnAck: gone though active";
  }
  ExpectCountersMatchTheList("rate acknowledged");
  EXPECT_EQ(Evaluate(u"Level", 85), kAlarmHi);
  EXPECT_EQ(Evaluate(u"Level", 50), 0);
  EXPECT_EQ(ALGetListAlarmSize(), 0) << "the unacknowledged Hi left on its normalization";
  // Acknowledging removed the list item but not the active bit, and Flow has not been evaluated
  // since.
  EXPECT_EQ(CVGetAlrInfo(Find(Key(u"Flow")))->ActiveSet(), kAlarmRate) << "until a false evaluation";
  ExpectCountersMatchTheList("auto-acknowledged on normalization");
}

// The listed items' keys of two tags, sorted.
std::vector<std::u16string> ListedKeys(int tag, int other) {
  std::vector<std::u16string> keys;
  for (int position = 0; position < ALGetListAlarmSize(); ++position) {
    CAlarmRecord item;
    // Items of other tags are skipped because values such as Level's may also be beyond their
    // limits.
    if (ALGetAlarmItemSafe(position, item) != 0 && (item.Key.tag == tag || item.Key.tag == other))
      keys.emplace_back(item.KeyText.view());
  }
  // Sorting makes the comparison independent of the order in which alarms were raised.
  std::sort(keys.begin(), keys.end());
  return keys;
}

TEST_F(AlarmEvaluationTest, TheScanArmsEveryElementAndMemberAndEvaluatesWhenAsked) {
  // Real[3] has four elements, 0 to 3, and all are put above Hi 80 before the scan.
  for (int index = 0; index <= 3; ++index)
    CVWriteDouble(Key(FormatWide(u"Tanks[%d]", index)), 90, -1);
  CVWriteDouble(Key(u"P1.Speed"), 95, -1);
  CVWriteDouble(Key(u"P1.Temp"), 75, -1);
  const int tanks = Key(u"Tanks").tag, pump = Key(u"P1").tag;
  std::vector<std::u16string> expected;
  // A key reads tag, negated array index, member, type: Tanks[2] gives "tag:-2:0:2" and P1.Temp
  // "tag:0:2:2". The last part is the same throughout, as all six are Hi alarms.
  for (int index = 0; index <= 3; ++index) expected.push_back(FormatWide(u"%d:%d:0:2", tanks, -index));
  for (int member = 1; member <= 2; ++member) expected.push_back(FormatWide(u"%d:0:%d:2", pump, member));
  std::sort(expected.begin(), expected.end());

  // The cycle takes every change within its time slice, however slow the machine.
  ManualClock clock(0, *FileTimeToTimePoint(At(2026, 8, 4, 10, 0)));
  ScopedClock useClock(clock);
  Set(u"Options", u"AlarmsOnStartup", u"0");
  Start(task_, {});
  started_ = true;
  task_.ScanAlarmTags(1);
  EXPECT_EQ(ALGetListAlarmSize(), 0) << "armed, nothing raised, though other tags are beyond their limits too";
  // The values must differ from those before the scan, since it is a change that sends the
  // message: four elements and two members make six.
  for (int index = 0; index <= 3; ++index) CVWriteDouble(Key(FormatWide(u"Tanks[%d]", index)), 91, -1);
  CVWriteDouble(Key(u"P1.Speed"), 96, -1);
  CVWriteDouble(Key(u"P1.Temp"), 76, -1);
  EXPECT_EQ(CVGetNumMessages(task_.GetTaskId()), 6) << "each change of an armed element is a WM_ALR_FIRE";
  // Takes the six queued messages and evaluates their tags, which also leaves the queue empty for
  // the check after disarming.
  task_.TaskMain();
  EXPECT_EQ(ListedKeys(tanks, pump), expected);
  task_.ScanAlarmTags(0);
  CVWriteDouble(Key(u"P1.Speed"), 97, -1);
  EXPECT_EQ(CVGetNumMessages(task_.GetTaskId()), 0) << "disarmed";
  task_.Finish();
  started_ = false;

  // With this option the scan itself evaluates, so the same six items are expected without another
  // write or a TaskMain call.
  Set(u"Options", u"AlarmsOnStartup", u"1");
  CAlarmTask task;
  Start(task, {});
  task.ScanAlarmTags(1);
  EXPECT_EQ(ListedKeys(tanks, pump), expected) << "raised at once";
  ExpectCountersMatchTheList("after the scan");
  task.Finish();
}

}  // namespace
}  // namespace zorvik
