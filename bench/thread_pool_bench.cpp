// Jobs per second through the thread pool: each iteration queues a batch of small jobs and
// waits until the last one has run, with 1 to 8 workers.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <vector>

#include "core/thread_pool.h"
#include "platform/win/event.h"
#include "platform/win/waiter.h"

namespace {

constexpr int kBatch = 256;

struct Batch {
  std::atomic<int> left{0};
  zorvik::Event done{zorvik::Event::ResetKind::Auto, false};
};

class CountingJob : public zorvik::CMyThreadPoolJob {
 public:
  explicit CountingJob(Batch& batch) : CMyThreadPoolJob(&batch, 1), batch_(batch) {}
  void DoWork(std::int32_t) override {
    if (--batch_.left == 0) batch_.done.Set();
  }
  void Release() override {}

 private:
  Batch& batch_;
};

void BM_ThreadPoolJobs(benchmark::State& state) {
  zorvik::CMyThreadPool pool;
  if (pool.Create(static_cast<std::int32_t>(state.range(0)), nullptr) != 1) {
    state.SkipWithError("the pool did not start");
    return;
  }
  Batch batch;
  std::vector<std::unique_ptr<CountingJob>> jobs;
  for (int i = 0; i < kBatch; ++i) jobs.push_back(std::make_unique<CountingJob>(batch));
  for (auto _ : state) {
    batch.left = kBatch;
    for (auto& job : jobs) pool.QueueJob(job.get());
    batch.done.Wait(zorvik::kInfinite);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  pool.Destroy();
}
BENCHMARK(BM_ThreadPoolJobs)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime();

}  // namespace
