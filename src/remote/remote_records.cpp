/*
 * Appends tag definitions, tag values, alarm settings, alarms and expression results to a byte
 * buffer as flat binary records. Each record opens with a 16-bit number, 1 or 2, and then spreads
 * the packed bit fields of its source over separate integers. Records nest in place: a tag record
 * can hold an alarm configuration, which holds its alarm types. A null source writes nothing at
 * all, not even the opening number. The order and width of the writes are the format itself, so
 * changing one shifts everything a reader finds after it.
 */
#include "remote/remote_records.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "util/little_endian.h"

namespace zorvik {
namespace {

constexpr std::size_t kStateTextMax = TagAlarmSettings::kStateTextSize - 1;
constexpr std::uint32_t kTypeCountMask = 0xF;

// Takes width bits starting at bit first: Bits(0x2C, 2, 2) shifts 101100 to 1011 and keeps 11,
// which is 3. The width must stay below 32, or the shift that builds the mask is undefined.
std::uint32_t Bits(std::uint32_t word, int first, int width) { return (word >> first) & ((1u << width) - 1); }

void WriteText(CByteBuffer& buffer, std::u16string_view text) { buffer.WriteString(text, true); }

std::uint64_t DoubleBits(double value) { return std::bit_cast<std::uint64_t>(value); }

}  // namespace

// Only the description comes from the definition. The zeros and the empty text hold the places of
// other fields, so that the description stays where a reader expects it.
void WriteTagDefinitionDetail(const TagDefinition* definition, CByteBuffer& buffer) {
  if (definition == nullptr) return;
  buffer.WriteInt16(1);
  for (int bit = 0; bit < 4; ++bit) buffer.WriteInt8(0);
  for (int field = 0; field < 3; ++field) buffer.WriteInt64(0);
  WriteText(buffer, {});
  WriteText(buffer, definition->description);
}

void WriteTagDefinitionRecord(const TagDefinition* definition, CByteBuffer& buffer) {
  if (definition == nullptr) return;
  const std::uint32_t word = definition->bits;
  buffer.WriteInt16(2);
  buffer.WriteInt8(static_cast<std::uint8_t>(Bits(word, 0, 2)));
  buffer.WriteInt8(static_cast<std::uint8_t>(Bits(word, 2, 1)));
  buffer.WriteInt8(static_cast<std::uint8_t>(Bits(word, 3, 1)));
  buffer.WriteInt8(static_cast<std::uint8_t>(Bits(word, 4, 2)));
  buffer.WriteInt8(static_cast<std::uint8_t>(Bits(word, 6, 1)));
  // This field is 17 bits wide and would not fit a 16-bit integer.
  buffer.WriteInt32(Bits(word, 7, 17));
  buffer.WriteInt8(0);
  buffer.WriteInt8(0);
  buffer.WriteInt16(definition->tagNumber);
  buffer.WriteInt16(definition->classNumber);
  // The detail is a record of its own inside this one and brings its own opening number, 1, after
  // the 2 above.
  WriteTagDefinitionDetail(definition, buffer);
}

void WriteAlarmTypeRecord(const AlarmTypeSettings* type, CByteBuffer& buffer) {
  if (type == nullptr) return;
  const std::uint32_t word = type->word;
  buffer.WriteInt16(1);
  buffer.WriteInt8(static_cast<std::uint8_t>(Bits(word, 0, 8)));
  buffer.WriteInt8(static_cast<std::uint8_t>(Bits(word, 8, 2)));
  buffer.WriteInt16(static_cast<std::uint16_t>(Bits(word, 10, 12)));
  buffer.WriteInt8(static_cast<std::uint8_t>(Bits(word, 22, 8)));
  WriteText(buffer, type->message);
  WriteText(buffer, type->selection);
  buffer.WriteDouble(type->limit);
}

void WriteAlarmConfigRecord(const TagAlarmSettings* settings, std::uint32_t alarmWord, CByteBuffer& buffer) {
  if (settings == nullptr) return;
  // The count is the smaller of the four-bit number in the alarm word and the number of types
  // held. If the word says 3 and only 2 types exist, 2 is written, so the count matches the
  // records that follow and the loop stays within the list.
  const std::uint32_t typeCount =
      std::min<std::uint32_t>(Bits(alarmWord, 11, 4), static_cast<std::uint32_t>(settings->types.size()));
  buffer.WriteInt16(1);
  buffer.WriteInt8(static_cast<std::uint8_t>(Bits(alarmWord, 0, 8)));
  for (const int bit : {8, 9, 10}) buffer.WriteInt8(static_cast<std::uint8_t>(Bits(alarmWord, bit, 1)));
  buffer.WriteInt8(static_cast<std::uint8_t>(typeCount & kTypeCountMask));
  buffer.WriteInt8(static_cast<std::uint8_t>(Bits(alarmWord, 15, 1)));
  for (std::uint32_t i = 0; i < typeCount; ++i) WriteAlarmTypeRecord(&settings->types[i], buffer);
  buffer.WriteDouble(settings->deadband);
  buffer.WriteDouble(settings->devDeadband);
  WriteText(buffer, settings->setpoint);
  buffer.WriteInt64(0);
  buffer.WriteInt32(0);
  WriteText(buffer, settings->remoteAck);
  // No count goes ahead of the state texts, so their number is a fixed part of the format. Each is
  // cut to kStateTextMax characters.
  for (const std::u16string& state : settings->states)
    WriteText(buffer, std::u16string_view(state).substr(0, std::min(state.size(), kStateTextMax)));
}

void WriteTagRecord(const TagRecord* record, CByteBuffer& buffer) {
  if (record == nullptr) return;
  const std::uint32_t word = record->bits;
  buffer.WriteInt16(1);
  buffer.WriteInt16(static_cast<std::uint16_t>(Bits(word, 0, 2)));
  for (const int bit : {2, 3, 4, 5}) buffer.WriteInt8(static_cast<std::uint8_t>(Bits(word, bit, 1)));
  buffer.WriteInt16(static_cast<std::uint16_t>(Bits(word, 6, 12)));
  buffer.WriteInt8(static_cast<std::uint8_t>(Bits(word, 18, 1)));
  buffer.WriteInt8(static_cast<std::uint8_t>(Bits(word, 19, 1)));
  buffer.WriteInt32(record->quality);
  buffer.WriteInt64(record->timeStamp.ticks);
  // This byte tells a reader whether an alarm configuration follows or the value comes next.
  buffer.WriteInt8(record->alarm != nullptr ? 1 : 0);
  if (record->alarm != nullptr) WriteAlarmConfigRecord(&record->alarm->Settings(), record->alarm->Word(), buffer);
  // The width of the value depends on the tag's type: one byte, four bytes, eight bytes, or a
  // counted text.
  switch (record->Type()) {
    case TagType::Boolean:
      buffer.WriteInt8(static_cast<std::uint8_t>(static_cast<std::int64_t>(record->number)));
      break;
    case TagType::Integer:
      // The number is a double and goes through a signed integer first, because converting a
      // negative double straight to an unsigned type is undefined. So -1 is sent as FFFFFFFF.
      buffer.WriteInt32(static_cast<std::uint32_t>(static_cast<std::int32_t>(record->number)));
      break;
    case TagType::Real:
      buffer.WriteInt64(DoubleBits(record->number));
      break;
    case TagType::String:
      buffer.WriteInt16(1);
      buffer.WriteInt16(static_cast<std::uint16_t>(record->text.size()));
      WriteText(buffer, record->text);
      break;
  }
  buffer.WriteDouble(record->historyDeadband);
  buffer.WriteInt16(0);
  buffer.WriteInt16(0);
  buffer.WriteInt32(0);
}

void WriteAlarmItemRecord(const CAlarmRecord* alarm, CByteBuffer& buffer) {
  if (alarm == nullptr) return;
  const TagAddressKey& key = alarm->Key;
  const std::uint32_t flags = alarm->Flags.word;
  buffer.WriteInt16(2);
  buffer.WriteInt16(key.tag);
  buffer.WriteInt16(static_cast<std::uint16_t>(key.index));
  // The key's packed words are taken apart here: 13 bits of member, then field as 8, 1 and 1 bits,
  // then extra as 10 and 2.
  buffer.WriteInt16(static_cast<std::uint16_t>(Bits(key.member, 0, 13)));
  buffer.WriteInt16(static_cast<std::uint16_t>(Bits(key.field, 0, 8)));
  buffer.WriteInt16(static_cast<std::uint16_t>(Bits(key.field, 8, 1)));
  buffer.WriteInt16(static_cast<std::uint16_t>(Bits(key.field, 9, 1)));
  buffer.WriteInt16(static_cast<std::uint16_t>(Bits(key.extra, 0, 10)));
  buffer.WriteInt16(static_cast<std::uint16_t>(Bits(key.extra, 10, 2)));
  // The flags go out as 32-bit integers, even those of a single bit.
  buffer.WriteInt32(Bits(flags, 0, 1));
  buffer.WriteInt32(Bits(flags, 1, 1));
  buffer.WriteInt32(Bits(flags, 2, 1));
  buffer.WriteInt32(Bits(flags, 3, 1));
  buffer.WriteInt32(Bits(flags, 4, 2));
  buffer.WriteInt32(Bits(flags, 6, 8));
  buffer.WriteInt32(Bits(flags, 14, 10));
  buffer.WriteInt32(Bits(flags, 24, 1));
  buffer.WriteInt16(alarm->Group);
  buffer.WriteDouble(alarm->Value);
  buffer.WriteInt64(alarm->ActivationTime.ticks);
  buffer.WriteInt64(alarm->AckTime.ticks);
  buffer.WriteInt64(alarm->NormTime.ticks);
  WriteText(buffer, alarm->GetSelection());
  WriteText(buffer, alarm->Message.view());
  WriteText(buffer, alarm->User.view());
  WriteText(buffer, alarm->Comment.view());
  WriteText(buffer, alarm->UserText.view());
  WriteText(buffer, alarm->GetStation());
  buffer.WriteDouble(alarm->PreviousValue);
  WriteText(buffer, alarm->KeyText.view());
  WriteText(buffer, alarm->Text6.view());
  WriteText(buffer, alarm->CustomFields.view());
}

// Gathered into one write around the text: blocks of results write a record per expression.
void WriteMathResultRecord(const MathValue* result, CByteBuffer& buffer) {
  if (result == nullptr) return;
  // The size fits the longest case, a real: 2 for the opening number, 4 for the type, 8 for the
  // value, 4 each for quality and status, 10 for the tag key and 2 for the state quality make 34.
  std::uint8_t bytes[34];
  std::uint8_t* at = PutLittleEndian(bytes, 1, 2);
  at = PutLittleEndian(at, static_cast<std::uint32_t>(result->type), 4);
  if (result->type == static_cast<std::int32_t>(TagType::Real)) {
    at = PutLittleEndian(at, DoubleBits(result->value.real), 8);
  } else if (result->type == static_cast<std::int32_t>(TagType::String)) {
    // A text has no fixed length and does not go through the array. The six bytes gathered so far
    // are written first, then the text, and the array is filled again from its start with the
    // remaining 20 bytes.
    buffer.Write(bytes, static_cast<std::size_t>(at - bytes));
    const char16_t* text = result->value.text;
    // The text ends at its first zero or, if it has none, after kMathTextChars characters, so the
    // search never runs past the array.
    WriteText(buffer, {text, static_cast<std::size_t>(std::find(text, text + kMathTextChars, u'\0') - text)});
    at = bytes;
  } else {
    at = PutLittleEndian(at, static_cast<std::uint32_t>(result->value.integer), 4);
  }
  at = PutLittleEndian(at, result->quality, 4);
  at = PutLittleEndian(at, result->status, 4);
  const TagAddressKey& key = result->tag;
  for (const std::uint16_t word : {key.tag, static_cast<std::uint16_t>(key.index), key.member, key.field, key.extra})
    at = PutLittleEndian(at, word, 2);
  at = PutLittleEndian(at, result->stateQuality, 2);
  buffer.Write(bytes, static_cast<std::size_t>(at - bytes));
}

}  // namespace zorvik
