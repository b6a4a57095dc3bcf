// What the OPC DA server's objects share to answer clients: the texts of the OPC result codes,
// and copies of texts and records in the COM task allocator that the client frees.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <string_view>

#include "platform/com/com_types.h"

namespace zorvik {

// The text of an OPC result code; any other code gets the system's text (with its line end),
// or "Unknown error".
std::u16string GetOPCErrorString(HRESULT code);

// A copy of `text` (null counts as "") in memory of `allocator`, or of the ordinary heap
// (operator new[]) when the allocator is null; null when the allocation fails.
char16_t* DuplicateWideString(const char16_t* text, IMalloc* allocator);

// The process's COM task allocator (CoGetMalloc), which every block handed to a client comes
// from.
IMalloc* TaskAllocator();

// `count` value-initialised records in task memory (room for one at least); null when out
// of memory, also for a count whose size does not fit.
template <typename T>
T* TaskMemoryArray(std::size_t count) {
  if (count > SIZE_MAX / sizeof(T)) return nullptr;
  void* block = TaskAllocator()->Alloc(sizeof(T) * (count == 0 ? 1 : count));
  if (block == nullptr) return nullptr;
  T* array = static_cast<T*>(block);
  for (std::size_t i = 0; i < count; ++i) new (&array[i]) T();
  return array;
}

}  // namespace zorvik
