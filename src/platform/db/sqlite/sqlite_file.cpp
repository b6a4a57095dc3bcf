/*
 * Runs SQL with bound values against one SQLite file and hands the rows back as variants. Execute
 * and Query both pass a callback to Run, which borrows the handle from the connection for that one
 * call; inside it Prepare compiles the text and binds the values, and the statement is finalized
 * before the callback returns, so no statement outlives a call. A failed statement leaves its
 * reason in m_error, and a later success does not clear it: the text tells something only straight
 * after a false answer.
 */
#include "platform/db/sqlite/sqlite_file.h"

#include <sqlite3.h>

#include "util/wide_text.h"

namespace zorvik {

SqliteFile::~SqliteFile() { Close(); }

// sqlite3_errmsg speaks of the latest call on the handle, so this has to run before another
// statement does. It answers false so that a caller can return it directly.
bool SqliteFile::Fail(sqlite3* db, std::u16string_view what) {
  m_error = FormatWide(u"%s: %hs", what, std::string_view(db != nullptr ? sqlite3_errmsg(db) : "not open"));
  return false;
}

bool SqliteFile::Open(const std::filesystem::path& file, std::vector<std::string> schema, int busyMilliseconds) {
  Close();
  SqliteConnection::Hooks hooks;
  hooks.busyMilliseconds = busyMilliseconds;
  hooks.makeFolder = true;
  // The hook owns the statements because it can run again long after Open has returned. It ignores
  // whether the file is new, so each statement must bear repetition, as CREATE TABLE IF NOT EXISTS
  // does.
  hooks.setUp = [schema = std::move(schema)](sqlite3* db, bool, std::u16string& error) {
    for (const std::string& statement : schema) {
      if (sqlite3_exec(db, statement.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK) continue;
      error = FormatWide(u"cannot make its tables: %hs", std::string_view(sqlite3_errmsg(db)));
      return false;
    }
    return true;
  };
  if (!m_connection.Open(file, std::move(hooks))) {
    m_error = m_connection.LastError();
    m_connection.Close();
    return false;
  }
  m_error.clear();
  return true;
}

void SqliteFile::Close() { m_connection.Close(); }

bool SqliteFile::Run(const std::function<bool(sqlite3*)>& work) {
  if (m_connection.Use(work)) return true;
  // The opener's own reason when the handle could not be had; the statement's is set already.
  if (!m_connection.LastError().empty()) m_error = m_connection.LastError();
  return false;
}

// A statement returned from here belongs to the caller, who must finalize it; one whose binding
// fails is finalized here.
sqlite3_stmt* SqliteFile::Prepare(sqlite3* db, std::string_view sql, const std::vector<SqliteValue>& values) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &statement, nullptr) != SQLITE_OK) {
    Fail(db, u"cannot prepare a statement");
    return nullptr;
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    // SQLite counts parameters from 1: values[0] goes to ?1.
    const int index = static_cast<int>(i + 1);
    int bound = SQLITE_OK;
    if (const auto* number = std::get_if<std::int64_t>(&values[i])) {
      bound = sqlite3_bind_int64(statement, index, *number);
    } else if (const auto* real = std::get_if<double>(&values[i])) {
      bound = sqlite3_bind_double(statement, index, *real);
    } else if (const auto* text = std::get_if<std::u16string>(&values[i])) {
      // The length is in bytes, so "abc" gives 6. SQLITE_TRANSIENT makes SQLite take its own copy.
      bound = sqlite3_bind_text16(statement, index, text->data(), static_cast<int>(text->size() * 2), SQLITE_TRANSIENT);
    } else {
      bound = sqlite3_bind_null(statement, index);
    }
    if (bound != SQLITE_OK) {
      Fail(db, u"cannot bind a value");
      sqlite3_finalize(statement);
      return nullptr;
    }
  }
  return statement;
}

bool SqliteFile::Execute(std::string_view sql, const std::vector<SqliteValue>& values) {
  // Reset first, so that a failed statement reports 0 and not the count of the one before.
  m_changes = 0;
  return Run([&](sqlite3* db) {
    sqlite3_stmt* statement = Prepare(db, sql, values);
    if (statement == nullptr) return false;
    int result = SQLITE_ROW;
    while (result == SQLITE_ROW) result = sqlite3_step(statement);
    // Finalizing after a failed step keeps that step's error on the handle, so Fail can still read
    // its text.
    sqlite3_finalize(statement);
    if (result != SQLITE_DONE) return Fail(db, u"a statement failed");
    m_changes = sqlite3_changes(db);
    return true;
  });
}

int SqliteFile::Changes() const { return m_changes; }

std::optional<std::vector<std::vector<SqliteValue>>> SqliteFile::Query(std::string_view sql,
                                                                      const std::vector<SqliteValue>& values) {
  std::vector<std::vector<SqliteValue>> rows;
  const bool done = Run([&](sqlite3* db) {
    sqlite3_stmt* statement = Prepare(db, sql, values);
    if (statement == nullptr) return false;
    int result = SQLITE_ROW;
    while ((result = sqlite3_step(statement)) == SQLITE_ROW) {
      std::vector<SqliteValue>& row = rows.emplace_back();
      for (int column = 0; column < sqlite3_column_count(statement); ++column) {
        switch (sqlite3_column_type(statement, column)) {
          case SQLITE_INTEGER:
            row.emplace_back(static_cast<std::int64_t>(sqlite3_column_int64(statement, column)));
            break;
          case SQLITE_FLOAT: row.emplace_back(sqlite3_column_double(statement, column)); break;
          case SQLITE_NULL: row.emplace_back(std::monostate{}); break;
          default: {
            // The text is fetched before its size, because the fetch may convert the value to
            // UTF-16 and so change its length in bytes.
            const auto* text = static_cast<const char16_t*>(sqlite3_column_text16(statement, column));
            row.emplace_back(std::u16string(text != nullptr ? text : u"",
                                            static_cast<std::size_t>(sqlite3_column_bytes16(statement, column)) / 2));
          }
        }
      }
    }
    sqlite3_finalize(statement);
    return result == SQLITE_DONE || Fail(db, u"a query failed");
  });
  // Rows read before a failure are dropped. A query that finds nothing answers an empty vector,
  // not nullopt.
  if (!done) return std::nullopt;
  return rows;
}

// IMMEDIATE takes the write lock here, so a busy file shows at Begin and not at the first insert.
bool SqliteFile::Begin() { return Execute("BEGIN IMMEDIATE"); }
bool SqliteFile::Commit() { return Execute("COMMIT"); }
void SqliteFile::Rollback() {
  if (!m_connection.IsOpen()) return;
  (void)m_connection.Use([](sqlite3* db) {
    // SQLite ends a transaction by itself after some errors, and a ROLLBACK without one is an
    // error; autocommit is 0 only while one is open. m_error is left alone, so the reason for
    // rolling back stays readable.
    if (sqlite3_get_autocommit(db) == 0) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return true;
  });
}

}  // namespace zorvik
