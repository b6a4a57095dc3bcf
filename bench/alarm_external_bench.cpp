// External alarms merged by the alarm task with about 10,000 keys listed: 15,000 keys step
// through activation, acknowledgement and normalization (which takes the item out of the
// list) a third of them out of step with the next, each report newer than the last, queued
// with ALEnqueueExternalAlarm and merged 50 per cycle, history in day files (format 0) that
// are flushed to the disk at most once a second. The floor updates a plain
// std::unordered_map with the same records the way the list takes them (an inactive and acknowledged alarm leaves it), so
// the figures read as ratios (goal: within 10x of the floor). The merge runs
// once more without history (Destination=0), which shows the share of the day files.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "alarms/alarm_task.h"
#include "bench_project.h"
#include "platform/corelib/alarm_event_engine.h"
#include "platform/corelib/corelib.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

constexpr int kKeys = 15000;
constexpr std::uint64_t kBase = 134143722000000000ULL;  // 31 January 2026, 22:30 UTC

// The reports: record i is the (i / kKeys)-th report of key i % kKeys, whose state steps
// activation, acknowledgement, normalization from a start of its own.
class Reports {
 public:
  Reports() {
    TagAddressKey tag;
    DBGetVar(tag, u"Pump");
    for (int k = 0; k < kKeys; ++k) {
      CAlarmRecord& record = m_records.emplace_back();
      record.Key = tag;
      record.KeyText = FormatWide(u"PLC%d.Fault%d", k % 16, k);
      record.Flags.SetAckRequired(1);
      record.Flags.SetTypeBit(1);
      record.Flags.SetPriority(static_cast<std::uint32_t>(k % 100));
      record.Group = 1;
      record.Message = FormatWide(u"Fault %d of the device", k);
      record.SetStation(u"PLC");
      record.SourceKind = kAlarmSourceDriver;
    }
  }
  const CAlarmRecord& Next() {
    const std::uint64_t n = m_next++;
    CAlarmRecord& record = m_records[n % kKeys];
    const int state = static_cast<int>((n / kKeys + n % 3) % 3);
    record.Flags.SetActive(state != 2 ? 1 : 0);
    record.Flags.SetUnacknowledged(state == 0 ? 1 : 0);
    record.ActivationTime = FileTime{kBase + n * 10'000};
    record.Value = static_cast<double>(n % 1000);
    return record;
  }

 private:
  std::vector<CAlarmRecord> m_records;
  std::uint64_t m_next = 0;
};

// The day-file history format (0) is the default.
struct Project {
  Project() {
    std::filesystem::create_directories(base.root / "project" / "Config");
    std::ofstream(base.root / "project" / "Config" / "alarm001.alr", std::ios::binary)
        << "Bench\r\nalarm\r\n0\r\n0\r\nSTanks\r\nR0\r\nR1\r\nR1\r\nR0\r\nR1\r\nR1\r\n;\r\n";
    base.library.Alarms().External().SetCapacity(CAlarmTask::kExternalAlarmsPerCycle);
    task.Start(false, false);
    task.ReadSettings();
  }
  ~Project() { task.Finish(); }

  bench::BenchProject base{u"Pump Real\r\n"};
  CAlarmTask task;
};

Project& TheProject() {
  static Project project;
  return project;
}

// Merges queued reports, a cycle's worth at a time.
void MergeCycle(Project& project) {
  project.task.ProcessExternalAlarms();
  project.task.EndHistoryCycle();
}

// Argument: 1 the day files, 0 no history.
void BM_ExternalAlarmMerge(benchmark::State& state) {
  Project& project = TheProject();
  APSetStr(u"History", u"Destination", state.range(0) != 0 ? u"1" : u"0");
  static Reports reports;
  static const bool warmed = [&] {
    // Two rounds first: every key has been through each state once, about 10,000 are listed.
    for (int i = 0; i < 2 * kKeys; ++i) {
      ALEnqueueExternalAlarm(reports.Next());
      if ((i + 1) % CAlarmTask::kExternalAlarmsPerCycle == 0) MergeCycle(project);
    }
    return true;
  }();
  benchmark::DoNotOptimize(warmed);
  const int listedBefore = ALGetListAlarmSize();
  int queued = 0;
  for (auto _ : state) {
    ALEnqueueExternalAlarm(reports.Next());
    if (++queued == CAlarmTask::kExternalAlarmsPerCycle) {
      MergeCycle(project);
      queued = 0;
    }
  }
  MergeCycle(project);
  if (project.base.library.Alarms().External().Drops() != 0) state.SkipWithError("records were dropped");
  state.counters["listed"] = static_cast<double>(listedBefore);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ExternalAlarmMerge)->Arg(1)->Arg(0);

void BM_UnorderedMapFloor(benchmark::State& state) {
  TheProject();  // the tag of the records
  Reports reports;
  std::unordered_map<std::u16string, CAlarmRecord> items;
  const auto update = [&items](const CAlarmRecord& record) {
    std::u16string key(record.KeyText.view());
    if (record.Flags.Active() == 0 && record.Flags.Unacknowledged() == 0) {
      items.erase(key);
      return;
    }
    CAlarmRecord& item = items[std::move(key)];
    item = record;
    benchmark::DoNotOptimize(item);
  };
  for (int i = 0; i < 2 * kKeys; ++i) update(reports.Next());
  const auto listedBefore = static_cast<double>(items.size());
  for (auto _ : state) update(reports.Next());
  state.counters["listed"] = listedBefore;
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UnorderedMapFloor);

}  // namespace
}  // namespace zorvik
