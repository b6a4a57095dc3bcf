/*
 * Converts script values between types and applies the language's operators to them. ApplyBinary
 * first tries the integer fast path, then hands joining, comparing, bitwise and arithmetic work to
 * separate branches, which bring their operands to a common type through ToNumber, ToReal,
 * ToInteger and ToText. Failures leave as ScriptRunError, so there is no error value to test.
 * Storage of texts and arrays is charged to the memory account current when it is made and keeps
 * that account alive until it goes; copies of a text share one charge, while Copy makes and
 * charges new array storage.
 */
#include "platform/script/script_value.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "platform/script/script_budget.h"
#include "util/wide_text.h"

namespace zorvik {

namespace {

// A double holds both 32-bit limits exactly, so range checks against these constants are exact
// too.
constexpr double kIntMin = std::numeric_limits<std::int32_t>::min();
constexpr double kIntMax = std::numeric_limits<std::int32_t>::max();

[[noreturn]] void Mismatch(std::u16string_view what) {
  throw ScriptRunError(ScriptErrorCode::TypeMismatch, u"Type mismatch: " + std::u16string(what));
}

// Takes results worked out in 64 bits: 2147483647 + 1 comes in as 2147483648, fails the range test
// and becomes a Real instead of wrapping.
ScriptValue FromInt64(std::int64_t value) {
  if (value >= static_cast<std::int64_t>(kIntMin) && value <= static_cast<std::int64_t>(kIntMax))
    return ScriptValue::Integer(static_cast<std::int32_t>(value));
  return ScriptValue::Real(static_cast<double>(value));
}

bool ParseNumber(std::u16string_view text, double& number) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && (text[begin] == u' ' || text[begin] == u'\t')) ++begin;
  while (end > begin && (text[end - 1] == u' ' || text[end - 1] == u'\t')) --end;
  // An empty or blank text is no number, although an Empty value converts to 0.
  if (begin == end) return false;
  std::string narrow;
  for (std::size_t i = begin; i < end; ++i) {
    const char16_t c = text[i];
    const bool allowed = (c >= u'0' && c <= u'9') || c == u'.' || c == u'+' || c == u'-' || c == u'e' || c == u'E';
    // This refuses forms that strtod itself would accept, such as "inf", "nan" and "0x10".
    if (!allowed) return false;
    narrow.push_back(static_cast<char>(c));
  }
  char* stop = nullptr;
  // strtod sets errno on a range error but does not clear it on success, so an old ERANGE would
  // make a good number fail.
  errno = 0;
  number = std::strtod(narrow.c_str(), &stop);
  // The stop test catches what the character filter lets through: "1-2" stops at the minus sign,
  // and a lone "." at its start. "1e999" fails by ERANGE.
  return stop == narrow.c_str() + narrow.size() && errno != ERANGE && std::isfinite(number);
}

std::int32_t RoundToInteger(double value) {
  // NaN compares false with both limits, so without this test it would pass the range check and
  // reach a cast that is undefined for it.
  if (std::isnan(value)) throw ScriptRunError(ScriptErrorCode::Overflow, u"Overflow: not a number");
  const double rounded = std::nearbyint(value);
  // The check uses the rounded value: 2147483647.4 rounds down and fits, while 2147483647.5 rounds
  // to the even 2147483648 and overflows.
  if (rounded < kIntMin || rounded > kIntMax)
    throw ScriptRunError(ScriptErrorCode::Overflow, u"Overflow: " + FormatReal(value) + u" is beyond a 32-bit integer");
  return static_cast<std::int32_t>(rounded);
}

int CompareTexts(std::u16string_view left, std::u16string_view right) {
  const int order = left.compare(right);
  return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

int CompareNumbers(const ScriptValue& left, const ScriptValue& right) {
  // Integers are compared directly; the path through doubles serves pairs with at least one Real.
  if (left.type == ScriptType::Integer && right.type == ScriptType::Integer)
    return left.integer < right.integer ? -1 : (left.integer > right.integer ? 1 : 0);
  const double a = ToReal(left);
  const double b = ToReal(right);
  return a < b ? -1 : (a > b ? 1 : 0);
}

// Texts compare as texts; a number and a text that is a number compare as numbers, any other
// mix of number and text as texts.
int Compare(const ScriptValue& left, const ScriptValue& right) {
  if (left.type == ScriptType::Array || right.type == ScriptType::Array) Mismatch(u"an array cannot be compared");
  const bool leftText = left.type == ScriptType::Text;
  const bool rightText = right.type == ScriptType::Text;
  if (leftText && rightText) return CompareTexts(left.Chars(), right.Chars());
  if (leftText || rightText) {
    const ScriptValue& textSide = leftText ? left : right;
    const ScriptValue& other = leftText ? right : left;
    // With "10" and 9 this compares 10 with 9, so the text is greater; as texts "10" would come
    // before "9". Empty against a text compares as "", so it equals "" but not "0", although it
    // equals the number 0.
    if (other.type != ScriptType::Empty && IsNumericValue(textSide)) return CompareNumbers(ToNumber(left), ToNumber(right));
    return CompareTexts(ToText(left), ToText(right));
  }
  return CompareNumbers(ToNumber(left), ToNumber(right));
}

// Works bit by bit on 32-bit integers. True is -1, all bits set, so the same operations serve
// Booleans: True Eqv False is ~(-1 ^ 0) = 0, False. The result stays a Boolean only when both
// operands are; True And 6 gives the integer 6.
ScriptValue Logical(ScriptOp op, const ScriptValue& left, const ScriptValue& right) {
  const std::int32_t a = left.type == ScriptType::Boolean ? left.integer : ToInteger(left);
  const std::int32_t b = right.type == ScriptType::Boolean ? right.integer : ToInteger(right);
  std::int32_t result = 0;
  switch (op) {
    case ScriptOp::And: result = a & b; break;
    case ScriptOp::Or: result = a | b; break;
    case ScriptOp::Xor: result = a ^ b; break;
    case ScriptOp::Eqv: result = ~(a ^ b); break;
    default: result = ~a | b; break;  // Imp
  }
  if (left.type == ScriptType::Boolean && right.type == ScriptType::Boolean) return ScriptValue::Boolean(result != 0);
  return ScriptValue::Integer(result);
}

ScriptValue Arithmetic(ScriptOp op, const ScriptValue& leftValue, const ScriptValue& rightValue) {
  // After this step both operands are Integer or Real: True counts as -1 and the text "3" as the
  // integer 3, so "3" * 4 takes the integer path and gives 12.
  const ScriptValue left = ToNumber(leftValue);
  const ScriptValue right = ToNumber(rightValue);
  const bool integers = left.type == ScriptType::Integer && right.type == ScriptType::Integer;
  switch (op) {
    case ScriptOp::Add:
      return integers ? FromInt64(std::int64_t{left.integer} + right.integer) : ScriptValue::Real(ToReal(left) + ToReal(right));
    case ScriptOp::Subtract:
      return integers ? FromInt64(std::int64_t{left.integer} - right.integer) : ScriptValue::Real(ToReal(left) - ToReal(right));
    case ScriptOp::Multiply:
      // The widest product, the lowest integer squared, is 2 to the power 62 and fits 64 bits, so
      // FromInt64 sees the exact value.
      return integers ? FromInt64(std::int64_t{left.integer} * right.integer) : ScriptValue::Real(ToReal(left) * ToReal(right));
    case ScriptOp::Divide: {
      const double divisor = ToReal(right);
      if (divisor == 0) throw ScriptRunError(ScriptErrorCode::DivisionByZero, u"Division by zero");
      // The quotient stays a Real even when it is whole: 6 / 3 gives the real 2.
      return ScriptValue::Real(ToReal(left) / divisor);
    }
    case ScriptOp::IntDivide:
    case ScriptOp::Modulo: {
      const std::int64_t a = ToInteger(left);
      const std::int64_t b = ToInteger(right);
      if (b == 0) throw ScriptRunError(ScriptErrorCode::DivisionByZero, u"Division by zero");
      return FromInt64(op == ScriptOp::IntDivide ? a / b : a % b);
    }
    // Power arrives here and gives a Real: 2 ^ 3 is the real 8. A negative base with a fractional
    // exponent yields NaN, and 0 ^ -1 infinity; both are reported as an overflow.
    default: {
      const double result = std::pow(ToReal(left), ToReal(right));
      if (!std::isfinite(result)) throw ScriptRunError(ScriptErrorCode::Overflow, u"Overflow in '^'");
      return ScriptValue::Real(result);
    }
  }
}

}  // namespace

// The base class is built before the member, so the description is converted to UTF-8 before it is
// moved from.
ScriptRunError::ScriptRunError(ScriptErrorCode code, std::u16string description, std::int32_t line)
    : std::runtime_error(Utf16ToUtf8(description)), error{code, std::move(description), line} {}

namespace {

// A text's or an array's storage with the account it is charged to, in one allocation.
template <typename T>
struct Charged {
  Charged(T made, std::shared_ptr<ScriptMemory> charged, std::int64_t size)
      : value(std::move(made)), account(std::move(charged)), bytes(size) {}
  // A copy would release the same bytes a second time when it is destroyed.
  Charged(const Charged&) = delete;
  Charged& operator=(const Charged&) = delete;
  ~Charged() {
    if (account != nullptr) account->Release(bytes);
  }
  T value;
  // Shared ownership lets a value outlive its run and still have a live account to give its bytes
  // back to.
  std::shared_ptr<ScriptMemory> account;
  std::int64_t bytes;
};

// Storage of `bytes` charged to the current run's account where it is made, given back when
// it goes; MemoryLimit (nothing made) beyond the limit.
template <typename T>
std::shared_ptr<T> ChargedStorage(T made, std::int64_t bytes) {
  std::shared_ptr<ScriptMemory> account = CurrentScriptMemory();
  // The raw pointer stays usable after the account is moved into the storage; the catch below
  // needs it.
  ScriptMemory* const charged = account.get();
  // The charge comes before the try, so a refused charge does not reach the Release in the catch.
  ChargeScriptMemory(charged, bytes);
  try {
    auto storage = std::make_shared<Charged<T>>(std::move(made), std::move(account), bytes);
    T* const value = &storage->value;
    // The returned pointer addresses the value but owns the whole Charged block, so dropping the
    // last holder runs ~Charged and returns the bytes.
    return std::shared_ptr<T>(std::move(storage), value);
  } catch (...) {
    // If make_shared fails, no Charged exists whose destructor would return the bytes, so they are
    // given back by hand.
    if (charged != nullptr) charged->Release(bytes);
    throw;
  }
}

// What a block of storage costs beyond its contents (the shared block and the allocator's).
constexpr std::int64_t kStorageOverhead = 64;

// Returns an empty vector with room for count elements, which the caller fills. The charge
// precedes reserve, so an array beyond the limit fails before its memory is taken. Filling past
// count would reallocate without a new charge.
std::shared_ptr<std::vector<ScriptValue>> NewElements(std::size_t count) {
  const auto bytes = static_cast<std::int64_t>(count * sizeof(ScriptValue)) + kStorageOverhead;
  std::shared_ptr<std::vector<ScriptValue>> elements = ChargedStorage(std::vector<ScriptValue>(), bytes);
  elements->reserve(count);
  return elements;
}

}  // namespace

ScriptValue ScriptValue::Text(std::u16string value) {
  ScriptValue result;
  result.type = ScriptType::Text;
  // Capacity counts rather than size, since unused room is held as well. It must be read before
  // the value is moved away.
  const auto bytes = static_cast<std::int64_t>(value.capacity() * sizeof(char16_t) + sizeof(std::u16string)) +
                     kStorageOverhead;
  result.text = ChargedStorage(std::move(value), bytes);
  return result;
}

// The static empty string gives the returned reference something to refer to when there are no
// characters. Otherwise the reference is valid only while some value holds the text.
const std::u16string& ScriptValue::Chars() const {
  static const std::u16string empty;
  return type == ScriptType::Text && text != nullptr ? *text : empty;
}

ScriptValue ScriptValue::Array(std::int32_t upperBound) {
  ScriptValue result;
  result.type = ScriptType::Array;
  // Widening before the addition keeps the highest 32-bit bound from overflowing. An upperBound of
  // 2 gives three elements; -1 wraps round to a count of 0.
  result.array = NewElements(static_cast<std::size_t>(upperBound) + 1);
  result.array->resize(static_cast<std::size_t>(upperBound) + 1);
  return result;
}

ScriptValue ScriptValue::Number(double value) {
  // The range is tested before the cast, which is undefined for a double outside 32 bits. NaN
  // fails the comparisons and stays a Real.
  if (value >= kIntMin && value <= kIntMax && std::trunc(value) == value) return Integer(static_cast<std::int32_t>(value));
  return Real(value);
}

ScriptValue ScriptValue::Copy() && {
  if (type != ScriptType::Array) return std::move(*this);
  // Even a temporary array is copied in full, because other values may hold the same element
  // storage.
  return static_cast<const ScriptValue&>(*this).Copy();
}

ScriptValue ScriptValue::Copy() const& {
  if (type != ScriptType::Array) return *this;
  ScriptValue result;
  result.type = ScriptType::Array;
  result.array = NewElements(array->size());
  // Copying element by element gives nested arrays their own storage too; plain assignment would
  // share it.
  for (const ScriptValue& element : *array) result.array->push_back(element.Copy());
  return result;
}

std::u16string FormatReal(double value) {
  if (std::isnan(value)) return u"NaN";
  char buffer[40];
  // Fifteen digits hide binary rounding noise: 0.1 + 0.2 prints as 0.3.
  std::snprintf(buffer, sizeof buffer, "%.15g", value);
  std::u16string text;
  for (const char* c = buffer; *c != '\0'; ++c) {
    if (*c == 'e') {
      text.push_back(u'E');
      ++c;
      // For "1e-07" the sign is copied, the loop skips the 0, and the 7 follows, giving "1E-7".
      // The loop keeps the last digit even if it is a zero.
      text.push_back(static_cast<char16_t>(*c));  // the sign
      while (c[1] == '0' && c[2] != '\0') ++c;    // no leading zeros in the exponent
      continue;
    }
    text.push_back(static_cast<char16_t>(*c));
  }
  return text;
}

std::u16string ToText(const ScriptValue& value) {
  switch (value.type) {
    case ScriptType::Empty: return {};
    case ScriptType::Integer: {
      char digits[16];
      // to_chars writes no terminating zero, so the text is built from the end pointer. The
      // longest integer, -2147483648, takes 11 characters.
      const auto end = std::to_chars(digits, digits + sizeof digits, value.integer).ptr;
      return std::u16string(digits, end);
    }
    case ScriptType::Real: return FormatReal(value.real);
    case ScriptType::Text: return value.Chars();
    case ScriptType::Boolean: return value.integer != 0 ? u"True" : u"False";
    case ScriptType::Array: break;
  }
  Mismatch(u"an array is no text");
}

bool IsNumericValue(const ScriptValue& value) {
  if (value.type == ScriptType::Text) {
    double number = 0;
    return ParseNumber(value.Chars(), number);
  }
  return value.type != ScriptType::Array;
}

ScriptValue ToNumber(const ScriptValue& value) {
  switch (value.type) {
    case ScriptType::Empty: return ScriptValue::Integer(0);
    case ScriptType::Integer:
    case ScriptType::Real: return value;
    case ScriptType::Boolean: return ScriptValue::Integer(value.integer);
    case ScriptType::Text: {
      double number = 0;
      if (!ParseNumber(value.Chars(), number)) Mismatch(u"\"" + value.Chars() + u"\" is no number");
      // Whole numbers in text become integers, "12" for example, while "12.5" and "3000000000"
      // become reals.
      return ScriptValue::Number(number);
    }
    case ScriptType::Array: break;
  }
  Mismatch(u"an array is no number");
}

double ToReal(const ScriptValue& value) {
  if (value.type == ScriptType::Real) return value.real;
  if (value.type == ScriptType::Integer || value.type == ScriptType::Boolean) return value.integer;
  const ScriptValue number = ToNumber(value);
  return number.type == ScriptType::Real ? number.real : number.integer;
}

std::int32_t ToInteger(const ScriptValue& value) {
  if (value.type == ScriptType::Integer || value.type == ScriptType::Boolean) return value.integer;
  return RoundToInteger(ToReal(value));
}

// The two words are tried before the number, since ToReal would reject them. Other texts must be
// numbers: "0" is false, "2" is true, and "yes" or an empty text throws TypeMismatch.
bool ToBoolean(const ScriptValue& value) {
  if (value.type == ScriptType::Text) {
    if (EqualsNoCase(value.Chars(), u"True")) return true;
    if (EqualsNoCase(value.Chars(), u"False")) return false;
  }
  return ToReal(value) != 0;
}

ScriptValue ApplyUnary(ScriptOp op, const ScriptValue& operand) {
  if (op == ScriptOp::Not) {
    if (operand.type == ScriptType::Boolean) return ScriptValue::Boolean(operand.integer == 0);
    // Not on a number flips its bits: Not 5 is -6, and Not 2.5 rounds to 2 first and gives -3.
    return ScriptValue::Integer(~ToInteger(operand));
  }
  const ScriptValue number = ToNumber(operand);
  // Negating in 64 bits turns the lowest integer into the real 2147483648.
  if (number.type == ScriptType::Integer) return FromInt64(-std::int64_t{number.integer});
  return ScriptValue::Real(-number.real);
}

void CheckTextLength(std::size_t length) {
  if (length > kMaxTextLength)
    throw ScriptRunError(ScriptErrorCode::Overflow,
                         FormatWide(u"Overflow: a text of more than %d characters", static_cast<int>(kMaxTextLength)));
}

ScriptValue ApplyBinary(ScriptOp op, const ScriptValue& left, const ScriptValue& right) {
  // A false answer from IntegerBinary is no failure yet: the switch below widens a large sum,
  // throws for a zero divisor and handles operators the fast path does not know.
  if (left.type == ScriptType::Integer && right.type == ScriptType::Integer) {
    // The common case, without conversions.
    if (ScriptValue result; IntegerBinary(op, left.integer, right.integer, result)) return result;
  }
  switch (op) {
    case ScriptOp::Concat: {
      // A text operand is joined from where it is, not copied first.
      std::u16string text = ToText(left);
      if (right.type == ScriptType::Text)
        text += right.Chars();
      else
        text += ToText(right);
      // Checked before ScriptValue::Text, so a text that is too long is not charged to the
      // account.
      CheckTextLength(text.size());
      return ScriptValue::Text(std::move(text));
    }
    case ScriptOp::Add: {
      // Two texts (or a text and empty) join; a text and a number add as numbers.
      const bool leftText = left.type == ScriptType::Text;
      const bool rightText = right.type == ScriptType::Text;
      // "1" + "2" gives "12", but "1" + 2 gives 3. Two Empty operands match neither half and add
      // up to the integer 0.
      if ((leftText && (rightText || right.type == ScriptType::Empty)) || (rightText && left.type == ScriptType::Empty))
        return ApplyBinary(ScriptOp::Concat, left, right);
      return Arithmetic(op, left, right);
    }
    case ScriptOp::Equal: return ScriptValue::Boolean(Compare(left, right) == 0);
    case ScriptOp::NotEqual: return ScriptValue::Boolean(Compare(left, right) != 0);
    case ScriptOp::Less: return ScriptValue::Boolean(Compare(left, right) < 0);
    case ScriptOp::Greater: return ScriptValue::Boolean(Compare(left, right) > 0);
    case ScriptOp::LessEqual: return ScriptValue::Boolean(Compare(left, right) <= 0);
    case ScriptOp::GreaterEqual: return ScriptValue::Boolean(Compare(left, right) >= 0);
    case ScriptOp::And:
    case ScriptOp::Or:
    case ScriptOp::Xor:
    case ScriptOp::Eqv:
    case ScriptOp::Imp: return Logical(op, left, right);
    default: return Arithmetic(op, left, right);
  }
}

}  // namespace zorvik
