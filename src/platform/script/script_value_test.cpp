/*
 * Checks conversions, rounding, overflow, array copies and the text limit through the public
 * functions, without running a script. Tables hold the conversion and rounding cases; operator
 * results are checked by type where widening matters, because a wrapped integer and a widened real
 * differ there first.
 */
#include "platform/script/script_value.h"

#include <gtest/gtest.h>

#include <limits>

#include "util/wide_text.h"

namespace zorvik {
namespace {

TEST(ScriptValue, ConversionsFollowTheLanguage) {
  struct Case {
    ScriptValue value;
    std::u16string_view text;
    double real;
    bool numeric;
  };
  // The rows cover blanks, which ToText keeps but the number conversion ignores, a text with
  // letters after its digits, and one whose number is too large for a double.
  const Case cases[] = {
      {ScriptValue(), u"", 0, true},
      {ScriptValue::Integer(-7), u"-7", -7, true},
      {ScriptValue::Real(2.5), u"2.5", 2.5, true},
      {ScriptValue::Real(1e21), u"1E+21", 1e21, true},
      {ScriptValue::Boolean(true), u"True", -1, true},
      {ScriptValue::Text(u" 12.5 "), u" 12.5 ", 12.5, true},
      {ScriptValue::Text(u"12abc"), u"12abc", 0, false},
      {ScriptValue::Text(u"1e999"), u"1e999", 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ToText(c.value), c.text);
    EXPECT_EQ(IsNumericValue(c.value), c.numeric) << Utf16ToUtf8(c.text);
    // The real column counts only for numeric rows; in the others its 0 is a filler and the
    // conversion must throw.
    if (c.numeric) {
      EXPECT_EQ(ToReal(c.value), c.real) << Utf16ToUtf8(c.text);
    } else {
      EXPECT_THROW(ToReal(c.value), ScriptRunError) << Utf16ToUtf8(c.text);
    }
  }
  EXPECT_THROW(ToText(ScriptValue::Array(1)), ScriptRunError);
}

TEST(ScriptValue, IntegersRoundHalfToEvenAndOverflowIsAnError) {
  // The ties 1.5 and 2.5 both go to 2, the even neighbour. The last pair lies above the highest
  // integer but rounds back onto it.
  const std::pair<double, std::int32_t> rounded[] = {{0.5, 0}, {1.5, 2}, {2.5, 2}, {-2.5, -2}, {-1.6, -2}, {2147483647.4, 2147483647}};
  for (const auto& [real, integer] : rounded) EXPECT_EQ(ToInteger(ScriptValue::Real(real)), integer) << real;
  // The first two are the nearest whole numbers outside the range on either side; NaN has its own
  // check in the conversion.
  for (const double real : {2147483648.0, -2147483649.0, std::numeric_limits<double>::quiet_NaN()}) {
    // A plain EXPECT_THROW would accept a ScriptRunError with another code, so the code is read in
    // the catch.
    try {
      ToInteger(ScriptValue::Real(real));
      ADD_FAILURE() << real;
    } catch (const ScriptRunError& error) {
      EXPECT_EQ(error.error.code, ScriptErrorCode::Overflow) << real;
    }
  }
  // Integer arithmetic widens instead of wrapping.
  const ScriptValue product = ApplyBinary(ScriptOp::Multiply, ScriptValue::Integer(65536), ScriptValue::Integer(65536));
  EXPECT_EQ(product.type, ScriptType::Real);
  EXPECT_EQ(product.real, 4294967296.0);
  const ScriptValue negated = ApplyUnary(ScriptOp::Negate, ScriptValue::Integer(std::numeric_limits<std::int32_t>::min()));
  EXPECT_EQ(negated.type, ScriptType::Real);
  // The true quotient, 2147483648, is one above the highest integer.
  EXPECT_EQ(ApplyBinary(ScriptOp::IntDivide, ScriptValue::Integer(std::numeric_limits<std::int32_t>::min()),
                        ScriptValue::Integer(-1))
                .type,
            ScriptType::Real);
}

TEST(ScriptValue, ArraysCopyOnAssignmentAndTextsHaveALimit) {
  ScriptValue array = ScriptValue::Array(2);
  (*array.array)[1] = ScriptValue::Integer(5);
  // Copy is called explicitly because plain C++ assignment would share the elements, and the later
  // write of 6 would show in both.
  const ScriptValue copy = array.Copy();
  (*array.array)[1] = ScriptValue::Integer(6);
  EXPECT_EQ((*copy.array)[1].integer, 5);
  const ScriptValue half = ScriptValue::Text(std::u16string(kMaxTextLength / 2, u'x'));
  // Two halves of 32768 characters reach 65536 exactly, which is still allowed.
  EXPECT_EQ(ApplyBinary(ScriptOp::Concat, half, half).Chars().size(), kMaxTextLength);
  // The inner join has 32769 characters and succeeds; the outer one would have 65537 and must
  // throw.
  EXPECT_THROW(ApplyBinary(ScriptOp::Concat, half, ApplyBinary(ScriptOp::Concat, half, ScriptValue::Text(u"y"))),
               ScriptRunError);
}

}  // namespace
}  // namespace zorvik
