// The database library "VNDB.dll" as a built-in module: its exports, by name, over the engines
// of db_engine.h. Callers bind each export by name and call it through the types below.
//
// Contract:
// - Handles are indexes into the library's tables with a generation: a handle that was never
//   given, or whose connection or cursor is gone, makes the call fail; it never reaches freed
//   memory. Handle 0 is never given.
// - BOOL results are 1 or 0. No exception leaves an export: one that escapes an engine is
//   logged and the call fails.
// - A connection is used by one caller at a time; calls on one connection or cursor from
//   several threads are serialised, calls on different ones run side by side.
// - Cursors hold their rows (at most `limit`, 0: all) and stand on the first row when opened;
//   moves outside the rows fail and leave the current row as it was. A cursor belongs to
//   the connection it was opened on and goes with it.
// - VnDBConnection_GetPropertyString knows TableDelimiterPrefix, TableDelimiterSuffix,
//   ColumnDelimiterPrefix and ColumnDelimiterSuffix as the connection sheet sets them
//   (connection_sheet.h; each '"' when it sets none); a value longer than the buffer holds
//   fails the call.
// - VnDBCursor_OpenTable frames its table and column names itself and refuses a bad one
//   (db_sql_text.h); its third text is an ORDER BY list of such names ("Name [ASC|DESC], ...");
//   no column names select every column. The condition is used as written, with its
//   "@name" parameters bound.
// - VnDBCursor_GetRows copies up to `rows` rows from row `first` on, `count` values each (as
//   VnDBCursor_GetRow does), into `values` under one lock, stands on the last row copied and
//   tells how many it copied; `first` outside the rows fails and leaves the current row.
#pragma once

#include <cstdint>

#include "platform/db/db_records.h"

namespace zorvik {

using DbHandle = std::uint32_t;
using DbBool = std::int32_t;

using VnDBConnection_CreateFn = DbBool(const CDbConnectionSettings* settings, DbHandle* connection);
using VnDBConnection_HandleFn = DbBool(DbHandle connection);  // Open, Close, Delete, IsOpen, CheckConnected
using VnDBConnection_ExecuteFn = DbBool(DbHandle connection, const char16_t* sql, const CDbParameter* parameters,
                                        std::uint16_t count, std::int32_t* rows);
using VnDBConnection_GetLastErrorFn = std::int32_t(DbHandle connection, char16_t* buffer, std::int32_t size);
using VnDBConnection_GetPropertyStringFn = DbBool(DbHandle connection, const char16_t* name, char16_t* buffer,
                                                  std::int32_t size);
using VnDBConnection_ConfigLoadFn = DbBool(CDbConnectionSettings* settings, const char16_t* path, char16_t* error,
                                           std::int32_t size);
using VnDBCursor_OpenTableFn = DbBool(DbHandle connection, const char16_t* table, const char16_t* condition,
                                      const char16_t* orderBy, const char16_t* const* columns, std::int32_t columnCount,
                                      const CDbParameter* parameters, std::int32_t parameterCount, std::int32_t limit,
                                      std::int32_t reserved, DbHandle* cursor);
using VnDBCursor_OpenSQLFn = DbBool(DbHandle connection, const char16_t* sql, const CDbParameter* parameters,
                                    std::int32_t parameterCount, std::int32_t limit, std::int32_t reserved,
                                    DbHandle* cursor);
using VnDBCursor_HandleFn = DbBool(DbHandle connection, DbHandle cursor);  // Close, IsOpen, moves
using VnDBCursor_CountFn = DbBool(DbHandle connection, DbHandle cursor, std::int32_t* count);
using VnDBCursor_MoveToFn = DbBool(DbHandle connection, DbHandle cursor, std::int32_t row);
using VnDBCursor_GetRowFn = DbBool(DbHandle connection, DbHandle cursor, CDbValue* values, std::int32_t count);
using VnDBCursor_GetRowsFn = DbBool(DbHandle connection, DbHandle cursor, std::int32_t first, std::int32_t rows,
                                    CDbValue* values, std::int32_t count, std::int32_t* copied);
using VnDBCursor_GetColumnFn = DbBool(DbHandle connection, DbHandle cursor, std::int32_t column, CDbColumnInfo* info);

// Installs (or installs again) the module under "VNDB.dll".
void RegisterVnDbModule();

}  // namespace zorvik
