/*
 * Converts between the engine's integer, real and text values. An integer is returned as it is,
 * while a real or a text is first read as a real and then narrowed by RealToInt32, so both kinds
 * share the same limits.
 */
#include "platform/expr/expression_value.h"

#include <cmath>
#include <limits>

#include "platform/corelib/tag_database.h"
#include "util/wide_text.h"

namespace zorvik {

std::int32_t RealToInt32(double value) {
  // NaN would fail both range tests below and reach the cast, which is undefined for it.
  if (std::isnan(value)) return 0;
  constexpr double kLow = std::numeric_limits<std::int32_t>::min();
  constexpr double kHigh = std::numeric_limits<std::int32_t>::max();
  if (value <= kLow) return std::numeric_limits<std::int32_t>::min();
  if (value >= kHigh) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(value);
}

ExprValue ExprValue::Number(std::int64_t value) {
  // 2147483647 stays an integer, while 2147483648 becomes a real, which may be rounded beyond
  // 2^53.
  if (value >= std::numeric_limits<std::int32_t>::min() && value <= std::numeric_limits<std::int32_t>::max())
    return Integer(static_cast<std::int32_t>(value));
  return Real(static_cast<double>(value));
}

double ExprValue::AsReal() const {
  switch (kind_) {
    case Kind::Integer: return integer_;
    case Kind::Real: return real_;
    case Kind::Text: return WideToDouble(text_);
  }
  return 0;
}

std::int32_t ExprValue::AsInteger() const {
  return kind_ == Kind::Integer ? integer_ : RealToInt32(AsReal());
}

std::u16string ExprValue::AsText() const {
  switch (kind_) {
    case Kind::Integer: return FormatWide(u"%d", integer_);
    case Kind::Real: return NumberToTagText(real_);
    case Kind::Text: return text_;
  }
  return {};
}

}  // namespace zorvik
