// Tag samples per second into history files. BM_SampleGroup: SampleGroup over 100 to 4,095
// day-file groups of 100 tags, as the trend task takes them: each group's file stays open under
// its writer lock from the first sample on, so a sample costs the check that the held file is
// still the one at its path with at least its header, the 100 tag reads of the names in its
// header, the last-value cells and one pwrite(2) of the record. The rate should not depend on
// the number of groups. BM_WriteRecord: CHistoryFile's WriteRecord of 100 values (version 3).
// BM_PlainWrite is their floor: write(2) of the same record bytes to an open file, so the
// figures read as ratios.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/corelib/core_library.h"
#include "platform/corelib/corelib.h"
#include "trends/history/history_file.h"
#include "trends/trend_task.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

namespace fs = std::filesystem;

// The groups of the project; a case samples the first of them.
constexpr int kGroups = 4095;
constexpr int kTags = 100;
// Files are cut back to their header this often, so a long run does not fill the disk.
constexpr int kRecordsBeforeCut = 20000;

void WriteFile(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

struct HistoryProject {
  HistoryProject() {
    char folder[] = "/tmp/zorvik-trend-history-bench-XXXXXX";
    root = mkdtemp(folder);
    WriteFile(root / "project" / "Bench.app", "[Options]\r\nCorvaneVersion=1\r\n");
    std::string tags = "Trigger Integer\r\n";
    for (int group = 1; group <= kGroups; ++group)
      tags += "G" + std::to_string(group) + " Real[" + std::to_string(kTags - 1) + "] history.group=" +
              std::to_string(group) + "\r\n";
    WriteFile(root / "project" / "Database" / "tagl.txt", tags);
    for (int group = 1; group <= kGroups; ++group) {
      char name[32];
      std::snprintf(name, sizeof name, "trend%03d.trd", group);
      WriteFile(root / "project" / "Config" / name,
                "Group\r\ntrend\r\n0\r\n0\r\nR1\r\nR0\r\nT\r\nI0\r\nTTrigger\r\nR1\r\nV0\r\nS\r\nI0\r\nI0\r\n;\r\n");
    }
    fs::create_directories(root / "project" / "Hst");
    SetCoreFolders({Utf8ToUtf16((root / "bin").string()), Utf8ToUtf16((root / "bin" / "Corvane32.ini").string())});
    OpenProject(Utf8ToUtf16((root / "project" / "Bench.app").string()));
    library.LoadTagList(root / "project" / "Database" / "tagl.txt");
  }
  ~HistoryProject() {
    CloseProject();
    std::error_code error;
    fs::remove_all(root, error);
  }
  fs::path root;
  CoreLibrary library;
};

HistoryProject& Project() {
  static HistoryProject project;
  return project;
}

// The floor: one write(2) of a record of `state.range(0)` bytes to a file kept open.
void BM_PlainWrite(benchmark::State& state) {
  const fs::path file = Project().root / "plain.bin";
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
  const std::vector<char> record(static_cast<std::size_t>(state.range(0)), 1);
  std::int64_t written = 0;
  for (auto _ : state) {
    if (write(fd, record.data(), record.size()) != static_cast<ssize_t>(record.size())) state.SkipWithError("write");
    if (++written % kRecordsBeforeCut == 0) {
      state.PauseTiming();
      if (ftruncate(fd, 0) != 0) state.SkipWithError("ftruncate");
      state.ResumeTiming();
    }
  }
  close(fd);
  state.SetItemsProcessed(state.iterations() * kTags);
}
BENCHMARK(BM_PlainWrite)->Arg(4 * (kTags + 1))->Arg(8 * (kTags + 1));

// The trend task of the project, started once (a start of 4,095 groups is not what is
// measured) and finished before the project closes. The day files of every group are made
// first, and a case starts over a second later, as a day's samples do: a held file is then
// looked at through its descriptor, not by its name in a folder whose names just changed.
struct StartedTrendTask {
  StartedTrendTask() {
    Project();
    started = task.StartTask(false);
    if (!started) return;
    for (int group = 0; group < kGroups; ++group) {
      task.MakeHistoryFileName(group + 1);
      task.SampleGroup(task.DayFileName(), group, false);
    }
    task.TaskMain();
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  }
  ~StartedTrendTask() {
    if (started) task.Finish();
  }
  CTrendTask task;
  bool started = false;
};

CTrendTask* StartedTask() {
  static StartedTrendTask shared;
  return shared.started ? &shared.task : nullptr;
}

// One round samples the first state.range(0) groups, as one cycle of the task would.
void BM_SampleGroup(benchmark::State& state) {
  CTrendTask* task = StartedTask();
  if (task == nullptr) {
    state.SkipWithError("the trend task did not start");
    return;
  }
  const int groups = static_cast<int>(state.range(0));
  std::vector<std::u16string> files;
  for (int group = 0; group < groups; ++group) {
    task->MakeHistoryFileName(group + 1);
    files.push_back(task->DayFileName());
  }
  const auto round = [&] {
    for (int group = 0; group < groups; ++group)
      if (task->SampleGroup(files[static_cast<std::size_t>(group)], group, false) != 1) state.SkipWithError("sample");
    task->TaskMain();  // clears the cycle flags
  };
  round();  // the files are made and taken up
  const std::int64_t roundsBeforeCut = std::max(1, kRecordsBeforeCut / groups);
  std::int64_t rounds = 0;
  for (auto _ : state) {
    round();
    if (++rounds % roundsBeforeCut == 0) {
      state.PauseTiming();
      for (const std::u16string& file : files) fs::resize_file(Utf16ToUtf8(file), 60 + 256 * kTags);
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations() * groups * kTags);
}
BENCHMARK(BM_SampleGroup)->Arg(100)->Arg(500)->Arg(520)->Arg(1000)->Arg(4095)->Unit(benchmark::kMillisecond);

void BM_WriteRecord(benchmark::State& state) {
  const fs::path file = Project().root / "v3.hst";
  fs::remove(file);
  CHistoryFile writer;
  for (int tag = 0; tag < kTags; ++tag) writer.WantedNames().push_back(u"TAG" + Utf8ToUtf16(std::to_string(tag)));
  if (!writer.Open(file, CHistoryFile::kModeWrite)) {
    state.SkipWithError("open");
    return;
  }
  const std::uintmax_t header = fs::file_size(file);
  std::vector<double> values(kTags, 1.5);
  std::int64_t written = 0;
  for (auto _ : state) {
    if (!writer.WriteRecord(values, FileTime{static_cast<std::uint64_t>(written)})) state.SkipWithError("write");
    if (++written % kRecordsBeforeCut == 0) {
      state.PauseTiming();
      fs::resize_file(file, header);
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations() * kTags);
}
BENCHMARK(BM_WriteRecord);

}  // namespace
}  // namespace zorvik
