/*
 * Converts bytes to UTF-16 hexadecimal text and back, two digits per byte with the high half
 * first. Encoding fills a string of known size, while decoding checks both digits of a pair before
 * storing the byte.
 */
#include "util/byte_buffer_hex.h"

#include <new>

#include "util/byte_buffer.h"

namespace zorvik {

namespace {

int HexDigitValue(char16_t ch) {
  if (ch >= u'0' && ch <= u'9') return ch - u'0';
  if (ch >= u'A' && ch <= u'F') return ch - u'A' + 10;
  if (ch >= u'a' && ch <= u'f') return ch - u'a' + 10;
  // Negative, so that it cannot be confused with a digit value of 0 to 15.
  return -1;
}

}  // namespace

std::u16string BytesToHex(std::span<const std::uint8_t> bytes, bool lowerCase) {
  const char16_t* digits = lowerCase ? u"0123456789abcdef" : u"0123456789ABCDEF";
  std::u16string hex(bytes.size() * 2, u'0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // 0xAB splits into 10 and 11, giving "AB".
    hex[2 * i] = digits[bytes[i] >> 4];
    hex[2 * i + 1] = digits[bytes[i] & 0x0F];
  }
  return hex;
}

std::u16string ByteBufferToHex(const CByteBuffer& buffer) {
  try {
    return BytesToHex({buffer.GetData(), buffer.GetLength()});
  } catch (const std::bad_alloc&) {
    // A short text usually still fits where the long one did not.
    return std::u16string(kByteBufferHexError);
  }
}

bool HexToBytes(std::u16string_view hex, std::vector<std::uint8_t>& bytes) {
  bytes.clear();
  bytes.reserve(hex.size() / 2);
  // The bound i + 1 < size skips an unpaired last character: "ABC" yields only 0xAB.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    const int high = HexDigitValue(hex[i]);
    const int low = HexDigitValue(hex[i + 1]);
    if (high < 0 || low < 0) {
      // Drops the pairs already decoded, so a failure never leaves a partial result.
      bytes.clear();
      return false;
    }
    bytes.push_back(static_cast<std::uint8_t>(high << 4 | low));
  }
  return true;
}

}  // namespace zorvik
