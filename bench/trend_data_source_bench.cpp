// The trend data source next to its floors, so the figures read as ratios:
// - rows held through AddRow (pooled row, ordered insert, trim) for 100,000 rows of three
//   fields in time order with every hundredth row late, against the same rows appended as
//   copies to a std::deque (goal: at least half its rows per second);
// - a full refresh of a one-day window of one-second samples from a text file with 2048
//   decimation points (seven statistic rows an interval), against reading the same rows
//   straight from the text-file source (goal: at least half its rows per second);
// - a one-minute shift of a ten-minute window of an indexed SQLite table of the same samples
//   against the full refresh of that window (goal: at most a fifth of its time). Both leave
//   out the rows outside the window: the two seeks for them cost the same in either.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "datasources/gateway_bindings.h"
#include "datasources/grid_data_source_database.h"
#include "datasources/grid_data_source_text_file.h"
#include "platform/corelib/corelib_project.h"
#include "platform/expr/expression_engine.h"
#include "datasources/trend_data_source_base.h"
#include "platform/db/db_sql_text.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

constexpr int kRows = 100'000;
constexpr int kFields = 3;
constexpr std::uint64_t kSecond = 10'000'000;

// Row i is stamped i seconds after the start, except every hundredth, which arrives 50 s late.
std::vector<CTrendValueArray> MakeRows() {
  std::vector<CTrendValueArray> rows(kRows);
  constexpr std::uint64_t kStart = 133'500'000'000'000'000ULL;
  for (int i = 0; i < kRows; ++i) {
    const int second = i % 100 == 99 ? i - 50 : i;
    rows[static_cast<std::size_t>(i)].Add(CTrendValue::FromTicks(kStart + static_cast<std::uint64_t>(second) * kSecond));
    for (int f = 0; f < kFields; ++f) rows[static_cast<std::size_t>(i)].Add(CTrendValue::FromDouble(i * 0.5 + f));
  }
  return rows;
}

void BM_DequeCopiesFloor(benchmark::State& state) {
  const std::vector<CTrendValueArray> rows = MakeRows();
  std::deque<CTrendValueArray> held;
  for (auto _ : state) {
    for (const CTrendValueArray& row : rows) held.push_back(row);
    benchmark::DoNotOptimize(held.back().GetSize());
    state.PauseTiming();
    held.clear();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_DequeCopiesFloor)->Unit(benchmark::kMillisecond);

void BM_TrendSourceAddRow(benchmark::State& state) {
  const std::vector<CTrendValueArray> rows = MakeRows();
  CTrendDataSourceBase trend;
  trend.SetDecimation(false, 0);
  for (auto _ : state) {
    for (const CTrendValueArray& row : rows) trend.AddRow(row);
    benchmark::DoNotOptimize(trend.GetRowCount());
    state.PauseTiming();
    trend.ClearRows();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_TrendSourceAddRow)->Unit(benchmark::kMillisecond);

constexpr int kDaySeconds = 86'400;
constexpr std::uint64_t kDayStart = 133'500'000'000'000'000ULL;

CTrendValue SecondOfDay(std::int64_t second) {
  return CTrendValue::FromTicks(kDayStart + static_cast<std::uint64_t>(second) * kSecond);
}

// A day of one-second samples (Time, Level) in an SQLite file, indexed by time.
struct DayTable {
  std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("zorvik_trend_day_bench_" + std::to_string(getpid()) + ".db");
  DayTable() {
    std::filesystem::remove(file);
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    sqlite3_exec(db, "CREATE TABLE samples (Time TIMESTAMP, Level DOUBLE PRECISION); BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO samples VALUES (?1, ?2)", -1, &insert, nullptr);
    for (int i = 0; i <= kDaySeconds; ++i) {
      const std::string time = Utf16ToUtf8(FormatDbTime(SecondOfDay(i).GetTime()));
      sqlite3_bind_text(insert, 1, time.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_double(insert, 2, (i % 600) * 0.25);
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(db, "COMMIT; CREATE INDEX samples_time ON samples (Time)", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  ~DayTable() {
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(file.string() + suffix);
  }
};

// The same day as lines "local time,level" of "day.txt" in a project of its own.
struct DayFile {
  std::filesystem::path root =
      std::filesystem::temp_directory_path() / ("zorvik_trend_day_file_bench_" + std::to_string(getpid()));
  DayFile() {
    std::filesystem::create_directories(root);
    std::ofstream(root / "Bench.app") << "[Options]\r\nCorvaneVersion=1\r\n";
    std::ofstream file(root / "day.txt", std::ios::binary);
    for (int i = 0; i <= kDaySeconds; ++i) {
      FileTime local;
      FileTimeToLocalFileTime(SecondOfDay(i).GetTime(), local);
      file << Utf16ToUtf8(LocalFileTimeText(local, 2)) << ',' << (i % 600) * 0.25 << "\r\n";
    }
    file.close();
    OpenProject(Utf8ToUtf16((root / "Bench.app").string()));
  }
  ~DayFile() {
    CloseProject();
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }
};

void ConfigureDayFile(CGridDataSourceTextFile& source) {
  source.SetFileName(u"day.txt");
  source.SetSeparatorFlags({0, 0, 1, 0, 0});
  source.SetSeparatorChar(u'|');
  source.SetReadOnly(1);
}

const DayTable& Day() {
  static const DayTable table = [] {
    RegisterGatewayModule();
    return DayTable();
  }();
  return table;
}

void Connect(CGridDataSourceDatabase& source) {
  GatewayConnectionRecord& record = source.ConnectionSettings().records[0];
  record.text1 = u"SQLite";
  record.text2 = Utf8ToUtf16(Day().file.string());
  source.SetTableName(u"samples");
  source.SetSeparatorChar(u'|');
}

class BenchField : public CTrendField {
 public:
  std::u16string& GetName(std::u16string& out) override { return out = u"Level"; }
  std::u16string& GetKey(std::u16string& out) override { return out = u""; }
  bool IsActive() override { return true; }
};

// A trend over the day table (type 3) or the day file (type 2). ForceFull makes the next window
// change re-read the whole window.
struct DayTrend {
  BenchField field;
  CTrendDataSourceBase trend;
  explicit DayTrend(int type) {
    // The gateway module goes in before the database source is made, which binds it.
    if (type == 3) Day();
    trend.SetType(type);
    if (type == 3) {
      Connect(*dynamic_cast<CGridDataSourceDatabase*>(trend.GetDataSource(false)));
      trend.SetTimeField(u"Time");
    } else {
      ConfigureDayFile(*dynamic_cast<CGridDataSourceTextFile*>(trend.GetDataSource(false)));
      trend.SetTimeField(u"0");
    }
    trend.AddField(&field);
    trend.SetupFields();
  }
  void Change(std::int64_t start, std::int64_t end, bool full) {
    if (full) {
      trend.SetQueryCancelled(true);
      trend.SetQueryCancelled(false);
    }
    trend.SetTimeRange(SecondOfDay(start), SecondOfDay(end));
  }
};

void BM_DayReadStraightFromTheSourceFloor(benchmark::State& state) {
  DayFile day;
  CGridDataSourceTextFile source;
  ConfigureDayFile(source);
  source.AddColumn(u"Field0", kGridColumnDateTime);
  source.AddColumn(u"Field1", kGridColumnReal);
  if (!source.Open()) {
    state.SkipWithError("the file does not open");
    return;
  }
  FileTime start;
  FileTime end;
  FileTimeToLocalFileTime(SecondOfDay(0).GetTime(), start);
  FileTimeToLocalFileTime(SecondOfDay(kDaySeconds).GetTime(), end);
  const std::u16string filter =
      u"Field0>='" + LocalFileTimeText(start, 2) + u"' AND Field0<='" + LocalFileTimeText(end, 2) + u"'";
  std::int64_t rows = 0;
  for (auto _ : state) {
    source.Query(filter);
    for (bool more = source.MoveFirst(); more; more = source.MoveNext()) {
      FileTime time;
      benchmark::DoNotOptimize(source.GetFieldTime(time, 0));
      benchmark::DoNotOptimize(source.GetFieldDouble(1));
      ++rows;
    }
  }
  state.SetItemsProcessed(rows);
}
BENCHMARK(BM_DayReadStraightFromTheSourceFloor)->Unit(benchmark::kMillisecond);

void BM_DayFullRefreshWith2048Points(benchmark::State& state) {
  DayFile file;
  DayTrend day(2);
  std::int64_t shift = 0;
  for (auto _ : state) {
    // Two windows a second apart, so that each change is one.
    day.Change(shift, kDaySeconds - 1 + shift, true);
    shift ^= 1;
  }
  state.SetItemsProcessed(state.iterations() * kDaySeconds);
}
BENCHMARK(BM_DayFullRefreshWith2048Points)->Unit(benchmark::kMillisecond);

void BM_TenMinuteFullRefresh(benchmark::State& state) {
  DayTrend day(3);
  day.trend.SetDecimation(false, 0);
  day.trend.SetEdgeRows(false);
  std::int64_t shift = 0;
  for (auto _ : state) {
    day.Change(40'000 + shift, 40'600 + shift, true);
    shift = 60 - shift;
  }
}
BENCHMARK(BM_TenMinuteFullRefresh)->Unit(benchmark::kMillisecond);

void BM_TenMinuteWindowShiftedOneMinute(benchmark::State& state) {
  DayTrend day(3);
  day.trend.SetDecimation(false, 0);
  day.trend.SetEdgeRows(false);
  day.Change(40'000, 40'600, true);
  std::int64_t shift = 60;
  for (auto _ : state) {
    // Forward and back by turns: both are shifts that read one minute.
    day.Change(40'000 + shift, 40'600 + shift, false);
    shift = 60 - shift;
  }
}
BENCHMARK(BM_TenMinuteWindowShiftedOneMinute)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zorvik
