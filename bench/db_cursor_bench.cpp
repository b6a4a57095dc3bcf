// Rows read through the database library's cursor (open, move to each row, fetch it as
// values) over a 100,000-row SQLite table, next to the floor: a plain prepared statement
// stepped over the same rows, each column read once. Both report rows per second.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "datasources/db_library.h"
#include "sqlite_bench_table.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

constexpr int kRows = bench::kTableRows;
constexpr char kSelect[] = "SELECT id, v, s FROM rows";

bench::SqliteBenchTable& Shared() {
  static bench::SqliteBenchTable table("rows");
  return table;
}

void BM_SqliteStepFloor(benchmark::State& state) {
  sqlite3* db = nullptr;
  sqlite3_open(Shared().file.c_str(), &db);
  auto readAll = [db] {
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, kSelect, -1, &statement, nullptr);
    while (sqlite3_step(statement) == SQLITE_ROW) {
      benchmark::DoNotOptimize(sqlite3_column_int(statement, 0));
      benchmark::DoNotOptimize(sqlite3_column_double(statement, 1));
      benchmark::DoNotOptimize(sqlite3_column_text16(statement, 2));
    }
    sqlite3_finalize(statement);
  };
  readAll();  // warm-up: the file's pages into the cache
  for (auto _ : state) readAll();
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_SqliteStepFloor)->Unit(benchmark::kMillisecond);

void BM_DbCursorRows(benchmark::State& state) {
  RegisterVnDbModule();
  CDbConnectionSettings settings;
  settings.text1 = u"SQLite";
  settings.text2 = Utf8ToUtf16(Shared().file.string());
  CDbConnection connection;
  if (!connection.Open(settings)) {
    state.SkipWithError("the table does not open");
    return;
  }
  const std::u16string select = Utf8ToUtf16(kSelect);
  auto readAll = [&] {
    CDbValue row[3];
    CDbCursor cursor;
    cursor.OpenSQL(&connection, select.c_str(), 0);
    do {
      cursor.GetRow(row, 3);
      benchmark::DoNotOptimize(row);
    } while (cursor.MoveNext());
  };
  // Warm-up: the first cursor of the process also pays for the memory that holds its rows
  // being mapped for the first time.
  readAll();
  for (auto _ : state) readAll();
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_DbCursorRows)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zorvik
