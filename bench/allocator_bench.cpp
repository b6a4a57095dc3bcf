// Size-class allocator against the C heap: each iteration takes a batch of blocks of one size
// and gives them back, from 1 to 8 threads sharing one allocator.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdlib>

#include "util/size_class_allocator.h"

namespace {

constexpr size_t kBatch = 8;

zorvik::CSizeClassAllocator& SharedAllocator() {
  static zorvik::CSizeClassAllocator allocator;
  return allocator;
}

struct SizeClassHeap {
  static void* Alloc(int32_t n) { return SharedAllocator().Alloc(n); }
  static void Free(void* p) { SharedAllocator().Free(p); }
};

struct CHeap {
  static void* Alloc(int32_t n) { return std::malloc(static_cast<size_t>(n)); }
  static void Free(void* p) { std::free(p); }
};

template <class Heap>
void BM_AllocFree(benchmark::State& state) {
  const auto n = static_cast<int32_t>(state.range(0));
  std::array<void*, kBatch> blocks{};
  for (auto _ : state) {
    for (void*& block : blocks) {
      block = Heap::Alloc(n);
      benchmark::DoNotOptimize(block);
    }
    for (void* block : blocks) {
      Heap::Free(block);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kBatch));
}

void Sizes(benchmark::internal::Benchmark* bench) {
  for (int64_t n : {8, 100, 1000, 8000, 60000}) {
    bench->Arg(n);
  }
  bench->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();
}

BENCHMARK_TEMPLATE(BM_AllocFree, SizeClassHeap)->Apply(Sizes);
BENCHMARK_TEMPLATE(BM_AllocFree, CHeap)->Apply(Sizes);

}  // namespace
