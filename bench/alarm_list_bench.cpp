// A text alarm list of 10,000 current alarms ordered by priority. BM_BuildAlarmList counts
// the alarms looked at per second and prints "of_sort": its rate as a share of
// std::stable_sort of the same alarms by the same key in the same run (goal: at least 0.5, a
// build within twice the sort).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "bench_project.h"
#include "platform/corelib/alarm_list.h"
#include "platform/corelib/corelib_tags.h"
#include "remote/client_alarm_list.h"

namespace {

using namespace zorvik;

constexpr int kAlarms = 10000;

struct Engine {
  bench::BenchProject project{u"Level Real\n"};
  Engine() {
    CAlarmRecord alarm;
    DBGetVar(alarm.Key, u"Level");
    alarm.Message = u"Tank level high";
    alarm.Group = 1;
    alarm.Flags.SetTypeBit(2);
    alarm.Flags.SetUnacknowledged(1);
    for (int i = 0; i < kAlarms; ++i) {
      alarm.Flags.SetPriority(static_cast<std::uint32_t>(i * 7919 % 1000));
      alarm.ActivationTime = FileTime{133'000'000'000'000'000ULL + static_cast<std::uint64_t>(i) * 10'000'000};
      ALAddAlarmItem(u"Level", alarm);
    }
  }
};

Engine& Shared() {
  static Engine engine;
  return engine;
}

using Clock = std::chrono::steady_clock;

double SortSeconds() {
  std::vector<const CAlarmRecord*> rows;
  {
    AlarmListLock lock;
    for (int i = 0; i < kAlarms; ++i) rows.push_back(ALGetAlarmItem(i));
  }
  const Clock::time_point start = Clock::now();
  std::stable_sort(rows.begin(), rows.end(), [](const CAlarmRecord* a, const CAlarmRecord* b) {
    return a->Flags.Priority() > b->Flags.Priority();
  });
  benchmark::DoNotOptimize(rows.data());
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_BuildAlarmList(benchmark::State& state) {
  Shared();
  CClientAlarmList list(AlarmListSettings{});
  list.ListId = 1;
  list.PageSize = 20;
  list.PriorityTo = 1023;
  list.SortMode = 1;
  list.DescendingPriority = 1;
  list.ShowHour = list.ShowMinute = list.ShowSecond = 1;
  list.TagNameWidth = 12;
  list.MessageWidth = 30;
  double buildSeconds = 0;
  double sortSeconds = 0;
  for (auto _ : state) {
    list.NeedsRebuild = 1;
    const Clock::time_point start = Clock::now();
    RebuildAlarmList(list);
    buildSeconds += std::chrono::duration<double>(Clock::now() - start).count();
    if (list.ListCount != list.Settings.maxAlarms) state.SkipWithError("the list is not full");
    state.PauseTiming();
    sortSeconds += SortSeconds();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kAlarms);
  if (buildSeconds > 0) state.counters["of_sort"] = sortSeconds / buildSeconds;
}
BENCHMARK(BM_BuildAlarmList)->Unit(benchmark::kMillisecond);

}  // namespace
