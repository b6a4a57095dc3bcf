/*
 * Compiles and runs expression texts against the tags the fixture sets up, then checks the type,
 * text, quality, status and log lines that come out. Most tests walk a table of cases, with a
 * trace naming the expression that failed. The expected numbers rest on the fixture's values, such
 * as Tank1 = 2.5, Idx = 2, Tank[2] = 20 and Tank[3] = 30, so changing those values changes the
 * results here. Other tests work on the compiled bytes themselves: copied, cut short, damaged or
 * listed for their tags.
 */
#include "platform/expr/expression_engine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "platform/expr/expression_functions.h"
#include "platform/expr/expression_test_fixture.h"

namespace zorvik {
namespace {

// MathValue keeps its type as a plain 32-bit integer, so the tag types are converted once here for
// the tables.
constexpr std::int32_t kInt = static_cast<std::int32_t>(TagType::Integer);
constexpr std::int32_t kReal = static_cast<std::int32_t>(TagType::Real);
constexpr std::int32_t kText = static_cast<std::int32_t>(TagType::String);

// The type is checked beside the text because the text alone can't tell a real from an integer: 8
// / 2 is the real 4 but prints as "4".
struct ValueCase {
  std::u16string_view expression;
  std::int32_t type;
  std::u16string_view text;
};

// The names in the expressions resolve to the fixture's tags: with Idx = 2, Tank[Idx + 1] is
// Tank[3] and gives 30, and @Holder reads the tag whose name Holder contains, also Tank[3].
TEST_F(ExpressionTest, ExpressionsGiveTheirValues) {
  // Rules that are easy to break: division gives a real even when it comes out even, and an
  // integer sum beyond 32 bits becomes a real. Sums run from the left, so "Tank" + 1 + 2 is
  // "Tank12" but 1 + 2 + "x" is "3x". NOT takes in a whole comparison but binds tighter than AND,
  // and | binds tighter than =. Max returns the winning argument with its own type, and If does
  // not run the branch it skips, so 1 / 0 there is harmless.
  const ValueCase cases[] = {
      // Precedence and associativity.
      {u"1 + 2 * 3", kInt, u"7"},
      {u"(1 + 2) * 3", kInt, u"9"},
      {u"10 - 4 - 3", kInt, u"3"},
      {u"2 * 3 % 4", kInt, u"2"},
      {u"7 / 2", kReal, u"3.5"},
      {u"8 / 2", kReal, u"4"},
      {u"7 % 3", kInt, u"1"},
      {u"7.5 % 2", kReal, u"1.5"},
      {u"-2 * 3", kInt, u"-6"},
      {u"- -2", kInt, u"2"},
      {u"-(1 + 2)", kInt, u"-3"},
      {u"2147483647 + 1", kReal, u"2147483648"},
      {u"1.5e3 + .5", kReal, u"1500.5"},
      {u"1 + 2 = 3", kInt, u"1"},
      {u"1 < 2 AND 2 < 1", kInt, u"0"},
      {u"1 < 2 or 2 < 1", kInt, u"1"},
      {u"0 OR 1 AND 0", kInt, u"0"},
      {u"NOT 1 = 2", kInt, u"1"},
      {u"NOT 0 AND 0", kInt, u"0"},
      {u"5 AND 7", kInt, u"1"},
      {u"6 & 3", kInt, u"2"},
      {u"6 | 3", kInt, u"7"},
      {u"6 ^ 3", kInt, u"5"},
      {u"~0", kInt, u"-1"},
      {u"1 | 2 = 3", kInt, u"1"},
      {u"3 <> 4", kInt, u"1"},
      {u"3 >= 3", kInt, u"1"},
      {u"3 <= 2", kInt, u"0"},
      {u"3 > 2.5", kInt, u"1"},
      // Texts.
      {u"\"a\" + \"b\"", kText, u"ab"},
      {u"\"Level: \" + 1.5", kText, u"Level: 1.5"},
      {u"\"Tank\" + 1 + 2", kText, u"Tank12"},
      {u"1 + 2 + \"x\"", kText, u"3x"},
      {u"\"abc\" < \"abd\"", kInt, u"1"},
      {u"\"10\" * 2", kReal, u"20"},
      {u"\"\\Windows\\temp\\\"", kText, u"\\Windows\\temp\\"},
      {u"\"say \"\"hi\"\"\"", kText, u"say \"hi\""},
      // Tag references.
      {u"Tank1", kReal, u"2.5"},
      {u"tank1 * 2", kReal, u"5"},
      {u"Tank2 * 2", kInt, u"8"},
      {u"Tank[3]", kReal, u"30"},
      {u"Tank[Idx + 1]", kReal, u"30"},
      {u"Tank[4 - Idx]", kReal, u"20"},
      {u"Pumps[2].Speed / 1000", kReal, u"1.5"},
      {u"Pumps[Idx].Name", kText, u"P2"},
      {u"Label + \"!\"", kText, u"Tank farm!"},
      {u"@Holder", kReal, u"30"},
      {u"Level->Quality", kInt, u"192"},
      {u"Level->24", kInt, u"192"},
      {u"Flag = 0", kInt, u"1"},
      // Functions.
      {u"Abs(-3)", kInt, u"3"},
      {u"abs(-2.5)", kReal, u"2.5"},
      {u"Round(2.5)", kInt, u"3"},
      {u"Round(3.14159, 2)", kReal, u"3.14"},
      {u"Trunc(-2.7)", kInt, u"-2"},
      {u"Pow(2, 10)", kReal, u"1024"},
      {u"Sqrt(16)", kReal, u"4"},
      {u"Min(3, 1, 2)", kInt, u"1"},
      {u"Max(3, 1.5, Tank1)", kInt, u"3"},
      {u"Str(3.14159, 2)", kText, u"3.14"},
      {u"Str(42) + \"\"", kText, u"42"},
      {u"Num(\"12.5 kg\")", kReal, u"12.5"},
      {u"Len(\"abc\")", kInt, u"3"},
      {u"Left(\"abcdef\", 2)", kText, u"ab"},
      {u"Right(\"abcdef\", 2)", kText, u"ef"},
      {u"Mid(\"abcdef\", 2, 3)", kText, u"bcd"},
      {u"Mid(\"abcdef\", 4)", kText, u"def"},
      {u"Mid(\"abc\", 5)", kText, u""},
      {u"Upper(\"abc\")", kText, u"ABC"},
      {u"LOWER(\"ABC\")", kText, u"abc"},
      {u"StrFind(\"hello\", \"ll\")", kInt, u"3"},
      {u"StrFind(\"hello\", \"z\")", kInt, u"0"},
      {u"Format(\"%.2f\", 3.14159)", kText, u"3.14"},
      {u"Format(\"%.0f\", Tank1 * 3)", kText, u"8"},
      {u"Format(\"%H\", 255)", kText, u"FF"},
      {u"Format(\"%5d\", 42)", kText, u"   42"},
      {u"Format(\"%s%%\", 50)", kText, u"50%"},
      {u"If(Tank1 > 2, \"high\", \"low\")", kText, u"high"},
      {u"If(0, 1 / 0, 2)", kInt, u"2"},
      {u"GetTagValue(\"Tank[\" + Str(Idx) + \"]\")", kReal, u"20"},
      {u"GetTagValue(\"Pumps[2].Name\")", kText, u"P2"},
      {u"", kInt, u"0"},
  };
  for (const ValueCase& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.expression));
    const RunResult result = Run(c.expression);
    // The two codes have opposite senses, as in MTCompile and MTExecute: 0 means that it compiled,
    // 1 that it ran.
    EXPECT_EQ(result.compiled, 0);
    EXPECT_EQ(result.ran, 1);
    EXPECT_EQ(result.type, c.type);
    EXPECT_EQ(Utf16ToUtf8(result.text), Utf16ToUtf8(c.text));
    EXPECT_EQ(result.value.status, 0u);
  }
}

TEST_F(ExpressionTest, ResultsConvertAndCarryTheWorstQuality) {
  // 2.5 * 3 = 7.5, which MTGetInteger cuts to 7 instead of rounding it to 8.
  RunResult real = Run(u"Tank1 * 3");
  EXPECT_EQ(MTGetInteger(real.value), 7);
  EXPECT_DOUBLE_EQ(MTGetReal(real.value), 7.5);
  RunResult text = Run(u"\"12.75\"");
  EXPECT_EQ(MTGetInteger(text.value), 12);
  EXPECT_DOUBLE_EQ(MTGetReal(text.value), 12.75);
  // Room for three characters and the terminator, so "abcdef" comes back as "abc" with a count of
  // 3.
  char16_t small[4];
  EXPECT_EQ(MTGetString(small, Run(u"\"abcdef\"").value, 4), 3);
  EXPECT_EQ(std::u16string(small), u"abc");

  // Level drops to quality 64 while Tank1 stays good, so their sum must report 64. A constant does
  // not lower the quality, as Tank1 + 1 shows.
  ASSERT_EQ(CVSetQuality(Key(u"Level"), 64, -1), 1);
  EXPECT_EQ(Run(u"Tank1 + Level").value.quality, 64u);
  EXPECT_EQ(Run(u"Tank1 + 1").value.quality, kQualityGood);
  // A lone tag reference names its tag.
  EXPECT_EQ(Run(u"Tank[3]").value.tag, Key(u"Tank[3]"));
}

// The steps build on each other: the 5 written to Count is read by the next expression to make
// "new 5", and it must survive the last one. A value the tag cannot take gives the integer 0 as
// the function's result and leaves the tag as it was. The name given as text may itself hold a
// computed index: Tank[Idx] writes Tank[2].
TEST_F(ExpressionTest, SetTagValueWritesOnBehalfOfTheTask) {
  EXPECT_EQ(Run(u"SetTagValue(\"Count\", 5)").text, u"1");
  EXPECT_EQ(CVReadInt(Key(u"Count")), 5);
  EXPECT_EQ(Run(u"SetTagValue(\"Label\", \"new \" + Str(Count))").text, u"1");
  EXPECT_EQ(ReadText(u"Label"), u"new 5");
  EXPECT_EQ(Run(u"SetTagValue(\"Tank[Idx]\", 2.25)").text, u"1");
  EXPECT_EQ(ReadText(u"Tank[2]"), u"2.25");
  EXPECT_EQ(Run(u"SetTagValue(\"Count\", \"not a number\")").text, u"0");
  EXPECT_EQ(CVReadInt(Key(u"Count")), 5);
}

TEST_F(ExpressionTest, RandAndTimeFunctions) {
  // Several draws, because the bounds are the only thing that can be checked: 0 is allowed, 1 is
  // not.
  for (int i = 0; i < 20; ++i) {
    const double r = MTGetReal(Run(u"Rand()").value);
    EXPECT_GE(r, 0.0);
    EXPECT_LT(r, 1.0);
  }
  // The clock's value can't be predicted, so each text is checked by reading it back; the reader
  // takes the date, the time of day or both.
  FileTime parsed;
  for (std::u16string_view call : {u"Now()", u"Date()", u"Time()"}) {
    SCOPED_TRACE(Utf16ToUtf8(call));
    const std::u16string text = Run(call).text;
    EXPECT_EQ(CVGetLocalFileTimeFromStr(text, parsed), 1) << Utf16ToUtf8(text);
  }
  // "MM/DD/YYYY" has 10 characters and "hh:mm:ss" has 8; with the space between them that makes
  // 19.
  EXPECT_EQ(Run(u"Len(Now())").text, u"19");
}

// The position is 1-based and is repeated inside the message, so a change to either has to be made
// in both.
struct ErrorCase {
  std::u16string_view expression;
  int position;
  std::u16string_view message;
};

TEST_F(ExpressionTest, CompileErrorsNameThePositionAndToken) {
  // A syntax error points at the token that does not fit, and a missing one at the place after the
  // last character: "(1 + 2" has six characters, so the error stands at 7. Errors about a name
  // point at its first character, even when the index or the argument count is what is wrong. A
  // constant index is checked while compiling, so Tank[9] fails here, whereas a computed index can
  // fail only in a run.
  const ErrorCase cases[] = {
      {u"1 + * 2", 5, u"syntax error at position 5: unexpected '*'"},
      {u"(1 + 2", 7, u"syntax error at position 7: unexpected end of the expression (')' expected)"},
      {u"1 + 2)", 6, u"syntax error at position 6: unexpected ')'"},
      {u"1 2", 3, u"syntax error at position 3: unexpected '2'"},
      {u"1 $ 2", 3, u"syntax error at position 3: unexpected '$'"},
      {u"Len(\"abc)", 5, u"syntax error at position 5: text without its closing quote"},
      {u"Max(1 2)", 7, u"syntax error at position 7: unexpected '2' (',' or ')' expected)"},
      {u"Foo(1)", 1, u"unknown function 'Foo' at position 1"},
      {u"2 * Nope + 1", 5, u"unknown tag 'Nope' at position 5"},
      {u"Tank[9]", 1, u"unknown tag 'Tank[9]' at position 1"},
      {u"Pumps[1].Speedy", 1, u"unknown tag 'Pumps[1].Speedy' at position 1"},
      {u"Pow(1)", 1, u"wrong argument count for 'Pow' at position 1: 2 expected, 1 given"},
      {u"Mid(\"a\")", 1, u"wrong argument count for 'Mid' at position 1: 2 to 3 expected, 1 given"},
      {u"If(1, 2)", 1, u"wrong argument count for 'If' at position 1: 3 expected"},
      {u"Pumps[1]", 1, u"'Pumps[1]' at position 1 is a class tag: name one of its members"},
      {u"Level[Idx]", 1, u"'Level' at position 1 is not an array"},
      {u"Level->7", 1, u"field 7 of 'Level->7' at position 1 cannot be read"},
      {u"@3", 2, u"syntax error at position 2: unexpected '3' (a tag name expected)"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.expression));
    const CompileResult result = CompileExpression(c.expression);
    // An assertion and not an expectation, because the lines below read through the optional.
    ASSERT_TRUE(result.error);
    EXPECT_TRUE(result.code.empty());
    EXPECT_EQ(result.error->position, c.position);
    EXPECT_EQ(Utf16ToUtf8(result.error->message), Utf16ToUtf8(c.message));
  }
}

// Nesting has to end in a compile error before recursion can use up the stack. The first text is
// bare parentheses; the second leaves a left operand waiting at each level, growing from 1 to 1 +
// (1), then 1 + (1 + (1)), and so on for 80 rounds.
TEST_F(ExpressionTest, TooDeepNestingFailsCleanly) {
  const std::u16string parentheses = std::u16string(150, u'(') + u"1" + std::u16string(150, u')');
  EXPECT_NE(CompileExpression(parentheses).error->message.find(u"nested too deeply"), std::u16string::npos);
  std::u16string sums = u"1";
  for (int i = 0; i < 80; ++i) sums = u"1 + (" + sums + u")";
  EXPECT_NE(CompileExpression(sums).error->message.find(u"nested too deeply"), std::u16string::npos);
}

// `log` needs to be only a part of the line, so some cases give the full text with group and row
// and others just the reason.
struct RunErrorCase {
  std::u16string_view expression;
  ExprStatus status;
  std::u16string_view log;
};

TEST_F(ExpressionTest, RunErrorsGiveNoValueAndOneLogLine) {
  // With Holder naming a tag that does not exist, @Holder still compiles, because the name is
  // looked up only when the block runs.
  Write(u"Holder", u"Nope");
  // With Idx = 2 the computed operands become 5 % 0, Tank[20] and Tank[-3]. Each of these
  // compiles; only the run can find the error.
  const RunErrorCase cases[] = {
      {u"Tank1 / 0", ExprStatus::DivisionByZero, u"Expression error (group 2, row 3): division by zero"},
      {u"5 % (Idx - 2)", ExprStatus::DivisionByZero, u"division by zero"},
      {u"@Holder", ExprStatus::UnknownTag, u"Expression error (group 2, row 3): unknown tag 'Nope'"},
      {u"Tank[Idx * 10]", ExprStatus::UnknownTag, u"cannot read"},
      {u"Tank[Idx - 5]", ExprStatus::UnknownTag, u"index -3 of Tank is outside the array"},
      {u"Sqrt(-4)", ExprStatus::FunctionError, u"Expression error (group 2, row 3): Sqrt: negative argument -4"},
      {u"GetTagValue(\"Nope\")", ExprStatus::FunctionError, u"GetTagValue: unknown tag 'Nope'"},
      {u"Mid(\"abc\", 0)", ExprStatus::FunctionError, u"Mid: the start 0 is below 1"},
      {u"Format(\"%d %d\", 1)", ExprStatus::FunctionError, u"Format: the format takes one value"},
  };
  for (const RunErrorCase& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.expression));
    // A new capture for each case, so a line logged by an earlier expression cannot satisfy a
    // later check.
    LogCapture log;
    const RunResult result = Run(c.expression, 2, 3);
    EXPECT_EQ(result.compiled, 0);
    EXPECT_EQ(result.ran, 0);
    EXPECT_EQ(result.type, kNoValue);
    EXPECT_EQ(result.value.quality, 0u);
    EXPECT_EQ(result.value.status, static_cast<std::uint32_t>(c.status));
    EXPECT_EQ(MTGetInteger(result.value), 0);
    EXPECT_EQ(result.text, u"");
    // The last captured line is printed on a mismatch; the empty check comes first because back()
    // needs at least one line.
    EXPECT_TRUE(log.Contains(c.log)) << (log.Lines().empty() ? "" : Utf16ToUtf8(log.Lines().back()));
  }
}

TEST_F(ExpressionTest, CompiledBlockRoundTripsThroughABufferByItsLength) {
  std::vector<std::uint8_t> work(8192, 0xAA);
  ASSERT_EQ(MTCompile(u"Tank1 * 2 + Pumps[Idx].Speed + Len(Label)", work.data(), 8192, 1), 0);
  const int length = CompiledLength(work.data());
  ASSERT_GT(length, kEmptyCodeSize);
  // Stored and read back as a compiled file does: by the length word, into a fresh block.
  std::vector<std::uint8_t> stored(work.begin(), work.begin() + length);
  // The first buffer is overwritten before the run, so the copy can succeed only if the block
  // keeps no pointer into the memory it was compiled in.
  std::fill(work.begin(), work.end(), 0x55);
  std::vector<std::uint8_t> loaded(static_cast<std::size_t>(length));
  std::memcpy(loaded.data(), stored.data(), stored.size());
  MathValue value;
  ASSERT_EQ(MTExecute(loaded.data(), value), 1);
  // Tank1 gives 2.5 * 2 = 5, Pumps[2].Speed is 1500 and Label, "Tank farm", has 9 characters: 1514
  // in all.
  EXPECT_DOUBLE_EQ(MTGetReal(value), 2.5 * 2 + 1500 + 9);
}

struct FormCase {
  const char16_t* text;
  int failed;
  int position;
};

TEST_F(ExpressionTest, EmptyAndFailedCompilationsLeaveTheEmptyForm) {
  // The length 4 as a 16-bit word with its low byte first, then the zero word.
  const std::uint8_t emptyForm[] = {4, 0, 0, 0};
  const FormCase cases[] = {{u"", 0, 0}, {u"   ", 0, 0}, {u"1 +", 1, 4}, {u"Nope", 1, 1}};
  for (const FormCase& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.text));
    std::vector<std::uint8_t> buffer(64, 0xAA);
    // Starts at a value no case expects, so the 0 of a success proves that MTCompile wrote it.
    int position = 99;
    EXPECT_EQ(MTCompile(c.text, buffer.data(), 64, 0, &position), c.failed);
    EXPECT_EQ(position, c.position);
    EXPECT_EQ(std::memcmp(buffer.data(), emptyForm, 4), 0);
    EXPECT_EQ(buffer[4], 0xAA);  // nothing beyond the block
  }
  MathValue value;
  EXPECT_EQ(MTExecute(emptyForm, value), 1);
  EXPECT_EQ(MTGetInteger(value), 0);
}

TEST_F(ExpressionTest, ABlockLargerThanTheBufferFailsCleanly) {
  LogCapture log;
  // Eleven tag references in one sum need more than 32 bytes. The text itself is correct, so the
  // error belongs to no character and the position is -1.
  std::u16string text = u"Tank1";
  for (int i = 0; i < 10; ++i) text += u" + Tank1";
  std::vector<std::uint8_t> buffer(32, 0xAA);
  int position = 0;
  EXPECT_EQ(MTCompile(text.c_str(), buffer.data(), 32, 0, &position), 1);
  EXPECT_EQ(position, -1);
  EXPECT_EQ(CompiledLength(buffer.data()), kEmptyCodeSize);
  EXPECT_TRUE(log.Contains(u"bytes, more than the buffer's 32"));
  EXPECT_EQ(MTCompile(text.c_str(), buffer.data(), 2, 0), 1);  // no room even for the empty form
  // The first byte is already 4 from the call before; the attempt with two bytes must leave it
  // that way.
  EXPECT_EQ(buffer[0], kEmptyCodeSize);

  // As char16_t the 40000 characters come to 80000 bytes, more than the 65535 that a block's
  // 16-bit length word can state.
  const std::u16string huge = u"Len(\"" + std::u16string(40000, u'x') + u"\")";
  const CompileResult result = CompileExpression(huge);
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->position, -1);
}

TEST_F(ExpressionTest, RunningDamagedBlocksNeverCrashes) {
  const CompileResult compiled =
      CompileExpression(u"If(Tank1 > 1 AND NOT Flag, Str(Tank[Idx]) + \"x\", @Holder) + Max(1, 2, 3)");
  ASSERT_FALSE(compiled.error);
  MathValue value;
  ASSERT_EQ(MTExecute(compiled.code.data(), value), 1);
  // The fixed seed makes the same damage in each run of the test, so a failing trial can be
  // repeated.
  std::mt19937 random(7);
  LogCapture quiet;
  // The changes, one to three per trial, fall after the first four bytes, so the length and format
  // words survive them and the damage reaches the code behind. Every fifth trial also replaces the
  // low length byte: for a block of 100 bytes, 4 + random() % 97 gives 4 to 100, which cuts the
  // block anywhere without pointing past its end.
  for (int trial = 0; trial < 3000; ++trial) {
    std::vector<std::uint8_t> damaged = compiled.code;
    const int changes = 1 + trial % 3;
    for (int i = 0; i < changes; ++i)
      damaged[kEmptyCodeSize + random() % (damaged.size() - kEmptyCodeSize)] = static_cast<std::uint8_t>(random());
    if (trial % 5 == 0) damaged[0] = static_cast<std::uint8_t>(kEmptyCodeSize + random() % (damaged.size() - 3));
    // The result is not checked, since a changed constant can still leave a block that runs.
    MTExecute(damaged.data(), value);
    TagAddressKey keys[8];
    int count = 0;
    MTListVars(damaged.data(), keys, 8, &count);
    EXPECT_LE(count, 8);
  }
  const std::uint8_t wrongFormat[] = {6, 0, 1, 2, 0, 0};
  EXPECT_EQ(MTExecute(wrongFormat, value), 0);
  EXPECT_EQ(value.status, static_cast<std::uint32_t>(ExprStatus::InvalidCode));
}

TEST_F(ExpressionTest, ListVarsGivesEachElementReadOnce) {
  const CompileResult compiled =
      CompileExpression(u"Tank1 + tank1 + Tank[Idx] + Len(@Holder) + Level->Quality + Level + Tank[2]");
  ASSERT_FALSE(compiled.error);
  TagAddressKey keys[8];
  int count = 0;
  ASSERT_EQ(MTListVars(compiled.code.data(), keys, 8, &count), 1);
  // The keys come in the order of first reading. tank1 is Tank1 again, Tank[Idx] lists only Idx
  // because its element is known only in a run, and @Holder lists Holder. Level->Quality is listed
  // as Level with its field cleared, so the plain Level after it adds nothing.
  const std::vector<TagAddressKey> expected = {Key(u"Tank1"), Key(u"Idx"), Key(u"Holder"), Key(u"Level"),
                                               Key(u"Tank[2]")};
  EXPECT_EQ(std::vector<TagAddressKey>(keys, keys + count), expected);
  // Five elements are read but only two fit, and the count gives the number stored, not the number
  // read.
  ASSERT_EQ(MTListVars(compiled.code.data(), keys, 2, &count), 1);
  EXPECT_EQ(count, 2);
  const std::uint8_t emptyForm[] = {4, 0, 0, 0};
  EXPECT_EQ(MTListVars(emptyForm, keys, 8, &count), 1);
  EXPECT_EQ(count, 0);
}

// Reads args[0] without checking the count, relying on the registration below, which sets both the
// least and the most arguments to 1.
bool Twice(ExprCall& call) {
  call.result = ExprValue::Real(call.args[0].AsReal() * 2);
  return true;
}

// A name differing only in case counts as taken, and an entry without a function is refused; both
// give -1. The call by the lowercase name computes 2.5 * 2 + 1 = 6.
TEST_F(ExpressionTest, RegisteredFunctionsAreCalledByNameWithoutRegardToCase) {
  // The registry lives as long as the process: each run of the test registers a new name.
  const std::u16string& name = test::UniqueFunctionName(u"TestTwice");
  ASSERT_GE(RegisterExpressionFunction({name, 1, 1, u"TestTwice(x): 2x", Twice}), 0);
  EXPECT_EQ(RegisterExpressionFunction({ToLowerWide(name), 1, 1, u"taken", Twice}), -1);
  EXPECT_EQ(RegisterExpressionFunction({u"TestNoFunction", 0, 0, u"", nullptr}), -1);
  EXPECT_EQ(Run(ToLowerWide(name) + u"(Tank1) + 1").text, u"6");
  EXPECT_EQ(FindExpressionFunction(u"sqrt"), FindExpressionFunction(u"Sqrt"));
  EXPECT_EQ(ExpressionFunctionAt(FindExpressionFunction(u"deleteolderfiles"))->name, u"DeleteOlderFiles");
}

struct HostileCase {
  std::u16string_view text;
  std::u16string_view logged;  // a part of the log line that refuses it
};

TEST_F(ExpressionTest, HostileExpressionsAreRefusedWithALogLine) {
  // The first four ask for a width or precision above 1024, some with more digits than an int can
  // hold, which must not wrap round to a small number. In the last, Holder contains
  // "Tank[@Holder]", so finding its index means reading Holder again, until
  // EvaluateIndexExpression refuses to go deeper.
  const HostileCase cases[] = {
      {u"Format(\"%99999999999d\", 1)", u"above 1024"},
      {u"Format(\"%999999999s\", \"a\")", u"above 1024"},
      {u"Format(\"%.99999999999999999999f\", 1.5)", u"above 1024"},
      {u"Format(\"%1025d\", 1)", u"above 1024"},
      {u"SetTagValue(\"Holder\", \"Tank[@Holder]\") + @Holder", u"'@Holder' nests tag names more than 8 deep"},
  };
  for (const HostileCase& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.text));
    Write(u"Holder", u"Tank[@Holder]");
    LogCapture log;
    const RunResult result = Run(c.text);
    EXPECT_EQ(result.compiled, 0);
    EXPECT_EQ(result.ran, 0);
    EXPECT_TRUE(log.Contains(c.logged)) << Utf16ToUtf8(log.Text());
  }
  // The limits themselves still format, and a name may nest a few levels on purpose.
  EXPECT_EQ(Run(u"Len(Format(\"%300d\", 7))").text, u"300");
  // Width and precision both stand exactly at 1024, the largest value accepted; 1025 is refused in
  // the table above.
  EXPECT_EQ(Run(u"Format(\"%1024.1024f\", 7)").ran, 1);
  EXPECT_EQ(Run(u"Format(\"%.3f|%-4d|\", 1.25)").ran, 0);  // two conversions: one value only
  // 1.250 takes five characters, so three zeros fill the width of eight.
  EXPECT_EQ(Run(u"Format(\"%08.3f\", 1.25)").text, u"0001.250");
  Write(u"Holder", u"Tank[3]");
  EXPECT_EQ(Run(u"@Holder").text, u"30");
  Write(u"Label", u"Tank[@Holder]");
  Write(u"Holder", u"Idx");
  // Holder now names Idx, so @Holder gives 2 and the expression reads Tank[2], which is 20.
  EXPECT_EQ(Run(u"Tank[@Holder] + 0").text, u"20");
}

}  // namespace
}  // namespace zorvik
