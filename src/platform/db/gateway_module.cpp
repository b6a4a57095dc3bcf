/*
 * Serves database tables to callers through C-style entries that work on integer handles. An open
 * call checks the names, builds a session, probes the table and registers the session; VnADOQuery
 * then fixes the condition, order and row count, and the row calls read pages on demand. Values
 * are bound as parameters, and only checked, framed names and generated aliases enter the SQL
 * text. Exceptions are caught and logged at the entries that touch sessions or files, which then
 * return their failure value. GatewayModuleEntries publishes the functions by name.
 */
#include "platform/db/gateway_module.h"

#include <algorithm>
#include <charconv>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "platform/corelib/corelib_settings.h"
#include "platform/db/connection_sheet.h"
#include "platform/db/database_defaults.h"
#include "platform/db/db_engine.h"
#include "platform/db/db_handle_table.h"
#include "platform/db/db_sql_text.h"
#include "platform/win/file_search.h"
#include "util/atomic_file.h"
#include "util/diagnostic_log.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

// One open table with its current selection. The lock is held for the whole of a call on the
// handle, so the fields below need no locking of their own.
struct GatewaySession {
  std::mutex lock;
  std::unique_ptr<DbEngine> engine;
  // Either a framed name or a whole subquery in parentheses with an alias. Statements put it after
  // FROM unchanged.
  std::u16string table;                 // framed
  std::vector<std::u16string> columns;  // framed
  // The value kind the caller wants for each column, parallel to columns.
  std::vector<std::int32_t> kinds;
  // The engine's row identity, the first column of every page.
  std::u16string identity;
  // A format text that wraps the marker of a bound identity: "CAST(%s AS tid)" with "@p0" gives
  // "CAST(@p0 AS tid)".
  std::u16string identityMarker;
  // The selection.
  std::u16string where;
  // The values bound in where, preceded by the fixed ones. They belong to that text and have to be
  // replaced together with it.
  std::vector<CDbParameter> parameters;
  // Values the table text itself binds (a view over a narrow table); every selection starts
  // with them.
  std::vector<CDbParameter> fixedParameters;
  // Rows that stand for several stored rows cannot be added, changed or deleted.
  bool readOnly = false;
  // The ORDER BY list of the selection. It ends with the identity, so rows with equal sort values
  // still have a definite order.
  std::u16string order;
  // Ordered by the identity alone: a walk onward reads the next page from the last identity
  // held instead of skipping the rows before it again.
  bool orderedByIdentity = true;
  // The most rows a selection shows; 0 means no limit.
  std::int32_t limit = 0;
  // The rows selected.
  std::int32_t count = 0;
  // The current row, counted from 0. It is -1 before the first row, so the first VnADONext reads
  // row 0.
  std::int32_t position = -1;
  // The row number of the page's first row, or -1 when the page must not be used.
  std::int32_t pageStart = -1;
  DbRowSet page;
};

// The table is made on first use, and all entries share it.
DbHandleTable<GatewaySession>& Sessions() {
  static DbHandleTable<GatewaySession> table;
  return table;
}

void LogFailure(std::u16string_view text) { LogLine(LogLevel::Error, u"Database gateway: " + std::u16string(text)); }

// Runs the body of an entry and turns any exception into a log line and the failure value, so that
// none crosses into the caller.
template <typename Result, typename Body>
Result Guarded(const char* entry, Result failure, Body&& body) {
  try {
    return body();
  } catch (const std::exception& error) {
    LogFailure(FormatWide(u"%hs failed: %hs", entry, std::string_view(error.what())));
  } catch (...) {
    LogFailure(FormatWide(u"%hs failed", entry));
  }
  return failure;
}

// Finds the session, locks it and runs the body under Guarded; an unknown handle gives the failure
// value without a log line. The shared pointer keeps the session alive if another thread closes
// the handle meanwhile. It is declared before the guard, so the mutex is released before the
// session can be destroyed.
template <typename Result, typename Body>
Result OnSession(const char* entry, GatewayHandle handle, Result failure, Body&& body) {
  return Guarded(entry, failure, [&]() -> Result {
    const std::shared_ptr<GatewaySession> session = Sessions().Find(handle);
    if (!session) return failure;
    std::lock_guard guard(session->lock);
    return body(*session);
  });
}

// Converts a caller's value for binding. A kind not listed here stays Null.
CDbValue ToDbValue(const GatewayValue& value) {
  CDbValue result;
  if (value.IsNull()) return result;
  switch (value.kind) {
    case kGatewayBool: result.SetBool(value.integer != 0); break;
    case kGatewayInt: result.SetInt(value.integer); break;
    case kGatewayDouble: result.SetDouble(value.real); break;
    case kGatewayText: result.SetString(value.text.view()); break;
    case kGatewayTime: result.SetTime(value.time); break;
    default: break;
  }
  return result;
}

void SetText(GatewayValue& value, std::u16string_view text) {
  value.kind = kGatewayText;
  value.text = text;
}

// Widens the characters to_chars has written. This fits only ASCII, which is what to_chars
// produces.
std::u16string AsciiText(std::to_chars_result written, const char* start) {
  return std::u16string(start, static_cast<const char*>(written.ptr));
}

// The cell as the value kind its column was opened with.
void FromDbValue(const CDbValue& cell, std::int32_t kind, GatewayValue& value) {
  // The longest 32-bit number, "-2147483648", has 11 characters, so to_chars cannot run out of
  // room.
  char digits[16];
  switch (cell.GetKind()) {
    case DbValueKind::Null: value.kind = kGatewayNull; return;
    case DbValueKind::Boolean:
    case DbValueKind::Integer:
      // The column's kind decides: a stored 7 reads as 7.0 in a double column and as "7" in a text
      // column. For other column kinds the cell keeps its own kind.
      if (kind == kGatewayDouble) {
        value.kind = kGatewayDouble;
        value.real = cell.GetInt();
      } else if (kind == kGatewayText) {
        SetText(value, AsciiText(std::to_chars(digits, digits + sizeof digits, cell.GetInt()), digits));
      } else {
        value.kind = cell.GetKind() == DbValueKind::Boolean ? kGatewayBool : kGatewayInt;
        value.integer = cell.GetInt();
      }
      return;
    case DbValueKind::Double:
      if (kind == kGatewayInt) {
        value.kind = kGatewayInt;
        // The fraction is dropped, not rounded: 2.9 reads as 2.
        value.integer = static_cast<std::int32_t>(cell.GetDouble());
      } else {
        value.kind = kGatewayDouble;
        value.real = cell.GetDouble();
      }
      return;
    case DbValueKind::Time:
      value.kind = kGatewayTime;
      value.time = cell.GetFileTime();
      return;
    case DbValueKind::String: {
      const std::u16string_view text = cell.GetTextView();
      // Times can arrive as text, so a time column parses them. A text that does not parse falls
      // through and is handed over as text.
      if (kind == kGatewayTime) {
        if (const std::optional<FileTime> time = ParseDbTime(text)) {
          value.kind = kGatewayTime;
          value.time = *time;
          return;
        }
      } else if (kind == kGatewayDouble || kind == kGatewayInt) {
        std::size_t used = 0;
        const double number = WideToDouble(text, &used);
        // The whole text must be a number. "12 kg" is read only in part and therefore stays a
        // text.
        if (used == text.size() && used > 0) {
          value.kind = static_cast<std::uint8_t>(kind);
          // Both fields are filled and the kind tells which one counts: "3.7" in an integer column
          // gives 3.
          value.real = number;
          value.integer = static_cast<std::int32_t>(number);
          return;
        }
      }
      SetText(value, text);
      return;
    }
  }
}

// Names the parameter after the current length of the list, so it must be appended before the next
// one is made. With three entries already there the name is "@p3".
CDbParameter Parameter(std::vector<CDbParameter>& parameters, CDbValue value) {
  CDbParameter parameter;
  parameter.name = FormatWide(u"@p%d", static_cast<int>(parameters.size()));
  parameter.value = std::move(value);
  return parameter;
}

// Appends "@pN" for the value and returns its marker.
std::u16string Bind(std::vector<CDbParameter>& parameters, CDbValue value) {
  parameters.push_back(Parameter(parameters, std::move(value)));
  // Returns a copy of the name, which stays valid when a later push_back moves the list.
  return parameters.back().name.view().data();
}

// Turns the caller's wildcard "*" into SQL's "%" and escapes the characters LIKE treats specially,
// so "50%*" becomes "50\%%". The backslash works only together with the ESCAPE clause that
// BuildWhere writes.
std::u16string LikePattern(const GatewayValue& value) {
  const std::u16string text = GatewayDisplayText(value);
  std::u16string pattern;
  for (char16_t c : text) {
    if (c == u'\\' || c == u'%' || c == u'_') pattern += u'\\';
    pattern += c == u'*' ? u'%' : c;
  }
  return pattern;
}

// The WHERE text of a criteria list, its values bound; false (and `error`) when the list is
// not comparisons joined by connectors in balanced parentheses.
bool BuildWhere(const GatewaySession& session, std::span<const GatewayCriterion> criteria, std::u16string& where,
                std::vector<CDbParameter>& parameters, std::u16string& error) {
  where.clear();
  // True where a comparison or "(" may come next, false where a connector or ")" may. This flag
  // and the depth are the whole syntax check. Column 0 >= 5, AND, column 1 = 7 passes through
  // true, false, true, false and gives "\"A\" >= @p0 AND \"B\" = @p1" for columns A and B.
  bool expectOperand = true;
  int depth = 0;
  for (const GatewayCriterion& criterion : criteria) {
    const std::int32_t op = criterion.op;
    if (op >= 0 && op < kGatewayComparisonEnd) {
      // The comma expression stores the error text and then returns false; the other refusals
      // below use the same form.
      if (!expectOperand) return error = u"two comparisons without a connector", false;
      if (criterion.column < 0 || static_cast<std::size_t>(criterion.column) >= session.columns.size())
        return error = FormatWide(u"no column %d", criterion.column), false;
      // Already framed when the table was opened, so it can go into the text as it is.
      const std::u16string& column = session.columns[static_cast<std::size_t>(criterion.column)];
      // SQL's "= NULL" is true for no row, so a null value needs the IS NULL forms.
      const bool null = criterion.value.IsNull();
      switch (op) {
        case kGatewayEqual: where += null ? column + u" IS NULL" : column + u" = " + Bind(parameters, ToDbValue(criterion.value)); break;
        case kGatewayNotEqual:
          where += null ? column + u" IS NOT NULL" : column + u" <> " + Bind(parameters, ToDbValue(criterion.value));
          break;
        case kGatewayLike:
        case kGatewayNotLike: {
          // The column is cast to text so that a pattern can also be tried on numbers. NOT around
          // a NULL column is still NULL, so NOT LIKE does not select rows without a value.
          CDbValue pattern;
          pattern.SetString(LikePattern(criterion.value));
          where += (op == kGatewayNotLike ? u"NOT (CAST(" : u"(CAST(") + column + u" AS TEXT) LIKE " +
                   Bind(parameters, std::move(pattern)) + u" ESCAPE '\\')";
          break;
        }
        case kGatewayLess:
        case kGatewayLessOrEqual:
        case kGatewayGreater:
        case kGatewayGreaterOrEqual: {
          // Indexed by the distance from kGatewayLess, so the four operator codes must stay
          // consecutive and in this order. An order comparison with null selects nothing, hence
          // the condition "1 = 0".
          static constexpr const char16_t* kRelations[] = {u" < ", u" <= ", u" > ", u" >= "};
          where += null ? std::u16string(u"1 = 0")
                        : column + kRelations[op - kGatewayLess] + Bind(parameters, ToDbValue(criterion.value));
          break;
        }
        default: return error = FormatWide(u"unknown operator %d", op), false;
      }
      expectOperand = false;
    } else if (op == kGatewayAnd || op == kGatewayOr) {
      if (expectOperand) return error = u"a connector without a comparison before it", false;
      where += op == kGatewayAnd ? u" AND " : u" OR ";
      expectOperand = true;
    } else if (op == kGatewayOpen) {
      // The flag stays true after "(", so "()" is refused at its closing parenthesis.
      if (!expectOperand) return error = u"\"(\" after a comparison", false;
      where += u'(';
      ++depth;
    } else if (op == kGatewayClose) {
      // Checking the depth here as well as at the end refuses ")(", which would balance in number.
      if (expectOperand || depth == 0) return error = u"\")\" out of place", false;
      where += u')';
      --depth;
    } else {
      return error = FormatWide(u"unknown operator %d", op), false;
    }
  }
  // Catches a trailing connector or an open parenthesis. An empty list is valid and leaves an
  // empty condition, which selects every row.
  if (!criteria.empty() && (expectOperand || depth != 0)) return error = u"the criteria end unfinished", false;
  return true;
}

std::u16string WhereClause(const std::u16string& where) { return where.empty() ? std::u16string() : u" WHERE " + where; }

// The identity comes first, so the cell of column i is found at i + 1. FillRow and the identity
// lookups depend on this.
std::u16string SelectList(const GatewaySession& session) {
  std::u16string list = session.identity;
  for (const std::u16string& column : session.columns) list += u", " + column;
  return list;
}

// Counts the rows of the current condition and drops the page in memory. It leaves the count as it
// was when the query fails.
bool Count(GatewaySession& session) {
  DbRowSet rows;
  if (!session.engine->Query(u"SELECT COUNT(*) FROM " + session.table + WhereClause(session.where), session.parameters,
                             1, rows) ||
      rows.cells.empty())
    return false;
  const CDbValue& cell = rows.cells.front();
  // The engine may deliver the count as text or as a number, so both are read.
  std::int64_t count = cell.GetKind() == DbValueKind::String ? WideToInt64(cell.GetTextView()) : cell.GetInt();
  // The limit acts through the count: with 500 matching rows and a limit of 100 the count is 100,
  // and RowAt refuses positions from 100 on.
  if (session.limit > 0) count = std::min<std::int64_t>(count, session.limit);
  session.count = static_cast<std::int32_t>(std::min<std::int64_t>(count, INT32_MAX));
  session.pageStart = -1;
  return true;
}

// Makes the page that holds `row` the one in memory.
bool LoadPage(GatewaySession& session, std::int32_t row) {
  // Pages start at multiples of the page size. If that were 100, row 250 would lie on the page
  // that starts at 200.
  const std::int32_t start = row - row % kGatewayPageRows;
  if (session.pageStart == start) return true;
  // Going on from the last identity works only when the wanted page directly follows the one held,
  // that page is full, and the identity alone sets the order. With another sort order the last
  // identity would not mark the place reached.
  const bool onward = session.orderedByIdentity && session.pageStart >= 0 &&
                      start == session.pageStart + kGatewayPageRows &&
                      session.page.RowCount() == static_cast<std::size_t>(kGatewayPageRows);
  // The queries below overwrite the page, so it is marked unusable until one of them succeeds.
  session.pageStart = -1;
  bool read = false;
  if (onward) {
    // A copy, because the extra bound identity belongs to this one statement and must not pile up
    // in the selection's list.
    std::vector<CDbParameter> parameters = session.parameters;
    // The first cell of the last row held. Bind takes it by value, so the page may be overwritten
    // by the query that uses it.
    const CDbValue& lastIdentity = session.page.cells[(session.page.RowCount() - 1) * session.page.columns.size()];
    const std::u16string after =
        session.identity + u" > " + FormatWide(session.identityMarker, Bind(parameters, lastIdentity));
    // The parentheses around the condition matter because AND binds tighter than OR: without them
    // "a OR b AND rowid > @p0" would let rows matching a come again.
    read = session.engine->Query(
        FormatWide(u"SELECT %s FROM %s WHERE %s ORDER BY %s LIMIT %d", SelectList(session), session.table,
                   session.where.empty() ? after : u"(" + session.where + u") AND " + after, session.order,
                   kGatewayPageRows),
        parameters, kGatewayPageRows, session.page);
  } else {
    // The general route skips the earlier rows by number. It relies on the order being total,
    // since rows with equal keys could otherwise change pages between two statements.
    read = session.engine->Query(FormatWide(u"SELECT %s FROM %s%s ORDER BY %s LIMIT %d OFFSET %d", SelectList(session),
                                            session.table, WhereClause(session.where), session.order,
                                            kGatewayPageRows, start),
                                 session.parameters, kGatewayPageRows, session.page);
  }
  if (!read) return false;
  session.pageStart = start;
  return true;
}

// Returns the row's first cell, which is its identity, or null when there is no such row or the
// read fails. The pointer goes into the page, so it is good only until another page is loaded.
const CDbValue* RowAt(GatewaySession& session, std::int32_t position) {
  if (position < 0 || position >= session.count) return nullptr;
  const std::int32_t row = position;
  if (!LoadPage(session, row)) return nullptr;
  const std::size_t index = static_cast<std::size_t>(row - session.pageStart);
  if (index >= session.page.RowCount()) return nullptr;  // rows gone since the count
  return session.page.cells.data() + index * session.page.columns.size();
}

// Copies a row into the caller's array, which must have room for one value per opened column. The
// current position moves only after the row was read.
bool FillRow(GatewaySession& session, std::int32_t position, GatewayValue* row) {
  const CDbValue* cells = RowAt(session, position);
  if (!cells || !row) return false;
  session.position = position;
  for (std::size_t column = 0; column < session.columns.size(); ++column)
    FromDbValue(cells[column + 1], session.kinds[column], row[column]);
  return true;
}

// Opens the session's engine on the connection of `record` and probes its table; false with
// a log line when either fails.
bool Connect(GatewaySession& session, const GatewayConnectionRecord& record, std::u16string_view table) {
  CDbConnectionSettings connection;
  connection.text1 = record.text1.view();
  connection.text2 = record.text2.view();
  connection.text3 = record.text3.view();
  // An empty host leaves the default of the settings, the local machine.
  if (!record.text4.view().empty()) connection.text4 = record.text4.view();
  constexpr std::int32_t kPostgresPort = 5432;
  // A port in the record wins, then PostgreSQL gets its usual port, and otherwise the default of
  // the settings stays.
  if (record.numberA != 0)
    connection.number1 = record.numberA;
  else if (EqualsNoCase(record.text1.view(), u"PostgreSQL"))
    connection.number1 = kPostgresPort;
  std::u16string error;
  std::optional<DbConnectionConfig> config = MakeConnectionConfig(connection, error);
  if (!config) {
    LogFailure(error);
    return false;
  }
  // Read before the config is moved into the engine below.
  const bool sqlite = config->provider == DbProvider::Sqlite;
  // Sessions over a subquery have set an identity of their own. A plain table uses the engine's
  // hidden one: rowid in SQLite, ctid in PostgreSQL.
  if (session.identity.empty()) {
    session.identity = sqlite ? u"rowid" : u"ctid";
    session.identityMarker = sqlite ? u"%s" : u"CAST(%s AS tid)";
  }
  session.engine = sqlite ? MakeSqliteEngine(std::move(*config)) : MakePostgresEngine(std::move(*config));
  // The condition "1 = 0" returns no rows, yet the engine must still prepare the statement, so a
  // missing table shows up at open and not at the first query. The fixed parameters are passed
  // because the table text may contain their markers.
  DbRowSet probe;
  if (!session.engine->Open() ||
      !session.engine->Query(u"SELECT " + SelectList(session) + u" FROM " + session.table + u" WHERE 1 = 0",
                             session.fixedParameters, 1, probe)) {
    LogFailure(FormatWide(u"table \"%s\" cannot be opened", table));
    return false;
  }
  return true;
}

// Tells whether a change must be turned away, and logs the entry that tried it.
bool Refused(const GatewaySession& session, std::u16string_view entry) {
  if (session.readOnly) LogFailure(std::u16string(entry) + u" refused: the table is read-only");
  return session.readOnly;
}

// --- Exports -----------------------------------------------------------------------------

void VnADOKeepGatewayOpen(std::int32_t) {}

// Reads one connection record from a section of the project file. The current value of each text
// is passed as its default, so a key that is absent leaves the field alone.
void LoadRecordDefaults(GatewayConnectionRecord& record, std::u16string_view section, std::u16string_view file) {
  auto text = [&](std::u16string_view key, const CWideStringHolder<64>& current) {
    return CVGetPrivateProfileString(section, key, current.view(), file);
  };
  record.text1 = text(u"Provider", record.text1);
  record.text2 = text(u"Database", record.text2);
  record.text3 = text(u"User", record.text3);
  record.text4 = text(u"Host", record.text4);
  record.tableName = text(u"Table", record.tableName);
  // Read with an empty default, so that a missing port can be told from a written one and keeps
  // the earlier number.
  const std::u16string port = CVGetPrivateProfileString(section, u"Port", u"", file);
  if (!port.empty()) record.numberA = WideAtol(port);
}

std::int32_t VnADOLoadDefaultsEx(GatewayConnectionSettings* settings, const char16_t* projectFile) {
  return Guarded("VnADOLoadDefaultsEx", std::int32_t{0}, [&]() -> std::int32_t {
    if (!settings || !projectFile || !*projectFile) return 0;
    LoadRecordDefaults(settings->records[0], u"Database", projectFile);
    LoadRecordDefaults(settings->records[1], u"Database2", projectFile);
    return 1;
  });
}

// Opens a plain table through the first connection record. Names are checked before they are
// framed, and the session is registered only after the probe succeeded, so a handle stands for a
// table that could be read. It returns 0 on any failure.
GatewayHandle VnADOOpenEx(GatewayConnectionSettings* settings, const char16_t*, std::int32_t columnCount,
                          const char16_t* const* columnNames, const std::int32_t* columnKinds, std::int32_t,
                          std::int32_t, std::int32_t, std::int32_t, std::int32_t) {
  return Guarded("VnADOOpenEx", GatewayHandle{0}, [&]() -> GatewayHandle {
    if (!settings || columnCount <= 0 || !columnNames || !columnKinds) return 0;
    const GatewayConnectionRecord& record = settings->records[0];
    auto session = std::make_shared<GatewaySession>();
    const std::u16string_view table = record.tableName.view();
    if (std::u16string bad = CheckDbTableName(table); !bad.empty()) {
      LogFailure(FormatWide(u"table name \"%s\" refused: %s", table, bad));
      return 0;
    }
    session->table = FrameDbTableName(table);
    for (std::int32_t i = 0; i < columnCount; ++i) {
      // A null pointer becomes an empty name, which CheckDbName refuses.
      const std::u16string_view name = columnNames[i] ? std::u16string_view(columnNames[i]) : std::u16string_view();
      if (std::u16string bad = CheckDbName(name); !bad.empty()) {
        LogFailure(FormatWide(u"column name \"%s\" refused: %s", name, bad));
        return 0;
      }
      session->columns.push_back(FrameDbName(name));
      session->kinds.push_back(columnKinds[i]);
    }
    if (!Connect(*session, record, table)) return 0;
    const GatewayHandle handle = Sessions().Add(std::move(session));
    // Handle 0 means the session was not taken in; it is released with its connection.
    if (handle == 0) LogFailure(u"too many open tables");
    return handle;
  });
}

// SampleTime (FILETIME ticks) as the gateway's time text "YYYY-MM-DD hh:mm:ss.fffffff", so that
// times compare and read back as in any table.
constexpr std::u16string_view kSampleTimeText =
    u"strftime('%Y-%m-%d %H:%M:%S', SampleTime / 10000000 - 11644473600, 'unixepoch') || '.' || "
    u"substr('000000' || (SampleTime % 10000000), -7, 7)";

// Adds a value under a marker that the table text itself contains. Such markers start with "@g" or
// "@t" and so do not clash with the "@pN" names made by Bind.
void AddFixedParameter(GatewaySession& session, std::u16string_view marker, CDbValue value) {
  CDbParameter& parameter = session.fixedParameters.emplace_back();
  parameter.name = marker;
  parameter.value = std::move(value);
}

// The number N of a group worksheet "TRENDnnn.trd" (any case); 0 for another name.
int TrendWorksheetNumber(const std::filesystem::path& path) {
  const std::u16string stem = Utf8ToUtf16(path.stem().string());
  // Six characters are the five letters and at least one digit. The check comes first because the
  // texts are cut at position 5 below.
  if (stem.size() < 6 || !EqualsNoCase(std::u16string_view(stem).substr(0, 5), u"TREND") ||
      !EqualsNoCase(Utf8ToUtf16(path.extension().string()), u".trd"))
    return 0;
  std::size_t used = 0;
  const std::int32_t number = WideToLong(std::u16string_view(stem).substr(5), &used, 10);
  // The digits must reach the end of the name: "TREND012" gives 12, while "TREND12a" gives 0
  // because one character is left over.
  return used == stem.size() - 5 && number > 0 ? number : 0;
}

// Fills the settings from one of two kinds of file, told apart by name: the defaults file is
// parsed, while a trend group worksheet only has to exist. The caller's structure is written only
// on success.
std::int32_t VnADOLoadDBConfigEx(GatewayDatabaseConfig* config, const char16_t* path) {
  return Guarded("VnADOLoadDBConfigEx", std::int32_t{0}, [&]() -> std::int32_t {
    if (!config || !path || !*path) return 0;
    const std::filesystem::path file = ResolvePathNoCase(path);
    if (EqualsNoCase(Utf8ToUtf16(file.filename().string()), kDatabaseDefaultsFile)) {
      std::string bytes;
      if (ReadWholeFile(file, bytes) != 0) {
        LogFailure(FormatWide(u"the database defaults \"%s\" cannot be read", path));
        return 0;
      }
      std::u16string error;
      std::optional<GatewayDatabaseConfig> parsed = ParseDatabaseDefaultsBytes(bytes, error);
      if (!parsed) {
        LogFailure(FormatWide(u"the database defaults \"%s\" are refused: %s", path, error));
        return 0;
      }
      *config = *parsed;
      return 1;
    }
    std::error_code error;
    // The overload with an error code reports a missing or unreadable path as false instead of
    // throwing.
    if (TrendWorksheetNumber(file) == 0 || !std::filesystem::is_regular_file(file, error)) {
      LogFailure(FormatWide(u"\"%s\" is no trend group worksheet", path));
      return 0;
    }
    // A group's worksheet carries no connection of its own: both are the defaults'.
    *config = GatewayDatabaseConfig{};
    // A nonzero numberA marks the record as taken from the defaults, which is how
    // VnADOOpenFromConfig reads it.
    config->records[0].numberA = 1;
    config->records[1].numberA = 1;
    config->options[1] = 1;
    return 1;
  });
}

// Opens a trend group as a table with one row per sample time and one column per tag, though the
// rows are stored one per tag and time. The reshaping is done by a subquery that serves as the
// session's table, so the query and paging code runs on it unchanged. The session is read-only
// because a row here is gathered from several stored ones.
GatewayHandle VnADOOpenFromConfig(const char16_t* configPath, const char16_t* configFolder, std::int32_t columnCount,
                                  const char16_t* const* columnNames, const std::int32_t* columnKinds, std::int32_t,
                                  std::int32_t* status, std::int32_t, std::int32_t, std::int32_t) {
  // Set before anything can fail; it becomes 0 only once a handle exists.
  if (status) *status = -1;
  return Guarded("VnADOOpenFromConfig", GatewayHandle{0}, [&]() -> GatewayHandle {
    if (!configPath || !configFolder || columnCount <= 0 || !columnNames || !columnKinds) return 0;
    const int group = TrendWorksheetNumber(ResolvePathNoCase(configPath));
    GatewayDatabaseConfig config;
    GatewayDatabaseConfig defaults;
    std::u16string folder(configFolder);
    while (!folder.empty() && (folder.back() == u'\\' || folder.back() == u'/')) folder.pop_back();
    const std::u16string defaultsPath = folder + u"/" + std::u16string(kDatabaseDefaultsFile);
    // Both files must load, even though the worksheet decides which of the two records is used.
    if (group == 0 || !VnADOLoadDBConfigEx(&config, configPath) || !VnADOLoadDBConfigEx(&defaults, defaultsPath.c_str()))
      return 0;
    const GatewayConnectionRecord& record = config.records[0].numberA != 0 ? defaults.records[0] : config.records[0];
    // The trend engine keeps database groups in SQLite, as narrow rows: one per tag and time.
    if (!record.text1.view().empty() && !EqualsNoCase(record.text1.view(), u"SQLite")) {
      LogFailure(FormatWide(u"trend group %d: the trend history is kept in SQLite, not \"%s\"", group,
                            record.text1.view()));
      return 0;
    }
    const std::u16string_view table = record.tableName.view();
    if (std::u16string bad = CheckDbTableName(table); !bad.empty()) {
      LogFailure(FormatWide(u"table name \"%s\" refused: %s", table, bad));
      return 0;
    }
    auto session = std::make_shared<GatewaySession>();
    session->readOnly = true;
    CDbValue groupIndex;
    // Worksheets count from 1 and the stored groups from 0, so TREND003.trd reads group 2.
    groupIndex.SetInt(group - 1);
    AddFixedParameter(*session, u"@g", std::move(groupIndex));
    // One row per sample time: the time as the gateway's time text, then each tag's value.
    std::u16string rows = u"(SELECT " + std::u16string(kSampleTimeText) + u" AS \"TS\"";
    session->columns.push_back(u"\"TS\"");
    // Column 0 is the time whatever the caller named it; only its kind is taken over.
    session->kinds.push_back(columnKinds[0]);
    for (std::int32_t i = 1; i < columnCount; ++i) {
      const std::u16string marker = FormatWide(u"@t%d", i);
      CDbValue name;
      // The tag name travels as a bound value, so it may contain characters a column name may not.
      name.SetString(columnNames[i] ? columnNames[i] : u"");
      AddFixedParameter(*session, marker, std::move(name));
      // The numbered alias stands for the tag in conditions and sort lists.
      const std::u16string alias = FormatWide(u"\"c%d\"", i);
      // For the first tag this gives "MAX(CASE WHEN TagName = @t1 THEN Value END) AS \"c1\"". Rows
      // of other tags yield NULL, which MAX ignores, so the tag's own value remains, or NULL when
      // it has no sample at that time.
      rows += FormatWide(u", MAX(CASE WHEN TagName = %s THEN Value END) AS %s", marker, alias);
      session->columns.push_back(alias);
      session->kinds.push_back(columnKinds[i]);
    }
    rows += u" FROM " + FrameDbTableName(table) + u" WHERE GroupIndex = @g GROUP BY SampleTime) AS trend_rows";
    session->table = std::move(rows);
    // Grouping by sample time makes the time unique in the result, so it can serve as the
    // identity. Its text has a fixed width with the largest unit first, so it sorts in time order.
    session->identity = u"\"TS\"";
    session->identityMarker = u"%s";
    if (!Connect(*session, record, table)) return 0;
    const GatewayHandle handle = Sessions().Add(std::move(session));
    if (handle == 0) LogFailure(u"too many open tables");
    if (status && handle != 0) *status = 0;
    return handle;
  });
}

// Takes the handle out of the table. A call still running on the session holds its own reference
// and can finish. The 0 returned inside only gives Guarded a result type.
void VnADOClose(GatewayHandle handle) {
  Guarded("VnADOClose", 0, [&] {
    Sessions().Remove(handle);
    return 0;
  });
}

// Starts a new selection and returns its row count, or -1 when it is refused. No rows are read
// here, since the first row call loads the page it needs.
std::int32_t VnADOQuery(GatewayHandle handle, std::int32_t, std::int32_t, std::int32_t criteriaCount,
                        const GatewayCriterion* criteria, std::int32_t sortCount, const GatewaySortEntry* sort,
                        std::int32_t limit, std::int32_t) {
  return OnSession("VnADOQuery", handle, std::int32_t{-1}, [&](GatewaySession& session) -> std::int32_t {
    // The old selection is dropped before anything can fail, so after a refused query the row
    // calls find no rows and not those of the previous one.
    session.count = 0;
    session.position = -1;
    session.pageStart = -1;
    // The fixed values come first, so Bind numbers after them: with three of them the first
    // criterion becomes "@p3".
    session.parameters = session.fixedParameters;
    // A server that dropped the connection is connected to again for the next selection.
    if (!session.engine->CheckConnected() && !session.engine->Open()) {
      LogFailure(u"query refused: the database cannot be reached");
      return -1;
    }
    std::u16string error;
    // A count of 0 is valid with or without a pointer and selects the whole table.
    if (criteriaCount < 0 || (criteriaCount > 0 && !criteria) ||
        !BuildWhere(session, std::span(criteria, criteria ? static_cast<std::size_t>(criteriaCount) : 0),
                    session.where, session.parameters, error)) {
      // BuildWhere may have stopped halfway, so the partial condition is thrown away.
      session.where.clear();
      LogFailure(u"query refused: " + (error.empty() ? std::u16string(u"no criteria") : error));
      return -1;
    }
    session.order.clear();
    for (std::int32_t i = 0; sort && i < sortCount; ++i) {
      // Checked because the index picks the framed name that goes into the ORDER BY text.
      if (sort[i].column < 0 || static_cast<std::size_t>(sort[i].column) >= session.columns.size()) {
        LogFailure(FormatWide(u"query refused: no sort column %d", sort[i].column));
        return -1;
      }
      session.order += session.columns[static_cast<std::size_t>(sort[i].column)] +
                       (sort[i].ascending ? u" ASC, " : u" DESC, ");
    }
    // The identity last, so that pages follow one another in one order.
    session.order += session.identity;
    // True only when no sort entry was given. A list such as "\"Qty\" DESC, rowid" makes LoadPage
    // skip rows by offset.
    session.orderedByIdentity = session.order == session.identity;
    // A negative limit counts as none.
    session.limit = std::max(limit, 0);
    return Count(session) ? session.count : -1;
  });
}

// Reads the row after the current one. At the end it returns 0 and the position stays on the last
// row, so a repeated call returns 0 again.
std::int32_t VnADONext(GatewayHandle handle, GatewayValue* row) {
  return OnSession("VnADONext", handle, std::int32_t{0},
                   [&](GatewaySession& session) -> std::int32_t { return FillRow(session, session.position + 1, row); });
}

// Moves without handing out values, but reads the row's page first, so a row that cannot be read
// is not made current.
std::int32_t VnADOMoveTo(GatewayHandle handle, std::int32_t position) {
  return OnSession("VnADOMoveTo", handle, std::int32_t{0}, [&](GatewaySession& session) -> std::int32_t {
    if (!RowAt(session, position)) return 0;
    session.position = position;
    return 1;
  });
}

// Also makes the row current: VnADONext goes on from it and VnADOUpdateCurrent changes it.
std::int32_t VnADOGetAt(GatewayHandle handle, GatewayValue* row, std::int32_t position) {
  return OnSession("VnADOGetAt", handle, std::int32_t{0},
                   [&](GatewaySession& session) -> std::int32_t { return FillRow(session, position, row); });
}

std::int32_t VnADOGetCurrentPos(GatewayHandle handle) {
  return OnSession("VnADOGetCurrentPos", handle, std::int32_t{-1},
                   [&](GatewaySession& session) -> std::int32_t { return session.position; });
}

// Reads a number out of any kind that has one. Null and times give 0.
double VnADOGetDouble(const GatewayValue* value) {
  if (!value || value->IsNull()) return 0;
  switch (value->kind) {
    case kGatewayBool:
    case kGatewayInt: return value->integer;
    case kGatewayDouble: return value->real;
    case kGatewayText: return WideToDouble(value->text.view());
    default: return 0;
  }
}

// Gives zero ticks for a missing value, for a text that is no time and for the other kinds. The
// result is the caller's own pointer.
FileTime* VnADOGetTS(const GatewayValue* value, FileTime* time) {
  if (!time) return time;
  *time = FileTime{};
  if (!value || value->IsNull()) return time;
  if (value->kind == kGatewayTime) {
    *time = value->time;
  } else if (value->kind == kGatewayText) {
    if (const std::optional<FileTime> read = ParseDbTime(value->text.view())) *time = *read;
  }
  return time;
}

// The returned pointer goes into the caller's holder and is good only as long as that holder lives
// unchanged.
const char16_t* VnADOGetStringProperty(const GatewayValue* value, CWideStringHolder<64>* text) {
  if (!text) return nullptr;
  *text = value ? GatewayDisplayText(*value) : std::u16string();
  return text->c_str();
}

// The size includes the terminator: "FALSE" into 5 characters gives "FALS".
const char16_t* VnADOGetString(const GatewayValue* value, char16_t* text, std::int32_t size) {
  if (!text || size <= 0) return text;
  const std::u16string display = value ? GatewayDisplayText(*value) : std::u16string();
  const std::size_t length = std::min(display.size(), static_cast<std::size_t>(size - 1));
  std::copy_n(display.data(), length, text);
  text[length] = u'\0';
  return text;
}

// Only the kind changes. The other fields keep their old contents, which count for nothing while
// the kind is null.
void VnADOSetNull(GatewayValue* value) {
  if (value) value->kind = kGatewayNull;
}
void VnADOSetBool(GatewayValue* value, std::int32_t b) {
  if (!value) return;
  value->kind = kGatewayBool;
  value->integer = b != 0;
}
void VnADOSetInt(GatewayValue* value, std::int32_t n) {
  if (!value) return;
  value->kind = kGatewayInt;
  value->integer = n;
}
void VnADOSetDouble(GatewayValue* value, double d) {
  if (!value) return;
  value->kind = kGatewayDouble;
  value->real = d;
}
// A null pointer is stored as an empty text, not as a null value.
void VnADOSetString(GatewayValue* value, const char16_t* text) {
  if (value) SetText(*value, text ? std::u16string_view(text) : std::u16string_view());
}
void VnADOSetTS(GatewayValue* value, const FileTime* time) {
  if (!value) return;
  value->kind = kGatewayTime;
  value->time = time ? *time : FileTime{};
}

// Inserts one row; the array must hold a value for each opened column, in the order of opening.
// The count and the page stay as they were until the next query.
std::int32_t VnADOAdd(GatewayHandle handle, const GatewayValue* row) {
  return OnSession("VnADOAdd", handle, std::int32_t{0}, [&](GatewaySession& session) -> std::int32_t {
    if (!row || Refused(session, u"VnADOAdd")) return 0;
    std::vector<CDbParameter> parameters;
    std::u16string names;
    std::u16string markers;
    for (std::size_t column = 0; column < session.columns.size(); ++column) {
      names += (column ? u", " : u"") + session.columns[column];
      // Names and markers grow in step, so two columns give "(\"Id\", \"Qty\") VALUES (@p0, @p1)".
      markers += (column ? u", " : u"") + Bind(parameters, ToDbValue(row[column]));
    }
    std::int64_t rows = 0;
    return session.engine->Execute(u"INSERT INTO " + session.table + u" (" + names + u") VALUES (" + markers + u")",
                                   parameters, rows) &&
           rows == 1;
  });
}

// Changes the given columns of the current row, found again by its identity and not by its
// position. It returns 1 only when exactly one row was changed, so a row deleted in the meantime
// gives 0.
std::int32_t VnADOUpdateCurrent(GatewayHandle handle, std::int32_t count, const std::int32_t* columns,
                                const GatewayValue* values) {
  return OnSession("VnADOUpdateCurrent", handle, std::int32_t{0}, [&](GatewaySession& session) -> std::int32_t {
    if (Refused(session, u"VnADOUpdateCurrent")) return 0;
    const CDbValue* cells = RowAt(session, session.position);
    if (!cells || count <= 0 || !columns || !values) return 0;
    std::vector<CDbParameter> parameters;
    std::u16string assignments;
    for (std::int32_t i = 0; i < count; ++i) {
      // A bad index leaves before the statement is run, so the update is never partly done.
      if (columns[i] < 0 || static_cast<std::size_t>(columns[i]) >= session.columns.size()) return 0;
      assignments += (i ? u", " : u"") + session.columns[static_cast<std::size_t>(columns[i])] + u" = " +
                     Bind(parameters, ToDbValue(values[i]));
    }
    // Bound after the new values: with two columns the identity is "@p2".
    const std::u16string identity = Bind(parameters, cells[0]);
    std::int64_t rows = 0;
    const bool done = session.engine->Execute(u"UPDATE " + session.table + u" SET " + assignments + u" WHERE " +
                                                  session.identity + u" = " +
                                                  FormatWide(session.identityMarker, identity),
                                              parameters, rows);
    session.pageStart = -1;  // the row reads again with its new values
    return done && rows == 1;
  });
}

// Deletes by a criteria list of its own, independent of the current selection, and returns the
// number of rows deleted or -1.
std::int32_t VnADODelete(GatewayHandle handle, std::int32_t criteriaCount, const GatewayCriterion* criteria) {
  return OnSession("VnADODelete", handle, std::int32_t{-1}, [&](GatewaySession& session) -> std::int32_t {
    if (Refused(session, u"VnADODelete")) return -1;
    std::u16string where;
    // Starts empty because sessions with fixed parameters are read-only and were turned away
    // above.
    std::vector<CDbParameter> parameters;
    std::u16string error;
    // Deleting every row takes a deliberate statement, not an empty list.
    if (criteriaCount <= 0 || !criteria ||
        !BuildWhere(session, std::span(criteria, static_cast<std::size_t>(criteriaCount)), where, parameters, error)) {
      LogFailure(u"delete refused: " + (error.empty() ? std::u16string(u"no criteria") : error));
      return -1;
    }
    std::int64_t rows = 0;
    if (!session.engine->Execute(u"DELETE FROM " + session.table + WhereClause(where), parameters, rows)) return -1;
    const std::int32_t position = session.position;
    // Recounts the selection that was standing, which also drops the page that may hold deleted
    // rows.
    if (!Count(session)) return -1;
    // Keeps the position within the rows left: position 9 with 8 rows remaining becomes 7, and
    // with none it becomes -1.
    session.position = std::min(position, session.count - 1);
    return static_cast<std::int32_t>(std::min<std::int64_t>(rows, INT32_MAX));
  });
}

// The tables hold plain samples and no statistic rows, so the answer is always "not decimated"
// and the caller (a trend data source) aggregates the samples itself; every row stays shown.
std::int32_t VnADOSetDecimation(GatewayHandle handle, std::int32_t /*decimation*/) {
  return OnSession("VnADOSetDecimation", handle, std::int32_t{0}, [](GatewaySession&) -> std::int32_t { return 0; });
}

// Meant for connectors and parentheses. The column is left unset because BuildWhere reads it only
// for comparisons.
void VnADOSetCriteria(GatewayCriterion* criterion, std::int32_t op) {
  if (!criterion) return;
  criterion->op = op;
  criterion->value.kind = kGatewayNull;
}

void VnADOSetDoubleCriteria(GatewayCriterion* criterion, std::int32_t column, std::int32_t op, double d) {
  if (!criterion) return;
  criterion->column = column;
  criterion->op = op;
  VnADOSetDouble(&criterion->value, d);
}

// A null time pointer compares with the zero time, as VnADOSetTS stores it.
void VnADOSetTSCriteria(GatewayCriterion* criterion, std::int32_t column, std::int32_t op, const FileTime* time) {
  if (!criterion) return;
  criterion->column = column;
  criterion->op = op;
  VnADOSetTS(&criterion->value, time);
}

// The external historian's store: the rows the trend engine keeps for it (TRXHAdd) in the
// project's trend database. A record is (time, value, quality, column of its tag from 1).
GatewayHandle VnADOXHOpen(std::int32_t group, GatewayHistorianSettings*, const char16_t*, std::int32_t columnCount,
                          const char16_t* const* columnNames, const std::int32_t*) {
  return Guarded("VnADOXHOpen", GatewayHandle{0}, [&]() -> GatewayHandle {
    if (group < 0 || columnCount <= 0 || !columnNames) return 0;
    auto session = std::make_shared<GatewaySession>();
    session->readOnly = true;
    CDbValue groupIndex;
    // Used as given, counted from 0, unlike the worksheet number in VnADOOpenFromConfig.
    groupIndex.SetInt(group);
    AddFixedParameter(*session, u"@g", std::move(groupIndex));
    // Turns the tag name into its column number: two tags give "CASE TagName WHEN @t1 THEN 1 WHEN
    // @t2 THEN 2 END".
    std::u16string column = u"CASE TagName";
    std::u16string names;
    for (std::int32_t i = 0; i < columnCount; ++i) {
      const std::u16string marker = FormatWide(u"@t%d", i + 1);
      CDbValue name;
      name.SetString(columnNames[i] ? columnNames[i] : u"");
      AddFixedParameter(*session, marker, std::move(name));
      column += FormatWide(u" WHEN %s THEN %d", marker, i + 1);
      // The same markers appear again in the IN list, which keeps out other tags, for which the
      // CASE would give NULL. A repeated marker needs its value only once.
      names += (i ? u", " : u"") + marker;
    }
    session->table = u"(SELECT rowid AS \"RowId\", " + std::u16string(kSampleTimeText) +
                     u" AS \"TS\", Value AS \"Value\", Quality AS \"Quality\", " + column +
                     u" END AS \"Col\" FROM ExternalHistorian WHERE GroupIndex = @g AND TagName IN (" + names +
                     u")) AS historian_rows";
    // VnADOXHQuery relies on the time being column 0.
    session->columns = {u"\"TS\"", u"\"Value\"", u"\"Quality\"", u"\"Col\""};
    session->kinds = {kGatewayTime, kGatewayDouble, kGatewayInt, kGatewayInt};
    // Several tags can have a sample at the same time, so the time cannot identify a row here and
    // the stored row's number does.
    session->identity = u"\"RowId\"";
    session->identityMarker = u"%s";
    GatewayConnectionRecord store;
    store.text1 = u"SQLite";
    store.text2 = u"TrendHistory.db";
    // The last argument only names the table in the log line; the statement uses the session's own
    // text.
    if (!Connect(*session, store, u"ExternalHistorian")) return 0;
    const GatewayHandle handle = Sessions().Add(std::move(session));
    if (handle == 0) LogFailure(u"too many open tables");
    return handle;
  });
}

// Selects the records from start to end, both included, in time order. With two tags opened the
// condition reads "\"TS\" >= @p3 AND \"TS\" <= @p4", since the group and the tags take the first
// three places.
std::int32_t VnADOXHQuery(GatewayHandle handle, FileTime start, FileTime end) {
  GatewayCriterion criteria[3];
  VnADOSetTSCriteria(&criteria[0], 0, kGatewayGreaterOrEqual, &start);
  VnADOSetCriteria(&criteria[1], kGatewayAnd);
  VnADOSetTSCriteria(&criteria[2], 0, kGatewayLessOrEqual, &end);
  const GatewaySortEntry sort{0, 1};
  return VnADOQuery(handle, 0, 0, 3, criteria, 1, &sort, 0, 0);
}

// Erases the function's type so that entries with different signatures fit one list. The user must
// cast back to the exact signature, as nothing checks it.
template <typename Function>
void* Entry(Function* function) {
  return reinterpret_cast<void*>(function);
}

}  // namespace

// The text form of a value, shared by the string getters and the LIKE patterns, so a change here
// also changes what a pattern matches. Null and unknown kinds give an empty text.
std::u16string GatewayDisplayText(const GatewayValue& value) {
  if (value.IsNull()) return {};
  switch (value.kind) {
    case kGatewayBool: return value.integer ? u"TRUE" : u"FALSE";
    case kGatewayInt: {
      char digits[16];
      return AsciiText(std::to_chars(digits, digits + sizeof digits, value.integer), digits);
    }
    case kGatewayDouble: {
      char digits[32];
      // Fifteen significant digits hide the rounding of binary fractions: 0.1 + 0.2 shows as 0.3.
      // The longest result has 22 characters and fits the buffer.
      return AsciiText(std::to_chars(digits, digits + sizeof digits, value.real, std::chars_format::general, 15),
                       digits);
    }
    case kGatewayText: return std::u16string(value.text.view());
    case kGatewayTime: return FormatDbTime(value.time);
    default: return {};
  }
}

// The published names are what a user looks functions up by, so they must stay as they are even if
// a function is renamed. The criteria generator is passed in and listed with the others.
ModuleEntries GatewayModuleEntries(VnADOGenerateCriteriasFn* generateCriterias) {
  return {
      {"VnADOKeepGatewayOpen", Entry(&VnADOKeepGatewayOpen)},
      {"VnADOLoadDefaultsEx", Entry(&VnADOLoadDefaultsEx)},
      {"VnADOOpenEx", Entry(&VnADOOpenEx)},
      {"VnADOClose", Entry(&VnADOClose)},
      {"VnADOGenerateCriterias", Entry(generateCriterias)},
      {"VnADOQuery", Entry(&VnADOQuery)},
      {"VnADONext", Entry(&VnADONext)},
      {"VnADOMoveTo", Entry(&VnADOMoveTo)},
      {"VnADOGetAt", Entry(&VnADOGetAt)},
      {"VnADOGetCurrentPos", Entry(&VnADOGetCurrentPos)},
      {"VnADOGetDouble", Entry(&VnADOGetDouble)},
      {"VnADOGetTS", Entry(&VnADOGetTS)},
      {"VnADOGetStringProperty", Entry(&VnADOGetStringProperty)},
      {"VnADOGetString", Entry(&VnADOGetString)},
      {"VnADOSetNull", Entry(&VnADOSetNull)},
      {"VnADOSetBool", Entry(&VnADOSetBool)},
      {"VnADOSetInt", Entry(&VnADOSetInt)},
      {"VnADOSetDouble", Entry(&VnADOSetDouble)},
      {"VnADOSetString", Entry(&VnADOSetString)},
      {"VnADOSetTS", Entry(&VnADOSetTS)},
      {"VnADOAdd", Entry(&VnADOAdd)},
      {"VnADOUpdateCurrent", Entry(&VnADOUpdateCurrent)},
      {"VnADODelete", Entry(&VnADODelete)},
      {"VnADOSetDecimation", Entry(&VnADOSetDecimation)},
      {"VnADOSetCriteria", Entry(&VnADOSetCriteria)},
      {"VnADOSetDoubleCriteria", Entry(&VnADOSetDoubleCriteria)},
      {"VnADOSetTSCriteria", Entry(&VnADOSetTSCriteria)},
      {"VnADOLoadDBConfigEx", Entry(&VnADOLoadDBConfigEx)},
      {"VnADOOpenFromConfig", Entry(&VnADOOpenFromConfig)},
      {"VnADOXHOpen", Entry(&VnADOXHOpen)},
      {"VnADOXHQuery", Entry(&VnADOXHQuery)},
  };
}

}  // namespace zorvik
