// The binary forms of tag values between the server and its clients: the ten-byte element
// key, the typed value a client sends with a write, and the value record the server sends.
//
// Contract:
// - Readers never read past the buffer's data: a short read answers false and the caller
//   stops reading the frame there.
// - Texts read from clients are cut: names at kMaxTagNameLength, values at
//   kMaxValueTextLength characters; `cut` tells the caller to trace it.
// - Writers allocate nothing for Boolean, Integer and Real values.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/byte_buffer.h"
#include "util/tag_address_key.h"

namespace zorvik {

inline constexpr std::size_t kMaxTagNameLength = 1024;
inline constexpr std::size_t kMaxValueTextLength = 1025;
// The built-in Date tag, whose text screen clients get in a fixed date order.
inline constexpr std::uint16_t kDateTagNumber = 6;
// The largest single-precision magnitude: the limit of a limit field without its alarm.
inline constexpr double kNoLimitMagnitude = 3.4028234663852886e38;

// The element's name as the library writes it, in the caller's room; empty when it cannot.
using TagNameRoom = std::array<char16_t, kMaxTagNameLength + 1>;
std::u16string_view ElementName(const TagAddressKey& key, TagNameRoom& room);

// The same element with another field code (0 the value).
TagAddressKey WithFieldCode(TagAddressKey key, int code);

bool ReadTagAddressKey(CByteBuffer& buffer, TagAddressKey& key);
void WriteTagAddressKey(CByteBuffer& buffer, const TagAddressKey& key);

// A text of the archive form, at most `maxLength` characters kept; false when the buffer
// ends inside it.
bool ReadBoundedText(CByteBuffer& buffer, std::u16string& text, std::size_t maxLength, bool& cut);

// The value a client sends: its type byte, then the value of that type. A type above 3 has
// no value and is not writable.
struct TypedValue {
  std::uint8_t type = 0;
  std::int32_t integer = 0;  // Boolean (widened) and Integer
  double real = 0;
  std::u16string text;
  bool textCut = false;
  bool Writable() const { return type <= 3; }
  // What the core library's remote write takes for this type.
  const void* Pointer() const;
};
bool ReadTypedValue(CByteBuffer& buffer, TypedValue& value);

// How the Date tag's text reaches a client.
enum class DateForm : std::uint8_t {
  AsRead,          // TCP clients, screen clients below version 5
  MonthDayYear,    // the date in month/day/year order
  WithServerOrder  // the same, a tab, the server's order, a tab and its separator
};
DateForm DateFormFor(bool screenClient, int clientVersion);
// Rewrites a date read in the server's own order; a text that is not a date stays.
void FormatDateForClient(std::u16string& text, DateForm form);

struct ValueRecordForm {
  bool wide = false;
  DateForm date = DateForm::AsRead;
};
// Type byte and value of the element (a field's value when the key names one).
void AppendValueRecord(CByteBuffer& buffer, const TagAddressKey& key, const ValueRecordForm& form);

}  // namespace zorvik
