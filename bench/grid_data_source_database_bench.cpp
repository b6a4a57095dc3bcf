// Records per second through the database grid source (Query, MoveNext, GetRecordText) over
// a 100,000-row SQLite table, next to the floor: a plain prepared statement stepped over the
// same rows in the same binary, making the same record texts.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "datasources/grid_data_source_database.h"
#include "sqlite_bench_table.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

constexpr int kRows = bench::kTableRows;

bench::SqliteBenchTable& Shared() {
  static bench::SqliteBenchTable table = [] {
    RegisterGatewayModule();
    return bench::SqliteBenchTable("samples");
  }();
  return table;
}

void BM_SqliteStepRecordTextsFloor(benchmark::State& state) {
  sqlite3* db = nullptr;
  sqlite3_open(Shared().file.c_str(), &db);
  std::u16string record;
  for (auto _ : state) {
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, "SELECT id, v, s FROM samples ORDER BY rowid", -1, &statement, nullptr);
    while (sqlite3_step(statement) == SQLITE_ROW) {
      char number[32];
      record = FormatWide(u"%d", sqlite3_column_int(statement, 0));
      record += u';';
      std::snprintf(number, sizeof number, "%.15g", sqlite3_column_double(statement, 1));
      record += Utf8ToUtf16(number);
      record += u';';
      record += Utf8ToUtf16(reinterpret_cast<const char*>(sqlite3_column_text(statement, 2)));
      benchmark::DoNotOptimize(record.data());
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_SqliteStepRecordTextsFloor)->Unit(benchmark::kMillisecond);

void BM_DatabaseSourceRecords(benchmark::State& state) {
  // The module first: the source's construction makes the process's one look-up of it.
  const std::filesystem::path& file = Shared().file;
  CGridDataSourceDatabase source;
  GatewayConnectionRecord& record = source.ConnectionSettings().records[0];
  record.text1 = u"SQLite";
  record.text2 = Utf8ToUtf16(file.string());
  source.SetTableName(u"samples");
  source.SetSeparatorChar(u';');
  source.AddColumn(u"id", kGridColumnInteger);
  source.AddColumn(u"v", kGridColumnReal);
  source.AddColumn(u"s", kGridColumnText);
  if (!source.Open()) {
    state.SkipWithError("the table does not open");
    return;
  }
  char16_t text[256];
  std::int64_t records = 0;
  for (auto _ : state) {
    source.Query(u"");
    for (bool more = source.MoveFirst(); more; more = source.MoveNext()) {
      benchmark::DoNotOptimize(source.GetRecordText(text, 255));
      ++records;
    }
  }
  state.SetItemsProcessed(records);
}
BENCHMARK(BM_DatabaseSourceRecords)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zorvik
