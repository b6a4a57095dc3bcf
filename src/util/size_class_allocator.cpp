#include "util/size_class_allocator.h"

#include <cstdlib>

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

}  // namespace

int CSizeClassAllocator::ClassIndexForSize(int32_t n) {
  if (n <= 0) {
    return -1;
  }
  for (size_t i = 0; i < kClasses.size(); ++i) {
    if (n <= kClasses[i].size) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

CSizeClassAllocator::CSizeClassAllocator() = default;

void* CSizeClassAllocator::Alloc(int32_t n) {
  if (n <= 0) {
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(m_lock);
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
  std::lock_guard<std::mutex> lock(m_lock);
  std::byte* block = static_cast<std::byte*>(p) - kHeaderSize;
  const int32_t n = ReadHeader(block);
  if (n <= 0) {
    // Not a block of ours: pooling it would hand foreign memory out again.
    LogLine(LogLevel::Error,
            FormatWide(u"CSizeClassAllocator: Free of a block with a bad header (size %d) ignored", n));
    return;
  }
  const int index = ClassIndexForSize(n);
  if (index >= 0) {
    m_pools[static_cast<size_t>(index)].Release(block);
  } else {
    std::free(block);
  }
}

}  // namespace zorvik
