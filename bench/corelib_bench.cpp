// The core library's tag writes, tag-change posts, queues and lookups, next to the physical
// floor (a double stored into a preallocated array), so the figures read as ratios.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "platform/corelib/core_library.h"
#include "platform/corelib/corelib_queues.h"
#include "platform/corelib/corelib_tags.h"
#include "platform/corelib/spin_lock.h"
#include "platform/corelib/tag_list.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

constexpr int kElements = 1024;  // Values[0] .. Values[1023]
constexpr int kPerThread = 64;   // tags each writer thread owns in the distinct-tags runs

struct Setup {
  CoreLibrary library;
  std::vector<TagAddressKey> keys;
  int writer = -1;
  std::vector<int> listeners;

  Setup() {
    library.LoadTagList(ParseTagList(u"class Motor\nMotor.Speed Real\nMotor.Running Boolean\n"
                                     u"Values Real[1023]\nPumps Motor[100]\n"));
    TagAddressKey key;
    DBGetVar(key, u"Values");
    for (int i = 0; i < kElements; ++i) {
      key.index = static_cast<std::int16_t>(-i);
      keys.push_back(key);
    }
    writer = CVTaskInit(u"WRITER", 0, 0);
    for (int i = 0; i < 10; ++i) listeners.push_back(CVTaskInit(u"LISTENER", 0, 0));
  }
};

Setup& Shared() {
  static Setup setup;
  return setup;
}

void BM_RawArrayFloor(benchmark::State& state) {
  std::vector<double> values(kElements);
  double value = 0;
  std::size_t i = 0;
  for (auto _ : state) {
    values[i++ & (kElements - 1)] = value;
    value += 1;
    benchmark::ClobberMemory();
  }
  benchmark::DoNotOptimize(values.data());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawArrayFloor);

// The same store made thread-safe with the cheapest lock: what any write that other threads
// may race with pays at least (one atomic exchange).
void BM_LockedStoreFloor(benchmark::State& state) {
  std::vector<double> values(kElements);
  SpinLock lock;
  double value = 0;
  std::size_t i = 0;
  for (auto _ : state) {
    std::lock_guard guard(lock);
    values[i++ & (kElements - 1)] = value;
    value += 1;
  }
  benchmark::DoNotOptimize(values.data());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LockedStoreFloor);

// Value, quality and time stamp, with change detection; range(0) armed listeners per tag.
void BM_TagWrite(benchmark::State& state) {
  Setup& setup = Shared();
  const int listeners = static_cast<int>(state.range(0));
  std::vector<TaskMessage> records(static_cast<std::size_t>(listeners));
  for (int l = 0; l < listeners; ++l) {
    CVMakeMessage(records[l], setup.listeners[l], 1024, 0, l, 999, 0);
    for (const TagAddressKey& key : setup.keys) CVPrepareEvent(1, key, records[l], 0);
  }
  const FileTime stamp = GetSystemTimeAsFileTime();
  double value = 1;
  std::size_t i = 0;
  for (auto _ : state) {
    CVWriteDoubleEx(setup.keys[i & (kElements - 1)], value, kQualityGood, stamp, setup.writer);
    value += 1;
    // The listeners' tasks would take these on their cycle; keep the queues short.
    if ((++i & (kElements - 1)) == 0)
      for (int l = 0; l < listeners; ++l) CVCleanMessageQueue(setup.listeners[l]);
  }
  for (int l = 0; l < listeners; ++l) {
    for (const TagAddressKey& key : setup.keys) CVPrepareEvent(0, key, records[l], 0);
    CVCleanMessageQueue(setup.listeners[l]);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TagWrite)->Arg(0)->Arg(1)->Arg(10);

// A plain write, which stamps each change with the time itself.
void BM_TagWriteStamped(benchmark::State& state) {
  Setup& setup = Shared();
  double value = 1;
  std::size_t i = 0;
  for (auto _ : state) {
    CVWriteDouble(setup.keys[i++ & (kElements - 1)], value, setup.writer);
    value += 1;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TagWriteStamped);

// range(0) 1: each thread writes its own tags; 0: all threads write the same tags.
void BM_TagWriteThreads(benchmark::State& state) {
  Setup& setup = Shared();
  const bool distinct = state.range(0) != 0;
  const std::size_t base = distinct ? static_cast<std::size_t>(state.thread_index()) * kPerThread * 2 : 0;
  const FileTime stamp = GetSystemTimeAsFileTime();
  double value = state.thread_index() * 1e9;
  std::size_t i = 0;
  for (auto _ : state) {
    CVWriteDoubleEx(setup.keys[base + (i++ & (kPerThread - 1))], value, kQualityGood, stamp,
                    setup.writer);
    value += 1;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TagWriteThreads)->ArgName("distinct")->Arg(1)->Arg(0)->Threads(1)->Threads(2)->Threads(8)->UseRealTime();

void BM_PostAndGetMessage(benchmark::State& state) {
  Setup& setup = Shared();
  TaskMessage message, taken;
  CVMakeMessage(message, setup.writer, 1024, 1, 2, 999, 0);
  for (auto _ : state) {
    CVGenerateMessage(message, setup.writer);
    CVGetMessage(taken, setup.writer);
    benchmark::DoNotOptimize(taken);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PostAndGetMessage);

void BM_DBGetVar(benchmark::State& state) {
  Shared();
  const std::u16string names[] = {u"Values[517]", u"Pumps[42].Speed", u"BlinkSlow"};
  TagAddressKey key;
  std::size_t i = 0;
  for (auto _ : state) {
    DBGetVar(key, names[i++ % 3]);
    benchmark::DoNotOptimize(key);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DBGetVar);

// A tag list of plain tags parsed: per tag, a list of 60,000 costs what one of 1,000 costs
// when the parse is linear; the small list is the floor. A list holds at most 65,535 tags.
// The names are of one length in every list, so that both sizes store them alike.
void BM_ParsePlainTagList(benchmark::State& state) {
  std::u16string text;
  for (std::int64_t i = 0; i < state.range(0); ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "Tag%06lld", static_cast<long long>(i));
    text += Utf8ToUtf16(name) + u" Real\n";
  }
  for (auto _ : state) {
    const TagListSpec spec = ParseTagList(text);
    if (spec.tags.size() != static_cast<std::size_t>(state.range(0))) state.SkipWithError("a tag is missing");
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ParsePlainTagList)->Arg(1000)->Arg(60000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zorvik
