/*
 * Drives the alarm interface as a client would, through `family_`, and checks it against the core
 * library's own functions called directly. A test usually sets up alarms, groups, events, settings
 * or files with those functions, calls a slot, compares the block it hands out and frees that
 * block with CoTaskMemFree. Other tests go the other way, writing through a slot and reading back
 * from the library. Both sides work on the same library state, so the order of calls within a test
 * matters, and expected counts hold only if that state starts out empty.
 */
#include "comserver/ole_al_tear_off.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <limits>
#include <vector>

#include "comserver/ole_family_test_support.h"
#include "platform/corelib/alarm_event_client_calls.h"
#include "platform/corelib/alarm_event_engine.h"
#include "platform/corelib/alarm_list.h"
#include "platform/corelib/alarm_message_text.h"
#include "platform/corelib/corelib_remote.h"
#include "platform/corelib/corelib_settings.h"
#include "platform/corelib/corelib_test_fixture.h"
#include "platform/corelib/history_day_files.h"
#include "platform/corelib/history_engine.h"
#include "platform/corelib/opc_alarm_event_list.h"
#include "platform/win/file_search.h"
#include "testing/time_zone_fixture.h"

namespace zorvik {
namespace {

using std::int32_t;

class OleALTest : public OleFamilyTest<IOleAL> {
 protected:
  // The OPC events are removed here because tests count on an empty list at their start: the
  // forwarding test adds two and expects exactly 2.
  void TearDown() override {
    ALRemoveAllOPCAlarmEvent();
    OleFamilyTest::TearDown();
  }

  // Fills flags, numbers and texts with values that differ from zero almost throughout, so that a
  // field lost on the way shows up in a comparison. The texts are copied without a terminating
  // zero and rely on the arrays starting out zeroed.
  static OleAlarmRecord FullRecord() {
    OleAlarmRecord record;
    record.Tag = Ref(u"Level");
    record.Flag0 = 1;
    record.Flag1 = 1;
    record.Flag2 = 1;
    record.Bits6to13 = 2;
    record.Bits14to23 = 700;
    record.Group = 3;
    // The first two entries are the halves of one double, the low half first: 0x40590000 above 0
    // is the bit pattern of 100.0.
    record.Values[0] = 0;
    record.Values[1] = 0x40590000;  // 100.0
    record.Values[2] = 0x12345678;
    record.Values[3] = 0x01dc0000;
    std::u16string_view selection = u"sel";
    std::copy(selection.begin(), selection.end(), record.ShortText);
    // The message contains a tab, the character that also separates the fields of a packed line,
    // so the round trip shows that a tab inside a text survives.
    const std::u16string texts[] = {u"Too\thigh", u"anna", u"seen", u"Anna B"};
    char16_t* fields[] = {record.Text1, record.Text2, record.Text3, record.Text4};
    for (int i = 0; i < 4; ++i) std::copy(texts[i].begin(), texts[i].end(), fields[i]);
    std::u16string_view station = u"PANEL7";
    std::copy(station.begin(), station.end(), record.MidText);
    return record;
  }
  // The event borrows `text` and does not own it: the text must outlive the event and must not be
  // given to CoTaskMemFree. The cast is needed because the field is not const; the slots take the
  // event as a const source.
  static OleOpcAlarmEvent OpcEvent(const char16_t* text, std::int32_t value) {
    OleOpcAlarmEvent event;
    event.Text1 = const_cast<char16_t*>(text);
    event.Value3 = value;
    return event;
  }
  // Reads the event at a position, through the Next slot if asked, and answers its first text or
  // "(none)". The text is copied before the memory is released.
  std::u16string OpcText(int32_t position, bool next = false) {
    OleOpcAlarmEvent* block = nullptr;
    int32_t found = -1;
    EXPECT_EQ(next ? family_->ALGetNextOPCAlarmEvent(position, &block, &found)
                   : family_->ALGetAtOPCAlarmEvent(position, &block, &found),
              kSOk);
    std::u16string text = found != 0 && block->Text1 != nullptr ? std::u16string(block->Text1) : u"(none)";
    // The block holds pointers to separately allocated texts, so freeing the block alone would
    // leak them. Fields that are null are harmless, as CoTaskMemFree ignores null.
    for (char16_t* OleOpcAlarmEvent::*field : {&OleOpcAlarmEvent::Text1, &OleOpcAlarmEvent::Text2,
                                               &OleOpcAlarmEvent::Text3, &OleOpcAlarmEvent::Text4,
                                               &OleOpcAlarmEvent::Text5, &OleOpcAlarmEvent::Text6})
      CoTaskMemFree(block->*field);
    CoTaskMemFree(block);
    return text;
  }
  std::filesystem::path DayFile(const std::u16string& name) const {
    return Utf16ToUtf8(NormalizeSeparators(APAppAlarmPath(name)));
  }
  // Puts a title line and an empty line before the given lines. Reading through a history handle
  // starts after these two, which is why the history test expects just its own lines back.
  void WriteDayFile(const std::u16string& name, std::u16string_view lines) const {
    std::filesystem::create_directories(DayFile(name).parent_path());
    WriteFileText(DayFile(name), Utf16File(std::u16string(u"Alarm Summary\r\n\r\n") + std::u16string(lines)));
  }
};

// Clients call a COM interface by the position of a method in its table, so adding or moving a
// method in the middle would make existing clients call the wrong one. The numbers count from the
// start of the table.
TEST_F(OleALTest, TheSlotsKeepTheirPlaceInTheInterface) {
  const std::ptrdiff_t first = VirtualSlotOf(&IOleAL::ALGetGroupCount);
  // IUnknown's three methods take positions 0 to 2 and Release is the last of them, so the first
  // alarm method must be number 3.
  EXPECT_EQ(first, VirtualSlotOf(&IUnknown::Release) + 1);
  const std::pair<int, std::ptrdiff_t> slots[] = {
      {3, VirtualSlotOf(&IOleAL::ALGetGroupCount)},      {9, VirtualSlotOf(&IOleAL::ALAddAlarmItem)},
      {15, VirtualSlotOf(&IOleAL::ALSplitAlarmMessage)}, {22, VirtualSlotOf(&IOleAL::ALGetNextHistory)},
      {29, VirtualSlotOf(&IOleAL::ALAddOPCAlarmEvent)},  {35, VirtualSlotOf(&IOleAL::ALGetNextOPCAlarmEvent)},
      {40, VirtualSlotOf(&IOleAL::ALDBGetColumns)},      {49, VirtualSlotOf(&IOleAL::ALDBNext)},
      {50, VirtualSlotOf(&IOleAL::ALDBQuery)},           {59, VirtualSlotOf(&IOleAL::ALDBGetUpdateTags)},
      {60, VirtualSlotOf(&IOleAL::ALPutGroup)},          {62, VirtualSlotOf(&IOleAL::ALPutAtOPCAlarmEvent)},
      {64, VirtualSlotOf(&IOleAL::ALGetCustomFieldCount)},
  };
  // Shifts the compiler's slot numbers so that the first method counts as 3. ALAddAlarmItem lies
  // six places after it, which gives 9.
  for (const auto& [number, at] : slots) EXPECT_EQ(at - first + 3, number);
}

// Each forwarding slot with a result answers what its export answers.
TEST_F(OleALTest, ForwardingSlotsAnswerWhatTheirExportAnswers) {
  // This setup decides the plain numbers in the table below: one alarm, two OPC events, a lifetime
  // of 12 and format 3. The other results are taken from the export itself.
  ALSetGroupName(4, u"Boilers");
  CAlarmRecord item;
  item.Message = u"one";
  ALAddAlarmItem(u"K1", item);
  OpcAlarmEventRecord opc;
  ALAddOPCAlarmEvent(opc);
  ALAddOPCAlarmEvent(opc);
  ASSERT_NE(APSetStr(u"Alarm", u"FileLifeTime", u"12"), 0);
  ASSERT_NE(APSetStr(u"History", u"Format", u"3"), 0);
  IOleAL* al = family_;
  // The expected values are worked out while this array is built, so calls that change the state,
  // such as the setters further down, have to come after the cases have run.
  const ForwardedCase cases[] = {
      {"ALGetGroupCount", [al](auto* r) { return al->ALGetGroupCount(r); }, ALGetGroupCount()},
      {"ALGetListAlarmSize", [al](auto* r) { return al->ALGetListAlarmSize(r); }, 1},
      {"ALListAlarmChanged", [al](auto* r) { return al->ALListAlarmChanged(r); }, static_cast<int>(ALListAlarmChanged())},
      {"ALGetCountOPCAlarmEvent", [al](auto* r) { return al->ALGetCountOPCAlarmEvent(r); }, 2},
      {"ALGetHeadPositionOPCAlarmEvent", [al](auto* r) { return al->ALGetHeadPositionOPCAlarmEvent(r); },
       ALGetHeadPositionOPCAlarmEvent()},
      {"ALEVGetLifeTime", [al](auto* r) { return al->ALEVGetLifeTime(r); }, 12},
      {"ALEVGetFormat", [al](auto* r) { return al->ALEVGetFormat(r); }, 3},
      {"ALDBGetNumberColumns", [al](auto* r) { return al->ALDBGetNumberColumns(r); }, ALDBGetNumberColumns()},
      {"ALDBGetNumberKeys", [al](auto* r) { return al->ALDBGetNumberKeys(r); }, ALDBGetNumberKeys()},
      {"ALEVDBGetTick", [al](auto* r) { return al->ALEVDBGetTick(r); }, static_cast<int>(ALEVDBGetTick())},
      {"ALGetTypeNumber", [al](auto* r) { return al->ALGetTypeNumber(u"hihi", r); }, ALGetTypeNumber(u"HiHi")},
      {"ALDBSync", [al](auto* r) { return al->ALDBSync(1, 0, r); }, 0},
      {"ALDBSyncStatus", [al](auto* r) { return al->ALDBSyncStatus(r); }, -1},
      {"ALGetCustomFieldCount", [al](auto* r) { return al->ALGetCustomFieldCount(r); }, kAlarmCustomFields},
      {"ALEVCheckUpdate", [al](auto* r) { return al->ALEVCheckUpdate(1, At(2026, 12, 1), FileTime{}, r); }, 1},
      {"ALDeleteMessage",
       [al](auto* r) { return al->ALDeleteMessage(u"Level", FileTime{}, FileTime{}, FileTime{}, 0, nullptr, r); }, 0},
  };
  ExpectForwarded(cases);
  // The setters reach the settings the getters read.
  EXPECT_EQ(al->ALEVSetLifeTime(30), kSOk);
  EXPECT_EQ(ALEVGetLifeTime(), 30);
  EXPECT_EQ(al->ALEVSetFormat(1), kSOk);
  EXPECT_EQ(ALEVGetFormat(), 1);
  // The slot answers S_OK although the library refuses the value, because it has no result to
  // report that with. Only reading the format back shows it.
  EXPECT_EQ(al->ALEVSetFormat(9), kSOk);
  EXPECT_EQ(ALEVGetFormat(), 1) << "a format that does not exist is refused";
  EXPECT_EQ(al->ALSetGroupName(4, u"Pumps"), kSOk);
  EXPECT_EQ(ALGetGroup(4)->Name(), u"Pumps");
  EXPECT_EQ(al->ALRemoveAlarmItem(0), kSOk);
  EXPECT_EQ(ALGetListAlarmSize(), 0);
}

TEST_F(OleALTest, GroupReadsHandOutTheirBlockWhetherTheGroupExistsOrNot) {
  ALSetGroupName(5, u"Tanks");
  struct Case {
    const char* slot;
    int32_t group;
    bool viaSet;
    int32_t found;
    std::u16string name;
  };
  // Group 4000 has no record. Group 6 has not been named in this test, yet ALSetGroup finds it,
  // with an empty name, where ALGetGroup would leave a missing group missing.
  const Case cases[] = {{"missing", 4000, false, 0, u""},
                        {"existing", 5, false, 1, u"Tanks"},
                        {"made by ALSetGroup", 6, true, 1, u""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.slot);
    OleAlarmGroup* block = nullptr;
    int32_t found = -1;
    ASSERT_EQ(c.viaSet ? family_->ALSetGroup(c.group, &block, &found) : family_->ALGetGroup(c.group, &block, &found),
              kSOk);
    ASSERT_NE(block, nullptr) << "a 2080-byte block in every case";
    EXPECT_EQ(found, c.found);
    EXPECT_EQ(std::u16string(block->Name), c.name);
    if (c.found == 0) {
      EXPECT_TRUE(AllZero(block));
    }
    CoTaskMemFree(block);
  }
  EXPECT_EQ(family_->ALGetGroup(1, nullptr, nullptr), kEPointer);
}

TEST_F(OleALTest, RecordReadsThatFindNothingHandOutAZeroedBlock) {
  int32_t found = -1;
  OleAlarmRecord* record = nullptr;
  // No query has run in this test, so there is no row to hand out.
  ASSERT_EQ(family_->ALDBNext(&record, &found), kSOk);
  EXPECT_EQ(found, 0);
  EXPECT_TRUE(AllZero(record)) << "an exhausted query gives an all-zero record";
  CoTaskMemFree(record);

  ASSERT_EQ(family_->ALSplitAlarmMessage(u"no tabs at all", &record, &found), kSOk);
  EXPECT_EQ(found, 0);
  EXPECT_TRUE(AllZero(record)) << "a text that does not split fills nothing";
  CoTaskMemFree(record);
  // A null text is accepted and simply does not split; it is not treated as a null pointer error,
  // which is kept for records and out-pointers.
  ASSERT_EQ(family_->ALSplitAlarmMessage(nullptr, &record, &found), kSOk);
  EXPECT_EQ(found, 0);
  CoTaskMemFree(record);

  // The list is empty here, so position 0 is as far out of range as the negative and the very
  // large ones.
  for (int32_t position : {-1, 0, 5, std::numeric_limits<int32_t>::max()}) {
    ASSERT_EQ(family_->ALGetAlarmItemSafe(position, &record, &found), kSOk);
    EXPECT_EQ(found, 0) << position;
    EXPECT_TRUE(AllZero(record));
    CoTaskMemFree(record);
  }
  EXPECT_EQ(family_->ALDBNext(nullptr, &found), kEPointer);
  // `record` still holds the address freed in the loop. That does no harm, because the missing
  // result pointer is noticed before the slot touches the block.
  EXPECT_EQ(family_->ALSplitAlarmMessage(u"x", &record, nullptr), kEPointer);
}

TEST_F(OleALTest, AFullRecordPackedAndSplitComesBackWhole) {
  const OleAlarmRecord original = FullRecord();
  // Without a line end the plain slot is used, with one the Ex slot, so both forms make the round
  // trip.
  for (int32_t lineEnd : {0, 1}) {
    SCOPED_TRACE(lineEnd);
    char16_t* text = nullptr;
    int32_t length = 0;
    ASSERT_EQ(lineEnd == 0 ? family_->ALMergeAlarmMessage(&text, &original, 4096, &length)
                           : family_->ALMergeAlarmMessageEx(&text, &original, 4096, &length, lineEnd),
              kSOk);
    const std::u16string line = Take(text);
    // The length counts the line end where there is one, but not the terminating zero.
    EXPECT_EQ(static_cast<std::size_t>(length), line.size());
    EXPECT_EQ(line.ends_with(u"\r\n"), lineEnd != 0);
    OleAlarmRecord* split = nullptr;
    int32_t ok = 0;
    // The splitter gets the line without its line end. If there is no carriage return, find
    // answers npos and substr keeps the whole line.
    ASSERT_EQ(family_->ALSplitAlarmMessage(line.substr(0, line.find(u'\r')).c_str(), &split, &ok), kSOk);
    EXPECT_NE(ok, 0);
    // Compares all bytes, including the unused tails of the text arrays, so it also shows that the
    // block was zeroed before it was filled.
    EXPECT_EQ(std::memcmp(split, &original, sizeof original), 0) << "every exchanged field returns";
    CoTaskMemFree(split);
  }
  // A size the block cannot give is bounded: below 0 an empty text, above the longest line the
  // longest line.
  for (int32_t size : {-5, 0, std::numeric_limits<int32_t>::max()}) {
    char16_t* text = nullptr;
    int32_t length = -1;
    ASSERT_EQ(family_->ALMergeAlarmMessage(&text, &original, size, &length), kSOk);
    EXPECT_EQ(Take(text).size(), static_cast<std::size_t>(length));
    // The length is 0 exactly when the size was 0 or less; for the largest size the text must be
    // there.
    EXPECT_EQ(length == 0, size <= 0) << size;
  }
  char16_t* text = nullptr;
  int32_t length = 0;
  EXPECT_EQ(family_->ALMergeAlarmMessage(&text, nullptr, 10, &length), kEPointer);
}

TEST_F(OleALTest, AnAddedItemHasTheEmptyKey) {
  const OleAlarmRecord record = FullRecord();
  ASSERT_EQ(family_->ALAddAlarmItem(&record), kSOk);
  ASSERT_EQ(ALGetListAlarmSize(), 1);
  CAlarmRecord item;
  ASSERT_NE(ALGetAlarmItemSafe(0, item), 0);
  EXPECT_EQ(item.KeyText.view(), u"");
  EXPECT_EQ(item.Message.view(), u"Too\thigh");
  // The two calls below answer pointers into the list, and the lock keeps the entries in place
  // while they are compared. It is still held for the null check at the end, which returns before
  // it reaches the list.
  AlarmListLock lock;
  EXPECT_EQ(ALGetAlarmItemByKey(u""), ALGetAlarmItem(0));
  EXPECT_EQ(family_->ALAddAlarmItem(nullptr), kEPointer);
}

TEST_F(OleALTest, LiveRecordsChangeInPlaceAndMissingOnesStayUntouched) {
  CAlarmRecord item;
  item.Message = u"before";
  ALAddAlarmItem(u"K1", item);
  ALSetGroupName(8, u"Old");
  OpcAlarmEventRecord opc;
  const int32_t position = ALAddOPCAlarmEvent(opc);
  ASSERT_NE(position, 0);

  OleAlarmRecord record = FullRecord();
  ASSERT_EQ(family_->ALPutAlarmItem(0, &record), kSOk);
  // The order matters: ALPutAlarmItem has just written the record's own message, and this call
  // replaces it. The message then proves the second call and the user "anna" the first.
  ASSERT_EQ(family_->ALSetAlrItemMessage(0, u"after"), kSOk);
  ASSERT_NE(ALGetAlarmItemSafe(0, item), 0);
  EXPECT_EQ(item.Message.view(), u"after");
  EXPECT_EQ(item.User.view(), u"anna");
  EXPECT_EQ(item.KeyText.view(), u"K1") << "the key of a live item stays";

  OleAlarmGroup group;
  std::u16string_view name = u"New";
  std::copy(name.begin(), name.end(), group.Name);
  // Settings is a flat array over several fields of the group record: entry 0 lands in ColoursOn
  // and entry 6 in SecondColours[2]. Checking a later entry as well would show up a shifted
  // mapping.
  group.Settings[0] = 1;
  group.Settings[6] = 0xff00;
  ASSERT_EQ(family_->ALPutGroup(8, &group), kSOk);
  EXPECT_EQ(ALGetGroup(8)->Name(), u"New");
  EXPECT_EQ(ALGetGroup(8)->ColoursOn.load(), 1U);
  EXPECT_EQ(ALGetGroup(8)->SecondColours[2].load(), 0xff00U);

  const OleOpcAlarmEvent event = OpcEvent(u"changed", 7);
  ASSERT_EQ(family_->ALPutAtOPCAlarmEvent(position, &event), kSOk);
  EXPECT_EQ(OpcText(position), u"changed");

  // Positions never handed out, or gone, change nothing.
  const std::uint32_t changes = ALListAlarmChanged();
  // The list has one item, so position 1 is the first one past its end.
  EXPECT_EQ(family_->ALPutAlarmItem(1, &record), kSOk);
  EXPECT_EQ(family_->ALPutAlarmItem(-3, &record), kSOk);
  EXPECT_EQ(family_->ALSetAlrItemMessage(9, u"lost"), kSOk);
  // An unchanged counter shows that none of the three calls reported a change to the list.
  EXPECT_EQ(ALListAlarmChanged(), changes);
  EXPECT_EQ(family_->ALPutGroup(4000, &group), kSOk);
  // ALPutGroup does not create a group, whereas ALSetGroup does.
  EXPECT_EQ(ALGetGroup(4000), nullptr);
  // After the removal the same number is tried again, and then one far beyond it. The count of 0
  // shows that a write to a missing position does not add an event.
  ALRemoveOPCAlarmEvent(position);
  EXPECT_EQ(family_->ALPutAtOPCAlarmEvent(position, &event), kSOk);
  EXPECT_EQ(family_->ALPutAtOPCAlarmEvent(position + 1000, &event), kSOk);
  EXPECT_EQ(ALGetCountOPCAlarmEvent(), 0);
  EXPECT_EQ(family_->ALPutAlarmItem(0, nullptr), kEPointer);
  EXPECT_EQ(family_->ALPutGroup(8, nullptr), kEPointer);
  EXPECT_EQ(family_->ALPutAtOPCAlarmEvent(position, nullptr), kEPointer);
}

TEST_F(OleALTest, OpcEventsAreFoundByTheirPositionsOnly) {
  const OleOpcAlarmEvent first = OpcEvent(u"first", 1);
  const OleOpcAlarmEvent second = OpcEvent(u"second", 2);
  int32_t a = 0;
  int32_t b = 0;
  ASSERT_EQ(family_->ALAddOPCAlarmEvent(&first, &a), kSOk);
  ASSERT_EQ(family_->ALAddOPCAlarmEvent(&second, &b), kSOk);
  ASSERT_NE(a, 0);
  ASSERT_NE(b, a);
  int32_t head = 0;
  ASSERT_EQ(family_->ALGetHeadPositionOPCAlarmEvent(&head), kSOk);
  // The head is the event added first, so new events go to the end of the list.
  EXPECT_EQ(head, a);
  EXPECT_EQ(OpcText(a), u"first");
  // The Next slot answers the event at the position it is given, not the one after it. Asking
  // twice with the same number therefore gives "first" twice.
  EXPECT_EQ(OpcText(a, true), u"first");
  EXPECT_EQ(OpcText(a, true), u"first") << "the advanced position is not handed back";
  EXPECT_EQ(OpcText(b, true), u"second");
  for (int32_t stray : {0, -1, b + 1, 0x7fffffff}) EXPECT_EQ(OpcText(stray), u"(none)") << stray;
  ASSERT_EQ(family_->ALRemoveOPCAlarmEvent(a), kSOk);
  EXPECT_EQ(OpcText(a), u"(none)") << "a removed entry's position finds nothing";
  ASSERT_EQ(family_->ALRemoveAllOPCAlarmEvent(), kSOk);
  int32_t count = -1;
  ASSERT_EQ(family_->ALGetCountOPCAlarmEvent(&count), kSOk);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(OpcText(b), u"(none)");
  EXPECT_EQ(family_->ALAddOPCAlarmEvent(nullptr, &a), kEPointer);
}

TEST_F(OleALTest, DatabaseColumnsComeAsATabbedTextAndAsArrays) {
  char16_t* text = nullptr;
  ASSERT_EQ(family_->ALDBGetColumns(&text), kSOk);
  std::u16string expected;
  // Appends each name and then a tab, the last name included, which is the form the slot must
  // give.
  for (int i = 0; i < ALDBGetNumberColumns(); ++i) (expected += ALDBGetColumns()[i]) += u'\t';
  EXPECT_EQ(Take(text), expected);
  // The expected text is built from the library's own names and would follow any change to them,
  // so this line pins the first two as literals.
  EXPECT_TRUE(expected.starts_with(u"ActivationTime\tAckTime\t"));

  struct Case {
    const char* slot;
    // The three slots have the same signature, so a pointer to the method lets one loop check them
    // all.
    HRESULT (IOleAL::*method)(OleIntArrayOut, OleResult);
    const int32_t* source;
    int count;
  };
  const Case cases[] = {
      {"ALDBGetColumnTypes", &IOleAL::ALDBGetColumnTypes, ALDBGetColumnTypes(), ALDBGetNumberColumns()},
      {"ALDBGetColumnsArray", &IOleAL::ALDBGetColumnsArray, ALDBGetColumnsArray(), ALDBGetNumberColumns()},
      {"ALDBGetKeysArray", &IOleAL::ALDBGetKeysArray, ALDBGetKeysArray(), ALDBGetNumberKeys()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.slot);
    int32_t* array = nullptr;
    int32_t count = -1;
    ASSERT_EQ((family_->*c.method)(&array, &count), kSOk);
    ASSERT_EQ(count, c.count);
    // Compares the values and not the addresses: the client gets a copy in task memory, which it
    // frees.
    EXPECT_EQ(std::vector<int32_t>(array, array + count), std::vector<int32_t>(c.source, c.source + c.count));
    CoTaskMemFree(array);
    EXPECT_EQ((family_->*c.method)(nullptr, &count), kEPointer);
  }
  // Valid columns run from 0 to the count less 1. The two numbers just outside that range must
  // give an empty text.
  for (const auto& [column, name] : std::vector<std::pair<int32_t, std::u16string>>{
           {3, u"TagName"}, {-1, u""}, {ALDBGetNumberColumns(), u""}}) {
    ASSERT_EQ(family_->ALDBGetColumn(column, &text), kSOk);
    EXPECT_EQ(Take(text), name) << column;
  }
}

TEST_F(OleALTest, UpdateTagsEndWithAZeroEntryAndStayWithinTheMaximum) {
  TagAddressKey count;
  TagAddressKey flag;
  ASSERT_NE(DBGetVar(count, u"Count"), 0);
  ASSERT_NE(DBGetVar(flag, u"Flag"), 0);
  AddAlarmUpdateTag(count);
  AddAlarmUpdateTag(flag);
  std::vector<TagAddressKey> keys(16);
  const int n = ALDBGetUpdateTags(keys.data(), 16);
  // The counts below rest on this number: with three tags, a maximum of 16 gives 3 and a maximum
  // of 1 gives 1.
  ASSERT_EQ(n, 3) << "the built-in tag and the two added";
  struct Case {
    int32_t maximum;
    int32_t count;
  };
  // The cases go from more room than needed, through an exact fit and a cut-off list, to none at
  // all; -4 counts as 0.
  for (const Case c : {Case{16, 3}, Case{3, 3}, Case{1, 1}, Case{0, 0}, Case{-4, 0}}) {
    SCOPED_TRACE(c.maximum);
    OleTagRef* refs = nullptr;
    int32_t got = -1;
    ASSERT_EQ(family_->ALDBGetUpdateTags(&refs, c.maximum, &got), kSOk);
    ASSERT_EQ(got, c.count);
    for (int i = 0; i < got; ++i) {
      OleTagRef expected;
      UnpackTagRef(expected, keys[static_cast<std::size_t>(i)]);
      EXPECT_EQ(std::memcmp(&refs[i], &expected, sizeof expected), 0) << i;
    }
    // Reads one entry past the count, which is allowed because the array has room for it. With a
    // maximum of 3 it holds four entries.
    EXPECT_TRUE(AllZero(&refs[got])) << "the entry after the last is zero";
    CoTaskMemFree(refs);
  }
  OleTagRef* refs = nullptr;
  int32_t got = -1;
  // With the closing entry this maximum would no longer fit an int32_t. The slot refuses it before
  // it writes the count, which is how the test can tell that nothing ran.
  EXPECT_EQ(family_->ALDBGetUpdateTags(&refs, std::numeric_limits<int32_t>::max(), &got), kEInvalidArg);
  EXPECT_EQ(refs, nullptr);
  EXPECT_EQ(got, -1) << "nothing called";
  EXPECT_EQ(family_->ALDBGetUpdateTags(nullptr, 3, &got), kEPointer);
}

TEST_F(OleALTest, TheQueryIgnoresItsFirstInput) {
  ASSERT_NE(APSetStr(u"History", u"Format", u"1"), 0);
  CAlarmRecord record;
  record.Key = TagAddressKey{1};
  // Two records with the same key that differ just in their activation time, 10 and 11 o'clock.
  // Both must be stored, as the query below expects 2 rows.
  for (std::uint64_t ticks : {At(2026, 12, 1, 10).ticks, At(2026, 12, 1, 11).ticks}) {
    record.ActivationTime.ticks = ticks;
    ASSERT_NE(ALDBSaveItem(record), 0);
  }
  for (int32_t first : {0, 1, -7}) {
    SCOPED_TRACE(first);
    int32_t rows = -1;
    // With no groups, the wide priority range, an empty type and zero times, both saved records
    // pass the filter. The answer must stay 2 whatever the first input is.
    ASSERT_EQ(family_->ALDBQuery(first, nullptr, 0, 1023, u"", FileTime{}, FileTime{}, 0, 100, &rows), kSOk);
    EXPECT_EQ(rows, 2);
    OleAlarmRecord* row = nullptr;
    int32_t found = 0;
    ASSERT_EQ(family_->ALDBNext(&row, &found), kSOk);
    EXPECT_EQ(found, 1);
    // The first row is the one from 10 o'clock, so the earlier alarm comes first. Values[2]
    // carries the low half of the activation time.
    EXPECT_EQ(static_cast<std::uint32_t>(row->Values[2]), At(2026, 12, 1, 10).LowDateTime());
    CoTaskMemFree(row);
    // One of the two rows has been read at this point. The reset drops the other one, and the next
    // round of the loop has to query again.
    ASSERT_EQ(family_->ALDBResetQuery(), kSOk);
    ASSERT_EQ(family_->ALDBNext(&row, &found), kSOk);
    EXPECT_EQ(found, 0) << "a reset query has no rows left";
    CoTaskMemFree(row);
  }
  // Saved after the loop, since a third record in the database would change the row count the loop
  // expects.
  const OleAlarmRecord saved = FullRecord();
  int32_t result = 0;
  ASSERT_EQ(family_->ALDBSaveItem(&saved, &result), kSOk);
  EXPECT_EQ(result, 1);
}

TEST_F(OleALTest, HistoryFilesAreListedAndReadThroughHandles) {
  FileTime* days = nullptr;
  std::uint32_t* kinds = nullptr;
  int32_t count = -1;
  // Asked before any file exists: even then both arrays are handed out and have to be freed.
  ASSERT_EQ(family_->ALEVGetFilesInFolder(2, &days, &kinds, &count), kSOk);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(days[0].ticks, 0U) << "one zeroed entry in each array";
  EXPECT_EQ(kinds[0], 0U);
  CoTaskMemFree(days);
  CoTaskMemFree(kinds);

  const FileTime day = At(2026, 12, 1);
  // The first day gets an alarm file and an event file, the second an event file alone, so the two
  // days must come back with different kinds.
  WriteDayFile(AlarmDayFileName(day), u"first\r\nsecond\r\n");
  WriteDayFile(EventDayFileName(day), u"event\r\n");
  WriteDayFile(EventDayFileName(At(2026, 12, 2)), u"other\r\n");
  ASSERT_EQ(family_->ALEVGetFilesInFolder(2, &days, &kinds, &count), kSOk);
  ASSERT_EQ(count, 2);
  EXPECT_EQ(days[0], day);
  // The kind is a sum of bits, 1 for an alarm file and 2 for an event file. The first day has
  // both, which gives 3; the second gives 2.
  EXPECT_EQ(kinds[0], 3U) << "an alarm and an event file";
  EXPECT_EQ(days[1], At(2026, 12, 2));
  EXPECT_EQ(kinds[1], 2U);
  EXPECT_EQ(days[2].ticks, 0U);
  CoTaskMemFree(days);
  CoTaskMemFree(kinds);

  int32_t length = 0;
  ASSERT_EQ(family_->ALGetFileLengthHistory(day, &length), kSOk);
  // The length is that of the whole file in bytes, title lines included, not the number of
  // characters a client can read from it.
  EXPECT_EQ(length, static_cast<int32_t>(std::filesystem::file_size(DayFile(AlarmDayFileName(day)))));
  FileTime written{};
  ASSERT_EQ(family_->ALGetLastWriteTimeHistory(day, &written), kSOk);
  EXPECT_NE(written.ticks, 0U);

  int32_t handle = 0;
  ASSERT_EQ(family_->ALOpenHistory(day, 0, &handle), kSOk);
  ASSERT_NE(handle, 0);
  int32_t size = 1000;
  char16_t* text = nullptr;
  int32_t result = 0;
  ASSERT_EQ(family_->ALGetNextHistory(handle, &text, &size, 0, &result), kSOk);
  EXPECT_EQ(result, 1);
  EXPECT_EQ(Take(text), u"first\r\nsecond\r\n");
  // "first" with its line end is 7 characters and "second" with its own is 8, which makes 15.
  EXPECT_EQ(size, 15) << "the export sets the client's size to what it read";
  int32_t position = 0;
  ASSERT_EQ(family_->ALGetPosHistory(handle, &position), kSOk);
  EXPECT_GT(position, 0);

  // Handles never handed out, of the other kind, or closed find nothing.
  IOleEV* ev = nullptr;
  // Asks the same object for its event family. The call adds a reference, which the Release
  // further down gives back.
  ASSERT_EQ(family_->QueryInterface(InterfaceId<IOleEV>::value, reinterpret_cast<void**>(&ev)), kSOk);
  for (int32_t stray : {handle + 100, -1, 0}) {
    // The slot overwrites the size with what it read, so it has to be set anew before each call.
    size = 1000;
    ASSERT_EQ(family_->ALGetNextHistory(stray, &text, &size, 0, &result), kSOk);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(Take(text), u"");
  }
  size = 1000;
  ASSERT_EQ(ev->EVGetNextHistory(handle, &text, &size, 0, &result), kSOk);
  EXPECT_EQ(result, 0) << "an alarm handle opens no event file";
  Take(text);
  ev->Release();
  ASSERT_EQ(family_->ALSetPosHistory(handle, 0, &result), kSOk);
  // While the handle is open, moving to position 0 answers 1. The same call after ALCloseHistory
  // must answer 0.
  EXPECT_EQ(result, 1);
  ASSERT_EQ(family_->ALCloseHistory(handle), kSOk);
  ASSERT_EQ(family_->ALSetPosHistory(handle, 0, &result), kSOk);
  EXPECT_EQ(result, 0) << "a closed handle";
  ASSERT_EQ(family_->ALOpenHistory(At(2030, 1, 1), 0, &handle), kSOk);
  // A missing file is not an error of the call: the answer is S_OK with handle 0, so a client has
  // to test the handle.
  EXPECT_EQ(handle, 0) << "a day without a file";
  // The handle was never handed out, so these calls are about the size alone: a negative and a
  // huge one must both still give a text block that can be taken.
  for (int32_t bad : {-5, std::numeric_limits<int32_t>::max()}) {
    size = bad;
    ASSERT_EQ(family_->ALGetNextHistory(12345, &text, &size, 0, &result), kSOk);
    EXPECT_EQ(result, 0);
    Take(text);
  }
  EXPECT_EQ(family_->ALGetNextHistory(handle, &text, nullptr, 0, &result), kEPointer);
  ASSERT_EQ(family_->ALIsSaveAlrFile(&text, &result), kSOk);
  EXPECT_EQ(Take(text), u"");
  EXPECT_EQ(result, ALIsSaveAlrFile(nullptr, 0));
}

TEST_F(OleALTest, TypeNamesFillTheirBlockWithinItsSize) {
  // The number is looked up by name, so the cases do not depend on how the types are numbered.
  const int hihi = ALGetTypeNumber(u"HiHi");
  struct Case {
    int32_t type;
    int32_t size;
    std::u16string text;
  };
  // A size of 2 leaves two characters of "HiHi", with the terminating zero not counted. Type 0 has
  // no name, and a size of -3 counts as 0, so both give an empty text.
  for (const Case& c : {Case{hihi, 64, u"HiHi"}, Case{hihi, 2, u"Hi"}, Case{0, 64, u""}, Case{hihi, -3, u""}}) {
    char16_t* text = nullptr;
    ASSERT_EQ(family_->ALGetTypeName(c.type, &text, c.size), kSOk);
    EXPECT_EQ(Take(text), c.text) << c.type << " " << c.size;
  }
}

TEST_F(OleALTest, AcknowledgementsGoToTheAlarmTaskWhenOneRuns) {
  int32_t result = -1;
  EXPECT_EQ(family_->ALAckAlarms(u"Level", u"HiHi", u"", u"", u"", &result), kSOk);
  EXPECT_EQ(result, 0);  // no alarm task takes it
  std::u16string taken;
  // Stands in for the alarm task: it keeps the request it is given, and its 1 must come back as
  // the slot's result.
  SetAlarmAckHandler([&](std::u16string_view request) {
    taken = request;
    return 1;
  });
  EXPECT_EQ(family_->ALAckAlarms(u"Level", u"HiHi", u"seen", u"op", u"PANEL", &result), kSOk);
  // The handler writes to a local variable of this test, so it has to be removed before the test
  // ends; a later acknowledgement would otherwise write to memory that is gone.
  SetAlarmAckHandler({});
  EXPECT_EQ(result, 1);
  // The five inputs arrive as one text, separated by tabs and in the order of the slot's
  // parameters: keys, types, comment, user, station.
  EXPECT_EQ(taken, u"Level\tHiHi\tseen\top\tPANEL");
}

}  // namespace
}  // namespace zorvik
