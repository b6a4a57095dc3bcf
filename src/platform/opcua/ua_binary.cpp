/*
 * Reads and writes the OPC UA binary form of the built-in types. UaWrite and UaRead overloads come
 * in pairs that must keep the same field order, and composite types call the overloads of their
 * parts down to the byte primitives of UaEncoder and UaDecoder. Errors are not returned by the
 * overloads: Fail marks the coder, after which the primitives move no more bytes, so checks are
 * needed mainly before loops and allocations. Lengths, nesting depth and decoding memory are held
 * to the coder's limits.
 */
#include "platform/opcua/ua_binary.h"

#include <bit>
#include <cstring>

#include "util/little_endian.h"

namespace zorvik::opcua {

namespace {
// NodeId encodings, in the low six bits of the first byte.
enum : std::uint8_t { kTwoByte = 0, kFourByte = 1, kNumeric = 2, kString = 3, kGuid = 4, kOpaque = 5 };
constexpr std::uint8_t kNamespaceUriFlag = 0x80;
constexpr std::uint8_t kServerIndexFlag = 0x40;
// The same bits as the two NodeId flags, but on a Variant's first byte, where the low six bits are
// the type number: type 6 as an array with dimensions is 0xC6.
constexpr std::uint8_t kArrayFlag = 0x80;
constexpr std::uint8_t kDimensionsFlag = 0x40;

// Nested values: one level for as long as the object lives.
template <typename Coder>
class Level {
 public:
  // Callers must test the object before going on: when Enter refuses, the coder has already
  // failed.
  explicit Level(Coder& coder) : m_coder(coder), m_entered(coder.Enter()) {}
  ~Level() {
    // A refused Enter did not raise the depth, so leaving after it would make the count one too
    // low.
    if (m_entered) m_coder.Leave();
  }
  // A copy would leave the same level twice.
  Level(const Level&) = delete;
  Level& operator=(const Level&) = delete;
  explicit operator bool() const { return m_entered; }

 private:
  Coder& m_coder;
  bool m_entered;
};

void WriteText(UaEncoder& e, const std::optional<std::string>& text, std::uint32_t limit) {
  if (!text) {
    // Null is length -1 and an empty text is length 0, so the two stay distinct on the wire.
    UaWrite(e, std::int32_t{-1});
    return;
  }
  if (e.WriteLength(text->size(), limit)) e.WriteBytes(text->data(), text->size());
}

void ReadText(UaDecoder& d, std::optional<std::string>& text, std::uint32_t limit) {
  std::int32_t length = 0;
  text.reset();
  // The order matters: the length is held against the limit and the bytes left, a null ends here,
  // and the memory is charged before the string is allocated. The text stays unset for a null and
  // for a failure; d.Ok() tells them apart.
  if (!d.ReadLength(length, limit, 1) || length < 0 || !d.Charge(static_cast<std::size_t>(length))) return;
  std::string bytes(static_cast<std::size_t>(length), '\0');
  if (d.ReadBytes(bytes.data(), bytes.size())) text = std::move(bytes);
}

template <typename T>
void WriteInteger(UaEncoder& e, T value) {
  // Going through the unsigned type of the same width keeps the sign from spreading into the upper
  // bytes: an int16 of -2 becomes 0xFFFE, written FE FF.
  e.WriteUnsigned(static_cast<std::make_unsigned_t<T>>(value), sizeof(T));
}
template <typename T>
void ReadInteger(UaDecoder& d, T& value) {
  std::uint64_t raw = 0;
  // The way back: 0xFFFE is cut to uint16 and becomes -2 as int16. On a failed read the value
  // keeps what it held.
  if (d.ReadUnsigned(raw, sizeof(T))) value = static_cast<T>(static_cast<std::make_unsigned_t<T>>(raw));
}

// The mask of a value's optional parts: bit `bit` when `present`.
std::uint8_t MaskBit(bool present, std::uint8_t bit) { return present ? bit : std::uint8_t{0}; }

// A text whose mask bit is set but which is written as null reads as empty.
template <typename T>
void ReadOptional(UaDecoder& d, std::uint8_t mask, std::uint8_t bit, std::optional<T>& value) {
  // Cleared first, so an absent part does not keep the content of an earlier read.
  value.reset();
  if ((mask & bit) == 0) return;
  if constexpr (std::is_same_v<T, std::string>) {
    ReadText(d, value, d.Limits().maxStringLength);
    // Without the Ok test, a failed read would also look like a present, empty text.
    if (d.Ok() && !value) value.emplace();
  } else {
    T read{};
    UaRead(d, read);
    value = std::move(read);
  }
}
template <typename T>
void WriteOptional(UaEncoder& e, const std::optional<T>& value) {
  // Nothing marks the gap here: the caller's mask, written earlier, must have been built from the
  // same has_value tests.
  if (!value) return;
  if constexpr (std::is_same_v<T, std::string>) {
    WriteText(e, value, e.Limits().maxStringLength);
  } else {
    UaWrite(e, *value);
  }
}

// The element alternative that holds each built-in type, by type number.
template <typename T>
constexpr bool HoldsType(BuiltinType type) {
  switch (type) {
    case BuiltinType::Boolean: return std::is_same_v<T, bool>;
    case BuiltinType::SByte: return std::is_same_v<T, std::int8_t>;
    case BuiltinType::Byte: return std::is_same_v<T, std::uint8_t>;
    case BuiltinType::Int16: return std::is_same_v<T, std::int16_t>;
    case BuiltinType::UInt16: return std::is_same_v<T, std::uint16_t>;
    case BuiltinType::Int32: return std::is_same_v<T, std::int32_t>;
    // Some types share an alternative: StatusCode with UInt32, DateTime with Int64, XmlElement
    // with String. The type number alone says which is meant, so it must travel with the element.
    case BuiltinType::UInt32:
    case BuiltinType::StatusCode: return std::is_same_v<T, std::uint32_t>;
    case BuiltinType::Int64:
    case BuiltinType::DateTime: return std::is_same_v<T, std::int64_t>;
    case BuiltinType::UInt64: return std::is_same_v<T, std::uint64_t>;
    case BuiltinType::Float: return std::is_same_v<T, float>;
    case BuiltinType::Double: return std::is_same_v<T, double>;
    case BuiltinType::String:
    case BuiltinType::XmlElement: return std::is_same_v<T, UaString>;
    case BuiltinType::Guid: return std::is_same_v<T, Guid>;
    case BuiltinType::ByteString: return std::is_same_v<T, ByteString>;
    case BuiltinType::NodeId: return std::is_same_v<T, NodeId>;
    case BuiltinType::ExpandedNodeId: return std::is_same_v<T, ExpandedNodeId>;
    case BuiltinType::QualifiedName: return std::is_same_v<T, QualifiedName>;
    case BuiltinType::LocalizedText: return std::is_same_v<T, LocalizedText>;
    case BuiltinType::ExtensionObject: return std::is_same_v<T, ExtensionObject>;
    case BuiltinType::DataValue: return std::is_same_v<T, Boxed<DataValue>>;
    case BuiltinType::Variant: return std::is_same_v<T, Boxed<Variant>>;
    case BuiltinType::DiagnosticInfo: return std::is_same_v<T, DiagnosticInfo>;
    // No alternative holds Null, so WriteElement fails for this type whatever the element
    // contains.
    case BuiltinType::Null: return false;
  }
  return false;
}

void WriteElement(UaEncoder& e, BuiltinType type, const VariantElement& element) {
  std::visit(
      [&](const auto& value) {
        using T = std::decay_t<decltype(value)>;
        // The variant's alternative and the type number are set separately, so they can disagree;
        // writing then would put out bytes the reader takes for another type.
        if (!HoldsType<T>(type)) {
          e.Fail(kBadEncodingError);
        } else if constexpr (std::is_same_v<T, Boxed<DataValue>> || std::is_same_v<T, Boxed<Variant>>) {
          // An empty box has no value to write, and a Variant element has no null form to stand in
          // for it.
          if (value) UaWrite(e, *value);
          else e.Fail(kBadEncodingError);
        } else if constexpr (std::is_same_v<T, UaString>) {
          WriteText(e, value, e.Limits().maxStringLength);
        } else if constexpr (!std::is_same_v<T, std::monostate>) {
          // HoldsType is false for std::monostate with each type, so an element that was not set
          // has failed above and needs no branch of its own.
          UaWrite(e, value);
        }
      },
      element);
}

template <typename T>
void ReadElementAs(UaDecoder& d, VariantElement& element) {
  // The element takes the alternative for T even when the read failed; the decoder's state says
  // whether its content counts.
  T value{};
  UaRead(d, value);
  element = std::move(value);
}

void ReadElement(UaDecoder& d, BuiltinType type, VariantElement& element) {
  switch (type) {
    case BuiltinType::Boolean: return ReadElementAs<bool>(d, element);
    case BuiltinType::SByte: return ReadElementAs<std::int8_t>(d, element);
    case BuiltinType::Byte: return ReadElementAs<std::uint8_t>(d, element);
    case BuiltinType::Int16: return ReadElementAs<std::int16_t>(d, element);
    case BuiltinType::UInt16: return ReadElementAs<std::uint16_t>(d, element);
    case BuiltinType::Int32: return ReadElementAs<std::int32_t>(d, element);
    case BuiltinType::UInt32:
    case BuiltinType::StatusCode: return ReadElementAs<std::uint32_t>(d, element);
    case BuiltinType::Int64:
    case BuiltinType::DateTime: return ReadElementAs<std::int64_t>(d, element);
    case BuiltinType::UInt64: return ReadElementAs<std::uint64_t>(d, element);
    case BuiltinType::Float: return ReadElementAs<float>(d, element);
    case BuiltinType::Double: return ReadElementAs<double>(d, element);
    case BuiltinType::String:
    case BuiltinType::XmlElement: return ReadElementAs<UaString>(d, element);
    case BuiltinType::Guid: return ReadElementAs<Guid>(d, element);
    case BuiltinType::ByteString: return ReadElementAs<ByteString>(d, element);
    case BuiltinType::NodeId: return ReadElementAs<NodeId>(d, element);
    case BuiltinType::ExpandedNodeId: return ReadElementAs<ExpandedNodeId>(d, element);
    case BuiltinType::QualifiedName: return ReadElementAs<QualifiedName>(d, element);
    case BuiltinType::LocalizedText: return ReadElementAs<LocalizedText>(d, element);
    case BuiltinType::ExtensionObject: return ReadElementAs<ExtensionObject>(d, element);
    case BuiltinType::DiagnosticInfo: return ReadElementAs<DiagnosticInfo>(d, element);
    case BuiltinType::DataValue: {
      // Charged before the value is built: a DataValue may be a single zero mask byte on the wire
      // yet take a whole object in memory, so the input size alone does not bound the memory.
      if (!d.Charge(sizeof(DataValue))) return;
      DataValue value;
      UaRead(d, value);
      element = Boxed<DataValue>(std::move(value));
      return;
    }
    case BuiltinType::Variant: {
      // The same holds here, as a null Variant is one byte on the wire.
      if (!d.Charge(sizeof(Variant))) return;
      Variant value;
      UaRead(d, value);
      element = Boxed<Variant>(std::move(value));
      return;
    }
    case BuiltinType::Null: d.Fail(kBadDecodingError); return;
  }
}

// A lower bound on an element's wire size, which ReadLength uses to refuse counts the remaining
// bytes cannot hold. With 100 bytes left, an array of Double can have at most 12 elements. A
// figure that is too high would refuse valid arrays; one that is too low just lets the reads fail
// later.
std::size_t ElementMinimumSize(BuiltinType type) {
  switch (type) {
    case BuiltinType::Boolean:
    case BuiltinType::SByte:
    case BuiltinType::Byte: return 1;
    case BuiltinType::Int16:
    case BuiltinType::UInt16: return 2;
    case BuiltinType::Int32:
    case BuiltinType::UInt32:
    case BuiltinType::Float:
    case BuiltinType::StatusCode:
    // The 4 bytes are the length field, which is all that a null or empty text takes.
    case BuiltinType::String:
    case BuiltinType::ByteString:
    case BuiltinType::XmlElement: return 4;
    case BuiltinType::Int64:
    case BuiltinType::UInt64:
    case BuiltinType::Double:
    case BuiltinType::DateTime: return 8;
    case BuiltinType::Guid: return 16;
    default: return 1;
  }
}

// The product of the dimensions, or -1 when one is negative or it passes `limit`.
std::int64_t DimensionProduct(const std::vector<std::int32_t>& dimensions, std::int64_t limit) {
  // An empty list gives 1, so callers test for that first. The limit is checked after each step,
  // which keeps the next multiplication within 64 bits: with a limit of 1000, {20, 30, 2} goes 20,
  // 600, 1200 and gives -1. A dimension of 0 makes the product 0.
  std::int64_t product = 1;
  for (std::int32_t dimension : dimensions) {
    if (dimension < 0) return -1;
    product *= dimension;
    if (product > limit) return -1;
  }
  return product;
}
}  // namespace

void UaEncoder::WriteBytes(const void* data, std::size_t size) {
  // An empty block may come with a null pointer, so it returns before any pointer arithmetic.
  if (!Ok() || size == 0) return;
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  m_bytes.insert(m_bytes.end(), bytes, bytes + size);
}

void UaEncoder::WriteUnsigned(std::uint64_t value, std::size_t width) {
  if (!Ok()) return;
  // The width must be at most 8; callers pass 1, 2, 4 or 8.
  std::uint8_t bytes[8];
  PutLittleEndian(bytes, value, width);
  m_bytes.insert(m_bytes.end(), bytes, bytes + width);
}

bool UaEncoder::WriteLength(std::size_t length, std::uint32_t limit) {
  // The second test matters when the limit itself is above 0x7FFFFFFF: a larger length would be
  // read back as a negative number. Nothing is written on refusal.
  if (length > limit || length > 0x7FFFFFFF) {
    Fail(kBadEncodingLimitsExceeded);
    return false;
  }
  WriteUnsigned(length, 4);
  return Ok();
}

bool UaEncoder::Enter() {
  // With a maximum of 2, two nested levels pass and the third is refused.
  if (m_depth >= m_limits.maxNestingDepth) {
    Fail(kBadEncodingLimitsExceeded);
    return false;
  }
  ++m_depth;
  return true;
}

bool UaDecoder::ReadBytes(void* data, std::size_t size) {
  if (!Ok()) return false;
  // Comparing with the bytes left, and not adding to the position, keeps a huge size from wrapping
  // round. A refused read does not move the position.
  if (size > Remaining()) {
    Fail(kBadDecodingError);
    return false;
  }
  if (size != 0) std::memcpy(data, m_bytes.data() + m_position, size);
  m_position += size;
  return true;
}

bool UaDecoder::ReadUnsigned(std::uint64_t& value, std::size_t width) {
  if (!Ok()) return false;
  if (width > Remaining()) {
    Fail(kBadDecodingError);
    return false;
  }
  value = GetLittleEndian(m_bytes.data() + m_position, width);
  m_position += width;
  return true;
}

bool UaDecoder::ReadLength(std::int32_t& length, std::uint32_t limit, std::size_t minElementSize) {
  std::uint64_t raw = 0;
  if (!ReadUnsigned(raw, 4)) return false;
  length = static_cast<std::int32_t>(static_cast<std::uint32_t>(raw));
  // Null passes before the limit and size checks, so a caller must be ready for -1 even when the
  // result is true.
  if (length == -1) return true;
  if (length < -1) {
    Fail(kBadDecodingError);
    return false;
  }
  if (static_cast<std::uint32_t>(length) > limit) {
    Fail(kBadEncodingLimitsExceeded);
    return false;
  }
  // Dividing avoids an overflow that multiplying the count could cause. With 10 bytes left and a
  // minimum of 4, a count of 2 passes and 3 fails. The minimum size must not be 0.
  if (static_cast<std::size_t>(length) > Remaining() / minElementSize) {
    Fail(kBadDecodingError);
    return false;
  }
  return true;
}

bool UaDecoder::Charge(std::size_t bytes) {
  if (!Ok() || Cancelled()) return false;
  // Using up the budget exactly is allowed; one byte more fails and leaves the budget as it was.
  if (bytes > m_budget) {
    Fail(kBadEncodingLimitsExceeded);
    return false;
  }
  m_budget -= bytes;
  return true;
}

bool UaDecoder::Cancelled() {
  // A null pointer means the decoding cannot be cancelled. Relaxed order is enough, since no other
  // data is read on the strength of this flag.
  if (m_limits.cancel == nullptr || !m_limits.cancel->load(std::memory_order_relaxed)) return false;
  // A cancel becomes an ordinary failure, so the nested reads unwind in the same way as for bad
  // input.
  Fail(kBadConnectionClosed);
  return true;
}

bool UaDecoder::Enter() {
  // Enter and Charge both look for a cancel, so a long decoding notices it at the next nested
  // value or allocation.
  if (!Ok() || Cancelled()) return false;
  if (m_depth >= m_limits.maxNestingDepth) {
    Fail(kBadEncodingLimitsExceeded);
    return false;
  }
  ++m_depth;
  return true;
}

void UaWrite(UaEncoder& e, bool value) { e.WriteUnsigned(value ? 1 : 0, 1); }
void UaWrite(UaEncoder& e, std::int8_t value) { WriteInteger(e, value); }
void UaWrite(UaEncoder& e, std::uint8_t value) { WriteInteger(e, value); }
void UaWrite(UaEncoder& e, std::int16_t value) { WriteInteger(e, value); }
void UaWrite(UaEncoder& e, std::uint16_t value) { WriteInteger(e, value); }
void UaWrite(UaEncoder& e, std::int32_t value) { WriteInteger(e, value); }
void UaWrite(UaEncoder& e, std::uint32_t value) { WriteInteger(e, value); }
void UaWrite(UaEncoder& e, std::int64_t value) { WriteInteger(e, value); }
void UaWrite(UaEncoder& e, std::uint64_t value) { WriteInteger(e, value); }
// The bit pattern is kept as it is, so NaN payloads and negative zero survive the round trip.
void UaWrite(UaEncoder& e, float value) { e.WriteUnsigned(std::bit_cast<std::uint32_t>(value), 4); }
void UaWrite(UaEncoder& e, double value) { e.WriteUnsigned(std::bit_cast<std::uint64_t>(value), 8); }
void UaWrite(UaEncoder& e, const UaString& value) { WriteText(e, value, e.Limits().maxStringLength); }
// Text and bytes share one wire form and differ here just in the limit that applies.
void UaWrite(UaEncoder& e, const ByteString& value) { WriteText(e, value.bytes, e.Limits().maxByteStringLength); }

void UaWrite(UaEncoder& e, const Guid& value) {
  // The first three parts are integers and go low byte first, so a data1 of 0x12345678 is written
  // 78 56 34 12; data4 keeps its byte order.
  UaWrite(e, value.data1);
  UaWrite(e, value.data2);
  UaWrite(e, value.data3);
  e.WriteBytes(value.data4.data(), value.data4.size());
}

namespace {
void WriteNodeId(UaEncoder& e, const NodeId& value, std::uint8_t flags) {
  switch (value.kind) {
    case NodeId::Kind::Numeric:
      // The shortest form that fits is chosen: namespace 0 with id 85 takes two bytes (00 55),
      // namespace 2 with id 1000 takes four (01 02 E8 03), and an id of 70000 needs the seven-byte
      // form. The flags share the first byte with the form.
      if (value.namespaceIndex == 0 && value.numeric <= 0xFF) {
        UaWrite(e, static_cast<std::uint8_t>(kTwoByte | flags));
        UaWrite(e, static_cast<std::uint8_t>(value.numeric));
      } else if (value.namespaceIndex <= 0xFF && value.numeric <= 0xFFFF) {
        UaWrite(e, static_cast<std::uint8_t>(kFourByte | flags));
        UaWrite(e, static_cast<std::uint8_t>(value.namespaceIndex));
        UaWrite(e, static_cast<std::uint16_t>(value.numeric));
      } else {
        UaWrite(e, static_cast<std::uint8_t>(kNumeric | flags));
        UaWrite(e, value.namespaceIndex);
        UaWrite(e, value.numeric);
      }
      return;
    case NodeId::Kind::String:
      UaWrite(e, static_cast<std::uint8_t>(kString | flags));
      UaWrite(e, value.namespaceIndex);
      WriteText(e, value.text, e.Limits().maxStringLength);
      return;
    case NodeId::Kind::Guid:
      UaWrite(e, static_cast<std::uint8_t>(kGuid | flags));
      UaWrite(e, value.namespaceIndex);
      UaWrite(e, value.guid);
      return;
    case NodeId::Kind::Opaque:
      UaWrite(e, static_cast<std::uint8_t>(kOpaque | flags));
      UaWrite(e, value.namespaceIndex);
      WriteText(e, value.text, e.Limits().maxByteStringLength);
      return;
  }
  // Reached when the kind holds a number outside the enumeration.
  e.Fail(kBadEncodingError);
}

// The flag bits of the first byte are given back for an ExpandedNodeId to act on.
void ReadNodeId(UaDecoder& d, NodeId& value, std::uint8_t& flags) {
  // The numeric forms below do not set the kind, so they depend on a fresh NodeId starting as
  // Numeric.
  value = NodeId{};
  std::uint8_t first = 0;
  UaRead(d, first);
  flags = first & (kNamespaceUriFlag | kServerIndexFlag);
  std::optional<std::string> text;
  // The two flag bits are masked off, leaving 0 to 63; anything from 6 up is refused.
  switch (first & 0x3F) {
    case kTwoByte: {
      std::uint8_t id = 0;
      UaRead(d, id);
      value.numeric = id;
      return;
    }
    case kFourByte: {
      std::uint8_t ns = 0;
      std::uint16_t id = 0;
      UaRead(d, ns);
      UaRead(d, id);
      value.namespaceIndex = ns;
      value.numeric = id;
      return;
    }
    case kNumeric:
      UaRead(d, value.namespaceIndex);
      UaRead(d, value.numeric);
      return;
    case kString:
      value.kind = NodeId::Kind::String;
      UaRead(d, value.namespaceIndex);
      ReadText(d, text, d.Limits().maxStringLength);
      // A null text turns into an empty one here, so writing the id again gives length 0 and not
      // -1.
      value.text = text.value_or(std::string());
      return;
    case kGuid:
      value.kind = NodeId::Kind::Guid;
      UaRead(d, value.namespaceIndex);
      UaRead(d, value.guid);
      return;
    case kOpaque:
      value.kind = NodeId::Kind::Opaque;
      UaRead(d, value.namespaceIndex);
      ReadText(d, text, d.Limits().maxByteStringLength);
      value.text = text.value_or(std::string());
      return;
    default:
      d.Fail(kBadDecodingError);
  }
}
}  // namespace

void UaWrite(UaEncoder& e, const NodeId& value) { WriteNodeId(e, value, 0); }

void UaWrite(UaEncoder& e, const ExpandedNodeId& value) {
  // The flags go into the node id's first byte, ahead of the parts they announce, so they must be
  // worked out before anything is written.
  const std::uint8_t flags = static_cast<std::uint8_t>(MaskBit(value.namespaceUri.has_value(), kNamespaceUriFlag) |
                                                       MaskBit(value.serverIndex != 0, kServerIndexFlag));
  WriteNodeId(e, value.nodeId, flags);
  if (value.namespaceUri) UaWrite(e, value.namespaceUri);
  if (value.serverIndex != 0) UaWrite(e, value.serverIndex);
}

void UaWrite(UaEncoder& e, const QualifiedName& value) {
  UaWrite(e, value.namespaceIndex);
  UaWrite(e, value.name);
}

void UaWrite(UaEncoder& e, const LocalizedText& value) {
  UaWrite(e, static_cast<std::uint8_t>(MaskBit(value.locale.has_value(), 0x01) | MaskBit(value.text.has_value(), 0x02)));
  WriteOptional(e, value.locale);
  WriteOptional(e, value.text);
}

void UaWrite(UaEncoder& e, const ExtensionObject& value) {
  UaWrite(e, value.typeId);
  UaWrite(e, static_cast<std::uint8_t>(value.encoding));
  switch (value.encoding) {
    case ExtensionObject::Encoding::None:
      // This encoding has no length field, so a body could not be written and would be lost
      // without notice.
      if (!value.body.empty()) e.Fail(kBadEncodingError);
      return;
    case ExtensionObject::Encoding::Binary:
      WriteText(e, value.body, e.Limits().maxByteStringLength);
      return;
    case ExtensionObject::Encoding::Xml:
      WriteText(e, value.body, e.Limits().maxStringLength);
      return;
  }
  e.Fail(kBadEncodingError);
}

void UaWrite(UaEncoder& e, const DiagnosticInfo& value) {
  // The type can contain itself, and each inner value takes a level, so a long chain fails at the
  // depth limit before it can exhaust the stack.
  const Level level(e);
  if (!level) return;
  UaWrite(e, static_cast<std::uint8_t>(
                 MaskBit(value.symbolicId.has_value(), 0x01) | MaskBit(value.namespaceUri.has_value(), 0x02) |
                 MaskBit(value.localizedText.has_value(), 0x04) | MaskBit(value.locale.has_value(), 0x08) |
                 MaskBit(value.additionalInfo.has_value(), 0x10) | MaskBit(value.innerStatusCode.has_value(), 0x20) |
                 MaskBit(static_cast<bool>(value.innerDiagnosticInfo), 0x40)));
  // The wire order puts the locale before the localized text.
  WriteOptional(e, value.symbolicId);
  WriteOptional(e, value.namespaceUri);
  WriteOptional(e, value.locale);
  WriteOptional(e, value.localizedText);
  WriteOptional(e, value.additionalInfo);
  WriteOptional(e, value.innerStatusCode);
  if (value.innerDiagnosticInfo) UaWrite(e, *value.innerDiagnosticInfo);
}

void UaWrite(UaEncoder& e, const Variant& value) {
  const Level level(e);
  if (!level) return;
  const auto type = static_cast<std::uint8_t>(value.type);
  // A larger number could run into the flag bits that share this byte.
  if (type > kLastBuiltinType) return e.Fail(kBadEncodingError);
  if (value.type == BuiltinType::Null) {
    if (!value.elements.empty() || value.isArray || !value.dimensions.empty()) return e.Fail(kBadEncodingError);
    UaWrite(e, std::uint8_t{0});
    return;
  }
  if (!value.isArray) {
    // A scalar has no count on the wire, so it must be exactly one element.
    if (value.elements.size() != 1 || !value.dimensions.empty()) return e.Fail(kBadEncodingError);
    UaWrite(e, type);
    WriteElement(e, value.type, value.elements.front());
    return;
  }
  const bool withDimensions = !value.dimensions.empty();
  // The dimensions must account for each element: {2, 3} needs 6. The -1 for a bad or oversized
  // product equals no element count, so it fails here too.
  if (withDimensions && DimensionProduct(value.dimensions, e.Limits().maxArrayLength) !=
                            static_cast<std::int64_t>(value.elements.size())) {
    return e.Fail(kBadEncodingError);
  }
  UaWrite(e, static_cast<std::uint8_t>(type | kArrayFlag | MaskBit(withDimensions, kDimensionsFlag)));
  if (!e.WriteLength(value.elements.size(), e.Limits().maxArrayLength)) return;
  for (const VariantElement& element : value.elements) {
    // Stops at the first failure instead of visiting the rest of a large array for nothing.
    if (!e.Ok()) return;
    WriteElement(e, value.type, element);
  }
  if (withDimensions) UaWrite(e, value.dimensions);
}

void UaWrite(UaEncoder& e, const DataValue& value) {
  // Each nested object counts by itself: a Variant holding a DataValue takes two levels.
  const Level level(e);
  if (!level) return;
  UaWrite(e, static_cast<std::uint8_t>(
                 MaskBit(value.value.has_value(), 0x01) | MaskBit(value.status.has_value(), 0x02) |
                 MaskBit(value.sourceTimestamp.has_value(), 0x04) | MaskBit(value.serverTimestamp.has_value(), 0x08) |
                 MaskBit(value.sourcePicoseconds.has_value(), 0x10) |
                 MaskBit(value.serverPicoseconds.has_value(), 0x20)));
  WriteOptional(e, value.value);
  WriteOptional(e, value.status);
  WriteOptional(e, value.sourceTimestamp);
  // The wire order is not the order of the mask bits: the source picoseconds (0x10) go before the
  // server timestamp (0x08).
  WriteOptional(e, value.sourcePicoseconds);
  WriteOptional(e, value.serverTimestamp);
  WriteOptional(e, value.serverPicoseconds);
}

void UaRead(UaDecoder& d, bool& value) {
  std::uint64_t raw = 0;
  // Any byte but 0 reads as true, so a 5 comes back as a 1 when written again.
  if (d.ReadUnsigned(raw, 1)) value = raw != 0;
}
void UaRead(UaDecoder& d, std::int8_t& value) { ReadInteger(d, value); }
void UaRead(UaDecoder& d, std::uint8_t& value) { ReadInteger(d, value); }
void UaRead(UaDecoder& d, std::int16_t& value) { ReadInteger(d, value); }
void UaRead(UaDecoder& d, std::uint16_t& value) { ReadInteger(d, value); }
void UaRead(UaDecoder& d, std::int32_t& value) { ReadInteger(d, value); }
void UaRead(UaDecoder& d, std::uint32_t& value) { ReadInteger(d, value); }
void UaRead(UaDecoder& d, std::int64_t& value) { ReadInteger(d, value); }
void UaRead(UaDecoder& d, std::uint64_t& value) { ReadInteger(d, value); }
void UaRead(UaDecoder& d, float& value) {
  std::uint64_t raw = 0;
  // bit_cast needs types of equal size, hence the cut to 32 bits first.
  if (d.ReadUnsigned(raw, 4)) value = std::bit_cast<float>(static_cast<std::uint32_t>(raw));
}
void UaRead(UaDecoder& d, double& value) {
  std::uint64_t raw = 0;
  if (d.ReadUnsigned(raw, 8)) value = std::bit_cast<double>(raw);
}
void UaRead(UaDecoder& d, UaString& value) { ReadText(d, value, d.Limits().maxStringLength); }
void UaRead(UaDecoder& d, ByteString& value) { ReadText(d, value.bytes, d.Limits().maxByteStringLength); }

void UaRead(UaDecoder& d, Guid& value) {
  UaRead(d, value.data1);
  UaRead(d, value.data2);
  UaRead(d, value.data3);
  d.ReadBytes(value.data4.data(), value.data4.size());
}

void UaRead(UaDecoder& d, NodeId& value) {
  std::uint8_t flags = 0;
  ReadNodeId(d, value, flags);
  // A plain NodeId has nowhere to keep a namespace URI or server index; ignoring the flags would
  // leave those bytes to be taken for the next field.
  if (flags != 0) d.Fail(kBadDecodingError);
}

void UaRead(UaDecoder& d, ExpandedNodeId& value) {
  std::uint8_t flags = 0;
  ReadNodeId(d, value.nodeId, flags);
  // Both parts are cleared because they are read just when their flag is set, and the object may
  // be reused.
  value.namespaceUri.reset();
  value.serverIndex = 0;
  if ((flags & kNamespaceUriFlag) != 0) UaRead(d, value.namespaceUri);
  if ((flags & kServerIndexFlag) != 0) UaRead(d, value.serverIndex);
}

void UaRead(UaDecoder& d, QualifiedName& value) {
  UaRead(d, value.namespaceIndex);
  UaRead(d, value.name);
}

void UaRead(UaDecoder& d, LocalizedText& value) {
  // Starts at 0, so if the mask cannot be read, no optional part is tried. Bits other than the two
  // tested below are ignored.
  std::uint8_t mask = 0;
  UaRead(d, mask);
  ReadOptional(d, mask, 0x01, value.locale);
  ReadOptional(d, mask, 0x02, value.text);
}

void UaRead(UaDecoder& d, ExtensionObject& value) {
  UaRead(d, value.typeId);
  std::uint8_t encoding = 0;
  UaRead(d, encoding);
  value.body.clear();
  std::optional<std::string> body;
  switch (encoding) {
    // No length follows this encoding, so reading on would take bytes of the next field.
    case 0: value.encoding = ExtensionObject::Encoding::None; return;
    case 1:
      value.encoding = ExtensionObject::Encoding::Binary;
      ReadText(d, body, d.Limits().maxByteStringLength);
      break;
    case 2:
      value.encoding = ExtensionObject::Encoding::Xml;
      ReadText(d, body, d.Limits().maxStringLength);
      break;
    default: d.Fail(kBadDecodingError); return;
  }
  // A null body and an empty one both end as an empty string.
  if (body) value.body = std::move(*body);
}

void UaRead(UaDecoder& d, DiagnosticInfo& value) {
  // Reset before the level is taken, so a refused nesting leaves an empty value and not old
  // content.
  value = DiagnosticInfo{};
  const Level level(d);
  if (!level) return;
  std::uint8_t mask = 0;
  UaRead(d, mask);
  ReadOptional(d, mask, 0x01, value.symbolicId);
  ReadOptional(d, mask, 0x02, value.namespaceUri);
  // The locale comes before the localized text although its bit is higher, matching the order in
  // UaWrite.
  ReadOptional(d, mask, 0x08, value.locale);
  ReadOptional(d, mask, 0x04, value.localizedText);
  ReadOptional(d, mask, 0x10, value.additionalInfo);
  ReadOptional(d, mask, 0x20, value.innerStatusCode);
  if ((mask & 0x40) != 0) {
    // An inner value can cost as little as one mask byte on the wire, so its memory is charged
    // before it is built.
    if (!d.Charge(sizeof(DiagnosticInfo))) return;
    DiagnosticInfo inner;
    UaRead(d, inner);
    value.innerDiagnosticInfo = Boxed<DiagnosticInfo>(std::move(inner));
  }
}

void UaRead(UaDecoder& d, Variant& value) {
  value = Variant{};
  const Level level(d);
  if (!level) return;
  std::uint8_t mask = 0;
  UaRead(d, mask);
  const std::uint8_t type = mask & 0x3F;
  // Checked before the cast, so the type field does not take a number outside the known types.
  if (type > kLastBuiltinType) return d.Fail(kBadDecodingError);
  value.type = static_cast<BuiltinType>(type);
  value.isArray = (mask & kArrayFlag) != 0;
  const bool withDimensions = (mask & kDimensionsFlag) != 0;
  if (value.type == BuiltinType::Null) {
    // Null allows no flags, so the whole byte must be 0. A mask that could not be read is also 0
    // and leaves here with the decoder already failed.
    if (mask != 0) d.Fail(kBadDecodingError);
    return;
  }
  if (!value.isArray) {
    if (withDimensions) return d.Fail(kBadDecodingError);
    value.elements.resize(1);
    ReadElement(d, value.type, value.elements.front());
    return;
  }
  std::int32_t length = 0;
  if (!d.ReadLength(length, d.Limits().maxArrayLength, ElementMinimumSize(value.type))) return;
  // A null array has length -1 and becomes a count of 0: it reads as an empty array with isArray
  // still set, and is written again with length 0.
  const auto count = static_cast<std::size_t>(std::max(length, 0));
  while (value.elements.size() < count) {
    // Room is asked for before each element is added; a refusal, or a failure in the element
    // before, ends the loop with a partial list that the failed decoder marks as unusable.
    if (!d.Ok() || !UaGrowFor(d, value.elements, count)) return;
    ReadElement(d, value.type, value.elements.emplace_back());
  }
  if (!withDimensions) return;
  UaRead(d, value.dimensions);
  // A flagged but empty dimension list is accepted and then written again without the flag.
  // Otherwise the product must match: {2, 3} with 5 elements fails.
  if (d.Ok() && !value.dimensions.empty() &&
      DimensionProduct(value.dimensions, d.Limits().maxArrayLength) != static_cast<std::int64_t>(value.elements.size())) {
    d.Fail(kBadDecodingError);
  }
}

void UaRead(UaDecoder& d, DataValue& value) {
  value = DataValue{};
  const Level level(d);
  if (!level) return;
  std::uint8_t mask = 0;
  UaRead(d, mask);
  ReadOptional(d, mask, 0x01, value.value);
  ReadOptional(d, mask, 0x02, value.status);
  ReadOptional(d, mask, 0x04, value.sourceTimestamp);
  // Read ahead of the server timestamp, in the same order as UaWrite puts them; following the bit
  // order would mix up the two fields.
  ReadOptional(d, mask, 0x10, value.sourcePicoseconds);
  ReadOptional(d, mask, 0x08, value.serverTimestamp);
  ReadOptional(d, mask, 0x20, value.serverPicoseconds);
}

}  // namespace zorvik::opcua
