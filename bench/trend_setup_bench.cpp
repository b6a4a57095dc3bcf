// The trend task's start (marked-tag scan of the whole tag list, 100 worksheets loaded into
// 240 rows each, 100 groups handed to the history engine with their rows armed) next to its
// floor: loading the same 100,000-element tag list alone, so the figures read as a ratio.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "platform/corelib/core_library.h"
#include "platform/corelib/corelib.h"
#include "trends/trend_task.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

namespace fs = std::filesystem;

constexpr int kGroups = 100;
constexpr int kTagsPerGroup = 240;
constexpr int kFillerArrays = 4;
constexpr int kFillerElements = 19000;  // 100 x 240 marked + 4 x 19000 others = 100,000 elements

void WriteFile(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

struct TrendProject {
  TrendProject() {
    char folder[] = "/tmp/zorvik-trend-bench-XXXXXX";
    root = mkdtemp(folder);
    WriteFile(root / "project" / "Bench.app", "[Options]\r\nCorvaneVersion=1\r\n");
    std::string tags = "Trigger Integer\r\n";
    for (int group = 1; group <= kGroups; ++group)
      tags += "G" + std::to_string(group) + " Real[" + std::to_string(kTagsPerGroup - 1) +
              "] history.group=" + std::to_string(group) + " history.deadband=0.5\r\n";
    for (int filler = 0; filler < kFillerArrays; ++filler)
      tags += "F" + std::to_string(filler) + " Real[" + std::to_string(kFillerElements - 1) + "]\r\n";
    WriteFile(tagList(), tags);
    for (int group = 1; group <= kGroups; ++group) {
      char name[32];
      std::snprintf(name, sizeof name, "trend%03d.trd", group);
      WriteFile(root / "project" / "Config" / name,
                "Group\r\ntrend\r\n0\r\n0\r\nR1\r\nR1\r\nT\r\nI7\r\nTTrigger\r\nR1\r\nV0\r\nS\r\nI0\r\nI0\r\n;\r\n");
    }
    SetCoreFolders({Utf8ToUtf16((root / "bin").string()), Utf8ToUtf16((root / "bin" / "Corvane32.ini").string())});
    OpenProject(Utf8ToUtf16((root / "project" / "Bench.app").string()));
    library.LoadTagList(tagList());
  }
  ~TrendProject() {
    CloseProject();
    std::error_code error;
    fs::remove_all(root, error);
  }
  fs::path tagList() const { return root / "project" / "Database" / "tagl.txt"; }

  fs::path root;
  CoreLibrary library;
};

TrendProject& Project() {
  static TrendProject project;
  return project;
}

// The floor: the tag list alone.
void BM_LoadTagList(benchmark::State& state) {
  TrendProject& project = Project();
  for (auto _ : state) benchmark::DoNotOptimize(project.library.LoadTagList(project.tagList()));
  state.SetItemsProcessed(state.iterations() * (kGroups * kTagsPerGroup + kFillerArrays * kFillerElements));
}
BENCHMARK(BM_LoadTagList)->Unit(benchmark::kMillisecond);

void BM_TrendTaskStart(benchmark::State& state) {
  Project();
  // The task is destroyed with the clock stopped: freeing its sheets is no part of a start.
  std::optional<CTrendTask> task;
  for (auto _ : state) {
    task.emplace();
    if (!task->StartTask(false)) {
      state.SkipWithError("the trend task did not start");
      return;
    }
    state.PauseTiming();
    if (task->GetSheetRowCount(kGroups - 1) != kTagsPerGroup) state.SkipWithError("a group has not all its rows");
    task->Finish();
    task.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * (kGroups * kTagsPerGroup + kFillerArrays * kFillerElements));
}
BENCHMARK(BM_TrendTaskStart)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zorvik
