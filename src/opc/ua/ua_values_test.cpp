// Values between OPC UA and VARIANTs, one table per direction.
#include "opc/ua/ua_values.h"

#include <gtest/gtest.h>

#include <cmath>

#include "platform/com/safe_array.h"
#include "util/wide_text.h"

namespace zorvik::opcua {
namespace {

// Counted in steps of 100 ns, so 864000000000 make a day and this is 154557.5 days.
constexpr DateTime kMarch2024Noon = 133537680000000000;  // 2024-03-01 12:00:00 UTC

// Reads a VARIANT through ValueText, so an expected text checks the conversion and the trace text
// together. UTF-8 lets the tables use plain literals.
std::string Text(const VARIANT& value) { return Utf16ToUtf8(ValueText(value)); }

// One row per type, chosen so that a wrong width or sign shows: 200, 60000, 4000000000 and
// 18000000000000000000 would turn negative in the signed type of the same size.
TEST(UaValuesTest, EveryScalarTypeBecomesItsVariant) {
  struct Row {
    Variant value;
    VARTYPE vt;
    std::string text;
  };
  // The text writes the first three fields as numbers and the last eight bytes in order, with a
  // dash after the second: 8d28-b404dc7daf63.
  Guid guid{0x72962B91, 0xFA75, 0x4AE6, {0x8D, 0x28, 0xB4, 0x04, 0xDC, 0x7D, 0xAF, 0x63}};
  // Some texts differ from the OPC UA value: VARIANT's true is -1, a LocalizedText loses its
  // locale, a QualifiedName gets its namespace index in front, and a status code is a plain
  // number, 0x803C0000 being 2151415808. A ByteString is one scalar in OPC UA but an array here.
  const std::vector<Row> table{
      {Variant::Scalar(BuiltinType::Boolean, true), VT_BOOL, "-1"},
      {Variant::Scalar(BuiltinType::SByte, std::int8_t{-12}), VT_I1, "-12"},
      {Variant::Scalar(BuiltinType::Byte, std::uint8_t{200}), VT_UI1, "200"},
      {Variant::Scalar(BuiltinType::Int16, std::int16_t{-30000}), VT_I2, "-30000"},
      {Variant::Scalar(BuiltinType::UInt16, std::uint16_t{60000}), VT_UI2, "60000"},
      {Variant::Scalar(BuiltinType::Int32, std::int32_t{-2000000000}), VT_I4, "-2000000000"},
      {Variant::Scalar(BuiltinType::UInt32, std::uint32_t{4000000000}), VT_UI4, "4000000000"},
      {Variant::Scalar(BuiltinType::Int64, std::int64_t{-9000000000000000000}), VT_I8, "-9000000000000000000"},
      {Variant::Scalar(BuiltinType::UInt64, std::uint64_t{18000000000000000000u}), VT_UI8, "18000000000000000000"},
      {Variant::Scalar(BuiltinType::Float, 1.5f), VT_R4, "1.5"},
      {Variant::Scalar(BuiltinType::Double, 3.25), VT_R8, "3.25"},
      {Variant::Scalar(BuiltinType::String, UaString("Grüße")), VT_BSTR, "Grüße"},
      {Variant::Scalar(BuiltinType::Guid, guid), VT_BSTR, "72962b91-fa75-4ae6-8d28-b404dc7daf63"},
      {Variant::Scalar(BuiltinType::LocalizedText, LocalizedText{"en", "Tank"}), VT_BSTR, "Tank"},
      {Variant::Scalar(BuiltinType::QualifiedName, QualifiedName{1, "Pump"}), VT_BSTR, "1:Pump"},
      {Variant::Scalar(BuiltinType::NodeId, NodeId::String(1, "Pump")), VT_BSTR, "ns=1;s=Pump"},
      {Variant::Scalar(BuiltinType::StatusCode, kBadOutOfRange), VT_UI4, "2151415808"},
      {Variant::Scalar(BuiltinType::ByteString, ByteString{std::string("\x01\x02\x03")}), VT_ARRAY | VT_UI1, "[1, 2, 3]"},
  };
  for (const Row& row : table) {
    VARIANT value;
    // An assertion, not an expectation: after a failed conversion there is no value for the next
    // checks to read.
    ASSERT_EQ(ToVariant(row.value, value), kGood) << row.text;
    EXPECT_EQ(value.vt, row.vt) << row.text;
    EXPECT_EQ(Text(value), row.text);
    // Frees the BSTR or SAFEARRAY that ToVariant allocated for this row.
    VariantClear(&value);
  }
  VARIANT date;
  ASSERT_EQ(ToVariant(Variant::Scalar(BuiltinType::DateTime, kMarch2024Noon), date), kGood);
  EXPECT_EQ(date.vt, VT_DATE);
  // A VT_DATE counts days from an epoch 109205 days after that of DateTime: 154557.5 - 109205 =
  // 45352.5, the half day being noon.
  EXPECT_DOUBLE_EQ(date.date, 45352.5);
  VARIANT unsupported;
  EXPECT_EQ(ToVariant(Variant::Scalar(BuiltinType::ExtensionObject, ExtensionObject{}), unsupported), kBadNotSupported);
  EXPECT_EQ(unsupported.vt, VT_EMPTY);
}

// The elements of a Variant lie flat, row after row, and the dimensions alone say where a row
// ends. The SAFEARRAY must give the same element for the same indices.
TEST(UaValuesTest, ArraysKeepTheirDimensions) {
  Variant matrix;
  matrix.type = BuiltinType::Double;
  matrix.isArray = true;
  matrix.dimensions = {2, 3};
  for (double d = 1; d <= 6; ++d) matrix.elements.emplace_back(d);
  VARIANT value;
  ASSERT_EQ(ToVariant(matrix, value), kGood);
  EXPECT_EQ(value.vt, VT_ARRAY | VT_R8);
  ASSERT_EQ(SafeArrayGetDim(value.parray), 2u);
  std::int32_t upper = 0;
  // Dimensions are numbered from 1 and the upper bound is inclusive, so three columns counted from
  // 0 end at 2.
  SafeArrayGetUBound(value.parray, 2, &upper);
  EXPECT_EQ(upper, 2);
  // Row 1, column 0 is flat position 1 * 3 + 0 = 3, which holds 4. With the indices swapped it
  // would be position 1, which holds 2.
  const std::int32_t secondRowFirstColumn[] = {1, 0};
  double element = 0;
  ASSERT_EQ(SafeArrayGetElement(value.parray, secondRowFirstColumn, &element), kSOk);
  EXPECT_EQ(element, 4);
  VariantClear(&value);

  Variant texts;
  texts.type = BuiltinType::String;
  texts.isArray = true;
  // The default string in the middle must keep its place: the text shows an empty item, not an
  // array of two. Without dimensions the array is a plain list.
  texts.elements = {UaString("a"), UaString(), UaString("c")};
  ASSERT_EQ(ToVariant(texts, value), kGood);
  EXPECT_EQ(value.vt, VT_ARRAY | VT_BSTR);
  EXPECT_EQ(Text(value), "[a, , c]");
  VariantClear(&value);
}

// The rows cover good, uncertain and bad status as qualities 192, 64 and 0, and the choice of
// stamp: 100 from the source wins over 200 from the server, 200 stands in when there is no source
// stamp, and 0 means neither was sent.
TEST(UaValuesTest, QualityAndTimeStampFollowTheDataValue) {
  struct Row {
    StatusCode status;
    std::optional<DateTime> source;
    std::optional<DateTime> server;
    std::uint32_t quality;
    std::uint64_t stamp;
  };
  const Row table[] = {
      {kGood, 100, 200, 192, 100},
      {0x40000000, std::nullopt, 200, 64, 200},
      {kBadNodeIdUnknown, std::nullopt, std::nullopt, 0, 0},
  };
  for (const Row& row : table) {
    DataValue data;
    data.value = Variant::Scalar(BuiltinType::Int32, std::int32_t{7});
    data.status = row.status;
    data.sourceTimestamp = row.source;
    data.serverTimestamp = row.server;
    UaDataValue value = ToUaDataValue(data);
    EXPECT_EQ(value.quality, row.quality) << row.status;
    EXPECT_EQ(value.timeStamp.ticks, row.stamp) << row.status;
    // Holds for the bad row too: a bad status lowers the quality but does not drop the value.
    EXPECT_EQ(value.value.vt, VT_I4);
    ClearUaDataValue(value);
  }
}

// Makes a numeric VARIANT of type `vt` by starting from a double; `number` has to fit `vt`. The
// result owns no memory, so the rows built from it need no VariantClear.
VARIANT Number(VARTYPE vt, double number) {
  VARIANT value;
  value.vt = VT_R8;
  value.dblVal = number;
  // Source and destination may be the same VARIANT, which is then converted in place.
  if (vt != VT_R8) VariantChangeType(&value, &value, 0, vt);
  return value;
}

// A value rank of -1 asks for a scalar, 1 for a one-dimensional array, and -2 takes either. Pairs
// of rows mark the limits: 4e9 fits UInt32 (up to 4294967295) but not Int32 (up to 2147483647).
TEST(UaValuesTest, WritesConvertToTheNodesTypeOrSayWhyNot) {
  struct Row {
    VARIANT value;
    std::optional<BuiltinType> type;
    std::int32_t valueRank;
    StatusCode expected;
    Variant converted;
  };
  VARIANT text;
  text.vt = VT_BSTR;
  text.bstrVal = SysAllocString(u"12");
  VARIANT word;
  word.vt = VT_BSTR;
  word.bstrVal = SysAllocString(u"Tank");
  VARIANT empty;
  VARIANT unknown;
  // An interface pointer has no OPC UA counterpart, so it must be refused both for a given type
  // and when the VARIANT's own type is asked for.
  unknown.vt = VT_UNKNOWN;
  unknown.punkVal = nullptr;
  std::vector<Row> table;
  table.push_back({Number(VT_R8, 1), BuiltinType::Boolean, -1, kGood, Variant::Scalar(BuiltinType::Boolean, true)});
  table.push_back({Number(VT_I4, -5), BuiltinType::SByte, -1, kGood, Variant::Scalar(BuiltinType::SByte, std::int8_t{-5})});
  table.push_back({Number(VT_I4, 300), BuiltinType::Byte, -1, kBadOutOfRange, {}});
  table.push_back({Number(VT_I4, -1), BuiltinType::UInt16, -1, kBadOutOfRange, {}});
  table.push_back({Number(VT_R8, 70000), BuiltinType::Int16, -1, kBadOutOfRange, {}});
  table.push_back({Number(VT_R8, 4e9), BuiltinType::UInt32, -1, kGood, Variant::Scalar(BuiltinType::UInt32, std::uint32_t{4000000000})});
  table.push_back({Number(VT_R8, 4e9), BuiltinType::Int32, -1, kBadOutOfRange, {}});
  table.push_back({Number(VT_I4, 7), BuiltinType::Int64, -1, kGood, Variant::Scalar(BuiltinType::Int64, std::int64_t{7})});
  table.push_back({Number(VT_I4, 7), BuiltinType::UInt64, -1, kGood, Variant::Scalar(BuiltinType::UInt64, std::uint64_t{7})});
  table.push_back({Number(VT_R8, 1e300), BuiltinType::Float, -1, kBadOutOfRange, {}});
  table.push_back({Number(VT_I4, 3), BuiltinType::Double, -1, kGood, Variant::Scalar(BuiltinType::Double, 3.0)});
  table.push_back({text, BuiltinType::Int32, -1, kGood, Variant::Scalar(BuiltinType::Int32, std::int32_t{12})});
  // Text that is no number is a mismatch of type, not a number out of range; "12" above does
  // convert.
  table.push_back({word, BuiltinType::Int32, -1, kBadTypeMismatch, {}});
  table.push_back({word, BuiltinType::LocalizedText, -1, kGood,
                   Variant::Scalar(BuiltinType::LocalizedText, LocalizedText{std::nullopt, "Tank"})});
  table.push_back({Number(VT_I4, 5), BuiltinType::String, -1, kGood, Variant::Scalar(BuiltinType::String, UaString("5"))});
  table.push_back({Number(VT_I4, 5), std::nullopt, -2, kGood, Variant::Scalar(BuiltinType::Int32, std::int32_t{5})});
  // The type fits, so the rank alone causes the refusal: a scalar is not wrapped into an array of
  // one.
  table.push_back({Number(VT_I4, 5), BuiltinType::Int32, 1, kBadTypeMismatch, {}});
  table.push_back({empty, BuiltinType::Int32, -1, kBadTypeMismatch, {}});
  table.push_back({unknown, BuiltinType::Int32, -1, kBadTypeMismatch, {}});
  table.push_back({unknown, std::nullopt, -2, kBadTypeMismatch, {}});
  for (std::size_t i = 0; i < table.size(); ++i) {
    Variant converted;
    EXPECT_EQ(FromVariant(table[i].value, table[i].type, table[i].valueRank, converted), table[i].expected) << "row " << i;
    // After a failure only the status is checked, so the last column of those rows stays empty.
    if (table[i].expected == kGood) {
      EXPECT_EQ(converted, table[i].converted) << "row " << i;
    }
  }
  // The strings are freed only now because the rows above were made from these VARIANTs and the
  // loop reads them.
  VariantClear(&text);
  VariantClear(&word);
}

// Elements are converted one type to another inside the array: 10, 20 and 30 fit Int16 and Byte
// alike, so either array node takes them, while a scalar node refuses the whole array.
TEST(UaValuesTest, ArraysAndByteStringsAreWrittenWhole) {
  SAFEARRAY* numbers = SafeArrayCreateVector(VT_I4, 0, 3);
  for (std::int32_t i = 0; i < 3; ++i) {
    const std::int32_t element = (i + 1) * 10;
    // SafeArrayPutElement copies the element, so the loop's local may go out of scope.
    SafeArrayPutElement(numbers, &i, &element);
  }
  VARIANT array;
  array.vt = VT_ARRAY | VT_I4;
  // From here the VARIANT owns the array, and VariantClear below destroys it.
  array.parray = numbers;
  Variant converted;
  ASSERT_EQ(FromVariant(array, BuiltinType::Int16, 1, converted), kGood);
  EXPECT_TRUE(converted.isArray);
  EXPECT_EQ(converted.elements, (std::vector<VariantElement>{std::int16_t{10}, std::int16_t{20}, std::int16_t{30}}));
  EXPECT_EQ(FromVariant(array, BuiltinType::Int16, -1, converted), kBadTypeMismatch);
  EXPECT_EQ(FromVariant(array, BuiltinType::Byte, 1, converted), kGood);
  VariantClear(&array);

  VARIANT bytes;
  ASSERT_EQ(ToVariant(Variant::Scalar(BuiltinType::ByteString, ByteString{std::string("ab")}), bytes), kGood);
  // The VARIANT is an array of bytes, yet rank -1 is right, because a ByteString counts as a
  // scalar.
  ASSERT_EQ(FromVariant(bytes, BuiltinType::ByteString, -1, converted), kGood);
  EXPECT_EQ(converted, Variant::Scalar(BuiltinType::ByteString, ByteString{std::string("ab")}));
  VariantClear(&bytes);
}

TEST(UaValuesTest, DataTypesStatusTextsAndHex) {
  // Several ids can lead to one built-in type, as 11 and 290 do. The namespace counts as well: 11
  // in namespace 2 is no built-in type.
  EXPECT_EQ(BuiltinTypeOfDataType(NodeId::Numeric(0, 11)), BuiltinType::Double);
  EXPECT_EQ(BuiltinTypeOfDataType(NodeId::Numeric(0, 290)), BuiltinType::Double);
  EXPECT_EQ(BuiltinTypeOfDataType(NodeId::Numeric(0, 24)), std::nullopt);
  EXPECT_EQ(BuiltinTypeOfDataType(NodeId::Numeric(2, 11)), std::nullopt);
  // Only the upper 16 bits pick the name, so 0x808C0300 reads like 0x808C0000. An unknown code
  // keeps all eight digits.
  const std::pair<StatusCode, std::u16string_view> texts[] = {
      {kBadOutOfRange, u"BadOutOfRange"},
      {0x801A0000, u"BadCertificateUntrusted"},
      {0x808C0000, u"BadSensorFailure"},
      {0x808B0000, u"BadDeviceFailure"},
      {0x40900000, u"UncertainLastUsableValue"},
      {0x808C0300, u"BadSensorFailure"},  // limit bits set
      {0x80FF0000, u"0x80FF0000"},
  };
  for (const auto& [code, text] : texts) EXPECT_EQ(StatusText(code), text) << code;
  // The explicit length is needed because the first byte is zero, which would end a plain literal
  // at once.
  EXPECT_EQ(HexText(std::string("\x00\xAB\x7F", 3)), u"00AB7F");
  // HexText writes capitals, but reading takes either case.
  EXPECT_EQ(BytesOfHex(u"00ab7F"), std::string("\x00\xAB\x7F", 3));
  EXPECT_EQ(BytesOfHex(u"0"), std::nullopt);
  EXPECT_EQ(BytesOfHex(u"0g"), std::nullopt);
  EXPECT_EQ(QualityOf(kGood), 192u);
}

}  // namespace
}  // namespace zorvik::opcua
