// The evaluation of an armed Real tag with HiHi, Hi, Lo and LoLo limits whose value moves
// between them without crossing one: each value is written (the write posts WM_ALR_FIRE to
// the alarm task's queue), taken from the queue and evaluated through TaskProc. The floor is
// a plain loop making the same four comparisons on the same values, so the figures read as
// ratios (goal: at most 200x the floor's cost per value).
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <string>

#include "alarms/alarm_task.h"
#include "platform/corelib/core_library.h"
#include "platform/corelib/corelib.h"
#include "platform/corelib/corelib_project.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

namespace fs = std::filesystem;

constexpr double kHiHi = 90;
constexpr double kHi = 80;
constexpr double kLo = 20;
constexpr double kLoLo = 10;
constexpr std::size_t kValues = 1024;

void WriteFile(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Values from 30 to 70, never at or beyond a limit.
std::array<double, kValues> MovingValues() {
  std::array<double, kValues> values{};
  for (std::size_t i = 0; i < kValues; ++i) values[i] = 30 + static_cast<double>((i * 7919) % 4000) / 100;
  return values;
}

struct Project {
  Project() {
    char folder[] = "/tmp/zorvik-alarm-eval-bench-XXXXXX";
    root = mkdtemp(folder);
    WriteFile(root / "project" / "Bench.app", "[Options]\r\nCorvaneVersion=1\r\nAlarmsOnStartup=0\r\n");
    WriteFile(root / "project" / "Database" / "tagl.txt",
              "Level Real \"\" alarm.hihi=90 alarm.hi=80 alarm.lo=20 alarm.lolo=10 alarm.deadband=1\r\n");
    WriteFile(root / "project" / "Config" / "alarm001.alr",
              "Bench\r\nalarm\r\n0\r\n0\r\nSTanks\r\nR0\r\nR1\r\nR1\r\nR0\r\nR1\r\nR1\r\nT\r\nT\r\nT\r\nT\r\nR1\r\n;\r\n");
    SetCoreFolders({Utf8ToUtf16((root / "bin").string()), Utf8ToUtf16((root / "bin" / "Corvane32.ini").string())});
    OpenProject(Utf8ToUtf16((root / "project" / "Bench.app").string()));
    library.LoadTagList(root / "project" / "Database" / "tagl.txt");
    task.Start(false, false);
    task.ReadSettings();
    task.ScanAlarmTags(1);
    DBGetVar(key, u"Level");
  }
  ~Project() {
    task.Finish();
    CloseProject();
    std::error_code error;
    fs::remove_all(root, error);
  }

  fs::path root;
  CoreLibrary library;
  CAlarmTask task;
  TagAddressKey key;
};

void BM_ArmedTagEvaluation(benchmark::State& state) {
  static Project project;
  const std::array<double, kValues> values = MovingValues();
  const int taskId = project.task.GetTaskId();
  std::size_t i = 0;
  std::int64_t evaluated = 0;
  for (auto _ : state) {
    CVWriteDouble(project.key, values[i++ & (kValues - 1)], -1);
    TaskMessage message;
    if (CVGetMessage(message, taskId) == 0) continue;
    project.task.TaskProc(0, message.messageId, message.wParam, message.lParam);
    ++evaluated;
  }
  if (ALGetListAlarmSize() != 0) state.SkipWithError("a limit was crossed");
  state.SetItemsProcessed(evaluated);
}
BENCHMARK(BM_ArmedTagEvaluation);

void BM_FourComparisonsFloor(benchmark::State& state) {
  const std::array<double, kValues> values = MovingValues();
  std::size_t i = 0;
  for (auto _ : state) {
    const double value = values[i++ & (kValues - 1)];
    benchmark::DoNotOptimize(value);
    const int active = (value >= kHiHi ? 1 : 0) | (value >= kHi ? 2 : 0) | (value <= kLo ? 4 : 0) |
                       (value <= kLoLo ? 8 : 0);
    benchmark::DoNotOptimize(active);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FourComparisonsFloor);

}  // namespace
}  // namespace zorvik
