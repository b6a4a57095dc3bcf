#include "platform/win/object_name.h"

#include "util/wide_text.h"

namespace zorvik {

std::string SafeObjectName(std::u16string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string result;
  for (unsigned char byte : Utf16ToUtf8(name)) {
    const bool plain = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                       (byte >= '0' && byte <= '9') || byte == '_' || byte == '-' ||
                       (byte == '.' && !result.empty());
    if (plain) {
      result.push_back(static_cast<char>(byte));
    } else {
      result.push_back('%');
      result.push_back(kHex[byte >> 4]);
      result.push_back(kHex[byte & 0x0F]);
    }
  }
  return result;
}

}  // namespace zorvik
