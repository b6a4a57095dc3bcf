/*
 * These are the functions a script can call by name, together with the table that lists them.
 * FindBuiltin turns a name into an index and GetBuiltin turns the index into the entry holding the
 * argument limits and the handler. Handlers read their arguments by position without checking how
 * many there are, so a caller must enforce the entry's minimum and maximum first. Arguments are
 * converted by the shared To... functions, and unsuitable values are reported by throwing
 * ScriptRunError.
 */
#include "platform/script/script_builtins.h"

#include <cmath>
#include <ctime>
#include <random>

#include "platform/script/script_budget.h"
#include "platform/win/clock.h"
#include "util/wide_text.h"

namespace zorvik {

namespace {

using Args = std::vector<ScriptValue>;

// Never returns, so callers need no code path behind it. A message reads, for example, "Invalid
// argument of Mid: 0 is below 1".
[[noreturn]] void BadArgument(std::u16string_view function, std::u16string_view why) {
  throw ScriptRunError(ScriptErrorCode::InvalidArgument,
                       u"Invalid argument of " + std::u16string(function) + u": " + std::u16string(why));
}

// A position or length argument: a whole number of at least `minimum`.
std::size_t Count(const ScriptValue& value, std::u16string_view function, std::int32_t minimum) {
  const std::int32_t number = ToInteger(value);
  // Callers pass a minimum of 0 or 1, so the cast below never sees a negative number.
  if (number < minimum) BadArgument(function, FormatWide(u"%d is below %d", number, minimum));
  return static_cast<std::size_t>(number);
}

std::u16string Substring(std::u16string_view text, std::size_t start, std::size_t length) {
  // substr throws for a start beyond the end, whereas a script gets an empty text. A length that
  // reaches too far is simply cut by substr.
  if (start >= text.size()) return {};
  return std::u16string(text.substr(start, length));
}

// Counts UTF-16 units, so a character outside the basic plane counts as two.
ScriptValue Len(const Args& a) { return ScriptValue::Integer(static_cast<std::int32_t>(ToText(a[0]).size())); }
ScriptValue Left(const Args& a) { return ScriptValue::Text(Substring(ToText(a[0]), 0, Count(a[1], u"Left", 0))); }
ScriptValue Right(const Args& a) {
  const std::u16string text = ToText(a[0]);
  // Limiting the count to the text's size keeps the subtraction below from wrapping: Right("abc",
  // 5) gives "abc".
  const std::size_t count = std::min(Count(a[1], u"Right", 0), text.size());
  return ScriptValue::Text(text.substr(text.size() - count));
}
ScriptValue Mid(const Args& a) {
  // Scripts count positions from 1, and the minimum of 1 keeps the subtraction from wrapping.
  // Mid("Tank", 2, 2) starts at index 1 and gives "an".
  const std::size_t start = Count(a[1], u"Mid", 1) - 1;
  const std::size_t length = a.size() > 2 ? Count(a[2], u"Mid", 0) : std::u16string::npos;
  return ScriptValue::Text(Substring(ToText(a[0]), start, length));
}
// Finds a text in another in time linear in both (Knuth-Morris-Pratt), so that no sought
// text can make a search quadratic; long scans look at the run's budget now and then.
class TextSearch {
 public:
  // Entry n of m_border is the length of the longest proper prefix of the first n characters that
  // is also their suffix; "abab" gives 0, 0, 0, 1, 2. The sought text is only viewed, so it must
  // outlive the search.
  explicit TextSearch(std::u16string_view sought) : m_sought(sought), m_border(sought.size() + 1, 0) {
    std::size_t k = 0;
    for (std::size_t i = 1; i < sought.size(); ++i) {
      while (k > 0 && sought[i] != sought[k]) k = m_border[k];
      if (sought[i] == sought[k]) ++k;
      m_border[i + 1] = k;
    }
  }
  // The position of the first whole occurrence at or after `from`; npos when none.
  std::size_t Find(std::u16string_view text, std::size_t from) const {
    // An empty text is found right where the search starts, including the very end.
    if (m_sought.empty()) return from <= text.size() ? from : std::u16string_view::npos;
    constexpr std::size_t kCheckEvery = 4096;
    // On a mismatch the border says how much of the match survives, so i never moves back. Seeking
    // "abab" in "abaabab", the match of 3 falls to 1 and then 0 at index 3, restarts there, and
    // completes at index 6: 6 + 1 - 4 = 3.
    std::size_t matched = 0;
    for (std::size_t i = from; i < text.size(); ++i) {
      if ((i - from) % kCheckEvery == kCheckEvery - 1) CheckScriptRun();
      while (matched > 0 && text[i] != m_sought[matched]) matched = m_border[matched];
      if (text[i] == m_sought[matched]) ++matched;
      // Returning at once also keeps matched below the sought length, so the index in the loop
      // above stays in range.
      if (matched == m_sought.size()) return i + 1 - matched;
    }
    return std::u16string_view::npos;
  }

 private:
  std::u16string_view m_sought;
  std::vector<std::size_t> m_border;  // by matched length: the longest proper border
};

// InStr([start,] text, sought): the position (from 1) of sought, 0 when absent.
ScriptValue InStr(const Args& a) {
  std::size_t start = 0;
  std::size_t first = 0;
  // The optional start comes first, which moves both texts one place along.
  if (a.size() == 3) {
    start = Count(a[0], u"InStr", 1) - 1;
    first = 1;
  }
  const std::u16string text = ToText(a[first]);
  const std::u16string sought = ToText(a[first + 1]);
  // A start just behind the last character is still allowed: InStr(3, "ab", "") gives 3.
  if (start > text.size()) return ScriptValue::Integer(0);
  const std::size_t found = TextSearch(sought).Find(text, start);
  return ScriptValue::Integer(found == std::u16string::npos ? 0 : static_cast<std::int32_t>(found + 1));
}
ScriptValue UCase(const Args& a) { return ScriptValue::Text(ToUpperWide(ToText(a[0]))); }
ScriptValue LCase(const Args& a) { return ScriptValue::Text(ToLowerWide(ToText(a[0]))); }
ScriptValue Trim(const Args& a) {
  const std::u16string text = ToText(a[0]);
  const std::size_t begin = text.find_first_not_of(u' ');
  // A text of spaces alone has no first character to keep, and substr would throw on npos. Only
  // the space character is trimmed; tabs stay.
  if (begin == std::u16string::npos) return ScriptValue::Text({});
  return ScriptValue::Text(text.substr(begin, text.find_last_not_of(u' ') - begin + 1));
}
ScriptValue Replace(const Args& a) {
  const std::u16string text = ToText(a[0]);
  const std::u16string sought = ToText(a[1]);
  const std::u16string replacement = ToText(a[2]);
  // An empty sought text would match at the same position forever, because from would not advance.
  if (sought.empty()) return ScriptValue::Text(text);
  std::u16string result;
  std::size_t from = 0;
  const TextSearch search(sought);
  // The search goes on behind each match in the original text, so replacements are not searched
  // again: Replace("aaa", "aa", "b") gives "ba".
  for (std::size_t found = search.Find(text, 0); found != std::u16string::npos; found = search.Find(text, from)) {
    // Find looks at the budget only after 4096 characters of one scan, so many close matches need
    // this check of their own.
    CheckScriptRun();
    result.append(text, from, found - from);
    result += replacement;
    // Checked after every replacement and not just at the end, since a long replacement for a
    // short text can multiply the size.
    CheckTextLength(result.size());
    from = found + sought.size();
  }
  result.append(text, from);
  CheckTextLength(result.size());
  return ScriptValue::Text(std::move(result));
}
ScriptValue Chr(const Args& a) {
  const std::int32_t code = ToInteger(a[0]);
  // The range is that of a single UTF-16 unit, so half of a surrogate pair is accepted too.
  if (code < 0 || code > 0xFFFF) BadArgument(u"Chr", FormatWide(u"%d is no character code", code));
  return ScriptValue::Text(std::u16string(1, static_cast<char16_t>(code)));
}
ScriptValue Asc(const Args& a) {
  const std::u16string text = ToText(a[0]);
  if (text.empty()) BadArgument(u"Asc", u"the text is empty");
  return ScriptValue::Integer(text[0]);
}
ScriptValue CStr(const Args& a) { return ScriptValue::Text(ToText(a[0])); }
ScriptValue CInt(const Args& a) { return ScriptValue::Integer(ToInteger(a[0])); }
ScriptValue CDbl(const Args& a) { return ScriptValue::Real(ToReal(a[0])); }
ScriptValue CBool(const Args& a) { return ScriptValue::Boolean(ToBoolean(a[0])); }
ScriptValue IsNumeric(const Args& a) {
  // Empty values and arrays are ruled out before IsNumericValue is asked.
  return ScriptValue::Boolean(a[0].type != ScriptType::Empty && a[0].type != ScriptType::Array && IsNumericValue(a[0]));
}
ScriptValue Abs(const Args& a) {
  const ScriptValue number = ToNumber(a[0]);
  // Dropping the sign in double avoids an overflow: -2147483648 has no positive counterpart in 32
  // bits.
  if (number.type == ScriptType::Integer) return ScriptValue::Number(std::fabs(static_cast<double>(number.integer)));
  return ScriptValue::Real(std::fabs(number.real));
}
ScriptValue Sqr(const Args& a) {
  const double number = ToReal(a[0]);
  if (number < 0) BadArgument(u"Sqr", u"a negative number");
  return ScriptValue::Real(std::sqrt(number));
}
// Int rounds down, Fix toward zero; an integer stays an integer.
ScriptValue RoundWith(const ScriptValue& value, double (*round)(double)) {
  const ScriptValue number = ToNumber(value);
  if (number.type == ScriptType::Integer) return number;
  return ScriptValue::Real(round(number.real));
}
// Int(-2.5) is -3 and Fix(-2.5) is -2; for positive numbers the two agree.
ScriptValue Int(const Args& a) { return RoundWith(a[0], [](double x) { return std::floor(x); }); }
ScriptValue Fix(const Args& a) { return RoundWith(a[0], [](double x) { return std::trunc(x); }); }
// Round(x[, digits]): half to even, as the conversions round.
ScriptValue Round(const Args& a) {
  const ScriptValue number = ToNumber(a[0]);
  const std::int32_t digits = a.size() > 1 ? ToInteger(a[1]) : 0;
  // Tested before the shortcut for integers, so a bad number of decimals is refused for them as
  // well.
  if (digits < 0 || digits > 15) BadArgument(u"Round", FormatWide(u"%d decimals", digits));
  if (number.type == ScriptType::Integer) return number;
  const double scale = std::pow(10.0, digits);
  // nearbyint follows the current rounding mode, by default ties to even: Round(2.5) gives 2, and
  // Round(0.125, 2) goes through 12.5 and 12 to 0.12.
  const double rounded = std::nearbyint(number.real * scale) / scale;
  return digits == 0 ? ScriptValue::Number(rounded) : ScriptValue::Real(rounded);
}
ScriptValue Rnd(const Args&) {
  // Each thread seeds its own generator on first use, so threads share no state and need no lock.
  // The optional argument is ignored.
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return ScriptValue::Real(std::uniform_real_distribution<double>(0.0, 1.0)(generator));
}

std::tm LocalNow() {
  const std::time_t now = std::chrono::system_clock::to_time_t(WallTime());
  std::tm local{};
  // localtime_r fills the caller's structure, where localtime would use one shared by all threads.
  localtime_r(&now, &local);
  return local;
}
std::u16string DateText(const std::tm& t) {
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 print as 2024-01.
  return FormatWide(u"%04d-%02d-%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
}
std::u16string TimeText(const std::tm& t) { return FormatWide(u"%02d:%02d:%02d", t.tm_hour, t.tm_min, t.tm_sec); }
ScriptValue Now(const Args&) {
  // Both halves come from one reading of the clock; with two, midnight could fall between them and
  // pair the old date with the new time.
  const std::tm t = LocalNow();
  return ScriptValue::Text(DateText(t) + u" " + TimeText(t));
}
ScriptValue Date(const Args&) { return ScriptValue::Text(DateText(LocalNow())); }
ScriptValue Time(const Args&) { return ScriptValue::Text(TimeText(LocalNow())); }
ScriptValue UBound(const Args& a) {
  if (a[0].type != ScriptType::Array) throw ScriptRunError(ScriptErrorCode::TypeMismatch, u"Type mismatch: UBound of no array");
  // This is the highest index, not the size: 3 elements give 2, and an empty array gives -1.
  return ScriptValue::Integer(static_cast<std::int32_t>(a[0].array->size()) - 1);
}

// An entry's place is the index that FindBuiltin returns, so reordering the table changes the
// indices. CLng shares the handler of CInt.
constexpr BuiltinFunction kBuiltins[] = {
    {u"Len", 1, 1, &Len},           {u"Left", 2, 2, &Left},       {u"Right", 2, 2, &Right},
    {u"Mid", 2, 3, &Mid},           {u"InStr", 2, 3, &InStr},     {u"UCase", 1, 1, &UCase},
    {u"LCase", 1, 1, &LCase},       {u"Trim", 1, 1, &Trim},       {u"Replace", 3, 3, &Replace},
    {u"Chr", 1, 1, &Chr},           {u"Asc", 1, 1, &Asc},         {u"CStr", 1, 1, &CStr},
    {u"CInt", 1, 1, &CInt},         {u"CLng", 1, 1, &CInt},       {u"CDbl", 1, 1, &CDbl},
    {u"CBool", 1, 1, &CBool},       {u"IsNumeric", 1, 1, &IsNumeric}, {u"Abs", 1, 1, &Abs},
    {u"Sqr", 1, 1, &Sqr},           {u"Int", 1, 1, &Int},         {u"Fix", 1, 1, &Fix},
    {u"Round", 1, 2, &Round},       {u"Rnd", 0, 1, &Rnd},         {u"Now", 0, 0, &Now},
    {u"Date", 0, 0, &Date},         {u"Time", 0, 0, &Time},       {u"UBound", 1, 1, &UBound},
};

}  // namespace

// Case is ignored, and -1 means that no built-in has the name.
int FindBuiltin(std::u16string_view name) {
  for (std::size_t i = 0; i < std::size(kBuiltins); ++i)
    if (EqualsNoCase(kBuiltins[i].name, name)) return static_cast<int>(i);
  return -1;
}

// The index is not checked, so it must come from a successful FindBuiltin; -1 would read outside
// the table.
const BuiltinFunction& GetBuiltin(int index) { return kBuiltins[index]; }

}  // namespace zorvik
