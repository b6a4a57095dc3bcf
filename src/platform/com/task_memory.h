// COM task memory: the one allocator (IMalloc) behind CoGetMalloc(1) and CoTaskMemAlloc,
// Realloc and Free, with which servers hand out results that the caller frees. It counts the
// blocks and bytes alive, so tests can see that every block handed out was freed. Thread-safe.
// A block larger than kMaxTaskBlock is refused (null), as the device's allocator refuses what
// it cannot give, so a count a client made up ends in E_OUTOFMEMORY, not in the process's end.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/com/com_types.h"

namespace zorvik {

inline constexpr std::size_t kMaxTaskBlock = std::size_t{1} << 30;

void* CoTaskMemAlloc(std::size_t size);
// A null block allocates; size 0 frees and gives null. On failure the block stays as it was.
void* CoTaskMemRealloc(void* block, std::size_t size);
// Null is ignored; a block this allocator did not hand out is refused with a log line.
void CoTaskMemFree(void* block);
// The process's allocator, AddRef'd; E_INVALIDARG for a context other than 1, E_POINTER for null.
HRESULT CoGetMalloc(std::uint32_t memoryContext, IMalloc** allocator);

std::size_t TaskMemoryLiveBlocks();
std::size_t TaskMemoryLiveBytes();

}  // namespace zorvik
