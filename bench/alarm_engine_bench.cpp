// The core library's active-alarm list with 50,000 listed alarms: add, find by key and remove
// by key, next to the floor of the same work on a plain std::unordered_map and std::vector
// without lock or ownership rules, so the figures read as ratios (goal: within 3x).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/corelib/alarm_list.h"
#include "platform/corelib/core_library.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

constexpr int kListed = 50000;

std::u16string KeyOf(int number) { return FormatWide(u"%d:0:0:2", number); }

CAlarmRecord Record(int number) {
  CAlarmRecord record;
  record.Message = u"Tank level high";
  record.Value = number;
  return record;
}

// The floor: owned copies in a vector, their positions by key in a map.
struct Floor {
  std::vector<std::unique_ptr<CAlarmRecord>> items;
  std::unordered_map<std::u16string, CAlarmRecord*> byKey;

  void Add(const std::u16string& key, const CAlarmRecord& record) {
    items.push_back(std::make_unique<CAlarmRecord>(record));
    items.back()->KeyText = key;
    byKey[key] = items.back().get();
  }
  CAlarmRecord* Find(const std::u16string& key) {
    auto found = byKey.find(key);
    return found != byKey.end() ? found->second : nullptr;
  }
  void Remove(const std::u16string& key) {
    auto found = byKey.find(key);
    auto at = std::find_if(items.begin(), items.end(), [&](const auto& item) { return item.get() == found->second; });
    byKey.erase(found);
    items.erase(at);
  }
};

// One step of a list that stays at 50,000: the newest alarm is added and the oldest removed,
// as alarms come and go.
void BM_FloorAddRemove(benchmark::State& state) {
  Floor floor;
  for (int i = 0; i < kListed; ++i) floor.Add(KeyOf(i), Record(i));
  int next = kListed;
  for (auto _ : state) {
    floor.Add(KeyOf(next), Record(next));
    floor.Remove(KeyOf(next - kListed));
    ++next;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FloorAddRemove);

void BM_AlarmListAddRemove(benchmark::State& state) {
  CoreLibrary library;
  for (int i = 0; i < kListed; ++i) ALAddAlarmItem(KeyOf(i), Record(i));
  int next = kListed;
  for (auto _ : state) {
    ALAddAlarmItem(KeyOf(next), Record(next));
    ALRemoveAlarmItemByKey(KeyOf(next - kListed));
    ++next;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AlarmListAddRemove);

void BM_FloorFindByKey(benchmark::State& state) {
  Floor floor;
  std::vector<std::u16string> keys;
  for (int i = 0; i < kListed; ++i) {
    keys.push_back(KeyOf(i));
    floor.Add(keys.back(), Record(i));
  }
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(floor.Find(keys[i++ % keys.size()]));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FloorFindByKey);

void BM_AlarmListFindByKey(benchmark::State& state) {
  CoreLibrary library;
  std::vector<std::u16string> keys;
  for (int i = 0; i < kListed; ++i) {
    keys.push_back(KeyOf(i));
    ALAddAlarmItem(keys.back(), Record(i));
  }
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(ALGetAlarmItemByKey(keys[i++ % keys.size()]));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AlarmListFindByKey);

}  // namespace
}  // namespace zorvik
