/*
 * Decodes little-endian numbers and byte views from a request. Each read goes through Take, which
 * checks the length and then moves the position, so a failed check changes nothing.
 */
#include "remote/remote_frame_reader.h"

namespace zorvik {

bool RemoteFrameReader::Take(std::uint64_t n, const std::uint8_t*& at) {
  // Compared with what is left instead of adding n to the position, since that sum could overflow.
  if (n > Left()) return false;
  at = m_bytes.data() + m_position;
  m_position += static_cast<std::size_t>(n);
  return true;
}

bool RemoteFrameReader::ReadU8(std::uint8_t& value) {
  const std::uint8_t* at = nullptr;
  if (!Take(1, at)) return false;
  value = at[0];
  return true;
}

bool RemoteFrameReader::ReadU16(std::uint16_t& value) {
  const std::uint8_t* at = nullptr;
  if (!Take(2, at)) return false;
  value = static_cast<std::uint16_t>(at[0] | (at[1] << 8));
  return true;
}

bool RemoteFrameReader::ReadU32(std::uint32_t& value) {
  const std::uint8_t* at = nullptr;
  if (!Take(4, at)) return false;
  value = static_cast<std::uint32_t>(at[0]) | (static_cast<std::uint32_t>(at[1]) << 8) |
          (static_cast<std::uint32_t>(at[2]) << 16) | (static_cast<std::uint32_t>(at[3]) << 24);
  return true;
}

bool RemoteFrameReader::ReadBytes(std::uint64_t n, std::span<const std::uint8_t>& bytes) {
  const std::uint8_t* at = nullptr;
  if (!Take(n, at)) return false;
  bytes = {at, static_cast<std::size_t>(n)};
  return true;
}

bool RemoteFrameReader::ReadCount(std::uint32_t& count, std::uint32_t minElementSize) {
  const std::size_t start = m_position;
  std::uint32_t value = 0;
  if (!ReadU32(value)) return false;
  // Multiplied in 64 bits: 0x40000000 elements of 4 bytes would wrap to 0 in 32 bits and pass.
  if (static_cast<std::uint64_t>(value) * minElementSize > Left()) {
    // The count itself was already read, so its four bytes are given back.
    m_position = start;
    return false;
  }
  count = value;
  return true;
}

}  // namespace zorvik
