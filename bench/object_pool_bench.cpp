// Object pool against new/delete: each iteration takes a batch of objects and gives them
// back, from 1 to 8 threads sharing one pool.
#include <benchmark/benchmark.h>

#include <array>

#include "util/object_pool.h"

namespace {

// Each thread holds its whole batch before giving any back, so at 8 threads up to 64 items are out
// of the shared pool at once.
constexpr size_t kBatch = 8;

struct Item {
  int64_t words[8] = {};
};

// Built on the first call, which C++ guards against racing threads, and kept until the program
// ends, so runs with different thread counts use the same pool.
zorvik::CObjectPool<Item>& SharedPool() {
  static zorvik::CObjectPool<Item> pool;
  return pool;
}

struct Pooled {
  static Item* Get() { return SharedPool().Get(); }
  static void Release(Item* item) { SharedPool().Release(item); }
};

struct Heap {
  // The initializer zeroes all 64 bytes of words on every call, and that is part of this side's
  // cost.
  static Item* Get() { return new Item(); }
  static void Release(Item* item) { delete item; }
};

template <class Source>
void BM_GetRelease(benchmark::State& state) {
  std::array<Item*, kBatch> items{};
  for (auto _ : state) {
    for (Item*& item : items) {
      item = Source::Get();
      benchmark::DoNotOptimize(item);
    }
    for (Item* item : items) {
      Source::Release(item);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kBatch));
}

BENCHMARK_TEMPLATE(BM_GetRelease, Pooled)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK_TEMPLATE(BM_GetRelease, Heap)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

}  // namespace
