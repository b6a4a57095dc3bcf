// The tags database: tag definitions loaded from the project's tag list, one value per
// element and member (value, 16-bit quality, UTC time stamp), and the tag-change events that
// post armed task messages.
// Contract:
// - Every read and write is atomic per element: a reader sees a value, its quality and its
//   time stamp as one writer left them. Writers on different elements never share a lock.
// - A write that changes the value (or, through an Ex form or CVSetQuality, the quality)
//   posts a copy of every record armed on that element, in the writer's thread, before the
//   write returns; an unchanged write posts nothing and keeps the time stamp.
// - Bad input (unknown tag, element past the array, member out of range, text that does
//   not convert) is a failure result and a log line; nothing is written.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/corelib/corelib_queues.h"
#include "util/file_time.h"
#include "util/tag_address_key.h"

namespace zorvik {

enum class TagType : std::uint8_t { Boolean = 0, Integer = 1, Real = 2, String = 3 };

inline constexpr std::uint16_t kMemberMask = 0x1FFF;
inline constexpr std::uint16_t kFieldMask = 0x00FF;
// Set by DBGetVar in `field` for a name written "@Name": the named tag holds, as its text, the
// name of the tag meant (as in the expression language).
inline constexpr std::uint16_t kIndirectMark = 0x0100;
// Set by the alarm task in `field` when it writes the alarm fields itself (see field 14 below).
inline constexpr std::uint16_t kAlarmTaskMark = 0x0200;
// Field numbers that the library itself changes (the detail word of a tag-change message).
inline constexpr std::uint32_t kFieldValue = 0;
inline constexpr std::uint32_t kFieldQuality = 24;
// Fields whose changes post only to the records armed on that very field: the range, and the
// alarm fields of an element with alarms (16 its active alarm types, 14 1 while one is
// unacknowledged). A write of 0 to field 14 without kAlarmTaskMark changes nothing itself: it
// asks the task "Alarm" to acknowledge, posting WM_ALR_ACK with the element packed by
// CVMakeCVarParam (a write that no running alarm task can take fails with a log line).
inline constexpr std::uint32_t kFieldRangeLow = 11;
inline constexpr std::uint32_t kFieldRangeHigh = 12;
inline constexpr std::uint32_t kFieldUnacknowledged = 14;
inline constexpr std::uint32_t kFieldActiveSet = 16;
inline constexpr std::uint32_t kAlarmAckMessage = 1076;
inline constexpr std::u16string_view kAlarmTaskName = u"Alarm";

inline constexpr std::uint16_t kQualityGood = 192;
inline constexpr int kMaxArraySize = 32767;

// A `name=value` setting of a tag or member line that the library keeps for the engines
// that read it (alarms, history).
struct TagAttribute {
  std::u16string name;
  std::u16string value;
  friend bool operator==(const TagAttribute&, const TagAttribute&) = default;
};

// What CVFindVar gives for a tag. The first word is packed as the callers read it.
struct TagDefinition {
  static constexpr std::uint32_t kTypeMask = 0x3;         // bits 0-1: TagType of a plain tag
  static constexpr std::uint32_t kClassBit = 1u << 2;     // bit 2: a class tag
  static constexpr int kArraySizeShift = 7;               // bits 7-23: the array size
  static constexpr std::uint32_t kArraySizeMask = 0x1FFFF;

  std::uint32_t bits = 0;
  std::uint16_t tagNumber = 0;
  std::uint16_t classNumber = 0;  // 0 for a plain tag
  std::u16string name;
  std::u16string description;
  std::vector<TagAttribute> attributes;

  bool IsClass() const { return (bits & kClassBit) != 0; }
  TagType Type() const { return static_cast<TagType>(bits & kTypeMask); }
  int ArraySize() const { return static_cast<int>((bits >> kArraySizeShift) & kArraySizeMask); }
  // The first attribute of that name (case ignored), or null.
  const std::u16string* FindAttribute(std::u16string_view attributeName) const;
};

class AlarmElementState;

// A snapshot of one element's value as CVFindVar gives it.
struct TagRecord {
  // Set for a tag whose tag-list setting "remote.flag" is nonzero: the flag the TCP server
  // hands its clients with each element they subscribe to.
  static constexpr std::uint32_t kRemoteFlagBit = 1u << 20;
  // bits 0-1: TagType; 2: a class tag; 5: history kept, 6-17: its 1-based trend group; 18: left
  // out of the alarm scan; 19: alarms not evaluated (TagHistorySettings, tag_alarm_settings.h).
  std::uint32_t bits = 0;
  FileTime timeStamp;
  std::uint16_t quality = 0;
  double number = 0;       // Boolean, Integer and Real values
  std::u16string text;     // String values
  double historyDeadband = 0;
  // The element's alarm state and configuration (CVGetAlrInfo); null without alarms. Lives
  // as long as the tags database.
  AlarmElementState* alarm = nullptr;
  TagType Type() const { return static_cast<TagType>(bits & TagDefinition::kTypeMask); }
};

// --- Names and definitions ----------------------------------------------------------------
// "Name", "Name[3]", "Name[3].Member", each optionally followed by "->field number"; case is
// ignored. Nonzero when the name names a tag element (a class tag without member names the
// whole element). A leading '@' sets kIndirectMark on the key of the name that follows it.
int DBGetVar(TagAddressKey& key, std::u16string_view name);
// DBGetVar for a caller that reports a name that does not resolve itself, with a place the
// library does not know (a worksheet line): the failure goes into `reason`, not the log.
int DBGetVarExplained(TagAddressKey& key, std::u16string_view name, std::u16string& reason);
// The name DBGetVar reads back; at most size - 1 characters and a terminator.
// `flags` is reserved: pass 0.
int DBGetVarName(const TagAddressKey& key, char16_t* text, int size, int flags = 0);
// The tag number of a bare tag name (0 when none); fills key with the tag itself.
int DBAddressTag(std::u16string_view tagName, TagAddressKey* key);
int DBGetTagName(int tagNumber, char16_t* text, int size);
int DBGetTagDesc(int tagNumber, char16_t* text, int size);
// Array size: 0 for a plain tag, N for elements 0..N. Nonzero on success.
int DBGetTagSize(int tagNumber, int& size);
// The same as a value: -1 when there is no such tag.
int DBGetTagSize(int tagNumber);
// The largest array size of the tags database (0 when no tag is an array).
int CVGetMaxArray();
// 0..3 a TagType, 3 + class number for a class tag (whose class name is also given).
int DBGetTagType(int tagNumber, int& type, std::u16string* className = nullptr);

// Classes are numbered from 1, members from 1.
int DBClassGetCount();
int DBClassGetName(int classNumber, char16_t* text, int size);
int DBClassFindName(std::u16string_view className, int& classNumber);
int DBClassGetMemberCount(int classNumber, int& count);
// The same as a value: 0 for an unknown class.
int DBClassGetMemberCount(int classNumber);
int DBClassGetMemberName(int classNumber, int member, char16_t* text, int size);
int DBClassGetMemberType(int classNumber, int member, int& type);
int DBClassGetMemberDescription(int classNumber, int member, char16_t* text, int size);

// Tag numbers: built-in tags are 1..CVGetInternalCount, the shared (soft-PLC) tags follow
// (CVGetInternalCount + 1 .. + CVGetSoftPLCCount), the project's others from
// CVGetAppTagsFirstIndex to CVGetTotalCount. Numbers between built-in tags may be unused.
int CVGetTotalCount();
int CVGetInternalCount();
int CVGetSoftPLCCount();
// Nonzero when the project has shared tags.
int CVIsEnabledSoftPLC();
int CVGetAppTagsFirstIndex();
// The tag list keeps no base tags (tags a project takes from a library): none, and their
// range is off. The application tags are the rest, so I + S + B + A = CVGetTotalCount.
int CVGetBaseAppCount();
int CVIsBaseTagsEnabled();
int CVGetAppCount();

// How the project uses the tag of a named element, as the tag line's setting "used" says
// (the run-time keeps no cross-reference of its own): 0 not at all, 1 by a task, a worksheet or
// an expression (also without the setting), 2 only on screens. 0 for a name of no tag.
inline constexpr std::u16string_view kUsedSetting = u"used";
inline constexpr int kTagUnused = 0;
inline constexpr int kTagUsedByTasks = 1;
inline constexpr int kTagUsedOnScreensOnly = 2;
int DBIsTagUsed(std::u16string_view name);
// Marks the tag of an existing element as used 0, 1 or 2 (as above) for this run; nonzero when
// done. Another value is refused with a log line.
int DBSetVarUsed(const TagAddressKey& key, int used);
// The communication URL of the element: the tag-list setting "comm.url" of its member line (a
// class member), else of its tag line; empty for none.
inline constexpr std::u16string_view kCommUrlSetting = u"comm.url";
inline constexpr std::u16string_view kRemoteFlagSetting = u"remote.flag";
std::u16string DBGetVarCommUrl(const TagAddressKey& key);
// Nonzero once for each calling thread after the tags database was replaced while it ran
// (its drivers then rebuild what they bound to the old tags); the first call of a thread
// only notes the current database and answers 0.
int DBGetRestartComm();
// Removes leading and trailing blanks (space, tab, CR, LF) of a terminated text in place;
// the new length.
int CVTrimString(char16_t* text);
// The array position the key names (0 for the tag itself).
int CVGetIndex(const TagAddressKey& key);

// The TagType of the element, -1 for a bad key or a whole class element.
int CVTypeVar(const TagAddressKey& key);
// Nonzero for an existing element. `definition` (when given) receives a pointer valid while
// the library lives; `record` (when given) a snapshot of the value, its bits the type and,
// for a class tag, TagDefinition::kClassBit (a whole class element has no value), the history
// and alarm-scan bits of the tag-list settings "history.group" and "alarm.off", the history
// dead band and the alarm state; TagRecord::kRemoteFlagBit follows the setting "remote.flag".
// A number that names no tag answers 0 without a log line (scans ask for every number).
// `flag` is accepted for the callers' form.
int CVFindVar(const TagAddressKey& key, const TagDefinition** definition, TagRecord* record,
              int flag);

// The ten bytes of a reference in a message's 16-bit wParam and its lParam, losslessly: the
// tag number in wParam; index, member, field and extra word in lParam, 16 bits each.
void CVMakeCVarParam(const TagAddressKey& key, std::uint16_t& wParam, std::intptr_t& lParam);
void CVGetCVarParam(TagAddressKey& key, std::uint16_t wParam, std::intptr_t lParam);

// --- Values -------------------------------------------------------------------------------
// Reads convert to the asked type; a text that is not a number reads as 0 (and the double
// and text forms answer 0 for a bad key). A key with a field reads that field: 24 the quality,
// the stored fields (tag_database.h: range low and high 11 and 12, the alarm fields ...) their
// number; a field that does not exist fails with a log line. Reads and writes wait while
// another thread holds CVDatabaseLock; the Unblock forms read without waiting (a server that
// must answer while a driver writes a long batch).
int CVReadBool(const TagAddressKey& key);
int CVReadInt(const TagAddressKey& key);
int CVReadDouble(const TagAddressKey& key, double& value);
int CVReadString(const TagAddressKey& key, char16_t* text, int size);
int CVReadIntUnblock(const TagAddressKey& key);
int CVReadDoubleUnblock(const TagAddressKey& key, double& value);
int CVReadStringUnblock(const TagAddressKey& key, char16_t* text, int size);
int CVReadBoolExt(const TagAddressKey& key, int& value, std::uint16_t& quality, FileTime& time);
int CVReadIntExt(const TagAddressKey& key, int& value, std::uint16_t& quality, FileTime& time);
int CVReadDoubleExt(const TagAddressKey& key, double& value, std::uint16_t& quality,
                    FileTime& time);
int CVReadStringExt(const TagAddressKey& key, char16_t* text, int size, std::uint16_t& quality,
                    FileTime& time);

// Writes convert to the tag's type; `writerTask` is the writing task's id or -1. The plain
// forms keep the quality and stamp the time of a change; the Ex forms set quality and time
// stamp as given. Nonzero on success (also when nothing changed). A key with a field writes
// that field (24: the quality, as CVSetQuality); a field keeps the element's time stamp.
int CVWriteBool(const TagAddressKey& key, int value, int writerTask);
int CVWriteInt(const TagAddressKey& key, std::int32_t value, int writerTask);
int CVWriteDouble(const TagAddressKey& key, double value, int writerTask);
int CVWriteString(const TagAddressKey& key, std::u16string_view value, int writerTask);
int CVWriteBoolEx(const TagAddressKey& key, int value, std::uint16_t quality, FileTime time,
                  int writerTask);
int CVWriteIntEx(const TagAddressKey& key, std::int32_t value, std::uint16_t quality,
                 FileTime time, int writerTask);
int CVWriteDoubleEx(const TagAddressKey& key, double value, std::uint16_t quality, FileTime time,
                    int writerTask);
int CVWriteStringEx(const TagAddressKey& key, std::u16string_view value, std::uint16_t quality,
                    FileTime time, int writerTask);
// A quality change posts as a change of field kFieldQuality; the time stamp is kept.
int CVSetQuality(const TagAddressKey& key, std::uint16_t quality, int writerTask);
// Sets the time stamp alone; posts nothing.
int CVSetTimeStamp(const TagAddressKey& key, FileTime time, int writerTask);

// One process-wide recursive lock for writers that need a batch to be seen whole: batches
// exclude each other, and the plain reads and writes of other threads wait until the batch
// ends (a read or write already under way when the batch takes the lock may finish inside
// it). The Unblock reads never wait. While no batch is held, the check costs one load.
void CVDatabaseLock();
void CVDatabaseUnlock();

// Screen marks, counted per tag: each screen or client showing the tag sets one and clears
// it when it stops. Nonzero while any is set.
int CVSetVarOnScreen(const TagAddressKey& key, int on);
int CVIsVarOnScreen(const TagAddressKey& key);

// --- Tag-change events ----------------------------------------------------------------------
// arm 1 keeps a copy of `record` on the element (field 0: any change of it, its fields
// included; another field: changes of that field only); each change then posts a copy to the
// record's target with the writer as source and the changed field as detail. A write-state
// record (math_value.h) is posted as a heap copy holding the value of that moment. arm 0
// removes one armed copy equal to `record` on the same element and field. The records armed
// for a task go when it ends (CVTaskEnd). With kEventCoalesce in `flag` a change posts nothing
// while an equal message (target, id, lParam, detail) of that record still waits in the
// target's queue, so a reader that fetches values when it handles the message misses no last
// change and its queue holds at most one message per record and field. With
// kEventSkipOwnWrites a change written by the record's own target task posts nothing, so a
// task that writes the values it fetched hears only of the others' writes. Other bits of
// `flag` are accepted for the callers' form. Nonzero on success; a field that does not exist fails
// with a log line.
inline constexpr int kEventCoalesce = 0x10000;
inline constexpr int kEventSkipOwnWrites = 0x20000;
// A forced write (CVWriteRemoteExtEx2) that changes nothing posts with this bit in the id.
inline constexpr std::uint32_t kForcedWriteBit = 0x80000000u;
int CVPrepareEvent(int arm, const TagAddressKey& key, const TaskMessage& record, int flag);
// One (element, record) pair of CVPrepareEvents; `armed` tells whether it was armed.
struct EventToArm {
  TagAddressKey key;
  TaskMessage record;
  bool armed = false;
};
// CVPrepareEvent(1, ...) for each pair in order, in one pass over the tags database: for a
// task that arms thousands at its start. The number armed.
int CVPrepareEvents(std::span<EventToArm> events, int flag);

}  // namespace zorvik
