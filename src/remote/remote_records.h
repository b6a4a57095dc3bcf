// The records that remote calls return in place of core-library structures: each bit-field
// unpacked into a field of its own, little-endian, texts in the archive form with the
// Unicode marker, every record starting with its version.
//
// Where this run-time keeps a source field (positions of the wire layout on the left):
// - Tag definition: the definition's word, tag number and class number; its detail has no
//   flags or numbers here (zeros, empty inline text) and carries the description as its text.
// - Tag record: the record's word; its second word is the quality; its first 8-byte field the
//   time stamp; the 8-byte field after the value the history dead band; the two 16-bit fields
//   and the last word are 0.
// - Alarm configuration: the element's alarm word; dead band and deviation dead band; the
//   deviation set point text; a third 8-byte field and the word after it are 0; the remote
//   acknowledgement tag; the three state texts (at most 32 characters each).
// - Alarm type: the type's word, message, selection and limit.
// Contract: a configuration writes no more type records than it holds (field 6 says how many
// follow); an absent source writes nothing.
#pragma once

#include "platform/records/alarm_event_records.h"
#include "platform/corelib/corelib_tags.h"
#include "platform/corelib/math_value.h"
#include "platform/corelib/tag_alarm_settings.h"
#include "util/byte_buffer.h"

namespace zorvik {

void WriteTagDefinitionDetail(const TagDefinition* definition, CByteBuffer& buffer);
void WriteTagDefinitionRecord(const TagDefinition* definition, CByteBuffer& buffer);
// `alarmWord` is the element's alarm word (AlarmElementState::Word) over the settings' bits.
void WriteAlarmTypeRecord(const AlarmTypeSettings* type, CByteBuffer& buffer);
void WriteAlarmConfigRecord(const TagAlarmSettings* settings, std::uint32_t alarmWord, CByteBuffer& buffer);
void WriteTagRecord(const TagRecord* record, CByteBuffer& buffer);
void WriteAlarmItemRecord(const CAlarmRecord* alarm, CByteBuffer& buffer);
void WriteMathResultRecord(const MathValue* result, CByteBuffer& buffer);

}  // namespace zorvik
