/*
 * Hands out heap blocks with a hidden header in front, and counts the blocks and bytes alive. The
 * CoTaskMem functions pass to one TaskAllocator, whose Alloc writes the header and whose Realloc
 * and Free check its mark before they resize or release the block. The two atomic counters change
 * only when an operation succeeds, so a caller can compare them before and after a piece of work.
 */
#include "platform/com/task_memory.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "util/diagnostic_log.h"

namespace zorvik {

namespace {
// Before each block: its size and a mark that says it is one of ours.
struct alignas(std::max_align_t) BlockHeader {
  // The struct's alignment carries over to its size, so the block behind the header suits any
  // ordinary type.
  std::size_t size;
  std::uint64_t mark;
};
constexpr std::uint64_t kLiveMark = 0x544153'4B4D454DULL;  // "TASKMEM"
constexpr std::uint64_t kFreedMark = 0;

std::atomic<std::size_t> g_blocks{0};
std::atomic<std::size_t> g_bytes{0};

BlockHeader* HeaderOf(void* block) { return static_cast<BlockHeader*>(block) - 1; }

// Reads the bytes just before `block`, so these must be readable even for a pointer that turns out
// to be foreign.
bool IsOurs(void* block) { return block != nullptr && HeaderOf(block)->mark == kLiveMark; }

class TaskAllocator final : public IMalloc {
 public:
  HRESULT QueryInterface(const IID& iid, void** object) override {
    if (object == nullptr) return kEPointer;
    *object = (iid == kIidIUnknown || iid == kIidIMalloc) ? this : nullptr;
    return *object != nullptr ? kSOk : kENoInterface;
  }
  // The allocator lives as long as the process.
  std::uint32_t AddRef() override { return 2; }
  std::uint32_t Release() override { return 1; }

  void* Alloc(std::size_t size) override {
    // The limit also keeps the sum of header and size from overflowing. Size 0 passes and gives a
    // real block, counted as one block of 0 bytes.
    if (size > kMaxTaskBlock) return nullptr;
    auto* header = static_cast<BlockHeader*>(std::malloc(sizeof(BlockHeader) + size));
    if (header == nullptr) return nullptr;
    header->size = size;
    header->mark = kLiveMark;
    ++g_blocks;
    g_bytes += size;
    return header + 1;
  }

  void* Realloc(void* block, std::size_t size) override {
    if (block == nullptr) return Alloc(size);
    if (size == 0) {
      Free(block);
      return nullptr;
    }
    if (size > kMaxTaskBlock) return nullptr;
    if (!IsOurs(block)) {
      LogLine(LogLevel::Error, u"CoTaskMemRealloc: the block was not allocated as task memory");
      return nullptr;
    }
    const std::size_t old = HeaderOf(block)->size;
    // The header moves with the content, so the mark stays valid. When realloc fails, the old
    // block stays in place and the counters have not been touched yet.
    auto* header = static_cast<BlockHeader*>(std::realloc(HeaderOf(block), sizeof(BlockHeader) + size));
    if (header == nullptr) return nullptr;
    header->size = size;
    g_bytes += size;
    g_bytes -= old;
    return header + 1;
  }

  void Free(void* block) override {
    if (block == nullptr) return;
    if (!IsOurs(block)) {
      LogLine(LogLevel::Error, u"CoTaskMemFree: the block was not allocated as task memory, or was freed before");
      return;
    }
    BlockHeader* header = HeaderOf(block);
    header->mark = kFreedMark;
    --g_blocks;
    g_bytes -= header->size;
    std::free(header);
  }

  std::size_t GetSize(void* block) override { return IsOurs(block) ? HeaderOf(block)->size : static_cast<std::size_t>(-1); }
  int DidAlloc(void* block) override {
    if (block == nullptr) return -1;
    return IsOurs(block) ? 1 : 0;
  }
  void HeapMinimize() override {}
};

TaskAllocator& Allocator() {
  // Built on first use, so that static initializers elsewhere can already allocate.
  static TaskAllocator allocator;
  return allocator;
}
}  // namespace

void* CoTaskMemAlloc(std::size_t size) { return Allocator().Alloc(size); }
void* CoTaskMemRealloc(void* block, std::size_t size) { return Allocator().Realloc(block, size); }
void CoTaskMemFree(void* block) { Allocator().Free(block); }

HRESULT CoGetMalloc(std::uint32_t memoryContext, IMalloc** allocator) {
  if (allocator == nullptr) return kEPointer;
  *allocator = nullptr;
  if (memoryContext != 1) return kEInvalidArg;
  *allocator = &Allocator();
  return kSOk;
}

std::size_t TaskMemoryLiveBlocks() { return g_blocks.load(); }
std::size_t TaskMemoryLiveBytes() { return g_bytes.load(); }

}  // namespace zorvik
