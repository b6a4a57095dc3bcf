// Bytes as hexadecimal text and back: the stored form of enciphered data.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zorvik {

class CByteBuffer;

// Two hexadecimal digits per byte, in byte order; upper case unless lowerCase.
std::u16string BytesToHex(std::span<const std::uint8_t> bytes, bool lowerCase = false);

// The data of the buffer (its first GetLength() bytes) as upper-case hexadecimal text; a
// fixed error text when the text cannot be allocated.
std::u16string ByteBufferToHex(const CByteBuffer& buffer);
inline constexpr std::u16string_view kByteBufferHexError = u"OUT OF MEMORY";

// Reads the text two characters at a time as hexadecimal bytes (either case); a trailing
// single character is ignored. False, with `bytes` left empty, when a pair is not hexadecimal.
bool HexToBytes(std::u16string_view hex, std::vector<std::uint8_t>& bytes);

}  // namespace zorvik
