// The values of the script language and its operators: empty, 32-bit integer (widened to real
// when a result does not fit), real, text, Boolean (True is -1) and fixed arrays.
//
// Contract:
// - Every operator and conversion either gives a value or throws ScriptRunError with one of
//   the codes below; none reads outside a value.
// - Real-to-integer conversions round half to even; integers outside 32 bits are an overflow.
// - Texts convert to numbers only when the whole text (blanks around it aside) is a number.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zorvik {

// Error codes of the script language (the README lists them with their texts).
enum class ScriptErrorCode : std::int32_t {
  Syntax = 1001,
  UndeclaredName = 1002,
  UnknownTagName = 1003,
  NameDeclaredTwice = 1004,
  NotInLanguage = 1005,
  TooDeeplyNested = 1006,
  UnsupportedLanguage = 1007,
  DivisionByZero = 2001,
  TypeMismatch = 2002,
  IndexOutOfRange = 2003,
  UnknownTag = 2004,
  CallTooDeep = 2005,
  StatementLimit = 2006,
  Overflow = 2007,
  WrongArgumentCount = 2008,
  InvalidArgument = 2009,
  TagWriteFailed = 2010,
  TimeLimit = 2011,
  MemoryLimit = 2012,
  Stopped = 2013,
};

// An error of a script: its code, its text and the line (from 1) of the text it stands on.
struct ScriptError {
  ScriptErrorCode code = ScriptErrorCode::Syntax;
  std::u16string description;
  std::int32_t line = 0;
};

// Thrown while a script runs or compiles; the line is filled in where the statement is known.
class ScriptRunError : public std::runtime_error {
 public:
  ScriptRunError(ScriptErrorCode code, std::u16string description, std::int32_t line = 0);
  ScriptError error;
};

enum class ScriptType : std::uint8_t { Empty, Integer, Real, Text, Boolean, Array };

// Texts and arrays made while a run's budget is current (script_budget.h) are charged to its
// memory account until their storage goes. Copies of a text share its characters.
struct ScriptValue {
  ScriptValue() = default;
  ScriptValue(const ScriptValue&) = default;
  ScriptValue(ScriptValue&&) noexcept = default;
  ScriptValue& operator=(const ScriptValue&) = default;
  // Numbers and Booleans hold no storage: moving one over another copies three fields.
  [[gnu::always_inline]] ScriptValue& operator=(ScriptValue&& other) noexcept {
    type = other.type;
    integer = other.integer;
    real = other.real;
    if (text != nullptr || array != nullptr || other.text != nullptr || other.array != nullptr) [[unlikely]] {
      text = std::move(other.text);
      array = std::move(other.array);
    }
    return *this;
  }
  // Inlined where a number goes, which only looks at its two empty pointers.
  [[gnu::always_inline]] ~ScriptValue() {}

  ScriptType type = ScriptType::Empty;
  std::int32_t integer = 0;  // Integer, and Boolean as -1 or 0
  double real = 0;
  std::shared_ptr<const std::u16string> text;  // Text: never changed once made
  std::shared_ptr<std::vector<ScriptValue>> array;

  // The characters of a Text (empty for other types).
  const std::u16string& Chars() const;

  static ScriptValue Integer(std::int32_t value) {
    ScriptValue result;
    result.type = ScriptType::Integer;
    result.integer = value;
    return result;
  }
  static ScriptValue Real(double value) {
    ScriptValue result;
    result.type = ScriptType::Real;
    result.real = value;
    return result;
  }
  static ScriptValue Text(std::u16string value);
  static ScriptValue Boolean(bool value) {
    ScriptValue result;
    result.type = ScriptType::Boolean;
    result.integer = value ? -1 : 0;
    return result;
  }
  // Elements 0 .. upperBound, all empty.
  static ScriptValue Array(std::int32_t upperBound);
  // An integer when the number fits 32 bits and has no fraction, else a real.
  static ScriptValue Number(double value);

  bool IsNumeric() const { return type == ScriptType::Integer || type == ScriptType::Real || type == ScriptType::Boolean; }
  // A copy that owns its own array elements (assigning an array copies it).
  ScriptValue Copy() const&;
  ScriptValue Copy() &&;
};

// The operators, in the language's precedence from the tightest.
enum class ScriptOp : std::uint8_t {
  Power, Negate, Multiply, Divide, IntDivide, Modulo, Add, Subtract, Concat,
  Equal, NotEqual, Less, Greater, LessEqual, GreaterEqual, Not, And, Or, Xor, Eqv, Imp,
};

ScriptValue ApplyBinary(ScriptOp op, const ScriptValue& left, const ScriptValue& right);

// The operators of two 32-bit integers that need no conversion and cannot fail: true with the
// result in `out`, which holds no text or array, false for any other operator or a sum,
// difference or product beyond 32 bits (ApplyBinary then widens it). Inline, for the
// interpreter's loops.
[[gnu::always_inline]] inline bool IntegerBinary(ScriptOp op, std::int32_t a, std::int32_t b, ScriptValue& out) {
  std::int64_t wide = 0;
  switch (op) {
    case ScriptOp::Add: wide = std::int64_t{a} + b; break;
    case ScriptOp::Subtract: wide = std::int64_t{a} - b; break;
    case ScriptOp::Multiply: wide = std::int64_t{a} * b; break;
    case ScriptOp::Equal: out.type = ScriptType::Boolean; out.integer = a == b ? -1 : 0; return true;
    case ScriptOp::NotEqual: out.type = ScriptType::Boolean; out.integer = a != b ? -1 : 0; return true;
    case ScriptOp::Less: out.type = ScriptType::Boolean; out.integer = a < b ? -1 : 0; return true;
    case ScriptOp::Greater: out.type = ScriptType::Boolean; out.integer = a > b ? -1 : 0; return true;
    case ScriptOp::LessEqual: out.type = ScriptType::Boolean; out.integer = a <= b ? -1 : 0; return true;
    case ScriptOp::GreaterEqual: out.type = ScriptType::Boolean; out.integer = a >= b ? -1 : 0; return true;
    case ScriptOp::Modulo:
    case ScriptOp::IntDivide:
      // The lowest integer divided by -1 leaves 32 bits.
      if (b == 0 || (b == -1 && a == INT32_MIN)) return false;
      out.type = ScriptType::Integer;
      out.integer = op == ScriptOp::Modulo ? a % b : a / b;
      return true;
    default: return false;
  }
  if (wide < INT32_MIN || wide > INT32_MAX) return false;
  out.type = ScriptType::Integer;
  out.integer = static_cast<std::int32_t>(wide);
  return true;
}

ScriptValue ApplyUnary(ScriptOp op, const ScriptValue& operand);

// Texts are at most this long: a longer result is an overflow error.
inline constexpr std::size_t kMaxTextLength = 65536;
void CheckTextLength(std::size_t length);

// Conversions as the built-ins CStr, CDbl, CLng and CBool make them.
std::u16string ToText(const ScriptValue& value);
double ToReal(const ScriptValue& value);
std::int32_t ToInteger(const ScriptValue& value);
bool ToBoolean(const ScriptValue& value);
// Integer or real (empty 0, Boolean -1 or 0, text read as a number).
ScriptValue ToNumber(const ScriptValue& value);
// Whether ToNumber would succeed.
bool IsNumericValue(const ScriptValue& value);
// The text of a real: up to 15 significant digits, "E" before an exponent.
std::u16string FormatReal(double value);

}  // namespace zorvik
