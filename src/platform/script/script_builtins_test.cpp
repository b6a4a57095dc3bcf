/*
 * Runs small scripts through the interpreter and compares their results, joined with & into one
 * text, so that one expected string checks several calls at once. The other tests query the lookup
 * table directly and check that bad arguments end in the right error code on the right source
 * line.
 */
#include "platform/script/script_builtins.h"

#include <gtest/gtest.h>

#include "platform/script/script_test_support.h"

namespace zorvik {
namespace {

TEST_F(ScriptInterpreterTest, BuiltInFunctions) {
  // Halves round to the even neighbour: CInt(2.5) gives 2, CInt(3.5) gives 4 and Round(2.5) gives
  // 2. Int goes down and Fix towards zero, so -1.5 becomes -2 and -1. InStr counts from 1 in the
  // whole text, also when given a start, and answers 0 when nothing is found.
  const LanguageCase cases[] = {
      {"texts", u"Result = Len(\"abc\") & Left(\"abcdef\", 2) & Right(\"abcdef\", 2) & Mid(\"abcdef\", 2, 3) & Mid(\"abc\", 2)",
       u"3abefbcdbc"},
      {"InStr", u"Result = InStr(\"abcabc\", \"ca\") & InStr(4, \"abcabc\", \"a\") & InStr(\"abc\", \"x\")", u"340"},
      {"case and Trim", u"Result = UCase(\"aB\") & LCase(\"Cd\") & \"[\" & Trim(\"  x y  \") & \"]\"", u"ABcd[x y]"},
      {"Replace Chr Asc", u"Result = Replace(\"a-b-c\", \"-\", \"+\") & Chr(65) & Asc(\"a\")", u"a+b+cA97"},
      {"conversions", u"Result = CStr(1.5) & CInt(2.5) & CInt(3.5) & CLng(\"7\") & CDbl(\"1.25\") & CBool(\"true\") & CBool(0)",
       u"1.5247" u"1.25TrueFalse"},
      {"IsNumeric", u"Result = IsNumeric(\"12.5\") & IsNumeric(\"x1\") & IsNumeric(3)", u"TrueFalseTrue"},
      {"numbers", u"Result = Abs(-3) & Sqr(16) & Int(-1.5) & Fix(-1.5) & Round(2.567, 2) & Round(2.5)", u"34-2-12.572"},
      {"Rnd lies in [0, 1)", u"Dim r\nr = Rnd()\nResult = (r >= 0) And (r < 1)", u"True"},
      {"time texts", u"Result = Len(Now) & Len(Date) & Len(Time)", u"19108"},
  };
  for (const LanguageCase& c : cases) EXPECT_EQ(Utf16ToUtf8(Result(Function(c.body))), Utf16ToUtf8(c.expected)) << c.what;
}

TEST(ScriptBuiltins, AreFoundByNameWithoutRegardToCase) {
  const int index = FindBuiltin(u"mId");
  // Ends the test on -1, which is no index for GetBuiltin.
  ASSERT_GE(index, 0);
  EXPECT_EQ(GetBuiltin(index).name, u"Mid");
  EXPECT_EQ(GetBuiltin(index).minArgs, 2);
  EXPECT_EQ(GetBuiltin(index).maxArgs, 3);
  EXPECT_EQ(FindBuiltin(u"MsgBox"), -1);
}

TEST_F(ScriptInterpreterTest, BuiltInsRefuseBadArguments) {
  const ErrorCase cases[] = {
      {"Mid from 0", u"Function Result()\nResult = Mid(\"abc\", 0)\nEnd Function", ScriptErrorCode::InvalidArgument, 2},
      {"Chr beyond 16 bits", u"Function Result()\nResult = Chr(70000)\nEnd Function", ScriptErrorCode::InvalidArgument, 2},
      {"Asc of nothing", u"Function Result()\nResult = Asc(\"\")\nEnd Function", ScriptErrorCode::InvalidArgument, 2},
      {"Sqr of a negative", u"Function Result()\nResult = Sqr(-1)\nEnd Function", ScriptErrorCode::InvalidArgument, 2},
      {"UBound of no array", u"Function Result()\nResult = UBound(1)\nEnd Function", ScriptErrorCode::TypeMismatch, 2},
      {"a text too long", u"Function Result()\nDim s, i\ns = \"ab\"\nFor i = 1 To 20\ns = Replace(s, \"a\", s)\nNext\nEnd Function",
       ScriptErrorCode::Overflow, 5},
      {"wrong argument count", u"Function Result()\nResult = Left(\"a\")\nEnd Function", ScriptErrorCode::WrongArgumentCount, 2},
  };
  ExpectErrors(cases, u"error");
}

}  // namespace
}  // namespace zorvik
