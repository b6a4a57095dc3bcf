/*
 * Implements the exports of a database library and registers them by name as a built-in module.
 * Callers hold plain numeric handles; two program-wide tables turn these into shared entries, one
 * kind wrapping a database engine, the other a fetched row set with a current row. Calls run
 * inside Guarded, and most reach it through OnConnection or OnCursor, which add the look-up and
 * the entry's lock. A query runs on a connection's engine and fills a new cursor, which is then
 * read and moved without the engine. Deleting a connection also drops the cursors opened on it.
 */
#include "platform/db/vndb_module.h"

#include <algorithm>
#include <exception>
#include <span>

#include "platform/db/connection_sheet.h"
#include "platform/db/db_engine.h"
#include "platform/db/db_handle_table.h"
#include "platform/win/file_search.h"
#include "platform/win/module_loader.h"
#include "util/diagnostic_log.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

// The tables hand this out by shared_ptr, so an entry removed during a call lives on until that
// call lets go of it. `lock` must be held for any use of `engine`, which is set before the entry
// goes into the table.
struct ConnectionEntry {
  std::mutex lock;
  std::unique_ptr<DbEngine> engine;
};

// `rows` and `current` belong under `lock`; the row set is filled before the entry is put in the
// table, so filling it needs no lock.
struct CursorEntry {
  // Compared by OnCursor and VnDBConnection_Delete without taking `lock`, so it must not change
  // once the entry is in the table.
  DbHandle connection = 0;
  std::mutex lock;
  DbRowSet rows;
  // Zero-based. It is 0 for an empty row set as well, so readers must check RowCount() before
  // using it.
  std::int32_t current = 0;

  std::int32_t RowCount() const { return static_cast<std::int32_t>(rows.RowCount()); }
};

// A function-local static is built once, on first use and under the language's own locking, so no
// start-up order between source files matters.
DbHandleTable<ConnectionEntry>& Connections() {
  static DbHandleTable<ConnectionEntry> table;
  return table;
}

DbHandleTable<CursorEntry>& Cursors() {
  static DbHandleTable<CursorEntry> table;
  return table;
}

// Each call chooses through `failure` what its caller sees after an exception: 0 for the BOOL
// calls, length 0 for VnDBConnection_GetLastError. `entry` serves only the log text.
template <typename Result, typename Body>
Result Guarded(const char* entry, Result failure, Body&& body) {
  try {
    return body();
  } catch (const std::exception& error) {
    LogLine(LogLevel::Error, FormatWide(u"Database library: %hs failed: %hs", entry, std::string_view(error.what())));
  } catch (...) {
    LogLine(LogLevel::Error, FormatWide(u"Database library: %hs failed", entry));
  }
  return failure;
}

// Runs `body` (engine) on the connection under its lock; FALSE for an unknown handle.
template <typename Body>
DbBool OnConnection(const char* entry, DbHandle connection, Body&& body) {
  return Guarded(entry, DbBool{0}, [&]() -> DbBool {
    // This reference keeps the entry alive to the end of the call, even if another thread deletes
    // the connection meanwhile.
    const std::shared_ptr<ConnectionEntry> found = Connections().Find(connection);
    if (!found) return 0;
    // Must stay declared after `found`: locals are destroyed in reverse order, so the mutex is
    // unlocked before the reference goes. The other way round, the last reference could destroy a
    // mutex that is still locked.
    std::lock_guard guard(found->lock);
    return body(*found->engine) ? 1 : 0;
  });
}

// Runs `body` (cursor) on the cursor of that connection under its lock.
template <typename Body>
DbBool OnCursor(const char* entry, DbHandle connection, DbHandle cursor, Body&& body) {
  return Guarded(entry, DbBool{0}, [&]() -> DbBool {
    const std::shared_ptr<CursorEntry> found = Cursors().Find(cursor);
    // A cursor handle paired with another connection's handle is treated like an unknown one. The
    // connection itself is not locked here, so rows can be read while a statement runs on it.
    if (!found || found->connection != connection) return 0;
    std::lock_guard guard(found->lock);
    return body(*found) ? 1 : 0;
  });
}

// Null becomes an empty view, since building a u16string_view from a null pointer is undefined.
// The name and condition checks then see empty text.
std::u16string_view Text(const char16_t* text) { return text ? std::u16string_view(text) : std::u16string_view(); }

// Turns the settings into a configuration, picks the engine and stores both as one entry. A
// failure here leaves no handle to ask VnDBConnection_GetLastError about, so its reason goes to
// the log.
DbBool VnDBConnection_Create(const CDbConnectionSettings* settings, DbHandle* connection) {
  return Guarded("VnDBConnection_Create", DbBool{0}, [&]() -> DbBool {
    if (!settings || !connection) return 0;
    *connection = 0;
    std::u16string error;
    std::optional<DbConnectionConfig> config = MakeConnectionConfig(*settings, error);
    if (!config) {
      LogLine(LogLevel::Error, u"Database library: " + error);
      return 0;
    }
    auto entry = std::make_shared<ConnectionEntry>();
    // The provider is compared before either branch runs, so moving the configuration out
    // afterwards does not disturb the choice. Any provider other than Sqlite gets the Postgres
    // engine.
    entry->engine = config->provider == DbProvider::Sqlite ? MakeSqliteEngine(std::move(*config))
                                                           : MakePostgresEngine(std::move(*config));
    *connection = Connections().Add(std::move(entry));
    // Add answers 0 when the table takes no more entries; the caller then sees handle 0 and a
    // failed call.
    if (*connection == 0) LogLine(LogLevel::Error, u"Database library: too many connections");
    return *connection != 0;
  });
}

DbBool VnDBConnection_Open(DbHandle connection) {
  return OnConnection("VnDBConnection_Open", connection, [](DbEngine& engine) { return engine.Open(); });
}

// Close on the engine gives no result, so a known handle yields 1 unless an exception escapes. The
// entry and its cursors stay in their tables until VnDBConnection_Delete.
DbBool VnDBConnection_Close(DbHandle connection) {
  return OnConnection("VnDBConnection_Close", connection, [](DbEngine& engine) {
    engine.Close();
    return true;
  });
}

DbBool VnDBConnection_Delete(DbHandle connection) {
  return Guarded("VnDBConnection_Delete", DbBool{0}, [&]() -> DbBool {
    // Removing the connection comes first, so a second delete of the same handle stops here with 0
    // and does not search the cursors. A call still running on the entry finishes with its own
    // reference.
    if (!Connections().Remove(connection)) return 0;
    Cursors().RemoveIf([&](const CursorEntry& cursor) { return cursor.connection == connection; });
    return 1;
  });
}

DbBool VnDBConnection_IsOpen(DbHandle connection) {
  return OnConnection("VnDBConnection_IsOpen", connection, [](DbEngine& engine) { return engine.IsOpen(); });
}

DbBool VnDBConnection_CheckConnected(DbHandle connection) {
  return OnConnection("VnDBConnection_CheckConnected", connection,
                      [](DbEngine& engine) { return engine.CheckConnected(); });
}

DbBool VnDBConnection_Execute(DbHandle connection, const char16_t* sql, const CDbParameter* parameters,
                              std::uint16_t count, std::int32_t* rows) {
  return OnConnection("VnDBConnection_Execute", connection, [&](DbEngine& engine) {
    if (!sql) return engine.Fail(u"no statement is given");
    // A null array is fine with a count of 0, which makes an empty span; with a larger count the
    // span would point at nothing.
    if (count > 0 && !parameters) return engine.Fail(u"parameters are counted but not given");
    std::int64_t changed = 0;
    if (!engine.Execute(sql, std::span(parameters, count), changed)) return false;
    // The row count is optional output and stays untouched on failure. A 64-bit count is capped:
    // 3000000000 is reported as 2147483647, where a bare cast would give a negative number.
    if (rows) *rows = static_cast<std::int32_t>(std::min<std::int64_t>(changed, INT32_MAX));
    return true;
  });
}

// Does not go through OnConnection, because it returns a length and still hands empty text to the
// buffer for an unknown handle. The text is copied under the lock and written out after it is
// released; a negative result of CopyToBuffer becomes 0.
std::int32_t VnDBConnection_GetLastError(DbHandle connection, char16_t* buffer, std::int32_t size) {
  return Guarded("VnDBConnection_GetLastError", std::int32_t{0}, [&]() -> std::int32_t {
    std::u16string text;
    if (const std::shared_ptr<ConnectionEntry> found = Connections().Find(connection)) {
      std::lock_guard guard(found->lock);
      text = found->engine->LastError();
    }
    return std::max(CopyToBuffer(text, buffer, size), 0);
  });
}

DbBool VnDBConnection_GetPropertyString(DbHandle connection, const char16_t* name, char16_t* buffer,
                                        std::int32_t size) {
  return OnConnection("VnDBConnection_GetPropertyString", connection, [&](DbEngine& engine) {
    // The pointer may refer into the engine, so it is used only while the lock is held. The size
    // test is strict to leave room for the terminator: a one-character value needs a buffer of at
    // least 2.
    const std::u16string* value = engine.DelimiterProperty(Text(name));
    // A value cut to the buffer would quote names wrongly: it is not given at all.
    return value && buffer && static_cast<std::size_t>(size) > value->size() &&
           CopyToBuffer(*value, buffer, size) == static_cast<int>(value->size());
  });
}

// Needs no connection: it fills the settings record that VnDBConnection_Create takes, so the
// reason for a failure comes back in the caller's own `error` buffer.
DbBool VnDBConnection_ConfigLoad(CDbConnectionSettings* settings, const char16_t* path, char16_t* error,
                                 std::int32_t size) {
  return Guarded("VnDBConnection_ConfigLoad", DbBool{0}, [&]() -> DbBool {
    std::u16string text;
    bool loaded = false;
    if (!settings || !path || !*path) {
      text = u"no connection record or no connection sheet is given";
      LogLine(LogLevel::Error, u"Database library: " + text);
    } else {
      loaded = LoadConnectionSheet(ResolvePathNoCase(path), *settings, text);
    }
    // Copied whatever the result, so a successful load also replaces what the buffer held before.
    if (error && size > 0) CopyToBuffer(text, error, size);
    return loaded;
  });
}

// Runs the query on the connection and keeps its rows in a new cursor.
bool OpenCursor(DbHandle connection, DbEngine& engine, std::u16string_view sql, const CDbParameter* parameters,
                std::int32_t count, std::int32_t limit, DbHandle* cursor) {
  // Runs under the connection's lock, held by OnConnection in both callers. The negative test must
  // come before the cast below, where -1 would turn into an enormous span length.
  if (count < 0 || (count > 0 && !parameters)) return engine.Fail(u"parameters are counted but not given");
  auto entry = std::make_shared<CursorEntry>();
  entry->connection = connection;
  // Rows go straight into the entry while no other thread can know it. On failure the entry is
  // dropped and `*cursor` keeps the 0 that both callers wrote beforehand.
  if (!engine.Query(sql, std::span(parameters, static_cast<std::size_t>(count)), limit, entry->rows)) return false;
  *cursor = Cursors().Add(std::move(entry));
  return *cursor != 0 || engine.Fail(u"too many open cursors");
}

// Builds one SELECT from checked parts. Table Log, columns A and B, condition "A > @x", order "A
// DESC" and limit 10 give SELECT A, B FROM Log WHERE (A > @x) ORDER BY A DESC LIMIT 10, with the
// names framed and a line break before the closing bracket.
DbBool VnDBCursor_OpenTable(DbHandle connection, const char16_t* table, const char16_t* condition,
                            const char16_t* orderBy, const char16_t* const* columns, std::int32_t columnCount,
                            const CDbParameter* parameters, std::int32_t parameterCount, std::int32_t limit,
                            std::int32_t /*reserved*/, DbHandle* cursor) {
  // Cleared before the look-up, so an unknown connection also leaves the caller with handle 0.
  if (cursor) *cursor = 0;
  return OnConnection("VnDBCursor_OpenTable", connection, [&](DbEngine& engine) {
    // The null-cursor exit below sets no message, so an error left from an earlier call would
    // otherwise be taken for this one's.
    engine.ClearError();
    if (!cursor) return false;
    if (columnCount < 0 || (columnCount > 0 && !columns)) return engine.Fail(u"column names are counted but not given");
    std::u16string error = CheckDbTableName(Text(table));
    std::u16string list;
    // Stops at the first bad name, whose error is the one reported. That name is still framed into
    // `list`, which does no harm because the whole text is dropped at the refusal below.
    for (std::int32_t i = 0; i < columnCount && error.empty(); ++i) {
      error = CheckDbName(Text(columns[i]));
      if (!list.empty()) list += u", ";
      list += FrameDbName(Text(columns[i]));
    }
    std::u16string order;
    if (error.empty()) FrameDbOrderList(Text(orderBy), order, error);
    if (!error.empty()) return engine.Fail(u"refused: " + error);
    // No columns means "*". A condition of nothing but blanks, tabs and line ends counts as none,
    // as it would otherwise produce an empty pair of brackets.
    std::u16string sql = u"SELECT " + (list.empty() ? u"*" : list) + u" FROM " + FrameDbTableName(Text(table));
    // The condition stands in brackets and ends its line, so a comment in it hides nothing after it.
    if (Text(condition).find_first_not_of(u" \t\r\n") != std::u16string_view::npos)
      sql += u" WHERE (" + std::u16string(Text(condition)) + u"\n)";
    if (!order.empty()) sql += u" ORDER BY " + order;
    // The limit goes into the statement and is also handed to the engine with the query. Zero or a
    // negative value adds no LIMIT.
    if (limit > 0) sql += FormatWide(u" LIMIT %d", limit);
    return OpenCursor(connection, engine, sql, parameters, parameterCount, limit, cursor);
  });
}

// Runs the statement as written; unlike VnDBCursor_OpenTable it adds no LIMIT to the text, and the
// limit reaches only the engine's Query.
DbBool VnDBCursor_OpenSQL(DbHandle connection, const char16_t* sql, const CDbParameter* parameters,
                          std::int32_t parameterCount, std::int32_t limit, std::int32_t /*reserved*/,
                          DbHandle* cursor) {
  if (cursor) *cursor = 0;
  return OnConnection("VnDBCursor_OpenSQL", connection, [&](DbEngine& engine) {
    if (!cursor) return false;
    if (!sql) return engine.Fail(u"no statement is given");
    return OpenCursor(connection, engine, sql, parameters, parameterCount, limit, cursor);
  });
}

DbBool VnDBCursor_Close(DbHandle connection, DbHandle cursor) {
  return Guarded("VnDBCursor_Close", DbBool{0}, [&]() -> DbBool {
    const std::shared_ptr<CursorEntry> found = Cursors().Find(cursor);
    // If another thread closes the cursor between the look-up and here, Remove yields null and
    // this call answers 0, so one close succeeds.
    return found && found->connection == connection && Cursors().Remove(cursor) != nullptr;
  });
}

DbBool VnDBCursor_IsOpen(DbHandle connection, DbHandle cursor) {
  // Reaching the body is the answer: the handle is known and belongs to this connection.
  return OnCursor("VnDBCursor_IsOpen", connection, cursor, [](CursorEntry&) { return true; });
}

DbBool VnDBCursor_GetRowCount(DbHandle connection, DbHandle cursor, std::int32_t* count) {
  return OnCursor("VnDBCursor_GetRowCount", connection, cursor, [&](CursorEntry& entry) {
    if (count) *count = entry.RowCount();
    return count != nullptr;
  });
}

DbBool VnDBCursor_GetColumnCount(DbHandle connection, DbHandle cursor, std::int32_t* count) {
  return OnCursor("VnDBCursor_GetColumnCount", connection, cursor, [&](CursorEntry& entry) {
    if (count) *count = static_cast<std::int32_t>(entry.rows.columns.size());
    return count != nullptr;
  });
}

DbBool VnDBCursor_GetCurrentRow(DbHandle connection, DbHandle cursor, std::int32_t* row) {
  return OnCursor("VnDBCursor_GetCurrentRow", connection, cursor, [&](CursorEntry& entry) {
    // With no rows `current` is 0 but names no row, so the call fails and `*row` is left alone.
    if (!row || entry.RowCount() == 0) return false;
    *row = entry.current;
    return true;
  });
}

// Moves to `row` when it is one of the cursor's rows.
bool MoveCursor(CursorEntry& entry, std::int64_t row) {
  // `row` is 64-bit so that the callers' plus or minus one cannot overflow. With 3 rows and
  // `current` at 2, MoveNext passes 3, gets false and stays on 2, which lets a read loop end on
  // the failed move. An empty cursor refuses even row 0.
  if (row < 0 || row >= entry.RowCount()) return false;
  entry.current = static_cast<std::int32_t>(row);
  return true;
}

DbBool VnDBCursor_MoveFirst(DbHandle connection, DbHandle cursor) {
  return OnCursor("VnDBCursor_MoveFirst", connection, cursor, [](CursorEntry& entry) { return MoveCursor(entry, 0); });
}

DbBool VnDBCursor_MoveNext(DbHandle connection, DbHandle cursor) {
  return OnCursor("VnDBCursor_MoveNext", connection, cursor,
                  [](CursorEntry& entry) { return MoveCursor(entry, std::int64_t{entry.current} + 1); });
}

DbBool VnDBCursor_MovePrevious(DbHandle connection, DbHandle cursor) {
  return OnCursor("VnDBCursor_MovePrevious", connection, cursor,
                  [](CursorEntry& entry) { return MoveCursor(entry, std::int64_t{entry.current} - 1); });
}

DbBool VnDBCursor_MoveTo(DbHandle connection, DbHandle cursor, std::int32_t row) {
  return OnCursor("VnDBCursor_MoveTo", connection, cursor, [&](CursorEntry& entry) { return MoveCursor(entry, row); });
}

// One row's `count` values; those beyond the cursor's columns are Null.
void CopyRow(const CursorEntry& entry, std::int32_t row, CDbValue* values, std::int32_t count) {
  // Cells lie row after row in one array: with 5 columns, row 2 begins at cell 10. Callers must
  // have checked that `row` exists and `count` is positive, as nothing here tests either.
  const std::size_t columns = entry.rows.columns.size();
  const CDbValue* cells = entry.rows.cells.data() + static_cast<std::size_t>(row) * columns;
  for (std::size_t i = 0; i < static_cast<std::size_t>(count); ++i) {
    if (i < columns)
      values[i].Assign(cells[i]);
    else
      values[i].SetNull();
  }
}

// Reads the current row without moving; a `count` below the number of columns gives just the
// leading ones.
DbBool VnDBCursor_GetRow(DbHandle connection, DbHandle cursor, CDbValue* values, std::int32_t count) {
  return OnCursor("VnDBCursor_GetRow", connection, cursor, [&](CursorEntry& entry) {
    if (!values || count <= 0 || entry.RowCount() == 0) return false;
    CopyRow(entry, entry.current, values, count);
    return true;
  });
}

DbBool VnDBCursor_GetRows(DbHandle connection, DbHandle cursor, std::int32_t first, std::int32_t rows,
                          CDbValue* values, std::int32_t count, std::int32_t* copied) {
  if (copied) *copied = 0;
  return OnCursor("VnDBCursor_GetRows", connection, cursor, [&](CursorEntry& entry) {
    if (!values || !copied || count <= 0 || rows <= 0 || first < 0 || first >= entry.RowCount()) return false;
    // Taking the smaller of the request and what is left avoids the sum first + rows, which could
    // overflow. With 10 rows, first 8 and rows 5, two are left, so last is 9 and two rows are
    // copied.
    const std::int32_t last = first + std::min(rows, entry.RowCount() - first) - 1;
    // Each row takes `count` places in `values` whatever the cursor's own column count, so the
    // caller's array needs room for the copied rows times `count`.
    for (std::int32_t row = first; row <= last; ++row)
      CopyRow(entry, row, values + static_cast<std::size_t>(row - first) * static_cast<std::size_t>(count), count);
    // Standing on the last copied row lets a following VnDBCursor_MoveNext step to the first one
    // not yet copied.
    entry.current = last;
    *copied = last - first + 1;
    return true;
  });
}

DbBool VnDBCursor_GetColumn(DbHandle connection, DbHandle cursor, std::int32_t column, CDbColumnInfo* info) {
  return OnCursor("VnDBCursor_GetColumn", connection, cursor, [&](CursorEntry& entry) {
    // The negative test comes first, since the cast would turn -1 into a huge index.
    if (!info || column < 0 || static_cast<std::size_t>(column) >= entry.rows.columns.size()) return false;
    const DbColumn& found = entry.rows.columns[static_cast<std::size_t>(column)];
    info->name = found.name;
    info->kind = static_cast<std::uint8_t>(found.kind);
    info->size = found.size;
    info->flag = 0;
    return true;
  });
}

// Drops the signature so that differently typed exports fit one table. Callers must cast back to
// the exact type, so a changed signature here needs the same change in the matching type of
// vndb_module.h.
template <typename Function>
void* Entry(Function* function) {
  return reinterpret_cast<void*>(function);
}

}  // namespace

// Callers find an export by its text, so a new one stays unreachable until it is listed here. Name
// and function are paired by hand, and with the type erased the compiler cannot notice a wrong
// pair.
void RegisterVnDbModule() {
  RegisterBuiltinModule(u"VNDB.dll", {
                                         {"VnDBConnection_Create", Entry(&VnDBConnection_Create)},
                                         {"VnDBConnection_Open", Entry(&VnDBConnection_Open)},
                                         {"VnDBConnection_Close", Entry(&VnDBConnection_Close)},
                                         {"VnDBConnection_Delete", Entry(&VnDBConnection_Delete)},
                                         {"VnDBConnection_IsOpen", Entry(&VnDBConnection_IsOpen)},
                                         {"VnDBConnection_CheckConnected", Entry(&VnDBConnection_CheckConnected)},
                                         {"VnDBConnection_Execute", Entry(&VnDBConnection_Execute)},
                                         {"VnDBConnection_GetLastError", Entry(&VnDBConnection_GetLastError)},
                                         {"VnDBConnection_GetPropertyString", Entry(&VnDBConnection_GetPropertyString)},
                                         {"VnDBConnection_ConfigLoad", Entry(&VnDBConnection_ConfigLoad)},
                                         {"VnDBCursor_OpenTable", Entry(&VnDBCursor_OpenTable)},
                                         {"VnDBCursor_OpenSQL", Entry(&VnDBCursor_OpenSQL)},
                                         {"VnDBCursor_Close", Entry(&VnDBCursor_Close)},
                                         {"VnDBCursor_IsOpen", Entry(&VnDBCursor_IsOpen)},
                                         {"VnDBCursor_GetRowCount", Entry(&VnDBCursor_GetRowCount)},
                                         {"VnDBCursor_GetColumnCount", Entry(&VnDBCursor_GetColumnCount)},
                                         {"VnDBCursor_GetCurrentRow", Entry(&VnDBCursor_GetCurrentRow)},
                                         {"VnDBCursor_MoveFirst", Entry(&VnDBCursor_MoveFirst)},
                                         {"VnDBCursor_MoveNext", Entry(&VnDBCursor_MoveNext)},
                                         {"VnDBCursor_MovePrevious", Entry(&VnDBCursor_MovePrevious)},
                                         {"VnDBCursor_MoveTo", Entry(&VnDBCursor_MoveTo)},
                                         {"VnDBCursor_GetRow", Entry(&VnDBCursor_GetRow)},
                                         {"VnDBCursor_GetRows", Entry(&VnDBCursor_GetRows)},
                                         {"VnDBCursor_GetColumn", Entry(&VnDBCursor_GetColumn)},
                                     });
}

}  // namespace zorvik
