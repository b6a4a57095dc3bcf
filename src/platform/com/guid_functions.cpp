/*
 * Turns GUIDs into braced text and back, compares them and makes random ones. Writing and reading
 * share one fixed layout, with dashes at positions 9, 14, 19 and 24. The functions keep no state,
 * and when a conversion or the creation fails the caller's output is left untouched.
 */
#include "platform/com/guid_functions.h"

#include <openssl/rand.h>

#include <cstdio>
#include <string_view>

namespace zorvik {

namespace {
// 32 digits, 4 dashes and 2 braces.
constexpr int kGuidTextLength = 38;  // without the terminator

int HexDigit(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// `digits` hexadecimal digits at `at`, or false.
bool ReadHex(const char16_t* at, int digits, std::uint64_t& value) {
  value = 0;
  for (int i = 0; i < digits; ++i) {
    const int digit = HexDigit(at[i]);
    if (digit < 0) return false;
    // "1F" gives 0 * 16 + 1 = 1, then 1 * 16 + 15 = 31.
    value = value * 16 + static_cast<std::uint64_t>(digit);
  }
  return true;
}
}  // namespace

int StringFromGUID2(const GUID& guid, char16_t* text, int capacity) {
  if (text == nullptr || capacity < kGuidTextLength + 1) return 0;
  char narrow[kGuidTextLength + 1];
  std::snprintf(narrow, sizeof(narrow), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", guid.Data1, guid.Data2,
                guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5],
                guid.Data4[6], guid.Data4[7]);
  // The bound is inclusive so that the terminator at index 38 is copied too; the text is plain
  // ASCII, so widening each character is enough.
  for (int i = 0; i <= kGuidTextLength; ++i) text[i] = static_cast<char16_t>(narrow[i]);
  return kGuidTextLength + 1;
}

HRESULT CLSIDFromString(const char16_t* text, CLSID* clsid) {
  if (text == nullptr || clsid == nullptr) return kEPointer;
  const std::u16string_view view(text);
  // The length is tested first: for a short or empty text the condition stops there, before the
  // fixed positions are read.
  if (view.size() != kGuidTextLength || view.front() != u'{' || view.back() != u'}' || view[9] != u'-' ||
      view[14] != u'-' || view[19] != u'-' || view[24] != u'-') {
    return kCoEClassString;
  }
  // Offsets from here are one less than positions in `view`: the dash at view[9] is at[8], so the
  // second group starts at at + 9.
  const char16_t* at = text + 1;
  std::uint64_t value = 0;
  // Filled apart from the output, so a bad digit in a late group does not leave `clsid` half
  // written.
  CLSID read;
  if (!ReadHex(at, 8, value)) return kCoEClassString;
  read.Data1 = static_cast<std::uint32_t>(value);
  if (!ReadHex(at + 9, 4, value)) return kCoEClassString;
  read.Data2 = static_cast<std::uint16_t>(value);
  if (!ReadHex(at + 14, 4, value)) return kCoEClassString;
  read.Data3 = static_cast<std::uint16_t>(value);
  // The step from 21 to 24 passes over the dash between the second and third byte.
  const int offsets[8] = {19, 21, 24, 26, 28, 30, 32, 34};
  for (int i = 0; i < 8; ++i) {
    if (!ReadHex(at + offsets[i], 2, value)) return kCoEClassString;
    read.Data4[i] = static_cast<std::uint8_t>(value);
  }
  *clsid = read;
  return kSOk;
}

int IsEqualGUID(const GUID& a, const GUID& b) { return a == b ? 1 : 0; }

HRESULT CoCreateGuid(GUID* guid) {
  if (guid == nullptr) return kEPointer;
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof(bytes)) != 1) return kEFail;
  // This byte becomes the upper half of Data3, so the third group of the text starts with 4: 0xAB
  // becomes 0x4B.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
  // The top two bits become 10: 0xFF becomes 0xBF, and the fourth group starts with 8, 9, A or B.
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // the standard variant
  guid->Data1 = static_cast<std::uint32_t>(bytes[0] << 24 | bytes[1] << 16 | bytes[2] << 8 | bytes[3]);
  guid->Data2 = static_cast<std::uint16_t>(bytes[4] << 8 | bytes[5]);
  guid->Data3 = static_cast<std::uint16_t>(bytes[6] << 8 | bytes[7]);
  for (int i = 0; i < 8; ++i) guid->Data4[i] = bytes[8 + i];
  return kSOk;
}

}  // namespace zorvik
