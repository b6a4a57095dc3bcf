/*
 * Keeps a byte stream in 256 bytes of inline storage and moves it to the heap once it outgrows
 * them. Claim makes room for appended bytes, moving the cursor and raising the end of data; Take
 * hands out bytes to readers and refuses to pass that end. The code relies on m_position <= m_end
 * <= m_capacity, so differences such as m_end - m_position cannot wrap. Resetting, deleting and
 * growing also zero the bytes they leave behind or add, because seeking forward exposes storage
 * without clearing it.
 */
#include "util/byte_buffer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

#include "util/diagnostic_log.h"
#include "util/little_endian.h"
#include "util/wide_text.h"

namespace zorvik {

namespace {

// The largest multiple of the growth unit that a 32-bit capacity can hold: 4294967295 / 2048 *
// 2048 = 4294965248. A request up to this limit still fits 32 bits after rounding up.
constexpr std::uint64_t kMaxStorage = std::numeric_limits<std::uint32_t>::max() / CByteBuffer::kGrowthUnit *
                                      std::uint64_t{CByteBuffer::kGrowthUnit};
// Storage size from which a buffer given back to a pool drops its heap storage.
constexpr std::uint32_t kPoolKeepLimit = 0x40000;

// Does not read through a char16_t pointer, because a text can start at an odd address, for
// instance after a single WriteInt8.
void DecodeWide(const std::uint8_t* at, std::size_t count, char16_t* destination) {
  for (std::size_t i = 0; i < count; ++i) destination[i] = static_cast<char16_t>(GetLittleEndian(at + 2 * i, 2));
}

// Stops at a zero byte, which is copied as the terminator.
void DecodeNarrow(const std::uint8_t* at, std::size_t count, char16_t* destination) {
  for (std::size_t i = 0; i < count; ++i) {
    destination[i] = at[i] == 0 ? u'\0' : Cp1252ToChar16(at[i]);
    // Characters behind the zero keep whatever the destination held.
    if (at[i] == 0) break;
  }
}

}  // namespace

CByteBuffer::~CByteBuffer() {
  // Pointing at m_inline is what marks a buffer without heap storage; that array is part of the
  // object and must not reach free.
  if (m_data != m_inline) std::free(m_data);
}

void CByteBuffer::Reset() {
  ClearData();
  m_position = 0;
  m_readFailed = false;
  m_writeFailed = false;
}

void CByteBuffer::FreeStorage() {
  // For heap storage FreeHeap already sets m_end to 0, so Reset has nothing left to wipe. For
  // inline storage FreeHeap does nothing and Reset does the zeroing.
  FreeHeap();
  Reset();
}

void CByteBuffer::Rewind() {
  m_position = 0;
  m_readFailed = false;
}

void CByteBuffer::SeekToCapacity() { m_position = m_end = m_capacity; }

std::uint32_t CByteBuffer::SetLength(std::size_t n) {
  if (n > m_capacity) Reserve(n);
  // Tested again because Reserve may have failed. The cursor then stays where it was and no flag
  // is set, so the returned value is the caller's only sign.
  if (n <= m_capacity) {
    m_position = static_cast<std::uint32_t>(n);
    // Seeking back must not shorten the data: with 9 bytes written, SetLength(1) leaves m_end at
    // 9.
    m_end = std::max(m_end, m_position);
  }
  return m_position;
}

std::uint32_t CByteBuffer::Reserve(std::size_t n) {
  if (n > m_capacity) Grow(n);
  return m_capacity;
}

bool CByteBuffer::Grow(std::size_t n) {
  // Including m_end keeps a small request from cutting the data: Grow(10) with 3000 bytes stored
  // yields 4096. Heap storage larger than that shrinks to it.
  const std::uint64_t wanted = std::max<std::uint64_t>(n, m_end);
  // The minimum of 1 turns a request for 0 into one full unit; 2049 becomes (2049 + 2047) / 2048 *
  // 2048 = 4096.
  const std::uint64_t size = (std::max<std::uint64_t>(wanted, 1) + kGrowthUnit - 1) / kGrowthUnit * kGrowthUnit;
  const bool onHeap = m_data != m_inline;
  // realloc keeps the old block when it fails, and moves large blocks without copying them.
  void* storage = wanted > kMaxStorage ? nullptr : onHeap ? std::realloc(m_data, size) : std::malloc(size);
  if (!storage) {
    LogLine(LogLevel::Error, FormatWide(u"Byte buffer: no memory to grow to %llu bytes", wanted));
    return false;
  }
  auto* bytes = static_cast<std::uint8_t*>(storage);
  if (onHeap) {
    // realloc leaves added bytes undefined. When the block shrinks there are none, and the
    // unsigned difference would wrap.
    if (size > m_capacity) std::memset(bytes + m_capacity, 0, size - m_capacity);
  } else {
    std::memcpy(bytes, m_inline, m_end);
    std::memset(bytes + m_end, 0, size - m_end);
    // FreeHeap later returns to this array without clearing it, so it has to be wiped here.
    std::memset(m_inline, 0, kInlineSize);
  }
  m_data = bytes;
  m_capacity = static_cast<std::uint32_t>(size);
  return true;
}

std::uint8_t CByteBuffer::GetAt(std::size_t index) const { return index < m_position ? m_data[index] : 0; }

void CByteBuffer::SetAt(std::size_t index, std::uint8_t byte) {
  if (index < m_position) m_data[index] = byte;
}

void CByteBuffer::SetBytes(std::size_t offset, const void* source, std::size_t count) {
  if (offset >= m_position) return;
  count = std::min(count, m_position - offset);
  // memmove, because the source may be another part of this storage.
  if (count > 0) std::memmove(m_data + offset, source, count);
}

bool CByteBuffer::Read(void* destination, std::size_t n) {
  if (n == 0) return true;
  const std::uint8_t* at = Take(n);
  if (!at) {
    m_readFailed = true;
    return false;
  }
  std::memcpy(destination, at, n);
  return true;
}

CByteBuffer& CByteBuffer::Write(const void* source, std::size_t n) {
  if (InStorage(source)) {
    const auto* bytes = static_cast<const std::uint8_t*>(source);
    // Growing may free or wipe the bytes that source points to, so they are copied out first. The
    // inner call sees the vector's memory and takes the normal path.
    const std::vector<std::uint8_t> copy(bytes, bytes + n);
    return Write(copy.data(), n);
  }
  std::uint8_t* at = Claim(n);
  if (at && n > 0) std::memcpy(at, source, n);
  return *this;
}

bool CByteBuffer::ReadWide(char16_t* destination, std::size_t count) {
  // Comparing count with m_end first keeps 2 * count from wrapping to a small number that Take
  // would accept.
  const std::uint8_t* at = count <= m_end ? Take(2 * count) : nullptr;
  if (!at) {
    m_readFailed = true;
    return false;
  }
  DecodeWide(at, count, destination);
  return true;
}

bool CByteBuffer::ReadNarrow(char16_t* destination, std::size_t n) {
  const std::uint8_t* at = Take(n);
  if (!at) {
    m_readFailed = true;
    return false;
  }
  DecodeNarrow(at, n, destination);
  return true;
}

// Widens the length step by step: 0xFF leads to a 16-bit value, 0xFFFF to a 32-bit one, while
// 0xFFFE marks wide text and starts again with one byte. FF 2C 01 gives 300. A failure can leave
// the cursor inside the prefix, so callers restore the position and set the flag themselves.
bool CByteBuffer::TakeStringHeader(std::uint32_t& length, bool& wide) {
  std::uint64_t value = 0;
  wide = false;
  if (!TakeLittleEndian(value, 1)) return false;
  if (value == 0xFF) {
    if (!TakeLittleEndian(value, 2)) return false;
    if (value == 0xFFFE) {
      wide = true;
      if (!TakeLittleEndian(value, 1)) return false;
      if (value == 0xFF && !TakeLittleEndian(value, 2)) return false;
    }
    if (value == 0xFFFF && !TakeLittleEndian(value, 4)) return false;
  }
  length = static_cast<std::uint32_t>(value);
  // The product needs 64 bits: a wide length of 0x80000000 would wrap to 0 in 32 bits and pass the
  // check.
  return std::uint64_t{length} * (wide ? 2 : 1) <= m_end - m_position;
}

bool CByteBuffer::ReadString(char16_t* destination, std::size_t maxCount) {
  const std::uint32_t start = m_position;
  std::uint32_t length = 0;
  bool wide = false;
  const bool complete = TakeStringHeader(length, wide);
  const std::size_t count = std::min<std::size_t>(length, maxCount);
  if (!complete) {
    m_position = start;
    m_readFailed = true;
    // With a cut prefix length is still 0 and only the first character is written; otherwise count
    // + 1 characters are zeroed, which the destination has room for.
    std::fill_n(destination, count + 1, u'\0');
    return false;
  }
  TakeStringBody(length, wide, count, destination);
  return true;
}

bool CByteBuffer::ReadString(CWideStringHolder<64>& destination) {
  const std::uint32_t start = m_position;
  std::uint32_t length = 0;
  bool wide = false;
  // The header is checked first, so an announced length reaches Reserve only when that many
  // characters are really present.
  if (!TakeStringHeader(length, wide) || !destination.Reserve(length)) {
    m_position = start;
    m_readFailed = true;
    destination = u"";
    return false;
  }
  TakeStringBody(length, wide, length, destination.GetBuffer());
  return true;
}

void CByteBuffer::TakeStringBody(std::uint32_t length, bool wide, std::size_t count, char16_t* destination) {
  // Not null here, since TakeStringHeader has compared the same byte count with the data left. The
  // full length is taken even when count is smaller.
  const std::uint8_t* at = Take(std::size_t{length} * (wide ? 2 : 1));
  if (wide) {
    DecodeWide(at, count, destination);
  } else {
    DecodeNarrow(at, count, destination);
  }
  destination[count] = u'\0';
}

CByteBuffer& CByteBuffer::WriteNarrow(std::u16string_view text) {
  std::uint8_t* at = Claim(text.size());
  if (at) {
    for (char16_t c : text) *at++ = Char16ToCp1252(c);
  }
  return *this;
}

CByteBuffer& CByteBuffer::WriteString(std::u16string_view text, bool wide) {
  const std::uint64_t length = text.size();
  // 0xFF and 0xFFFE serve as markers, so length 255 needs the 3-byte form and 65534 the 7-byte
  // form. For 300 wide characters the total is 3 + 3 + 600 = 606 bytes.
  const std::size_t lengthBytes = length < 0xFF ? 1 : length < 0xFFFE ? 3 : 7;
  const std::uint64_t total = (wide ? 3 : 0) + lengthBytes + length * (wide ? 2 : 1);
  std::uint8_t* at = Claim(total);
  if (!at) return *this;
  if (wide) at = PutLittleEndian(PutLittleEndian(at, 0xFF, 1), 0xFFFE, 2);
  if (lengthBytes == 1) {
    at = PutLittleEndian(at, length, 1);
  } else if (lengthBytes == 3) {
    at = PutLittleEndian(PutLittleEndian(at, 0xFF, 1), length, 2);
  } else {
    at = PutLittleEndian(PutLittleEndian(PutLittleEndian(at, 0xFF, 1), 0xFFFF, 2), length, 4);
  }
  for (char16_t c : text) at = wide ? PutLittleEndian(at, c, 2) : PutLittleEndian(at, Char16ToCp1252(c), 1);
  return *this;
}

bool CByteBuffer::LoadHex(const char16_t* text) {
  if (!text) return false;
  const std::u16string_view hex(text);
  FreeStorage();
  // An odd digit count rounds up: three digits give (3 + 1) / 2 = 2 bytes, the last one parsed
  // from a single digit.
  std::uint8_t* at = Claim((hex.size() + 1) / 2);
  if (!at) return false;
  // "%02X" of a pair: blanks, a sign and digits as the C library's parser takes them, 0
  // when nothing parses; the low byte is kept.
  for (std::size_t i = 0; i < hex.size(); i += 2) *at++ = static_cast<std::uint8_t>(WideToULong(hex.substr(i, 2), nullptr, 16));
  return true;
}

bool CByteBuffer::Insert(std::size_t offset, const void* source, std::size_t n) {
  if (InStorage(source)) {
    const auto* bytes = static_cast<const std::uint8_t*>(source);
    const std::vector<std::uint8_t> copy(bytes, bytes + n);
    return Insert(offset, copy.data(), n);
  }
  if (offset == 0 && m_end == 0) {
    std::uint8_t* at = Claim(n);
    if (at && n > 0) std::memcpy(at, source, n);
    return at != nullptr;
  }
  if (offset > m_position || n == 0) return false;
  const std::uint64_t needed = std::uint64_t{m_end} + n;
  if (needed > m_capacity && !Grow(needed)) {
    m_writeFailed = true;
    return false;
  }
  // Moves everything up to m_end, including bytes behind the cursor. It has to follow Grow, which
  // may replace m_data.
  std::memmove(m_data + offset + n, m_data + offset, m_end - offset);
  std::memcpy(m_data + offset, source, n);
  m_position += static_cast<std::uint32_t>(n);
  m_end += static_cast<std::uint32_t>(n);
  return true;
}

bool CByteBuffer::Delete(std::size_t offset, std::size_t count) {
  if (offset >= m_position || count == 0) return false;
  const auto removed = static_cast<std::uint32_t>(std::min<std::size_t>(count, m_position - offset));
  std::memmove(m_data + offset, m_data + offset + removed, m_end - offset - removed);
  // Deleting 2 bytes at offset 1 from 1 2 3 4 5 first gives 1 4 5 4 5; the two stale bytes at the
  // end are zeroed here.
  std::memset(m_data + m_end - removed, 0, removed);
  m_position -= removed;
  m_end -= removed;
  return true;
}

bool CByteBuffer::ReadDouble(double& value) {
  std::uint64_t raw = 0;
  if (!ReadLittleEndian(raw, 8)) return false;
  value = std::bit_cast<double>(raw);
  return true;
}

bool CByteBuffer::ReadBool(bool& value) {
  std::uint64_t raw = 0;
  if (!ReadLittleEndian(raw, 1)) return false;
  value = raw != 0;
  return true;
}

std::uint8_t* CByteBuffer::Claim(std::size_t n) {
  const std::uint64_t end = std::uint64_t{m_position} + n;
  if (end > m_capacity && !Grow(end)) {
    m_writeFailed = true;
    return nullptr;
  }
  // Computed only after Grow, which may have moved the storage.
  std::uint8_t* at = m_data + m_position;
  m_position = static_cast<std::uint32_t>(end);
  m_end = std::max(m_end, m_position);
  return at;
}

const std::uint8_t* CByteBuffer::Take(std::size_t n) {
  if (n > m_end - m_position) return nullptr;
  const std::uint8_t* at = m_data + m_position;
  m_position += static_cast<std::uint32_t>(n);
  return at;
}

CByteBuffer& CByteBuffer::WriteLittleEndianGrowing(std::uint64_t value, std::size_t width) {
  std::uint8_t* at = Claim(width);
  if (at) PutLittleEndian(at, value, width);
  return *this;
}

bool CByteBuffer::TakeLittleEndian(std::uint64_t& value, std::size_t width) {
  const std::uint8_t* at = Take(width);
  if (!at) return false;
  value = GetLittleEndian(at, width);
  return true;
}

bool CByteBuffer::ReadLittleEndian(std::uint64_t& value, std::size_t width) {
  // The string readers call TakeLittleEndian directly instead, because they report a failure once
  // for the whole text.
  if (TakeLittleEndian(value, width)) return true;
  m_readFailed = true;
  return false;
}

bool CByteBuffer::InStorage(const void* bytes) const {
  const auto* at = static_cast<const std::uint8_t*>(bytes);
  // The function objects give a total order even for pointers into unrelated objects, where the
  // built-in operators promise no result.
  return std::greater_equal<const std::uint8_t*>()(at, m_data) && std::less<const std::uint8_t*>()(at, m_data + m_capacity);
}

void CByteBuffer::ClearData() {
  std::memset(m_data, 0, m_end);
  m_end = 0;
}

void CByteBuffer::FreeHeap() {
  if (m_data == m_inline) return;
  std::free(m_data);
  m_data = m_inline;
  m_capacity = kInlineSize;
  // Has to fall together with the capacity: a later ClearData would otherwise wipe the old heap
  // length through the 256-byte inline array.
  m_end = 0;
}

void ResetPooledObject(CByteBuffer& buffer) {
  // The capacity decides, not the data length: 300000 bytes occupy 147 units, or 301056 bytes, and
  // pass the limit of 262144.
  if (buffer.GetCapacity() >= kPoolKeepLimit) {
    buffer.FreeStorage();
  } else {
    buffer.Reset();
  }
}

}  // namespace zorvik
