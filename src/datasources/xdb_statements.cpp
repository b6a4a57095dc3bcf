/*
 * Turns worksheet texts into SQL whose field values travel as parameters, and converts database
 * values to and from text. AppendXdbFields splits a text into literal pieces and fields and feeds
 * them in order to one FieldBinder, which follows the SQL quoting across the pieces and appends to
 * the caller's statement. The insert, update and delete builders just join strings around the
 * names and condition they are given, so names have to pass CheckXdbName first. The value
 * converters stand apart from the binder and work on texts of up to kXdbTextSize characters.
 */
#include "datasources/xdb_statements.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <vector>

#include "core/resource_strings.h"
#include "platform/corelib/corelib_tags.h"
#include "platform/expr/expression_engine.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

constexpr std::size_t kMaxNameLength = 128;

bool IsNameCharacter(char16_t c) {
  if ((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9')) return true;
  if (c == u'_' || c == u'$' || c == u' ') return true;
  // Letters of the Latin supplements, without the multiplication and division signs.
  return c >= 0xC0 && c <= 0x24F && c != 0xD7 && c != 0xF7;
}

// Blanks may stand inside a part but not at its ends. The empty test comes first because front()
// and back() need at least one character.
bool IsNamePart(std::u16string_view part) {
  return !part.empty() && part.front() != u' ' && part.back() != u' ' &&
         std::all_of(part.begin(), part.end(), IsNameCharacter);
}

// The value of one field's expression; nullopt when it gives none (the engine logs why).
std::optional<MathValue> EvaluateField(std::u16string_view expression) {
  const CompileResult compiled = CompileExpression(expression);
  if (compiled.error || compiled.code.empty()) return std::nullopt;
  MathValue value;
  // A result of kNoValue counts as a failure even when the run itself succeeds, so no parameter is
  // bound without a value.
  if (MTExecute(compiled.code.data(), value, -1, -1, -1, u"XDB") == 0 || value.type == kNoValue) return std::nullopt;
  return value;
}

void SetFromMathValue(const MathValue& math, CDbValue& value) {
  switch (static_cast<TagType>(math.type)) {
    case TagType::Boolean:
      value.SetBool(MTGetInteger(math));
      break;
    case TagType::Integer:
      value.SetInt(MTGetInteger(math));
      break;
    case TagType::Real:
      value.SetDouble(MTGetReal(math));
      break;
    // A type other than Boolean, Integer or Real is bound as its text.
    default: {
      char16_t text[kMathTextSize];
      MTGetString(text, math, kMathTextSize);
      value.SetString(text);
    }
  }
}

std::u16string MathValueText(const MathValue& math) {
  char16_t text[kMathTextSize];
  MTGetString(text, math, kMathTextSize);
  return text;
}

// Builds the bound form of a text piece by piece.
class FieldBinder {
 public:
  // Keeps a view of the prefix and a reference to the statement, so both must outlive the binder.
  FieldBinder(std::u16string_view prefix, XdbStatement& statement) : m_prefix(prefix), m_statement(statement) {}

  // What happens to the value depends on the quote state that the Literal calls before it left
  // behind. Outside quotes it becomes a parameter of its own kind at once; inside a single-quoted
  // literal its text joins the literal's value.
  bool Field(std::u16string_view expression, std::u16string& error) {
    if (m_quote == Quote::Double || m_quote == Quote::Bracket) {
      error = FormatWide(LoadResourceString(kXdbTextRefused), expression, u"a field stands inside a quoted name");
      return false;
    }
    const std::optional<MathValue> math = EvaluateField(expression);
    if (!math) {
      error = FormatWide(LoadResourceString(kXdbTextFieldFailed), expression);
      return false;
    }
    if (m_quote == Quote::Single) {
      // The SQL text gets nothing here: once a literal holds a field, CloseLiteral drops what was
      // written since its opening quote.
      m_literalValue += MathValueText(*math);
      m_literalHasField = true;
      return true;
    }
    CDbValue value;
    SetFromMathValue(*math, value);
    m_statement.sql += AddParameter(value);
    return true;
  }

  // Follows the quoting character by character. The state outlives the call, so pieces must arrive
  // in text order. A single-quoted literal is collected twice, as written in the SQL and unescaped
  // in m_literalValue, because only its closing quote settles which of the two is used.
  void Literal(std::u16string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      const char16_t c = text[i];
      switch (m_quote) {
        case Quote::None:
          if (c == u'\'') {
            m_quote = Quote::Single;
            // Taken before the opening quote is appended, so cutting the SQL back to this position
            // removes the quote too.
            m_literalStart = m_statement.sql.size();
            m_literalValue.clear();
            m_literalHasField = false;
          } else if (c == u'"') {
            m_quote = Quote::Double;
          } else if (c == u'[') {
            m_quote = Quote::Bracket;
          }
          m_statement.sql += c;
          break;
        case Quote::Single:
          if (c != u'\'') {
            m_statement.sql += c;
            m_literalValue += c;
          } else if (i + 1 < text.size() && text[i + 1] == u'\'') {
            // A doubled quote stays doubled in the SQL but is one character of the value; the
            // extra step skips its second half. A quote that ends a piece has no partner here and
            // closes the literal.
            m_statement.sql += u"''";
            m_literalValue += c;
            ++i;
          } else {
            CloseLiteral();
          }
          break;
        case Quote::Double:
        case Quote::Bracket:
          m_statement.sql += c;
          if (c == (m_quote == Quote::Double ? u'"' : u']')) m_quote = Quote::None;
          break;
      }
    }
  }

  // Call once after the last piece. An open literal without fields passes as written, but one with
  // fields is refused, since its values are still in m_literalValue and have not reached the
  // statement.
  bool Finish(std::u16string_view text, std::u16string& error) {
    if (m_quote != Quote::Single || !m_literalHasField) return true;
    error = FormatWide(LoadResourceString(kXdbTextRefused), text, u"a quoted text holding fields has no closing quote");
    return false;
  }

 private:
  enum class Quote { None, Single, Double, Bracket };

  void CloseLiteral() {
    m_quote = Quote::None;
    if (!m_literalHasField) {
      m_statement.sql += u'\'';
      return;
    }
    m_statement.sql.resize(m_literalStart);
    CDbValue value;
    value.SetString(m_literalValue);
    m_statement.sql += AddParameter(value);
  }

  // Numbers run from 0 in the order in which parameters are completed, so a literal takes its
  // number at its closing quote, however many fields it holds.
  std::u16string AddParameter(const CDbValue& value) {
    CDbParameter parameter;
    const std::u16string name = FormatWide(u"@%s%d", m_prefix, m_count++);
    parameter.name = name;
    parameter.value = value;
    parameter.kind = static_cast<std::uint8_t>(value.GetKind());
    m_statement.parameters.Add(parameter);
    return name;
  }

  std::u16string_view m_prefix;
  XdbStatement& m_statement;
  Quote m_quote = Quote::None;
  // These three members have a meaning only while m_quote is Single; each opening quote sets them
  // anew.
  std::size_t m_literalStart = 0;
  std::u16string m_literalValue;
  bool m_literalHasField = false;
  int m_count = 0;
};

// The callback receives the index as well as the item, which lets the same loop write column names
// and numbered parameters.
std::u16string Joined(std::span<const std::u16string> items, std::u16string_view separator,
                      const std::function<std::u16string(std::size_t, const std::u16string&)>& item) {
  std::u16string text;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) text += separator;
    text += item(i, items[i]);
  }
  return text;
}

// An empty condition gives no WHERE at all, and the statement then reaches every row; keeping
// empty conditions out is left to the caller.
std::u16string WhereClause(std::u16string_view condition) {
  return condition.empty() ? std::u16string() : u" WHERE " + std::u16string(condition);
}

}  // namespace

BOOL DbValueToText(const CDbValue& value, char16_t* text) {
  // Emptied first, so a null value and an unknown kind both leave an empty text and differ just in
  // the result.
  text[0] = u'\0';
  switch (value.GetKind()) {
    case DbValueKind::Boolean:
      CopyToBuffer(value.GetInt() != 0 ? u"TRUE" : u"FALSE", text, kXdbTextSize);
      return 1;
    case DbValueKind::Integer:
      CopyToBuffer(FormatWide(u"%d", value.GetInt()), text, kXdbTextSize);
      return 1;
    case DbValueKind::Double: {
      // The longest finite double takes a sign, 309 digits, the point and 15 decimals, 326
      // characters in all.
      char digits[400];
      std::snprintf(digits, sizeof digits, "%15.15f", value.GetDouble());
      std::string number(digits);
      // A leading blank of the width is no part of the number.
      number.erase(0, number.find_first_not_of(' '));
      // "2.500000000000000" becomes "2.5"; "2.000000000000000" shrinks to "2." and gets one zero
      // back. A text without a point, such as that of infinity, stays as it is.
      if (number.find('.') != std::string::npos) {
        number.erase(number.find_last_not_of('0') + 1);
        if (!number.empty() && number.back() == '.') number += '0';
      }
      CopyToBuffer(Utf8ToUtf16(number), text, kXdbTextSize);
      return 1;
    }
    case DbValueKind::String:
      CopyToBuffer(value.GetTextView().substr(0, kXdbTextSize - 1), text, kXdbTextSize);
      return 1;
    case DbValueKind::Time:
      // The last argument equals the one TextToDbValue passes when it reads a time, so a text
      // written here can be read back there.
      CVGetStrFromLocalFileTime(value.GetFileTime(), text, kXdbTextSize, 2);
      return 1;
    case DbValueKind::Null:
      return 1;
  }
  return 0;
}

// Tries Boolean, number, time and string in this order. For any kind a failed attempt falls
// through to the next, so "1" becomes a Boolean and "12" an Integer; for one wanted kind a failure
// returns 0 and leaves the value untouched.
BOOL TextToDbValue(const char16_t* text, CDbValue& value, int wanted) {
  if (wanted == static_cast<int>(DbValueKind::Null)) {
    value.SetNull();
    return 1;
  }
  if (wanted != 0 && wanted != 1 && wanted != 2 && wanted != 3 && wanted != 5) wanted = kXdbAnyKind;
  const bool any = wanted == kXdbAnyKind;
  const std::u16string_view whole = text != nullptr ? std::u16string_view(text) : std::u16string_view();
  // For an empty or all-blank text the search gives npos, which min turns into the size, as substr
  // throws beyond the end. Trailing blanks stay: "1 " is no Boolean below, though " 1" is.
  std::u16string_view p = whole.substr(std::min(whole.size(), whole.find_first_not_of(u' ')));
  if (wanted == 0 || any) {
    if (EqualsNoCase(p, u"TRUE") || p == u"1") {
      value.SetBool(1);
      return 1;
    }
    if (EqualsNoCase(p, u"FALSE") || p == u"0") {
      value.SetBool(0);
      return 1;
    }
    if (wanted == 0) return 0;
  }
  if (wanted == 1 || wanted == 2 || any) {
    // An empty text holds no wrong character, so it passes as a number and converts to 0.
    bool number = true;
    int points = 0;
    for (std::size_t i = 0; i < p.size() && number; ++i) {
      const char16_t c = p[i];
      if (c == u'.') ++points;
      number = c == u' ' || (c >= u'0' && c <= u'9') || (c == u'.' && points <= 1) || (c == u'-' && i == 0);
    }
    if (number) {
      const std::string ascii = Utf16ToUtf8(p);
      if (wanted == 2 || (any && points > 0)) {
        value.SetDouble(std::strtod(ascii.c_str(), nullptr));
      } else {
        // Parsing stops at a point, so "7.9" wanted as an Integer gives 7. The clamp keeps
        // 99999999999 at 2147483647 instead of wrapping it.
        const long long n = std::strtoll(ascii.c_str(), nullptr, 10);
        value.SetInt(static_cast<std::int32_t>(std::clamp<long long>(n, INT32_MIN, INT32_MAX)));
      }
      return 1;
    }
    if (!any) return 0;
  }
  if (wanted == 5 || any) {
    FileTime time;
    if (CVGetLocalFileTimeFromStr(p, time, 2) != 0) {
      value.SetTime(time);
      return 1;
    }
    if (wanted == 5) return 0;
  }
  // Takes the whole text rather than p, so a string keeps its leading blanks.
  value.SetString(whole);
  return 1;
}

bool AppendXdbFields(std::u16string_view text, std::u16string_view prefix, XdbStatement& statement,
                     std::u16string& error) {
  std::u16string splitError;
  const std::optional<std::vector<TextPiece>> pieces = SplitTextFields(text, splitError);
  if (!pieces) {
    error = FormatWide(LoadResourceString(kXdbTextRefused), text, splitError);
    return false;
  }
  // Each call numbers its parameters from 0, so two texts appended to one statement need different
  // prefixes. After a refusal the statement may already hold the pieces before the bad one and
  // must be discarded.
  FieldBinder binder(prefix, statement);
  for (const TextPiece& piece : *pieces) {
    if (!piece.field) {
      binder.Literal(piece.text);
    } else if (!binder.Field(piece.text, error)) {
      return false;
    }
  }
  return binder.Finish(text, error);
}

std::u16string XdcConnectionNameFault(std::u16string_view name) {
  if (name.empty()) return u"it is empty";
  // These two hold no separator, so the test below would let them through.
  if (name == u"." || name == u"..") return u"it names a folder";
  if (name.find_first_of(u"/\\") != std::u16string_view::npos) return u"it holds a path separator";
  return {};
}

std::u16string CheckXdbName(std::u16string_view name, bool table) {
  bool valid = !name.empty() && name.size() <= kMaxNameLength;
  // Only the first '.' splits the name. In "a.b.c" the second part is "b.c", whose '.' is no name
  // character, so the name fails; a column name with any '.' fails the same way.
  const std::size_t dot = name.find(u'.');
  if (valid && table && dot != std::u16string_view::npos)
    valid = IsNamePart(name.substr(0, dot)) && IsNamePart(name.substr(dot + 1));
  else if (valid)
    valid = IsNamePart(name);
  return valid ? std::u16string() : FormatWide(LoadResourceString(kXdbTextBadName), name);
}

// Framing "plant.Orders" as a whole would name a single table with a dot in it, hence one frame
// for each part.
std::u16string FrameXdbTable(std::u16string_view table, const XdbDelimiters& delimiters) {
  const auto frame = [&](std::u16string_view part) {
    return delimiters.tablePrefix + std::u16string(part) + delimiters.tableSuffix;
  };
  const std::size_t dot = table.find(u'.');
  if (dot == std::u16string_view::npos) return frame(table);
  return frame(table.substr(0, dot)) + u"." + frame(table.substr(dot + 1));
}

std::u16string FrameXdbColumn(std::u16string_view column, const XdbDelimiters& delimiters) {
  return delimiters.columnPrefix + std::u16string(column) + delimiters.columnSuffix;
}

XdbColumnName ResolveXdbColumnName(std::u16string_view written) {
  XdbColumnName column;
  std::u16string_view name = written.substr(0, kXdbTextSize - 1);
  // Cut before the fields are evaluated, so the time mark comes from the written text alone, and a
  // '.' in a tag's value stays in the name, where CheckXdbName refuses it for a column.
  if (const std::size_t dot = name.find(u'.'); dot != std::u16string_view::npos) {
    column.isTime = ToUpperWide(name.substr(dot + 1)) == u"TS";
    name = name.substr(0, dot);
  }
  std::u16string source(name);
  char16_t evaluated[kXdbTextSize];
  ExpandSheetText(source.c_str(), evaluated, kXdbTextSize);
  CVTrimString(evaluated);
  column.name = evaluated;
  return column;
}

// The parameters are named by column position, so the caller has to supply @par0, @par1 and so on
// in the order of the columns.
std::u16string XdbInsertText(std::u16string_view table, std::span<const std::u16string> columns,
                             const XdbDelimiters& delimiters) {
  return u"INSERT INTO " + FrameXdbTable(table, delimiters) + u" (" +
         Joined(columns, u", ", [&](std::size_t, const std::u16string& column) {
           return FrameXdbColumn(column, delimiters);
         }) +
         u") VALUES (" +
         Joined(columns, u", ", [](std::size_t i, const std::u16string&) { return FormatWide(u"@par%d", static_cast<int>(i)); }) + u")";
}

// The condition brings parameters of its own; their prefix must differ from the one used for the
// columns here.
std::u16string XdbUpdateText(std::u16string_view table, std::span<const std::u16string> columns,
                             std::u16string_view condition, const XdbDelimiters& delimiters) {
  return u"UPDATE " + FrameXdbTable(table, delimiters) + u"  SET " +
         Joined(columns, u", ",
                [&](std::size_t i, const std::u16string& column) {
                  return FrameXdbColumn(column, delimiters) + FormatWide(u"=@Par%d", static_cast<int>(i));
                }) +
         WhereClause(condition);
}

std::u16string XdbDeleteText(std::u16string_view table, std::u16string_view condition,
                             const XdbDelimiters& delimiters) {
  return u"DELETE FROM " + FrameXdbTable(table, delimiters) + WhereClause(condition);
}

}  // namespace zorvik
