// Current-alarm lists of remote clients. BM_RemoteAlarmLists holds 10,000 alarms in the
// engine and 50 loopback viewers, each with a current-alarm list, on the real server task and
// its workers; each iteration changes the engine once and waits for every viewer's end line.
// Its floor is one thread writing the same 10,000 row records once into a buffer, in the same
// run. It prints "of_format": the rows/s the 50 viewers receive (from the first start line to
// the last end line) as a share of the floor's (goal: at least 0.5 on 8 cores), and the time
// from the change to the last viewer's end line, p50 and p99 in ms, which includes the wait
// for the viewers' next periodic check (once a second).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_project.h"
#include "remote_bench_server.h"
#include "platform/corelib/alarm_list.h"
#include "platform/corelib/corelib_tags.h"
#include "remote/alarm_control_refresh.h"
#include "remote/current_alarm_snapshot.h"
#include "tcp/loopback/loopback_client.h"
#include "util/byte_buffer.h"
#include "util/wide_text.h"

namespace {

using namespace zorvik;
using Clock = std::chrono::steady_clock;

constexpr int kAlarms = 10000;
constexpr int kViewers = 50;
// A current-alarm list over every group and priority, 8-bit texts.
constexpr char kCreate[] = "CS1\t1000\t0\t111\t222\t1\t0\t\r\t0\t1023\t\r\t\r\t\r\t\r\t0\t0\t\r\t\r\t0\t1\t0\t\r";

double Seconds(Clock::duration span) { return std::chrono::duration<double>(span).count(); }

bench::BenchProject& Shared() {
  static bench::BenchProject project(u"Level Real\n");
  return project;
}

void RaiseAlarms() {
  if (ALGetListAlarmSize() >= kAlarms) return;
  CAlarmRecord alarm;
  DBGetVar(alarm.Key, u"Level");
  alarm.Flags.SetPriority(100);
  alarm.Flags.SetTypeBit(2);
  alarm.Flags.SetUnacknowledged(1);
  alarm.Group = 1;
  alarm.User = u"operator";
  for (int n = ALGetListAlarmSize(); n < kAlarms; ++n) {
    alarm.ActivationTime = FileTime{133'000'000'000'000'000ULL + static_cast<std::uint64_t>(n) * 10'000'000ULL};
    alarm.Message = FormatWide(u"Level high in tank %d", n);
    ALAddAlarmItem(FormatWide(u"Level.%d", n), alarm);
  }
}

// What one viewer saw of each full list: its rows, and when its start and end lines came.
struct Viewer {
  test::LoopbackClient client;
  std::atomic<int> lists{0};
  std::atomic<std::int64_t> rows{0};
  Clock::time_point start;
  Clock::time_point end;
  bool failed = false;
};

void Read(Viewer& viewer, int lists) {
  for (int list = 0; list < lists; ++list) {
    while (true) {
      std::optional<test::LoopbackFrame> frame = viewer.client.ReadFrame();
      if (!frame) {
        viewer.failed = true;
        viewer.lists = lists;
        return;
      }
      const test::ByteString& p = frame->payload;
      if (frame->command != 'A' || p.size() < 6 || p[0] != 'C') continue;
      if (p[1] == 'S') viewer.start = Clock::now();
      if (p[1] == 'L' && p.size() >= 10)
        viewer.rows += static_cast<std::int64_t>(p[6] | p[7] << 8 | p[8] << 16 | static_cast<std::uint32_t>(p[9]) << 24);
      if (p[1] == 'E') {
        viewer.end = Clock::now();
        break;
      }
    }
    ++viewer.lists;
  }
}

double FloorRowsPerSecond() {
  CurrentAlarmSnapshots snapshots;
  const auto snapshot = snapshots.Take(ALListAlarmChanged());
  CClientAlarmControl list;
  CByteBuffer buffer;
  constexpr int kPasses = 20;
  const Clock::time_point start = Clock::now();
  for (int pass = 0; pass < kPasses; ++pass) {
    buffer.Reset();
    for (const CAlarmRecord& alarm : snapshot->alarms) WriteAlarmRowRecord(list, alarm, buffer, u"", false);
    benchmark::DoNotOptimize(buffer.GetData());
  }
  return static_cast<double>(snapshot->alarms.size()) * kPasses / Seconds(Clock::now() - start);
}

double Percentile(std::vector<double> values, double share) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(share * static_cast<double>(values.size())))];
}

void BM_RemoteAlarmLists(benchmark::State& state) {
  Shared();
  RaiseAlarms();
  auto server = std::make_unique<bench::RemoteBenchServer>();
  if (!server->Started()) {
    state.SkipWithError("the server did not start");
    return;
  }
  std::vector<std::unique_ptr<Viewer>> viewers;
  for (int i = 0; i < kViewers; ++i) {
    auto viewer = std::make_unique<Viewer>();
    // 50 full lists at once take a while on a small or sanitized build.
    viewer->client.SetTimeoutMs(300000);
    if (!server->Connect(viewer->client, '3') || !viewer->client.SendFrame('A', kCreate) ||
        !viewer->client.SendFrame('A', "G")) {
      state.SkipWithError("a viewer was not served");
      return;
    }
    viewers.push_back(std::move(viewer));
  }
  const int lists = static_cast<int>(state.max_iterations) + 1;  // the first list, then one per change
  std::vector<std::thread> readers;
  for (auto& viewer : viewers) readers.emplace_back(Read, std::ref(*viewer), lists);
  const auto allAt = [&](int count) {
    while (!std::all_of(viewers.begin(), viewers.end(), [&](const auto& v) { return v->lists.load() >= count; }))
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  allAt(1);
  for (auto& viewer : viewers) viewer->rows = 0;
  std::vector<double> latencies;
  double sendingSeconds = 0;
  int done = 1;
  for (auto _ : state) {
    const Clock::time_point changed = Clock::now();
    ALSetAlarmChanged();
    allAt(++done);
    Clock::time_point firstStart = Clock::time_point::max();
    Clock::time_point lastEnd = changed;
    for (const auto& viewer : viewers) {
      firstStart = std::min(firstStart, viewer->start);
      lastEnd = std::max(lastEnd, viewer->end);
    }
    latencies.push_back(Seconds(lastEnd - changed) * 1000);
    sendingSeconds += Seconds(lastEnd - firstStart);
  }
  for (auto& reader : readers) reader.join();
  std::int64_t rows = 0;
  bool failed = false;
  for (const auto& viewer : viewers) {
    rows += viewer->rows.load();
    failed = failed || viewer->failed;
    viewer->client.Close();
  }
  server.reset();
  if (failed || rows != static_cast<std::int64_t>(kAlarms) * kViewers * static_cast<std::int64_t>(latencies.size())) {
    state.SkipWithError(("a viewer did not get every row: " + std::to_string(rows) + (failed ? ", a read failed" : "")).c_str());
    return;
  }
  const double floor = FloorRowsPerSecond();
  state.SetItemsProcessed(rows);
  state.counters["rows_per_s"] = static_cast<double>(rows) / sendingSeconds;
  state.counters["floor_rows_per_s"] = floor;
  state.counters["of_format"] = static_cast<double>(rows) / sendingSeconds / floor;
  state.counters["change_to_last_end_p50_ms"] = Percentile(latencies, 0.5);
  state.counters["change_to_last_end_p99_ms"] = Percentile(latencies, 0.99);
}
BENCHMARK(BM_RemoteAlarmLists)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
