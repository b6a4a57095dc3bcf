/*
 * Checks how a driver's alarm and event objects become records in the alarm engine. The fixture
 * opens a test driver, loads a two-tag list and installs a recording engine; the tests then call
 * through the host's interface table, as a driver would, and read back what was recorded. The fake
 * objects are plain function tables, and some of their answers are too long, too wide or null to
 * show which part of an answer is kept.
 */
#include <gtest/gtest.h>

#include <bit>
#include <mutex>

#include "drivers/drv_dll.h"
#include "drivers/drv_test_support.h"
#include "platform/corelib/alarm_event_engine.h"
#include "platform/corelib/core_library.h"
#include "platform/corelib/tag_list.h"
#include "testing/recording_alarm_engine.h"

namespace zorvik {
namespace {

// A driver's alarm object with answers set by the test.
struct FakeAlarm {
  // Must stay the first member: Fake turns a pointer to this item back into the whole FakeAlarm.
  IDrvAlarmItem item;
  const char16_t* tag = u"Level";
  const char16_t* identifier = u"";
  const char16_t* text7 = u"0123456789";
  const char16_t* text15 = u"abcdefghijklmnopqrst";
  std::vector<const char16_t*> extras{u"A", u"B", u"C"};
  int asks = 0;
};
FakeAlarm& Fake(IDrvAlarmItem* self) { return *reinterpret_cast<FakeAlarm*>(self); }
const IDrvAlarmItemTable kFakeAlarm{
    [](IDrvAlarmItem* s) { return Fake(s).tag; },
    [](IDrvAlarmItem*) -> std::int32_t { return 1; },
    [](IDrvAlarmItem*) -> std::int32_t { return 3; },  // lowest bit set
    [](IDrvAlarmItem*) -> std::int32_t { return 0x103; },  // 8 bits kept: 3
    [](IDrvAlarmItem*) -> std::int32_t { return 0x7FF; },  // 10 bits kept
    [](IDrvAlarmItem*) -> std::int32_t { return 0x12345; },  // 16 bits kept
    [](IDrvAlarmItem*, DrvFileTime* t) { *t = {1000, 0}; },
    [](IDrvAlarmItem* s) { return Fake(s).text7; },
    [](IDrvAlarmItem*) -> const char16_t* { return u"first"; },
    [](IDrvAlarmItem*) -> const char16_t* { return u"second"; },
    [](IDrvAlarmItem*) -> const char16_t* { return nullptr; },  // a null text reads as empty
    [](IDrvAlarmItem* s) { return Fake(s).text15; },
    [](IDrvAlarmItem*) -> const char16_t* { return u"third"; },
    [](IDrvAlarmItem*) -> std::int64_t { return 11; },
    [](IDrvAlarmItem*) -> std::int64_t { return 22; },
    [](IDrvAlarmItem* s) { return Fake(s).identifier; },
    [](IDrvAlarmItem* s) { return static_cast<std::int32_t>(Fake(s).extras.size()); },
    [](IDrvAlarmItem* s, std::int32_t i) { return Fake(s).extras[static_cast<std::size_t>(i)]; },
};

struct FakeEvent {
  IDrvEventItem item;
};
// The null slot is a callback that GenerateEvent must not call here; a call through it would crash
// the test. The texts name their place in the record, so a swapped callback shows up as a wrong
// position.
const IDrvEventItemTable kFakeEvent{
    [](IDrvEventItem*) -> std::int32_t { return 0x10005; },
    [](IDrvEventItem*, DrvFileTime* t) { *t = {2000, 0}; },
    nullptr,
    [](IDrvEventItem*) -> const char16_t* { return u"two"; },
    [](IDrvEventItem*) -> const char16_t* { return u"three"; },
    [](IDrvEventItem*) -> const char16_t* { return u"one"; },
    [](IDrvEventItem*) -> double { return 1.5; },
    [](IDrvEventItem*) -> double { return -2.0; },
    [](IDrvEventItem*) -> const char16_t* { return u"seven"; },
    [](IDrvEventItem*) -> const char16_t* { return u"eight"; },
    [](IDrvEventItem*) -> const char16_t* { return nullptr; },
    [](IDrvEventItem*) -> std::int32_t { return 2; },
    [](IDrvEventItem*, std::int32_t i) -> const char16_t* { return i == 0 ? u"x" : u"y"; },
};

class DrvAlarmEventsConcurrency : public ::testing::Test {
 protected:
  // The host is created before the constructor body runs, so the driver is opened while the tag
  // list and the recording engine are not yet in place.
  DrvAlarmEventsConcurrency() : host_(new CDrvDLL(test::TestDriverPath("td_full"), &task_, false)) {
    // The expected key texts depend on this list: Level is tag 27 and Tank is tag 28.
    library_.LoadTagList(ParseTagList(u"Level Real\nTank Real[5]\n"));
    previous_ = SetAlarmEventEngine(engine_);
  }
  // This body runs before the members are destroyed, so the former engine is back in place before
  // the host closes its driver.
  ~DrvAlarmEventsConcurrency() override { SetAlarmEventEngine(previous_); }

  IAlarmEventInterface* Interface() { return host_->AlarmEventInterface(); }

  CoreLibrary library_;
  std::shared_ptr<test::RecordingAlarmEngine> engine_ = std::make_shared<test::RecordingAlarmEngine>();
  std::shared_ptr<AlarmEventEngine> previous_;
  test::TestHostTask task_;
  // Declared last and so destroyed first: the host's worker may still use task_ while it ends.
  CDrvDLL::Ptr host_;
};

TEST_F(DrvAlarmEventsConcurrency, AlarmAnswersLandInTheirFields) {
  FakeAlarm alarm{{&kFakeAlarm}};
  IAlarmEventInterface* face = Interface();
  EXPECT_EQ(face->table->AddExternalAlarm(face, &alarm.item), 1);
  EXPECT_EQ(face->table->AddExternalAlarmEx(face, &alarm.item), 1);
  // An ASSERT, because the checks below index both entries.
  ASSERT_EQ(engine_->alarms.size(), 2u);
  const auto& a = engine_->alarms[0];
  EXPECT_EQ(a.Key.tag, 27);
  // The tag number, the array element and, last, the 3 kept of 0x103. Tank[2] further down gives
  // 28:2:0:3 in the same way.
  EXPECT_EQ(a.KeyText.view(), u"27:0:0:3");
  // Ten characters are cut to seven here, and twenty to fifteen for the station.
  EXPECT_EQ(a.GetSelection(), u"0123456");
  EXPECT_EQ(a.GetStation(), u"abcdefghijklmno");
  EXPECT_EQ(a.CustomFields.view(), u"A\tB\tC");
  EXPECT_EQ(a.Message.view(), u"first");
  EXPECT_EQ(a.User.view(), u"second");
  EXPECT_EQ(a.Comment.view(), u"third");
  EXPECT_EQ(a.UserText.view(), u"");
  EXPECT_EQ(a.Text6.view(), u"");
  // The 64-bit answers are kept bit for bit, not converted to a number of the field's type, so the
  // bits are compared.
  EXPECT_EQ(std::bit_cast<std::int64_t>(a.Value), 11);
  EXPECT_EQ(std::bit_cast<std::int64_t>(a.PreviousValue), 22);
  EXPECT_EQ(a.Group, 0x2345);
  EXPECT_EQ(a.SourceKind, kAlarmSourceDriver);
  EXPECT_EQ(a.AckTime, FileTime{});
  EXPECT_EQ(a.NormTime, FileTime{});
  FileTime utc;
  // The fake answers in local time and the record holds UTC; converting the expected value the
  // same way keeps the test independent of the machine's time zone.
  LocalFileTimeToFileTime(FileTime{1000}, utc);
  EXPECT_EQ(a.ActivationTime, utc);
  // Bit 0 acknowledgement required, bit 2 active, the type at 6-13, the priority at 14-23.
  const std::uint32_t expected = (1u << 0) | (1u << 2) | (3u << 6) | (0x3FFu << 14);
  // With the masks applied, expected is 0xFFC0C5, and bit 1 makes it 0xFFC0C7. A priority of 0x7FF
  // kept whole would spill into bit 24.
  EXPECT_EQ(a.Flags.word, expected | (1u << 1));
  // The two forms differ only in flag bit 1.
  EXPECT_EQ(engine_->alarms[1].Flags.word, expected);
  EXPECT_EQ(engine_->alarms[1].KeyText.view(), a.KeyText.view());

  // An identifier of the driver's own; an array element; a null extra adds only its tab.
  alarm.identifier = u"PUMP-7";
  alarm.tag = u"Tank[2]";
  alarm.extras = {u"A", nullptr, u"C"};
  face->table->AddExternalAlarm(face, &alarm.item);
  // The driver's own identifier replaces the built key whole, tag number and element included.
  EXPECT_EQ(engine_->alarms[2].KeyText.view(), u"PUMP-7");
  EXPECT_EQ(engine_->alarms[2].CustomFields.view(), u"A\t\tC");
  alarm.identifier = u"";
  face->table->AddExternalAlarm(face, &alarm.item);
  EXPECT_EQ(engine_->alarms[3].KeyText.view(), u"28:2:0:3");
}

TEST_F(DrvAlarmEventsConcurrency, EventAnswersLandInTheirTexts) {
  FakeEvent event{{&kFakeEvent}};
  IAlarmEventInterface* face = Interface();
  EXPECT_EQ(face->table->GenerateEvent(face, &event.item), 1);
  ASSERT_EQ(engine_->events.size(), 1u);
  const auto& e = engine_->events[0];
  // Listed in the order of kEventRecordTexts, not of the callbacks. "one" fills two places, the
  // doubles get six decimals, the null text is empty and the two extras are joined by one tab.
  const std::vector<std::u16string> texts{u"one", u"two", u"three", u"one", u"1.500000",
                                          u"-2.000000", u"seven", u"eight", u"", u"x\ty"};
  std::vector<std::u16string> received;
  for (const auto text : kEventRecordTexts) received.emplace_back((e.*text).view());
  EXPECT_EQ(received, texts);
  // The answer was 0x10005; the bit above the low 16 is dropped.
  EXPECT_EQ(e.EventType, 5);
  EXPECT_EQ(e.HeaderWord, 0x7fffffff);
  FileTime utc;
  LocalFileTimeToFileTime(FileTime{2000}, utc);
  EXPECT_EQ(e.EventTime, utc);
}

}  // namespace
}  // namespace zorvik
