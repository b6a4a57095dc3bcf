// The SQL of the XDB task and the conversions between tag texts and database values.
//
// Contract:
// - No tag value ever becomes SQL text. Each "{expression}" field of a condition or select
//   statement becomes a bound parameter of its value's kind; a single-quoted literal that
//   holds fields becomes one text parameter (the literal with its fields expanded). A field
//   that gives no value, a "{" without "}", a field inside a quoted name and an unclosed
//   literal holding fields refuse the whole text, with a text that names the cause.
// - Table and column names (evaluated from tags) are 1 to 128 letters, digits, '_', '$' and
//   inner blanks; a table may hold one '.' (schema and table, framed part by part). Any other
//   name is refused before a statement is built, so a name never carries SQL either.
// - An UPDATE or DELETE is never built without a condition: a sheet that means every row
//   writes "1=1".
// - DbValueToText and TextToDbValue convert as the worksheet author expects (tables in the
//   tests); a text that does not convert to the wanted kind gives FALSE.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "datasources/db_library.h"

namespace zorvik {

inline constexpr int kXdbTextSize = 1025;  // characters, terminator included
inline constexpr int kXdbMaxColumns = 1024;

// Resource strings of the XDB task.
inline constexpr std::uint32_t kXdbTextNoConnection = 624;
inline constexpr std::uint32_t kXdbTextUnknownError = 625;
inline constexpr std::uint32_t kXdbTextInsertNotAllowed = 626;
inline constexpr std::uint32_t kXdbTextUpdateNotAllowed = 627;
inline constexpr std::uint32_t kXdbTextDeleteNotAllowed = 628;
inline constexpr std::uint32_t kXdbTextTooManyColumns = 711;
inline constexpr std::uint32_t kXdbTextEmptyCondition = 40712;
inline constexpr std::uint32_t kXdbTextFieldFailed = 40713;
inline constexpr std::uint32_t kXdbTextBadName = 40714;
inline constexpr std::uint32_t kXdbTextRefused = 40715;

// Wanted kinds of TextToDbValue besides the DbValueKind values.
inline constexpr int kXdbAnyKind = -1;

// The text of a value into `text` of kXdbTextSize characters; FALSE (empty text) for an
// unknown kind.
BOOL DbValueToText(const CDbValue& value, char16_t* text);
// The value of a text in the wanted kind (0, 1, 2, 3, 5, 6; any other value: any kind).
BOOL TextToDbValue(const char16_t* text, CDbValue& value, int wanted);

struct XdbDelimiters {
  std::u16string tablePrefix;
  std::u16string tableSuffix;
  std::u16string columnPrefix;
  std::u16string columnSuffix;
};

// A statement text with the parameters it names.
struct XdbStatement {
  std::u16string sql;
  CDbParameterArray parameters;
};

// Appends `text` to the statement with its fields as parameters "@<prefix>0", "@<prefix>1"
// ... False with `error` when refused.
bool AppendXdbFields(std::u16string_view text, std::u16string_view prefix, XdbStatement& statement,
                     std::u16string& error);

// Empty when a connection sheet's name (its ".xdc" left out) is a plain file name of the
// configuration folder, else why not.
std::u16string XdcConnectionNameFault(std::u16string_view name);

// Empty when `name` can be used, else the refusal text (40714) naming it.
std::u16string CheckXdbName(std::u16string_view name, bool table);
std::u16string FrameXdbTable(std::u16string_view table, const XdbDelimiters& delimiters);
std::u16string FrameXdbColumn(std::u16string_view column, const XdbDelimiters& delimiters);

// A column of a statement from its body cell: the text cut at its first '.', a ".TS" ending
// (any case) marking a time column, the rest evaluated for fields and trimmed.
struct XdbColumnName {
  std::u16string name;
  bool isTime = false;
};
XdbColumnName ResolveXdbColumnName(std::u16string_view written);

// The statement texts, from checked names; `condition` is the bound condition text.
std::u16string XdbInsertText(std::u16string_view table, std::span<const std::u16string> columns,
                             const XdbDelimiters& delimiters);
std::u16string XdbUpdateText(std::u16string_view table, std::span<const std::u16string> columns,
                             std::u16string_view condition, const XdbDelimiters& delimiters);
std::u16string XdbDeleteText(std::u16string_view table, std::u16string_view condition,
                             const XdbDelimiters& delimiters);

}  // namespace zorvik
