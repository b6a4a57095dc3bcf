/*
 * Checks the conversions between the core's records and the fixed-layout records handed to
 * automation clients, in both directions where a test covers both. Several tests convert into a
 * block that already holds a known pattern, so that what is written and what is left alone can
 * both be seen. Tests that involve allocated texts compare the count of live task memory blocks
 * before and after. The last test covers the call wrappers that allocate an output, let a function
 * fill it and return a status.
 */
#include "comserver/ole_records.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>

#include "comserver/ole_call.h"
#include "platform/com/task_memory.h"

namespace zorvik {
namespace {

std::u16string Repeat(char16_t c, std::size_t n) { return std::u16string(n, c); }

TEST(OleRecords, PackTagRefKeepsOnlyEachFieldsBits) {
  struct Case {
    OleTagRef ref;
    TagAddressKey key;
  };
  // Member keeps 13 bits, so 0x2001 becomes 1. Field keeps 8 bits, so 0x1FF becomes 0xFF, and bit
  // 0 of the next two values becomes 0x100 and 0x200; in the last case those are 3 and 2, so only
  // 0x100 is set. The key's last word takes 10 bits of the seventh value and, above them, 2 bits
  // of the eighth: 5 is binary 101 and leaves 1 << 10.
  const Case cases[] = {
      {{7, -3, 0x2001, 0, 0, 0, 0, 0}, {7, -3, 1, 0, 0}},
      {{1, 0, 0, 0x1FF, 0, 0, 0, 0}, {1, 0, 0, 0xFF, 0}},
      {{1, 0, 0, 0, 0, 0, 0, 5}, {1, 0, 0, 0, 1 << 10}},
      {{1, 0, 0, 2, 1, 1, 0x7FF, 3}, {1, 0, 0, 2 | 0x100 | 0x200, 0x3FF | (3 << 10)}},
      {{-1, 32767, 0x1FFF, 0xFF, 3, 2, 0x3FF, 2}, {0xFFFF, 32767, 0x1FFF, 0xFF | 0x100, 0x3FF | (2 << 10)}},
  };
  for (const Case& c : cases) {
    // A key field that PackTagRef left unwritten would keep its 9, a value no case expects.
    TagAddressKey key{9, 9, 9, 9, 9};
    PackTagRef(key, c.ref);
    EXPECT_EQ(key, c.key) << c.ref.Member << " " << c.ref.Field << " " << c.ref.KeyValue2;
  }
}

TEST(OleRecords, UnpackThenPackGivesTheKeyBack) {
  // The fixed seed gives the same 1000 keys on each run, so a failure can be repeated.
  std::mt19937 random(42);
  for (int i = 0; i < 1000; ++i) {
    TagAddressKey key;
    key.tag = static_cast<std::uint16_t>(random());
    key.index = static_cast<std::int16_t>(random());
    // The masks keep to the bits a reference can carry: 13 for the member, 8 plus 2 flag bits for
    // the field, 10 plus 2 for the extra word. A higher bit would be dropped by PackTagRef and the
    // keys would no longer compare equal.
    key.member = static_cast<std::uint16_t>(random() & 0x1FFF);
    key.field = static_cast<std::uint16_t>(random() & 0x3FF);
    key.extra = static_cast<std::uint16_t>(random() & 0xFFF);
    OleTagRef ref;
    UnpackTagRef(ref, key);
    TagAddressKey back{1, 1, 1, 1, 1};
    PackTagRef(back, ref);
    ASSERT_EQ(back, key);
  }
}

TEST(OleRecords, MathValueCopiesOnlyTheFieldOfItsType) {
  // Types 0 and 1 both use the integer, 2 the real and 3 the text. Type 4 selects none of them, so
  // all three preset values must survive it.
  for (const std::int32_t type : {0, 1, 2, 3, 4}) {
    MathValue value;
    value.type = type;
    if (type <= 1) value.value.integer = -17;
    if (type == 2) value.value.real = 2.5;
    if (type == 3) value.value.text[0] = u'\0';
    value.quality = 192;
    value.status = 3;
    value.tag = {5, -2, 1, 0, 0};
    value.stateQuality = 64;
    auto ole = std::make_unique<OleMathValue>();
    // The presets differ from the source's values, so a copy of the wrong field is seen. For type
    // 2, RealValue changes from 9.5 to 2.5 while IntValue stays 111 and the text still starts with
    // x.
    ole->IntValue = 111;
    ole->RealValue = 9.5;
    ole->TextValue[0] = u'x';
    MathValueToOle(*ole, value);
    EXPECT_EQ(ole->Type, type);
    EXPECT_EQ(ole->IntValue, type <= 1 ? -17 : 111);
    EXPECT_EQ(ole->RealValue, type == 2 ? 2.5 : 9.5);
    EXPECT_EQ(ole->TextValue[0], type == 3 ? u'\0' : u'x');
    EXPECT_EQ(ole->Quality, 192);
    EXPECT_EQ(ole->Status, 3);
    EXPECT_EQ(ole->Tag.TagNumber, 5);
    EXPECT_EQ(ole->Tag.ArrayIndex, -2);
    EXPECT_EQ(ole->StateQuality, 64);

    // The way back starts from the record just written; the tag must equal the source's key again,
    // with its negative index intact.
    MathValue back;
    MathValueFromOle(back, *ole);
    EXPECT_EQ(back.type, type);
    EXPECT_EQ(back.tag, value.tag);
    EXPECT_EQ(back.quality, 192u);
  }
}

TEST(OleRecords, LongTextsAreCutWithTheirTerminator) {
  MathValue value;
  value.type = 3;
  // The source has 1027 characters and a terminator at index 1027. The client's text takes 1025
  // characters and its own terminator, so the last two are lost.
  const std::u16string longText = Repeat(u'a', 1027);
  std::copy(longText.begin(), longText.end(), value.value.text);
  value.value.text[1027] = u'\0';
  auto ole = std::make_unique<OleMathValue>();
  MathValueToOle(*ole, value);
  EXPECT_EQ(std::u16string(ole->TextValue), Repeat(u'a', 1025));

  TagDefinition definition;
  // The limit depends on the record: a definition's text keeps 1027 characters, while the math and
  // mnemonic texts stop at 1025.
  definition.description = Repeat(u'd', 5000);
  auto oleDefinition = std::make_unique<OleTagDefinition>();
  TagDefinitionToOle(*oleDefinition, definition);
  EXPECT_EQ(std::u16string(oleDefinition->Text), Repeat(u'd', 1027));

  MnemonicValue mnemonic;
  mnemonic.text = Repeat(u'm', 2000);
  auto oleMnemonic = std::make_unique<OleMnemonicValue>();
  // The block is filled with 0x7F, so the zeros expected at bytes 2098 and 2099 can come only from
  // the conversion. A freshly zeroed block would pass even if nothing were written there.
  std::memset(static_cast<void*>(oleMnemonic.get()), 0x7F, sizeof(OleMnemonicValue));
  MnemonicValueToOle(*oleMnemonic, mnemonic);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(oleMnemonic.get());
  EXPECT_EQ(bytes[2098], 0);
  EXPECT_EQ(bytes[2099], 0);
  EXPECT_EQ(std::u16string(oleMnemonic->Text).size(), 1025u);

  TagConstant constant;
  constant.kind = TagConstant::kTag;
  constant.number = 4.25;
  constant.tag = {3, 0, 0, 0, 0};
  constant.text = Repeat(u'c', 1100);
  auto oleConstant = std::make_unique<OleTagConstant>();
  std::memset(static_cast<void*>(oleConstant.get()), 0x7F, sizeof(OleTagConstant));
  TagConstantToOle(*oleConstant, constant);
  const auto* constantBytes = reinterpret_cast<const std::uint8_t*>(oleConstant.get());
  EXPECT_EQ(constantBytes[2094], 0);
  EXPECT_EQ(constantBytes[2095], 0);
  EXPECT_EQ(oleConstant->Kind, TagConstant::kTag);
  EXPECT_EQ(oleConstant->Tag.TagNumber, 3);
  // The number travels as the raw eight bytes of the double, split over two 32-bit values. On a
  // little-endian machine 4.25 gives 0 and 0x40110000.
  std::int32_t expected[2];
  std::memcpy(expected, &constant.number, sizeof expected);
  EXPECT_EQ(oleConstant->Values[0], expected[0]);
  EXPECT_EQ(oleConstant->Values[1], expected[1]);
}

// Builds settings whose types can be told apart by message, group and priority. In each word one
// of bits 0 to 6 is the type bit, bit 8 makes the unit 1, the group starts at bit 10 and the
// priority at bit 22. For i = 1 that is 2 | 0x100 | 0x800 | 0x32400000 = 0x32400902, with the
// message "Limit B".
TagAlarmSettings SettingsWithTypes(int count) {
  TagAlarmSettings settings;
  for (int i = 0; i < count; ++i) {
    AlarmTypeSettings type;
    type.word = static_cast<std::uint32_t>(1 << (i % 7)) | (1u << 8) | (static_cast<std::uint32_t>(i + 1) << 10) |
                (static_cast<std::uint32_t>(200 + i) << 22);
    type.limit = 10.0 * i;
    type.message = u"Limit " + std::u16string(1, static_cast<char16_t>(u'A' + i));
    type.selection = u"SEL";
    settings.types.push_back(type);
  }
  settings.deadband = 0.5;
  settings.devDeadband = 1.5;
  settings.setpoint = u"SetpointTag";
  settings.remoteAck = u"AckTag";
  // The third state has 40 characters, more than the 32 that the client's Text3 keeps.
  settings.states = {u"ACT", u"NORM", Repeat(u's', 40)};
  return settings;
}

TEST(OleRecords, AlarmConfigurationWritesOnlyTheCountedLimits) {
  for (const int count : {0, 1, 15}) {
    const TagAlarmSettings settings = SettingsWithTypes(count);
    // Bits 0 to 7 hold the kind, bit 8 stays clear, bit 9 is set, bits 11 to 14 hold the count and
    // bit 15 is set. A count of 15 is the most four bits can hold and makes the word 0xFA5A.
    const std::uint32_t word = 0x5Au | (1u << 9) | (static_cast<std::uint32_t>(count) << 11) | (1u << 15);
    auto ole = std::make_unique<OleAlarmInfo>();
    // An untouched 32-bit field now reads 0x11111111. Flag8 must still come out as 0, which shows
    // that a clear bit is written and not skipped.
    std::memset(static_cast<void*>(ole.get()), 0x11, sizeof(OleAlarmInfo));
    AlarmInfoToOle(*ole, settings, word);
    EXPECT_EQ(ole->Kind, 0x5A);
    EXPECT_EQ(ole->Flag8, 0);
    EXPECT_EQ(ole->Flag9, 1);
    EXPECT_EQ(ole->LimitCount, count);
    EXPECT_EQ(ole->Flag15, 1);
    for (int i = 0; i < count; ++i) {
      EXPECT_EQ(ole->Limits[i].TypeBit, 1 << (i % 7));
      EXPECT_EQ(ole->Limits[i].Unit, 1);
      EXPECT_EQ(ole->Limits[i].Group, i + 1);
      EXPECT_EQ(ole->Limits[i].Priority, 200 + i);
      EXPECT_EQ(std::u16string(ole->Limits[i].Message), settings.types[static_cast<std::size_t>(i)].message);
      EXPECT_EQ(std::u16string(ole->Limits[i].Selection), u"SEL");
    }
    // An entry past the count keeps what the client's block held.
    EXPECT_EQ(ole->Limits[count].TypeBit, 0x11111111);
    EXPECT_EQ(std::u16string(ole->TextA), u"SetpointTag");
    EXPECT_EQ(std::u16string(ole->TextB), u"AckTag");
    EXPECT_EQ(std::u16string(ole->Text1), u"ACT");
    EXPECT_EQ(std::u16string(ole->Text3), Repeat(u's', 32));
    double deadband = 0;
    // The deadband lies in the first eight bytes of Values as a raw double, so its bytes are
    // copied out.
    std::memcpy(&deadband, ole->Values, sizeof deadband);
    EXPECT_EQ(deadband, 0.5);
  }
  // A word that counts more types than the settings hold reads no entry that is not there.
  auto ole = std::make_unique<OleAlarmInfo>();
  // The count in the word and the length of the list are independent. LimitCount repeats the 15 as
  // given although just two entries were there to convert, so it does not tell how many entries
  // are filled.
  AlarmInfoToOle(*ole, SettingsWithTypes(2), 15u << 11);
  EXPECT_EQ(ole->LimitCount, 15);
  EXPECT_EQ(ole->Limits[2].TypeBit, 0);
}

TEST(OleRecords, TagDataWithAndWithoutAlarmConfiguration) {
  TagRecord record;
  // The word is 0x801E3: type 3 in the low bits, bit 5, the value 7 from bit 6 up, and bit 19. Bit
  // 18 is left clear and must be written as 0 over the pattern.
  record.bits = static_cast<std::uint32_t>(TagType::String) | (1u << 5) | (7u << 6) | (1u << 19);
  record.quality = 192;
  record.timeStamp.ticks = 0x0123456789ABCDEFull;
  record.text = u"Hello";
  record.historyDeadband = 0.25;
  auto ole = std::make_unique<OleTagData>();
  std::memset(static_cast<void*>(ole.get()), 0x33, sizeof(OleTagData));
  TagDataToOle(*ole, record);
  EXPECT_EQ(ole->Type, 3);
  EXPECT_EQ(ole->Flag5, 1);
  EXPECT_EQ(ole->Bits6to17, 7);
  EXPECT_EQ(ole->Flag18, 0);
  EXPECT_EQ(ole->Flag19, 1);
  EXPECT_EQ(ole->Value32, 192);
  // The 64-bit time is split with its low half first.
  EXPECT_EQ(static_cast<std::uint32_t>(ole->Values[0]), 0x89ABCDEFu);
  EXPECT_EQ(static_cast<std::uint32_t>(ole->Values[1]), 0x01234567u);
  EXPECT_EQ(ole->HasAlarmInfo, 0);
  // With no alarm configuration the first 520 bytes of AlarmInfo must be zero, although the block
  // was filled with 0x33. A client then finds no remains of its own memory there.
  const auto* head = reinterpret_cast<const std::uint8_t*>(&ole->AlarmInfo);
  for (int i = 0; i < 520; ++i) ASSERT_EQ(head[i], 0) << i;
  EXPECT_EQ(ole->TextLength, 5);
  EXPECT_EQ(std::u16string(ole->TextValue), u"Hello");

  TagAlarmSettings settings = SettingsWithTypes(1);
  // The number of limits comes from bits 11 to 14 of this word, so it has to match the one type in
  // the list. With 0 here no limit would be written.
  settings.word = 1u << 11;
  AlarmElementState alarm(settings);
  TagRecord withAlarm;
  withAlarm.bits = static_cast<std::uint32_t>(TagType::Real);
  withAlarm.number = 3.75;
  // The record holds a pointer to the alarm state, which must therefore live until the conversion
  // is done.
  withAlarm.alarm = &alarm;
  auto second = std::make_unique<OleTagData>();
  TagDataToOle(*second, withAlarm);
  EXPECT_EQ(second->HasAlarmInfo, 1);
  EXPECT_EQ(second->AlarmInfo.LimitCount, 1);
  EXPECT_EQ(std::u16string(second->AlarmInfo.Limits[0].Message), u"Limit A");
  EXPECT_EQ(second->RealValue, 3.75);
}

TEST(OleRecords, AlarmRecordBothWaysKeepsBitsOutsideTheGroups) {
  CAlarmRecord alarm;
  alarm.Key = {12, -1, 2, 0, 0};
  // Bits 0 to 24 are all set, so each group must come out full: 0xFF for the eight bits 6 to 13,
  // 0x3FF for the ten bits 14 to 23, and 1 for bit 24.
  alarm.Flags.word = 0x01FFFFFFu;
  alarm.Group = 4;
  alarm.Value = 88.5;
  alarm.ActivationTime.ticks = 1000;
  alarm.AckTime.ticks = 2000;
  alarm.NormTime.ticks = 3000;
  alarm.SetSelection(u"ABC");
  // Both texts are too long for the client's record: the message is cut from 1500 to 1025
  // characters and the user from 300 to 255.
  alarm.Message = Repeat(u'm', 1500);
  alarm.User = Repeat(u'u', 300);
  alarm.Comment = u"comment";
  alarm.UserText = u"user text";
  alarm.SetStation(u"STATION-1");
  alarm.PreviousValue = 7.0;
  alarm.Bias = -60;
  alarm.SourceKind = kAlarmSourceDriver;
  auto ole = std::make_unique<OleAlarmRecord>();
  AlarmRecordToOle(*ole, alarm);
  EXPECT_EQ(ole->Tag.TagNumber, 12);
  EXPECT_EQ(ole->Bits6to13, 0xFF);
  EXPECT_EQ(ole->Bits14to23, 0x3FF);
  EXPECT_EQ(ole->Flag24, 1);
  EXPECT_EQ(ole->Group, 4);
  EXPECT_EQ(std::u16string(ole->ShortText), u"ABC");
  EXPECT_EQ(std::u16string(ole->Text1), Repeat(u'm', 1025));
  EXPECT_EQ(std::u16string(ole->Text2), Repeat(u'u', 255));
  EXPECT_EQ(std::u16string(ole->MidText), u"STATION-1");
  EXPECT_EQ(ole->MoreValues[2], -60);
  EXPECT_EQ(ole->LastValue, kAlarmSourceDriver);

  CAlarmRecord back;
  back.Flags.word = 0xFE000000u;  // bits 25-31 are no group of the client record
  // The user text is also reachable through the return value, checked at the end.
  const char16_t* last = AlarmRecordFromOle(back, *ole);
  // The flags are merged into the word that was there: 0xFE000000 | 0x01FFFFFF gives all 32 bits.
  // A plain overwrite would lose the upper seven.
  EXPECT_EQ(back.Flags.word, 0xFFFFFFFFu);
  EXPECT_EQ(back.Key, alarm.Key);
  EXPECT_EQ(back.Value, 88.5);
  EXPECT_EQ(back.AckTime.ticks, 2000u);
  EXPECT_EQ(back.Comment.view(), u"comment");
  EXPECT_EQ(back.GetStation(), u"STATION-1");
  EXPECT_EQ(back.PreviousValue, 7.0);
  EXPECT_EQ(back.SourceKind, kAlarmSourceDriver);
  EXPECT_EQ(std::u16string(last), u"user text");
}

TEST(OleRecords, EventRecordTextsAreTaskCopiesAndFreedOnRequest) {
  const std::size_t liveBefore = TaskMemoryLiveBlocks();
  CEventRecord event;
  event.EventType = 0xFFFE;  // -2 as a signed 16-bit value
  event.EventTime.ticks = 0x1122334455667788ull;
  event.TagName = u"Level";
  event.Message = u"changed";
  event.CustomFields = u"never sent";
  event.TrailingBlock[31] = 9;
  OleEventRecord ole;
  // The free flag is false because the record holds no earlier copies to give back.
  EventRecordToOle(ole, event, false);
  EXPECT_EQ(ole.EventType, -2);
  EXPECT_EQ(static_cast<std::uint32_t>(ole.Values[1]), 0x11223344u);
  EXPECT_EQ(ole.Values[2], CEventRecord::kClearedWord);
  EXPECT_EQ(std::u16string(ole.Texts[0]), u"Level");
  EXPECT_EQ(std::u16string(ole.Texts[3]), u"changed");
  EXPECT_EQ(ole.Tail[31], 9);
  // Nine blocks are added although the event sets fewer texts, so empty texts take a block too.
  EXPECT_EQ(TaskMemoryLiveBlocks(), liveBefore + 9);

  // Writing again with the free flag gives back the old copies first.
  EventRecordToOle(ole, event, true);
  EXPECT_EQ(TaskMemoryLiveBlocks(), liveBefore + 9);

  CEventRecord back;
  EventRecordFromOle(back, ole);
  EXPECT_EQ(back.EventType, 0xFFFE);
  EXPECT_EQ(back.EventTime.ticks, event.EventTime.ticks);
  EXPECT_EQ(back.TagName.view(), u"Level");
  // CustomFields is not carried by the client's record, so it is empty after the round trip.
  EXPECT_EQ(back.CustomFields.view(), u"");
  EXPECT_EQ(back.TrailingBlock[31], 9);

  // The receiver of the record owns the text copies; without this call the nine blocks would stay
  // live.
  FreeOleEventTexts(ole);
  EXPECT_EQ(TaskMemoryLiveBlocks(), liveBefore);
  OleEventRecord empty;
  FreeOleEventTexts(empty);  // null pointers: nothing to free
  EXPECT_EQ(TaskMemoryLiveBlocks(), liveBefore);
}

TEST(OleRecords, OpcAlarmEventBothWays) {
  const std::size_t liveBefore = TaskMemoryLiveBlocks();
  auto* core = new OpcAlarmEventRecord();
  core->Words[1] = 7;
  core->Tag = {4, 0, 0, 1, 0};
  core->Text1 = new char16_t[4]{u'a', u'b', u'c', u'\0'};
  core->Reserved = 99;
  core->Values7[2] = -5;
  core->Tags[2] = {8, -1, 0, 0, 0};
  OleOpcAlarmEvent ole;
  OpcAlarmEventToOle(ole, *core);
  EXPECT_EQ(std::u16string(ole.Text1), u"abc");
  // A null text stays null and takes no block, which is why the live count rises by just one, for
  // Text1.
  EXPECT_EQ(ole.Text2, nullptr);
  EXPECT_EQ(ole.Tags[2].TagNumber, 8);
  EXPECT_EQ(ole.Values7[2], -5);
  EXPECT_EQ(TaskMemoryLiveBlocks(), liveBefore + 1);

  const char16_t clientText[] = u"from client";
  // This array is not task memory, so Text5 must never reach CoTaskMemFree. The test sets it back
  // to null and frees Text1 alone.
  ole.Text5 = const_cast<char16_t*>(clientText);
  OpcAlarmEventFromOle(*core, ole);
  // Reserved is not carried over: the 99 set above becomes 0 on the way back.
  EXPECT_EQ(core->Reserved, 0);
  EXPECT_EQ(std::u16string(core->Text1), u"abc");
  EXPECT_EQ(std::u16string(core->Text5), u"from client");
  EXPECT_EQ(core->Tags[2].tag, 8);
  ole.Text5 = nullptr;
  CoTaskMemFree(ole.Text1);
  // Releases the core record together with its texts and sets the caller's pointer to null.
  ALFreeMemoryOPCAlarmEvent(&core);
  EXPECT_EQ(core, nullptr);
  EXPECT_EQ(TaskMemoryLiveBlocks(), liveBefore);
}

TEST(OleRecords, AlarmGroupBothWays) {
  CAlarmGroupRecord group(3);
  group.SetName(u"Boilers");
  group.ColoursOn = 1;
  group.FirstColours[2] = 0xFF0000;
  group.SecondColours[0] = 0x00FF00;
  auto ole = std::make_unique<OleAlarmGroup>();
  AlarmGroupToOle(*ole, group);
  EXPECT_EQ(std::u16string(ole->Name), u"Boilers");
  // Settings is one flat array: ColoursOn at 0, then three first colours at 1 to 3, then the
  // second colours from 4. FirstColours[2] therefore lands at 1 + 2 = 3.
  EXPECT_EQ(ole->Settings[0], 1);
  EXPECT_EQ(ole->Settings[3], 0xFF0000);
  EXPECT_EQ(ole->Settings[4], 0x00FF00);
  CAlarmGroupRecord back(3);
  AlarmGroupFromOle(back, *ole);
  EXPECT_EQ(back.Name(), u"Boilers");
  EXPECT_EQ(back.FirstColours[2].load(), 0xFF0000u);
}

TEST(OleCall, TheConventionSharedByEveryFamily) {
  const std::size_t liveBefore = TaskMemoryLiveBlocks();
  char16_t* text = nullptr;
  std::int32_t result = 0;
  int calls = 0;
  // Writes at most capacity characters and then a terminator, so the wrapper's block needs room
  // for capacity + 1. The buffer must arrive as an empty text, and the returned 1 ends up in
  // result.
  auto fill = [&](char16_t* buffer, std::int32_t capacity) {
    ++calls;
    EXPECT_EQ(buffer[0], u'\0');
    const std::u16string value = u"Level";
    const auto n = std::min<std::size_t>(value.size(), static_cast<std::size_t>(capacity));
    std::copy_n(value.data(), n, buffer);
    buffer[n] = u'\0';
    return 1;
  };
  EXPECT_EQ(OleCallFillingText(&text, 3, &result, fill), kSOk);
  EXPECT_EQ(std::u16string(text), u"Lev");
  EXPECT_EQ(result, 1);
  CoTaskMemFree(text);

  EXPECT_EQ(OleCallFillingText(&text, -5, &result, fill), kSOk);  // below 0 counts as 0
  EXPECT_EQ(std::u16string(text), u"");
  CoTaskMemFree(text);

  // A null output pointer of either kind is refused before fill runs, so the call count stays at
  // 2.
  EXPECT_EQ(OleCallFillingText(nullptr, 3, &result, fill), kEPointer);
  EXPECT_EQ(OleCallFillingText(&text, 3, static_cast<std::int32_t*>(nullptr), fill), kEPointer);
  EXPECT_EQ(calls, 2);

  // A block the allocator refuses: no export gets a text.
  text = reinterpret_cast<char16_t*>(0x1);
  EXPECT_EQ(OleCallFillingText(&text, std::numeric_limits<std::int32_t>::max(), &result, fill), kEOutOfMemory);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(calls, 2);

  EXPECT_EQ(std::u16string(OleInputText(nullptr)), u"");
  EXPECT_EQ(OleKey({5, 0, 0x2001, 0, 0, 0, 0, 0}).member, 1);

  // The record form of the wrapper works in two steps: the first function fills a core record and
  // gives the result, the second converts that record into the block the client receives.
  OleTagConstant* record = nullptr;
  EXPECT_EQ((OleCallFillingRecord<OleTagConstant, TagConstant>(
                &record, &result,
                [](TagConstant& constant) {
                  constant.text = u"42";
                  return 7;
                },
                [](OleTagConstant& out, const TagConstant& in) { TagConstantToOle(out, in); })),
            kSOk);
  EXPECT_EQ(result, 7);
  EXPECT_EQ(std::u16string(record->Text), u"42");
  // The text lies inside the record, so one free releases everything.
  CoTaskMemFree(record);
  EXPECT_EQ(TaskMemoryLiveBlocks(), liveBefore);
}

}  // namespace
}  // namespace zorvik
