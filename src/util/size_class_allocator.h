// Variable-size blocks for short-lived, frequent buffers, served from sixteen pools of
// fixed-size blocks so that steady operation makes no heap call. Larger requests go to malloc.
// Every block must be freed through the allocator object that gave it out.
//
// Any thread may allocate and free; the pools keep a few free blocks per thread, so threads
// do not meet on a lock in steady use. A pooled block that is freed carries a mark in the
// second header word until it is handed out again, so a second Free of it is refused.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "util/object_pool.h"

namespace zorvik {

class CSizeClassAllocator {
 public:
  struct SizeClass {
    int32_t size;
    int32_t itemsPerBlock;
  };
  // Ascending; there is no 16-byte class.
  static constexpr std::array<SizeClass, 16> kClasses{{{4, 10},
                                                       {8, 10},
                                                       {32, 10},
                                                       {64, 10},
                                                       {128, 10},
                                                       {256, 10},
                                                       {512, 10},
                                                       {1024, 10},
                                                       {2048, 10},
                                                       {4096, 10},
                                                       {8192, 10},
                                                       {16384, 4},
                                                       {32768, 1},
                                                       {65536, 1},
                                                       {131072, 1},
                                                       {262144, 1}}};
  static constexpr int32_t kLargestClass = kClasses.back().size;
  // In front of every block: the requested size (32-bit little-endian), then four zero bytes.
  static constexpr size_t kHeaderSize = 8;

  // The class that serves n bytes, or -1 when n <= 0 or n is above the largest class.
  static int ClassIndexForSize(int32_t n);

  CSizeClassAllocator();
  CSizeClassAllocator(const CSizeClassAllocator&) = delete;
  CSizeClassAllocator& operator=(const CSizeClassAllocator&) = delete;

  // n usable bytes (not initialised); null when n <= 0 or when malloc fails for a block above
  // the largest class. Throws std::bad_alloc when a pool cannot grow.
  void* Alloc(int32_t n);
  // A null pointer is ignored. A block whose header is not one this allocator writes, or a
  // pooled block that is already free, is logged and left alone.
  void Free(void* p);

 private:
  template <size_t... I>
  static std::array<CRawObjectPool, kClasses.size()> MakePools(std::index_sequence<I...>) {
    return {{CRawObjectPool(kClasses[I].size + kHeaderSize, kClasses[I].itemsPerBlock)...}};
  }

  // Held in a built-in array, so that destruction ends the pools in descending class order,
  // each releasing all of its blocks. Each pool locks for itself; nothing else is shared.
  std::array<CRawObjectPool, kClasses.size()> m_pools =
      MakePools(std::make_index_sequence<kClasses.size()>{});
};

}  // namespace zorvik
