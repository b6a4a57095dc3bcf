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

class RemoteFrameReader {
 public:
  explicit RemoteFrameReader(std::span<const std::uint8_t> bytes) : m_bytes(bytes) {}

  std::size_t Left() const { return m_bytes.size() - m_position; }
  std::size_t Position() const { return m_position; }

  bool ReadU8(std::uint8_t& value);
  bool ReadU16(std::uint16_t& value);
  bool ReadU32(std::uint32_t& value);
  // A view of the next n bytes.
  bool ReadBytes(std::uint64_t n, std::span<const std::uint8_t>& bytes);
  bool ReadCount(std::uint32_t& count, std::uint32_t minElementSize);

 private:
  bool Take(std::uint64_t n, const std::uint8_t*& at);

  std::span<const std::uint8_t> m_bytes;
  std::size_t m_position = 0;
};

}  // namespace zorvik
