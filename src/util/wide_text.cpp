/*
 * Converts text between UTF-8, UTF-16 and Windows-1252, parses numbers out of UTF-16 text, folds
 * case one code unit at a time, and expands printf-style formats. Each parser works in two stages:
 * a scan collects the digits and notes how far it got, then a second step fits the value into the
 * result type. The formatter walks the format text once, builds a spec for a conversion, and takes
 * arguments strictly in order. It hands numbers to snprintf and pads texts and characters itself.
 * The functions share no mutable state, so calls need no particular order.
 */
#include "util/wide_text.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

namespace zorvik {

// --- UTF-8 / UTF-16 ----------------------------------------------------------------------------

namespace {

constexpr char16_t kReplacement = 0xFFFD;

// Expects a code point no higher than 0x10FFFF that is not a surrogate; the caller checks both.
// Above 0xFFFF the 20 bits left after subtracting 0x10000 are split ten and ten: U+1F600 leaves
// 0xF600, giving D83D and DE00.
void AppendCodePoint(std::u16string& out, char32_t cp) {
  if (cp < 0x10000) {
    out.push_back(static_cast<char16_t>(cp));
  } else {
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  }
}

// The lead byte carries the top bits and the sequence length, and each later byte carries six bits
// under an 0x80 marker. U+20AC takes the three-byte branch: 0xE0|2, 0x80|2, 0x80|0x2C, which is E2
// 82 AC. Surrogates are not checked here, so the caller has to replace them first.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

std::u16string Utf8ToUtf16(std::string_view text) {
  std::u16string out;
  // An upper bound: no sequence yields more UTF-16 units than it has bytes (four bytes give two
  // units, a bad sequence one), so the string does not grow again.
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    int extra;
    char32_t cp;
    // The smallest code point that needs this sequence length. Anything lower is an overlong form:
    // C0 AF decodes to 0x2F, below 0x80, and is rejected.
    char32_t min;
    if (lead < 0x80) {
      out.push_back(lead);
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      extra = 1, cp = lead & 0x1F, min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      extra = 2, cp = lead & 0x0F, min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      extra = 3, cp = lead & 0x07, min = 0x10000;
    } else {
      // A stray continuation byte (80..BF) or a byte from F8 up cannot start a sequence, so it is
      // replaced alone and the next byte gets a fresh start.
      out.push_back(kReplacement);
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    for (; j <= i + extra; ++j) {
      // Leaves j on the first byte that is not a continuation, or at the end of the text. That
      // byte is not consumed, so it can start the next character.
      if (j >= text.size() || (static_cast<unsigned char>(text[j]) & 0xC0) != 0x80) break;
      cp = (cp << 6) | (static_cast<unsigned char>(text[j]) & 0x3F);
    }
    // The four tests catch, in order, a sequence cut short, an overlong form, a value beyond
    // Unicode, and an encoded surrogate. They run only after the whole sequence is read, so ED A0
    // 80 becomes one U+FFFD and not three.
    if (j != i + 1 + extra || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      out.push_back(kReplacement);
      i = j > i + 1 ? j : i + 1;  // resynchronise at the first byte that broke the sequence
      continue;
    }
    AppendCodePoint(out, cp);
    i = j;
  }
  return out;
}

std::string Utf16ToUtf8(std::u16string_view text) {
  std::string out;
  // Exact for pure ASCII; other characters need up to three bytes per unit and let the string
  // grow.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t cp = text[i];
    // The bound on i + 1 comes before the read of the next unit, so a high surrogate at the very
    // end drops to the lone-surrogate branch.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      // The low half is already part of cp; without this step it would be seen again as a lone
      // surrogate.
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = kReplacement;
    }
    AppendUtf8(out, cp);
  }
  return out;
}

// --- Windows-1252 ------------------------------------------------------------------------------

namespace {

// 0x80..0x9F; the rest of the code page is ISO-8859-1.
constexpr std::array<char16_t, 32> kCp1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

}  // namespace

char16_t Cp1252ToChar16(unsigned char byte) {
  return byte >= 0x80 && byte <= 0x9F ? kCp1252High[byte - 0x80] : static_cast<char16_t>(byte);
}

unsigned char Char16ToCp1252(char16_t ch) {
  // Only ranges where the byte equals the code unit pass straight through. 0x80..0x9F must go to
  // the table: U+0081 is listed there and returns 0x81, while U+0080 is not and becomes '?'.
  if (ch < 0x80 || (ch >= 0xA0 && ch <= 0xFF)) return static_cast<unsigned char>(ch);
  for (std::size_t i = 0; i < kCp1252High.size(); ++i)
    if (kCp1252High[i] == ch) return static_cast<unsigned char>(0x80 + i);
  return '?';
}

std::u16string Cp1252ToUtf16(std::string_view bytes) {
  // One byte is exactly one code unit in this code page, so the output is sized up front and
  // filled by index.
  std::u16string out(bytes.size(), u'\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) out[i] = Cp1252ToChar16(static_cast<unsigned char>(bytes[i]));
  return out;
}

// Works per code unit, so a surrogate pair turns into two question marks and the result has as
// many bytes as the input has units.
std::string Utf16ToCp1252(std::u16string_view text) {
  std::string out(text.size(), '\0');
  for (std::size_t i = 0; i < text.size(); ++i) out[i] = static_cast<char>(Char16ToCp1252(text[i]));
  return out;
}

std::string Utf16ToLeBytes(std::u16string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  // Splitting by shift and mask fixes the low byte first whatever the byte order of the host:
  // U+20AC is written as AC 20.
  for (char16_t ch : text) {
    out += static_cast<char>(ch & 0xFF);
    out += static_cast<char>(ch >> 8);
  }
  return out;
}

std::size_t WideLength(const char16_t* text) {
  // char_traits::length reads through its pointer, so null has to be handled before the call.
  return text ? std::char_traits<char16_t>::length(text) : 0;
}

int CopyToBuffer(std::u16string_view source, char16_t* buffer, int size) {
  if (buffer == nullptr || size <= 0) return -1;
  // The check above guarantees size is at least 1, so the subtraction cannot wrap. A size of 1
  // copies nothing and still writes the terminator.
  const std::size_t count = std::min(source.size(), static_cast<std::size_t>(size) - 1);
  source.copy(buffer, count);
  buffer[count] = u'\0';
  return static_cast<int>(count);
}

// --- Number parsers ----------------------------------------------------------------------------

namespace {

bool IsBlank(char16_t ch) { return ch == u' ' || (ch >= u'\t' && ch <= u'\r'); }

// Letters count on from 10 to 35 in either case. The 99 for anything else exceeds the largest
// base, 36, so the single test digit >= base stops the scan on both foreign characters and digits
// too large for the base.
int DigitValue(char16_t ch) {
  if (ch >= u'0' && ch <= u'9') return ch - u'0';
  if (ch >= u'a' && ch <= u'z') return ch - u'a' + 10;
  if (ch >= u'A' && ch <= u'Z') return ch - u'A' + 10;
  return 99;
}

// What a scan found before it is fitted to a type. Sign and magnitude stay apart so that the
// signed and unsigned parsers can apply their own range rules.
struct ParsedInteger {
  bool negative = false;
  bool overflow = false;  // magnitude above the 64-bit unsigned range
  std::uint64_t magnitude = 0;
  std::size_t consumed = 0;
};

// The shared scanner of the wcstol family: blanks, sign, base prefix, digits.
ParsedInteger ScanInteger(std::u16string_view text, int base) {
  ParsedInteger result;
  // An unusable base reads as no number at all: magnitude 0 and consumed 0.
  if (base != 0 && (base < 2 || base > 36)) return result;
  std::size_t i = 0;
  while (i < text.size() && IsBlank(text[i])) ++i;
  if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) result.negative = text[i++] == u'-';
  const bool hexPrefix = i + 1 < text.size() && text[i] == u'0' && (text[i + 1] == u'x' || text[i + 1] == u'X');
  // The prefix is skipped only if a hex digit follows. In "0x" or "0xZ" the scan stays on the
  // zero, which parses as the number, and the x ends it with consumed 1.
  if ((base == 0 || base == 16) && hexPrefix && i + 2 < text.size() && DigitValue(text[i + 2]) < 16) {
    base = 16;
    i += 2;
  } else if (base == 0) {
    // The leading zero is not skipped: it counts as an octal digit, so a plain "0" still has a
    // digit and consumes 1.
    base = i < text.size() && text[i] == u'0' ? 8 : 10;
  }
  const std::size_t firstDigit = i;
  for (; i < text.size(); ++i) {
    const int digit = DigitValue(text[i]);
    if (digit >= base) break;
    // Tests before multiplying, as the product would wrap unnoticed. In base 10, after
    // 1844674407370955161 a 5 still fits the 64-bit maximum and a 6 does not. The loop goes on
    // after an overflow so that consumed covers all the digits; the magnitude is meaningless from
    // then on.
    if (result.magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / base) result.overflow = true;
    result.magnitude = result.magnitude * base + digit;
  }
  // Without a digit the blanks and the sign do not count as used, so consumed stays 0 and the sign
  // is dropped.
  if (i > firstDigit) result.consumed = i;
  else result.negative = false;
  return result;
}

// Fits the magnitude into Signed, saturating at either end. Callers need no separate path for a
// failed scan, since it arrives as magnitude 0.
template <typename Signed>
Signed ClampSigned(const ParsedInteger& parsed) {
  using Limits = std::numeric_limits<Signed>;
  const auto maxMagnitude = static_cast<std::uint64_t>(Limits::max());
  if (parsed.negative) {
    // The negative side reaches one further than the positive: for 32 bits 2147483648 is allowed
    // here but clamped without the minus sign.
    if (parsed.overflow || parsed.magnitude > maxMagnitude + 1) return Limits::min();
    // Negating magnitude - 1 and then taking one more away avoids forming +2^63, which int64_t
    // cannot hold. For "-0" the subtraction wraps to the bit pattern of -1, and 1 - 1 gives 0
    // again.
    return static_cast<Signed>(-static_cast<std::int64_t>(parsed.magnitude - 1) - 1);
  }
  if (parsed.overflow || parsed.magnitude > maxMagnitude) return Limits::max();
  return static_cast<Signed>(parsed.magnitude);
}

}  // namespace

std::int32_t WideToLong(std::u16string_view text, std::size_t* consumed, int base) {
  const ParsedInteger parsed = ScanInteger(text, base);
  if (consumed) *consumed = parsed.consumed;
  return ClampSigned<std::int32_t>(parsed);
}

std::int64_t WideToInt64(std::u16string_view text, std::size_t* consumed, int base) {
  const ParsedInteger parsed = ScanInteger(text, base);
  if (consumed) *consumed = parsed.consumed;
  return ClampSigned<std::int64_t>(parsed);
}

std::uint32_t WideToULong(std::u16string_view text, std::size_t* consumed, int base) {
  const ParsedInteger parsed = ScanInteger(text, base);
  if (consumed) *consumed = parsed.consumed;
  // The range check looks at the magnitude before the sign is applied, so "-4294967296" also gives
  // the maximum, while "-1" passes and wraps to 4294967295.
  if (parsed.overflow || parsed.magnitude > std::numeric_limits<std::uint32_t>::max())
    return std::numeric_limits<std::uint32_t>::max();
  const auto value = static_cast<std::uint32_t>(parsed.magnitude);
  return parsed.negative ? static_cast<std::uint32_t>(0u - value) : value;
}

std::int32_t WideAtol(std::u16string_view text) { return WideToLong(text, nullptr, 10); }

double WideToDouble(std::u16string_view text, std::size_t* consumed) {
  // Set first because the return for a text without digits leaves before the count is known.
  if (consumed) *consumed = 0;
  std::size_t i = 0;
  while (i < text.size() && IsBlank(text[i])) ++i;
  // A narrow copy holding only what from_chars accepts. Blanks and a plus sign are left out, since
  // from_chars rejects both at the start.
  std::string number;
  if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) {
    if (text[i] == u'-') number.push_back('-');
    ++i;
  }
  // Appends a run of digits to the copy, moves i past it and returns the run's length, which tells
  // the callers whether there was any digit at all.
  auto takeDigits = [&] {
    std::size_t count = 0;
    for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i, ++count)
      number.push_back(static_cast<char>(text[i]));
    return count;
  };
  std::size_t mantissaDigits = takeDigits();
  if (i < text.size() && text[i] == u'.') {
    number.push_back('.');
    ++i;
    mantissaDigits += takeDigits();
  }
  // Digits on either side of the point are enough: "5." and ".5" are numbers, "." is not.
  if (mantissaDigits == 0) return 0.0;
  // Marks the end of the accepted number separately from i, because an exponent may be tried and
  // then given up.
  std::size_t end = i;
  if (i < text.size() && (text[i] == u'e' || text[i] == u'E')) {
    const std::size_t mantissaEnd = number.size();
    number.push_back('e');
    ++i;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) number.push_back(static_cast<char>(text[i++]));
    // Only an exponent with digits moves the end. For "1e+" the copy is cut back to "1" and
    // consumed stays 1.
    if (takeDigits() > 0) end = i;
    else number.resize(mantissaEnd);  // "1e" or "1e+" stops before the 'e'
  }
  double value = 0.0;
  const auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // from_chars leaves the value alone; the C run-time gives +-HUGE_VAL on overflow, 0 on underflow.
    const bool negative = number.front() == '-';
    const auto exponent = number.find('e');
    const bool underflow = exponent != std::string::npos && number[exponent + 1] == '-';
    value = underflow ? (negative ? -0.0 : 0.0) : (negative ? -HUGE_VAL : HUGE_VAL);
  }
  if (consumed) *consumed = end;
  return value;
}

double WideAtof(std::u16string_view text) { return WideToDouble(text, nullptr); }

// --- Case --------------------------------------------------------------------------------------

char16_t ToLowerWide(char16_t ch) {
  if (ch < 0x80) return ch >= u'A' && ch <= u'Z' ? ch + 32 : ch;
  // These blocks keep the lower-case letter 32 above the upper-case one. 0xD7 (the multiplication
  // sign) and the unassigned 0x3A2 sit inside the ranges and have to be left alone.
  if ((ch >= 0xC0 && ch <= 0xDE && ch != 0xD7) || (ch >= 0x391 && ch <= 0x3AB && ch != 0x3A2) ||
      (ch >= 0x410 && ch <= 0x42F))
    return ch + 32;
  if (ch >= 0x400 && ch <= 0x40F) return ch + 80;
  // The partner of U+0178 lies outside its block, at 0xFF, so it breaks the neighbour pattern used
  // below.
  if (ch == 0x178) return 0xFF;
  // Latin Extended-A pairs: even upper, odd lower, except the odd-upper runs.
  if ((ch >= 0x100 && ch <= 0x137) || (ch >= 0x14A && ch <= 0x177)) return ch % 2 == 0 ? ch + 1 : ch;
  if ((ch >= 0x139 && ch <= 0x148) || (ch >= 0x179 && ch <= 0x17E)) return ch % 2 == 1 ? ch + 1 : ch;
  return ch;
}

// Mirrors the lower-case mapping range by range, so a change to one needs the matching change in
// the other. 0xF7 (the division sign) and 0x3C2 (final sigma) are left as they are.
char16_t ToUpperWide(char16_t ch) {
  if (ch < 0x80) return ch >= u'a' && ch <= u'z' ? ch - 32 : ch;
  if ((ch >= 0xE0 && ch <= 0xFE && ch != 0xF7) || (ch >= 0x3B1 && ch <= 0x3CB && ch != 0x3C2) ||
      (ch >= 0x430 && ch <= 0x44F))
    return ch - 32;
  if (ch >= 0x450 && ch <= 0x45F) return ch - 80;
  if (ch == 0xFF) return 0x178;
  if ((ch >= 0x100 && ch <= 0x137) || (ch >= 0x14A && ch <= 0x177)) return ch % 2 == 1 ? ch - 1 : ch;
  if ((ch >= 0x139 && ch <= 0x148) || (ch >= 0x179 && ch <= 0x17E)) return ch % 2 == 0 ? ch - 1 : ch;
  return ch;
}

std::u16string ToLowerWide(std::u16string_view text) {
  std::u16string out(text);
  for (auto& ch : out) ch = ToLowerWide(ch);
  return out;
}

std::u16string ToUpperWide(std::u16string_view text) {
  std::u16string out(text);
  for (auto& ch : out) ch = ToUpperWide(ch);
  return out;
}

// The result of a mismatch is the difference of the lower-case units, so callers may rely on its
// sign only. If one text is a prefix of the other, the shorter sorts first.
int CompareNoCase(std::u16string_view a, std::u16string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const int diff = static_cast<int>(ToLowerWide(a[i])) - static_cast<int>(ToLowerWide(b[i]));
    if (diff != 0) return diff;
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

bool EqualsNoCase(std::u16string_view a, std::u16string_view b) {
  // Mapping is unit for unit and never changes the length, so texts of different sizes can be
  // turned down without a scan.
  return a.size() == b.size() && CompareNoCase(a, b) == 0;
}

// --- Formatting --------------------------------------------------------------------------------

namespace {

// Widths and precisions are held to this: a format text may come from outside, and a width is
// memory that the padding fills.
constexpr int kMaxFormatField = 4096;

// Digits of a width or precision, saturated at kMaxFormatField.
int FieldNumber(int number, char16_t digit) {
  // Taking the larger of number and 0 turns the "not given" -1 into a start value. Saturating
  // after every digit keeps the product at 40969 at most, so a long run of digits cannot overflow
  // the int.
  return std::min(std::max(number, 0) * 10 + (digit - u'0'), kMaxFormatField);
}

// One parsed conversion. A width or precision of -1 means it was not given, which differs from 0:
// "%.0s" prints nothing and "%s" prints the whole text.
struct FormatSpec {
  std::string flags;
  int width = -1;
  int precision = -1;
  char conversion = 0;
};

// Pads texts and characters with spaces up to the width, counted in code units. A longer field is
// never cut, and the 0 flag has no effect here.
void Pad(std::u16string& out, std::u16string_view field, const FormatSpec& spec) {
  const bool left = spec.flags.find('-') != std::string::npos;
  const std::size_t width = spec.width > 0 ? static_cast<std::size_t>(spec.width) : 0;
  const std::size_t padding = field.size() < width ? width - field.size() : 0;
  if (!left) out.append(padding, u' ');
  out.append(field);
  if (left) out.append(padding, u' ');
}

// Numbers are laid out by the C library's snprintf on an ASCII format rebuilt from the flags, width and precision.
std::u16string FormatNumber(const FormatSpec& spec, const FormatArg::Value& value) {
  std::string format = "%" + spec.flags;
  if (spec.width >= 0) format += std::to_string(spec.width);
  if (spec.precision >= 0) {
    format += '.';
    format += std::to_string(spec.precision);
  }
  char buffer[512];
  int length = 0;
  const char conv = spec.conversion;
  // Decides which C type snprintf will read. The value is converted to that type first, so the
  // rebuilt format and the argument agree.
  const bool floating = conv == 'e' || conv == 'E' || conv == 'f' || conv == 'g' || conv == 'G';
  if (floating) {
    double number = 0;
    if (auto d = std::get_if<double>(&value)) number = *d;
    else if (auto i = std::get_if<std::int64_t>(&value)) number = static_cast<double>(*i);
    else if (auto u = std::get_if<std::uint64_t>(&value)) number = static_cast<double>(*u);
    else if (auto c = std::get_if<char16_t>(&value)) number = *c;
    else return {};
    format += conv;
    length = std::snprintf(buffer, sizeof buffer, format.c_str(), number);
  } else if (conv == 'p') {
    const void* pointer = nullptr;
    if (auto p = std::get_if<const void*>(&value)) pointer = *p;
    else return {};
    length = std::snprintf(buffer, sizeof buffer, (format + "p").c_str(), pointer);
  } else {
    std::int64_t number = 0;
    if (auto i = std::get_if<std::int64_t>(&value)) number = *i;
    else if (auto u = std::get_if<std::uint64_t>(&value)) number = static_cast<std::int64_t>(*u);
    else if (auto c = std::get_if<char16_t>(&value)) number = *c;
    else if (auto d = std::get_if<double>(&value)) number = static_cast<std::int64_t>(*d);
    else return {};
    const bool isSigned = conv == 'd' || conv == 'i';
    // Integers are held in 64 bits whatever type the caller passed, so the rebuilt format needs
    // the ll modifier.
    format += "ll";
    format += conv;
    length = isSigned ? std::snprintf(buffer, sizeof buffer, format.c_str(), static_cast<long long>(number))
                      : std::snprintf(buffer, sizeof buffer, format.c_str(),
                                      static_cast<unsigned long long>(static_cast<std::uint64_t>(number)));
  }
  if (length < 0) return {};
  // snprintf returns the length it would have needed, which can exceed the buffer. The field is
  // cut to the 511 characters actually stored.
  const std::size_t size = std::min<std::size_t>(static_cast<std::size_t>(length), sizeof buffer - 1);
  return Cp1252ToUtf16(std::string_view(buffer, size));
}

// A value that is not a text gives an empty string. Narrow text is decoded before the cut, so the
// precision counts UTF-16 units and not UTF-8 bytes.
std::u16string TextOf(const FormatArg::Value& value, int precision) {
  std::u16string text;
  if (auto w = std::get_if<std::u16string_view>(&value)) text = *w;
  else if (auto n = std::get_if<std::string_view>(&value)) text = Utf8ToUtf16(*n);
  if (precision >= 0 && text.size() > static_cast<std::size_t>(precision)) text.resize(precision);
  return text;
}

}  // namespace

// Text arguments are held as views, so the strings behind them must live until this returns.
// Characters outside a conversion are copied through unchanged.
std::u16string FormatWideArgs(std::u16string_view format, const std::vector<FormatArg>& args) {
  std::u16string out;
  std::size_t next = 0;
  // Hands out the arguments in order, and null once they have run out. Stars and conversions draw
  // from the same sequence, so "%*d" takes the width first and then the number.
  auto nextArg = [&]() -> const FormatArg::Value* { return next < args.size() ? &args[next++].value() : nullptr; };
  auto starValue = [&]() {
    const FormatArg::Value* value = nextArg();
    if (!value) return -1;
    if (auto i = std::get_if<std::int64_t>(value)) return static_cast<int>(*i);
    if (auto u = std::get_if<std::uint64_t>(value)) return static_cast<int>(*u);
    return -1;
  };
  std::size_t i = 0;
  while (i < format.size()) {
    const char16_t ch = format[i++];
    if (ch != u'%') {
      out.push_back(ch);
      continue;
    }
    if (i < format.size() && format[i] == u'%') {
      out.push_back(u'%');
      ++i;
      continue;
    }
    FormatSpec spec;
    while (i < format.size() && std::u16string_view(u"-+ #0").find(format[i]) != std::u16string_view::npos)
      spec.flags.push_back(static_cast<char>(format[i++]));
    if (i < format.size() && format[i] == u'*') {
      ++i;
      spec.width = starValue();
      // A negative width from an argument means left alignment: -8 becomes the '-' flag and width
      // 8. INT_MIN has no positive counterpart in an int, so it goes straight to the limit.
      if (spec.width < 0 && spec.width != -1) {
        spec.flags.push_back('-');
        spec.width = spec.width == std::numeric_limits<int>::min() ? kMaxFormatField : -spec.width;
      }
      spec.width = std::min(spec.width, kMaxFormatField);
    } else {
      for (; i < format.size() && format[i] >= u'0' && format[i] <= u'9'; ++i)
        spec.width = FieldNumber(spec.width, format[i]);
    }
    if (i < format.size() && format[i] == u'.') {
      ++i;
      // A point without digits means precision 0, not "no precision".
      spec.precision = 0;
      if (i < format.size() && format[i] == u'*') {
        ++i;
        // Only the upper end is limited. A negative result passes through and later counts as no
        // precision, as the uses test for >= 0.
        spec.precision = std::min(starValue(), kMaxFormatField);
      } else {
        for (; i < format.size() && format[i] >= u'0' && format[i] <= u'9'; ++i)
          spec.precision = FieldNumber(spec.precision, format[i]);
      }
    }
    // Length modifiers: the argument's own type decides, so they are only skipped.
    if (format.substr(i, 3) == u"I64") i += 3;
    while (i < format.size() && std::u16string_view(u"hlLwIjzt").find(format[i]) != std::u16string_view::npos) ++i;
    // The format ended inside a conversion; the unfinished part is dropped, so "end%" gives "end".
    if (i >= format.size()) break;
    spec.conversion = static_cast<char>(format[i++]);
    const FormatArg::Value* value = nextArg();
    switch (spec.conversion) {
      case 's':
      case 'S':
        Pad(out, value ? TextOf(*value, spec.precision) : std::u16string(), spec);
        break;
      case 'c':
      case 'C': {
        char16_t c = 0;
        if (value) {
          if (auto w = std::get_if<char16_t>(value)) c = *w;
          else if (auto n = std::get_if<std::int64_t>(value)) c = static_cast<char16_t>(*n);
          else if (auto u = std::get_if<std::uint64_t>(value)) c = static_cast<char16_t>(*u);
        }
        // A zero character, or a missing or unsuitable argument, becomes an empty field that is
        // still padded to the width.
        Pad(out, std::u16string_view(&c, c ? 1 : 0), spec);
        break;
      }
      case 'd': case 'i': case 'u': case 'o': case 'x': case 'X':
      case 'e': case 'E': case 'f': case 'g': case 'G': case 'p':
        // A missing argument adds nothing, not even padding.
        if (value) out += FormatNumber(spec, *value);
        break;
      default:  // an unknown conversion is copied as it stands
        out.push_back(u'%');
        out.push_back(static_cast<char16_t>(spec.conversion));
        // The argument was taken before the conversion was known to be unknown; giving it back
        // keeps the following conversions matched to their own arguments.
        if (value) --next;
        break;
    }
  }
  return out;
}

}  // namespace zorvik
