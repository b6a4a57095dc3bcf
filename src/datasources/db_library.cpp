/*
 * Forwards database connection and cursor calls to functions looked up by name in VNDB.dll, so the
 * program still runs, with calls reporting failure, when the library or one of its exports is
 * absent. Each wrapper fetches its function pointer from a file-level export object, tests it for
 * null, then passes on the handles it holds. A connection must be opened first, since a cursor
 * copies the connection's handle when it opens and sends it with its later calls. Rows, positions
 * and error text stay on the library's side; the objects here keep only handles.
 */
#include "datasources/db_library.h"

#include <memory>
#include <mutex>
#include <string>

#include "platform/corelib/corelib_project.h"
#include "platform/win/module_loader.h"
#include "util/diagnostic_log.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

constexpr std::size_t kMaxExportName = 255;

// The template argument fixes the signature used for the call, while the export name is just text.
// The compiler cannot notice a name paired with the wrong signature, so both must be changed
// together.
DbLibraryExport<VnDBConnection_CreateFn> g_create("VnDBConnection_Create");
DbLibraryExport<VnDBConnection_HandleFn> g_open("VnDBConnection_Open");
DbLibraryExport<VnDBConnection_HandleFn> g_close("VnDBConnection_Close");
DbLibraryExport<VnDBConnection_HandleFn> g_delete("VnDBConnection_Delete");
DbLibraryExport<VnDBConnection_HandleFn> g_isOpen("VnDBConnection_IsOpen");
DbLibraryExport<VnDBConnection_HandleFn> g_checkConnected("VnDBConnection_CheckConnected");
DbLibraryExport<VnDBConnection_ExecuteFn> g_execute("VnDBConnection_Execute");
DbLibraryExport<VnDBConnection_GetLastErrorFn> g_getLastError("VnDBConnection_GetLastError");
DbLibraryExport<VnDBConnection_GetPropertyStringFn> g_getPropertyString("VnDBConnection_GetPropertyString");
DbLibraryExport<VnDBConnection_ConfigLoadFn> g_configLoad("VnDBConnection_ConfigLoad");
DbLibraryExport<VnDBCursor_OpenTableFn> g_openTable("VnDBCursor_OpenTable");
DbLibraryExport<VnDBCursor_OpenSQLFn> g_openSql("VnDBCursor_OpenSQL");
DbLibraryExport<VnDBCursor_HandleFn> g_cursorClose("VnDBCursor_Close");
DbLibraryExport<VnDBCursor_HandleFn> g_cursorIsOpen("VnDBCursor_IsOpen");
DbLibraryExport<VnDBCursor_CountFn> g_getRowCount("VnDBCursor_GetRowCount");
DbLibraryExport<VnDBCursor_CountFn> g_getColumnCount("VnDBCursor_GetColumnCount");
DbLibraryExport<VnDBCursor_CountFn> g_getCurrentRow("VnDBCursor_GetCurrentRow");
DbLibraryExport<VnDBCursor_HandleFn> g_moveFirst("VnDBCursor_MoveFirst");
DbLibraryExport<VnDBCursor_HandleFn> g_moveNext("VnDBCursor_MoveNext");
DbLibraryExport<VnDBCursor_HandleFn> g_movePrevious("VnDBCursor_MovePrevious");
DbLibraryExport<VnDBCursor_MoveToFn> g_moveTo("VnDBCursor_MoveTo");
DbLibraryExport<VnDBCursor_GetRowFn> g_getRow("VnDBCursor_GetRow");
DbLibraryExport<VnDBCursor_GetRowsFn> g_getRows("VnDBCursor_GetRows");
DbLibraryExport<VnDBCursor_GetColumnFn> g_getColumn("VnDBCursor_GetColumn");

// The count asked of a cursor, `failure` when it cannot be asked.
std::int32_t CursorCount(DbLibraryExport<VnDBCursor_CountFn>& entry, DbHandle connection, DbHandle cursor,
                         std::int32_t failure) {
  // The library's return value decides the result: if the call fails, `failure` is returned even
  // if something was written to `count`.
  std::int32_t count = 0;
  VnDBCursor_CountFn* function = entry.Get();
  return function && function(connection, cursor, &count) ? count : failure;
}

}  // namespace

void* GetDbLibraryProc(const char* name) {
  static std::once_flag loaded;
  static std::unique_ptr<LoadedModule> library;
  // Concurrent first callers wait here until the one load attempt finishes. A null result is kept
  // too, so a library that was not found is not looked for again while the process runs.
  std::call_once(loaded, [] { library = LoadModuleIfPresent(APCorvaneBinPath(u"VNDB.dll")); });
  if (!library || !name) return nullptr;
  const std::string_view entry(name);
  // Names are cut rather than rejected: one of 300 characters is looked up by its first 255.
  return library->GetEntry(entry.substr(0, kMaxExportName));
}

BOOL CDbConnection::Open(const CDbConnectionSettings& settings) {
  // The create call below writes to m_handle, so the old connection has to be released first.
  if (m_handle != 0) Close();
  VnDBConnection_CreateFn* create = g_create.Get();
  VnDBConnection_HandleFn* open = g_open.Get();
  // Both exports are checked before anything is created, so no handle is made that could not be
  // opened. If create succeeds but open fails, the handle stays in m_handle, where GetLastError
  // can use it and the next Close deletes it.
  if (!create || !open || !create(&settings, &m_handle)) return 0;
  return open(m_handle);
}

BOOL CDbConnection::Close() {
  // Closing with no handle counts as success, so repeated calls do no harm.
  if (m_handle == 0) return 1;
  // The result of closing is ignored; only deletion decides the outcome. If deletion fails,
  // m_handle is kept and a later Close can try again.
  if (VnDBConnection_HandleFn* close = g_close.Get()) close(m_handle);
  VnDBConnection_HandleFn* remove = g_delete.Get();
  if (!remove || !remove(m_handle)) return 0;
  m_handle = 0;
  return 1;
}

BOOL CDbConnection::IsOpen() const {
  VnDBConnection_HandleFn* function = g_isOpen.Get();
  return function ? function(m_handle) : 0;
}

BOOL CDbConnection::CheckConnected() const {
  VnDBConnection_HandleFn* function = g_checkConnected.Get();
  return function ? function(m_handle) : 0;
}

std::int32_t CDbConnection::Execute(const char16_t* sql, const CDbParameter* parameters, std::int32_t count) {
  // The library takes the count as 16 bits. Without this check the cast below would turn 65536
  // into 0 and -1 into 65535.
  if (count < 0 || count > UINT16_MAX) {
    LogLine(LogLevel::Error, FormatWide(u"Database: %d parameters cannot be passed to one statement", count));
    return -1;
  }
  VnDBConnection_ExecuteFn* function = g_execute.Get();
  std::int32_t rows = 0;
  if (!function || !function(m_handle, sql, parameters, static_cast<std::uint16_t>(count), &rows)) return -1;
  // Every failure comes back as -1, including a negative count from the library, so 0 still means
  // a statement that succeeded with a count of zero.
  return rows >= 0 ? rows : -1;
}

std::int32_t CDbConnection::GetLastError(char16_t* buffer, std::int32_t size) const {
  if (VnDBConnection_GetLastErrorFn* function = g_getLastError.Get()) return function(m_handle, buffer, size);
  // With no export to fill the buffer, it is given empty text so the caller does not read stale
  // contents.
  CopyToBuffer(u"", buffer, size);
  return 0;
}

BOOL CDbConnection::GetPropertyString(const char16_t* name, char16_t* buffer, std::int32_t size) const {
  VnDBConnection_GetPropertyStringFn* function = g_getPropertyString.Get();
  // Unlike GetLastError, this leaves the buffer untouched when the export is missing, so check the
  // result before reading it.
  return function ? function(m_handle, name, buffer, size) : 0;
}

BOOL CDbConnection::ConfigLoad(CDbConnectionSettings* settings, const char16_t* path, char16_t* error,
                               std::int32_t size) {
  VnDBConnection_ConfigLoadFn* function = g_configLoad.Get();
  return function ? function(settings, path, error, size) : 0;
}

// Settles the state after an open attempt. Success needs both a true result and a nonzero cursor
// handle; otherwise both handles are zeroed, so a failed open leaves no half-set pair behind.
BOOL CDbCursor::Opened(BOOL result) {
  if (result && m_cursor != 0) return 1;
  m_connection = 0;
  m_cursor = 0;
  return 0;
}

BOOL CDbCursor::OpenTable(const CDbConnection* connection, const char16_t* table, const char16_t* condition,
                          const char16_t* orderBy, const char16_t* const* columns, std::int32_t columnCount,
                          std::int32_t limit, const CDbParameter* parameters, std::int32_t parameterCount) {
  // Must come before the two handles are replaced, because closing needs the old pair.
  Close();
  m_connection = connection ? connection->GetHandle() : 0;
  VnDBCursor_OpenTableFn* function = g_openTable.Get();
  // The library expects the limit after the parameters, unlike this method's own order. The call
  // is evaluated before Opened runs, so Opened already sees the new m_cursor.
  return Opened(function && function(m_connection, table, condition, orderBy, columns, columnCount, parameters,
                                     parameterCount, limit, 0, &m_cursor));
}

BOOL CDbCursor::OpenSQL(const CDbConnection* connection, const char16_t* sql, std::int32_t limit,
                        const CDbParameter* parameters, std::int32_t parameterCount) {
  Close();
  m_connection = connection ? connection->GetHandle() : 0;
  VnDBCursor_OpenSQLFn* function = g_openSql.Get();
  return Opened(function && function(m_connection, sql, parameters, parameterCount, limit, 0, &m_cursor));
}

BOOL CDbCursor::Close() {
  VnDBCursor_HandleFn* function = g_cursorClose.Get();
  return function ? function(m_connection, m_cursor) : 0;
}

BOOL CDbCursor::IsOpen() const {
  VnDBCursor_HandleFn* function = g_cursorIsOpen.Get();
  return function ? function(m_connection, m_cursor) : 0;
}

// A result of 0 can mean no rows or a count that could not be obtained.
std::int32_t CDbCursor::GetRowCount() const { return CursorCount(g_getRowCount, m_connection, m_cursor, 0); }

std::int32_t CDbCursor::GetColumnCount() const { return CursorCount(g_getColumnCount, m_connection, m_cursor, 0); }

// Failure is -1 here, which keeps it distinct from a reported position of 0.
std::int32_t CDbCursor::GetCurrentRow() const { return CursorCount(g_getCurrentRow, m_connection, m_cursor, -1); }

BOOL CDbCursor::MoveFirst() {
  VnDBCursor_HandleFn* function = g_moveFirst.Get();
  return function ? function(m_connection, m_cursor) : 0;
}

BOOL CDbCursor::MoveNext() {
  VnDBCursor_HandleFn* function = g_moveNext.Get();
  return function ? function(m_connection, m_cursor) : 0;
}

BOOL CDbCursor::MovePrevious() {
  VnDBCursor_HandleFn* function = g_movePrevious.Get();
  return function ? function(m_connection, m_cursor) : 0;
}

// The row number is passed on unchecked; the library decides whether it is valid.
BOOL CDbCursor::MoveTo(std::int32_t row) {
  VnDBCursor_MoveToFn* function = g_moveTo.Get();
  return function ? function(m_connection, m_cursor, row) : 0;
}

BOOL CDbCursor::GetRow(CDbValue* values, std::int32_t count) const {
  VnDBCursor_GetRowFn* function = g_getRow.Get();
  return function ? function(m_connection, m_cursor, values, count) : 0;
}

std::int32_t CDbCursor::GetRows(std::int32_t first, std::int32_t rows, CDbValue* values, std::int32_t count) {
  VnDBCursor_GetRowsFn* function = g_getRows.Get();
  std::int32_t copied = 0;
  // A failed call gives 0, the same as a successful call that copied nothing, and any partial
  // count is dropped.
  return function && function(m_connection, m_cursor, first, rows, values, count, &copied) ? copied : 0;
}

BOOL CDbCursor::GetColumn(std::int32_t column, CDbColumnInfo* info) const {
  VnDBCursor_GetColumnFn* function = g_getColumn.Get();
  return function ? function(m_connection, m_cursor, column, info) : 0;
}

}  // namespace zorvik
