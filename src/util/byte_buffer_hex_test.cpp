/*
 * Checks both directions of the hexadecimal conversion, including digit case, odd lengths and
 * characters that must be refused.
 */
#include "util/byte_buffer_hex.h"

#include <gtest/gtest.h>

#include "util/byte_buffer.h"

namespace zorvik {
namespace {

TEST(ByteBufferHex, BufferBytesAsUpperCaseHex) {
  CByteBuffer buffer;
  EXPECT_EQ(ByteBufferToHex(buffer), u"");
  // WriteInt16 stores the low byte first, so 0xFFAB appears as ABFF in the text.
  buffer.WriteInt8(0x00).WriteInt8(0x01).WriteInt16(0xFFAB).WriteInt8(0x7E);
  EXPECT_EQ(ByteBufferToHex(buffer), u"0001ABFF7E");
  EXPECT_EQ(BytesToHex(std::vector<std::uint8_t>{0xAB, 0x0F}, true), u"ab0f");
}

TEST(ByteBufferHex, HexToBytes) {
  struct Case {
    std::u16string hex;
    bool ok;
    std::vector<std::uint8_t> bytes;
  };
  const Case cases[] = {
      {u"", true, {}},
      {u"00ff7A", true, {0x00, 0xFF, 0x7A}},
      {u"ABC", true, {0xAB}},  // a trailing single character is ignored
      {u"A", true, {}},
      {u"0G", false, {}},
      {u"12 4", false, {}},
      {u"12\uFF10\uFF10", false, {}},  // full-width digits are not hexadecimal
  };
  for (const Case& c : cases) {
    // Starts with a stale byte, so each case also shows that HexToBytes replaces the old content,
    // on failure as well.
    std::vector<std::uint8_t> bytes = {0x55};
    EXPECT_EQ(HexToBytes(c.hex, bytes), c.ok);
    EXPECT_EQ(bytes, c.bytes);
  }
}

}  // namespace
}  // namespace zorvik
