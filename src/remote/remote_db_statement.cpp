/*
 * Opens the database connection a request names, and turns a request's table, columns, values and
 * condition into one SQL string with its parameters. Opening goes from the name check through the
 * path check and the sheet to the connection, and stops at the first refusal. Building checks the
 * names first, then appends the pieces in the order of the SQL text; ParseSqlLiteral decides for
 * each value between a bound parameter and raw text. carriesSql is only raised here and never
 * cleared, so a caller has to hand in a fresh statement.
 */
#include "remote/remote_db_statement.h"

#include <charconv>
#include <limits>

#include "platform/corelib/client_paths.h"
#include "platform/corelib/corelib_project.h"
#include "util/client_scope.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

constexpr std::u16string_view kWhitespace = u" \t\n\v\f\r";

bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

// Digits from `at`; their count.
std::size_t SkipDigits(std::u16string_view text, std::size_t& at) {
  const std::size_t start = at;
  while (at < text.size() && IsDigit(text[at])) ++at;
  return at - start;
}

// [+-] digits [. digits] [e [+-] digits], with a digit on at least one side of the point.
bool IsNumber(std::u16string_view text, bool& integral) {
  std::size_t at = 0;
  if (at < text.size() && (text[at] == u'+' || text[at] == u'-')) ++at;
  // Digits before and after the point are added up, so "5." and ".5" pass while "." alone does
  // not.
  std::size_t digits = SkipDigits(text, at);
  integral = true;
  if (at < text.size() && text[at] == u'.') {
    ++at;
    digits += SkipDigits(text, at);
    // A point alone makes the number a double: "5." is bound as 5.0, not as an integer.
    integral = false;
  }
  if (digits == 0) return false;
  if (at < text.size() && (text[at] == u'e' || text[at] == u'E')) {
    ++at;
    if (at < text.size() && (text[at] == u'+' || text[at] == u'-')) ++at;
    // An exponent without digits, as in "1e", makes the whole text no number.
    if (SkipDigits(text, at) == 0) return false;
    integral = false;
  }
  // Leftover characters refuse the text: "0x10" stops after its first 0, and "1 + 1" after its
  // first 1.
  return at == text.size();
}

std::optional<CDbValue> NumberValue(std::u16string_view text, bool integral) {
  // std::from_chars takes a leading minus but no plus, so the plus is dropped. The text cannot be
  // empty here, because IsNumber has found a digit in it.
  const std::string ascii = Utf16ToUtf8(text.front() == u'+' ? text.substr(1) : text);
  CDbValue value;
  if (integral) {
    std::int64_t number = 0;
    const auto [end, error] = std::from_chars(ascii.data(), ascii.data() + ascii.size(), number);
    // A number too large even for 64 bits comes back as an error and takes the same text branch as
    // 2147483648, the first one above the 32-bit range.
    if (error == std::errc() && end == ascii.data() + ascii.size() && number >= std::numeric_limits<std::int32_t>::min() &&
        number <= std::numeric_limits<std::int32_t>::max()) {
      value.SetInt(static_cast<std::int32_t>(number));
    } else {
      // Beyond 32 bits the digits travel as text, which both engines read into a wide column.
      value.SetString(Utf8ToUtf16(ascii));
    }
    return value;
  }
  value.SetDouble(WideToDouble(text));
  return value;
}

// 'text' with '' standing for one quote.
std::optional<CDbValue> QuotedValue(std::u16string_view text) {
  // The length test is needed for a lone quote, which is both the first and the last character.
  if (text.size() < 2 || text.front() != u'\'' || text.back() != u'\'') return std::nullopt;
  const std::u16string_view body = text.substr(1, text.size() - 2);
  std::u16string unquoted;
  unquoted.reserve(body.size());
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] == u'\'') {
      // A quote inside the body must be followed by a second one. 'a'b' fails because b follows
      // it, and 'a'' fails because the body ends there.
      if (i + 1 >= body.size() || body[i + 1] != u'\'') return std::nullopt;
      // Skips the first quote of the pair, so that the push below adds just one.
      ++i;
    }
    unquoted.push_back(body[i]);
  }
  CDbValue value;
  value.SetString(unquoted);
  return value;
}

std::u16string ParameterName(int index) { return FormatWide(u"@p%d", index); }

// A value's place in the statement: a parameter for a literal, else the SQL text as written.
std::u16string ValuePiece(const CWideStringHolder<64>& value, RemoteDbStatement& statement) {
  // The literal's own blanks are gone after parsing, but SQL text goes into the statement with its
  // blanks kept.
  std::optional<CDbValue> literal = ParseSqlLiteral(value.view());
  if (!literal) {
    statement.carriesSql = true;
    return std::u16string(value.view());
  }
  CDbParameter parameter;
  // The number comes from the parameters bound so far, not from the value's position: the values
  // 1, x+1 and 2 become @p1, x+1 and @p2. Values must therefore be visited in the order of the
  // text.
  parameter.name = ParameterName(statement.parameters.GetSize() + 1);
  parameter.kind = static_cast<std::uint8_t>(literal->GetKind());
  parameter.value = std::move(*literal);
  statement.parameters.Add(parameter);
  return std::u16string(parameter.name.view());
}

void AppendCondition(std::u16string condition, RemoteDbStatement& statement) {
  TrimWhitespace(condition);
  // A blank condition adds no WHERE, so the statement covers the whole table, and it does not
  // count as SQL text either.
  if (condition.empty()) return;
  statement.sql += u" WHERE " + condition;
  statement.carriesSql = true;
}

}  // namespace

bool OpenXdcConnection(CDbConnection* connection, std::u16string_view name, std::u16string* message,
                       XdbDelimiters* delimiters) {
  const auto fail = [&](std::u16string reason) {
    if (message) *message = std::move(reason);
    return false;
  };
  // Without a connection object the call fails with an empty reason.
  if (!connection) return fail(u"");
  // The name is checked before a path is made from it, so a name with a separator or ".." never
  // reaches the file system.
  if (const std::u16string fault = XdcConnectionNameFault(name); !fault.empty())
    return fail(FormatWide(u"The connection name \"%s\" is refused: %s", name, fault));
  const std::u16string path = APAppConfigPath(name) + u".xdc";
  // The confinement check applies only while the code runs on behalf of a client; other callers
  // skip it.
  if (CurrentClientId()) {
    std::filesystem::path real;
    if (const std::u16string_view refusal = ConfineClientPath(path, ClientPathUse::Sheet, real); !refusal.empty())
      return fail(FormatWide(u"The connection sheet \"%s\" is refused: %s", name, refusal));
  }
  CDbConnectionSettings settings;
  char16_t error[kDbErrorTextSize] = u"";
  // The sheet is loaded before the old connection is closed, so an unreadable sheet leaves an open
  // connection as it was.
  if (!CDbConnection::ConfigLoad(&settings, path.c_str(), error, kDbErrorTextSize)) return fail(error);
  if (connection->IsOpen()) connection->Close();
  if (!connection->Open(settings)) {
    connection->GetLastError(error, kDbErrorTextSize);
    return fail(error);
  }
  if (delimiters) {
    const auto readPair = [&](const char16_t* prefixName, const char16_t* suffixName, std::u16string& prefix,
                              std::u16string& suffix) {
      char16_t first[kDbDelimiterSize] = u"";
      char16_t second[kDbDelimiterSize] = u"";
      // If either text cannot be read, both are emptied below, so a name is never framed on one
      // side only. A text that is read but empty still counts as read.
      const bool both = connection->GetPropertyString(prefixName, first, kDbDelimiterSize) &&
                        connection->GetPropertyString(suffixName, second, kDbDelimiterSize);
      prefix = both ? first : u"";
      suffix = both ? second : u"";
    };
    readPair(u"TableDelimiterPrefix", u"TableDelimiterSuffix", delimiters->tablePrefix, delimiters->tableSuffix);
    readPair(u"ColumnDelimiterPrefix", u"ColumnDelimiterSuffix", delimiters->columnPrefix, delimiters->columnSuffix);
  }
  return true;
}

void TrimRightWhitespace(std::u16string& text) {
  const std::size_t last = text.find_last_not_of(kWhitespace);
  // With nothing but white space the search finds no character, and the erase from 0 empties the
  // text.
  text.erase(last == std::u16string::npos ? 0 : last + 1);
}

void TrimWhitespace(std::u16string& text) {
  // The right end goes first; a text of only white space is then already empty when the left end
  // is searched.
  TrimRightWhitespace(text);
  text.erase(0, text.find_first_not_of(kWhitespace));
}

std::optional<CDbValue> ParseSqlLiteral(std::u16string_view text) {
  std::u16string trimmed(text);
  TrimWhitespace(trimmed);
  if (trimmed.empty()) return std::nullopt;
  // A default-made CDbValue stands for NULL, which differs from the empty optional that means SQL
  // text.
  if (EqualsNoCase(trimmed, u"NULL")) return CDbValue();
  bool integral = false;
  if (IsNumber(trimmed, integral)) return NumberValue(trimmed, integral);
  return QuotedValue(trimmed);
}

bool BuildRemoteDbStatement(RemoteStatementKind kind, const RemoteStatementParts& parts, const XdbDelimiters& delimiters,
                            RemoteDbStatement& statement, std::u16string& error) {
  // The table, columns and condition are not looked at for this kind, and no parameter is bound.
  if (kind == RemoteStatementKind::Sql) {
    statement.sql = parts.sqlText;
    statement.carriesSql = true;
    return true;
  }
  error = CheckXdbName(parts.table, true);
  // Stops at the first bad name, so the error tells of that one. The names are checked before
  // anything is written, which leaves the statement untouched on refusal.
  for (std::size_t i = 0; i < parts.columns.size() && error.empty(); ++i)
    error = CheckXdbName(parts.columns[i].view(), false);
  if (!error.empty()) return false;
  const std::u16string framedTable = FrameXdbTable(parts.table, delimiters);
  const auto column = [&](std::size_t i) { return FrameXdbColumn(parts.columns[i].view(), delimiters); };
  const auto value = [&](std::size_t i) { return ValuePiece(parts.values[i], statement); };
  switch (kind) {
    case RemoteStatementKind::Insert:
      statement.sql = u"INSERT INTO " + framedTable;
      if (!parts.columns.empty()) {
        statement.sql += u"(";
        for (std::size_t i = 0; i < parts.columns.size(); ++i) statement.sql += (i ? u"," : u"") + column(i);
        statement.sql += u")";
      }
      statement.sql += u" VALUES(";
      // The number of values is not compared with the number of columns; the database judges a
      // mismatch.
      for (std::size_t i = 0; i < parts.values.size(); ++i) statement.sql += (i ? u"," : u"") + value(i);
      statement.sql += u") ";
      break;
    case RemoteStatementKind::Update:
      statement.sql = u"UPDATE " + framedTable + u" SET ";
      // The shorter list decides: two columns with one value set the first column only.
      for (std::size_t i = 0; i < parts.columns.size() && i < parts.values.size(); ++i)
        statement.sql += (i ? u"," : u"") + column(i) + u"=" + value(i);
      AppendCondition(std::u16string(parts.condition), statement);
      break;
    case RemoteStatementKind::Delete:
      statement.sql = u"DELETE FROM " + framedTable;
      AppendCondition(std::u16string(parts.condition), statement);
      break;
    // Handled before the names are checked; the case is here to keep the switch complete.
    case RemoteStatementKind::Sql:
      break;
  }
  return true;
}

}  // namespace zorvik
