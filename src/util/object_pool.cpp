#include "util/object_pool.h"

#include <cstring>
#include <new>
#include <stdexcept>

namespace zorvik {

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
      m_freeList(itemsPerBlock),
      m_blockList(CSentinelPtrList::kDefaultNodeBlockSize) {
  if (itemSize == 0 || itemsPerBlock < 1) {
    throw std::invalid_argument("object pool: item size and items per block must be positive");
  }
}

CRawObjectPool::~CRawObjectPool() { RemoveAll(); }

std::unique_lock<std::mutex> CRawObjectPool::Lock() const {
  std::unique_lock<std::mutex> lock(m_lock, std::defer_lock);
  if (m_lockFlag != 0) {
    lock.lock();
  }
  return lock;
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
  auto lock = Lock();
  if (m_freeList.GetCount() <= 1) {
    Grow();
  }
  return m_freeList.RemoveFirst();
}

void CRawObjectPool::Release(void* item) {
  if (item == nullptr) {
    return;
  }
  if (m_zeroOnRelease) {
    std::memset(item, 0, m_itemSize);
  }
  auto lock = Lock();
  m_freeList.AddHead(item);
}

void CRawObjectPool::RemoveAll() {
  auto lock = Lock();
  m_freeList.TrimToHead();
  for (auto* node = m_blockList.GetFirst(); node != nullptr; node = node->Next()) {
    FreeBlock(node->Data());
  }
  m_blockList.TrimToHead();
}

int32_t CRawObjectPool::GetFreeListCount() const {
  auto lock = Lock();
  return m_freeList.GetCount();
}

int32_t CRawObjectPool::GetBlockListCount() const {
  auto lock = Lock();
  return m_blockList.GetCount();
}

}  // namespace zorvik
