// A SQLite file of 100,000 rows (id INTEGER, v DOUBLE PRECISION, s TEXT) in the temporary
// folder, made once per benchmark binary and removed at its end.
#pragma once

#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace zorvik::bench {

inline constexpr int kTableRows = 100000;

struct SqliteBenchTable {
  std::filesystem::path file;

  explicit SqliteBenchTable(const std::string& table)
      : file(std::filesystem::temp_directory_path() / ("zorvik_" + table + "_bench_" + std::to_string(getpid()) + ".db")) {
    std::filesystem::remove(file);
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    sqlite3_exec(db, ("CREATE TABLE " + table + " (id INTEGER, v DOUBLE PRECISION, s TEXT); BEGIN").c_str(), nullptr,
                 nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, ("INSERT INTO " + table + " VALUES (?1, ?2, ?3)").c_str(), -1, &insert, nullptr);
    for (int i = 0; i < kTableRows; ++i) {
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
  ~SqliteBenchTable() {
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(file.string() + suffix);
  }
};

}  // namespace zorvik::bench
