// An allocator for large arrays that are filled once and then read, such as the rows a query
// holds. A block of kHugePageBlockBytes or more is mapped on its own and asked for in huge
// pages: filling it then takes a few page faults instead of one per 4 KiB, and on a worker
// thread's fresh heap those faults cost more than the filling itself. Smaller blocks come from
// operator new.
//
// Contract:
// - Every allocator compares equal: a block may be freed through any copy.
// - A mapped block is zero-filled; a block the system will not give is std::bad_alloc.
// - Huge pages are a request: where the system grants none the block is a plain mapping.
#pragma once

#include <cstddef>
#include <new>

namespace zorvik {

inline constexpr std::size_t kHugePageBlockBytes = std::size_t{4} << 20;

void* AllocateHugePageBlock(std::size_t bytes);
void FreeHugePageBlock(void* block, std::size_t bytes) noexcept;

template <typename T>
class HugePageAllocator {
  static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);

 public:
  using value_type = T;

  HugePageAllocator() = default;
  template <typename U>
  HugePageAllocator(const HugePageAllocator<U>&) noexcept {}

  T* allocate(std::size_t count) {
    if (count > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    const std::size_t bytes = count * sizeof(T);
    if (bytes < kHugePageBlockBytes) return static_cast<T*>(::operator new(bytes));
    return static_cast<T*>(AllocateHugePageBlock(bytes));
  }
  void deallocate(T* block, std::size_t count) noexcept {
    const std::size_t bytes = count * sizeof(T);
    if (bytes < kHugePageBlockBytes)
      ::operator delete(block);
    else
      FreeHugePageBlock(block, bytes);
  }

  template <typename U>
  bool operator==(const HugePageAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace zorvik
