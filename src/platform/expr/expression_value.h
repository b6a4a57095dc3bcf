// The values the expression engine computes with: a 32-bit integer (also the 0/1 of
// conditions), a real or a text, and the conversions between them that every operator and
// function shares.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zorvik {

class ExprValue {
 public:
  enum class Kind : std::uint8_t { Integer, Real, Text };

  ExprValue() = default;
  static ExprValue Integer(std::int32_t value) {
    ExprValue v;
    v.integer_ = value;
    return v;
  }
  static ExprValue Real(double value) {
    ExprValue v;
    v.kind_ = Kind::Real;
    v.real_ = value;
    return v;
  }
  static ExprValue Text(std::u16string value) {
    ExprValue v;
    v.kind_ = Kind::Text;
    v.text_ = std::move(value);
    return v;
  }
  // An integer when the whole number fits 32 bits, else a real.
  static ExprValue Number(std::int64_t value);
  static ExprValue Boolean(bool value) { return Integer(value ? 1 : 0); }

  Kind kind() const { return kind_; }
  bool IsText() const { return kind_ == Kind::Text; }
  bool IsInteger() const { return kind_ == Kind::Integer; }

  // A text reads as wcstod reads it (0 when it is no number).
  double AsReal() const;
  // Reals are cut toward zero and clamped to the 32-bit range (NaN gives 0).
  std::int32_t AsInteger() const;
  // Integers as "%d", reals with up to 15 significant digits ("%.15g").
  std::u16string AsText() const;
  // Nonzero number; a text by its number.
  bool IsTrue() const { return AsReal() != 0.0; }
  const std::u16string& text() const { return text_; }

 private:
  Kind kind_ = Kind::Integer;
  std::int32_t integer_ = 0;
  double real_ = 0;
  std::u16string text_;
};

// The 32-bit integer of a real: cut toward zero, clamped, NaN as 0.
std::int32_t RealToInt32(double value);

}  // namespace zorvik
