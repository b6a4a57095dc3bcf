// The OPC UA binary encoding: little-endian values, Int32 length prefixes (-1 for null), and
// the masks of the composite built-in types.
//
// Everything a server sends passes through UaDecoder, so it trusts no length: each one is
// checked against its limit (BadEncodingLimitsExceeded) and then against the bytes that are
// left (BadDecodingError) before anything is allocated, and nesting (Variant, DataValue,
// DiagnosticInfo, bodies of structures) is counted against a depth limit. A decoded value can
// take far more memory than its bytes (one byte of a nested Variant is a whole element), so
// every allocation is also charged to a budget of the same size for every message
// (maxDecodedSize), and arrays grow as their elements arrive rather than by the length they
// claim. A decode also ends, with BadConnectionClosed, soon after `cancel` is set, so that
// whoever stops a connection never waits for a long one. The first failure sticks: later
// reads do nothing and the caller looks at Status() once at the end.
// UaEncoder holds itself to the same limits and refuses values that do not hang together
// (a Variant element of another type, dimensions that do not match), so it never writes what
// the decoder would refuse.
//
// Structures declare their fields once, in wire order, with ZORVIK_UA_FIELDS(s.a, s.b), and
// UaWrite / UaRead walk them; vectors are arrays, enumerations Int32.
#pragma once

#include <cstddef>
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/opcua/ua_types.h"

namespace zorvik::opcua {

struct UaLimits {
  std::uint32_t maxMessageSize = 16 * 1024 * 1024;
  std::uint32_t maxChunkCount = 4096;
  std::uint32_t maxStringLength = 1024 * 1024;
  std::uint32_t maxByteStringLength = 16 * 1024 * 1024;
  std::uint32_t maxArrayLength = 1024 * 1024;
  std::uint32_t maxNestingDepth = 64;
  // The memory one message may take once decoded, whatever its size: about four times what
  // the largest answer a client asks for takes (a read of 64 values of 1,000 array elements).
  std::size_t maxDecodedSize = 32 * 1024 * 1024;
  // When set, read by every decode that these limits govern: true ends it.
  const std::atomic<bool>* cancel = nullptr;
};

class UaEncoder {
 public:
  explicit UaEncoder(const UaLimits& limits = {}, std::uint32_t depth = 0) : m_limits(limits), m_depth(depth) {}

  StatusCode Status() const { return m_status; }
  bool Ok() const { return m_status == kGood; }
  // Keeps the first failure.
  void Fail(StatusCode status) {
    if (m_status == kGood) m_status = status;
  }
  const UaLimits& Limits() const { return m_limits; }
  std::uint32_t Depth() const { return m_depth; }
  const std::vector<std::uint8_t>& Bytes() const { return m_bytes; }
  std::vector<std::uint8_t> TakeBytes() { return std::move(m_bytes); }

  void WriteBytes(const void* data, std::size_t size);
  void WriteUnsigned(std::uint64_t value, std::size_t width);
  // An Int32 length; false (and failed) beyond the limit.
  bool WriteLength(std::size_t length, std::uint32_t limit);
  // One level deeper for the duration of a nested value; false (and failed) past the limit.
  bool Enter();
  void Leave() { --m_depth; }

 private:
  const UaLimits m_limits;
  std::uint32_t m_depth;
  StatusCode m_status = kGood;
  std::vector<std::uint8_t> m_bytes;
};

class UaDecoder {
 public:
  UaDecoder(std::span<const std::uint8_t> bytes, const UaLimits& limits = {}, std::uint32_t depth = 0)
      : m_bytes(bytes), m_limits(limits), m_depth(depth), m_budget(limits.maxDecodedSize) {}

  StatusCode Status() const { return m_status; }
  bool Ok() const { return m_status == kGood; }
  void Fail(StatusCode status) {
    if (m_status == kGood) m_status = status;
  }
  const UaLimits& Limits() const { return m_limits; }
  std::uint32_t Depth() const { return m_depth; }
  std::size_t Position() const { return m_position; }
  std::size_t Remaining() const { return m_bytes.size() - m_position; }

  bool ReadBytes(void* data, std::size_t size);
  bool ReadUnsigned(std::uint64_t& value, std::size_t width);
  // An Int32 length: -1 is null; more than `limit`, or more elements of at least
  // `minElementSize` bytes than the input has left, fails.
  bool ReadLength(std::int32_t& length, std::uint32_t limit, std::size_t minElementSize);
  bool Enter();
  void Leave() { --m_depth; }
  // Takes `bytes` from the budget before they are allocated; false (and failed with
  // BadEncodingLimitsExceeded) when too few are left, or with BadConnectionClosed once
  // cancelled.
  bool Charge(std::size_t bytes);

 private:
  // True (and failed) once the limits' cancel flag is set.
  bool Cancelled();

  std::span<const std::uint8_t> m_bytes;
  std::size_t m_position = 0;
  const UaLimits m_limits;
  std::uint32_t m_depth;
  std::size_t m_budget;
  StatusCode m_status = kGood;
};

// Runs a decoding step, turning anything it throws (an allocation that failed after all)
// into a refusal of the message, so that nothing a peer sends ends the process.
template <typename Step>
StatusCode UaGuardedDecode(Step&& step) {
  try {
    return step();
  } catch (const std::exception&) {
    return kBadEncodingLimitsExceeded;
  }
}

// Makes room for one more element of an array that claims `length` in all, growing
// geometrically and charging what each growth allocates.
template <typename T>
bool UaGrowFor(UaDecoder& d, std::vector<T>& values, std::size_t length) {
  if (values.size() < values.capacity()) return true;
  const std::size_t capacity = std::min(length, std::max<std::size_t>(4, values.capacity() * 2));
  if (!d.Charge((capacity - values.capacity()) * sizeof(T))) return false;
  values.reserve(capacity);
  return true;
}

void UaWrite(UaEncoder& e, bool value);
void UaWrite(UaEncoder& e, std::int8_t value);
void UaWrite(UaEncoder& e, std::uint8_t value);
void UaWrite(UaEncoder& e, std::int16_t value);
void UaWrite(UaEncoder& e, std::uint16_t value);
void UaWrite(UaEncoder& e, std::int32_t value);
void UaWrite(UaEncoder& e, std::uint32_t value);
void UaWrite(UaEncoder& e, std::int64_t value);
void UaWrite(UaEncoder& e, std::uint64_t value);
void UaWrite(UaEncoder& e, float value);
void UaWrite(UaEncoder& e, double value);
void UaWrite(UaEncoder& e, const UaString& value);
void UaWrite(UaEncoder& e, const ByteString& value);
void UaWrite(UaEncoder& e, const Guid& value);
void UaWrite(UaEncoder& e, const NodeId& value);
void UaWrite(UaEncoder& e, const ExpandedNodeId& value);
void UaWrite(UaEncoder& e, const QualifiedName& value);
void UaWrite(UaEncoder& e, const LocalizedText& value);
void UaWrite(UaEncoder& e, const ExtensionObject& value);
void UaWrite(UaEncoder& e, const DiagnosticInfo& value);
void UaWrite(UaEncoder& e, const Variant& value);
void UaWrite(UaEncoder& e, const DataValue& value);

void UaRead(UaDecoder& d, bool& value);
void UaRead(UaDecoder& d, std::int8_t& value);
void UaRead(UaDecoder& d, std::uint8_t& value);
void UaRead(UaDecoder& d, std::int16_t& value);
void UaRead(UaDecoder& d, std::uint16_t& value);
void UaRead(UaDecoder& d, std::int32_t& value);
void UaRead(UaDecoder& d, std::uint32_t& value);
void UaRead(UaDecoder& d, std::int64_t& value);
void UaRead(UaDecoder& d, std::uint64_t& value);
void UaRead(UaDecoder& d, float& value);
void UaRead(UaDecoder& d, double& value);
void UaRead(UaDecoder& d, UaString& value);
void UaRead(UaDecoder& d, ByteString& value);
void UaRead(UaDecoder& d, Guid& value);
void UaRead(UaDecoder& d, NodeId& value);
void UaRead(UaDecoder& d, ExpandedNodeId& value);
void UaRead(UaDecoder& d, QualifiedName& value);
void UaRead(UaDecoder& d, LocalizedText& value);
void UaRead(UaDecoder& d, ExtensionObject& value);
void UaRead(UaDecoder& d, DiagnosticInfo& value);
void UaRead(UaDecoder& d, Variant& value);
void UaRead(UaDecoder& d, DataValue& value);

// Declares the fields of a structure once, in wire order, for UaWrite and UaRead.
#define ZORVIK_UA_FIELDS(...)                   \
  template <typename S, typename V>             \
  static void Fields(S& s, V&& visit) {         \
    visit(__VA_ARGS__);                         \
  }

template <typename T>
concept UaStructure = requires(T& value) { T::Fields(value, [](auto&...) {}); };

template <typename T>
  requires std::is_enum_v<T>
void UaWrite(UaEncoder& e, T value) {
  UaWrite(e, static_cast<std::int32_t>(value));
}
template <typename T>
  requires std::is_enum_v<T>
void UaRead(UaDecoder& d, T& value) {
  std::int32_t raw = 0;
  UaRead(d, raw);
  value = static_cast<T>(raw);
}

template <UaStructure T>
void UaWrite(UaEncoder& e, const T& value) {
  T::Fields(value, [&](const auto&... fields) { (UaWrite(e, fields), ...); });
}
template <UaStructure T>
void UaRead(UaDecoder& d, T& value) {
  T::Fields(value, [&](auto&... fields) { (UaRead(d, fields), ...); });
}

// The fewest bytes one encoded element takes, so that an array length can be checked
// against the input before the array is allocated.
template <typename T>
constexpr std::size_t UaMinimumSize() {
  if constexpr (std::is_arithmetic_v<T>) return sizeof(T);
  else if constexpr (std::is_enum_v<T> || std::is_same_v<T, UaString> || std::is_same_v<T, ByteString>) return 4;
  else if constexpr (std::is_same_v<T, Guid>) return 16;
  else if constexpr (std::is_same_v<T, NodeId> || std::is_same_v<T, ExpandedNodeId>) return 2;
  else if constexpr (std::is_same_v<T, QualifiedName>) return 6;
  else if constexpr (std::is_same_v<T, ExtensionObject>) return 3;
  else return 1;
}

template <typename T>
void UaWrite(UaEncoder& e, const std::vector<T>& values) {
  if (!e.WriteLength(values.size(), e.Limits().maxArrayLength)) return;
  for (const T& value : values) {
    if (!e.Ok()) return;
    UaWrite(e, value);
  }
}
template <typename T>
void UaRead(UaDecoder& d, std::vector<T>& values) {
  values.clear();
  std::int32_t length = 0;
  if (!d.ReadLength(length, d.Limits().maxArrayLength, UaMinimumSize<T>()) || length < 0) return;
  const auto count = static_cast<std::size_t>(length);
  while (values.size() < count) {
    if (!d.Ok() || !UaGrowFor(d, values, count)) return;
    UaRead(d, values.emplace_back());
  }
}

// A whole value on its own.
template <typename T>
std::vector<std::uint8_t> UaEncode(const T& value, StatusCode& status, const UaLimits& limits = {}) {
  UaEncoder e(limits);
  UaWrite(e, value);
  status = e.Status();
  return e.TakeBytes();
}
// Reads the value and fails with BadDecodingError if bytes are left over.
template <typename T>
StatusCode UaDecode(std::span<const std::uint8_t> bytes, T& value, const UaLimits& limits = {}) {
  return UaGuardedDecode([&] {
    UaDecoder d(bytes, limits);
    UaRead(d, value);
    if (d.Ok() && d.Remaining() != 0) d.Fail(kBadDecodingError);
    return d.Status();
  });
}

}  // namespace zorvik::opcua
