/*
 * Checks the catalog against the real registry: that names, keywords and operators are told apart,
 * and that a function found by name runs on values held by the test. Abs stands for the registered
 * functions throughout.
 */
#include "platform/expr/expression_catalog.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/expr/expression_functions.h"

namespace zorvik {
namespace {

TEST(ExpressionCatalog, NamesKeywordsAndOperators) {
  const int abs = FindExpressionFunction(u"Abs");
  ASSERT_GE(abs, 0);
  // Four characters hold "Abs" and its terminator exactly, so a copy that stopped one character
  // short would show here.
  char16_t name[4];
  char16_t description[200];
  ASSERT_EQ(MTGetFunction(abs, name, 4, description, 200), 1);
  EXPECT_EQ(std::u16string(name), u"Abs");
  // The count itself is the first index out of range.
  EXPECT_EQ(MTGetFunction(MTGetFunctionCount(), name, 4, description, 200), 0);
  struct Case {
    const char16_t* text;
    int keyword;
    int op;
    int function;
  } cases[] = {
      {u"and", 1, 1, 0}, {u"<=", 0, 1, 0}, {u"ABS", 0, 0, 1}, {u"(", 0, 0, 0}, {u"a b", 0, 0, 0}, {u"", 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text, c.text + std::char_traits<char16_t>::length(c.text)));
    std::int32_t out = -1;
    EXPECT_EQ(MTIsKeyword(c.text), c.keyword);
    EXPECT_EQ(MTIsOperatorName(c.text, &out), c.op);
    EXPECT_EQ(MTIsFunctionName(c.text, &out), c.function);
    EXPECT_EQ(MTIsFunctionEnabledForCE(c.text), c.function);
  }
}

TEST(ExpressionCatalog, FunctionsRunOnHeldValues) {
  MathValue argument;
  argument.type = 2;
  argument.value.real = -2.5;
  const MathValue* args[] = {&argument};
  MathValue result;
  ASSERT_EQ(MTExecuteVantorFunction(FindExpressionFunction(u"Abs"), args, 1, result, -1, 0, 0, nullptr), 1);
  EXPECT_EQ(result.type, 2);
  EXPECT_EQ(result.value.real, 2.5);
  EXPECT_EQ(MTExecuteVantorFunction(FindExpressionFunction(u"Abs"), args, 0, result, -1, 0, 0, nullptr), 0);
  // The result still held 2.5 from the first call, so this shows that a failed call overwrites it.
  EXPECT_EQ(result.type, kNoValue);
  EXPECT_EQ(MTExecuteVantorFunction(-1, args, 1, result, -1, 0, 0, nullptr), 0);
}

}  // namespace
}  // namespace zorvik
