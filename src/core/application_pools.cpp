#include "core/application_pools.h"

namespace zorvik {

// One function holds them all so that they are made and destroyed in one order.
namespace {
struct ApplicationPools {
  CSizeClassAllocator allocator;
  CObjectPool<std::u16string> strings;
  CObjectPool<CSheetCellValue> cellValues;
  CriticalSection taskLock;
};

ApplicationPools& Pools() {
  static ApplicationPools pools;
  return pools;
}
}  // namespace

CSizeClassAllocator& ApplicationAllocator() { return Pools().allocator; }
CObjectPool<std::u16string>& ApplicationStringPool() { return Pools().strings; }
CObjectPool<CSheetCellValue>& ApplicationCellValuePool() { return Pools().cellValues; }
CriticalSection& ApplicationTaskLock() { return Pools().taskLock; }

}  // namespace zorvik
