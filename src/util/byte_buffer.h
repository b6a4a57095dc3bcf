// The growable serialisation stream of the run-time: one cursor, typed little-endian writes
// and reads written byte by byte, texts with the archive length prefix, hex loading, and
// insertion and deletion in the middle. Its encodings are a wire format shared with peers.
//
// Besides the cursor the buffer keeps the end of its valid data: the furthest byte written
// (by the writes, SetLength, SeekToCapacity, LoadHex, Insert; Delete takes bytes away).
// - Reads are bounded by that end, never by the capacity, so a reader cannot see bytes that
//   were not written into this stream (a previous frame of a pooled buffer, fresh heap).
//   A read that finds fewer bytes than it needs reads nothing, leaves its destination and the
//   cursor unchanged, returns false and sets ReadFailed(). A text read is all or nothing too:
//   on failure the destination becomes the empty text.
// - Rewind only moves the cursor, so everything written can be read back. Reset, FreeStorage,
//   LoadHex and the pool's reset start a new stream: no data, cursor 0, flags clear.
// - Storage beyond the end is kept zeroed. SetLength and SeekToCapacity therefore expose
//   zeros, or bytes the caller placed through GetData() below that length, never old data.
// - A write that cannot grow the storage writes nothing, sets WriteFailed() and logs it.
// Not locked: a buffer belongs to one owner at a time.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>

#include "util/little_endian.h"
#include "util/wide_string_holder.h"

namespace zorvik {

template <typename T, std::size_t Width>
concept IntegerOfWidth = std::is_integral_v<T> && !std::is_same_v<T, bool> && sizeof(T) == Width;

class CByteBuffer {
 public:
  static constexpr std::uint32_t kGrowthUnit = 2048;
  static constexpr std::uint32_t kInlineSize = 256;

  CByteBuffer() = default;
  ~CByteBuffer();
  CByteBuffer(const CByteBuffer&) = delete;
  CByteBuffer& operator=(const CByteBuffer&) = delete;

  // Cursor 0, no data; the storage is kept.
  void Reset();
  // Heap storage freed, back to the inline storage; cursor 0, no data.
  void FreeStorage();
  // Cursor 0, data kept: the start of reading what was written.
  void Rewind();
  // Cursor and end of data at the capacity.
  void SeekToCapacity();
  // Grows when n passes the capacity, then moves the cursor to n when it fits (also to seek
  // for reading); the first n bytes count as data from then on. Returns the cursor.
  std::uint32_t SetLength(std::size_t n);
  // The cursor, which is the length of the data while writing.
  std::uint32_t GetLength() const { return m_position; }
  std::uint32_t GetCapacity() const { return m_capacity; }
  std::uint32_t GetPosition() const { return m_position; }
  // The end of the valid data, wherever the cursor is.
  std::uint32_t GetWrittenLength() const { return m_end; }
  // Bytes placed through the pointer count as data once SetLength or SeekToCapacity covers them.
  std::uint8_t* GetData() { return m_data; }
  const std::uint8_t* GetData() const { return m_data; }
  // Grows when n passes the capacity; returns the capacity.
  std::uint32_t Reserve(std::size_t n);
  // New storage of one growth unit, or n rounded up to the unit (never less than the data),
  // keeping the data. false, with nothing changed, when it cannot be had.
  bool Grow(std::size_t n);

  // Byte access below the cursor; elsewhere GetAt gives 0 and the setters do nothing.
  std::uint8_t GetAt(std::size_t index) const;
  void SetAt(std::size_t index, std::uint8_t byte);
  void SetBytes(std::size_t offset, const void* source, std::size_t count);

  bool Read(void* destination, std::size_t n);
  CByteBuffer& Write(const void* source, std::size_t n);
  // count UTF-16LE code units (2 bytes each).
  bool ReadWide(char16_t* destination, std::size_t count);
  // n Windows-1252 bytes into n characters, stopping at (and copying) a zero byte; the cursor
  // passes all n bytes.
  bool ReadNarrow(char16_t* destination, std::size_t n);
  // A text of the archive form into destination (not null), which holds at least maxCount + 1
  // characters: the first maxCount characters are kept and terminated, the rest skipped.
  bool ReadString(char16_t* destination, std::size_t maxCount);
  // A text of the archive form, wide or narrow, whole into the holder.
  bool ReadString(CWideStringHolder<64>& destination);
  // One Windows-1252 byte per character, no prefix, no terminator.
  CByteBuffer& WriteNarrow(std::u16string_view text);
  // Length prefix, then UTF-16LE code units when wide, else Windows-1252 bytes.
  CByteBuffer& WriteString(std::u16string_view text, bool wide);
  CByteBuffer& WriteString(const CWideStringHolder<64>& text) { return WriteString(text.view(), true); }
  // Replaces the content with the bytes of hexadecimal pairs; false for a null text (nothing
  // changed) or when the bytes cannot be stored.
  bool LoadHex(const char16_t* text);

  // n bytes at offset (at most the cursor), moving the bytes behind up; the cursor moves on
  // by n. false, nothing changed, for an offset past the cursor, n = 0 or no memory.
  // Insertion never overwrites: at offset 0 with the cursor at 0 after Rewind, the bytes go in
  // front of the data (a plain write there would overwrite it); only an empty stream takes
  // them as a write, which then also accepts n = 0.
  bool Insert(std::size_t offset, const void* source, std::size_t n);
  // count bytes at offset (below the cursor), fewer when the cursor comes first; the bytes
  // behind move down and the cursor moves back. false for offset >= cursor or count 0.
  bool Delete(std::size_t offset, std::size_t count);

  CByteBuffer& WriteInt8(std::uint8_t value) { return WriteLittleEndian(value, 1); }
  CByteBuffer& WriteInt16(std::uint16_t value) { return WriteLittleEndian(value, 2); }
  CByteBuffer& WriteInt32(std::uint32_t value) { return WriteLittleEndian(value, 4); }
  CByteBuffer& WriteInt64(std::uint64_t value) { return WriteLittleEndian(value, 8); }
  CByteBuffer& WriteDouble(double value) { return WriteInt64(std::bit_cast<std::uint64_t>(value)); }
  CByteBuffer& WriteBool(bool value) { return WriteInt8(value ? 1 : 0); }

  template <IntegerOfWidth<1> T>
  bool ReadInt8(T& value) { return ReadInto(value); }
  template <IntegerOfWidth<2> T>
  bool ReadInt16(T& value) { return ReadInto(value); }
  template <IntegerOfWidth<4> T>
  bool ReadInt32(T& value) { return ReadInto(value); }
  template <IntegerOfWidth<8> T>
  bool ReadInt64(T& value) { return ReadInto(value); }
  bool ReadDouble(double& value);
  bool ReadBool(bool& value);

  // Sticky until the next Reset, FreeStorage or LoadHex; Rewind also clears ReadFailed.
  bool ReadFailed() const { return m_readFailed; }
  bool WriteFailed() const { return m_writeFailed; }

 private:
  // Room for n more bytes at the cursor, which moves past them; null (logged) when the
  // storage cannot grow.
  std::uint8_t* Claim(std::size_t n);
  // n bytes at the cursor, which moves past them; null when the data ends first. Sets no flag.
  const std::uint8_t* Take(std::size_t n);
  // Record writers call this once a field: the case with room stays inline.
  CByteBuffer& WriteLittleEndian(std::uint64_t value, std::size_t width) {
    if (std::uint64_t{m_position} + width > m_capacity) return WriteLittleEndianGrowing(value, width);
    PutLittleEndian(m_data + m_position, value, width);
    m_position += static_cast<std::uint32_t>(width);
    if (m_position > m_end) m_end = m_position;
    return *this;
  }
  CByteBuffer& WriteLittleEndianGrowing(std::uint64_t value, std::size_t width);
  // A value of width bytes at the cursor; TakeLittleEndian sets no flag.
  bool TakeLittleEndian(std::uint64_t& value, std::size_t width);
  bool ReadLittleEndian(std::uint64_t& value, std::size_t width);
  template <typename T>
  bool ReadInto(T& value) {
    std::uint64_t raw = 0;
    if (!ReadLittleEndian(raw, sizeof(T))) return false;
    value = static_cast<T>(raw);
    return true;
  }
  // Reads the prefix and checks that all the characters follow; the cursor ends on the first.
  bool TakeStringHeader(std::uint32_t& length, bool& wide);
  // After the header: the first count characters into destination, terminated; the cursor
  // passes the whole text.
  void TakeStringBody(std::uint32_t length, bool wide, std::size_t count, char16_t* destination);
  // Whether bytes lie in the storage, which growing may free.
  bool InStorage(const void* bytes) const;
  // Empties the data: zeroes it so storage beyond the end stays clean.
  void ClearData();
  // Back to the (clean) inline storage.
  void FreeHeap();

  std::uint32_t m_position = 0;
  std::uint32_t m_capacity = kInlineSize;
  std::uint32_t m_end = 0;
  bool m_readFailed = false;
  bool m_writeFailed = false;
  std::uint8_t* m_data = m_inline;
  std::uint8_t m_inline[kInlineSize] = {};
};

// Called by CObjectPool<CByteBuffer> on release: a buffer that grew to 256 KB or more gives
// its heap storage back; every buffer comes back empty at cursor 0.
void ResetPooledObject(CByteBuffer& buffer);

}  // namespace zorvik
