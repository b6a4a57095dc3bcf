// One SQLite file opened for the run-time's own tables (history of alarms, events and trends):
// the small layer that the engines of the core library and the database library build on.
//
// Contract:
// - Open makes the file (and its folder) when it is missing and switches it to WAL, so that
//   readers in other threads and processes never wait for a writer and a committed row
//   survives a killed process. A busy file is waited for up to the busy time-out.
// - The file is kept through the one opener of the run-time's SQLite files
//   (sqlite_connection.h): a statement outside a transaction goes to the file at the path,
//   made anew with the schema given to Open when it was removed, renamed or replaced.
// - Values are always bound as parameters (?1, ?2 ...), never pasted into a statement.
// - A failure answers false and keeps SQLite's text in LastError; nothing is logged here: the
//   caller knows what the failure means.
// - A SqliteFile is used by one thread at a time; its caller locks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/db/sqlite/sqlite_connection.h"

struct sqlite3;
struct sqlite3_stmt;

namespace zorvik {

using SqliteValue = std::variant<std::monostate, std::int64_t, double, std::u16string>;

class SqliteFile {
 public:
  SqliteFile() = default;
  ~SqliteFile();
  SqliteFile(const SqliteFile&) = delete;
  SqliteFile& operator=(const SqliteFile&) = delete;

  // `schema`: statements that make the tables when they are missing, run at every opening.
  bool Open(const std::filesystem::path& file, std::vector<std::string> schema = {}, int busyMilliseconds = 5000);
  void Close();
  bool IsOpen() const { return m_connection.IsOpen(); }

  // Statements without results (schema, inserts, deletes); the rows changed by the last one.
  bool Execute(std::string_view sql, const std::vector<SqliteValue>& values = {});
  int Changes() const;
  // The rows of a query, each a vector of its columns.
  std::optional<std::vector<std::vector<SqliteValue>>> Query(std::string_view sql,
                                                             const std::vector<SqliteValue>& values = {});

  // BEGIN IMMEDIATE ... COMMIT; Rollback undoes an open one.
  bool Begin();
  bool Commit();
  void Rollback();

  const std::u16string& LastError() const { return m_error; }

 private:
  sqlite3_stmt* Prepare(sqlite3* db, std::string_view sql, const std::vector<SqliteValue>& values);
  bool Fail(sqlite3* db, std::u16string_view what);
  bool Run(const std::function<bool(sqlite3*)>& work);

  SqliteConnection m_connection;
  int m_changes = 0;
  std::u16string m_error;
};

}  // namespace zorvik
