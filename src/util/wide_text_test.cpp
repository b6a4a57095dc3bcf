/*
 * Checks the text helpers mostly through tables of inputs and expected results, one test per group
 * of functions. The parser tables check the value and the number of characters used together,
 * since either can be right while the other is wrong. The formatting rows run the formatter while
 * the table is being built and compare the finished strings afterwards. Each test makes its own
 * data, so they can run in any order.
 */
#include "util/wide_text.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>

namespace zorvik {
namespace {

TEST(WideTextUtf, RoundTripsAllPlanes) {
  // One character for each UTF-8 length from one to four bytes, the last of them a surrogate pair
  // in UTF-16, with a closing z to show that decoding picks up again after it.
  const std::u16string text = u"A\u00e9\u20ac\U0001F600z";
  const std::string utf8 = Utf16ToUtf8(text);
  EXPECT_EQ(utf8, "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z");
  EXPECT_EQ(Utf8ToUtf16(utf8), text);
}

// Each row yields exactly one replacement character, which pins down how far the decoder skips
// after an error. The literals are split, as in "\xFF" "b", because b is a hex digit and would
// otherwise be read as part of the escape.
TEST(WideTextUtf, BadInputBecomesReplacementCharacters) {
  struct Case {
    std::string in;
    std::u16string out;
  } cases[] = {
      {"a\xFF" "b", u"a\uFFFDb"},             // byte that never starts a sequence
      {"a\xC3", u"a\uFFFD"},                   // truncated at the end
      {"\xC3" "b", u"\uFFFDb"},                // continuation missing, next byte kept
      {"\xC0\xAF", u"\uFFFD"},                 // overlong form
      {"\xED\xA0\x80", u"\uFFFD"},             // encoded surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(Utf8ToUtf16(c.in), c.out) << c.in;
  // A high surrogate followed by an ordinary letter: the letter must survive and not be taken as
  // the second half.
  EXPECT_EQ(Utf16ToUtf8(u"x\xD800y"), "x\xEF\xBF\xBDy");  // lone surrogate
}

TEST(WideTextCp1252, MapsTheHighRangeBothWays) {
  EXPECT_EQ(Cp1252ToChar16(0x80), u'\u20AC');
  EXPECT_EQ(Cp1252ToChar16(0x9F), u'\u0178');
  EXPECT_EQ(Cp1252ToChar16(0x81), u'\u0081');  // undefined bytes keep their value
  EXPECT_EQ(Cp1252ToChar16(0xE9), u'\u00E9');
  // The counter is an int because an unsigned char would never reach 256. The loop covers the
  // undefined bytes too, which come back only because the table lists them.
  for (int byte = 0; byte < 256; ++byte)
    EXPECT_EQ(Char16ToCp1252(Cp1252ToChar16(static_cast<unsigned char>(byte))), byte) << byte;
  EXPECT_EQ(Char16ToCp1252(u'\u4E2D'), '?');
  // Table lookup, plain copy and the '?' fallback in one text; each unit gives one byte.
  EXPECT_EQ(Utf16ToCp1252(u"\u20ACx\u4E2D"), "\x80x?");
  EXPECT_EQ(Cp1252ToUtf16("\x80x"), u"\u20ACx");
}

// The rows cover where a number starts, where it stops and how it clamps. "-" and "- 5" use 0
// characters although a sign was read, and the thirty-digit row overflows even 64 bits yet must
// count all its digits.
TEST(WideTextParse, LongFollowsTheRuntimeRules) {
  struct Case {
    std::u16string in;
    int base;
    std::int32_t value;
    std::size_t consumed;
  } cases[] = {
      {u"42", 10, 42, 2},
      {u"  \t-17abc", 10, -17, 6},
      {u"+8", 10, 8, 2},
      {u"", 10, 0, 0},
      {u"abc", 10, 0, 0},
      {u"-", 10, 0, 0},
      {u"- 5", 10, 0, 0},
      {u"0x1F", 16, 31, 4},
      {u"1F", 16, 31, 2},
      {u"0x1F", 0, 31, 4},
      {u"017", 0, 15, 3},
      {u"0x", 16, 0, 1},  // the "0" parses, the lone x stops it
      {u"0xZ", 0, 0, 1},
      {u"99999999999", 10, INT32_MAX, 11},
      {u"-99999999999", 10, INT32_MIN, 12},
      {u"-2147483648", 10, INT32_MIN, 11},
      {u"2147483648", 10, INT32_MAX, 10},
      {u"123456789012345678901234567890", 10, INT32_MAX, 30},
      {u"12", 1, 0, 0},  // invalid base
  };
  for (const auto& c : cases) {
    // A value no row expects, so a parser that failed to write the count would be noticed.
    std::size_t consumed = 99;
    EXPECT_EQ(WideToLong(c.in, &consumed, c.base), c.value) << Utf16ToUtf8(c.in);
    EXPECT_EQ(consumed, c.consumed) << Utf16ToUtf8(c.in);
  }
  EXPECT_EQ(WideAtol(u" 12.9"), 12);
  // The two ends of the 64-bit range: the first fits exactly, the second is one too many and is
  // clamped.
  EXPECT_EQ(WideToInt64(u"-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(WideToInt64(u"9223372036854775808"), INT64_MAX);
  EXPECT_EQ(WideToULong(u"4294967295"), 4294967295u);
  EXPECT_EQ(WideToULong(u"4294967296"), 4294967295u);
  // Not a clamp but a wrap: 0 - 1 modulo 2^32 happens to give the same number as the overflow row
  // above.
  EXPECT_EQ(WideToULong(u"-1"), 4294967295u);
}

// "1e" and "1e+" must stop before the exponent letter and use one character. "0x10" reads as the
// single zero, since there is no hex form here.
TEST(WideTextParse, DoubleFollowsTheRuntimeRules) {
  struct Case {
    std::u16string in;
    double value;
    std::size_t consumed;
  } cases[] = {
      {u"3.25", 3.25, 4},   {u"  -1.5e2x", -150.0, 8}, {u".5", 0.5, 2},     {u"5.", 5.0, 2},
      {u"1e", 1.0, 1},      {u"1e+", 1.0, 1},          {u"2E-1", 0.2, 4},    {u".", 0.0, 0},
      {u"abc", 0.0, 0},     {u"inf", 0.0, 0},          {u"nan", 0.0, 0},     {u"0x10", 0.0, 1},
      {u"+7", 7.0, 2},      {u"", 0.0, 0},
  };
  for (const auto& c : cases) {
    std::size_t consumed = 99;
    EXPECT_DOUBLE_EQ(WideToDouble(c.in, &consumed), c.value) << Utf16ToUtf8(c.in);
    EXPECT_EQ(consumed, c.consumed) << Utf16ToUtf8(c.in);
  }
  // The exponents lie far beyond what a double can hold, so these reach the out-of-range branch
  // and not ordinary rounding.
  EXPECT_EQ(WideAtof(u"1e999"), HUGE_VAL);
  EXPECT_EQ(WideAtof(u"-1e999"), -HUGE_VAL);
  EXPECT_EQ(WideAtof(u"1e-999"), 0.0);
}

// The pairs touch a different mapping rule each: ASCII, Latin-1, Cyrillic, and U+0178, whose lower
// case is U+00FF. The ordering checks test the sign alone, as the size of the difference is not
// promised.
TEST(WideTextCase, ComparesWithoutRegardToCase) {
  EXPECT_EQ(CompareNoCase(u"Alarm001.ALR", u"alarm001.alr"), 0);
  EXPECT_TRUE(EqualsNoCase(u"\u00C9T\u00C9", u"\u00E9t\u00E9"));
  EXPECT_TRUE(EqualsNoCase(u"\u041C\u0418\u0420", u"\u043C\u0438\u0440"));
  EXPECT_TRUE(EqualsNoCase(u"\u0152\u0178", u"\u0153\u00FF"));
  EXPECT_FALSE(EqualsNoCase(u"abc", u"abcd"));
  EXPECT_LT(CompareNoCase(u"abc", u"ABD"), 0);
  EXPECT_GT(CompareNoCase(u"b", u"A"), 0);
  EXPECT_LT(CompareNoCase(u"ab", u"ABC"), 0);
  // U+00F7 lies inside the Latin-1 lower-case range, so without its exception it would turn into
  // U+00D7.
  EXPECT_EQ(ToUpperWide(u"section \u00DF\u00F7"), u"SECTION \u00DF\u00F7");  // no one-to-one upper
  // One letter from a run where upper case is even (U+0100) and two from runs where it is odd
  // (U+0139, U+017D).
  EXPECT_EQ(ToLowerWide(u"\u0100\u0139\u017D"), u"\u0101\u013A\u017E");
}

// "%.*f" with 1 and 2.25 expects 2.2: the value is exactly halfway and the C library rounds it to
// the even digit. The rows with wrong or missing arguments show that the text around an empty
// field is kept.
TEST(WideTextFormat, FormatsLikeSwprintf) {
  struct Case {
    std::u16string out;
    std::u16string expected;
  } cases[] = {
      {FormatWide(u"Dump\\%s%03d.DRV", u"MODBU", 7), u"Dump\\MODBU007.DRV"},
      {FormatWide(u"%d|%5d|%-5d|%05d", -3, 42, 42, 42), u"-3|   42|42   |00042"},
      {FormatWide(u"%u %x %X %o %#x", 4000000000u, 255, 255, 8, 255), u"4000000000 ff FF 10 0xff"},
      {FormatWide(u"%ld %I64d %lld %hd", 1L, std::int64_t{-5}, 6LL, short{7}), u"1 -5 6 7"},
      {FormatWide(u"%.2f %e %g %8.3f", 3.14159, 1500.0, 0.5, -2.0), u"3.14 1.500000e+03 0.5   -2.000"},
      {FormatWide(u"[%s|%10s|%-4s|%.2s]", u"ab", u"right", u"l", u"cut"), u"[ab|     right|l   |cu]"},
      {FormatWide(u"%S and %hs", std::string("narrow"), "utf8 \xC3\xA9"), u"narrow and utf8 \u00E9"},
      {FormatWide(u"%c%c%c", u'x', 'y', 0x20AC), u"xy\u20AC"},
      {FormatWide(u"%*d|%.*f", 4, 9, 1, 2.25), u"   9|2.2"},
      {FormatWide(u"100%%"), u"100%"},
      {FormatWide(u"%d %s", u"text", 5), u" "},     // mismatched types give empty fields
      {FormatWide(u"%d and %d", 1), u"1 and "},      // missing argument
      {FormatWide(u"%s", static_cast<const char16_t*>(nullptr)), u"(null)"},
      {FormatWide(u"%f", 3), u"3.000000"},           // an integer given to a real conversion
      {FormatWide(u"end%"), u"end"},
  };
  // Both sides are turned into UTF-8 so that a failure prints as readable text.
  for (const auto& c : cases) EXPECT_EQ(Utf16ToUtf8(c.out), Utf16ToUtf8(c.expected));
}

TEST(WideTextFormat, HugeWidthsAndPrecisionsAreHeldWithoutOverflow) {
  // Only an upper bound, because the number buffer cuts the field before the width limit is
  // reached; the text rows below do reach 4096 exactly.
  EXPECT_LE(FormatWide(u"%99999999999d", 1).size(), 4096u);
  EXPECT_EQ(FormatWide(u"%999999999s", u"a").size(), 4096u);
  EXPECT_EQ(FormatWide(u"%.99999999999999s", u"abc"), u"abc");
  // INT_MIN is written as a subtraction because 2147483648 does not fit an int. It asks for left
  // alignment with a width that cannot be negated.
  EXPECT_EQ(FormatWide(u"%*s", -2147483647 - 1, u"a").size(), 4096u);
}

TEST(WideTextLength, CountsToTheTerminator) {
  EXPECT_EQ(WideLength(nullptr), 0u);
  EXPECT_EQ(WideLength(u""), 0u);
  EXPECT_EQ(WideLength(u"abc"), 3u);
}

TEST(WideTextCopy, CopiesIntoACallersBufferAndAlwaysTerminates) {
  // Filled with x and not zeros, so a missing terminator would show up in the string comparison.
  char16_t buffer[4] = {u'x', u'x', u'x', u'x'};
  EXPECT_EQ(CopyToBuffer(u"abcdef", buffer, 4), 3);
  EXPECT_EQ(std::u16string(buffer), u"abc");
  EXPECT_EQ(CopyToBuffer(u"ab", buffer, 4), 2);
  EXPECT_EQ(std::u16string(buffer), u"ab");
  EXPECT_EQ(CopyToBuffer(u"ab", buffer, 1), 0);
  EXPECT_EQ(buffer[0], u'\0');
  // Puts back a visible mark, since the call before left a terminator there; it must still stand
  // after the refused copy.
  buffer[0] = u'x';
  EXPECT_EQ(CopyToBuffer(u"ab", buffer, 0), -1);
  EXPECT_EQ(buffer[0], u'x');
  EXPECT_EQ(CopyToBuffer(u"ab", nullptr, 4), -1);
}

}  // namespace
}  // namespace zorvik
