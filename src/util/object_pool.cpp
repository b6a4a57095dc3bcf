#include "util/object_pool.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>
#include <vector>

namespace zorvik {

namespace {

// What one thread's stack of free items may hold of one pool, in bytes; a stack always
// holds at least two items and never more than kMaxCachedItems. Small items may fill a longer
// stack within a smaller budget: a driver call takes a text of the same class for each of
// its hundreds of lines and gives them all back after the call, and a stack that holds them
// all keeps the call off the locked list.
constexpr size_t kCacheBudgetBytes = 1024 * 1024;
constexpr int32_t kLargeItemsCached = 32;
constexpr size_t kSmallItemsBudgetBytes = 64 * 1024;
constexpr int32_t kMaxCachedItems = 256;

int32_t CacheCapacityFor(size_t itemSize) {
  const size_t size = std::max<size_t>(itemSize, 1);
  const size_t byBudget = std::clamp<size_t>(kCacheBudgetBytes / size, 2, kLargeItemsCached);
  return static_cast<int32_t>(std::max(byBudget, std::min<size_t>(kSmallItemsBudgetBytes / size, kMaxCachedItems)));
}

// Slot numbers for the threads that use pools: a thread holds one from its first Get or
// Release to its end, and the next thread takes it over (each pool then moves the free items
// it kept for the slot to its list, or a pool short of free items takes them back first).
// Numbers are reused so that the per-pool tables stay small.
class ThreadSlots {
 public:
  // Also numbers the thread's term on the slot, which its caches compare to see a new owner.
  int32_t Acquire(uint64_t& term) {
    std::lock_guard guard(m_lock);
    term = ++m_terms;
    int32_t slot = -1;
    if (!m_returned.empty()) {
      slot = m_returned.back();
      m_returned.pop_back();
    } else if (m_next < CRawObjectPool::kMaxCachingThreads) {
      slot = m_next++;
    }
    if (slot >= 0) m_holders[static_cast<size_t>(slot)] = term;
    return slot;
  }
  void Return(int32_t slot) {
    std::lock_guard guard(m_lock);
    m_returned.push_back(slot);
    m_holders[static_cast<size_t>(slot)] = 0;
  }
  // Whether the thread of `term` no longer holds `slot`: it has ended. The lock orders what it
  // wrote on the slot before it ended before what the caller reads.
  bool HasEnded(int32_t slot, uint64_t term) {
    std::lock_guard guard(m_lock);
    return m_holders[static_cast<size_t>(slot)] != term;
  }

 private:
  std::mutex m_lock;
  std::vector<int32_t> m_returned;
  int32_t m_next = 0;
  uint64_t m_terms = 0;
  // The term of the thread on each slot; 0 while the slot is free.
  uint64_t m_holders[CRawObjectPool::kMaxCachingThreads] = {};
};

ThreadSlots& Slots() {
  // Never destroyed: threads may end after static destruction has begun.
  static ThreadSlots* slots = new ThreadSlots;
  return *slots;
}

constexpr int32_t kSlotNotAssigned = -2;
constexpr int32_t kNoSlot = -1;

// Plain, so that they stay readable during thread exit after t_slotOwner has gone.
thread_local int32_t t_slot = kSlotNotAssigned;
thread_local uint64_t t_slotTerm = 0;

struct SlotOwner {
  bool holds = false;
  ~SlotOwner() {
    if (holds && t_slot >= 0) Slots().Return(t_slot);
    t_slot = kNoSlot;  // a pool used later in this thread's exit goes to the locked list
  }
};
thread_local SlotOwner t_slotOwner;

int32_t ThisThreadSlot() {
  if (t_slot == kSlotNotAssigned) [[unlikely]] {
    t_slot = Slots().Acquire(t_slotTerm);
    t_slotOwner.holds = true;
  }
  return t_slot;
}

}  // namespace

// Written and read only by the thread on its slot; the count is atomic so that RemoveAll and
// the counters may look at it from another thread.
struct alignas(64) CRawObjectPool::ThreadCache {
  std::atomic<int32_t> count{0};
  // A thread that only releases (a worker finishing what another thread got) keeps no stack:
  // its items would sit there while the getting thread grows the pool.
  bool gets = false;
  uint64_t term = 0;  // of the thread that owns the slot
  void* items[kMaxCachedItems];  // the most recently released last
};

CRawObjectPool::CRawObjectPool(size_t itemSize, int32_t itemsPerBlock, bool zeroOnRelease)
    : CRawObjectPool(itemSize, __STDCPP_DEFAULT_NEW_ALIGNMENT__, itemsPerBlock, zeroOnRelease,
                     {nullptr, nullptr}) {}

CRawObjectPool::CRawObjectPool(size_t itemSize, size_t itemAlign, int32_t itemsPerBlock,
                               bool zeroOnRelease, ElementOps ops)
    : m_itemSize(itemSize),
      m_itemAlign(itemAlign),
      m_itemsPerBlock(itemsPerBlock),
      m_zeroOnRelease(zeroOnRelease),
      m_ops(ops),
      m_cacheCapacity(CacheCapacityFor(itemSize)),
      m_freeList(itemsPerBlock),
      m_blockList(CSentinelPtrList::kDefaultNodeBlockSize) {
  if (itemSize == 0 || itemsPerBlock < 1) {
    throw std::invalid_argument("object pool: item size and items per block must be positive");
  }
  m_caches = std::make_unique<std::atomic<ThreadCache*>[]>(kMaxCachingThreads);
}

CRawObjectPool::~CRawObjectPool() {
  RemoveAll();
  for (int32_t slot = 0; slot < kMaxCachingThreads; ++slot) {
    delete m_caches[static_cast<size_t>(slot)].load(std::memory_order_acquire);
  }
}

CRawObjectPool::ThreadCache* CRawObjectPool::CacheOfThisThread() {
  const int32_t slot = ThisThreadSlot();
  if (slot < 0) return nullptr;
  std::atomic<ThreadCache*>& entry = m_caches[static_cast<size_t>(slot)];
  ThreadCache* cache = entry.load(std::memory_order_relaxed);
  if (cache == nullptr) [[unlikely]] {
    cache = new ThreadCache;
    cache->term = t_slotTerm;
    entry.store(cache, std::memory_order_release);
  }
  if (cache->term != t_slotTerm) [[unlikely]] {
    TakeOverCache(*cache);
  }
  return cache;
}

// What the slot's last owner kept goes to the list, where every thread finds it, and the new
// owner starts as one that only releases: a worker finishing another thread's items must not
// keep them on a stack because the thread before it on the slot was a getting one.
void CRawObjectPool::TakeOverCache(ThreadCache& cache) {
  std::lock_guard guard(m_lock);
  int32_t count = cache.count.load(std::memory_order_relaxed);
  for (; count > 0; --count) {
    m_freeList.AddHead(cache.items[static_cast<size_t>(count - 1)]);
    cache.count.store(count - 1, std::memory_order_relaxed);
  }
  cache.gets = false;
  cache.term = t_slotTerm;
}

void CRawObjectPool::FreeBlock(void* block) noexcept {
  if (m_ops.destroy != nullptr) {
    m_ops.destroy(block, m_itemsPerBlock);
  }
  ::operator delete(block, std::align_val_t{m_itemAlign});
}

void CRawObjectPool::Grow() {
  auto* block = static_cast<std::byte*>(
      ::operator new(m_itemSize * static_cast<size_t>(m_itemsPerBlock), std::align_val_t{m_itemAlign}));
  if (m_ops.construct != nullptr) {
    try {
      m_ops.construct(block, m_itemsPerBlock);
    } catch (...) {
      ::operator delete(block, std::align_val_t{m_itemAlign});
      throw;
    }
  }
  // The block is owned by the block list before any of its items is offered, so a failure
  // while filling the free list leaves no pointer to freed memory behind.
  try {
    m_blockList.AddTail(block);
  } catch (...) {
    FreeBlock(block);
    throw;
  }
  for (int32_t i = 0; i < m_itemsPerBlock; ++i) {
    m_freeList.AddTail(block + m_itemSize * static_cast<size_t>(i));
  }
}

void* CRawObjectPool::Get() {
  ThreadCache* cache = CacheOfThisThread();
  if (cache != nullptr) {
    cache->gets = true;
    const int32_t count = cache->count.load(std::memory_order_relaxed);
    if (count > 0) {
      cache->count.store(count - 1, std::memory_order_relaxed);
      return cache->items[static_cast<size_t>(count - 1)];
    }
  }
  return GetFromList(cache);
}

void* CRawObjectPool::GetFromList(ThreadCache* cache) {
  std::lock_guard guard(m_lock);
  if (m_freeList.GetCount() <= 1) {
    // Threads that ended left their stacks on their slots. A slot's next thread takes them
    // over only once it uses this pool, and a task started anew mostly runs on another slot:
    // unreclaimed, every start of it would grow the pool by what the last run kept.
    for (int32_t slot = 0; slot < kMaxCachingThreads; ++slot) {
      ThreadCache* left = m_caches[static_cast<size_t>(slot)].load(std::memory_order_acquire);
      if (left == nullptr || left->count.load(std::memory_order_relaxed) == 0 || !Slots().HasEnded(slot, left->term)) {
        continue;
      }
      // A new thread on the slot takes the stack over under this lock, so it waits for this.
      for (int32_t count = left->count.load(std::memory_order_relaxed); count > 0; --count) {
        m_freeList.AddHead(left->items[static_cast<size_t>(count - 1)]);
        left->count.store(count - 1, std::memory_order_relaxed);
      }
    }
  }
  if (m_freeList.GetCount() <= 1) {
    Grow();
  }
  void* item = m_freeList.RemoveFirst();
  if (cache != nullptr) {
    // The next items of the list follow into the (empty) stack so that they come out in
    // list order: a fresh block still hands out its items in address order.
    const int32_t take = std::min(m_cacheCapacity / 2, m_freeList.GetCount() - 1);
    for (int32_t i = take - 1; i >= 0; --i) {
      cache->items[static_cast<size_t>(i)] = m_freeList.RemoveFirst();
    }
    cache->count.store(std::max(take, 0), std::memory_order_relaxed);
  }
  return item;
}

void CRawObjectPool::Release(void* item) {
  if (item == nullptr) {
    return;
  }
  if (m_zeroOnRelease) {
    std::memset(item, 0, m_itemSize);
  }
  ThreadCache* cache = CacheOfThisThread();
  if (cache != nullptr && !cache->gets) {
    cache = nullptr;
  }
  if (cache != nullptr) {
    const int32_t count = cache->count.load(std::memory_order_relaxed);
    if (count < m_cacheCapacity) {
      cache->items[static_cast<size_t>(count)] = item;
      cache->count.store(count + 1, std::memory_order_relaxed);
      return;
    }
  }
  ReleaseToList(cache, item);
}

void CRawObjectPool::ReleaseToList(ThreadCache* cache, void* item) {
  std::lock_guard guard(m_lock);
  if (cache == nullptr) {
    m_freeList.AddHead(item);
    return;
  }
  // The full stack hands its older half to the list, which keeps the most recent items on
  // this thread; a node allocation that fails keeps whatever has not moved yet.
  void** items = cache->items;
  const int32_t count = cache->count.load(std::memory_order_relaxed);
  const int32_t spill = std::max(count / 2, 1);
  int32_t moved = 0;
  const auto keepRest = [&] {
    std::copy(items + moved, items + count, items);
    cache->count.store(count - moved, std::memory_order_relaxed);
  };
  try {
    for (; moved < spill; ++moved) {
      m_freeList.AddHead(items[moved]);
    }
  } catch (...) {
    keepRest();
    throw;
  }
  keepRest();
  const int32_t left = count - moved;
  items[left] = item;
  cache->count.store(left + 1, std::memory_order_relaxed);
}

void CRawObjectPool::RemoveAll() {
  std::lock_guard guard(m_lock);
  for (int32_t slot = 0; slot < kMaxCachingThreads; ++slot) {
    if (ThreadCache* cache = m_caches[static_cast<size_t>(slot)].load(std::memory_order_acquire)) {
      cache->count.store(0, std::memory_order_relaxed);
    }
  }
  m_freeList.TrimToHead();
  for (auto* node = m_blockList.GetFirst(); node != nullptr; node = node->Next()) {
    FreeBlock(node->Data());
  }
  m_blockList.TrimToHead();
}

int32_t CRawObjectPool::GetFreeListCount() const {
  std::lock_guard guard(m_lock);
  int32_t count = m_freeList.GetCount();
  for (int32_t slot = 0; slot < kMaxCachingThreads; ++slot) {
    if (const ThreadCache* cache = m_caches[static_cast<size_t>(slot)].load(std::memory_order_acquire)) {
      count += cache->count.load(std::memory_order_relaxed);
    }
  }
  return count;
}

int32_t CRawObjectPool::GetBlockListCount() const {
  std::lock_guard guard(m_lock);
  return m_blockList.GetCount();
}

}  // namespace zorvik
