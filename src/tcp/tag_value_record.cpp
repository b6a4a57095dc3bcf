/*
 * Turns element keys, typed values and dates into bytes for a client and back. The readers take a
 * client's fields in frame order and share nothing but the buffer's position, so a caller has to
 * read key and value in the order they were sent. In the other direction AppendValueRecord asks
 * the core library for the element's type, reads the live value and writes a type byte followed by
 * it. Text of the Date tag takes a detour through FormatDateForClient, in the form that
 * DateFormFor derives from the client's kind and version.
 */
#include "tcp/tag_value_record.h"

#include <array>

#include "platform/corelib/corelib_remote.h"
#include "platform/corelib/corelib_tags.h"
#include "platform/corelib/display_queries.h"
#include "platform/corelib/tag_alarm_settings.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

constexpr std::size_t kDateOrderRoom = 32;
constexpr std::size_t kDateTextRoom = 1024;
// The alarm type whose limit a limit field holds; 0 for other fields.
int AlarmTypeOfLimitField(int field) {
  switch (field) {
    case kFieldLoLoLimit:
      return kAlarmLoLo;
    case kFieldLoLimit:
      return kAlarmLo;
    case kFieldHiLimit:
      return kAlarmHi;
    case kFieldHiHiLimit:
      return kAlarmHiHi;
    default:
      return 0;
  }
}

// Limit fields of an element without that alarm type report the widest limit instead of a
// value that would look like a real one.
bool NoLimitSubstitute(const TagAddressKey& key, double& value) {
  const int field = key.field & kFieldMask;
  const int alarmType = AlarmTypeOfLimitField(field);
  if (alarmType == 0) return false;
  TagAddressKey element = key;
  // The copy has its field cleared because the alarm types belong to the element, while the
  // caller's key still names the limit field.
  element.field = 0;
  TagRecord record;
  // An element that is not found gets no substitute, so the caller goes on to the ordinary read.
  if (CVFindVar(element, nullptr, &record, 0) == 0) return false;
  if (CVGetAlrType(record, alarmType) != nullptr) return false;
  // Relies on the numeric order of the field codes: both low limits must lie at or below
  // kFieldLoLimit and both high ones above it. A missing low limit becomes about -3.4e38, a
  // missing high one +3.4e38.
  value = field <= kFieldLoLimit ? -kNoLimitMagnitude : kNoLimitMagnitude;
  return true;
}

}  // namespace

// The returned view points into `room`, so it lasts only as long as the room does and changes when
// the room is used again.
std::u16string_view ElementName(const TagAddressKey& key, TagNameRoom& room) {
  room[0] = u'\0';
  if (DBGetVarName(key, room.data(), static_cast<int>(room.size())) == 0) room[0] = u'\0';
  return room.data();
}

TagAddressKey WithFieldCode(TagAddressKey key, int code) {
  // Bits outside kFieldMask carry over from the old field, and excess bits of `code` are dropped.
  key.field = static_cast<std::uint16_t>((key.field & ~kFieldMask) | (code & kFieldMask));
  return key;
}

bool ReadTagAddressKey(CByteBuffer& buffer, TagAddressKey& key) {
  std::uint8_t bytes[10];
  // All ten bytes are fetched before the key is touched, so a short read leaves `key` as it was.
  if (!buffer.Read(bytes, sizeof bytes)) return false;
  // Low byte first, whatever the byte order of the machine: 0x34, 0x12 gives 0x1234. The index
  // goes through the same step and then a signed cast, so 0xFFFD becomes -3.
  const auto word = [&](int at) { return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8)); };
  key.tag = word(0);
  key.index = static_cast<std::int16_t>(word(2));
  key.member = word(4);
  key.field = word(6);
  key.extra = word(8);
  return true;
}

void WriteTagAddressKey(CByteBuffer& buffer, const TagAddressKey& key) {
  buffer.WriteInt16(key.tag)
      .WriteInt16(static_cast<std::uint16_t>(key.index))
      .WriteInt16(key.member)
      .WriteInt16(key.field)
      .WriteInt16(key.extra);
}

bool ReadBoundedText(CByteBuffer& buffer, std::u16string& text, std::size_t maxLength, bool& cut) {
  // One character more than kept tells whether the text was longer.
  text.assign(maxLength + 1, u'\0');
  const bool read = buffer.ReadString(text.data(), maxLength + 1);
  // Drops the unused padding by ending the text at its first null character. With maxLength 1024,
  // a text of 1025 characters fills the room, counts as cut and shrinks to 1024.
  text.resize(std::u16string_view(text.c_str()).size());
  cut = text.size() > maxLength;
  if (cut) text.resize(maxLength);
  return read;
}

// The pointer leads into this object and is good only while the value lives unchanged. Boolean
// shares the 32-bit integer with Integer, so the type has to travel with the pointer.
const void* TypedValue::Pointer() const {
  switch (type) {
    case 0:
    case 1:
      return &integer;
    case 2:
      return &real;
    default:
      return text.c_str();
  }
}

bool ReadTypedValue(CByteBuffer& buffer, TypedValue& value) {
  // Reset here because only the text branch sets it, and a reused value would otherwise keep the
  // flag of an earlier read.
  value.textCut = false;
  if (!buffer.ReadInt8(value.type)) return false;
  switch (value.type) {
    case 0: {
      std::uint8_t flag = 0;
      if (!buffer.ReadInt8(flag)) return false;
      value.integer = flag;
      return true;
    }
    case 1:
      return buffer.ReadInt32(value.integer);
    case 2:
      return buffer.ReadDouble(value.real);
    case 3:
      return ReadBoundedText(buffer, value.text, kMaxValueTextLength, value.textCut);
    default:
      // Succeeds with just the type byte consumed; Writable() is what tells the caller that there
      // is no value.
      return true;
  }
}

DateForm DateFormFor(bool screenClient, int clientVersion) {
  // Screen clients of versions 5 to 11 get the plain date, and those from 12 on also get the
  // server's order.
  if (!screenClient || clientVersion < 5) return DateForm::AsRead;
  return clientVersion >= 12 ? DateForm::WithServerOrder : DateForm::MonthDayYear;
}

void FormatDateForClient(std::u16string& text, DateForm form) {
  if (form == DateForm::AsRead) return;
  std::array<char16_t, kDateOrderRoom> order{};
  std::array<char16_t, kDateOrderRoom> separator{};
  CVGetOrderDateAndSeparator(order.data(), static_cast<int>(order.size()), separator.data(),
                             static_cast<int>(separator.size()));
  int day = 0;
  int month = 0;
  int year = 0;
  // Parsing depends on the server's current order: under YMD, "2026-03-04" yields day 4, month 3,
  // year 2026. The text is replaced only after both parsing and formatting succeed.
  if (CVGetDateInFormat(text, day, month, year) == 0) return;
  // A fixed order for this one text: the process-wide order that others read stays as it is.
  std::array<char16_t, kDateTextRoom> date{};
  if (CVGetDateFormatedInOrder(kDefaultDateOrder, kDefaultDateSeparator, day, month, year, date.data(),
                               static_cast<int>(date.size())) == 0)
    return;
  text = date.data();
  if (form == DateForm::WithServerOrder) {
    text += u'\t';
    text += order.data();
    text += u'\t';
    text += separator.data();
  }
}

void AppendValueRecord(CByteBuffer& buffer, const TagAddressKey& key, const ValueRecordForm& form) {
  // No tag (a full refresh below version 7) and a whole class element have no value to read.
  const int type = key.tag == 0 ? -1 : CVTypeVar(key);
  if (type < 0) {
    // An empty text still forms a complete record, so the client can find whatever follows it.
    buffer.WriteInt8(3).WriteString(u"", form.wide);
    return;
  }
  switch (type) {
    case 0:
      buffer.WriteInt8(0).WriteInt8(static_cast<std::uint8_t>(CVReadIntUnblock(key)));
      return;
    case 1:
      buffer.WriteInt8(1).WriteInt32(static_cast<std::uint32_t>(CVReadIntUnblock(key)));
      return;
    case 2: {
      double value = 0;
      if (!NoLimitSubstitute(key, value)) CVReadDoubleUnblock(key, value);
      buffer.WriteInt8(2).WriteDouble(value);
      return;
    }
    default:
      break;
  }
  // Every remaining type goes out as text under type byte 3, cut to the room given here.
  std::array<char16_t, kMaxValueTextLength + 1> text{};
  CVReadStringUnblock(key, text.data(), static_cast<int>(text.size()));
  buffer.WriteInt8(3);
  if (key.tag == kDateTagNumber && form.date != DateForm::AsRead) {
    std::u16string date(text.data());
    FormatDateForClient(date, form.date);
    buffer.WriteString(date, form.wide);
    return;
  }
  buffer.WriteString(std::u16string_view(text.data()), form.wide);
}

}  // namespace zorvik
