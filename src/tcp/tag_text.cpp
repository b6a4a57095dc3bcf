/*
 * Builds the text form of tag values and decodes command text from raw bytes. An element's text is
 * its value, followed for newer clients by the requested fields, each led by a '|'. The append
 * functions add to the caller's string and never clear it, so one string can gather several
 * elements.
 */
#include "tcp/tag_text.h"

#include <array>
#include <cstdio>

#include "platform/corelib/corelib_remote.h"
#include "tcp/tag_value_record.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {



}  // namespace

void AppendNumber(std::u16string& text, std::int64_t value) {
  std::array<char, 24> digits{};
  const int length = std::snprintf(digits.data(), digits.size(), "%lld", static_cast<long long>(value));
  for (int i = 0; i < length; ++i) text += static_cast<char16_t>(digits[static_cast<std::size_t>(i)]);
}

// Each half passes through a signed 32-bit cast, so a low half of 0xFFFFFFFF prints as -1.
void AppendTimeStamp(std::u16string& text, FileTime stamp) {
  AppendNumber(text, static_cast<std::int32_t>(stamp.HighDateTime()));
  text += u'|';
  AppendNumber(text, static_cast<std::int32_t>(stamp.LowDateTime()));
}

void AppendElementText(std::u16string& text, const TagAddressKey& key, const FieldCodes& fields, int clientVersion) {
  std::array<char16_t, kMaxValueTextLength + 1> value{};
  CVReadStringUnblock(key, value.data(), static_cast<int>(value.size()));
  text += value.data();
  if (clientVersion < kFieldsMinVersion) return;
  // Fields come out in list order; a code matching no branch adds nothing, not even a separator.
  for (const std::int32_t code : fields.List()) {
    if (code == kFieldCodeQuality) {
      text += u'|';
      AppendNumber(text, CVGetQuality(key));
    } else if (IsRealField(code)) {
      double real = 0;
      CVReadDoubleUnblock(WithFieldCode(key, code), real);
      // The largest double needs 309 integer digits under %f, hence the large buffer.
      std::array<char, 352> digits{};
      std::snprintf(digits.data(), digits.size(), "|%f", real);
      for (const char* c = digits.data(); *c != 0; ++c) text += static_cast<char16_t>(*c);
    } else if (IsWholeField(code)) {
      text += u'|';
      AppendNumber(text, CVReadIntUnblock(WithFieldCode(key, code)));
    } else if (code == kFieldCodeTimeStamp) {
      text += u'|';
      AppendTimeStamp(text, CVGetTimeStamp(key));
    }
  }
}

std::u16string CommandText(std::span<const std::uint8_t> payload, bool wide) {
  std::u16string text;
  if (!wide) {
    std::size_t length = 0;
    while (length < payload.size() && payload[length] != 0) ++length;
    return Cp1252ToUtf16({reinterpret_cast<const char*>(payload.data()), length});
  }
  // Pairs are little-endian: 0x41 0x00 gives 'A'. An odd last byte is dropped.
  for (std::size_t i = 0; i + 1 < payload.size(); i += 2) {
    const auto ch = static_cast<char16_t>(payload[i] | (payload[i + 1] << 8));
    if (ch == 0) break;
    text += ch;
  }
  return text;
}

}  // namespace zorvik
