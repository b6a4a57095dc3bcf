// Records per second through the trend grid source (Query, then MoveNext with the time and
// GetFieldDouble on every column) over one day of one-second samples of ten tags, read from the
// day files, next to its floor: CHistoryFileSource reading the same file directly (time and
// every value). The goal is a ratio of at least 0.8.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "datasources/grid_data_source_trend.h"
#include "platform/corelib/core_library.h"
#include "platform/corelib/corelib.h"
#include "platform/corelib/corelib_settings.h"
#include "platform/expr/expression_engine.h"
#include "history_source_drain.h"
#include "trends/history/history_file_source.h"
#include "trends/history/history_test_files.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

namespace fs = std::filesystem;

constexpr int kRecords = 86400;
constexpr int kTags = 10;
constexpr std::int64_t kDay = 1709596800;  // 2024-03-05 00:00 UTC

FileTime Seconds(std::int64_t seconds) { return TimeTToFileTime(static_cast<std::time_t>(seconds)).value(); }

void WriteFile(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

struct OneDay {
  OneDay() {
    setenv("TZ", "UTC0", 1);
    tzset();
    char folder[] = "/tmp/zorvik-trend-grid-bench-XXXXXX";
    root = mkdtemp(folder);
    const fs::path project = root / "project";
    WriteFile(project / "Bench.app", "[Options]\r\nCorvaneVersion=1\r\n[Trend]\r\nUseHstMgt=1\r\n");
    std::string tags;
    std::vector<std::u16string> names;
    for (int tag = 0; tag < kTags; ++tag) {
      tags += "Tag" + std::to_string(tag) + " Real history.group=1\r\n";
      names.push_back(u"Tag" + Utf8ToUtf16(std::to_string(tag)));
    }
    WriteFile(project / "Database" / "tagl.txt", tags);
    WriteFile(project / "Config" / "trend001.trd", "Group\r\ntrend\r\n0\r\n0\r\n;\r\n");
    fs::create_directories(project / "Hst");
    std::vector<test::HistoryRecord> records(kRecords);
    for (int second = 0; second < kRecords; ++second)
      records[static_cast<std::size_t>(second)] = {Seconds(kDay + second), std::vector<double>(kTags, second % 1000)};
    test::AppendDayFileV2(project / "Hst" / Utf16ToUtf8(HistoryDayFileName(1, LocalDateOf(kDay))), names, records);
    SetCoreFolders({Utf8ToUtf16((root / "bin").string()), Utf8ToUtf16((root / "bin" / "Corvane32.ini").string())});
    OpenProject(Utf8ToUtf16((project / "Bench.app").string()));
    library.LoadTagList(project / "Database" / "tagl.txt");
  }
  ~OneDay() {
    CloseProject();
    std::error_code error;
    fs::remove_all(root, error);
  }
  fs::path root;
  CoreLibrary library;
};

OneDay& Files() {
  static OneDay day;
  return day;
}

void BM_HistoryFileSourceDirect(benchmark::State& state) {
  Files();
  CHistoryFileSource source;
  source.SetFolder(APGetAppHstPath());
  std::vector<double> values(kTags);
  std::int64_t records = 0;
  DrainHistorySource(state, source, Seconds(kDay), Seconds(kDay + kRecords - 1), values, records);
}
BENCHMARK(BM_HistoryFileSourceDirect)->Unit(benchmark::kMillisecond);

void BM_TrendGridSource(benchmark::State& state) {
  Files();
  CGridDataSourceTrend source;
  source.SetGroupText(u"1");
  source.AddColumn(u"Time", kGridColumnDateTime);
  for (int tag = 0; tag < kTags; ++tag) source.AddColumn(u"Tag" + Utf8ToUtf16(std::to_string(tag)), kGridColumnReal);
  source.SetStartDateText(LocalFileTimeText(Seconds(kDay), 1));
  source.SetStartTimeText(LocalFileTimeText(Seconds(kDay), 0));
  source.SetEndDateText(LocalFileTimeText(Seconds(kDay + kRecords - 1), 1));
  source.SetEndTimeText(LocalFileTimeText(Seconds(kDay + kRecords - 1), 0));
  // A record's fields are taken first and summed after, as the floor takes its values: a sum
  // carried across the calls would measure the wait on each addition, not the source.
  std::vector<double> fields(kTags + 1);
  std::int64_t records = 0;
  for (auto _ : state) {
    double sum = 0;
    if (!source.Query(u"") || !source.UsesHistoryFiles()) {
      state.SkipWithError("query");
      break;
    }
    do {
      FileTime time;
      fields[0] = static_cast<double>(source.GetFieldTime(time, 0).ticks);
      for (int column = 1; column <= kTags; ++column) fields[static_cast<std::size_t>(column)] = source.GetFieldDouble(column);
      for (const double field : fields) sum += field;
      ++records;
    } while (source.MoveNext());
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(records);
}
BENCHMARK(BM_TrendGridSource)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zorvik
