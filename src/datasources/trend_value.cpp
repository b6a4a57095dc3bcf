/*
 * Holds trend values as a kind and 64 bits that are read either as a double or as a count of file
 * time ticks, together with the arithmetic, comparison, text and byte form built on them. The kind
 * decides how the bits are read, so the setters change both together. Rows are arrays of such
 * values with checked indexes, and an annotation record stores one value among its own fields.
 * Reading bytes back relies on the same order and widths as writing them.
 */
#include "datasources/trend_value.h"

#include <bit>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "platform/expr/expression_engine.h"
#include "util/wide_text.h"

namespace zorvik {

namespace {

// A double outside the 64-bit range has no defined conversion: it saturates, NaN gives 0.
std::int64_t SaturatedCount(double value) {
  // NaN fails each comparison below and would reach the cast.
  if (std::isnan(value)) return 0;
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  // The largest 64-bit integer is 2^63 - 1, so 2^63 itself is already too large, hence `>=`. On
  // the negative side -2^63 still fits, hence `<`.
  if (value >= kLimit) return std::numeric_limits<std::int64_t>::max();
  if (value < -kLimit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

}  // namespace

CTrendValue CTrendValue::FromDouble(double value) {
  CTrendValue result;
  result.SetDouble(value);
  return result;
}

CTrendValue CTrendValue::FromTime(FileTime time) {
  CTrendValue result;
  result.SetTime(time);
  return result;
}

// The kind is not checked: for a time this returns its tick bits read as a double, so callers look
// at the kind first.
double CTrendValue::GetDouble() const { return std::bit_cast<double>(m_value); }

void CTrendValue::SetDouble(double value) {
  m_kind = kDouble;
  m_value = std::bit_cast<std::uint64_t>(value);
}

void CTrendValue::SetTime(FileTime time) {
  m_kind = kTime;
  m_value = time.ticks;
}

bool CTrendValue::Serialize(CByteBuffer& buffer, int bStoring) {
  if (bStoring != 0) {
    buffer.WriteInt16(0).WriteInt8(m_kind).WriteInt64(m_value);
    return !buffer.WriteFailed();
  }
  std::uint8_t bytes[kWireSize];
  // Read in one piece, so a failed read leaves the value as it was.
  if (!buffer.Read(bytes, kWireSize)) return false;
  m_kind = bytes[2];
  m_value = 0;
  // The kind is byte 2 and the count fills bytes 3 to 10, lowest byte first, so the loop starts at
  // the top. Bytes 10 27 (hex) followed by zeros give 2710 hex, 10000.
  for (int i = 7; i >= 0; --i) m_value = (m_value << 8) | bytes[3 + i];
  return true;
}

void CTrendValue::Format(std::u16string& text) const {
  if (m_kind == kDouble) {
    const double value = GetDouble();
    if (std::isfinite(value))
      text = FormatWide(u"%f", value);
    else
      FormatNonFinite(text, value);
    return;
  }
  // Whatever is not a double comes here, a value without a kind included.
  FormatTime(text, 2);
}

void CTrendValue::FormatTime(std::u16string& text, int code) const {
  char16_t buffer[256];
  const int length = CVGetStrFromLocalFileTime(GetTime(), buffer, 255, code);
  // A length of zero or less gives an empty text instead of a huge size after the cast.
  text.assign(buffer, static_cast<std::size_t>(length > 0 ? length : 0));
}

void CTrendValue::FormatNonFinite(std::u16string& text, double value) {
  // Each of the three has a text of its own, and all three are empty.
  static const std::u16string kNotANumber;
  static const std::u16string kNegativeInfinity;
  static const std::u16string kPositiveInfinity;
  if (std::isnan(value))
    text = kNotANumber;
  else if (value < 0)
    text = kNegativeInfinity;
  else
    text = kPositiveInfinity;
}

// The kind of the left operand decides how both are read, so the two should be of one kind. A
// value without a kind comes back unchanged.
CTrendValue CTrendValue::Add(const CTrendValue& other) const {
  CTrendValue result = *this;
  if (m_kind == kDouble)
    result.SetDouble(GetDouble() + other.GetDouble());
  else if (m_kind != kNone)
    result.m_value = m_value + other.m_value;
  return result;
}

CTrendValue CTrendValue::Subtract(const CTrendValue& other) const {
  CTrendValue result = *this;
  if (m_kind == kDouble)
    result.SetDouble(GetDouble() - other.GetDouble());
  else if (m_kind != kNone)
    result.m_value = m_value - other.m_value;
  return result;
}

CTrendValue CTrendValue::Scaled(double factor, bool divide) const {
  if (m_kind == kDouble) return FromDouble(divide ? GetDouble() / factor : GetDouble() * factor);
  // Read as signed so that a negative span stays negative. Counts above 2^53 lose their lowest
  // bits in a double.
  const double count = static_cast<double>(static_cast<std::int64_t>(m_value));
  CTrendValue result;
  result.m_kind = kTime;
  // A positive count divided by zero is infinite and becomes the largest count; 0 / 0 is NaN and
  // becomes 0.
  result.m_value = static_cast<std::uint64_t>(SaturatedCount(divide ? count / factor : count * factor));
  return result;
}

CTrendValue CTrendValue::Multiply(double factor) const { return Scaled(factor, false); }

CTrendValue CTrendValue::Divide(double divisor) const { return Scaled(divisor, true); }

// A time can be scaled by a double on either side and stays a time. Two times, or a value without
// a kind, have no product and give the double 0.
CTrendValue CTrendValue::Multiply(const CTrendValue& other) const {
  if (m_kind == kDouble && other.m_kind == kDouble) return FromDouble(GetDouble() * other.GetDouble());
  if (m_kind == kDouble && other.m_kind == kTime) return other.Multiply(GetDouble());
  if (m_kind == kTime && other.m_kind == kDouble) return Multiply(other.GetDouble());
  return FromDouble(0.0);
}

void CTrendValue::AddSeconds(double seconds) {
  if (seconds == 0 || m_kind == kNone) return;
  if (m_kind == kDouble) {
    SetDouble(GetDouble() + seconds);
    return;
  }
  // Times move by whole milliseconds and the rest is cut off: 1.2345 s becomes 1234 ms, 12,340,000
  // ticks. The size is worked out without the sign, which then chooses between adding and
  // subtracting.
  const std::int64_t milliseconds = SaturatedCount(std::trunc(std::fabs(seconds) * 1000.0));
  constexpr std::int64_t kTicksPerMillisecond = 10000;
  // Tested by division before multiplying, because a signed overflow is undefined.
  const std::uint64_t ticks = milliseconds > std::numeric_limits<std::int64_t>::max() / kTicksPerMillisecond
                                  ? static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                                  : static_cast<std::uint64_t>(milliseconds * kTicksPerMillisecond);
  m_kind = kTime;
  m_value = seconds < 0 ? m_value - ticks : m_value + ticks;
}

int CompareTrendValues(const CTrendValue& a, const CTrendValue& b) {
  // Comes before the kinds are compared, so a left value without a kind is below anything, even
  // another one without a kind; such a pair never compares as equal.
  if (a.m_kind == CTrendValue::kNone) return -1;
  // Values of different kinds are ordered by the number of the kind; their contents play no part.
  if (a.m_kind != b.m_kind) return a.m_kind < b.m_kind ? -1 : 1;
  if (a.m_kind == CTrendValue::kDouble) {
    const double x = a.GetDouble();
    const double y = b.GetDouble();
    if (x > y) return 1;
    // With a NaN on either side neither test holds and the result is -1.
    return x == y ? 0 : -1;
  }
  return CompareFileTime(a.GetTime(), b.GetTime());
}

const CTrendValue& TrendGapValue() {
  static const CTrendValue gap = CTrendValue::FromDouble(-1.5e+40);
  return gap;
}

void CTrendValueArray::SetSize(int size) {
  if (size < 0) throw std::invalid_argument("a trend row of negative size");
  m_values.resize(static_cast<std::size_t>(size));
}

CTrendValue& CTrendValueArray::ElementAt(int index) {
  // Checked before the cast, which would turn a negative index into a huge one.
  if (index < 0 || index >= GetSize()) throw std::invalid_argument("trend row index out of range");
  return m_values[static_cast<std::size_t>(index)];
}

const CTrendValue& CTrendValueArray::ElementAt(int index) const {
  if (index < 0 || index >= GetSize()) throw std::invalid_argument("trend row index out of range");
  return m_values[static_cast<std::size_t>(index)];
}

void CTrendValueArray::CopyValues(const CTrendValueArray& other) {
  // A vector must not be assigned from its own elements, so copying a row onto itself does
  // nothing.
  if (this != &other) m_values.assign(other.m_values.begin(), other.m_values.end());
}

bool CTrendPen::Serialize(CByteBuffer& buffer, int mode) {
  if (mode == kStore) {
    buffer.WriteInt16(0).WriteInt16(static_cast<std::uint16_t>(m_nType)).WriteInt32(static_cast<std::uint32_t>(m_nField));
    // The result can be dropped here, because the check at the end covers the writes before it.
    m_x1.Serialize(buffer, 1);
    buffer.WriteInt32(static_cast<std::uint32_t>(m_nZ)).WriteString(m_content).WriteString(m_details);
    return !buffer.WriteFailed();
  }
  std::uint16_t version = 0;
  std::uint16_t type = 0;
  std::uint32_t field = 0;
  std::uint32_t z = 0;
  // The order mirrors the writing above and the first failure ends it. By then the time and the
  // texts may already be replaced, while type, field and z are assigned only after everything was
  // read.
  if (!buffer.ReadInt16(version) || !buffer.ReadInt16(type) || !buffer.ReadInt32(field) || !m_x1.Serialize(buffer, 0) ||
      !buffer.ReadInt32(z) || !buffer.ReadString(m_content) || !buffer.ReadString(m_details))
    return false;
  m_nType = type;
  // Through the signed 32-bit type, so a negative number written as unsigned comes back negative.
  m_nField = static_cast<std::int32_t>(field);
  m_nZ = static_cast<std::int32_t>(z);
  return true;
}

}  // namespace zorvik
