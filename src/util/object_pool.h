// Pools of fixed-size items for objects the run-time creates and drops at a high rate.
// Items are made a block at a time, handed out one by one and given back to a free list;
// nothing goes back to the heap until the pool is emptied or destroyed. A fresh block hands
// out its items in address order; on one thread, released items come back most recently
// released first.
//
// Any thread may get and release. Each thread keeps a small stack of free items per pool in
// front of the locked free list, so threads that share a pool do not meet on its lock in
// steady use; the stack trades items with the free list in batches. An item may be released
// on another thread than the one that got it; a thread that has never got an item of a pool
// releases straight to its list, so that the getting thread finds the items again. A thread
// that ends leaves its stack to the next thread that uses the pool on its slot, which hands
// the items to the list.
#pragma once

#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "util/sentinel_ptr_list.h"

namespace zorvik {

// Pool of raw items of a size known at run time (the allocator's classes, plain records).
// It is also the core that CObjectPool<T> builds on.
class CRawObjectPool {
 public:
  static constexpr int32_t kDefaultItemsPerBlock = 10;

  // zeroOnRelease: every released item has all its bytes zeroed before it is pushed back.
  // Throws std::invalid_argument for an item size of 0 or fewer than 1 item per block.
  explicit CRawObjectPool(size_t itemSize, int32_t itemsPerBlock = kDefaultItemsPerBlock,
                          bool zeroOnRelease = false);
  ~CRawObjectPool();
  CRawObjectPool(const CRawObjectPool&) = delete;
  CRawObjectPool& operator=(const CRawObjectPool&) = delete;

  // Grows by one block when no item is free; throws std::bad_alloc when the heap is exhausted.
  void* Get();
  // A null item is ignored.
  void Release(void* item);
  // Destroys every block, items still handed out included: callers must have released them
  // and no other thread may use the pool meanwhile.
  void RemoveAll();

  size_t GetItemSize() const { return m_itemSize; }
  int32_t GetItemsPerBlock() const { return m_itemsPerBlock; }
  // Node counts of the two lists, the dummy included (0 before the first use). The free
  // items the threads keep in front of the list count as nodes of it.
  int32_t GetFreeListCount() const;
  int32_t GetBlockListCount() const;

  // This many threads at once keep their own free items; further ones use the locked list.
  static constexpr int32_t kMaxCachingThreads = 128;

 protected:
  // How the items of a block are brought to life and ended; null for plain bytes.
  struct ElementOps {
    // Constructs count items; on an exception it leaves none of them constructed.
    void (*construct)(void* block, int32_t count);
    void (*destroy)(void* block, int32_t count) noexcept;
  };

  CRawObjectPool(size_t itemSize, size_t itemAlign, int32_t itemsPerBlock, bool zeroOnRelease,
                 ElementOps ops);

 private:
  struct ThreadCache;

  ThreadCache* CacheOfThisThread();
  void TakeOverCache(ThreadCache& cache);
  void* GetFromList(ThreadCache* cache);
  void ReleaseToList(ThreadCache* cache, void* item);
  void Grow();
  void FreeBlock(void* block) noexcept;

  const size_t m_itemSize;
  const size_t m_itemAlign;
  const int32_t m_itemsPerBlock;
  const bool m_zeroOnRelease;
  const ElementOps m_ops;
  // Free items a thread may keep; half of it moves between its stack and the list at once.
  const int32_t m_cacheCapacity;
  CSentinelPtrList m_freeList;
  CSentinelPtrList m_blockList;
  // Element constructors and destructors run under it and must not use their own pool;
  // nothing else re-enters, so a plain mutex does.
  mutable std::mutex m_lock;
  // One stack per thread slot, made by the thread that first uses the pool on that slot.
  std::unique_ptr<std::atomic<ThreadCache*>[]> m_caches;
};

// True when a ResetPooledObject overload for T is found by argument-dependent lookup; the pool
// then calls it on every released object, outside its lock, before the object goes back.
template <class T>
concept PoolResettable = requires(T& object) { ResetPooledObject(object); };

template <std::default_initializable T>
class CObjectPool : private CRawObjectPool {
 public:
  explicit CObjectPool(int32_t itemsPerBlock = kDefaultItemsPerBlock)
      : CRawObjectPool(sizeof(T), alignof(T), itemsPerBlock, false,
                       {&ConstructBlock, &DestroyBlock}) {}

  // An object in the state it was released in; a fresh one is value-initialised.
  T* Get() { return static_cast<T*>(CRawObjectPool::Get()); }

  void Release(T* object) {
    if (object == nullptr) {
      return;
    }
    if constexpr (PoolResettable<T>) {
      ResetPooledObject(*object);
    }
    CRawObjectPool::Release(object);
  }

  using CRawObjectPool::GetBlockListCount;
  using CRawObjectPool::GetFreeListCount;
  using CRawObjectPool::GetItemsPerBlock;
  using CRawObjectPool::RemoveAll;

 private:
  static void ConstructBlock(void* block, int32_t count) {
    std::uninitialized_value_construct_n(static_cast<T*>(block), count);
  }
  static void DestroyBlock(void* block, int32_t count) noexcept {
    std::destroy_n(static_cast<T*>(block), count);
  }
};

}  // namespace zorvik
