// The one reader of every remote request: counts and lengths are checked against the bytes
// left before anything is allocated, copied or looped over.
//
// Contract:
// - A read that needs more bytes than are left reads nothing, leaves the cursor and its
//   destination as they were and answers false.
// - ReadCount answers false, reading nothing, for a count whose elements of at least
//   `minElementSize` bytes each could not all fit in the bytes left, so a caller may loop or
//   allocate `count` elements after a true answer.
// - The reader only views the bytes; they must outlive it. Not locked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace zorvik {

// Inline: every remote request goes through these reads several times per argument.
class RemoteFrameReader {
 public:
  explicit RemoteFrameReader(std::span<const std::uint8_t> bytes) : m_bytes(bytes) {}

  std::size_t Left() const { return m_bytes.size() - m_position; }
  std::size_t Position() const { return m_position; }

  bool ReadU8(std::uint8_t& value) {
    const std::uint8_t* at = nullptr;
    if (!Take(1, at)) return false;
    value = at[0];
    return true;
  }
  bool ReadU16(std::uint16_t& value) {
    const std::uint8_t* at = nullptr;
    if (!Take(2, at)) return false;
    value = static_cast<std::uint16_t>(at[0] | (at[1] << 8));
    return true;
  }
  bool ReadU32(std::uint32_t& value) {
    const std::uint8_t* at = nullptr;
    if (!Take(4, at)) return false;
    value = static_cast<std::uint32_t>(at[0]) | (static_cast<std::uint32_t>(at[1]) << 8) |
            (static_cast<std::uint32_t>(at[2]) << 16) | (static_cast<std::uint32_t>(at[3]) << 24);
    return true;
  }
  // A view of the next n bytes.
  bool ReadBytes(std::uint64_t n, std::span<const std::uint8_t>& bytes) {
    const std::uint8_t* at = nullptr;
    if (!Take(n, at)) return false;
    bytes = {at, static_cast<std::size_t>(n)};
    return true;
  }
  bool ReadCount(std::uint32_t& count, std::uint32_t minElementSize) {
    const std::size_t start = m_position;
    std::uint32_t value = 0;
    if (!ReadU32(value)) return false;
    if (static_cast<std::uint64_t>(value) * minElementSize > Left()) {
      m_position = start;
      return false;
    }
    count = value;
    return true;
  }

 private:
  bool Take(std::uint64_t n, const std::uint8_t*& at) {
    if (n > Left()) return false;
    at = m_bytes.data() + m_position;
    m_position += static_cast<std::size_t>(n);
    return true;
  }

  std::span<const std::uint8_t> m_bytes;
  std::size_t m_position = 0;
};

}  // namespace zorvik
