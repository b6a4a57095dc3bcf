/*
 * Runs small scripts through the real interpreter and checks the text, error or tag value that
 * comes out. Tables of cases cover operators, statements, text functions and run-time errors, with
 * the fixture's helpers doing the running. The tests of limits create an interpreter directly,
 * collect its errors through the handler and change a limit before a call, because what survives
 * from one run to the next is part of what they check. Expected line numbers count from the first
 * line of the whole source, so a line added to a script, or to the long text put before it, shifts
 * them.
 */
#include "platform/script/script_interpreter.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/corelib/corelib.h"
#include "platform/script/script_test_support.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

// A body leaves its value in Result and the value is compared as text, so a row checks the way a
// value is written (3.5, 1E+20) along with its amount.
TEST_F(ScriptInterpreterTest, OperatorsFollowThePrecedenceAndTypesOfTheLanguage) {
  const LanguageCase cases[] = {
      {"* before +", u"Result = 1 + 2 * 3", u"7"},
      {"^ left to right", u"Result = 2 ^ 3 ^ 2", u"64"},
      {"unary minus below ^", u"Result = -2 ^ 2", u"-4"},
      {"\\ Mod /", u"Result = 7 \\ 2 & \"|\" & 7 Mod 3 & \"|\" & 7 / 2", u"3|1|3.5"},
      {"Mod below \\", u"Result = 7 Mod 5 \\ 2", u"1"},
      {"& below +", u"Result = \"a\" & 1 + 2", u"a3"},
      {"integer widens to real", u"Result = 2147483647 + 1", u"2147483648"},
      {"product beyond 32 bits", u"Result = 65536 * -65536", u"-4294967296"},
      {"\\ of the lowest integer by -1", u"Result = (-2147483647 - 1) \\ -1 & \" \" & (-2147483647 - 1) Mod -1",
       u"2147483648 0"},
      {"True is -1", u"Result = True + 0", u"-1"},
      {"comparison gives Boolean", u"Result = (1 < 2) And (3 >= 3)", u"True"},
      {"Not of a number", u"Result = Not 0", u"-1"},
      {"Not below comparison", u"Result = Not 1 = 2", u"True"},
      {"Or Xor Eqv Imp", u"Result = (True Or False) & (True Xor True) & (False Eqv False) & (True Imp False)",
       u"TrueFalseTrueFalse"},
      {"bitwise And of numbers", u"Result = 12 And 10", u"8"},
      {"text + text joins", u"Result = \"ab\" + \"cd\"", u"abcd"},
      {"text number adds", u"Result = \"10\" + 5", u"15"},
      {"texts compare as texts", u"Result = (\"abc\" < \"abd\") & (\"b\" > \"abc\")", u"TrueTrue"},
      {"number and numeric text", u"Result = (10 = \"10.0\")", u"True"},
      {"empty is 0 and \"\"", u"Dim e\nResult = (e + 1) & \"[\" & e & \"]\"", u"1[]"},
      {"real formatting", u"Result = 0.1 + 0.2 & \" \" & 1E+20 & \" \" & 2.5E-3", u"0.3 1E+20 0.0025"},
  };
  // Both sides become UTF-8 so that a mismatch prints as readable text.
  for (const LanguageCase& c : cases) EXPECT_EQ(Utf16ToUtf8(Result(Function(c.body))), Utf16ToUtf8(c.expected)) << c.what;
}

// Loops append to a text as they turn, so the expected value shows the order and the number of
// turns as well as the end state.
TEST_F(ScriptInterpreterTest, StatementsRunAsTheLanguageDefinesThem) {
  // In the Select Case row v is 0, 3, 6, 9: 0 and 9 match no clause (H), 3 is in the list (L) and
  // 6 is the inclusive end of 4 To 6 (M), giving HLMH. In the one-line If, b = 3 after the colon
  // still belongs to the Else. Step -4 from 10 gives 10, 6, 2 and stops because -2 is below 1.
  // Exit For leaves the counter at 7, the value it had when the loop was left.
  const LanguageCase cases[] = {
      {"block If with ElseIf",
       u"Dim s, i\nFor i = 1 To 3\nIf i = 1 Then\ns = s & \"a\"\nElseIf i = 2 Then\ns = s & \"b\"\nElse\ns = s & \"c\"\nEnd If\nNext\nResult = s",
       u"abc"},
      {"one-line If with Else and colons", u"Dim a, b\nIf 0 Then a = 1 Else a = 2 : b = 3\nResult = a & b", u"23"},
      {"Select Case lists, To, Else",
       u"Dim s, v\nFor v = 0 To 9 Step 3\nSelect Case v\nCase 1, 2, 3\ns = s & \"L\"\nCase 4 To "
       u"6\ns = s & \"M\"\nCase Else\ns = s & \"H\"\nEnd Select\nNext\nResult = s",
       u"HLMH"},
      {"For with a negative Step", u"Dim s, i\nFor i = 10 To 1 Step -4\ns = s & i & \",\"\nNext i\nResult = s", u"10,6,2,"},
      {"For counting past the largest integer",
       u"Dim s, i\nFor i = 2147483646 To 2147483648\ns = s & i & \",\"\nNext\nResult = s",
       u"2147483646,2147483647,2147483648,"},
      {"For with a real Step", u"Dim s, x\nFor x = 0 To 1 Step 0.5\ns = s & x & \";\"\nNext\nResult = s", u"0;0.5;1;"},
      {"Do While and Exit Do", u"Dim n\nDo While True\nn = n + 1\nIf n = 5 Then Exit Do\nLoop\nResult = n", u"5"},
      {"Do Until", u"Dim n\nDo Until n >= 3\nn = n + 1\nLoop\nResult = n", u"3"},
      {"Do Loop While runs once", u"Dim n\nDo\nn = n + 1\nLoop While n < 0\nResult = n", u"1"},
      {"Do Loop Until", u"Dim n\nDo\nn = n + 2\nLoop Until n > 5\nResult = n", u"6"},
      {"While Wend", u"Dim n\nWhile n < 4\nn = n + 1\nWend\nResult = n", u"4"},
      {"Exit For", u"Dim i\nFor i = 1 To 100\nIf i = 7 Then Exit For\nNext\nResult = i", u"7"},
      {"fixed array and UBound", u"Dim a(3), i\nFor i = 0 To UBound(a)\na(i) = i * i\nNext\nResult = a(3) & \"/\" & UBound(a)",
       u"9/3"},
      {"Const", u"Const Limit = -5, Name = \"x\"\nResult = Limit & Name", u"-5x"},
      {"line continuation", u"Result = 1 + _\n   2", u"3"},
      {"Rem and ' comments", u"Rem a comment\nResult = 4 ' another", u"4"},
  };
  for (const LanguageCase& c : cases) EXPECT_EQ(Utf16ToUtf8(Result(Function(c.body))), Utf16ToUtf8(c.expected)) << c.what;
}

// One script covers the ways of passing an argument, recursion and a procedure that changes a
// global, with Option Explicit on so that its names must be declared.
TEST_F(ScriptInterpreterTest, ProceduresPassByReferenceOrValueAndRecurse) {
  // v starts at 3; both forms of calling Twice work on v itself and make it 12. Keep zeroes its
  // own copy, Plain v adds 1 because a parameter without ByVal is passed by reference, and Plain
  // (v) changes a copy, so v ends at 13. Fact(10) is 3628800, and total goes from the 1 set at the
  // top level to 2.
  EXPECT_EQ(Result(u"Option Explicit\n"
                   u"Dim total\n"
                   u"total = 1\n"
                   u"Sub Twice(ByRef x)\n  x = x * 2\nEnd Sub\n"
                   u"Sub Keep(ByVal x)\n  x = 0\nEnd Sub\n"
                   u"Sub Plain(x)\n  x = x + 1\nEnd Sub\n"
                   u"Function Fact(n)\n  If n <= 1 Then\n    Fact = 1\n    Exit Function\n  End If\n  Fact = n * Fact(n - 1)\nEnd Function\n"
                   u"Function Result()\n"
                   u"  Dim v, copy(1)\n"
                   u"  v = 3\n"
                   u"  Twice v\n"
                   u"  Call Twice(v)\n"
                   u"  Keep v\n"
                   u"  Plain v\n"
                   u"  Plain (v)\n"  // parentheses pass a copy
                   u"  Twice total\n"
                   u"  Result = v & \" \" & Fact(10) & \" \" & total\n"
                   u"End Function\n"),
            u"13 3628800 2");
}

// A task that listens for changes of Count lets the test see in whose name the script wrote, which
// the stored value alone would not show.
TEST_F(ScriptInterpreterTest, TagsAreReadAndWrittenInTheWritersName) {
  TaskMessage record;
  // The listener must be registered before the script runs, or the write to Count would leave no
  // message to look at.
  const int listener = CVTaskInit(u"LISTENER", 0, 1);
  CVMakeMessage(record, listener, 1024, 1, 0, 0, 0);
  ASSERT_EQ(CVPrepareEvent(1, Key(u"Count"), record, 0), 1);
  // The starting value is written with -1 as the writer, not kWriter. The script doubles 2.5 to
  // the 5 expected in Pumps[1].Speed.
  ASSERT_EQ(CVWriteDouble(Key(u"Tank[3]"), 2.5, -1), 1);
  // Pumps[1].Speed is reached by a name joined at run time, the other tags by literal names, so
  // both ways of resolving a tag are used. Label is built from the 7 just written to Count, which
  // shows that a script reads back its own writes.
  EXPECT_EQ(Result(Function(u"Dim n\n"
                            u"n = \"Pumps[\" & 1 & \"].Speed\"\n"
                            u"Tags(n) = Tags(\"Tank[3]\") * 2\n"
                            u"Tags(\"Count\") = 7\n"
                            u"Tags(\"Label\") = \"L\" & Tags(\"Count\")\n"
                            u"Tags(\"Pumps[0].Running\") = True\n"
                            u"Result = Tags(n) & Tags(\"Label\") & Tags(\"Pumps[0].Running\")")),
            u"5L7True");
  // Read through the tag library and not through the script, so that the value is known to have
  // reached the database.
  double speed = 0;
  CVReadDouble(Key(u"Pumps[1].Speed"), speed);
  EXPECT_EQ(speed, 5.0);
  EXPECT_EQ(CVReadInt(Key(u"Count")), 7);
  TaskMessage message;
  ASSERT_NE(CVGetMessage(message, listener), 0);
  EXPECT_EQ(message.sourceTask, kWriter);
  CVTaskEnd(listener);
}


TEST_F(ScriptInterpreterTest, RunTimeErrorsEndTheRunWithCodeAndLine) {
  // In the row whose index evaluation changes the array, F() sets a to 1 while a(F()) is being
  // worked out, so a must be looked at after its index has been evaluated. The row with the empty
  // For body shows that the turns of a loop count as statements even with nothing inside; the
  // error then carries the line of the For. The stray name under Option Explicit fails when its
  // statement runs, not when the program is created.
  const ErrorCase cases[] = {
      {"division by zero", u"Function Result()\nDim x\nx = 1 / 0\nEnd Function", ScriptErrorCode::DivisionByZero, 3},
      {"integer division by zero", u"Function Result()\nResult = 1 \\ 0\nEnd Function", ScriptErrorCode::DivisionByZero, 2},
      {"type mismatch", u"Function Result()\n\nResult = \"a\" * 2\nEnd Function", ScriptErrorCode::TypeMismatch, 3},
      {"index", u"Dim a(2)\nFunction Result()\nResult = a(3)\nEnd Function", ScriptErrorCode::IndexOutOfRange, 3},
      {"index whose evaluation makes the array a number",
       u"Dim a(2)\nFunction F()\na = 1\nF = 0\nEnd Function\nFunction Result()\nResult = a(F())\nEnd Function",
       ScriptErrorCode::TypeMismatch, 7},
      {"unknown tag by computed name", u"Function Result()\nResult = Tags(\"No\" & \"Such\")\nEnd Function",
       ScriptErrorCode::UnknownTag, 2},
      {"call depth", u"Function Deep(n)\nDeep = Deep(n + 1)\nEnd Function\nFunction Result()\nResult = Deep(1)\nEnd Function",
       ScriptErrorCode::CallTooDeep, 2},
      {"runaway loop", u"Function Result()\nDo\nLoop\nEnd Function", ScriptErrorCode::StatementLimit, 2},
      {"empty For body", u"Function Result()\nDim i\nFor i = 1 To 2000000000\nNext\nEnd Function",
       ScriptErrorCode::StatementLimit, 3},
      {"undeclared under Option Explicit", u"Option Explicit\nFunction Result()\n\nResult = nobody + 1\nEnd Function",
       ScriptErrorCode::UndeclaredName, 4},
      {"wrong argument count", u"Sub Two(a, b)\nEnd Sub\nFunction Result()\nTwo 1\nEnd Function",
       ScriptErrorCode::WrongArgumentCount, 4},
      {"constant assigned", u"Const C = 1\nFunction Result()\nC = 2\nEnd Function", ScriptErrorCode::TypeMismatch, 3},
      {"top-level error", u"Dim x\nx = CInt(\"z\")", ScriptErrorCode::TypeMismatch, 2},
      {"overflow", u"Function Result()\nResult = CInt(3000000000)\nEnd Function", ScriptErrorCode::Overflow, 2},
  };
  ExpectErrors(cases, u"error");
}

// Globals keep their values over a failed run, while the statement count begins again. Advance
// counts its calls in n and divides by zero on the second.
TEST_F(ScriptInterpreterTest, AfterAnErrorTheNextRunStartsAfresh) {
  ScriptError error;
  std::unique_ptr<ScriptInterpreter> interpreter = ScriptInterpreter::Create(
      u"Dim n\nFunction Advance()\nn = n + 1\nIf n = 2 Then Advance = 1 / 0 Else Advance = n\nEnd Function\n"
      u"Function Spin()\nDo\nLoop\nEnd Function",
      ScriptUnit::Program, false, error);
  ASSERT_NE(interpreter, nullptr);
  std::vector<ScriptError> errors;
  interpreter->SetErrorHandler([&errors](const ScriptError& failure) { errors.push_back(failure); });
  // Spin needs an end, and the same 1000 statements must be enough for the calls to Advance before
  // and after it.
  interpreter->SetStatementLimit(1000);
  ASSERT_TRUE(interpreter->RunTopLevel(-1));
  // Procedures are found without regard to case.
  const std::int32_t step = interpreter->FindProcedure(u"ADVANCE");
  ScriptValue value;
  // The calls leave n at 1, then 2 with the division by zero, then 3 after Spin has used up its
  // own count. The assignment to n made before the failure is not undone, hence the 3 below.
  EXPECT_TRUE(interpreter->Call(step, value));
  EXPECT_FALSE(interpreter->Call(step, value));
  EXPECT_FALSE(interpreter->Call(interpreter->FindProcedure(u"Spin"), value));
  // The statement count starts again with every run.
  EXPECT_TRUE(interpreter->Call(step, value));
  EXPECT_EQ(ToText(value), u"3");
  // One error comes from the division and one from Spin; the successful calls add none.
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[1].code, ScriptErrorCode::StatementLimit);
  // Ids start at 1 and FindProcedure gives 0 for an unknown name, so calling what was not found is
  // refused instead of running some procedure.
  EXPECT_FALSE(interpreter->Call(0, value));
  EXPECT_EQ(interpreter->FindProcedure(u"Missing"), 0);
}

// The limits used here are far below the 1024 statements between two checks, so the count has to
// be exact and not rounded up to the next check.
TEST_F(ScriptInterpreterTest, TheStatementLimitFallsOnTheStatementThatPassesItAndAStopOnTheNextRun) {
  ScriptError error;
  std::unique_ptr<ScriptInterpreter> interpreter = ScriptInterpreter::Create(
      u"Dim n\nFunction Eight()\nn = 1\nn = 2\nn = 3\nn = 4\nn = 5\nn = 6\nn = 7\nn = 8\nEight = n\nEnd Function",
      ScriptUnit::Program, false, error);
  ASSERT_NE(interpreter, nullptr);
  std::vector<ScriptError> errors;
  interpreter->SetErrorHandler([&errors](const ScriptError& failure) { errors.push_back(failure); });
  ASSERT_TRUE(interpreter->RunTopLevel(-1));
  const std::int32_t eight = interpreter->FindProcedure(u"Eight");
  ScriptValue value;
  // A call runs nine statements, eight assignments to n and the one to Eight, so a limit equal to
  // the number needed still lets it finish.
  interpreter->SetStatementLimit(9);
  EXPECT_TRUE(interpreter->Call(eight, value));
  EXPECT_EQ(ToText(value), u"8");
  interpreter->SetStatementLimit(5);
  EXPECT_FALSE(interpreter->Call(eight, value));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].code, ScriptErrorCode::StatementLimit);
  EXPECT_EQ(errors[0].line, 8) << "the sixth statement";
  interpreter->SetStatementLimit(100);
  interpreter->RequestStop();
  EXPECT_FALSE(interpreter->Call(eight, value));
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[1].code, ScriptErrorCode::Stopped);
  EXPECT_EQ(errors[1].line, 3);
}

// A text of 65,536 characters built by doubling, in variable `s`.
constexpr std::u16string_view kLongText = u"Dim s, k\ns = \"a\"\nFor k = 1 To 16\ns = s & s\nNext\n";

// Besides the results, the last row checks the cost: a search that starts over at each position
// would not finish in time.
TEST_F(ScriptInterpreterTest, InStrAndReplaceFindEveryOccurrenceInLinearTime) {
  // A missing text gives 0, hence the 340 of the first row, and an empty one is found at the start
  // position unless that lies past the end. In aabaabaaab the search for aabaaab fails after five
  // characters and must resume inside what it has already matched to find position 4. Replace goes
  // on behind each match, so aaaaa holds two of aa and keeps one a. In the last row the first
  // InStr finds nothing and the second finds position 1, twenty times over.
  const LanguageCase cases[] = {
      {"InStr from a start", u"Result = InStr(\"abcabc\", \"c\") & InStr(4, \"abcabc\", \"a\") & InStr(\"abc\", \"x\")", u"340"},
      {"InStr of an empty text", u"Result = InStr(\"abc\", \"\") & InStr(3, \"abc\", \"\") & InStr(5, \"abc\", \"a\")", u"130"},
      {"InStr of a self-overlapping text", u"Result = InStr(\"aabaabaaab\", \"aabaaab\")", u"4"},
      {"Replace does not overlap", u"Result = Replace(\"aaaaa\", \"aa\", \"b\")", u"bba"},
      {"Replace of a border", u"Result = Replace(\"abababa\", \"aba\", \"-\")", u"-b-"},
      {"Replace at both ends", u"Result = Replace(\"xyx\", \"x\", \"zz\")", u"zzyzz"},
      // Each search would take half a second if quadratic; twenty of them stay far within the
      // time limit when linear.
      {"InStr of a long needle that almost matches everywhere",
       u"Dim s, k, n, i, r\ns = \"a\"\nFor k = 1 To 16\ns = s & s\nNext\nn = Left(s, 32767) & \"b\"\n"
       u"For i = 1 To 20\nr = r + InStr(s, n) + InStr(s & \"\", Left(s, 32768))\nNext\nResult = r & \" \" & "
       u"Len(Replace(s, Left(s, 32767) & \"b\", \"\"))",
       u"20 65536"},
  };
  for (const LanguageCase& c : cases) EXPECT_EQ(Utf16ToUtf8(Result(Function(c.body))), Utf16ToUtf8(c.expected)) << c.what;
}

// An interpreter of the long text and `procedures`, its errors collected in `errors`.
std::unique_ptr<ScriptInterpreter> WithLongText(std::u16string_view procedures, std::vector<ScriptError>& errors) {
  ScriptError error;
  std::unique_ptr<ScriptInterpreter> interpreter =
      ScriptInterpreter::Create(std::u16string(kLongText) + std::u16string(procedures), ScriptUnit::Program, false, error);
  // The handler keeps a reference to `errors`, which therefore has to outlive the interpreter.
  // Null goes back to the caller to be asserted there, since this function cannot end the test.
  if (interpreter != nullptr)
    interpreter->SetErrorHandler([&errors](const ScriptError& failure) { errors.push_back(failure); });
  return interpreter;
}

// Spin spends its time in many cheap statements and Search in a few expensive ones, so the limit
// must be noticed both between statements and within a long search.
TEST_F(ScriptInterpreterTest, TheTimeLimitEndsALongRunWithItsError) {
  std::vector<ScriptError> errors;
  std::unique_ptr<ScriptInterpreter> interpreter =
      WithLongText(u"Function Spin()\nDo\nLoop\nEnd Function\n"
                   u"Function Search()\nDim r\nDo\nr = InStr(s, Left(s, 32767) & \"b\")\nLoop\nEnd Function\n"
                   u"Function Quick()\nQuick = Len(s)\nEnd Function\n",
                   errors);
  ASSERT_NE(interpreter, nullptr);
  // Out of reach, so that it is the clock and not the statement count that ends both loops.
  interpreter->SetStatementLimit(std::uint64_t{1} << 62);
  interpreter->SetTimeLimit(std::chrono::milliseconds(300));
  ASSERT_TRUE(interpreter->RunTopLevel(-1));
  ScriptValue value;
  EXPECT_FALSE(interpreter->Call(interpreter->FindProcedure(u"Spin"), value));
  EXPECT_FALSE(interpreter->Call(interpreter->FindProcedure(u"Search"), value));
  // Every run has a time of its own.
  EXPECT_TRUE(interpreter->Call(interpreter->FindProcedure(u"Quick"), value));
  EXPECT_EQ(ToText(value), u"65536");
  ASSERT_EQ(errors.size(), 2u);
  for (const ScriptError& spent : errors) {
    EXPECT_EQ(spent.code, ScriptErrorCode::TimeLimit);
    EXPECT_EQ(spent.description, u"The run took longer than the limit of 300 ms");
  }
  // The Do of Spin, behind the five lines of the long text and the line of its Function.
  EXPECT_EQ(errors[0].line, 7);
  // The loop's own turn or the search inside it.
  EXPECT_TRUE(errors[1].line == 12 || errors[1].line == 13) << errors[1].line;
}

// The 400 turns with one statement each stay below 1024 counted statements, so the regular check
// does not come round during the loop.
TEST_F(ScriptInterpreterTest, MakingALargeTextOrArrayLooksAtTheTime) {
  // Fewer statements than pass between two looks at the clock, each making 64 KiB or more in
  // far longer than the limit of 1 ms: only the making finds the time spent.
  const struct {
    const char* what;
    std::u16string_view statement;
  } cases[] = {
      {"arrays copied", u"copy = big"},
      {"texts joined", u"copy = Left(s, 32768) & Left(s, 32768)"},
  };
  for (const auto& c : cases) {
    std::vector<ScriptError> errors;
    std::unique_ptr<ScriptInterpreter> interpreter =
        WithLongText(u"Dim big(10000), copy\nFunction Run()\nDim i\nFor i = 1 To 400\n" + std::u16string(c.statement) +
                         u"\nNext\nEnd Function\n",
                     errors);
    ASSERT_NE(interpreter, nullptr) << c.what;
    ASSERT_TRUE(interpreter->RunTopLevel(-1)) << c.what;
    // Set after the top level has run, so that building the long text does not fall under the
    // limit of 1 ms.
    interpreter->SetTimeLimit(std::chrono::milliseconds(1));
    ScriptValue value;
    EXPECT_FALSE(interpreter->Call(interpreter->FindProcedure(u"Run"), value)) << c.what;
    ASSERT_EQ(errors.size(), 1u) << c.what;
    EXPECT_EQ(errors[0].code, ScriptErrorCode::TimeLimit) << c.what;
    EXPECT_EQ(errors[0].line, 10) << c.what;
  }
}

// Shared shows that assigning a text does not duplicate it, Local that storage is given back, and
// Distinct that texts made anew do add up. Distinct runs last because it leaves the global arrays
// filled close to the limit.
TEST_F(ScriptInterpreterTest, TheMemoryLimitEndsARunThatHoldsTooMuchAndCopiesShareTheirText) {
  std::vector<ScriptError> errors;
  std::unique_ptr<ScriptInterpreter> interpreter = WithLongText(
      u"Dim a(10000), b(10000)\n"
      u"Function Shared()\nDim i\nFor i = 0 To 10000\na(i) = s\nb(i) = a(i)\nNext\nShared = Len(b(10000))\nEnd Function\n"
      u"Function Distinct()\nDim i\nFor i = 0 To 10000\na(i) = Left(s, 65535) & (i Mod 10)\nb(i) = a(i) & \"\"\nNext\nEnd Function\n"
      u"Function Local()\nDim c(10000), i\nFor i = 0 To 100\nc(i) = Left(s, 65535) & (i Mod 10)\nNext\nLocal = i\nEnd Function\n",
      errors);
  ASSERT_NE(interpreter, nullptr);
  // Copying would need far more than this: 20,002 times 128 KiB is about 2.5 GiB. Distinct makes
  // at least one new text of 128 KiB a turn, so it passes 32 MiB within 256 of its 10,001 turns.
  interpreter->SetMemoryLimit(32 * 1024 * 1024);
  ASSERT_TRUE(interpreter->RunTopLevel(-1));
  ScriptValue value;
  // 20,002 copies of one text of 128 KiB hold it once.
  EXPECT_TRUE(interpreter->Call(interpreter->FindProcedure(u"Shared"), value));
  EXPECT_EQ(ToText(value), u"65536");
  EXPECT_LT(interpreter->MemoryUsed(), 4 * 1024 * 1024);
  // A procedure's own texts and arrays are given back when it returns.
  const std::int64_t before = interpreter->MemoryUsed();
  EXPECT_TRUE(interpreter->Call(interpreter->FindProcedure(u"Local"), value));
  EXPECT_EQ(ToText(value), u"101");
  EXPECT_EQ(interpreter->MemoryUsed(), before);
  EXPECT_FALSE(interpreter->Call(interpreter->FindProcedure(u"Distinct"), value));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].code, ScriptErrorCode::MemoryLimit);
  EXPECT_TRUE(errors[0].line == 18 || errors[0].line == 19) << errors[0].line;
  EXPECT_LE(interpreter->MemoryUsed(), 32 * 1024 * 1024);
}

// Runs `job` on a thread of its own with `stackBytes` of stack.
void RunOnStack(const std::function<void()>& job, std::size_t stackBytes) {
  // The stack size can be chosen only for a new thread, so the job moves to one and this function
  // waits for it.
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, stackBytes);
  pthread_t thread;
  // pthread passes a plain void pointer, so the const is cast away; the thread does no more than
  // call the function. Passing the address of `job` is sound because the join below keeps it alive
  // until the thread has ended.
  auto* argument = const_cast<std::function<void()>*>(&job);
  const int made = pthread_create(
      &thread, &attributes,
      [](void* running) -> void* {
        (*static_cast<std::function<void()>*>(running))();
        return nullptr;
      },
      argument);
  pthread_attr_destroy(&attributes);
  // On failure this leaves the function before the join, as there is then no thread to wait for.
  ASSERT_EQ(made, 0);
  pthread_join(thread, nullptr);
}

using ScriptInterpreterConcurrencyTest = ScriptInterpreterTest;

// The same program runs on a short and on a long stack, so that the stack is the one thing that
// can make the results differ.
TEST_F(ScriptInterpreterConcurrencyTest, NestingWithinTheLanguagesLimitsEndsWithAnErrorWhereTheStackIsShort) {
  // 250 added terms in a function that calls itself 100 deep: within the expression depth and
  // the call depth, but deeper than a small stack holds.
  std::u16string terms;
  // Added terms group from the left, so 250 of them make an expression tree about 250 levels deep,
  // and each level of F walks it anew.
  for (int i = 0; i < 250; ++i) terms += u" + n";
  const std::u16string program = u"Function F(n)\nIf n <= 0 Then\nF = 0\nElse\nF = F(n - 1)" + terms +
                                 u"\nEnd If\nEnd Function\nFunction Result()\nResult = F(100)\nEnd Function\n";
  std::u16string shortStack;
  // 1 MiB, of which the interpreter keeps 256 KiB free, so the run has to stop with an error
  // before the stack is used up.
  RunOnStack([&] { shortStack = Result(program); }, 1024 * 1024);
  // The first 16 characters end just before the line number, which is left out of the comparison.
  EXPECT_EQ(Utf16ToUtf8(shortStack.substr(0, 16)), "error 2005 line ") << Utf16ToUtf8(shortStack);
  EXPECT_NE(shortStack.find(u"for the stack"), std::u16string::npos) << Utf16ToUtf8(shortStack);
  std::u16string longStack;
  RunOnStack([&] { longStack = Result(program); }, 256 * 1024 * 1024);
  EXPECT_EQ(Utf16ToUtf8(longStack), "1262500");  // 250 * (1 + 2 + ... + 100)
}

}  // namespace
}  // namespace zorvik
