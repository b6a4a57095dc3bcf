// Messages handled per second by one cycle of the task base: a batch of messages is queued,
// then one TaskMain call takes them all and hands each to both handlers.
#include <benchmark/benchmark.h>

#include "core/task_base.h"
#include "platform/corelib/core_library.h"
#include "platform/corelib/corelib.h"

namespace {

class CountingTask : public zorvik::KTTaskExt {
 public:
  CountingTask() { m_name = u"BenchTask"; }
  using KTTaskExt::TaskProc;
  std::intptr_t TaskProc(std::intptr_t, std::uint32_t, std::uint16_t wParam, std::intptr_t) override {
    handled += wParam;
    return 0;
  }
  void Finish() override { FinishTask(); }
  bool LoadSheets() override { return true; }
  std::int64_t handled = 0;
};

void BM_TaskCycle(benchmark::State& state) {
  zorvik::CoreLibrary library;
  CountingTask task;
  if (!task.Start(false, false)) {
    state.SkipWithError("the task did not start");
    return;
  }
  const auto batch = state.range(0);
  zorvik::TaskMessage message;
  zorvik::CVMakeMessage(message, task.GetTaskId(), 1024, 1, 0, 0, 0);
  for (auto _ : state) {
    state.PauseTiming();
    for (std::int64_t i = 0; i < batch; ++i) zorvik::CVGenerateMessage(message, task.GetTaskId());
    state.ResumeTiming();
    task.TaskMain();
  }
  benchmark::DoNotOptimize(task.handled);
  state.SetItemsProcessed(state.iterations() * batch);
  task.Finish();
}
BENCHMARK(BM_TaskCycle)->Arg(10)->Arg(100)->Arg(1000);

}  // namespace
