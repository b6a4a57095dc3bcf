// The bindings of the database library "VNDB.dll": the library is loaded by name on first use
// and each export bound by name when first needed, so that without the library every database
// operation simply fails with its failure value and the rest of the run-time runs on.
//
// Contract:
// - GetDbLibraryProc loads the library once per process (a failed load is not tried again)
//   and gives an export's address, or null.
// - Each export is bound once per process, also when the binding finds nothing; binding is
//   thread-safe, so the XDB task and the TCP server's threads may make the first call at once.
// - The holders keep the library's handles: CDbConnection one connection, CDbCursor a cursor
//   with the connection it was opened on. Each holder is used by one owner at a time; its
//   destructor closes it (the owner closes a cursor before its connection).
#pragma once

#include <cstdint>
#include <mutex>

#include "platform/db/db_records.h"
#include "platform/db/vndb_module.h"

namespace zorvik {

using BOOL = std::int32_t;

void* GetDbLibraryProc(const char* name);

// One export, bound on first use.
template <typename Function>
class DbLibraryExport {
 public:
  explicit constexpr DbLibraryExport(const char* name) : m_name(name) {}
  Function* Get() {
    std::call_once(m_bound, [this] { m_function = reinterpret_cast<Function*>(GetDbLibraryProc(m_name)); });
    return m_function;
  }

 private:
  const char* m_name;
  std::once_flag m_bound;
  Function* m_function = nullptr;
};

class CDbConnection {
 public:
  CDbConnection() = default;
  CDbConnection(const CDbConnection&) = delete;
  CDbConnection& operator=(const CDbConnection&) = delete;
  ~CDbConnection() { Close(); }

  BOOL Open(const CDbConnectionSettings& settings);
  // TRUE when there was no connection or it was deleted; else the handle stays.
  BOOL Close();
  BOOL IsOpen() const;
  BOOL CheckConnected() const;
  // Rows affected, -1 on failure.
  std::int32_t Execute(const char16_t* sql, const CDbParameter* parameters, std::int32_t count);
  // The library's result; 0 with the empty text when it cannot be asked.
  std::int32_t GetLastError(char16_t* buffer, std::int32_t size) const;
  BOOL GetPropertyString(const char16_t* name, char16_t* buffer, std::int32_t size) const;
  static BOOL ConfigLoad(CDbConnectionSettings* settings, const char16_t* path, char16_t* error, std::int32_t size);

  DbHandle GetHandle() const { return m_handle; }

 private:
  DbHandle m_handle = 0;
};

class CDbCursor {
 public:
  CDbCursor() = default;
  CDbCursor(const CDbCursor&) = delete;
  CDbCursor& operator=(const CDbCursor&) = delete;
  ~CDbCursor() { Close(); }

  // `orderBy`: the library's third text, an ORDER BY list of column names. `parameters`: the
  // values of the "@name" placeholders of the condition or statement.
  BOOL OpenTable(const CDbConnection* connection, const char16_t* table, const char16_t* condition,
                 const char16_t* orderBy, const char16_t* const* columns, std::int32_t columnCount, std::int32_t limit,
                 const CDbParameter* parameters = nullptr, std::int32_t parameterCount = 0);
  BOOL OpenSQL(const CDbConnection* connection, const char16_t* sql, std::int32_t limit,
               const CDbParameter* parameters = nullptr, std::int32_t parameterCount = 0);
  // The handles stay set either way.
  BOOL Close();
  BOOL IsOpen() const;
  std::int32_t GetRowCount() const;
  std::int32_t GetColumnCount() const;
  // From 0; -1 on failure.
  std::int32_t GetCurrentRow() const;
  BOOL MoveFirst();
  BOOL MoveNext();
  BOOL MovePrevious();
  BOOL MoveTo(std::int32_t row);
  BOOL GetRow(CDbValue* values, std::int32_t count) const;
  // Up to `rows` rows from row `first` on, `count` values each, into `values` at one call,
  // ending on the last of them; how many came (0 when `first` is no row).
  std::int32_t GetRows(std::int32_t first, std::int32_t rows, CDbValue* values, std::int32_t count);
  // Fills what the library knows of column `column` (from 0); `info` keeps its values otherwise.
  BOOL GetColumn(std::int32_t column, CDbColumnInfo* info) const;

  DbHandle GetConnectionHandle() const { return m_connection; }
  DbHandle GetCursorHandle() const { return m_cursor; }

 private:
  // Takes the new cursor, or clears both handles when the open failed.
  BOOL Opened(BOOL result);

  DbHandle m_connection = 0;
  DbHandle m_cursor = 0;
};

}  // namespace zorvik
