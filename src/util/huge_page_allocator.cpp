#include "util/huge_page_allocator.h"

#include <sys/mman.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace zorvik {
namespace {

constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

std::size_t MappedBytes(std::size_t bytes) { return (bytes + kHugePageBytes - 1) & ~(kHugePageBytes - 1); }

}  // namespace

void* AllocateHugePageBlock(std::size_t bytes) {
  const std::size_t mapped = MappedBytes(bytes);
  if (mapped < bytes) throw std::bad_alloc();
  void* block = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) throw std::bad_alloc();
  ::madvise(block, mapped, MADV_HUGEPAGE);
#if defined(__SANITIZE_ADDRESS__)
  // The leak checker does not look into mappings of our own: what the block points to is held.
  __lsan_register_root_region(block, mapped);
#endif
  return block;
}

void FreeHugePageBlock(void* block, std::size_t bytes) noexcept {
  if (!block) return;
  const std::size_t mapped = MappedBytes(bytes);
#if defined(__SANITIZE_ADDRESS__)
  __lsan_unregister_root_region(block, mapped);
#endif
  ::munmap(block, mapped);
}

}  // namespace zorvik
