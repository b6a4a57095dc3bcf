// The flat records that automation clients exchange with the run-time, and their conversion
// from and to the core library's own records. The pointer-free records keep their client
// offsets exactly (checked below). The two records that hold text pointers keep their field
// order, but their pointers are 8 bytes here, so they are larger than on a 32-bit device.
//
// Where a client record has a pair of 32-bit values and the core record here has one 64-bit
// field (a double or a FILETIME), the pair holds its low and high halves.
//
// Contract:
// - Converters never fail, except that a task copy (a text the client frees with
//   CoTaskMemFree) is null when the task allocator refuses it.
// - Inline copies stop at the terminator and never fill the destination's last element, which
//   stays the terminator.
// - Core texts the OPC alarm-event conversion makes are new[] arrays; the core library frees
//   them (ALFreeMemoryOPCAlarmEvent).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/records/alarm_event_records.h"
#include "platform/corelib/alarm_list.h"
#include "platform/corelib/corelib_tags.h"
#include "platform/corelib/math_value.h"
#include "platform/corelib/opc_alarm_events.h"
#include "platform/corelib/regional_settings.h"
#include "platform/corelib/tag_alarm_settings.h"
#include "platform/expr/expression_engine.h"

namespace zorvik {

struct OleTagRef {
  std::int16_t TagNumber = 0;
  std::int16_t ArrayIndex = 0;
  std::int32_t Member = 0;
  std::int32_t Field = 0;
  std::int32_t KeyFlag8 = 0;
  std::int32_t KeyFlag9 = 0;
  std::int32_t KeyValue10 = 0;
  std::int32_t KeyValue2 = 0;
};
static_assert(sizeof(OleTagRef) == 28);
static_assert(offsetof(OleTagRef, Member) == 4 && offsetof(OleTagRef, KeyValue2) == 24);

struct OleMathValue {
  std::int32_t Type = 0;
  std::int32_t IntValue = 0;
  double RealValue = 0;
  char16_t TextValue[1026] = {};
  std::int32_t Quality = 0;
  std::int32_t Status = 0;
  OleTagRef Tag;
  std::uint16_t StateQuality = 0;
};
static_assert(offsetof(OleMathValue, RealValue) == 8 && offsetof(OleMathValue, TextValue) == 16);
static_assert(offsetof(OleMathValue, Quality) == 2068 && offsetof(OleMathValue, Status) == 2072);
static_assert(offsetof(OleMathValue, Tag) == 2076 && offsetof(OleMathValue, StateQuality) == 2104);

struct OleAlarmLimit {
  std::int32_t TypeBit = 0;
  std::int32_t Unit = 0;
  std::int32_t Group = 0;
  std::int32_t Priority = 0;
  char16_t Message[1026] = {};
  char16_t Selection[10] = {};
  std::int32_t Values[2] = {};
};
static_assert(sizeof(OleAlarmLimit) == 2096);
static_assert(offsetof(OleAlarmLimit, Message) == 16 && offsetof(OleAlarmLimit, Selection) == 2068);
static_assert(offsetof(OleAlarmLimit, Values) == 2088);

inline constexpr int kOleAlarmLimits = 16;

struct OleAlarmInfo {
  std::int32_t Kind = 0;
  std::int32_t Flag8 = 0;
  std::int32_t Flag9 = 0;
  std::int32_t Flag10 = 0;
  std::int32_t LimitCount = 0;
  std::int32_t Flag15 = 0;
  OleAlarmLimit Limits[kOleAlarmLimits];
  std::int32_t Values[4] = {};
  char16_t TextA[1028] = {};
  std::int32_t MoreValues[3] = {};
  char16_t TextB[1025] = {};
  char16_t Text1[33] = {};
  char16_t Text2[33] = {};
  char16_t Text3[33] = {};
};
static_assert(sizeof(OleAlarmInfo) == 37892);
static_assert(offsetof(OleAlarmInfo, LimitCount) == 16 && offsetof(OleAlarmInfo, Limits) == 24);
static_assert(offsetof(OleAlarmInfo, Values) == 33560 && offsetof(OleAlarmInfo, TextA) == 33576);
static_assert(offsetof(OleAlarmInfo, MoreValues) == 35632 && offsetof(OleAlarmInfo, TextB) == 35644);
static_assert(offsetof(OleAlarmInfo, Text1) == 37694 && offsetof(OleAlarmInfo, Text2) == 37760);
static_assert(offsetof(OleAlarmInfo, Text3) == 37826);

struct OleTagData {
  std::int32_t Type = 0;
  std::int32_t Flag2 = 0;
  std::int32_t Flag3 = 0;
  std::int32_t Flag4 = 0;
  std::int32_t Flag5 = 0;
  std::int32_t Bits6to17 = 0;
  std::int32_t Flag18 = 0;
  std::int32_t Flag19 = 0;
  std::int32_t Value32 = 0;
  std::int32_t Padding36 = 0;
  std::int32_t Values[2] = {};
  std::int32_t HasAlarmInfo = 0;
  std::int32_t Padding52 = 0;
  OleAlarmInfo AlarmInfo;
  std::int32_t Padding37948 = 0;
  std::int32_t BoolValue = 0;
  std::int32_t IntValue = 0;
  double RealValue = 0;
  std::uint16_t TextLength = 0;
  char16_t TextValue[1027] = {};
  std::int32_t MoreValues[2] = {};
  std::uint16_t Words[2] = {};
  std::int32_t LastValue = 0;
};
static_assert(sizeof(OleTagData) == 40040);
static_assert(offsetof(OleTagData, Value32) == 32 && offsetof(OleTagData, Values) == 40);
static_assert(offsetof(OleTagData, HasAlarmInfo) == 48 && offsetof(OleTagData, AlarmInfo) == 56);
static_assert(offsetof(OleTagData, BoolValue) == 37952 && offsetof(OleTagData, RealValue) == 37960);
static_assert(offsetof(OleTagData, TextLength) == 37968 && offsetof(OleTagData, TextValue) == 37970);
static_assert(offsetof(OleTagData, MoreValues) == 40024 && offsetof(OleTagData, Words) == 40032);
static_assert(offsetof(OleTagData, LastValue) == 40036);

struct OleTagDefinition {
  std::int32_t Type = 0;
  std::int32_t Flag2 = 0;
  std::int32_t Flag3 = 0;
  std::int32_t Bits4to5 = 0;
  std::int32_t Flag6 = 0;
  std::int32_t Bits7to23 = 0;
  std::int32_t AlwaysZero = 0;
  std::int32_t Padding28 = 0;
  std::uint16_t Words[2] = {};
  std::int32_t Padding36 = 0;
  std::int32_t Flags[4] = {};
  std::int32_t Values[6] = {};
  char16_t ShortText[8] = {};
  char16_t Text[1028] = {};
};
static_assert(sizeof(OleTagDefinition) == 2152);
static_assert(offsetof(OleTagDefinition, Words) == 32 && offsetof(OleTagDefinition, Flags) == 40);
static_assert(offsetof(OleTagDefinition, Values) == 56 && offsetof(OleTagDefinition, ShortText) == 80);
static_assert(offsetof(OleTagDefinition, Text) == 96);

struct OleAlarmGroup {
  char16_t Name[1026] = {};
  std::int32_t Settings[7] = {};
};
static_assert(sizeof(OleAlarmGroup) == 2080 && offsetof(OleAlarmGroup, Settings) == 2052);

struct OleAlarmRecord {
  OleTagRef Tag;
  std::int32_t Flag0 = 0;
  std::int32_t Flag1 = 0;
  std::int32_t Flag2 = 0;
  std::int32_t Flag3 = 0;
  std::int32_t Bits4to5 = 0;
  std::int32_t Bits6to13 = 0;
  std::int32_t Bits14to23 = 0;
  std::int32_t Flag24 = 0;
  std::uint16_t Group = 0;
  std::uint16_t Padding62 = 0;
  std::int32_t Values[8] = {};
  char16_t ShortText[8] = {};
  char16_t Text1[1026] = {};
  char16_t Text2[256] = {};
  char16_t Text3[1026] = {};
  char16_t Text4[256] = {};
  char16_t MidText[20] = {};
  std::int32_t MoreValues[3] = {};
  std::uint8_t Unused[20504] = {};
  std::int32_t LastValue = 0;
};
static_assert(sizeof(OleAlarmRecord) == 25800);
static_assert(offsetof(OleAlarmRecord, Flag0) == 28 && offsetof(OleAlarmRecord, Flag24) == 56);
static_assert(offsetof(OleAlarmRecord, Group) == 60 && offsetof(OleAlarmRecord, Values) == 64);
static_assert(offsetof(OleAlarmRecord, ShortText) == 96 && offsetof(OleAlarmRecord, Text1) == 112);
static_assert(offsetof(OleAlarmRecord, Text2) == 2164 && offsetof(OleAlarmRecord, Text3) == 2676);
static_assert(offsetof(OleAlarmRecord, Text4) == 4728 && offsetof(OleAlarmRecord, MidText) == 5240);
static_assert(offsetof(OleAlarmRecord, MoreValues) == 5280 && offsetof(OleAlarmRecord, LastValue) == 25796);

struct OleMnemonicValue {
  std::int16_t Kind = 0;
  std::int16_t Padding2 = 0;
  OleTagRef Tag;
  std::int32_t Padding32[2] = {};
  std::int32_t Values[2] = {};
  char16_t Text[1026] = {};
};
static_assert(sizeof(OleMnemonicValue) == 2100);
static_assert(offsetof(OleMnemonicValue, Tag) == 4 && offsetof(OleMnemonicValue, Values) == 40);
static_assert(offsetof(OleMnemonicValue, Text) == 48);

struct OleTagConstant {
  std::int32_t Kind = 0;
  std::int32_t Padding4 = 0;
  std::int32_t Values[2] = {};
  OleTagRef Tag;
  char16_t Text[1026] = {};
};
static_assert(sizeof(OleTagConstant) == 2096);
static_assert(offsetof(OleTagConstant, Values) == 8 && offsetof(OleTagConstant, Tag) == 16);
static_assert(offsetof(OleTagConstant, Text) == 44);

// Field order of the device's record; its text pointers are task copies the client frees.
using OleOpcAlarmEvent = OpcAlarmEventFields<OleTagRef, NoReservedWord>;
static_assert(sizeof(void*) != 8 || sizeof(OleOpcAlarmEvent) == 280);

struct OleEventRecord {
  std::int32_t EventType = 0;
  std::int32_t Values[3] = {};
  char16_t* Texts[9] = {};
  std::uint8_t Tail[CEventRecord::kTrailingBlockSize] = {};
};
static_assert(sizeof(void*) != 8 || sizeof(OleEventRecord) == 120);

// The client form of a task message. lParam is pointer-sized, as the core library's, so the
// record is larger than on a 32-bit device.
struct OleTaskMessage {
  std::int32_t TargetTask = 0;
  std::int32_t SourceTask = 0;
  std::int32_t MessageId = 0;
  std::uint16_t WParam = 0;
  std::intptr_t LParam = 0;
  std::int32_t Priority = 0;
  std::int32_t Flags = 0;
  std::int32_t SenderWindow = 0;
  std::int32_t Detail = 0;
  std::int32_t Extra = 0;
};

struct OleDisplayUnitInfo {
  char16_t Name[8] = {};
  double Scale = 1.0;
  std::int32_t First = 0;
  std::int32_t Second = 0;
};
static_assert(sizeof(OleDisplayUnitInfo) == 32 && offsetof(OleDisplayUnitInfo, Scale) == 16);
static_assert(offsetof(OleDisplayUnitInfo, First) == 24 && offsetof(OleDisplayUnitInfo, Second) == 28);

void PackTagRef(TagAddressKey& key, const OleTagRef& ref);
void UnpackTagRef(OleTagRef& ref, const TagAddressKey& key);

void MathValueToOle(OleMathValue& destination, const MathValue& source);
void MathValueFromOle(MathValue& destination, const OleMathValue& source);
// `alarmWord` is the element's alarm word over the settings' bits.
void AlarmInfoToOle(OleAlarmInfo& destination, const TagAlarmSettings& source, std::uint32_t alarmWord);
void TagDataToOle(OleTagData& destination, const TagRecord& source);
void TagDefinitionToOle(OleTagDefinition& destination, const TagDefinition& source);
void AlarmGroupToOle(OleAlarmGroup& destination, const CAlarmGroupRecord& source);
void AlarmGroupFromOle(CAlarmGroupRecord& destination, const OleAlarmGroup& source);
void OpcAlarmEventToOle(OleOpcAlarmEvent& destination, const OpcAlarmEventRecord& source);
// Texts the destination held are released before the new copies take their place.
void OpcAlarmEventFromOle(OpcAlarmEventRecord& destination, const OleOpcAlarmEvent& source);
void AlarmRecordToOle(OleAlarmRecord& destination, const CAlarmRecord& source);
// The buffer of the last holder written.
char16_t* AlarmRecordFromOle(CAlarmRecord& destination, const OleAlarmRecord& source);
void EventRecordToOle(OleEventRecord& destination, const CEventRecord& source, bool freeOldTexts);
void EventRecordFromOle(CEventRecord& destination, const OleEventRecord& source);
// Frees every text that is not null and clears its pointer.
void FreeOleEventTexts(OleEventRecord& record);
void MnemonicValueToOle(OleMnemonicValue& destination, const MnemonicValue& source);
void TagConstantToOle(OleTagConstant& destination, const TagConstant& source);

// Each field narrowed to the core width, or sign-extended toward the client.
void TaskMessageFromOle(TaskMessage& destination, const OleTaskMessage& source);
void TaskMessageToOle(OleTaskMessage& destination, const TaskMessage& source);
// The core record's scale and second value as the client's scale and first value (whole units).
void DisplayUnitInfoToOle(OleDisplayUnitInfo& destination, const DisplayUnitInfo& source);
void DisplayUnitInfoFromOle(DisplayUnitInfo& destination, const OleDisplayUnitInfo& source);

// The task copy of a text: (length + 1) characters, or null when the allocator refuses.
char16_t* TaskCopyText(std::u16string_view text);

}  // namespace zorvik
