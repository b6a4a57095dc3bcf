// The XDB task's messages: the connection of a sheet, the row transfers of its cursor, the
// statements that write rows, and the report of each handled message.
#include <algorithm>
#include <vector>

#include "core/resource_strings.h"
#include "datasources/xdb_task.h"
#include "platform/corelib/corelib.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

// Room for 1024 characters and the terminating null.
constexpr int kErrorTextSize = 1025;
// Room for a delimiter of two characters and the terminating null.
constexpr int kDelimiterSize = 3;

// Exports the task binds itself, beside those of the holders.
DbLibraryExport<VnDBConnection_ExecuteFn> g_execute("VnDBConnection_Execute");
// SelectRows calls this export directly to see the raw count, in which a negative number is a
// failure.
DbLibraryExport<VnDBCursor_CountFn> g_getRowCount("VnDBCursor_GetRowCount");

// Used for the trace line only. The messages from kXdbRowCountChanged to kXdbTrigger1037 also fall
// to "connect", since RunAction does nothing for them beyond having a connection.
std::u16string_view ActionName(std::uint32_t messageId) {
  switch (messageId) {
    case kXdbInsert:
      return u"insert";
    case kXdbUpdate:
      return u"update";
    case kXdbDelete:
      return u"delete";
    case kXdbSelect:
      return u"select";
    case kXdbNext:
      return u"next";
    case kXdbPrevious:
      return u"previous";
    case kXdbClose:
      return u"close";
    default:
      return u"connect";
  }
}

// Depends on the numeric order of the message ids: an id added inside one of the two ranges is
// accepted without a change here.
bool IsHandled(std::uint32_t messageId) {
  return (messageId >= kXdbInsert && messageId <= kXdbConnect) ||
         (messageId >= kXdbRowCountChanged && messageId <= kXdbTrigger1037);
}

// A tag number of 0 means that the worksheet names no tag in this place.
bool IsSet(const TagAddressKey& tag) { return tag.tag != 0; }

// The parameter of one column tag, by the tag's type.
CDbParameter ColumnParameter(const TagAddressKey& tag, bool timeColumn, std::u16string_view name) {
  CDbParameter parameter;
  parameter.name = name;
  switch (CVTypeVar(tag)) {
    case static_cast<int>(TagType::Boolean):
      parameter.value.SetBool(CVReadBool(tag));
      break;
    case static_cast<int>(TagType::Integer):
      parameter.value.SetInt(CVReadInt(tag));
      break;
    case static_cast<int>(TagType::Real): {
      double value = 0;
      CVReadDouble(tag, value);
      parameter.value.SetDouble(value);
      break;
    }
    // String tags and the remaining types go through text. Only a String tag on a time column is
    // parsed as a time; a text that does not convert is sent as Null.
    default: {
      const bool text = CVTypeVar(tag) == static_cast<int>(TagType::String);
      char16_t value[kXdbTextSize] = u"";
      CVReadString(tag, value, kXdbTextSize);
      const int wanted = text && timeColumn ? static_cast<int>(DbValueKind::Time) : static_cast<int>(DbValueKind::String);
      if (!TextToDbValue(value, parameter.value, wanted)) parameter.value.SetNull();
    }
  }
  // Taken after the value is set, so a failed conversion also gives the parameter the Null kind.
  parameter.kind = static_cast<std::uint8_t>(parameter.value.GetKind());
  return parameter;
}

}  // namespace

// Handles one message for one sheet: refresh its texts, make sure of a connection, run the action,
// then report. The result reaches the project through the sheet's tags; the return value is 1 on
// every path.
std::intptr_t CXdbTask::TaskProc(std::intptr_t /*window*/, std::uint32_t messageId, std::uint16_t wParam,
                                 std::intptr_t /*lParam*/) {
  const int n = wParam;
  if (messageId == kXdbTextTagChanged) {
    // This message counts sheets from 1, the others from 0: wParam 1 marks m_sheets[0]. The set-up
    // waits for the sheet's next handled message, so several tag changes in between cost one
    // set-up.
    if (n >= 1 && n <= static_cast<int>(m_sheets.size())) m_sheets[static_cast<std::size_t>(n) - 1]->setUpPending = true;
    return 1;
  }
  // A message dropped here leaves Status, Error and Handshake untouched.
  if (!IsHandled(messageId) || n >= static_cast<int>(m_sheets.size()) || n >= static_cast<int>(m_rowCounts.size()) ||
      GetSheetRowCount(n) < 1)
    return 1;
  CXdbSheet& sheet = *m_sheets[static_cast<std::size_t>(n)];
  // Must come before the action, so that no statement is built from texts that a tag change has
  // made stale.
  if (sheet.setUpPending) SetUpTexts(n);
  // A connection lost since the last message is noticed before a new statement is sent, and opened
  // again below within the same message.
  if (messageId >= kXdbInsert && messageId <= kXdbSelect && sheet.connection.IsOpen() &&
      !sheet.connection.CheckConnected()) {
    // The cursor belongs to the connection and is closed before it, here and after a failed
    // action.
    sheet.cursor.Close();
    sheet.connection.Close();
  }
  // A sheet that did not load is not connected and ends with kXdbNoConnection.
  if (!sheet.connection.IsOpen() && sheet.loaded != 0) Connect(sheet);
  std::u16string error;
  std::int32_t result = kXdbNoConnection;
  if (sheet.connection.IsOpen())
    result = RunAction(n, messageId, error);
  else
    GetErrorText(n, error);
  // A negative result drops the connection, so the next message starts with a fresh one. The
  // action has already copied the error text, which comes from the connection and has to be read
  // before the close.
  if (result < 0 && sheet.connection.IsOpen()) {
    sheet.cursor.Close();
    sheet.connection.Close();
  }
  Report(sheet, result, error);
  if (CVGetLogDebug(kXdbTraceCategory) != 0) {
    // Printed from 1 to match the file names: index 0 is DB001.
    std::u16string line = FormatWide(u"XDB: DB%03d %s -> %d", n + 1, ActionName(messageId), result);
    if (!error.empty()) line += u" (" + error + u")";
    CVTrace(line);
  }
  return 1;
}

// Opens the sheet's connection and asks it how table and column names are quoted. A failure is not
// returned; the caller checks IsOpen again.
void CXdbTask::Connect(CXdbSheet& sheet) {
  sheet.settings.number6 = -1;
  sheet.connection.Open(sheet.settings);
  if (!sheet.connection.IsOpen()) return;
  // Starts from the defaults, so no delimiter of an earlier connection stays behind. A property
  // the connection does not give keeps its default.
  sheet.delimiters = XdbDelimiters();
  const std::pair<const char16_t*, std::u16string*> properties[] = {
      {u"TableDelimiterPrefix", &sheet.delimiters.tablePrefix},
      {u"TableDelimiterSuffix", &sheet.delimiters.tableSuffix},
      {u"ColumnDelimiterPrefix", &sheet.delimiters.columnPrefix},
      {u"ColumnDelimiterSuffix", &sheet.delimiters.columnSuffix},
  };
  for (const auto& [name, delimiter] : properties) {
    char16_t text[kDelimiterSize] = u"";
    if (sheet.connection.GetPropertyString(name, text, kDelimiterSize)) *delimiter = text;
  }
}

std::int32_t CXdbTask::RunAction(int n, std::uint32_t messageId, std::u16string& error) {
  switch (messageId) {
    case kXdbInsert:
      return InsertRow(n, error);
    case kXdbUpdate:
      return UpdateRows(n, error);
    case kXdbDelete:
      return DeleteRows(n, error);
    case kXdbSelect:
      return SelectRows(n, error);
    case kXdbNext:
      return NextRow(n, error);
    case kXdbPrevious:
      return PreviousRow(n, error);
    case kXdbClose:
      return CloseCursor(n, error);
    default:
      // The remaining messages ask for no statement; reaching this point with an open connection
      // is their success.
      return kXdbDone;
  }
}

// Writes the outcome to those of the three tags that the sheet names. The handshake is written
// last, so a project waiting for it to change finds Error and Status already set. It toggles: 0
// becomes 1, and any other value becomes 0.
void CXdbTask::Report(const CXdbSheet& sheet, std::int32_t result, const std::u16string& error) {
  const int task = GetTaskId();
  if (IsSet(sheet.tags[CXdbSheet::kError])) CVWriteString(sheet.tags[CXdbSheet::kError], error, task);
  if (IsSet(sheet.tags[CXdbSheet::kStatus])) CVWriteInt(sheet.tags[CXdbSheet::kStatus], result, task);
  if (const TagAddressKey& handshake = sheet.tags[CXdbSheet::kHandshake]; IsSet(handshake))
    CVWriteInt(handshake, CVReadInt(handshake) == 0 ? 1 : 0, task);
}

// Prefers the connection's own last error and otherwise falls back to a resource text chosen by
// whether the connection is open.
void CXdbTask::GetErrorText(int n, std::u16string& error) {
  error.clear();
  if (n < 0 || n >= static_cast<int>(m_sheets.size())) return;
  const CXdbSheet& sheet = *m_sheets[static_cast<std::size_t>(n)];
  char16_t text[kErrorTextSize] = u"";
  // Passes one less than the buffer holds, which leaves the last element as the terminating null.
  if (sheet.connection.GetLastError(text, kErrorTextSize - 1) != 0) {
    error = text;
    return;
  }
  error = LoadResourceString(sheet.connection.IsOpen() ? kXdbTextUnknownError : kXdbTextNoConnection);
}

// Fetches the error text and hands back the code, so a failing step can end its action in one
// return statement.
std::int32_t CXdbTask::Failed(int n, std::int32_t code, std::u16string& error) {
  GetErrorText(n, error);
  return code;
}

// --- Reading ----------------------------------------------------------------------------

std::int32_t CXdbTask::SelectRows(int n, std::u16string& error) {
  CXdbSheet& sheet = *m_sheets[static_cast<std::size_t>(n)];
  // A new select replaces the old result, even if it then fails.
  if (sheet.cursor.IsOpen()) sheet.cursor.Close();
  // -1 means that no result column feeds this entry; TransferRow skips it. Without the reset a new
  // query could use the positions of the previous one.
  for (CXdbColumnMapEntry& entry : sheet.columns) entry.column = -1;
  bool opened = false;
  if (sheet.type == 0) {
    // Names become part of the SQL text and cannot be sent as parameters, so each is checked
    // before the statement is built.
    if (error = CheckXdbName(sheet.tableName, true); !error.empty()) return kXdbSelectFailed;
    std::vector<std::u16string> names;
    for (const CXdbColumnMapEntry& entry : sheet.columns) {
      names.push_back(ResolveXdbColumnName(entry.name).name);
      if (error = CheckXdbName(names.back(), false); !error.empty()) return kXdbSelectFailed;
    }
    XdbStatement condition;
    if (!BoundCondition(sheet, condition, error)) return kXdbSelectFailed;
    // Holds pointers into names, so it is filled only once names is complete: a later push_back
    // could move the strings.
    std::vector<const char16_t*> list;
    for (const std::u16string& name : names) list.push_back(name.c_str());
    opened = sheet.cursor.OpenTable(&sheet.connection, sheet.tableName.c_str(), condition.sql.c_str(), u"",
                                    list.data(), static_cast<std::int32_t>(list.size()), kCursorLimit,
                                    condition.parameters.GetData(), condition.parameters.GetSize());
    // The columns were requested in the order of the sheet, so entry i is result column i.
    for (std::size_t i = 0; i < sheet.columns.size(); ++i) sheet.columns[i].column = static_cast<std::int32_t>(i);
  } else {
    if (!sheet.selectError.empty()) {
      error = sheet.selectError;
      return kXdbSelectFailed;
    }
    // The sheet's own SQL runs with its bound values as parameters.
    opened = sheet.cursor.OpenSQL(&sheet.connection, sheet.boundSelect.sql.c_str(), kCursorLimit,
                                  sheet.boundSelect.parameters.GetData(), sheet.boundSelect.parameters.GetSize());
    const std::int32_t count = opened ? sheet.cursor.GetColumnCount() : 0;
    for (std::int32_t c = 0; c < count; ++c) {
      CDbColumnInfo info;
      if (!sheet.cursor.GetColumn(c, &info)) continue;
      // Columns are matched by name without regard to case. For "SELECT qty, id" the entry "id"
      // gets column 1 and "qty" column 0. Several entries may share one column, so the search goes
      // on after a match.
      for (CXdbColumnMapEntry& entry : sheet.columns)
        if (EqualsNoCase(entry.name, info.name.view())) entry.column = c;
    }
  }
  if (!opened) return Failed(n, kXdbSelectFailed, error);

  std::int32_t rows = 0;
  VnDBCursor_CountFn* getRowCount = g_getRowCount.Get();
  if (getRowCount == nullptr ||
      !getRowCount(sheet.cursor.GetConnectionHandle(), sheet.cursor.GetCursorHandle(), &rows) || rows == 0) {
    // An empty result has its own code and no error text.
    error.clear();
    return kXdbNoRows;
  }
  if (rows < 0) return Failed(n, kXdbSelectFailed, error);
  // Written before the first row is transferred; a select without rows leaves the tag as it was.
  if (const TagAddressKey& rowCount = sheet.tags[CXdbSheet::kRowCount]; IsSet(rowCount))
    CVWriteString(rowCount, FormatWide(u"%d", sheet.cursor.GetRowCount()), GetTaskId());
  if (!sheet.cursor.MoveFirst()) return Failed(n, kXdbSelectFailed, error);
  // TransferRow has already set the error, so the code is returned without Failed.
  if (!TransferRow(n, error)) return kXdbSelectFailed;
  error.clear();
  return kXdbDone;
}

std::int32_t CXdbTask::NextRow(int n, std::u16string& error) {
  CXdbSheet& sheet = *m_sheets[static_cast<std::size_t>(n)];
  if (!sheet.cursor.IsOpen()) return kXdbNoCursor;
  // Rows count from 0: with 3 rows, row 2 is the last. The cursor then stays where it is and the
  // column tags keep their values.
  if (sheet.cursor.GetCurrentRow() == sheet.cursor.GetRowCount() - 1) return kXdbOnLastRow;
  if (!sheet.cursor.MoveNext()) return Failed(n, kXdbNextFailed, error);
  if (!TransferRow(n, error)) return kXdbNextFailed;
  error.clear();
  return kXdbDone;
}

std::int32_t CXdbTask::PreviousRow(int n, std::u16string& error) {
  CXdbSheet& sheet = *m_sheets[static_cast<std::size_t>(n)];
  if (!sheet.cursor.IsOpen()) return kXdbNoCursor;
  // Row 0 is the first; a position below it is answered in the same way.
  if (sheet.cursor.GetCurrentRow() < 1) return kXdbOnFirstRow;
  if (!sheet.cursor.MovePrevious()) return Failed(n, kXdbPreviousFailed, error);
  if (!TransferRow(n, error)) return kXdbPreviousFailed;
  error.clear();
  return kXdbDone;
}

std::int32_t CXdbTask::CloseCursor(int n, std::u16string& error) {
  CXdbSheet& sheet = *m_sheets[static_cast<std::size_t>(n)];
  if (!sheet.cursor.IsOpen()) return kXdbNoCursor;
  if (!sheet.cursor.Close()) return Failed(n, kXdbCloseFailed, error);
  error.clear();
  return kXdbDone;
}

// Reads the cursor's current row and writes it to the tags of the mapped columns. SelectRows,
// NextRow and PreviousRow call it after they have moved the cursor.
bool CXdbTask::TransferRow(int n, std::u16string& error) {
  CXdbSheet& sheet = *m_sheets[static_cast<std::size_t>(n)];
  const std::int32_t count = sheet.cursor.GetColumnCount();
  // A negative count must not reach the conversion to size_t, where it would become a huge size.
  std::vector<CDbValue> values(static_cast<std::size_t>(std::max(count, 0)));
  if (!sheet.cursor.GetRow(values.data(), count)) {
    GetErrorText(n, error);
    return false;
  }
  const int task = GetTaskId();
  for (const CXdbColumnMapEntry& entry : sheet.columns) {
    // Skips an entry without a result column or without a tag.
    if (entry.column < 0 || entry.column >= count || !IsSet(entry.tag)) continue;
    const CDbValue& value = values[static_cast<std::size_t>(entry.column)];
    // A text of "%15.15f" would lose a small or large real.
    if (value.GetKind() == DbValueKind::Double && CVTypeVar(entry.tag) == static_cast<int>(TagType::Real)) {
      CVWriteDouble(entry.tag, value.GetDouble(), task);
      continue;
    }
    char16_t text[kXdbTextSize] = u"";
    // Null leaves the text empty, so the tag does not keep the value of the previous row.
    if (value.GetKind() != DbValueKind::Null) DbValueToText(value, text);
    CVWriteString(entry.tag, text, task);
  }
  // Shown from 1: the first row writes "1". It comes after the column tags, so a change of this
  // tag means the row is there.
  if (const TagAddressKey& currentRow = sheet.tags[CXdbSheet::kCurrentRow]; IsSet(currentRow))
    CVWriteString(currentRow, FormatWide(u"%d", sheet.cursor.GetCurrentRow() + 1), task);
  return true;
}

// --- Writing ----------------------------------------------------------------------------

bool CXdbTask::BoundCondition(const CXdbSheet& sheet, XdbStatement& statement, std::u16string& error) {
  // Works on a copy, because the trim edits the buffer in place and the sheet keeps its condition.
  // The returned length then cuts the string to the trimmed text.
  std::u16string condition = sheet.condition;
  condition.resize(static_cast<std::size_t>(CVTrimString(condition.data())));
  // Values of tags in the condition go into the statement's parameters, not into its SQL text.
  return AppendXdbFields(condition, u"w", statement, error);
}

// For update and delete. A select calls BoundCondition directly and may have an empty condition,
// which reads the whole table.
bool CXdbTask::RequiredCondition(const CXdbSheet& sheet, XdbStatement& statement, std::u16string& error) {
  if (!BoundCondition(sheet, statement, error)) return false;
  if (!statement.sql.empty()) return true;
  // Never a statement on the whole table by an empty condition.
  error = LoadResourceString(kXdbTextEmptyCondition);
  return false;
}

// Prepares what the three writing actions share. The failure code also tells which action is
// asking: it chooses the message, the parameter prefix and whether columns are needed.
bool CXdbTask::BuildRow(int n, std::int32_t failure, std::u16string& table, std::vector<std::u16string>& columns,
                        XdbStatement& statement, std::u16string& error) {
  const CXdbSheet& sheet = *m_sheets[static_cast<std::size_t>(n)];
  const std::uint32_t notAllowed = failure == kXdbInsertFailed   ? kXdbTextInsertNotAllowed
                                   : failure == kXdbUpdateFailed ? kXdbTextUpdateNotAllowed
                                                                 : kXdbTextDeleteNotAllowed;
  // A sheet with its own SQL text has no table and column list to write to.
  if (sheet.type != 0) {
    error = LoadResourceString(notAllowed);
    return false;
  }
  const int count = static_cast<int>(sheet.columns.size());
  // A delete sends no column values, so the limit does not apply to it.
  if (failure != kXdbDeleteFailed && count > kXdbMaxColumns) {
    error = FormatWide(LoadResourceString(kXdbTextTooManyColumns), count, kXdbMaxColumns);
    return false;
  }
  table = sheet.tableName;
  if (error = CheckXdbName(table, true); !error.empty()) return false;
  // For a delete the checked table name is all that is needed; columns and statement stay empty.
  if (failure == kXdbDeleteFailed) return true;
  const std::u16string_view prefix = failure == kXdbInsertFailed ? u"@par%d" : u"@Par%d";
  for (int i = 0; i < count; ++i) {
    const CXdbColumnMapEntry& entry = sheet.columns[static_cast<std::size_t>(i)];
    XdbColumnName column = ResolveXdbColumnName(entry.name);
    // When nothing is left of the name after resolving, the entry's full text is checked instead.
    if (error = CheckXdbName(column.name.empty() ? entry.name : column.name, false); !error.empty()) return false;
    // Reads the tag now, so the statement carries the value of this moment. Parameters count from
    // 0: the third column of an insert is "@par2". Parameter i belongs to columns[i], so both
    // lists must grow together.
    statement.parameters.Add(ColumnParameter(entry.tag, column.isTime, FormatWide(prefix, i)));
    columns.push_back(std::move(column.name));
  }
  return true;
}

std::int32_t CXdbTask::InsertRow(int n, std::u16string& error) {
  std::u16string table;
  std::vector<std::u16string> columns;
  XdbStatement statement;
  if (!BuildRow(n, kXdbInsertFailed, table, columns, statement, error)) return kXdbInsertFailed;
  const CXdbSheet& sheet = *m_sheets[static_cast<std::size_t>(n)];
  statement.sql = XdbInsertText(table, columns, sheet.delimiters);
  // Starts negative, so a call that succeeds without giving a count is taken as a failure.
  std::int32_t rows = -1;
  VnDBConnection_ExecuteFn* execute = g_execute.Get();
  if (execute == nullptr ||
      !execute(sheet.connection.GetHandle(), statement.sql.c_str(), statement.parameters.GetData(),
               static_cast<std::uint16_t>(statement.parameters.GetSize()), &rows) ||
      rows < 0)
    return Failed(n, kXdbInsertFailed, error);
  error.clear();
  return kXdbDone;
}

std::int32_t CXdbTask::UpdateRows(int n, std::u16string& error) {
  std::u16string table;
  std::vector<std::u16string> columns;
  XdbStatement statement;
  if (!BuildRow(n, kXdbUpdateFailed, table, columns, statement, error)) return kXdbUpdateFailed;
  CXdbSheet& sheet = *m_sheets[static_cast<std::size_t>(n)];
  XdbStatement condition;
  if (!RequiredCondition(sheet, condition, error)) return kXdbUpdateFailed;
  statement.sql = XdbUpdateText(table, columns, condition.sql, sheet.delimiters);
  // The condition's parameters follow those of the columns. With three columns and one tag in the
  // condition, the values are at 0 to 2 and the condition's at 3.
  for (int i = 0; i < condition.parameters.GetSize(); ++i) statement.parameters.Add(condition.parameters[i]);
  // Only a negative count is a failure; an update that matches no row ends with kXdbDone.
  if (sheet.connection.Execute(statement.sql.c_str(), statement.parameters.GetData(), statement.parameters.GetSize()) <
      0)
    return Failed(n, kXdbUpdateFailed, error);
  error.clear();
  return kXdbDone;
}

std::int32_t CXdbTask::DeleteRows(int n, std::u16string& error) {
  std::u16string table;
  std::vector<std::u16string> columns;
  XdbStatement condition;
  // BuildRow leaves condition untouched for a delete, so RequiredCondition below fills an empty
  // statement.
  if (!BuildRow(n, kXdbDeleteFailed, table, columns, condition, error)) return kXdbDeleteFailed;
  CXdbSheet& sheet = *m_sheets[static_cast<std::size_t>(n)];
  if (!RequiredCondition(sheet, condition, error)) return kXdbDeleteFailed;
  const std::u16string sql = XdbDeleteText(table, condition.sql, sheet.delimiters);
  if (sheet.connection.Execute(sql.c_str(), condition.parameters.GetData(), condition.parameters.GetSize()) < 0)
    return Failed(n, kXdbDeleteFailed, error);
  error.clear();
  return kXdbDone;
}

}  // namespace zorvik
