// Rows read through the database library's cursor (open, move to each row, fetch it as
// values) over a 100,000-row SQLite table, next to the floor: a plain prepared statement
// stepped over the same rows, each column read once. Both report rows per second.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "datasources/db_library.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

constexpr int kRows = 100000;
constexpr char kSelect[] = "SELECT id, v, s FROM rows";

struct Table {
  std::filesystem::path file = std::filesystem::temp_directory_path() / ("zorvik_db_bench_" + std::to_string(getpid()) + ".db");

  Table() {
    std::filesystem::remove(file);
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    sqlite3_exec(db, "CREATE TABLE rows (id INTEGER, v DOUBLE PRECISION, s TEXT); BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO rows VALUES (?1, ?2, ?3)", -1, &insert, nullptr);
    for (int i = 0; i < kRows; ++i) {
      const std::string text = "row number " + std::to_string(i);
      sqlite3_bind_int(insert, 1, i);
      sqlite3_bind_double(insert, 2, i * 0.5);
      sqlite3_bind_text(insert, 3, text.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  ~Table() {
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(file.string() + suffix);
  }
};

Table& Shared() {
  static Table table;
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
