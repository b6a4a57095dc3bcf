// The built-in types of the OPC UA binary encoding, as values: copies are deep, `==` compares
// every field. Texts are UTF-8 as on the wire; a String or ByteString that is absent (null)
// differs from an empty one.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/opcua/ua_status.h"

namespace zorvik::opcua {

// 100 ns intervals since 1601-01-01 UTC, as a FILETIME counts them.
using DateTime = std::int64_t;
// The largest date; 0 is the smallest, and stands for "no date".
constexpr DateTime kDateTimeMax = 0x7FFFFFFFFFFFFFFF;

using UaString = std::optional<std::string>;

// Bytes rather than text: a type of its own, because its length limit is not a text's.
struct ByteString {
  std::optional<std::string> bytes;
  bool operator==(const ByteString&) const = default;
};

// A value held on the heap so that a type can contain itself, copied deeply.
template <typename T>
class Boxed {
 public:
  Boxed() = default;
  Boxed(T value) : m_value(std::make_unique<T>(std::move(value))) {}  // NOLINT: a box of a value
  Boxed(const Boxed& other) : m_value(other.m_value ? std::make_unique<T>(*other.m_value) : nullptr) {}
  Boxed(Boxed&&) noexcept = default;
  Boxed& operator=(const Boxed& other) {
    if (this != &other) m_value = other.m_value ? std::make_unique<T>(*other.m_value) : nullptr;
    return *this;
  }
  Boxed& operator=(Boxed&&) noexcept = default;
  ~Boxed() = default;

  explicit operator bool() const { return m_value != nullptr; }
  T& operator*() const { return *m_value; }
  T* operator->() const { return m_value.get(); }
  bool operator==(const Boxed& other) const {
    if (!m_value || !other.m_value) return !m_value && !other.m_value;
    return *m_value == *other.m_value;
  }

 private:
  std::unique_ptr<T> m_value;
};

struct Guid {
  std::uint32_t data1 = 0;
  std::uint16_t data2 = 0;
  std::uint16_t data3 = 0;
  std::array<std::uint8_t, 8> data4{};
  bool operator==(const Guid&) const = default;
};

struct NodeId {
  enum class Kind : std::uint8_t { Numeric, String, Guid, Opaque };
  std::uint16_t namespaceIndex = 0;
  Kind kind = Kind::Numeric;
  std::uint32_t numeric = 0;
  // The text of a string identifier, or the bytes of an opaque one.
  std::string text;
  Guid guid;

  static NodeId Numeric(std::uint16_t ns, std::uint32_t id) {
    NodeId node;
    node.namespaceIndex = ns;
    node.numeric = id;
    return node;
  }
  static NodeId String(std::uint16_t ns, std::string id) {
    NodeId node;
    node.namespaceIndex = ns;
    node.kind = Kind::String;
    node.text = std::move(id);
    return node;
  }
  bool IsNull() const { return namespaceIndex == 0 && kind == Kind::Numeric && numeric == 0; }
  bool operator==(const NodeId& other) const {
    if (namespaceIndex != other.namespaceIndex || kind != other.kind) return false;
    switch (kind) {
      case Kind::Numeric: return numeric == other.numeric;
      case Kind::Guid: return guid == other.guid;
      default: return text == other.text;
    }
  }
};

struct ExpandedNodeId {
  NodeId nodeId;
  UaString namespaceUri;
  std::uint32_t serverIndex = 0;
  bool operator==(const ExpandedNodeId&) const = default;
};

struct QualifiedName {
  std::uint16_t namespaceIndex = 0;
  UaString name;
  bool operator==(const QualifiedName&) const = default;
};

struct LocalizedText {
  UaString locale;
  UaString text;
  bool operator==(const LocalizedText&) const = default;
};

// A structure as the peer sent it: known bodies are decoded from `body` by the service layer,
// unknown ones stay bytes.
struct ExtensionObject {
  enum class Encoding : std::uint8_t { None = 0, Binary = 1, Xml = 2 };
  NodeId typeId;
  Encoding encoding = Encoding::None;
  // Empty with Encoding::None.
  std::string body;
  bool operator==(const ExtensionObject&) const = default;
};

struct DiagnosticInfo {
  std::optional<std::int32_t> symbolicId;
  std::optional<std::int32_t> namespaceUri;
  std::optional<std::int32_t> localizedText;
  std::optional<std::int32_t> locale;
  UaString additionalInfo;
  std::optional<StatusCode> innerStatusCode;
  Boxed<DiagnosticInfo> innerDiagnosticInfo;
  bool operator==(const DiagnosticInfo&) const = default;
};

// The type numbers a Variant carries on the wire.
enum class BuiltinType : std::uint8_t {
  Null = 0, Boolean, SByte, Byte, Int16, UInt16, Int32, UInt32, Int64, UInt64, Float, Double,
  String, DateTime, Guid, ByteString, XmlElement, NodeId, ExpandedNodeId, StatusCode,
  QualifiedName, LocalizedText, ExtensionObject, DataValue, Variant, DiagnosticInfo,
};
constexpr std::uint8_t kLastBuiltinType = 25;

struct DataValue;
struct Variant;

// One element of a Variant. The Variant's type says which built-in type it is where two share
// a representation (String, ByteString and XmlElement; Int64 and DateTime; UInt32 and
// StatusCode).
using VariantElement =
    std::variant<std::monostate, bool, std::int8_t, std::uint8_t, std::int16_t, std::uint16_t, std::int32_t,
                 std::uint32_t, std::int64_t, std::uint64_t, float, double, UaString, Guid, ByteString, NodeId,
                 ExpandedNodeId, QualifiedName, LocalizedText, ExtensionObject, Boxed<DataValue>,
                 Boxed<Variant>, DiagnosticInfo>;

struct Variant {
  BuiltinType type = BuiltinType::Null;
  // One element for a scalar; none for Null.
  std::vector<VariantElement> elements;
  bool isArray = false;
  // Of a multi-dimensional array; their product is the number of elements.
  std::vector<std::int32_t> dimensions;

  template <typename T>
  static Variant Scalar(BuiltinType type, T value) {
    Variant variant;
    variant.type = type;
    variant.elements.emplace_back(std::move(value));
    return variant;
  }
  bool operator==(const Variant&) const = default;
};

struct DataValue {
  std::optional<Variant> value;
  std::optional<StatusCode> status;
  std::optional<DateTime> sourceTimestamp;
  std::optional<std::uint16_t> sourcePicoseconds;
  std::optional<DateTime> serverTimestamp;
  std::optional<std::uint16_t> serverPicoseconds;
  bool operator==(const DataValue&) const = default;
};

}  // namespace zorvik::opcua
