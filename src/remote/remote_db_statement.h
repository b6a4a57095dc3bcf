// The statements of the remote database calls: the connection a request names, and the
// INSERT, UPDATE and DELETE built from a table, column names, values and a condition.
//
// Contract:
// - A connection name is a plain file name of the project's configuration folder; ".xdc" is
//   always appended. Any other name fails with its reason before anything is opened.
// - Table and column names pass CheckXdbName (xdb_statements.h) and are framed by the
//   connection's delimiters (a table's schema part by part); a name that fails refuses the
//   statement with a text naming it.
// - A value that is a literal (a number, a text in single quotes with '' for a quote, NULL;
//   blanks around it allowed) is bound as a parameter "@p1", "@p2" ... of its kind. Any other
//   value is SQL text: so is a condition. The statement says whether it carries SQL text, so
//   that the caller runs it only for a peer that may send SQL.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "datasources/db_library.h"
#include "datasources/xdb_statements.h"
#include "util/wide_string_holder.h"

namespace zorvik {

inline constexpr int kDbErrorTextSize = 1025;
inline constexpr int kDbDelimiterSize = 10;

// Opens the connection of the sheet `name`; a wanted delimiter list gets the connection's
// quoting texts (a pair of which one cannot be read is empty). On failure `message` (when
// given) holds the reason.
bool OpenXdcConnection(CDbConnection* connection, std::u16string_view name, std::u16string* message,
                       XdbDelimiters* delimiters);

// Blanks and the white-space characters (tab, line feed, vertical tab, form feed, carriage
// return) at both ends, or at the end only.
void TrimWhitespace(std::u16string& text);
void TrimRightWhitespace(std::u16string& text);

// The value of a literal, or nothing for SQL text.
std::optional<CDbValue> ParseSqlLiteral(std::u16string_view text);

enum class RemoteStatementKind : std::int32_t { Sql = 1, Insert = 3, Update = 4, Delete = 5 };

struct RemoteDbStatement {
  std::u16string sql;
  CDbParameterArray parameters;
  bool carriesSql = false;
};

// What a request gives to build a statement from.
struct RemoteStatementParts {
  std::u16string_view sqlText;  // kind 1
  std::u16string_view table;
  std::u16string_view condition;
  std::span<const CWideStringHolder<64>> columns;
  std::span<const CWideStringHolder<64>> values;
};

// Kind 1 is the SQL text alone. False with `error` when a name is refused.
bool BuildRemoteDbStatement(RemoteStatementKind kind, const RemoteStatementParts& parts, const XdbDelimiters& delimiters,
                            RemoteDbStatement& statement, std::u16string& error);

}  // namespace zorvik
