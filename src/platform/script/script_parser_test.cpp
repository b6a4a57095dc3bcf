/*
 * Feeds small scripts to the parser and checks the line numbers it reports. Faulty sources go
 * through the fixture, which turns a refusal into text; the line-counting test calls ParseScript
 * directly to see the statements and the thrown error.
 */
#include "platform/script/script_parser.h"

#include <gtest/gtest.h>

#include "platform/script/script_test_support.h"

namespace zorvik {
namespace {

TEST_F(ScriptInterpreterTest, BadSourcesAreRefusedWithTheirLine) {
  const ErrorCase cases[] = {
      {"missing Then", u"Dim a\nIf a = 1\na = 2\nEnd If", ScriptErrorCode::Syntax, 2},
      {"unclosed block", u"Sub A()\nDo\nEnd Sub", ScriptErrorCode::Syntax, 3},
      {"unclosed text", u"x = 1\ny = \"abc", ScriptErrorCode::Syntax, 2},
      {"word outside the language", u"Dim o\n\nSet o = Nothing", ScriptErrorCode::NotInLanguage, 3},
      {"dynamic array", u"Dim a()", ScriptErrorCode::NotInLanguage, 1},
      {"two dimensions", u"Dim a(2, 3)", ScriptErrorCode::NotInLanguage, 1},
      {"date literal", u"x = #1/1/2000#", ScriptErrorCode::NotInLanguage, 1},
      {"Exit Do outside a loop", u"Sub A()\nExit Do\nEnd Sub", ScriptErrorCode::Syntax, 2},
      {"name declared twice", u"Dim a\nDim b, a", ScriptErrorCode::NameDeclaredTwice, 2},
      {"Sub inside a Sub", u"Sub A()\nSub B()\nEnd Sub\nEnd Sub", ScriptErrorCode::Syntax, 2},
      {"nesting too deep", u"x = " + std::u16string(300, u'(') + u"1" + std::u16string(300, u')'),
       ScriptErrorCode::TooDeeplyNested, 1},
      {"chain too deep", u"x = 1" + [] {
         // 400 additions without a single parenthesis still exceed the 256 allowed, because each
         // operator makes the expression tree higher.
         std::u16string chain;
         for (int i = 0; i < 400; ++i) chain += u" + 1";
         return chain;
       }(), ScriptErrorCode::TooDeeplyNested, 1},
  };
  // Only the leading "refused <code> line <n>" is compared, so the wording of a description can
  // change freely.
  ExpectErrors(cases, u"refused");
}

TEST(ScriptParser, LinesCountEveryFormOfLineBreakAndContinuationsKeepTheirLines) {
  const Program program = ParseScript(u"a = 1\r\nb = 2\rc = 3 + _\n 4\nd = 5", ScriptUnit::Program);
  // Stops the test here on a wrong count, since the loop below indexes four statements.
  ASSERT_EQ(program.top.size(), 4u);
  const std::int32_t lines[] = {1, 2, 3, 5};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(program.top[i]->line, lines[i]) << i;
  try {
    ParseScript(u"x = 1\r\n\r\ny = )", ScriptUnit::Program);
    // Without this, a source that parses would skip the catch block and pass unnoticed.
    ADD_FAILURE() << "accepted";
  } catch (const ScriptRunError& error) {
    EXPECT_EQ(error.error.line, 3);
    EXPECT_EQ(error.error.code, ScriptErrorCode::Syntax);
  }
}

}  // namespace
}  // namespace zorvik
