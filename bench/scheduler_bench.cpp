// Tag-change rows of the scheduler: a write of the trigger tag, its message, the task's cycle
// that runs the row and the row's write, next to its floor: the same expression run and its
// value written directly in a loop, so the figures read as a ratio.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/zorvik_app.h"
#include "logic/scheduler_task.h"
#include "platform/corelib/core_library.h"
#include "platform/corelib/corelib.h"
#include "platform/expr/expression_engine.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

namespace fs = std::filesystem;

constexpr char16_t kExpression[] = u"Trigger * 2 + 1";

TagAddressKey Key(std::u16string_view name) {
  TagAddressKey key;
  DBGetVar(key, name);
  return key;
}

void WriteFile(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A project in a folder of its own with one tag-change row: Target = Trigger * 2 + 1.
struct Scheduler {
  Scheduler() {
    char folder[] = "/tmp/zorvik-sched-bench-XXXXXX";
    root = mkdtemp(folder);
    WriteFile(root / "project" / "Bench.app", "[Options]\r\nCorvaneVersion=1\r\n");
    WriteFile(root / "project" / "Database" / "tagl.txt", "Trigger Integer\r\nTarget Integer\r\n");
    WriteFile(root / "project" / "Config" / "sched001.sch",
              "Bench\r\nsched\r\n0\r\n1\r\nS\r\n\fR2\tTTrigger\tM\tD\tTTarget\te" + Utf16ToUtf8(kExpression) +
                  "\te\r\n");
    SetCoreFolders({Utf8ToUtf16((root / "bin").string()), Utf8ToUtf16((root / "bin" / "Corvane32.ini").string())});
    OpenProject(Utf8ToUtf16((root / "project" / "Bench.app").string()));
    library.LoadTagList(root / "project" / "Database" / "tagl.txt");
    app.m_compileBuffer.assign(kCompileBufferSize, 0);
    task.StartTask(false);
    trigger = Key(u"Trigger");
    target = Key(u"Target");
  }
  ~Scheduler() {
    task.Finish();
    CloseProject();
    std::error_code error;
    fs::remove_all(root, error);
  }

  fs::path root;
  CoreLibrary library;
  CZorvikApp app;
  CSchedulerTask task;
  TagAddressKey trigger;
  TagAddressKey target;
};

Scheduler& Shared() {
  static Scheduler scheduler;
  return scheduler;
}

void BM_DirectRunAndWriteFloor(benchmark::State& state) {
  Scheduler& scheduler = Shared();
  const CompileResult compiled = CompileExpression(kExpression);
  CVWriteInt(scheduler.trigger, 5, -1);
  CVCleanMessageQueue(scheduler.task.GetTaskId());
  for (auto _ : state) {
    MathValue result;
    MTExecute(compiled.code.data(), result, 0, 0, scheduler.task.GetTaskId());
    FileTime now;
    CVGetCurrentFileTime(now);
    CVWriteIntEx(scheduler.target, MTGetInteger(result), 0xC0, now, scheduler.task.GetTaskId());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DirectRunAndWriteFloor);

// Arg: the trigger changes queued per cycle. A cycle reads the local time once (the zone
// file's check included), so one change per cycle shows that cost, more show the rows.
void BM_TagChangeRow(benchmark::State& state) {
  Scheduler& scheduler = Shared();
  const auto perCycle = static_cast<int>(state.range(0));
  std::int32_t value = 0;
  for (auto _ : state) {
    for (int change = 0; change < perCycle; ++change) CVWriteInt(scheduler.trigger, ++value, -1);
    scheduler.task.TaskMain();
  }
  if (CVReadInt(scheduler.target) != value * 2 + 1) state.SkipWithError("the row did not run");
  state.SetItemsProcessed(state.iterations() * perCycle);
}
BENCHMARK(BM_TagChangeRow)->ArgName("changes_per_cycle")->Arg(1)->Arg(64);

}  // namespace
}  // namespace zorvik
