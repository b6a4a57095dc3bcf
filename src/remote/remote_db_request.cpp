/*
 * Serves one binary database request from start to finish: decodes its fields, runs the work, and
 * writes a result code and message, then any body. Execute picks a branch by the request code,
 * fills a RemoteDbRequest and calls one of its methods. Opening and fetching both read their page
 * through ReadRows, which encodes rows into a CDbCursorResult until the reply budget is spent.
 * Between requests a cursor lives on only in the caller's RemoteDbCursors, where later requests
 * reach it by its two handles. The size functions must keep step with the writing code, since the
 * budgets rest on them.
 */
#include "remote/remote_db_request.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <span>

#include "platform/corelib/corelib_log.h"
#include "platform/corelib/corelib_settings.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

constexpr std::u16string_view kMalformed = u"malformed request";

// More names or values than any table has columns: a count above is malformed, so that a frame
// of empty texts cannot make a holder of each.
constexpr std::int32_t kMaxRequestTexts = 4096;

// A refused request is logged once until a request is admitted again.
std::atomic<bool> g_refusalBurst{false};

// The request's fields in order: once the frame has ended, every further field is 0 or empty.
class RequestFields {
 public:
  explicit RequestFields(CByteBuffer& frame) : m_frame(frame) {}

  std::int32_t Int(std::int32_t missing = 0) {
    std::int32_t value = 0;
    // The end is sticky: after one failed read no later field is tried, so leftover bytes of a cut
    // field are never taken for the next one.
    if (m_ended || !m_frame.ReadInt32(value)) {
      m_ended = true;
      return missing;
    }
    return value;
  }
  DbHandle Handle() { return static_cast<DbHandle>(Int()); }
  void Text(CWideStringHolder<64>& text) {
    if (m_ended || !m_frame.ReadString(text)) {
      m_ended = true;
      text = u"";
    }
  }
  // A count and its texts; false for a negative count or one the bytes left cannot hold.
  bool Texts(std::vector<CWideStringHolder<64>>& texts) {
    const std::int32_t count = Int();
    // Checked before the resize, and the sign before the cast. The count is weighed against bytes,
    // not whole texts: 5 texts with 5 bytes left pass, and those that run out become empty. A
    // missing count is 0 and gives an empty list.
    if (count < 0 || count > kMaxRequestTexts || static_cast<std::size_t>(count) > Left()) return false;
    texts.resize(static_cast<std::size_t>(count));
    for (CWideStringHolder<64>& text : texts) Text(text);
    return true;
  }

 private:
  std::size_t Left() const { return m_ended ? 0 : m_frame.GetWrittenLength() - m_frame.GetPosition(); }

  CByteBuffer& m_frame;
  bool m_ended = false;
};

// The bytes a wide text takes in the reply: 3 fixed, a length field of 1, 3 or 7, and 2 per UTF-16
// unit. 10 units take 3 + 1 + 20 = 24 bytes, 300 units take 3 + 3 + 600 = 606.
std::size_t WireTextSize(std::size_t length) {
  return 3 + (length < 0xFF ? 1 : length < 0xFFFE ? 3 : 7) + 2 * length;
}

// Counts the kind byte plus the payload that WriteDbValue writes; a change to one needs the same
// change in the other. A row of an integer and the text "x" takes 5 + (1 + 6) = 12 bytes.
std::size_t WireValueSize(const CDbValue& value) {
  switch (value.GetKind()) {
    case DbValueKind::Boolean:
    case DbValueKind::Integer:
      return 5;
    case DbValueKind::Double:
    case DbValueKind::Time:
      return 9;
    case DbValueKind::String:
      return 1 + WireTextSize(value.GetTextView().size());
    default:
      return 1;
  }
}

std::u16string LastError(const CDbConnection& connection) {
  // The initializer zeroes the whole buffer, so the text is empty if the library writes nothing.
  char16_t text[kDbErrorTextSize] = u"";
  connection.GetLastError(text, kDbErrorTextSize);
  return text;
}

void WriteValues(const CDbCursorResult& result, CByteBuffer& reply) {
  reply.Reserve(std::size_t{reply.GetLength()} + 4 + result.RowBytes.GetLength());
  // The count is of values, not rows: 2 rows of 3 columns send 6. The bytes after it are already
  // encoded.
  reply.WriteInt32(static_cast<std::uint32_t>(result.ValueCount));
  reply.Write(result.RowBytes.GetData(), result.RowBytes.GetLength());
}

// The values of a page's rows read at one library call.
constexpr std::int32_t kRowBatchValues = 1024;

// Where the page stopped, after `read` rows from `first` on.
bool Ended(std::int32_t first, std::int32_t read, CDbCursorResult& result) {
  result.FirstRow = first;
  // LastRow is inclusive: 5 rows from row 20 give 20 to 24. With no row read it is first - 1,
  // which marks an empty page.
  result.LastRow = first + read - 1;
  return true;
}

// The bytes of a reply before its values: result, message, and what "CO" or "CF" puts first.
constexpr std::size_t kReplyHeadBytes = 4 + 4 + 5 * 4 + 4 + 4;

}  // namespace

void WriteDbValue(const CDbValue* value, CByteBuffer* buffer) {
  if (!value || !buffer) return;
  const DbValueKind kind = value->GetKind();
  // The kind byte tells the reader which payload follows, if any; a null value is this byte alone.
  buffer->WriteInt8(static_cast<std::uint8_t>(kind));
  switch (kind) {
    case DbValueKind::Boolean:
    case DbValueKind::Integer:
      buffer->WriteInt32(static_cast<std::uint32_t>(value->GetInt()));
      break;
    case DbValueKind::Double:
      buffer->WriteDouble(value->GetDouble());
      break;
    case DbValueKind::String:
      buffer->WriteString(value->GetTextView(), true);
      break;
    case DbValueKind::Time: {
      const std::uint64_t ticks = value->GetFileTime().ticks;
      // The low half goes first: ticks of 0x100000002 are sent as 2, then 1.
      buffer->WriteInt32(static_cast<std::uint32_t>(ticks));
      buffer->WriteInt32(static_cast<std::uint32_t>(ticks >> 32));
      break;
    }
    case DbValueKind::Null:
      break;
  }
}

void RemoteDbRequest::Execute(CByteBuffer& frame, CByteBuffer& reply, const RemoteDbCaller& caller) {
  RemoteDbRequest request(caller);
  CDbCursorResult result;
  std::u16string message;
  RequestFields fields(frame);
  CWideStringHolder<64> code;
  fields.Text(code);
  reply.Reset();
  // The message is captured by reference and written when this runs. A call such as
  // answer(request.OpenCursor(...)) works because the argument is evaluated, and the message
  // filled, before the body starts.
  const auto answer = [&](std::int32_t resultCode) {
    reply.WriteInt32(static_cast<std::uint32_t>(resultCode));
    reply.WriteString(message, true);
    return resultCode;
  };
  const auto malformed = [&] {
    message = kMalformed;
    answer(kDbResultFailed);
  };
  if (code.view() == u"EX") {
    request.StatementKind = fields.Int();
    fields.Text(request.ConnectionName);
    fields.Text(request.SqlText);
    fields.Text(request.TableName);
    fields.Text(request.ConditionText);
    // Names come before values in the frame, so the order of these two reads matters. A malformed
    // list is answered before any connection is opened.
    if (!fields.Texts(request.ColumnNames) || !fields.Texts(request.Values)) return malformed();
    answer(request.ExecuteStatement(message));
  } else if (code.view() == u"CO") {
    fields.Text(request.ConnectionName);
    fields.Text(request.TableName);
    fields.Text(request.ConditionText);
    fields.Text(request.ExtraTableText);
    fields.Text(request.SqlText);
    // A missing option must not read as 0, because OpenCursor takes 0 as a request for as many
    // rows as the bound allows.
    request.CursorOption = fields.Int(kDefaultCursorOption);
    if (!fields.Texts(request.ColumnNames)) return malformed();
    const std::int32_t pageSize = fields.Int();
    // Any result but 0 ends the reply after the message, so the client must check the code before
    // it reads further.
    if (answer(request.OpenCursor(result, pageSize, message)) != 0) return;
    for (const std::int32_t number : {result.RowCount, result.FirstRow, result.LastRow})
      reply.WriteInt32(static_cast<std::uint32_t>(number));
    reply.WriteInt32(result.ConnectionHandle);
    reply.WriteInt32(result.CursorHandle);
    reply.WriteInt32(static_cast<std::uint32_t>(result.Columns.size()));
    for (const CDbColumnEntry& column : result.Columns) {
      reply.WriteString(column.Name);
      reply.WriteInt32(static_cast<std::uint32_t>(column.Type));
      reply.WriteInt32(static_cast<std::uint32_t>(column.Size));
      reply.WriteInt8(column.Flag);
    }
    WriteValues(result, reply);
  } else if (code.view() == u"CC") {
    result.ConnectionHandle = fields.Handle();
    result.CursorHandle = fields.Handle();
    answer(request.CloseCursor(result));
  } else if (code.view() == u"CF") {
    result.ConnectionHandle = fields.Handle();
    result.CursorHandle = fields.Handle();
    const std::int32_t firstRow = fields.Int();
    const std::int32_t rowCount = fields.Int();
    // Only a negative count is malformed. A count of 0, or a missing one, succeeds with an empty
    // page if the first row exists.
    if (rowCount < 0) return malformed();
    if (answer(request.FetchCursor(result, firstRow, rowCount, message)) != 0) return;
    reply.WriteInt32(static_cast<std::uint32_t>(result.FirstRow));
    reply.WriteInt32(static_cast<std::uint32_t>(result.LastRow));
    WriteValues(result, reply);
  } else {
    answer(kDbResultUnknownRequest);
  }
}

bool RemoteDbRequest::Admits(RemoteAccess access, std::u16string& message) const {
  if (RemoteAccessPolicy(ReadRemoteAccessSettings()).Allows(access, m_caller.peer)) {
    // The flag is shared by all callers in the process. Admitting a write or SQL request re-arms
    // the log line; a Read admission would leave it as it is.
    if (access != RemoteAccess::Read) g_refusalBurst = false;
    return true;
  }
  message = RefusalText(access, m_caller.address, u'B', StatementKind);
  // The exchange returns the old value, so of several threads refused at once just one logs. The
  // client gets its message either way.
  if (!g_refusalBurst.exchange(true))
    CVTrace(u"TCPServer: " + message + u" (further refusals are not logged until a request is admitted)");
  return false;
}

std::int32_t RemoteDbRequest::ExecuteStatement(std::u16string& message) const {
  // The right the kind needs at least, before any connection is opened for the client.
  const RemoteAccess least =
      static_cast<RemoteStatementKind>(StatementKind) == RemoteStatementKind::Sql ? RemoteAccess::Sql : RemoteAccess::Write;
  if (!Admits(least, message)) return kDbResultFailed;
  CDbConnection connection;
  XdbDelimiters delimiters;
  if (!OpenXdcConnection(&connection, ConnectionName.view(), &message, &delimiters)) return kDbResultNoConnection;
  // The kind is checked after the connection, so an unknown kind on a connection that cannot be
  // opened is answered kDbResultNoConnection, not kDbResultBadKind.
  switch (static_cast<RemoteStatementKind>(StatementKind)) {
    case RemoteStatementKind::Sql:
    case RemoteStatementKind::Insert:
    case RemoteStatementKind::Update:
    case RemoteStatementKind::Delete:
      break;
    default:
      return kDbResultBadKind;
  }
  const RemoteStatementParts parts{SqlText.view(), TableName.view(), ConditionText.view(), ColumnNames, Values};
  RemoteDbStatement statement;
  if (!BuildRemoteDbStatement(static_cast<RemoteStatementKind>(StatementKind), parts, delimiters, statement, message))
    return kDbResultFailed;
  // Second check: only the built statement shows whether a value or condition carries SQL. A
  // caller admitted for writing can still be refused here, before anything is executed.
  if (!Admits(statement.carriesSql ? RemoteAccess::Sql : RemoteAccess::Write, message)) return kDbResultFailed;
  const std::int32_t count =
      connection.Execute(statement.sql.c_str(), statement.parameters.GetData(), statement.parameters.GetSize());
  if (count < 0) {
    message = LastError(connection);
    return kDbResultFailed;
  }
  // The row count doubles as the result code, so 0 or more means success.
  return count;
}

std::int32_t RemoteDbRequest::OpenCursor(CDbCursorResult& result, std::int32_t pageSize,
                                         std::u16string& message) const {
  // A missing or negative page size still asks for one row.
  pageSize = std::max(pageSize, 1);
  const int most = ReadRemoteAccessSettings().maxClientObjects;
  if (!m_caller.cursors || m_caller.cursors->Count() >= static_cast<std::size_t>(most)) {
    message = FormatWide(u"No cursor opened: a connection keeps at most %d open cursors", most);
    return kDbResultFailed;
  }
  auto open = std::make_unique<RemoteDbCursors::OpenCursor>();
  if (!OpenXdcConnection(&open->connection, ConnectionName.view(), &message, nullptr)) return kDbResultNoConnection;
  // The trimmed copy only decides whether there is a filter at all; the library gets the text as
  // sent.
  std::u16string filter(ConditionText.view());
  TrimWhitespace(filter);
  const bool carriesSql = !SqlText.view().empty() || !filter.empty();
  if (carriesSql && !Admits(RemoteAccess::Sql, message)) return kDbResultFailed;
  // A cursor holds its rows in memory: the client's option (0: all) never goes past the bound.
  const std::int32_t bound =
      std::max(1, ProjectSettingsSnapshot().GetInt(u"TCP", u"MaxCursorRows", kDefaultCursorOption));
  // With a bound of 16000, an option of 0 gives 16000, 500 stays 500, and 50000 is cut to 16000.
  const std::int32_t limit = CursorOption <= 0 ? bound : std::min(CursorOption, bound);
  bool opened = false;
  // SQL text wins: the table, filter and extra text are then not used to open the cursor.
  if (!SqlText.view().empty()) {
    opened = open->cursor.OpenSQL(&open->connection, SqlText.c_str(), limit);
  } else {
    std::vector<const char16_t*> names;
    for (const CWideStringHolder<64>& name : ColumnNames) names.push_back(name.c_str());
    opened = open->cursor.OpenTable(&open->connection, TableName.c_str(), ConditionText.c_str(),
                                    ExtraTableText.c_str(), names.data(), static_cast<std::int32_t>(names.size()),
                                    limit);
  }
  if (!opened) {
    message = LastError(open->connection);
    return kDbResultFailed;
  }

  const std::int32_t columns = open->cursor.GetColumnCount();
  std::size_t headBytes = kReplyHeadBytes + WireTextSize(message.size());
  for (std::int32_t i = 0; i < columns; ++i) {
    CDbColumnInfo info;
    open->cursor.GetColumn(i, &info);
    const std::size_t named = static_cast<std::size_t>(i);
    CDbColumnEntry& entry = result.Columns.emplace_back();
    // Names sent by the client label the leading columns; with two names and three columns, the
    // third keeps the library's name.
    entry.Name = named < ColumnNames.size() ? ColumnNames[named] : info.name;
    entry.Type = info.kind;
    entry.Size = info.size;
    entry.Flag = info.flag;
    // The 9 bytes are the column's type (4), size (4) and flag (1).
    headBytes += WireTextSize(entry.Name.view().size()) + 9;
  }
  result.RowCount = open->cursor.GetRowCount();
  if (result.RowCount <= 0) {
    message = LastError(open->connection);
    return kDbResultNoRows;
  }
  if (!open->cursor.MoveFirst()) {
    message = LastError(open->connection);
    return kDbResultNoFirstRow;
  }
  // Unsigned sizes would wrap below zero, so a head larger than the budget leaves 0; ReadRows then
  // still sends one row.
  const std::size_t budget = m_caller.replyBudget > headBytes ? m_caller.replyBudget - headBytes : 0;
  if (!ReadRows(*open, 0, std::min(pageSize, result.RowCount), budget, result, message))
    return kDbResultRowFailed;
  result.ConnectionHandle = open->cursor.GetConnectionHandle();
  result.CursorHandle = open->cursor.GetCursorHandle();
  // The cursor is kept only once its first page is read; every earlier return destroys it with its
  // connection. The handles are copied first because the move empties the pointer.
  m_caller.cursors->Keep(std::move(open));
  return 0;
}

std::int32_t RemoteDbRequest::CloseCursor(CDbCursorResult& result) const {
  // The connection closes as the entry goes.
  const std::unique_ptr<RemoteDbCursors::OpenCursor> open =
      m_caller.cursors ? m_caller.cursors->Take(result.ConnectionHandle, result.CursorHandle) : nullptr;
  // Take has already removed the entry, so a second close of the same pair also ends here.
  if (!open || !open->cursor.IsOpen()) return kDbResultNoCursor;
  open->cursor.Close();
  return 0;
}

std::int32_t RemoteDbRequest::FetchCursor(CDbCursorResult& result, std::int32_t firstRow, std::int32_t rowCount,
                                          std::u16string& message) const {
  RemoteDbCursors::OpenCursor* open =
      m_caller.cursors ? m_caller.cursors->Find(result.ConnectionHandle, result.CursorHandle) : nullptr;
  if (!open) return kDbResultNoCursor;
  if (!open->cursor.IsOpen()) {
    // The returned entry is destroyed at once, which leaves the local pointer dangling; nothing
    // may use it after this.
    m_caller.cursors->Take(result.ConnectionHandle, result.CursorHandle);
    return kDbResultNoCursor;
  }
  const std::int32_t rows = open->cursor.GetRowCount();
  if (firstRow >= rows) return kDbResultPastTheEnd;
  if (firstRow < 0) return kDbResultNegativeRow;
  const std::size_t headBytes = kReplyHeadBytes + WireTextSize(0);
  const std::size_t budget = m_caller.replyBudget > headBytes ? m_caller.replyBudget - headBytes : 0;
  // Past the range checks at least one row remains, and the request is cut to what is left: 20
  // rows from row 95 of 100 become 5.
  if (!ReadRows(*open, firstRow, std::min(rowCount, rows - firstRow), budget, result, message))
    return kDbResultRowFailed;
  return 0;
}

bool RemoteDbRequest::ReadRows(RemoteDbCursors::OpenCursor& open, std::int32_t first, std::int32_t wanted,
                               std::size_t budget, CDbCursorResult& result, std::u16string& message) const {
  const std::int32_t columns = open.cursor.GetColumnCount();
  // Rows come a batch at a library call, into values refilled batch after batch (a text keeps
  // its storage for the next); a page cut by the budget reads at most a batch more.
  const std::size_t width = static_cast<std::size_t>(std::max(columns, 0));
  // 10 columns give batches of 102 rows; above 1024 columns the division gives 0 and the minimum
  // of one row applies.
  const std::int32_t batchRows = std::max<std::int32_t>(1, kRowBatchValues / std::max(columns, 1));
  std::vector<CDbValue> batch(static_cast<std::size_t>(batchRows) * width);
  std::size_t used = 0;
  std::int32_t read = 0;
  while (read < wanted) {
    const std::int32_t copied =
        open.cursor.GetRows(first + read, std::min(batchRows, wanted - read), batch.data(), columns);
    // The library may return fewer rows than asked and the loop goes on from there, but none at
    // all fails the whole page, including rows already encoded.
    if (copied <= 0) {
      message = LastError(open.connection);
      return false;
    }
    for (std::int32_t i = 0; i < copied; ++i, ++read) {
      const std::span<const CDbValue> row(batch.data() + static_cast<std::size_t>(i) * width, width);
      // The row is measured before it is written, so a page never ends in half a row. With a
      // budget of 1000 and rows of 300 bytes, three go and the fourth is left for a fetch from
      // LastRow + 1.
      std::size_t bytes = 0;
      for (const CDbValue& value : row) bytes += WireValueSize(value);
      // The first row goes whatever its size, so that a client always moves on.
      if (read > 0 && used + bytes > budget) return Ended(first, read, result);
      // Room for the page at once, guessed from its first row, rather than growing row by row.
      if (read == 0)
        result.RowBytes.Reserve(std::max(bytes, std::min(budget, bytes * static_cast<std::size_t>(wanted))));
      used += bytes;
      for (const CDbValue& value : row) WriteDbValue(&value, &result.RowBytes);
      result.ValueCount += columns;
    }
  }
  return Ended(first, read, result);
}

}  // namespace zorvik
