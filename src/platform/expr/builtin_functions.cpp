// Arithmetic, text, time and tag functions of the expression language.
#include "platform/expr/builtin_functions.h"

#include <cmath>
#include <random>

#include "platform/expr/expression_engine.h"
#include "platform/expr/expression_machine.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

// A whole number: an integer when it fits 32 bits, else a real.
ExprValue Whole(double value) {
  // NaN fails both comparisons and infinity fails one, so neither reaches the cast, which would be
  // undefined for them. 2147483648 is one too large and stays a real.
  if (value >= INT32_MIN && value <= INT32_MAX) return ExprValue::Integer(static_cast<std::int32_t>(value));
  return ExprValue::Real(value);
}

// --- Arithmetic -------------------------------------------------------------------------------
bool Abs(ExprCall& c) {
  const ExprValue& x = c.args[0];
  // llabs works in 64 bits, so the smallest 32-bit integer gives 2147483648 instead of
  // overflowing. Text takes the real branch.
  c.result = x.IsInteger() ? ExprValue::Number(std::llabs(x.AsInteger())) : ExprValue::Real(std::fabs(x.AsReal()));
  return true;
}

// With one argument the result is a whole number, so 2.5 gives 3 and -2.5 gives -3. With digits it
// is a real, even when the digits are 0.
bool Round(ExprCall& c) {
  const double x = c.args[0].AsReal();
  if (c.args.size() == 1) {
    c.result = Whole(std::round(x));
    return true;
  }
  const int digits = c.args[1].AsInteger();
  if (digits < -15 || digits > 15) return c.Fail(FormatWide(u"Round: %d digits is outside -15..15", digits));
  const double scale = std::pow(10.0, digits);
  // Round(1.256, 2) scales to 125.6, rounds to 126 and gives 1.26. Negative digits round left of
  // the point: Round(1234, -2) scales to 12.34, rounds to 12 and gives 1200.
  c.result = ExprValue::Real(std::round(x * scale) / scale);
  return true;
}

bool Trunc(ExprCall& c) {
  c.result = Whole(std::trunc(c.args[0].AsReal()));
  return true;
}

bool Pow(ExprCall& c) {
  const double result = std::pow(c.args[0].AsReal(), c.args[1].AsReal());
  // A negative base with a fractional exponent, such as Pow(-8, 0.5), ends here. Only NaN is
  // refused; an infinite result is passed on as a real.
  if (std::isnan(result)) return c.Fail(u"Pow: the result is not a real number");
  c.result = ExprValue::Real(result);
  return true;
}

bool Sqrt(ExprCall& c) {
  const double x = c.args[0].AsReal();
  if (x < 0) return c.Fail(FormatWide(u"Sqrt: negative argument %s", c.args[0].AsText()));
  c.result = ExprValue::Real(std::sqrt(x));
  return true;
}

// Serves both Min and Max. The comparison is strict, so among equal values the first argument
// wins, and the table's minimum of one argument makes index 0 valid.
template <bool kMax>
bool Extreme(ExprCall& c) {
  std::size_t best = 0;
  for (std::size_t i = 1; i < c.args.size(); ++i)
    if (kMax ? c.args[i].AsReal() > c.args[best].AsReal() : c.args[i].AsReal() < c.args[best].AsReal()) best = i;
  const ExprValue& chosen = c.args[best];
  // Arguments are compared as reals, but the winner keeps its own type, so an integer stays an
  // integer. Text is turned into the real it was compared as.
  c.result = chosen.IsText() ? ExprValue::Real(chosen.AsReal()) : std::move(c.args[best]);
  return true;
}

bool Rand(ExprCall& c) {
  // One generator per thread, seeded on that thread's first call, so evaluations on several
  // threads share no state and need no lock.
  thread_local std::mt19937_64 engine{std::random_device{}()};
  c.result = ExprValue::Real(std::uniform_real_distribution<double>(0.0, 1.0)(engine));
  return true;
}

// --- Text -------------------------------------------------------------------------------------
bool Str(ExprCall& c) {
  if (c.args.size() == 1) {
    c.result = ExprValue::Text(c.args[0].AsText());
    return true;
  }
  // Str(3.14159, 2) gives "3.14". One argument takes the value's own text instead, so Str(x) and
  // Str(x, 0) can differ.
  const int decimals = c.args[1].AsInteger();
  if (decimals < 0 || decimals > 15) return c.Fail(FormatWide(u"Str: %d decimals is outside 0..15", decimals));
  c.result = ExprValue::Text(FormatWide(u"%.*f", decimals, c.args[0].AsReal()));
  return true;
}

bool Num(ExprCall& c) {
  // Only text is converted; a value that is already a number passes through with its type
  // unchanged.
  c.result = c.args[0].IsText() ? ExprValue::Real(c.args[0].AsReal()) : std::move(c.args[0]);
  return true;
}

bool Len(ExprCall& c) {
  // Counts UTF-16 units, the same units in which Left, Right, Mid and StrFind cut and count.
  c.result = ExprValue::Integer(static_cast<std::int32_t>(c.args[0].AsText().size()));
  return true;
}

// A count argument: not negative.
bool Count(ExprCall& c, std::size_t arg, std::u16string_view function, std::size_t& count) {
  // Shared by Left, Right and Mid. The sign must be tested before the cast, where -1 would become
  // a huge count; on failure `count` is not written.
  const std::int32_t value = c.args[arg].AsInteger();
  if (value < 0) return c.Fail(FormatWide(u"%s: the count %d is negative", function, value));
  count = static_cast<std::size_t>(value);
  return true;
}

bool Left(ExprCall& c) {
  std::size_t n;
  if (!Count(c, 1, u"Left", n)) return false;
  // substr stops at the end of the text, so a count beyond its length returns the whole text.
  c.result = ExprValue::Text(c.args[0].AsText().substr(0, n));
  return true;
}

bool Right(ExprCall& c) {
  std::size_t n;
  if (!Count(c, 1, u"Right", n)) return false;
  const std::u16string text = c.args[0].AsText();
  // The count is capped first because the subtraction is unsigned: for "abc" and 5 it would wrap
  // round, whereas the cap makes it start at 0.
  c.result = ExprValue::Text(text.substr(text.size() - std::min(n, text.size())));
  return true;
}

// Mid(text, start, [count]): start counts from 1.
bool Mid(ExprCall& c) {
  const std::int32_t start = c.args[1].AsInteger();
  if (start < 1) return c.Fail(FormatWide(u"Mid: the start %d is below 1", start));
  // Without a third argument npos stands for "to the end".
  std::size_t n = std::u16string::npos;
  if (c.args.size() == 3 && !Count(c, 2, u"Mid", n)) return false;
  const std::u16string text = c.args[0].AsText();
  const std::size_t from = static_cast<std::size_t>(start - 1);
  // Mid("abcdef", 3, 2) starts at index 2 and gives "cd". A start past the end gives empty text;
  // substr itself would throw there.
  c.result = ExprValue::Text(from < text.size() ? text.substr(from, n) : std::u16string());
  return true;
}

bool Upper(ExprCall& c) {
  c.result = ExprValue::Text(ToUpperWide(c.args[0].AsText()));
  return true;
}

bool Lower(ExprCall& c) {
  c.result = ExprValue::Text(ToLowerWide(c.args[0].AsText()));
  return true;
}

// The 1-based position of the first occurrence, 0 when there is none.
bool StrFind(ExprCall& c) {
  // Case matters. StrFind("pump12", "12") finds index 4 and returns 5; an empty part is found at
  // once and returns 1.
  const std::size_t at = c.args[0].AsText().find(c.args[1].AsText());
  c.result = ExprValue::Integer(at == std::u16string::npos ? 0 : static_cast<std::int32_t>(at + 1));
  return true;
}

// Width and precision beyond this are refused: format texts arrive from remote clients, and a
// width is memory the formatter would fill.
constexpr int kMaxFormatWidth = 1024;

// The digits at `at` as a number, moving `at` past them; a number past kMaxFormatWidth reads
// as kMaxFormatWidth + 1 however long it is.
int FormatNumber(std::u16string_view format, std::size_t& at) {
  int number = 0;
  // Capping at each digit keeps the product far below overflow: 99999 runs 9, 99, 999, 1025, 1025.
  // With no digits the result is 0 and `at` stays put.
  for (; at < format.size() && format[at] >= u'0' && format[at] <= u'9'; ++at)
    number = std::min(number * 10 + (format[at] - u'0'), kMaxFormatWidth + 1);
  return number;
}

// Format(format, value): one printf conversion, or "%H" for the integer in upper-case hex.
bool Format(ExprCall& c) {
  std::u16string format = c.args[0].AsText();
  const ExprValue& value = c.args[1];
  std::size_t conversion = std::u16string::npos;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != u'%') continue;
    if (i + 1 < format.size() && format[i + 1] == u'%') {
      ++i;
      continue;
    }
    if (conversion != std::u16string::npos) return c.Fail(u"Format: the format takes one value");
    std::size_t end = i + 1;
    while (end < format.size() && std::u16string_view(u"-+ #0").find(format[end]) != std::u16string_view::npos) ++end;
    const int width = FormatNumber(format, end);
    // A "*" as width or precision is not skipped by the scan, so it becomes the conversion
    // character and is refused by the default case. Otherwise the formatter would look for a
    // second value.
    int precision = 0;
    if (end < format.size() && format[end] == u'.') precision = FormatNumber(format, ++end);
    if (width > kMaxFormatWidth || precision > kMaxFormatWidth)
      return c.Fail(FormatWide(u"Format: the width or precision of '%s' is above %d", format, kMaxFormatWidth));
    while (end < format.size() && std::u16string_view(u"hlLI").find(format[end]) != std::u16string_view::npos) ++end;
    // A text ending in a single "%", such as "50%", is refused here; a literal sign is written
    // "%%".
    if (end == format.size()) return c.Fail(FormatWide(u"Format: '%s' has an incomplete conversion", format));
    conversion = end;
    i = end;
  }
  if (conversion == std::u16string::npos) {
    // The text may still hold "%%" pairs, so it goes through the formatter with no values rather
    // than being returned directly.
    c.result = ExprValue::Text(FormatWideArgs(format, {}));
    return true;
  }
  switch (format[conversion]) {
    case u'H':
      // Replacing the letter in place keeps flags and width: "%04H" becomes "%04X", and 255 gives
      // "00FF".
      format[conversion] = u'X';
      c.result = ExprValue::Text(FormatWide(format, static_cast<std::uint32_t>(value.AsInteger())));
      return true;
    case u'd': case u'i': case u'c':
      c.result = ExprValue::Text(FormatWide(format, value.AsInteger()));
      return true;
    case u'u': case u'o': case u'x': case u'X':
      // The unsigned cast matches what these conversions read, so -1 with "%u" prints 4294967295.
      c.result = ExprValue::Text(FormatWide(format, static_cast<std::uint32_t>(value.AsInteger())));
      return true;
    case u'e': case u'E': case u'f': case u'g': case u'G':
      c.result = ExprValue::Text(FormatWide(format, value.AsReal()));
      return true;
    case u's': case u'S':
      c.result = ExprValue::Text(FormatWide(format, value.AsText()));
      return true;
    default:
      return c.Fail(FormatWide(u"Format: '%%%c' is not a conversion", format[conversion]));
  }
}

// --- Time -------------------------------------------------------------------------------------
template <int kFormat>
bool LocalTimeText(ExprCall& c) {
  FileTime now;
  SystemTimeToFileTime(GetLocalTime(), now);
  c.result = ExprValue::Text(LocalFileTimeText(now, kFormat));
  return true;
}

// --- Tags -------------------------------------------------------------------------------------
bool TagByName(ExprCall& c, std::u16string_view function, TagAddressKey& key) {
  const std::u16string name = c.args[0].AsText();
  // Fills `key` and returns true, or fails in the name of the calling function; callers must not
  // use `key` after false.
  return DBGetVar(key, name) || c.Fail(FormatWide(u"%s: unknown tag '%s'", function, name));
}

bool GetTagValue(ExprCall& c) {
  TagAddressKey key;
  if (!TagByName(c, u"GetTagValue", key)) return false;
  std::optional<ExprValue> value = expr::ReadTagValue(key);
  // An unreadable tag fails the call, whereas SetTagValue answers a refused write with 0.
  if (!value) return c.Fail(FormatWide(u"GetTagValue: cannot read '%s'", c.args[0].AsText()));
  c.result = std::move(*value);
  return true;
}

// 1 when written; 0 when the tags database refused the value (it logs why).
bool SetTagValue(ExprCall& c) {
  TagAddressKey key;
  if (!TagByName(c, u"SetTagValue", key)) return false;
  const ExprValue& value = c.args[1];
  int written;
  // A name can address a tag's quality instead of its value. The field is then cleared, so the key
  // names the tag itself, and the value is cut to 16 bits: 65537 becomes 1.
  if ((key.field & kFieldMask) == kFieldQuality) {
    key.field = 0;
    written = CVSetQuality(key, static_cast<std::uint16_t>(value.AsInteger()), c.taskId);
  } else if (value.IsText()) {
    // Outside the quality field, the type of the value, not that of the tag, picks the write call.
    written = CVWriteString(key, value.text(), c.taskId);
  } else if (value.IsInteger()) {
    written = CVWriteInt(key, value.AsInteger(), c.taskId);
  } else {
    written = CVWriteDouble(key, value.AsReal(), c.taskId);
  }
  c.result = ExprValue::Boolean(written != 0);
  return true;
}

// Each row gives the name, the least and greatest argument count, the help text and the function.
// The functions index c.args up to the least count without checking, so lowering a minimum needs a
// size test in the function, as Round, Str and Mid have for their optional argument.
const ExprFunctionSpec kFunctions[] = {
    {u"Abs", 1, 1, u"Abs(x): the absolute value", Abs},
    {u"Round", 1, 2, u"Round(x, [digits]): x rounded half away from zero", Round},
    {u"Trunc", 1, 1, u"Trunc(x): x cut toward zero", Trunc},
    {u"Pow", 2, 2, u"Pow(x, y): x to the power y", Pow},
    {u"Sqrt", 1, 1, u"Sqrt(x): the square root", Sqrt},
    {u"Min", 1, kAnyArgCount, u"Min(a, b, ...): the smallest", Extreme<false>},
    {u"Max", 1, kAnyArgCount, u"Max(a, b, ...): the largest", Extreme<true>},
    {u"Rand", 0, 0, u"Rand(): a random real from 0 up to 1", Rand},
    {u"Str", 1, 2, u"Str(x, [decimals]): x as text", Str},
    {u"Num", 1, 1, u"Num(text): the number a text begins with", Num},
    {u"Len", 1, 1, u"Len(text): the number of characters", Len},
    {u"Left", 2, 2, u"Left(text, n): the first n characters", Left},
    {u"Right", 2, 2, u"Right(text, n): the last n characters", Right},
    {u"Mid", 2, 3, u"Mid(text, start, [n]): n characters from start (1 = the first)", Mid},
    {u"Upper", 1, 1, u"Upper(text): in capitals", Upper},
    {u"Lower", 1, 1, u"Lower(text): in small letters", Lower},
    {u"StrFind", 2, 2, u"StrFind(text, part): the position of part (1 = the first), 0 when absent", StrFind},
    {u"Format", 2, 2, u"Format(format, x): x formatted by one printf conversion or %H (hex)", Format},
    {u"Now", 0, 0, u"Now(): the local date and time \"MM/DD/YYYY hh:mm:ss\"", LocalTimeText<2>},
    {u"Date", 0, 0, u"Date(): the local date \"MM/DD/YYYY\"", LocalTimeText<1>},
    {u"Time", 0, 0, u"Time(): the local time \"hh:mm:ss\"", LocalTimeText<0>},
    {u"GetTagValue", 1, 1, u"GetTagValue(name): the value of the tag named by the text", GetTagValue},
    {u"SetTagValue", 2, 2, u"SetTagValue(name, value): writes the tag; 1 when written", SetTagValue},
};

}  // namespace

std::vector<ExprFunctionSpec> BuiltinExpressionFunctions() {
  // Copies this table first and appends the file functions after it, so the caller owns the
  // combined list and may change it freely.
  std::vector<ExprFunctionSpec> functions(std::begin(kFunctions), std::end(kFunctions));
  for (const ExprFunctionSpec& spec : FileExpressionFunctions()) functions.push_back(spec);
  return functions;
}

}  // namespace zorvik
