#include "util/size_class_allocator.h"

#include <bit>
#include <cstdlib>
#include <cstring>

#include "util/diagnostic_log.h"
#include "util/little_endian.h"
#include "util/wide_text.h"

namespace zorvik {

namespace {

void WriteHeader(std::byte* block, int32_t n) {
  PutLittleEndian(reinterpret_cast<std::uint8_t*>(block), static_cast<uint32_t>(n), 4);
  for (size_t i = 4; i < CSizeClassAllocator::kHeaderSize; ++i) {
    block[i] = std::byte{0};
  }
}

int32_t ReadHeader(const std::byte* block) {
  return static_cast<int32_t>(GetLittleEndian(reinterpret_cast<const std::uint8_t*>(block), 4));
}

// The second header word of a pooled block while it is free: zero while it is handed out.
// Every byte is the same, so the word reads alike in any byte order.
constexpr uint32_t kFreeMark = 0xFDFDFDFD;

uint32_t SecondWord(const std::byte* block) {
  uint32_t word = 0;
  std::memcpy(&word, block + 4, sizeof word);
  return word;
}

void SetFreeMark(std::byte* block) { std::memcpy(block + 4, &kFreeMark, sizeof kFreeMark); }

}  // namespace

int CSizeClassAllocator::ClassIndexForSize(int32_t n) {
  if (n <= 0 || n > kLargestClass) {
    return -1;
  }
  // 4, 8, then the powers of two from 32 up.
  if (n <= 4) return 0;
  if (n <= 8) return 1;
  if (n <= 32) return 2;
  return std::bit_width(static_cast<uint32_t>(n - 1)) - 3;
}

CSizeClassAllocator::CSizeClassAllocator() = default;

void* CSizeClassAllocator::Alloc(int32_t n) {
  if (n <= 0) {
    return nullptr;
  }
  const int index = ClassIndexForSize(n);
  void* block = index >= 0 ? m_pools[static_cast<size_t>(index)].Get()
                           : std::malloc(static_cast<size_t>(n) + kHeaderSize);
  if (block == nullptr) {
    return nullptr;
  }
  auto* bytes = static_cast<std::byte*>(block);
  WriteHeader(bytes, n);
  return bytes + kHeaderSize;
}

void CSizeClassAllocator::Free(void* p) {
  if (p == nullptr) {
    return;
  }
  std::byte* block = static_cast<std::byte*>(p) - kHeaderSize;
  const int32_t n = ReadHeader(block);
  if (n > 0 && n <= kLargestClass && SecondWord(block) == kFreeMark) {
    // Pooling it again would hand the same block to two callers.
    LogLine(LogLevel::Error,
            FormatWide(u"CSizeClassAllocator: Free of a block that is already free (size %d) ignored", n));
    return;
  }
  if (n <= 0 || SecondWord(block) != 0) {
    // Not a block of ours: pooling it would hand foreign memory out again.
    LogLine(LogLevel::Error,
            FormatWide(u"CSizeClassAllocator: Free of a block with a bad header (size %d) ignored", n));
    return;
  }
  const int index = ClassIndexForSize(n);
  if (index >= 0) {
    SetFreeMark(block);
    m_pools[static_cast<size_t>(index)].Release(block);
  } else {
    std::free(block);
  }
}

}  // namespace zorvik
