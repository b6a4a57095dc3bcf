// The server engine over libpq. Statements go with their values as separate text parameters
// (the server infers their types), results come back in text form, a long result is read row
// by row so that a limit stops it early.
#include <libpq-fe.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "platform/db/db_engine.h"
#include "util/diagnostic_log.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

// Type oids of the server's catalogue.
constexpr Oid kBoolOid = 16, kInt8Oid = 20, kInt2Oid = 21, kInt4Oid = 23, kOidOid = 26, kFloat4Oid = 700,
              kFloat8Oid = 701, kDateOid = 1082, kTimestampOid = 1114, kTimestampTzOid = 1184, kNumericOid = 1700;
// The SQLSTATE of a cancelled statement. A statement timeout ends with the same code, so Query
// ignores it only after it has stopped the statement itself.
constexpr char kQueryCanceled[] = "57014";

// Decides both the kind a column is announced with and how ReadValue parses its text. Numeric
// becomes a double, so digits beyond a double's precision are lost; an unlisted type is passed on
// as text.
DbValueKind KindOfType(Oid type) {
  switch (type) {
    case kBoolOid: return DbValueKind::Boolean;
    case kInt2Oid:
    case kInt4Oid:
    case kInt8Oid:
    case kOidOid: return DbValueKind::Integer;
    case kFloat4Oid:
    case kFloat8Oid:
    case kNumericOid: return DbValueKind::Double;
    case kDateOid:
    case kTimestampOid:
    case kTimestampTzOid: return DbValueKind::Time;
    default: return DbValueKind::String;
  }
}

// Parses one cell by its column's type. A text that does not parse or fit is kept as a string, so
// a cell's kind can differ from the kind announced for its column.
void ReadValue(const PGresult* result, int row, int column, CDbValue& value) {
  if (PQgetisnull(result, row, column)) {
    value.SetNull();
    return;
  }
  const char* text = PQgetvalue(result, row, column);
  const std::string_view view(text, static_cast<std::size_t>(PQgetlength(result, row, column)));
  switch (KindOfType(PQftype(result, column))) {
    case DbValueKind::Boolean:
      value.SetBool(view == "t");
      return;
    case DbValueKind::Integer: {
      std::int64_t number = 0;
      const auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), number);
      // The whole text must be used up and fit 32 bits: an int8 of 3000000000 exceeds 2147483647
      // and is handed on as the string "3000000000".
      if (error == std::errc() && end == view.data() + view.size() && number >= INT32_MIN && number <= INT32_MAX) {
        value.SetInt(static_cast<std::int32_t>(number));
        return;
      }
      break;
    }
    case DbValueKind::Double: {
      double number = 0;
      const auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), number);
      // A numeric too large for a double gives a range error here and stays a string with all its
      // digits.
      if (error == std::errc() && end == view.data() + view.size()) {
        value.SetDouble(number);
        return;
      }
      break;
    }
    case DbValueKind::Time: {
      std::u16string wide = Utf8ToUtf16(view);
      // timestamptz carries the session's offset, which the value keeps as shown.
      if (PQftype(result, column) == kTimestampTzOid) {
        const std::size_t sign = wide.find_last_of(u"+-");
        // The dashes of a date stand at 4 and 7, so only a sign after position 10 is an offset:
        // "2024-05-01 12:00:00+02" has it at 19 and is cut there, while "-infinity" has it at 0
        // and stays whole.
        if (sign != std::u16string::npos && sign > 10) wide.resize(sign);
      }
      if (std::optional<FileTime> time = ParseDbTime(wide)) {
        value.SetTime(*time);
        return;
      }
      value.SetString(wide);
      return;
    }
    default:
      break;
  }
  value.SetString(Utf8ToUtf16(view));
}

// The text form of a parameter; nullopt for Null.
std::optional<std::string> ParameterText(const CDbValue& value) {
  switch (value.GetKind()) {
    case DbValueKind::Boolean:
    case DbValueKind::Integer:
      return std::to_string(value.GetInt());
    case DbValueKind::Double: {
      const double number = value.GetDouble();
      // Values that are not finite are spelled out here, so to_chars below sees only finite
      // numbers.
      if (std::isnan(number)) return "NaN";
      if (std::isinf(number)) return number > 0 ? "Infinity" : "-Infinity";
      // to_chars writes the shortest text that reads back as the same double, at most 24
      // characters, so the buffer is large enough.
      char buffer[32];
      const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, number);
      return std::string(buffer, error == std::errc() ? end : buffer);
    }
    case DbValueKind::String:
      return Utf16ToUtf8(value.GetTextView());
    case DbValueKind::Time:
      return Utf16ToUtf8(FormatDbTime(value.GetFileTime()));
    default:
      return std::nullopt;
  }
}

// Owns one libpq connection. Execute and Query both go through Prepare, which refuses a closed
// connection and never reconnects; that is left to a call of Open.
class PostgresEngine final : public DbEngine {
 public:
  using DbEngine::DbEngine;
  ~PostgresEngine() override { Close(); }

  bool Open() override;
  void Close() override;
  // PQstatus gives the state libpq last noted and does not touch the socket, so a peer that has
  // just gone can still count as open; CheckConnected looks further.
  bool IsOpen() const override { return m_connection && PQstatus(m_connection) == CONNECTION_OK; }
  bool CheckConnected() override;
  bool Execute(std::u16string_view sql, std::span<const CDbParameter> parameters, std::int64_t& rows) override;
  bool Query(std::u16string_view sql, std::span<const CDbParameter> parameters, std::int32_t limit,
             DbRowSet& rows) override;
  SqlDialect Dialect() const override { return SqlDialect::Postgres; }

 private:
  // The statement and its parameter texts, ready for libpq.
  struct Statement {
    std::string text;
    std::vector<std::optional<std::string>> values;
    // Points into the strings of values, with a null pointer for SQL NULL. Once these are filled,
    // values must not grow and the statement must not be copied.
    std::vector<const char*> pointers;
  };
  bool Prepare(std::u16string_view sql, std::span<const CDbParameter> parameters, Statement& statement);
  bool FailWithConnectionText();
  bool FailWithResultText(const PGresult* result);

  PGconn* m_connection = nullptr;
};

// The message belongs to the connection, so this must run before Close. Without a connection
// object the cause is taken to be memory, as PQconnectdbParams returns null only then.
bool PostgresEngine::FailWithConnectionText() {
  return Fail(Utf8ToUtf16(m_connection ? PQerrorMessage(m_connection) : "out of memory"));
}

// libpq gives no result at all when a statement could not be sent or memory ran out; the reason
// then stands on the connection.
bool PostgresEngine::FailWithResultText(const PGresult* result) {
  const char* message = result ? PQresultErrorMessage(result) : nullptr;
  if (!message || !*message) return FailWithConnectionText();
  return Fail(Utf8ToUtf16(message));
}

bool PostgresEngine::Open() {
  // Opening again replaces the old connection, which would otherwise leak.
  Close();
  ClearError();
  const DbConnectionConfig& config = Config();
  const std::string host = Utf16ToUtf8(config.host);
  const std::string port = std::to_string(config.port);
  const std::string database = Utf16ToUtf8(config.database);
  const std::string user = Utf16ToUtf8(config.user);
  const std::string password = Utf16ToUtf8(config.password);
  // libpq waits at least 2 s for a connection.
  const std::string connectTimeout = std::to_string(std::max(config.connectTimeout, 2));
  // The server counts in milliseconds: 30 s becomes 30000. Zero, and a negative setting raised to
  // zero, means no time limit.
  const std::string options = "-c statement_timeout=" + std::to_string(std::max(config.statementTimeout, 0) * 1000);
  std::vector<const char*> keys{"host", "port", "connect_timeout", "options", "client_encoding", "application_name"};
  // Matches keys by position. The pointers lead into the local strings above, which must live
  // until PQconnectdbParams returns.
  std::vector<const char*> values{host.c_str(), port.c_str(), connectTimeout.c_str(), options.c_str(), "UTF8", "zorvik"};
  auto add = [&](const char* key, const std::string& value) {
    // An empty setting is left out, so libpq uses its own default for it.
    if (value.empty()) return;
    keys.push_back(key);
    values.push_back(value.c_str());
  };
  add("dbname", database);
  add("user", user);
  add("password", password);
  // libpq finds the end of the arrays by a null key.
  keys.push_back(nullptr);
  values.push_back(nullptr);
  // A database name is taken as a name, never as a connection string.
  m_connection = PQconnectdbParams(keys.data(), values.data(), 0);
  if (!m_connection || PQstatus(m_connection) != CONNECTION_OK) {
    // Reads the message first, since Close frees the connection that holds it. A failed attempt
    // still leaves an object that PQfinish must free.
    FailWithConnectionText();
    Close();
    return false;
  }
  // Without a processor of its own, libpq prints the server's notices to stderr.
  PQsetNoticeProcessor(
      m_connection, [](void*, const char* message) { LogLine(LogLevel::Debug, Utf8ToUtf16(message)); }, nullptr);
  return true;
}

void PostgresEngine::Close() {
  if (m_connection) PQfinish(m_connection);
  m_connection = nullptr;
}

bool PostgresEngine::CheckConnected() {
  if (!m_connection) return false;
  // Reading what the socket holds sees a closed peer; a server that says goodbye first
  // closes right after, so the second read sees that.
  for (int read = 0; read < 2 && PQstatus(m_connection) == CONNECTION_OK; ++read) {
    if (!PQconsumeInput(m_connection)) break;
    // Called for its effect, not its answer: it parses the input just read, which PQconsumeInput
    // only buffers.
    PQisBusy(m_connection);
  }
  return PQstatus(m_connection) == CONNECTION_OK;
}

bool PostgresEngine::Prepare(std::u16string_view sql, std::span<const CDbParameter> parameters, Statement& statement) {
  ClearError();
  if (!IsOpen()) return Fail(u"the connection is not open");
  BoundSql bound;
  if (!Bind(sql, parameters, bound)) return false;
  statement.text = Utf16ToUtf8(bound.text);
  // The order holds one index into parameters for each value sent, so with {1, 0} the second
  // parameter goes first.
  for (std::size_t index : bound.order) statement.values.push_back(ParameterText(parameters[index].value));
  // A separate pass, because a growing vector moves its strings and would leave earlier pointers
  // dangling.
  for (const auto& value : statement.values) statement.pointers.push_back(value ? value->c_str() : nullptr);
  return true;
}

bool PostgresEngine::Execute(std::u16string_view sql, std::span<const CDbParameter> parameters, std::int64_t& rows) {
  Statement statement;
  if (!Prepare(sql, parameters, statement)) return false;
  PGresult* result = PQexecParams(m_connection, statement.text.c_str(), static_cast<int>(statement.pointers.size()),
                                  nullptr, statement.pointers.data(), nullptr, nullptr, 0);
  // A null result counts as a fatal error here, and PQclear accepts null, so neither needs a
  // check.
  const ExecStatusType status = PQresultStatus(result);
  const bool ok = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
  if (ok) {
    const char* count = PQcmdTuples(result);
    // The count comes as text: "3" after an UPDATE of three rows, empty after a CREATE TABLE,
    // which gives 0. On failure rows is left untouched.
    rows = count && *count ? std::strtoll(count, nullptr, 10) : 0;
  } else {
    FailWithResultText(result);
  }
  PQclear(result);
  return ok;
}

bool PostgresEngine::Query(std::u16string_view sql, std::span<const CDbParameter> parameters, std::int32_t limit,
                           DbRowSet& rows) {
  rows.Clear();
  Statement statement;
  if (!Prepare(sql, parameters, statement)) return false;
  if (!PQsendQueryParams(m_connection, statement.text.c_str(), static_cast<int>(statement.pointers.size()), nullptr,
                         statement.pointers.data(), nullptr, nullptr, 0))
    return FailWithConnectionText();
  // Has effect only between sending the query and the first PQgetResult.
  PQsetSingleRowMode(m_connection);
  bool failed = false;
  bool canceled = false;
  std::size_t held = 0;
  // Runs until PQgetResult returns null, even after a failure or a cancel: until then the
  // connection takes no further statement.
  while (PGresult* result = PQgetResult(m_connection)) {
    const ExecStatusType status = PQresultStatus(result);
    if (status == PGRES_SINGLE_TUPLE || status == PGRES_TUPLES_OK) {
      // The columns come from the first result. A query without rows still delivers one
      // PGRES_TUPLES_OK that describes them, so an empty set has its columns too.
      if (rows.columns.empty() && !failed && !canceled) {
        const int count = PQnfields(result);
        for (int c = 0; c < count; ++c) {
          const DbValueKind kind = KindOfType(PQftype(result, c));
          rows.columns.push_back(DbColumn{Utf8ToUtf16(PQfname(result, c)), kind, DbKindSize(kind)});
        }
      }
      // In this mode each row comes as its own PGRES_SINGLE_TUPLE; the closing PGRES_TUPLES_OK
      // holds none. Rows already on their way after a cancel are dropped here.
      if (status == PGRES_SINGLE_TUPLE && !failed && !canceled) {
        // Cells lie row after row in one list, so each row must add exactly one cell for each
        // column.
        for (std::size_t c = 0; c < rows.columns.size(); ++c) ReadValue(result, 0, static_cast<int>(c), rows.cells.emplace_back());
        if (!rows.ChargeLastRow()) {
          Fail(u"the query's rows are refused: " + std::u16string(kClientMemoryRefusal));
          failed = true;
        }
        // With a limit of 2 the second row brings held to 2 and stops the query; a limit of 0 or
        // less reads everything. A refused row stops it as well.
        if (failed || (limit > 0 && ++held >= static_cast<std::size_t>(limit))) {
          // The rows beyond the limit are not wanted: the server stops sending them.
          if (PGcancel* cancel = PQgetCancel(m_connection)) {
            char error[256];
            PQcancel(cancel, error, sizeof error);
            PQfreeCancel(cancel);
          }
          // Set even when no cancel could be sent: the remaining rows are then read and dropped.
          canceled = true;
        }
      }
    } else if (status == PGRES_COMMAND_OK) {
      // A statement without rows: an empty result.
    } else {
      const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
      // The error caused by the cancel above is the expected end and leaves the query successful.
      // Any other error fails it, and an earlier failure keeps its own message.
      if (!(canceled && state && std::strcmp(state, kQueryCanceled) == 0) && !failed) {
        FailWithResultText(result);
        failed = true;
      }
    }
    PQclear(result);
  }
  // A failure midway hands out no partial rows.
  if (failed) rows.Clear();
  return !failed;
}

}  // namespace

// Only builds the engine; nothing is connected until Open is called.
std::unique_ptr<DbEngine> MakePostgresEngine(DbConnectionConfig config) {
  return std::make_unique<PostgresEngine>(std::move(config));
}

}  // namespace zorvik
