// Helpers of the OPC UA tests: bytes written as hexadecimal text, and values filled at random
// so that every structure can make a round trip.
#pragma once

#include <cstdint>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "platform/opcua/ua_binary.h"
#include "platform/opcua/ua_services.h"

namespace zorvik::opcua::testing {

// "01 0A ff": pairs of hexadecimal digits, blanks ignored.
inline std::vector<std::uint8_t> Hex(std::string_view text) {
  std::vector<std::uint8_t> bytes;
  std::string digits;
  for (char c : text) {
    // Blanks go before pairing, so grouping does not matter: "010A" and "01 0A" give the same two
    // bytes.
    if (c != ' ') digits += c;
  }
  // The bound stops before a digit without a partner, so "01 0" yields one byte.
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
    bytes.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// Writes the form that Hex reads back, with a blank between bytes and none at the ends: {1, 10,
// 255} becomes "01 0A FF", and no bytes give an empty text.
inline std::string ToHex(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) text += ' ';
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 0x0F];
  }
  return text;
}

// A Variant of `levels` nested Variant arrays, each claiming `innermost` elements, the
// innermost holding that many null Variants: about `innermost` bytes, each of which decodes
// into a whole element. Without a memory budget, every level allocated its claimed length.
inline std::vector<std::uint8_t> NestedVariantArrays(std::uint32_t levels, std::uint32_t innermost) {
  std::vector<std::uint8_t> bytes;
  for (std::uint32_t level = 0; level < levels; ++level) {
    // The top bit marks an array and the low bits hold the element type: 0x80 | 24 = 0x98. With
    // the length after it, each level costs five bytes.
    bytes.push_back(0x80 | static_cast<std::uint8_t>(BuiltinType::Variant));
    // The length goes out least significant byte first: 1000 (0x3E8) becomes E8 03 00 00.
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<std::uint8_t>(innermost >> shift));
  }
  // A zero byte is a complete Variant of type Null. Only the innermost array has all its elements;
  // each outer one holds just the next level, whatever length it claims. Two levels of 1000 take
  // 10 + 1000 bytes.
  bytes.resize(bytes.size() + innermost, 0x00);
  return bytes;
}

// A ReadResponse whose one result holds NestedVariantArrays, written byte by byte since the
// value itself would take gigabytes.
inline std::vector<std::uint8_t> NestedArraysReadResponse(std::uint32_t levels, std::uint32_t innermost) {
  StatusCode status = kGood;
  std::vector<std::uint8_t> body = EncodeServiceMessage(ReadResponse{}, status);
  // Each of the two arrays is a bare four-byte length, so this cut is right only while
  // ReadResponse ends with exactly these two.
  body.resize(body.size() - 8);  // the empty results and diagnostics that end it
  // A results length of 1, least significant byte first, then the DataValue's mask with only the
  // bit for a value set, so a Variant must follow directly.
  const std::uint8_t oneResultWithAValue[] = {1, 0, 0, 0, 1};
  body.insert(body.end(), std::begin(oneResultWithAValue), std::end(oneResultWithAValue));
  const std::vector<std::uint8_t> nested = NestedVariantArrays(levels, innermost);
  body.insert(body.end(), nested.begin(), nested.end());
  // Length -1, a null array, for the diagnostics removed above.
  body.insert(body.end(), 4, 0xFF);
  return body;
}

// Fills values with random contents that the encoder accepts: no NaN, arrays of up to three
// elements, Variants and DiagnosticInfos nested at most twice.
class RandomFiller {
 public:
  // The output of std::mt19937 is fixed by the standard, so the same seed and the same calls draw
  // the same numbers again.
  explicit RandomFiller(std::uint32_t seed) : m_random(seed) {}

  // Picks the branch at compile time from the static type. StatusCode and DateTime are plain
  // integers here and get arbitrary numbers.
  template <typename T>
  void Fill(T& value) {
    // Must come before the integral test, which is true for bool as well.
    if constexpr (std::is_same_v<T, bool>) {
      value = Chance();
    } else if constexpr (std::is_integral_v<T>) {
      // Each draw has 32 bits: narrower types keep the low ones, and 64-bit types only receive 0
      // to 4294967295.
      value = static_cast<T>(m_random());
    } else if constexpr (std::is_floating_point_v<T>) {
      // Going through int32 gives both signs, and the division by 7 mostly leaves a fraction. A
      // NaN would never compare equal after a round trip.
      value = static_cast<T>(static_cast<std::int32_t>(m_random())) / 7;
    } else if constexpr (std::is_enum_v<T>) {
      value = static_cast<T>(m_random() % 3);
    } else if constexpr (std::is_same_v<T, UaString>) {
      FillText(value);
    } else if constexpr (std::is_same_v<T, ByteString>) {
      FillText(value.bytes);
    } else if constexpr (std::is_same_v<T, Guid>) {
      Fill(value.data1);
      Fill(value.data2);
      Fill(value.data3);
      for (auto& byte : value.data4) Fill(byte);
    } else if constexpr (std::is_same_v<T, NodeId>) {
      FillNodeId(value);
    } else if constexpr (std::is_same_v<T, ExpandedNodeId>) {
      FillNodeId(value.nodeId);
      // Chance alone decides presence here. When it says no, the text keeps what it held, which is
      // null in a fresh object.
      if (Chance()) FillText(value.namespaceUri, false);
      value.serverIndex = Chance() ? 0 : m_random() % 5;
    } else if constexpr (std::is_same_v<T, QualifiedName>) {
      Fill(value.namespaceIndex);
      FillText(value.name);
    } else if constexpr (std::is_same_v<T, LocalizedText>) {
      if (Chance()) FillText(value.locale, false);
      if (Chance()) FillText(value.text, false);
    } else if constexpr (std::is_same_v<T, ExtensionObject>) {
      FillNodeId(value.typeId);
      value.encoding = static_cast<ExtensionObject::Encoding>(m_random() % 3);
      // The body is set only when there is an encoding, as ExtensionObject wants it empty with
      // None.
      if (value.encoding != ExtensionObject::Encoding::None) value.body = std::string(m_random() % 5, 'b');
    } else if constexpr (std::is_same_v<T, DiagnosticInfo>) {
      FillDiagnosticInfo(value, 2);
    } else if constexpr (std::is_same_v<T, Variant>) {
      FillVariant(value, 2);
    } else if constexpr (std::is_same_v<T, DataValue>) {
      FillDataValue(value, 2);
    } else if constexpr (UaStructure<T>) {
      // The comma fold runs left to right, so the draws follow the field order, and nested
      // structures come back through Fill.
      T::Fields(value, [&](auto&... fields) { (Fill(fields), ...); });
    } else {
      // FillVector accepts only std::vector, so a type without a branch above fails to compile.
      FillVector(value);
    }
  }

 private:
  bool Chance() { return (m_random() & 1) != 0; }

  void FillText(std::optional<std::string>& text, bool mayBeNull = true) {
    // 0 gives null where allowed, 1 an empty text, the rest 0 to 11 letters, so null and empty
    // both turn up.
    const std::uint32_t pick = m_random() % 4;
    if (mayBeNull && pick == 0) {
      text.reset();
      return;
    }
    text = std::string(pick == 1 ? 0 : m_random() % 12, 'a');
    for (char& c : *text) c = static_cast<char>('a' + m_random() % 26);
  }

  void FillNodeId(NodeId& node) {
    node = NodeId{};
    node.kind = static_cast<NodeId::Kind>(m_random() % 4);
    // Small numbers are favoured so that the compact NodeId forms occur beside the full one:
    // namespace 0 with 200 fits the two-byte form, while 280 is past its limit of 255.
    node.namespaceIndex = static_cast<std::uint16_t>(m_random() % 3 == 0 ? m_random() : m_random() % 3);
    switch (node.kind) {
      case NodeId::Kind::Numeric: node.numeric = m_random() % 3 == 0 ? m_random() : m_random() % 300; break;
      case NodeId::Kind::Guid: Fill(node.guid); break;
      // String and Opaque both keep their identifier in text.
      default: node.text = std::string(m_random() % 6, 'n');
    }
  }

  template <typename V>
  void FillVector(std::vector<V>& values) {
    values.resize(m_random() % 4);
    for (auto& value : values) Fill(value);
  }

  template <typename T>
  void Maybe(std::optional<T>& value) {
    value.reset();
    if (!Chance()) return;
    T made{};
    Fill(made);
    value = std::move(made);
  }

  void FillDiagnosticInfo(DiagnosticInfo& info, int depth) {
    Maybe(info.symbolicId);
    Maybe(info.namespaceUri);
    Maybe(info.localizedText);
    Maybe(info.locale);
    if (Chance()) FillText(info.additionalInfo, false);
    Maybe(info.innerStatusCode);
    // Each inner level gets one less, so a start at 2 ends after at most two inner infos.
    if (depth > 0 && Chance()) {
      DiagnosticInfo inner;
      FillDiagnosticInfo(inner, depth - 1);
      info.innerDiagnosticInfo = Boxed<DiagnosticInfo>(std::move(inner));
    }
  }

  void FillDataValue(DataValue& value, int depth) {
    value = DataValue{};
    if (Chance()) {
      Variant variant;
      FillVariant(variant, depth - 1);
      value.value = std::move(variant);
    }
    // These are drawn independently, so picoseconds can appear without their timestamp.
    Maybe(value.status);
    Maybe(value.sourceTimestamp);
    Maybe(value.sourcePicoseconds);
    Maybe(value.serverTimestamp);
    Maybe(value.serverPicoseconds);
  }

  // The alternative returned must be the one that represents the type, hence the shared cases.
  // FillDataValue lowers the depth itself and so gets it unchanged; a Variant is lowered here.
  VariantElement Element(BuiltinType type, int depth) {
    switch (type) {
      case BuiltinType::Boolean: return Made<bool>();
      case BuiltinType::SByte: return Made<std::int8_t>();
      case BuiltinType::Byte: return Made<std::uint8_t>();
      case BuiltinType::Int16: return Made<std::int16_t>();
      case BuiltinType::UInt16: return Made<std::uint16_t>();
      case BuiltinType::Int32: return Made<std::int32_t>();
      case BuiltinType::UInt32:
      case BuiltinType::StatusCode: return Made<std::uint32_t>();
      case BuiltinType::Int64:
      case BuiltinType::DateTime: return Made<std::int64_t>();
      case BuiltinType::UInt64: return Made<std::uint64_t>();
      case BuiltinType::Float: return Made<float>();
      case BuiltinType::Double: return Made<double>();
      case BuiltinType::String:
      case BuiltinType::XmlElement: return Made<UaString>();
      case BuiltinType::Guid: return Made<Guid>();
      case BuiltinType::ByteString: return Made<ByteString>();
      case BuiltinType::NodeId: return Made<NodeId>();
      case BuiltinType::ExpandedNodeId: return Made<ExpandedNodeId>();
      case BuiltinType::QualifiedName: return Made<QualifiedName>();
      case BuiltinType::LocalizedText: return Made<LocalizedText>();
      case BuiltinType::ExtensionObject: return Made<ExtensionObject>();
      case BuiltinType::DiagnosticInfo: {
        DiagnosticInfo info;
        FillDiagnosticInfo(info, depth);
        return info;
      }
      case BuiltinType::DataValue: {
        DataValue value;
        FillDataValue(value, depth);
        return Boxed<DataValue>(std::move(value));
      }
      case BuiltinType::Variant: {
        Variant inner;
        FillVariant(inner, depth - 1);
        return Boxed<Variant>(std::move(inner));
      }
      // FillVariant returns before asking for an element of this type.
      case BuiltinType::Null: break;
    }
    return {};
  }

  template <typename T>
  T Made() {
    // Starts from defaults because some branches of Fill leave members untouched.
    T value{};
    Fill(value);
    return value;
  }

  void FillVariant(Variant& variant, int depth) {
    variant = Variant{};
    // Below the last level only types that do not nest.
    const std::uint32_t last = depth > 0 ? kLastBuiltinType : static_cast<std::uint32_t>(BuiltinType::ExtensionObject);
    // With depth left this draws 0 to 25, otherwise 0 to 22, which relies on the nesting types
    // being numbered last.
    variant.type = static_cast<BuiltinType>(m_random() % (last + 1));
    if (variant.type == BuiltinType::Null) return;
    variant.isArray = Chance();
    // A scalar must have exactly one element; an array gets 0 to 6.
    const std::size_t count = variant.isArray ? m_random() % 7 : 1;
    for (std::size_t i = 0; i < count; ++i) variant.elements.push_back(Element(variant.type, depth));
    // Only six elements match the product 2 * 3.
    if (variant.isArray && count == 6 && Chance()) variant.dimensions = {2, 3};
  }

  // All methods draw from this one sequence, so an added or moved draw changes every later value
  // for a given seed.
  std::mt19937 m_random;
};

}  // namespace zorvik::opcua::testing
