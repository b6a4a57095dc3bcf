/*
 * Checks the binary encoding from three sides: literal bytes for known values, decoding at and
 * beyond the limits, and round trips of generated values. The first two are tables whose rows hide
 * their C++ type behind a std::function, so that one loop can run rows of many types. Hex text is
 * turned into bytes just before a row runs, and everything goes through UaEncode and UaDecode, so
 * leftover input counts as an error too. A separate test holds the encoder to the same refusals,
 * partly with the same helper values that the byte table uses. The tests share no state, so their
 * order does not matter.
 */
#include "platform/opcua/ua_binary.h"

#include <gtest/gtest.h>

#include <functional>

#include "platform/opcua/ua_test_support.h"

namespace zorvik::opcua {
namespace {

using testing::Hex;
using testing::ToHex;

// One row of the byte table. The value itself lives inside `check`, which is why rows of different
// types fit in one vector.
struct ByteVector {
  std::string name;
  std::string hex;
  // Encodes the value and compares with the bytes, then decodes the bytes and compares with
  // the value.
  std::function<void(const std::vector<std::uint8_t>&)> check;
};

template <typename T>
ByteVector Vector(std::string name, T value, std::string hex) {
  // The value is captured by copy, so the row does not depend on the argument still being alive
  // when the loop calls it.
  return {std::move(name), std::move(hex), [value](const std::vector<std::uint8_t>& expected) {
            // Starts as a failure, so the kGood expected below can only come from the encode call.
            StatusCode status = kBadUnexpectedError;
            EXPECT_EQ(ToHex(UaEncode(value, status)), ToHex(expected));
            EXPECT_EQ(status, kGood);
            T back{};
            // Decodes the expected bytes rather than the encoder's output, so a mistake made the
            // same way in both directions cannot cancel itself out.
            EXPECT_EQ(UaDecode(expected, back), kGood);
            EXPECT_TRUE(back == value);
          }};
}

// The first three parts are integers and appear byte-swapped in the table (0x72962B91 becomes 91
// 2B 96 72), while the last eight bytes keep their order.
NodeId Guid72962B91() {
  NodeId node;
  node.kind = NodeId::Kind::Guid;
  node.guid = {0x72962B91, 0xFA75, 0x4AE6, {0x8D, 0x28, 0xB4, 0x04, 0xDC, 0x7D, 0xAF, 0x63}};
  return node;
}

// The raw bytes travel in `text`, the member that carries them for this kind. A literal passed
// here is cut at its first zero byte, because std::string takes it as a C string.
NodeId Opaque(std::uint16_t ns, std::string bytes) {
  NodeId node;
  node.namespaceIndex = ns;
  node.kind = NodeId::Kind::Opaque;
  node.text = std::move(bytes);
  return node;
}

// Starts from an empty DataValue and lets `set` fill in what the row is about, so the leading mask
// byte shows just those members: a status alone gives 02. It takes a plain function pointer, so
// the lambdas passed in cannot capture anything.
DataValue Only(void (*set)(DataValue&)) {
  DataValue value;
  set(value);
  return value;
}

// Six elements for dimensions 2 x 3. The product has to equal the element count; the encoder test
// changes the dimensions to 2 x 2, which makes 4 against 6 and is refused. The leading byte C3 is
// type 3 with the array bit 80 and the dimensions bit 40.
Variant ByteMatrix() {
  Variant variant;
  variant.type = BuiltinType::Byte;
  variant.isArray = true;
  for (std::uint8_t i = 1; i <= 6; ++i) variant.elements.emplace_back(i);
  variant.dimensions = {2, 3};
  return variant;
}

Variant Int16Array() {
  Variant variant;
  variant.type = BuiltinType::Int16;
  variant.isArray = true;
  // The elements are spelled as std::int16_t because an element of another type than `type` is
  // refused by the encoder; a bare 1 would be an int.
  variant.elements = {std::int16_t{1}, std::int16_t{2}};
  return variant;
}

// The outer mask 41 joins 01 for the symbolic id with 40 for the inner info, whose own mask 20 and
// status follow after the outer id.
DiagnosticInfo NestedDiagnostics() {
  DiagnosticInfo inner;
  inner.innerStatusCode = kBadDecodingError;
  DiagnosticInfo outer;
  outer.symbolicId = 1;
  outer.innerDiagnosticInfo = Boxed<DiagnosticInfo>(inner);
  return outer;
}

// The two numbers differ so that the order shows in the bytes: after the mask 0C comes the locale
// 3, then the localized text 2, the reverse of the order of assignment here.
DiagnosticInfo LocaleAndText() {
  DiagnosticInfo info;
  info.localizedText = 2;
  info.locale = 3;
  return info;
}

TEST(UaBinary, ValuesMatchTheirBytes) {
  const std::vector<ByteVector> vectors = {
      Vector("numeric node id 5 in two bytes", NodeId::Numeric(0, 5), "00 05"),
      Vector("ns=1;i=300 in four bytes", NodeId::Numeric(1, 300), "01 01 2C 01"),
      Vector("numeric id beyond 16 bits", NodeId::Numeric(0, 70000), "02 00 00 70 11 01 00"),
      Vector("namespace beyond a byte", NodeId::Numeric(256, 1), "02 00 01 01 00 00 00"),
      Vector("string node id", NodeId::String(2, "Hi"), "03 02 00 02 00 00 00 48 69"),
      Vector("guid node id", Guid72962B91(), "04 00 00 91 2B 96 72 75 FA E6 4A 8D 28 B4 04 DC 7D AF 63"),
      Vector("opaque node id", Opaque(1, "\x01\x02"), "05 01 00 02 00 00 00 01 02"),
      Vector("expanded node id with a namespace URI", ExpandedNodeId{NodeId::Numeric(0, 5), "urn:a", 0},
             "80 05 05 00 00 00 75 72 6E 3A 61"),
      Vector("expanded node id with a server index", ExpandedNodeId{NodeId::Numeric(0, 5), std::nullopt, 2},
             "40 05 02 00 00 00"),
      Vector("data value: value", Only([](DataValue& v) { v.value = Variant::Scalar(BuiltinType::Int32, 7); }),
             "01 06 07 00 00 00"),
      Vector("data value: status", Only([](DataValue& v) { v.status = kBadDecodingError; }), "02 00 00 07 80"),
      Vector("data value: source time", Only([](DataValue& v) { v.sourceTimestamp = 1; }),
             "04 01 00 00 00 00 00 00 00"),
      Vector("data value: server time", Only([](DataValue& v) { v.serverTimestamp = 2; }),
             "08 02 00 00 00 00 00 00 00"),
      Vector("data value: source picoseconds", Only([](DataValue& v) { v.sourcePicoseconds = 5; }), "10 05 00"),
      Vector("data value: server picoseconds", Only([](DataValue& v) { v.serverPicoseconds = 6; }), "20 06 00"),
      Vector("data value: source time before its picoseconds before server time", Only([](DataValue& v) {
               // The mask 1C is 04, 08 and 10 together. The picoseconds have the higher bit than
               // the server time yet come before it, so writing the members in order of their bits
               // would fail this row.
               v.sourceTimestamp = 1;
               v.sourcePicoseconds = 3;
               v.serverTimestamp = 2;
             }),
             "1C 01 00 00 00 00 00 00 00 03 00 02 00 00 00 00 00 00 00"),
      Vector("variant scalar", Variant::Scalar(BuiltinType::Boolean, true), "01 01"),
      Vector("variant null", Variant{}, "00"),
      Vector("variant array", Int16Array(), "84 02 00 00 00 01 00 02 00"),
      Vector("variant 2-D array", ByteMatrix(),
             "C3 06 00 00 00 01 02 03 04 05 06 02 00 00 00 02 00 00 00 03 00 00 00"),
      Vector("variant of a status code", Variant::Scalar(BuiltinType::StatusCode, kBadDecodingError),
             "13 00 00 07 80"),
      Vector("localized text without parts", LocalizedText{}, "00"),
      Vector("localized text: locale", LocalizedText{"en", std::nullopt}, "01 02 00 00 00 65 6E"),
      Vector("localized text: text", LocalizedText{std::nullopt, "A"}, "02 01 00 00 00 41"),
      Vector("localized text: both", LocalizedText{"en", "A"}, "03 02 00 00 00 65 6E 01 00 00 00 41"),
      Vector("null string", UaString{}, "FF FF FF FF"),
      Vector("empty string", UaString{""}, "00 00 00 00"),
      Vector("null byte string", ByteString{}, "FF FF FF FF"),
      Vector("date time 0", DateTime{0}, "00 00 00 00 00 00 00 00"),
      Vector("date time maximum", kDateTimeMax, "FF FF FF FF FF FF FF 7F"),
      Vector("nested diagnostic info", NestedDiagnostics(), "41 01 00 00 00 20 00 00 07 80"),
      Vector("diagnostic info: locale before localized text", LocaleAndText(), "0C 03 00 00 00 02 00 00 00"),
      Vector("extension object without body", ExtensionObject{NodeId::Numeric(0, 1), ExtensionObject::Encoding::None, ""},
             "00 01 00"),
      Vector("extension object with a body",
             ExtensionObject{NodeId::Numeric(0, 1), ExtensionObject::Encoding::Binary, "xy"},
             "00 01 01 02 00 00 00 78 79"),
      Vector("qualified name", QualifiedName{1, "N"}, "01 00 01 00 00 00 4E"),
      Vector("double", 1.0, "00 00 00 00 00 00 F0 3F"),
  };
  for (const ByteVector& vector : vectors) {
    // The expectations sit inside the shared lambda, so without the name a failure would not tell
    // which row it belongs to.
    SCOPED_TRACE(vector.name);
    vector.check(Hex(vector.hex));
  }
}

struct LimitCase {
  std::string name;
  UaLimits limits;
  std::string hex;
  StatusCode expected;
  // Decodes the bytes as the type under test.
  std::function<StatusCode(const std::vector<std::uint8_t>&, const UaLimits&)> decode;
};

// T cannot be deduced and has to be named in each row; the returned function then has the same
// type for every T.
template <typename T>
std::function<StatusCode(const std::vector<std::uint8_t>&, const UaLimits&)> As() {
  return [](const std::vector<std::uint8_t>& bytes, const UaLimits& limits) {
    T value{};
    return UaDecode(bytes, value, limits);
  };
}

// Leaves the other limits at their defaults, so a refusal can be put down to the one field. It
// accepts only the 32-bit members, which excludes maxDecodedSize and cancel.
UaLimits With(std::uint32_t UaLimits::*field, std::uint32_t value) {
  UaLimits limits;
  limits.*field = value;
  return limits;
}

// A Variant holding a Variant, `levels` deep, with an Int32 inside.
std::string NestedVariantHex(int levels) {
  std::string hex;
  // Starts at 1 because the innermost Int32 Variant counts as a level: 3 levels give 18 18 06 01
  // 00 00 00.
  for (int i = 1; i < levels; ++i) hex += "18 ";
  return hex + "06 01 00 00 00";
}

// The status tells which check refused. The string length E8 03 00 00 is 1000, far below the
// default limit, so it fails for want of bytes. The array length 00 00 10 00 is 1048576, exactly
// the default maximum, so it also passes the limit and fails against the single byte left. A
// length of 00 00 00 80 is negative as an Int32, but only -1 means null.
TEST(UaBinary, LimitsAreMetExactlyAndRefusedOneBeyond) {
  const std::vector<LimitCase> cases = {
      {"string at the limit", With(&UaLimits::maxStringLength, 4), "04 00 00 00 61 62 63 64", kGood, As<UaString>()},
      {"string beyond the limit", With(&UaLimits::maxStringLength, 4), "05 00 00 00 61 62 63 64 65",
       kBadEncodingLimitsExceeded, As<UaString>()},
      {"byte string at the limit", With(&UaLimits::maxByteStringLength, 2), "02 00 00 00 01 02", kGood,
       As<ByteString>()},
      {"byte string beyond the limit", With(&UaLimits::maxByteStringLength, 2), "03 00 00 00 01 02 03",
       kBadEncodingLimitsExceeded, As<ByteString>()},
      {"array at the limit", With(&UaLimits::maxArrayLength, 2), "02 00 00 00 01 00 00 00 02 00 00 00", kGood,
       As<std::vector<std::uint32_t>>()},
      {"array beyond the limit", With(&UaLimits::maxArrayLength, 2), "03 00 00 00 01 00 00 00 02 00 00 00 03 00 00 00",
       kBadEncodingLimitsExceeded, As<std::vector<std::uint32_t>>()},
      {"variant array beyond the limit", With(&UaLimits::maxArrayLength, 1), "81 02 00 00 00 01 01",
       kBadEncodingLimitsExceeded, As<Variant>()},
      {"variants nested to the limit", With(&UaLimits::maxNestingDepth, 3), NestedVariantHex(3), kGood, As<Variant>()},
      {"variants nested beyond the limit", With(&UaLimits::maxNestingDepth, 3), NestedVariantHex(4),
       kBadEncodingLimitsExceeded, As<Variant>()},
      {"diagnostic infos nested beyond the limit", With(&UaLimits::maxNestingDepth, 2), "40 40 00",
       kBadEncodingLimitsExceeded, As<DiagnosticInfo>()},
      {"a string longer than the input", {}, "E8 03 00 00 61 62", kBadDecodingError, As<UaString>()},
      {"an array longer than the input is not allocated", {}, "00 00 10 00 01", kBadDecodingError,
       As<std::vector<Variant>>()},
      {"length -2", {}, "FE FF FF FF", kBadDecodingError, As<UaString>()},
      {"length 2^31", {}, "00 00 00 80", kBadDecodingError, As<std::vector<NodeId>>()},
      {"unknown variant type 26", {}, "1A 00", kBadDecodingError, As<Variant>()},
      {"null variant marked as an array", {}, "80 00 00 00 00", kBadDecodingError, As<Variant>()},
      {"dimensions that do not match the elements", {}, "C3 02 00 00 00 01 02 02 00 00 00 02 00 00 00 02 00 00 00",
       kBadDecodingError, As<Variant>()},
      {"unknown node id encoding", {}, "06 00", kBadDecodingError, As<NodeId>()},
      {"node id with expanded flags", {}, "80 05 00 00 00 00", kBadDecodingError, As<NodeId>()},
      {"unknown extension object encoding", {}, "00 01 03", kBadDecodingError, As<ExtensionObject>()},
      {"truncated double", {}, "00 00 00", kBadDecodingError, As<double>()},
      {"bytes left over", {}, "00 05 00", kBadDecodingError, As<NodeId>()},
  };
  for (const LimitCase& test : cases) {
    SCOPED_TRACE(test.name);
    EXPECT_EQ(test.decode(Hex(test.hex), test.limits), test.expected);
  }
}

TEST(UaBinary, TheEncoderRefusesWhatTheDecoderWouldRefuse) {
  StatusCode status = kGood;
  UaEncode(UaString(std::string(5, 'a')), status, With(&UaLimits::maxStringLength, 4));
  EXPECT_EQ(status, kBadEncodingLimitsExceeded);

  // Builds a Variant whose declared type and held element disagree; the mismatch comes to light
  // when it is encoded.
  Variant wrongElement = Variant::Scalar(BuiltinType::Double, std::int32_t{1});
  UaEncode(wrongElement, status);
  EXPECT_EQ(status, kBadEncodingError);

  Variant badDimensions = ByteMatrix();
  badDimensions.dimensions = {2, 2};
  UaEncode(badDimensions, status);
  EXPECT_EQ(status, kBadEncodingError);

  Variant deep = Variant::Scalar(BuiltinType::Int32, std::int32_t{1});
  // Three wraps around the scalar make four levels, one more than the limit of 3 allows.
  for (int i = 0; i < 3; ++i) deep = Variant::Scalar(BuiltinType::Variant, Boxed<Variant>(deep));
  UaEncode(deep, status, With(&UaLimits::maxNestingDepth, 3));
  EXPECT_EQ(status, kBadEncodingLimitsExceeded);
  // The same value passes with a limit of 4, which shows that depth alone caused the refusal.
  // UaEncode overwrites `status` on every call, so the earlier failure does not linger.
  EXPECT_EQ(ToHex(UaEncode(deep, status, With(&UaLimits::maxNestingDepth, 4))), ToHex(Hex(NestedVariantHex(4))));
  EXPECT_EQ(status, kGood);

  // With the encoding None no body is written, so accepting this value would silently lose the
  // "x".
  const ExtensionObject bodyWithoutEncoding{NodeId::Numeric(0, 1), ExtensionObject::Encoding::None, "x"};
  UaEncode(bodyWithoutEncoding, status);
  EXPECT_EQ(status, kBadEncodingError);
}

TEST(UaBinary, RandomValuesOfEveryBuiltInTypeMakeARoundTrip) {
  testing::RandomFiller filler(7);
  // One filler serves all the rounds, so each value depends on the Fill calls before it; adding or
  // reordering a call changes what later rounds test.
  for (int i = 0; i < 300; ++i) {
    Variant variant;
    filler.Fill(variant);
    DataValue dataValue;
    filler.Fill(dataValue);
    DiagnosticInfo info;
    filler.Fill(info);
    StatusCode status = kGood;
    Variant variantBack;
    // The encoded bytes are a temporary that the decoder only views through a span; it lives until
    // the end of this full expression, long enough for the decode. ASSERT stops at the first
    // mismatch, and the printed round number identifies it.
    ASSERT_EQ(UaDecode(UaEncode(variant, status), variantBack), kGood) << i;
    ASSERT_EQ(status, kGood);
    ASSERT_TRUE(variantBack == variant) << i;
    DataValue dataValueBack;
    ASSERT_EQ(UaDecode(UaEncode(dataValue, status), dataValueBack), kGood) << i;
    ASSERT_TRUE(dataValueBack == dataValue) << i;
    DiagnosticInfo infoBack;
    ASSERT_EQ(UaDecode(UaEncode(info, status), infoBack), kGood) << i;
    ASSERT_TRUE(infoBack == info) << i;
  }
}

}  // namespace
}  // namespace zorvik::opcua
