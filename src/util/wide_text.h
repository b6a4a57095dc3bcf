// The system's text is UTF-16 (char16_t / std::u16string), as in its stored files, records
// and frames. These are the helpers the C library offers only for wchar_t: conversions at
// the Linux edges, the Windows C run-time's number parsers, case-insensitive comparison and
// a printf-style formatter. Every module uses these; none keeps its own copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace zorvik {

// --- Conversions -------------------------------------------------------------------------
// Invalid input never fails: a bad UTF-8 sequence or a lone surrogate becomes U+FFFD.
std::u16string Utf8ToUtf16(std::string_view text);
std::string Utf16ToUtf8(std::u16string_view text);

// Windows-1252 is the "ANSI" code page of the stored 8-bit files. Bytes the code page leaves
// undefined (81, 8D, 8F, 90, 9D) map to the same code point, as the Windows converter does.
char16_t Cp1252ToChar16(unsigned char byte);
// Characters without a Windows-1252 byte become '?'.
unsigned char Char16ToCp1252(char16_t ch);
std::u16string Cp1252ToUtf16(std::string_view bytes);
std::string Utf16ToCp1252(std::u16string_view text);
// The UTF-16LE bytes of a text (no byte-order mark).
std::string Utf16ToLeBytes(std::u16string_view text);

// Length of a NUL-terminated UTF-16 text (wcslen); 0 for null.
std::size_t WideLength(const char16_t* text);

// The "text out, size" form of the run-time's functions: at most size - 1 characters and a
// terminator go into the caller's buffer. Returns the count copied, or -1 (nothing written)
// when there is no buffer or no room for the terminator.
int CopyToBuffer(std::u16string_view source, char16_t* buffer, int size);

// --- Number parsers with the Windows C run-time's rules ------------------------------------
// Leading blanks (space, \t \n \v \f \r) are skipped, one sign is taken, parsing stops at the
// first character that cannot continue the number. `consumed`, when given, receives the
// number of characters used; it is 0 when no digit was found (and the result is 0).

// wcstol: 32-bit `long` as on Windows. Base 0 takes "0x" as hex and a leading 0 as octal;
// base 16 accepts an optional "0x". Out of range clamps to INT32_MIN / INT32_MAX.
std::int32_t WideToLong(std::u16string_view text, std::size_t* consumed = nullptr, int base = 10);
// wcstoul: as WideToLong, unsigned; a '-' negates modulo 2^32; out of range gives UINT32_MAX.
std::uint32_t WideToULong(std::u16string_view text, std::size_t* consumed = nullptr, int base = 10);
// _wtoi64 / wcstoll: 64-bit, clamped.
std::int64_t WideToInt64(std::u16string_view text, std::size_t* consumed = nullptr, int base = 10);
// _wtol / _wtoi: decimal WideToLong.
std::int32_t WideAtol(std::u16string_view text);
// wcstod: digits, an optional fraction and an optional exponent; no hex, "inf" or "nan".
// Out of range gives +-HUGE_VAL or 0, as the run-time does.
double WideToDouble(std::u16string_view text, std::size_t* consumed = nullptr);
// _wtof: WideToDouble without the count.
double WideAtof(std::u16string_view text);

// --- Case ------------------------------------------------------------------------------------
// Simple one-to-one case mapping of Latin, Greek and Cyrillic letters (what _wcsicmp folds
// on the device); other characters map to themselves.
char16_t ToLowerWide(char16_t ch);
char16_t ToUpperWide(char16_t ch);
std::u16string ToLowerWide(std::u16string_view text);
std::u16string ToUpperWide(std::u16string_view text);
// _wcsicmp: <0, 0, >0 comparing the lower-case forms code unit by code unit.
int CompareNoCase(std::u16string_view a, std::u16string_view b);
bool EqualsNoCase(std::u16string_view a, std::u16string_view b);

// --- printf-style formatting -----------------------------------------------------------------
// One argument of FormatWide. Built implicitly from the argument types callers pass, so the
// formatter knows each argument's type and a mismatch cannot read the wrong memory.
class FormatArg {
 public:
  template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char16_t> &&
             !std::is_same_v<T, char>)
  FormatArg(T value) {
    if constexpr (std::is_signed_v<T>)
      value_ = static_cast<std::int64_t>(value);
    else
      value_ = static_cast<std::uint64_t>(value);
  }
  FormatArg(bool value) : value_(static_cast<std::int64_t>(value)) {}
  FormatArg(char16_t value) : value_(value) {}
  FormatArg(char value) : value_(static_cast<char16_t>(static_cast<unsigned char>(value))) {}
  FormatArg(double value) : value_(value) {}
  FormatArg(float value) : value_(static_cast<double>(value)) {}
  FormatArg(const char16_t* value) : value_(value ? std::u16string_view(value) : std::u16string_view(u"(null)")) {}
  FormatArg(std::u16string_view value) : value_(value) {}
  FormatArg(const std::u16string& value) : value_(std::u16string_view(value)) {}
  // Narrow texts are taken as UTF-8 (the %hs form and Linux-side names).
  FormatArg(const char* value) : value_(value ? std::string_view(value) : std::string_view("(null)")) {}
  FormatArg(std::string_view value) : value_(value) {}
  FormatArg(const std::string& value) : value_(std::string_view(value)) {}
  FormatArg(const void* value) : value_(value) {}

  using Value = std::variant<std::int64_t, std::uint64_t, double, char16_t, std::u16string_view,
                             std::string_view, const void*>;
  const Value& value() const { return value_; }

 private:
  Value value_;
};

// Formats like swprintf: flags "-+ #0", width and precision (also '*'), the length modifiers
// h, l, ll, I64 (accepted and ignored: the argument's own type decides), and the conversions
// d i u o x X c s S e E f g G p %. %s and %S take any text argument; %c a character or code.
// A numeric conversion given a text, or a missing argument, yields an empty field rather than
// undefined behaviour.
std::u16string FormatWideArgs(std::u16string_view format, const std::vector<FormatArg>& args);

template <typename... Args>
std::u16string FormatWide(std::u16string_view format, const Args&... args) {
  return FormatWideArgs(format, std::vector<FormatArg>{FormatArg(args)...});
}

}  // namespace zorvik
