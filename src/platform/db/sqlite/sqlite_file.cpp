#include "platform/db/sqlite/sqlite_file.h"

#include <sqlite3.h>

#include <chrono>
#include <thread>

#include "util/wide_text.h"

namespace zorvik {

SqliteFile::~SqliteFile() { Close(); }

bool SqliteFile::Fail(std::u16string_view what) {
  m_error = FormatWide(u"%s: %hs", what, std::string_view(m_db != nullptr ? sqlite3_errmsg(m_db) : "not open"));
  return false;
}

bool SqliteFile::Open(const std::filesystem::path& file, int busyMilliseconds) {
  Close();
  const int opened = sqlite3_open_v2(file.c_str(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                     nullptr);
  if (opened != SQLITE_OK) {
    Fail(Utf8ToUtf16("cannot open " + file.string()));
    Close();
    return false;
  }
  sqlite3_busy_timeout(m_db, busyMilliseconds);
  // A new file's switch to WAL answers "busy" at once while another connection makes the
  // same switch: try again for as long as a busy file is waited for.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(busyMilliseconds);
  int result = SQLITE_OK;
  while ((result = sqlite3_exec(m_db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr)) == SQLITE_BUSY &&
         std::chrono::steady_clock::now() < giveUp)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (result != SQLITE_OK) {
    Fail(u"cannot switch to WAL mode");
    Close();
    return false;
  }
  m_error.clear();
  return true;
}

void SqliteFile::Close() {
  if (m_db != nullptr) sqlite3_close_v2(m_db);
  m_db = nullptr;
}

sqlite3_stmt* SqliteFile::Prepare(std::string_view sql, const std::vector<SqliteValue>& values) {
  if (m_db == nullptr) {
    Fail(u"the database");
    return nullptr;
  }
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(m_db, sql.data(), static_cast<int>(sql.size()), &statement, nullptr) != SQLITE_OK) {
    Fail(u"cannot prepare a statement");
    return nullptr;
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    const int index = static_cast<int>(i + 1);
    int bound = SQLITE_OK;
    if (const auto* number = std::get_if<std::int64_t>(&values[i])) {
      bound = sqlite3_bind_int64(statement, index, *number);
    } else if (const auto* real = std::get_if<double>(&values[i])) {
      bound = sqlite3_bind_double(statement, index, *real);
    } else if (const auto* text = std::get_if<std::u16string>(&values[i])) {
      bound = sqlite3_bind_text16(statement, index, text->data(), static_cast<int>(text->size() * 2), SQLITE_TRANSIENT);
    } else {
      bound = sqlite3_bind_null(statement, index);
    }
    if (bound != SQLITE_OK) {
      Fail(u"cannot bind a value");
      sqlite3_finalize(statement);
      return nullptr;
    }
  }
  return statement;
}

bool SqliteFile::Execute(std::string_view sql, const std::vector<SqliteValue>& values) {
  sqlite3_stmt* statement = Prepare(sql, values);
  if (statement == nullptr) return false;
  int result = SQLITE_ROW;
  while (result == SQLITE_ROW) result = sqlite3_step(statement);
  sqlite3_finalize(statement);
  return result == SQLITE_DONE || Fail(u"a statement failed");
}

int SqliteFile::Changes() const { return m_db != nullptr ? sqlite3_changes(m_db) : 0; }

std::optional<std::vector<std::vector<SqliteValue>>> SqliteFile::Query(std::string_view sql,
                                                                      const std::vector<SqliteValue>& values) {
  sqlite3_stmt* statement = Prepare(sql, values);
  if (statement == nullptr) return std::nullopt;
  std::vector<std::vector<SqliteValue>> rows;
  int result = SQLITE_ROW;
  while ((result = sqlite3_step(statement)) == SQLITE_ROW) {
    std::vector<SqliteValue>& row = rows.emplace_back();
    for (int column = 0; column < sqlite3_column_count(statement); ++column) {
      switch (sqlite3_column_type(statement, column)) {
        case SQLITE_INTEGER: row.emplace_back(static_cast<std::int64_t>(sqlite3_column_int64(statement, column))); break;
        case SQLITE_FLOAT: row.emplace_back(sqlite3_column_double(statement, column)); break;
        case SQLITE_NULL: row.emplace_back(std::monostate{}); break;
        default: {
          const auto* text = static_cast<const char16_t*>(sqlite3_column_text16(statement, column));
          row.emplace_back(std::u16string(text != nullptr ? text : u"",
                                          static_cast<std::size_t>(sqlite3_column_bytes16(statement, column)) / 2));
        }
      }
    }
  }
  sqlite3_finalize(statement);
  if (result != SQLITE_DONE) {
    Fail(u"a query failed");
    return std::nullopt;
  }
  return rows;
}

bool SqliteFile::Begin() { return Execute("BEGIN IMMEDIATE"); }
bool SqliteFile::Commit() { return Execute("COMMIT"); }
void SqliteFile::Rollback() {
  if (m_db != nullptr && sqlite3_get_autocommit(m_db) == 0) sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
}

}  // namespace zorvik
