// Command 'B': a client runs one statement on a project's database connection ("EX"), or
// opens a cursor and gets its first rows ("CO"), fetches further rows ("CF") and closes it
// ("CC"). Requests and replies are binary: i32 numbers, archive texts (replies wide).
//
// Contract:
// - Every request is answered: a result code (0 or more, or -1 .. -9, -200) and a message,
//   then what the code brings. Fields missing at the end of the frame read as 0 or as empty
//   texts; a negative count or row count, or a count that the bytes left cannot hold, is
//   answered -1 "malformed request".
// - Nothing the client sends is pasted into SQL except SQL text (a kind-1 statement, a value
//   or condition that is no literal, a "CO" statement or filter), which runs only for a peer
//   the access policy lets send SQL. Built statements: remote_db_statement.h.
// - A cursor belongs to the client that opened it (RemoteDbCursors), at most
//   MaxClientObjects at a time; any other pair is -6 and touches no library object.
// - The rows of one reply take at most `replyBudget` bytes (at least one row goes); LastRow
//   says where the page stopped.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "datasources/db_library.h"
#include "remote/remote_access_policy.h"
#include "remote/remote_db_cursors.h"
#include "remote/remote_db_statement.h"
#include "tcp/tcp_wire_settings.h"
#include "util/byte_buffer.h"
#include "util/wide_string_holder.h"

namespace zorvik {

inline constexpr std::int32_t kDbResultFailed = -1;
inline constexpr std::int32_t kDbResultNoConnection = -2;
inline constexpr std::int32_t kDbResultNoRows = -3;
inline constexpr std::int32_t kDbResultNoFirstRow = -4;
inline constexpr std::int32_t kDbResultRowFailed = -5;
inline constexpr std::int32_t kDbResultNoCursor = -6;
inline constexpr std::int32_t kDbResultPastTheEnd = -7;
inline constexpr std::int32_t kDbResultNegativeRow = -8;
inline constexpr std::int32_t kDbResultBadKind = -9;
inline constexpr std::int32_t kDbResultUnknownRequest = -200;
inline constexpr std::int32_t kDefaultCursorOption = 16000;

// Who asks, as the access policy sees it, and the cursors it keeps.
struct RemoteDbCaller {
  RemotePeer peer = RemotePeer::Local;
  std::u16string_view address;
  RemoteDbCursors* cursors = nullptr;
  std::size_t replyBudget = kDefaultTcpBufferSize / 2;
};

struct CDbColumnEntry {
  CWideStringHolder<64> Name;
  std::int32_t Type = 0;
  std::int32_t Size = 0;
  std::uint8_t Flag = 0;
};

struct CDbCursorResult {
  std::vector<CDbColumnEntry> Columns;
  // The rows' values in their wire form, row after row, and how many values they are.
  CByteBuffer RowBytes;
  std::int32_t ValueCount = 0;
  std::int32_t RowCount = 0;
  std::int32_t FirstRow = 0;
  std::int32_t LastRow = -1;
  DbHandle ConnectionHandle = 0;
  DbHandle CursorHandle = 0;
};

// A value in its wire form; nothing when either is absent.
void WriteDbValue(const CDbValue* value, CByteBuffer* buffer);

class RemoteDbRequest {
 public:
  // Decodes the request at the frame's cursor (after the command byte), runs it and writes
  // the reply into `reply`, which it empties first.
  static void Execute(CByteBuffer& frame, CByteBuffer& reply, const RemoteDbCaller& caller);

  explicit RemoteDbRequest(const RemoteDbCaller& caller) : m_caller(caller) {}

  std::int32_t ExecuteStatement(std::u16string& message) const;
  std::int32_t OpenCursor(CDbCursorResult& result, std::int32_t pageSize, std::u16string& message) const;
  std::int32_t CloseCursor(CDbCursorResult& result) const;
  std::int32_t FetchCursor(CDbCursorResult& result, std::int32_t firstRow, std::int32_t rowCount,
                           std::u16string& message) const;

  std::int32_t StatementKind = 0;
  CWideStringHolder<64> ConnectionName;
  CWideStringHolder<64> SqlText;
  CWideStringHolder<64> TableName;
  CWideStringHolder<64> ConditionText;  // or the filter of "CO"
  CWideStringHolder<64> ExtraTableText;
  std::vector<CWideStringHolder<64>> ColumnNames;
  std::vector<CWideStringHolder<64>> Values;
  std::int32_t CursorOption = kDefaultCursorOption;

 private:
  // True when the policy lets the caller ask for `access`; else the refusal is the message
  // (and the log's, once per burst).
  bool Admits(RemoteAccess access, std::u16string& message) const;
  // Up to `wanted` rows from the cursor's row `first` on, within the reply budget; false
  // (and the library's text) when a row cannot be read.
  bool ReadRows(RemoteDbCursors::OpenCursor& open, std::int32_t first, std::int32_t wanted, std::size_t budget,
                CDbCursorResult& result, std::u16string& message) const;

  const RemoteDbCaller& m_caller;
};

}  // namespace zorvik
