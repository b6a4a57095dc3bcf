// Byte strings of the stored forms of grid sources: archive texts, little-endian numbers and
// byte buffers, for tests that compare what a source stores with fixed bytes.
#pragma once

#include <cstdint>
#include <string_view>

#include "testing/test_files.h"
#include "util/archive.h"
#include "util/byte_buffer.h"

namespace zorvik::test {

// A short text of the archive form, written wide.
inline Bytes ArchiveString(std::u16string_view text) {
  return Concat({{0xFF, 0xFE, 0xFF, static_cast<std::uint8_t>(text.size())}, Utf16Le(text)});
}

inline Bytes Bytes32(std::uint32_t value) {
  return Concat({Bytes16(static_cast<std::uint16_t>(value)), Bytes16(static_cast<std::uint16_t>(value >> 16))});
}

// The buffer holds the bytes after what it held, its cursor at the start.
inline void LoadBytes(CByteBuffer& buffer, const Bytes& bytes) {
  buffer.Write(bytes.data(), bytes.size());
  buffer.Rewind();
}

// What the object stores into an archive.
template <typename Source>
Bytes Archived(Source& source) {
  CByteBuffer stored;
  CArchive archive(stored, CArchive::store);
  source.Serialize(archive);
  return Content(stored);
}

}  // namespace zorvik::test
