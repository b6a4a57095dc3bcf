// Jobs per second through the thread pool, with 1 to 8 workers: each iteration queues a batch
// of jobs, then waits for the batch queued one iteration before, so the workers always find a
// batch waiting and the figure is the pool's throughput, not the round trip of waking the
// owner and then the workers again after every batch. The floor runs the same jobs on the
// calling thread, so the figures read as ratios of what queueing and taking cost; the same
// jobs split over plain threads that never wait for a queue show how far this machine lets
// that many threads run at once. An idle pool's CPU use over one second is the last figure
// (it should be 0).
#include <benchmark/benchmark.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <ctime>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "core/thread_pool.h"
#include "platform/win/event.h"
#include "platform/win/waiter.h"

namespace {

struct Batch {
  std::atomic<int> left{0};
  zorvik::Event done{zorvik::Event::ResetKind::Auto, false};
};

// A job's work: rounds of a short arithmetic chain. One function for the jobs and for the
// calibration, so that both time the same machine code.
[[gnu::noinline]] std::uint32_t Busy(std::uint32_t x, int rounds) {
  for (int i = 0; i < rounds; ++i) x = x * 1664525u + 1013904223u;
  return x;
}

double ThreadCpuNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
}

// Rounds of Busy per 1000 nanoseconds on this machine: a clock read per round would cost more
// than the work it times. Timed in the thread's CPU time, so that a busy machine that takes
// the core away meanwhile does not make every job shorter.
int RoundsPerNanosecond1000() {
  static const int rounds = [] {
    constexpr int kRounds = 20'000'000;
    const double start = ThreadCpuNanoseconds();
    std::uint32_t x = Busy(1, kRounds);
    benchmark::DoNotOptimize(x);
    return static_cast<int>(1000.0 * kRounds / (ThreadCpuNanoseconds() - start));
  }();
  return rounds;
}

// Busy for about range(1) nanoseconds, then counts itself off the batch.
class TimedJob : public zorvik::CMyThreadPoolJob {
 public:
  TimedJob(Batch& batch, std::int64_t busyNs)
      : CMyThreadPoolJob(&batch, 1),
        batch_(batch),
        rounds_(static_cast<int>(busyNs * RoundsPerNanosecond1000() / 1000)) {}
  void DoWork(std::int32_t worker) override {
    std::uint32_t x = Busy(static_cast<std::uint32_t>(worker), rounds_);
    benchmark::DoNotOptimize(x);
    if (--batch_.left == 0) batch_.done.Set();
  }
  void Release() override {}

 private:
  Batch& batch_;
  int rounds_;
};

using Jobs = std::vector<std::unique_ptr<TimedJob>>;

Jobs MakeJobs(Batch& batch, const benchmark::State& state) {
  std::vector<std::unique_ptr<TimedJob>> jobs;
  for (int64_t i = 0; i < state.range(2); ++i) {
    jobs.push_back(std::make_unique<TimedJob>(batch, state.range(1)));
  }
  return jobs;
}

double ProcessCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// range(0) workers (0: the jobs run on the calling thread), range(1) ns per job, range(2)
// jobs per batch.
void BM_ThreadPoolJobs(benchmark::State& state) {
  const auto workers = static_cast<std::int32_t>(state.range(0));
  // Two batches take turns: one is queued while the other may still run.
  Batch batches[2];
  const Jobs jobs[2] = {MakeJobs(batches[0], state), MakeJobs(batches[1], state)};
  const int batchSize = static_cast<int>(jobs[0].size());
  const double cpuStart = ProcessCpuSeconds();
  if (workers == 0) {
    for (auto _ : state) {
      batches[0].left = batchSize;
      for (const auto& job : jobs[0]) job->DoWork(0);
      batches[0].done.Wait(zorvik::kInfinite);
    }
  } else {
    zorvik::CMyThreadPool pool;
    if (pool.Create(workers, nullptr) != 1) {
      state.SkipWithError("the pool did not start");
      return;
    }
    std::int64_t queued = 0;
    for (auto _ : state) {
      const std::size_t turn = static_cast<std::size_t>(queued % 2);
      batches[turn].left = batchSize;
      for (const auto& job : jobs[turn]) pool.QueueJob(job.get());
      // The other batch is free to queue again once it has run; the last iteration waits for
      // its own batch too, so every batch counted has run inside the timing.
      if (queued > 0) batches[1 - turn].done.Wait(zorvik::kInfinite);
      if (++queued == state.max_iterations) batches[turn].done.Wait(zorvik::kInfinite);
    }
    pool.Destroy();
  }
  state.SetItemsProcessed(state.iterations() * batchSize);
  // What every thread of the process spent per job: shows contention even on a busy machine.
  state.counters["cpu_ns_per_job"] = (ProcessCpuSeconds() - cpuStart) * 1e9 /
                                     static_cast<double>(state.iterations() * batchSize);
}
// Empty jobs show what queueing, waking and taking cost alone; 1 us jobs how far the
// workers run in parallel.
void JobShapes(benchmark::internal::Benchmark* bench) {
  bench->ArgNames({"workers", "ns", "batch"});
  for (const auto& [ns, batch] : {std::pair<int64_t, int64_t>{0, 256}, {1000, 1024}}) {
    for (int64_t workers : {0, 1, 2, 4, 8}) bench->Args({workers, ns, batch});
  }
  bench->UseRealTime();
}
BENCHMARK(BM_ThreadPoolJobs)->Apply(JobShapes);

// The ceiling for the pool: range(0) threads, kept across iterations, each run an equal share
// of the batch straight away, meeting at a barrier before and after.
void BM_PlainThreadsJobs(benchmark::State& state) {
  const auto threads = static_cast<int>(state.range(0));
  Batch batch;
  auto jobs = MakeJobs(batch, state);
  const int batchSize = static_cast<int>(jobs.size());
  std::barrier meeting(threads + 1);
  std::atomic<bool> stop{false};
  std::vector<std::thread> runners;
  for (int t = 0; t < threads; ++t) {
    runners.emplace_back([&, t] {
      for (;;) {
        meeting.arrive_and_wait();
        if (stop.load()) return;
        for (int i = t; i < batchSize; i += threads) jobs[static_cast<std::size_t>(i)]->DoWork(t);
        meeting.arrive_and_wait();
      }
    });
  }
  const double cpuStart = ProcessCpuSeconds();
  for (auto _ : state) {
    batch.left = batchSize;
    meeting.arrive_and_wait();
    meeting.arrive_and_wait();
  }
  // What a job costs this machine's cores with that many threads busy at once: the pool's
  // cpu_ns_per_job less this is what the pool itself adds.
  state.counters["cpu_ns_per_job"] = (ProcessCpuSeconds() - cpuStart) * 1e9 /
                                     static_cast<double>(state.iterations() * batchSize);
  stop = true;
  meeting.arrive_and_wait();
  for (auto& runner : runners) runner.join();
  state.SetItemsProcessed(state.iterations() * batchSize);
}
BENCHMARK(BM_PlainThreadsJobs)
    ->ArgNames({"threads", "ns", "batch"})
    ->Args({1, 1000, 1024})
    ->Args({8, 1000, 1024})
    ->UseRealTime();

// CPU the whole process uses in one second while range(0) workers wait for jobs.
void BM_IdlePoolCpu(benchmark::State& state) {
  zorvik::CMyThreadPool pool;
  if (pool.Create(static_cast<std::int32_t>(state.range(0)), nullptr) != 1) {
    state.SkipWithError("the pool did not start");
    return;
  }
  // Let every worker reach its wait first.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  double used = 0;
  for (auto _ : state) {
    const double start = ProcessCpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    used += ProcessCpuSeconds() - start;
  }
  pool.Destroy();
  state.counters["cpu_ms_per_s"] = used * 1000.0 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_IdlePoolCpu)->Arg(0)->Arg(8)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
