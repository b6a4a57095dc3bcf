/*
 * Loads one tag list holding good, bad and class-member alarm settings, then checks what the
 * library's alarm calls, field writes and task messages make of it. The fixture builds a library
 * for each test and goes the way a client does: a name gives a key, the key a record, and the
 * record leads to the alarm state. Two tests start tasks, because change posts and acknowledgement
 * requests arrive in task queues, and end them again before the library is destroyed. The last
 * test needs no library: it packs keys into two message parameters and back.
 */
#include "platform/corelib/tag_alarm_settings.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/corelib/core_library.h"
#include "platform/corelib/corelib_queues.h"
#include "platform/corelib/tag_list.h"

namespace zorvik {
namespace {

// An array size is the highest position, not a count: Pumps Pump[1] has elements 0 and 1, and Tank
// Real[3] has four. Quiet and Plain carry values that cannot be used, mixed with good ones, for
// the test of bad settings.
constexpr std::u16string_view kTags =
    u"class Pump\n"
    u"Pump.Speed Real \"\" alarm.hi=90 alarm.hi.group=3 alarm.hi.priority=7 alarm.hi.message=\"Too fast {Pump}\" "
    u"alarm.hi.selection=PUMPSEL99 alarm.deadband=2\n"
    u"Pump.On Boolean\n"
    u"Level Real \"\" alarm.hihi=95 alarm.lo=5 alarm.rate=1.5 alarm.rate.unit=min alarm.devp=3 "
    u"alarm.setpoint=Target alarm.remoteack=AckLevel alarm.states=\"On|Off|Seen\" alarm.translate=2 "
    u"alarm.devdeadband=0.5 history.group=12 history.deadband=0.25 range.min=-10 range.max=110\n"
    u"Target Real\nAckLevel Boolean\n"
    u"Tank Real[3] \"\" alarm.lolo=1 alarm.off=evaluation\n"
    u"Quiet Integer \"\" alarm.hi=1 alarm.off=1 alarm.hi.priority=x alarm.bogus=1 alarm.hi.group=0\n"
    u"Plain Integer \"\" history.group=abc\n"
    u"Pumps Pump[1]\n";

class TagAlarmSettingsTest : public ::testing::Test {
 protected:
  TagAlarmSettingsTest() { library.LoadTagList(ParseTagList(kTags)); }

  // A failed lookup is only an EXPECT, so the test runs on with a default key. The name is
  // narrowed character by character for the message, which suits ASCII names only.
  static TagAddressKey Key(std::u16string_view name) {
    TagAddressKey key;
    EXPECT_NE(DBGetVar(key, name), 0) << std::string(name.begin(), name.end());
    return key;
  }
  // The record leads to the library's live alarm state, so it must not be used after the library
  // is gone.
  static TagRecord Record(std::u16string_view name) {
    TagRecord record;
    EXPECT_NE(CVFindVar(Key(name), nullptr, &record, 1), 0);
    return record;
  }
  static std::u16string Text(int (*call)(const TagRecord&, char16_t*, int), const TagRecord& record) {
    char16_t buffer[64] = {};
    EXPECT_NE(call(record, buffer, 64), 0);
    return buffer;
  }

  CoreLibrary library;
};

TEST_F(TagAlarmSettingsTest, SettingsBecomeTheAlarmConfigurationOfEachElement) {
  const TagRecord level = Record(u"Level");
  const AlarmElementState* info = CVGetAlrInfo(level);
  ASSERT_NE(info, nullptr);
  // Four types (hihi, lo, rate, devp), translated.
  EXPECT_EQ(info->Word(), TagAlarmSettings::kHasAlarms | 4u << 11 | TagAlarmSettings::kTranslated);
  // Level gives alarm.devdeadband only, and the general dead band stays 0: neither stands in for
  // the other.
  EXPECT_EQ(info->Deadband(), 0);
  EXPECT_EQ(info->DevDeadband(), 0.5);
  EXPECT_EQ(Text(CVGetAlrDeviationSetpoint, level), u"Target");
  EXPECT_EQ(Text(CVGetAlrRemoteAck, level), u"AckLevel");
  // The setting "On|Off|Seen" is split at the bars, so index 2 is the third text.
  EXPECT_EQ(info->Settings().states[2], u"Seen");
  EXPECT_EQ(CVGetAlrResolveOrderTranslate(level), 1);

  const AlarmTypeSettings* rate = CVGetAlrType(level, kAlarmRate);
  ASSERT_NE(rate, nullptr);
  EXPECT_EQ(rate->TypeBit(), kAlarmRate);
  EXPECT_EQ(rate->Unit(), 1);
  EXPECT_EQ(rate->Group(), 1) << "group 1 unless given";
  EXPECT_EQ(rate->limit, 1.5);
  // Level has hihi but no hi; each type is looked up by its own bit and a missing one gives null.
  EXPECT_EQ(CVGetAlrType(level, kAlarmHi), nullptr);

  // History bits, dead band and range.
  EXPECT_EQ(level.bits & 0x3FFE0u, TagHistorySettings::kHistoryBit | 12u << 6);
  EXPECT_EQ(level.historyDeadband, 0.25);
  // The range limits are seeded into the element's fields at load, so they read back like values
  // through a key with the field number set.
  TagAddressKey low = Key(u"Level");
  low.field = kFieldRangeLow;
  TagAddressKey high = low;
  high.field = kFieldRangeHigh;
  double value = 0;
  CVReadDouble(low, value);
  EXPECT_EQ(value, -10);
  CVReadDouble(high, value);
  EXPECT_EQ(value, 110);
}

TEST_F(TagAlarmSettingsTest, ClassMembersAndArrayElementsEachHaveTheirOwnState) {
  const TagRecord speed = Record(u"Pumps[1].Speed");
  const AlarmTypeSettings* hi = CVGetAlrType(speed, kAlarmHi);
  ASSERT_NE(hi, nullptr);
  EXPECT_EQ(hi->Group(), 3);
  EXPECT_EQ(hi->Priority(), 7);
  char16_t text[64] = {};
  ASSERT_EQ(CVGetAlrTypeMessage(speed, kAlarmHi, text, 64), 1);
  EXPECT_EQ(std::u16string(text), u"Too fast {Pump}");
  ASSERT_EQ(CVGetAlrTypeSelection(speed, kAlarmHi, text, 64), 1);
  // The list gives PUMPSEL99, nine characters, of which the last two are cut.
  EXPECT_EQ(std::u16string(text), u"PUMPSEL") << "at most 7 characters";
  EXPECT_EQ(CVGetAlrInfo(Record(u"Pumps[1].On")), nullptr);
  EXPECT_EQ(CVGetAlrTypeMessage(Record(u"Pumps[1].On"), kAlarmHi, text, 64), 0);

  AlarmElementState* first = CVGetAlrInfo(Record(u"Pumps[0].Speed"));
  AlarmElementState* second = CVGetAlrInfo(Record(u"Pumps[1].Speed"));
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, first);
  // Both elements come from the same member settings, so a change in the second that showed in the
  // first would mean shared state.
  second->SetActiveSet(kAlarmHi);
  second->SetPrevious(42, 1000);
  EXPECT_EQ(first->ActiveSet(), 0);
  EXPECT_EQ(CVGetAlrInfo(Record(u"Pumps[1].Speed"))->PreviousValue(), 42);

  // alarm.off=evaluation must set the evaluation bit alone and leave scanning on.
  const TagRecord tank = Record(u"Tank[2]");
  EXPECT_NE(tank.bits & TagHistorySettings::kNoEvaluationBit, 0u);
  EXPECT_EQ(tank.bits & TagHistorySettings::kNoScanBit, 0u);
  EXPECT_NE(CVGetAlrInfo(tank), CVGetAlrInfo(Record(u"Tank[3]")));
}

TEST_F(TagAlarmSettingsTest, BadSettingsAreLeftOutAndTheTagLoads) {
  const TagRecord quiet = Record(u"Quiet");
  const AlarmElementState* info = CVGetAlrInfo(quiet);
  ASSERT_NE(info, nullptr);
  EXPECT_NE(info->Word() & TagAlarmSettings::kAlarmsOff, 0u);
  const AlarmTypeSettings* hi = CVGetAlrType(quiet, kAlarmHi);
  ASSERT_NE(hi, nullptr);
  // The priority "x" is no number and falls back to 0; the group 0 below falls back to 1. The
  // limit beside them is still kept.
  EXPECT_EQ(hi->Priority(), 0);
  EXPECT_EQ(hi->Group(), 1);
  EXPECT_EQ(Record(u"Plain").bits & TagHistorySettings::kHistoryBit, 0u);
}

TEST_F(TagAlarmSettingsTest, AlarmFieldsPostOnlyToTheirOwnRecords) {
  const int watcher = CVTaskInit(u"Watcher", 0, 0);
  TaskMessage onValue;
  CVMakeMessage(onValue, watcher, 2000, 0, 0, 999, 0);
  TaskMessage onActive;
  CVMakeMessage(onActive, watcher, 2001, 0, 0, 999, 0);
  TagAddressKey level = Key(u"Level");
  TagAddressKey active = level;
  active.field = kFieldActiveSet;
  // Two records on one element: the first asks for the value (field 0), the second for the active
  // set. Different message ids tell which one was posted.
  ASSERT_EQ(CVPrepareEvent(1, level, onValue, 0), 1);
  ASSERT_EQ(CVPrepareEvent(1, active, onActive, 0), 1);

  // The mark lies outside the field number, so the marked key reads and writes the same field 16.
  active.field = kFieldActiveSet | kAlarmTaskMark;
  ASSERT_EQ(CVWriteInt(active, kAlarmHiHi | kAlarmLo, -1), 1);
  EXPECT_EQ(CVGetAlrInfo(Record(u"Level"))->ActiveSet(), kAlarmHiHi | kAlarmLo);
  EXPECT_EQ(CVReadInt(active), kAlarmHiHi | kAlarmLo);
  TaskMessage message;
  ASSERT_EQ(CVGetMessage(message, watcher), 1);
  EXPECT_EQ(message.messageId, 2001u);
  EXPECT_EQ(message.detail, kFieldActiveSet);
  EXPECT_EQ(CVGetNumMessages(watcher), 0) << "the value's record hears nothing of field 16";

  TagAddressKey range = level;
  range.field = kFieldRangeHigh;
  ASSERT_EQ(CVWriteDouble(range, 120, -1), 1);
  EXPECT_EQ(CVGetNumMessages(watcher), 0);
  // The value goes from 0 to 50, which reaches the value's record only; the record armed for field
  // 16 stays silent, hence one message.
  ASSERT_EQ(CVWriteDouble(level, 50, -1), 1);
  EXPECT_EQ(CVGetNumMessages(watcher), 1);
  EXPECT_EQ(CVWriteInt(active, 256, -1), 0) << "not a set of types";
  CVTaskEnd(watcher);
}

TEST_F(TagAlarmSettingsTest, ZeroWrittenToFieldFourteenAsksTheAlarmTaskToAcknowledge) {
  TagAddressKey ack = Key(u"Pumps[1].Speed");
  ack.field = kFieldUnacknowledged;
  EXPECT_EQ(CVWriteInt(ack, 0, -1), 0) << "no alarm task runs";

  // A second task runs so that a request sent to the wrong queue would show up in the count near
  // the end.
  const int other = CVTaskInit(u"Trend", 0, 0);
  const int alarm = CVTaskInit(u"Alarm", 0, 0);
  // The alarm task's own write, with its mark, sets the bit and asks nothing.
  TagAddressKey own = ack;
  own.field |= kAlarmTaskMark;
  ASSERT_EQ(CVWriteInt(own, 1, alarm), 1);
  EXPECT_EQ(CVReadInt(ack), 1);
  EXPECT_EQ(CVGetNumMessages(alarm), 0);

  // The same field written without the mark is a request: it becomes a message to the alarm task,
  // and the bit stays 1 until that task clears it.
  ASSERT_EQ(CVWriteInt(ack, 0, -1), 1);
  EXPECT_EQ(CVReadInt(ack), 1) << "a request changes nothing by itself";
  TaskMessage message;
  ASSERT_EQ(CVGetMessage(message, alarm), 1);
  EXPECT_EQ(message.messageId, kAlarmAckMessage);
  TagAddressKey element;
  CVGetCVarParam(element, message.wParam, message.lParam);
  TagAddressKey expected = Key(u"Pumps[1].Speed");
  // The request drops the field number before packing, so the unpacked key equals the plain
  // element key.
  EXPECT_EQ(element, expected);
  EXPECT_EQ(CVWriteInt(ack, 1, -1), 0) << "only the alarm task sets the bit";
  EXPECT_EQ(CVGetNumMessages(other), 0);
  CVTaskEnd(alarm);
  CVTaskEnd(other);
}

TEST(CVarParam, PacksAllTenBytesLosslessly) {
  // The keys cover zeros, negative and extreme indexes, all bits set and mixed high bits, where a
  // sign extension or a shift too short would spoil a neighbouring part.
  const TagAddressKey keys[] = {{0, 0, 0, 0, 0},
                                {1, -1, 1, 14, 0},
                                {0xFFFF, -32768, 0xFFFF, 0xFFFF, 0xFFFF},
                                {12345, 32767, 0x1FFF, 0x0200 | 16, 0x8001}};
  for (const TagAddressKey& key : keys) {
    std::uint16_t wParam = 0;
    std::intptr_t lParam = 0;
    CVMakeCVarParam(key, wParam, lParam);
    // Filled with 7s first, so that a part the unpacking forgets to write differs from the
    // expected key.
    TagAddressKey back{7, 7, 7, 7, 7};
    CVGetCVarParam(back, wParam, lParam);
    EXPECT_EQ(back, key) << key.tag;
  }
}

}  // namespace
}  // namespace zorvik
