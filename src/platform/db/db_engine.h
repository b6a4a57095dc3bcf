// The one connection interface of the database library, with an SQLite and a PostgreSQL
// implementation behind it.
//
// Contract:
// - Values are always bound as parameters, never pasted into a statement: "@name"
//   placeholders are bound by name (db_sql_text.h); a placeholder that names no given
//   parameter is an error, as is more than one statement in a text.
// - A failed call returns false, keeps the engine's own text for LastError and writes one
//   log line naming the provider and the database; a successful call clears LastError.
//   No password is ever logged or kept in LastError.
// - Query holds the rows it gives (at most `limit`, 0: all), so that callers move freely
//   through them. Kinds of result values:
//     SQLite, by the declared type: *BOOL* Boolean; *DATE*, *TIME* Time (a text that does not
//       read as a time stays a String); otherwise by the stored value: integer Integer,
//       real Double, text String, blob String of its hexadecimal digits.
//     PostgreSQL, by the column type: bool Boolean; smallint, integer, bigint, oid Integer;
//       real, double precision, numeric Double; timestamp, timestamptz (as the session
//       shows it), date Time; every other type String.
//     An integer beyond 32 bits comes as a String of its digits; SQL NULL is Null.
// - Times are stored as text "YYYY-MM-DD hh:mm:ss.fffffff" (SQLite) or bound as text that
//   PostgreSQL reads into timestamp columns; no time zone is applied either way.
// - An engine is used by one thread at a time (the handle layer serialises its calls).
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/db/db_records.h"
#include "platform/db/db_sql_text.h"
#include "util/client_memory.h"
#include "util/huge_page_allocator.h"

namespace zorvik {

enum class DbProvider { Sqlite, Postgres };

// The connection properties that quote table and column names, in this order.
inline constexpr std::array<std::u16string_view, 4> kDbDelimiterProperties = {
    u"TableDelimiterPrefix", u"TableDelimiterSuffix", u"ColumnDelimiterPrefix", u"ColumnDelimiterSuffix"};

// What a connection needs, from the connection record and its sheet.
struct DbConnectionConfig {
  DbProvider provider = DbProvider::Sqlite;
  std::u16string database;  // SQLite: the file, relative to the project's Database folder
  std::u16string user;
  std::u16string host;  // name, address or socket folder
  std::int32_t port = 0;
  std::int32_t statementTimeout = 0;  // s, 0: none
  std::int32_t connectTimeout = 5;    // s
  std::u16string password;            // from a protected sheet only; never logged
  std::u16string initScript;          // SQLite: run once when the file is created
  // By kDbDelimiterProperties; a property without a value is unknown.
  std::array<std::optional<std::u16string>, 4> delimiters{u"\"", u"\"", u"\"", u"\""};
};

// The size a column of that kind reports: its bytes, 256 for texts.
std::int32_t DbKindSize(DbValueKind kind);

struct DbColumn {
  std::u16string name;
  DbValueKind kind = DbValueKind::String;
  std::int32_t size = 256;
};

struct DbRowSet {
  std::vector<DbColumn> columns;
  // Row after row. A large set gets huge pages: a query on a worker's fresh heap otherwise
  // spends most of its time in page faults.
  std::vector<CDbValue, HugePageAllocator<CDbValue>> cells;
  std::size_t RowCount() const { return columns.empty() ? 0 : cells.size() / columns.size(); }
  // Keeps the storage: a set refilled page after page costs no fresh memory.
  void Clear() {
    columns.clear();
    cells.clear();
    hold.Clear();
  }
  // Counts the row added last against the bounds of the network client the query runs for
  // (util/client_memory.h); false when they refuse it, and the query must fail.
  bool ChargeLastRow() {
    std::size_t bytes = columns.size() * sizeof(CDbValue);
    for (std::size_t c = cells.size() - std::min(cells.size(), columns.size()); c < cells.size(); ++c)
      bytes += static_cast<std::size_t>(cells[c].GetTextLength()) * sizeof(char16_t);
    return hold.Grow(bytes);
  }
  ClientMemoryHold hold;
};


class DbEngine {
 public:
  explicit DbEngine(DbConnectionConfig config);
  virtual ~DbEngine();
  DbEngine(const DbEngine&) = delete;
  DbEngine& operator=(const DbEngine&) = delete;

  // Connects, or connects again when connected.
  virtual bool Open() = 0;
  virtual void Close() = 0;
  virtual bool IsOpen() const = 0;
  // Costs no round trip, yet sees a peer that went away.
  virtual bool CheckConnected() = 0;
  virtual bool Execute(std::u16string_view sql, std::span<const CDbParameter> parameters, std::int64_t& rows) = 0;
  virtual bool Query(std::u16string_view sql, std::span<const CDbParameter> parameters, std::int32_t limit,
                     DbRowSet& rows) = 0;
  virtual SqlDialect Dialect() const = 0;

  const std::u16string& LastError() const { return m_lastError; }
  // The value of a delimiter property (kDbDelimiterProperties, any case); null when unknown.
  const std::u16string* DelimiterProperty(std::u16string_view name) const;
  // Records the text for LastError and logs it; always false.
  bool Fail(std::u16string_view text);
  void ClearError() { m_lastError.clear(); }

 protected:
  // The statement with the engine's numbered parameters; false (failed) for a name given twice.
  bool Bind(std::u16string_view sql, std::span<const CDbParameter> parameters, BoundSql& bound);
  const DbConnectionConfig& Config() const { return m_config; }

 private:
  DbConnectionConfig m_config;
  std::u16string m_lastError;
};

std::unique_ptr<DbEngine> MakeSqliteEngine(DbConnectionConfig config);
std::unique_ptr<DbEngine> MakePostgresEngine(DbConnectionConfig config);

std::u16string_view DbProviderName(DbProvider provider);

}  // namespace zorvik
