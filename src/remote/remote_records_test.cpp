/*
 * Pins down, byte for byte, what the record writers emit. The helpers at the top build expected
 * byte strings from little-endian numbers, doubles and archive texts. Each test then fills a
 * source structure, lets Written run one writer into a fresh buffer and compares the bytes with a
 * string assembled by Cat. Packed words are filled with a different pattern per field where
 * possible, so that a wrong shift or mask shows up as a changed byte.
 */
#include "remote/remote_records.h"

#include <gtest/gtest.h>

#include <vector>

namespace zorvik {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies the bytes out before the local buffer goes away; a writer that emits nothing yields an
// empty vector, which is what the null-source check compares with.
Bytes Written(const std::function<void(CByteBuffer&)>& write) {
  CByteBuffer buffer;
  write(buffer);
  return Bytes(buffer.GetData(), buffer.GetData() + buffer.GetLength());
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// The archive form with the Unicode marker.
Bytes Text(std::u16string_view text) {
  // The count is cast to a single byte, so this helper suits short texts only; the longest one
  // here has 32 units. u"SP" becomes FF FE FF 02 53 00 50 00.
  Bytes out = {0xFF, 0xFE, 0xFF, static_cast<std::uint8_t>(text.size())};
  for (const char16_t c : text) {
    out.push_back(static_cast<std::uint8_t>(c));
    out.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  return out;
}

// Takes the low byte first: Le(500, 4) gives F4 01 00 00. The width may not exceed 8, the size of
// the shifted value.
Bytes Le(std::uint64_t value, int width) {
  Bytes out;
  for (int i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  return out;
}

Bytes Double(double value) { return Le(std::bit_cast<std::uint64_t>(value), 8); }

// The 0.5 has to match the historyDeadband that Record sets.
const Bytes kTail = Cat({Double(0.5), Le(0, 2), Le(0, 2), Le(0, 4)});  // fields 15-18

// The type is ORed into the lowest bits, so callers pass extra bits from bit 2 upwards only.
TagRecord Record(TagType type, std::uint32_t bits = 0) {
  TagRecord record;
  record.bits = bits | static_cast<std::uint32_t>(type);
  record.quality = 192;
  record.timeStamp = FileTime{0x0102030405060708};
  record.historyDeadband = 0.5;
  return record;
}

// The 25 bytes in front of the value, for a record made by Record without extra bits. The quality
// 192 and the time stamp repeat the constants there, so change both together.
Bytes Head(TagType type, std::uint8_t hasAlarm) {
  return Cat({{1, 0}, Le(static_cast<std::uint64_t>(type), 2), {0, 0, 0, 0}, Le(0, 2), {0, 0}, Le(192, 4),
              Le(0x0102030405060708, 8), {hasAlarm}});
}

TEST(RemoteRecords, TagRecordValuesByType) {
  TagRecord boolean = Record(TagType::Boolean);
  // Wider than one byte, so the writer has to narrow it: 257 leaves as the single byte 0x01.
  boolean.number = 0x0101;
  TagRecord text = Record(TagType::String);
  text.text = u"abc";
  TagRecord integer = Record(TagType::Integer);
  integer.number = -2;
  TagRecord real = Record(TagType::Real);
  real.number = 1.25;
  struct Case {
    const char* name;
    const TagRecord& record;
    Bytes value;
  } cases[] = {
      {"a Boolean carries the low byte", boolean, {0x01}},
      {"a String: version, count, archive text", text, Cat({{1, 0, 3, 0}, Text(u"abc")})},
      {"an Integer: 4 bytes", integer, Le(0xFFFFFFFE, 4)},
      {"a Real: 8 bytes", real, Double(1.25)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Written([&](CByteBuffer& b) { WriteTagRecord(&c.record, b); }),
              Cat({Head(c.record.Type(), 0), c.value, kTail}));
  }
  EXPECT_EQ(Written([](CByteBuffer& b) { WriteTagRecord(nullptr, b); }), Bytes{});
}

TEST(RemoteRecords, TagRecordBitFieldsUnpackOneByOne) {
  // bits 2-5, 6-17 (0xABC) and 18, 19.
  const TagRecord record = Record(TagType::Real, (1u << 2) | (1u << 5) | (0xABCu << 6) | (1u << 19));
  const Bytes bytes = Written([&](CByteBuffer& b) { WriteTagRecord(&record, b); });
  // After the version come the type (2, 0), bits 2 to 5 as 1, 0, 0, 1, the twelve-bit field 0xABC
  // as BC 0A, then bit 18 as 0 and bit 19 as 1.
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 12), (Bytes{1, 0, 2, 0, 1, 0, 0, 1, 0xBC, 0x0A, 0, 1}));
}

TagAlarmSettings TwoTypes() {
  TagAlarmSettings settings;
  settings.deadband = 1;
  settings.devDeadband = 2;
  settings.setpoint = u"SP";
  settings.remoteAck = u"Ack";
  // Forty characters exceed the 32 that a state text may have on the wire; ConfigTail expects the
  // cut form.
  settings.states = {std::u16string(40, u's'), u"off", u"ack"};
  AlarmTypeSettings hi;
  // Comes out as 2 from the low byte, 1 from bit 8, 7 from bit 10 upwards and 200 from bit 22
  // upwards.
  hi.word = 2 | (1u << 8) | (7u << 10) | (200u << 22);
  hi.limit = 90;
  hi.message = u"High";
  hi.selection = u"S1";
  AlarmTypeSettings lo;
  lo.word = 4 | (3u << 10);
  lo.limit = 10;
  lo.message = u"Low";
  settings.types = {hi, lo};
  return settings;
}

// What follows the type records for the settings of TwoTypes. It is the same however many type
// records were written, so the zero-count case can reuse it.
Bytes ConfigTail() {
  return Cat({Double(1), Double(2), Text(u"SP"), Le(0, 8), Le(0, 4), Text(u"Ack"), Text(std::u16string(32, u's')),
              Text(u"off"), Text(u"ack")});
}

TEST(RemoteRecords, AConfigurationWithTwoTypeRecords) {
  const TagAlarmSettings settings = TwoTypes();
  // Active set 0x06, bits 8 and 10, two types, bit 15.
  const std::uint32_t word = 0x06 | (1u << 8) | (1u << 10) | (2u << 11) | (1u << 15);
  // The first row unpacks the word: low byte 06, bits 8, 9 and 10 as 1, 0, 1, the count 2 from bit
  // 11 upwards, and bit 15 as 1.
  const Bytes expected = Cat({{1, 0, 0x06, 1, 0, 1, 2, 1},
                              {1, 0, 2, 1}, Le(7, 2), {200}, Text(u"High"), Text(u"S1"), Double(90),
                              {1, 0, 4, 0}, Le(3, 2), {0}, Text(u"Low"), Text(u""), Double(10),
                              ConfigTail()});
  EXPECT_EQ(Written([&](CByteBuffer& b) { WriteAlarmConfigRecord(&settings, word, b); }), expected);
}

TEST(RemoteRecords, AConfigurationWritesNoMoreTypesThanItHolds) {
  const TagAlarmSettings settings = TwoTypes();
  struct Case {
    std::uint32_t countBits;
    std::uint8_t written;
    std::size_t typeBytes;
  } cases[] = {{0, 0, 0}, {15, 2, 2}};
  // The count in the word and the number of types held disagree in both cases, and the smaller one
  // wins: a count of 0 writes none of the two held types, a count of 15 writes just two.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.countBits);
    const Bytes bytes = Written([&](CByteBuffer& b) { WriteAlarmConfigRecord(&settings, c.countBits << 11, b); });
    EXPECT_EQ(bytes[6], c.written);
    if (c.written == 0) {
      EXPECT_EQ(bytes, Cat({{1, 0, 0, 0, 0, 0, 0, 0}, ConfigTail()}));
    }
  }
}

TEST(RemoteRecords, AlarmItemFieldByField) {
  CAlarmRecord alarm;
  // The packed members are split: 0x3AB becomes 0xAB, 1 and 1, and 0xFFF becomes 0x3FF and 3. The
  // upper bits of member 0xE005 must vanish, leaving 5.
  alarm.Key = {.tag = 31, .index = -1, .member = 0xE005, .field = 0x3AB, .extra = 0xC00 | 0x3FF};
  // Bits 25 to 31 are set on purpose although no expected field shows them; they must not leak
  // into the one from bit 24. The low four bits come out as four separate ones, followed by 2, 8
  // and 500.
  alarm.Flags.word = 0xFE000000u | (1u << 24) | (500u << 14) | (8u << 6) | (2u << 4) | 0xF;
  alarm.Group = 3;
  alarm.Value = 7.5;
  alarm.ActivationTime = FileTime{1};
  alarm.AckTime = FileTime{2};
  alarm.NormTime = FileTime{3};
  alarm.SetSelection(u"sel");
  alarm.Message = u"msg";
  alarm.User = u"usr";
  alarm.Comment = u"cmt";
  alarm.UserText = u"ut";
  alarm.SetStation(u"st");
  alarm.PreviousValue = 6.5;
  alarm.KeyText = u"Tag";
  alarm.Text6 = u"t6";
  alarm.CustomFields = u"a\tb";
  const Bytes expected = Cat({{2, 0}, Le(31, 2), {0xFF, 0xFF}, Le(5, 2), Le(0xAB, 2), Le(1, 2), Le(1, 2), Le(0x3FF, 2),
                              Le(3, 2), Le(1, 4), Le(1, 4), Le(1, 4), Le(1, 4), Le(2, 4), Le(8, 4), Le(500, 4), Le(1, 4),
                              Le(3, 2), Double(7.5), Le(1, 8), Le(2, 8), Le(3, 8), Text(u"sel"), Text(u"msg"),
                              Text(u"usr"), Text(u"cmt"), Text(u"ut"), Text(u"st"), Double(6.5), Text(u"Tag"),
                              Text(u"t6"), Text(u"a\tb")});
  EXPECT_EQ(Written([&](CByteBuffer& b) { WriteAlarmItemRecord(&alarm, b); }), expected);
}

TEST(RemoteRecords, MathResultsByType) {
  MathValue text;
  text.type = static_cast<std::int32_t>(TagType::String);
  std::u16string_view(u"ok").copy(text.value.text, 2);
  // copy adds no terminator, so it is set by hand.
  text.value.text[2] = 0;
  MathValue integer;
  integer.type = 0;
  integer.value.integer = 1;
  MathValue real;
  real.type = 2;
  real.value.real = 0.25;
  const TagAddressKey key{.tag = 4, .index = -2};
  for (MathValue* value : {&text, &integer, &real}) {
    value->quality = 192;
    value->status = 3;
    value->tag = key;
    value->stateQuality = 9;
  }
  // The fields after the value are the same for the three types. Index -2 is FE FF, and the six
  // zero bytes after it belong to key members left unset.
  const Bytes tail = Cat({Le(192, 4), Le(3, 4), Le(4, 2), {0xFE, 0xFF}, Le(0, 6), Le(9, 2)});
  struct Case {
    const MathValue& value;
    Bytes expected;
  } cases[] = {
      {text, Cat({{1, 0}, Le(3, 4), Text(u"ok"), tail})},
      {integer, Cat({{1, 0}, Le(0, 4), Le(1, 4), tail})},
      {real, Cat({{1, 0}, Le(2, 4), Double(0.25), tail})},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Written([&](CByteBuffer& b) { WriteMathResultRecord(&c.value, b); }), c.expected);
}

TEST(RemoteRecords, TagDefinitionWithItsDetail) {
  TagDefinition definition;
  // Bit 3, the 2 at bit 4, bit 6 and the 5 from bit 7 upwards leave as 1, 2, 1 and a four-byte 5.
  // The detail record is embedded further on and starts with its own version 1, while the outer
  // record has version 2.
  definition.bits = 0x3 | (1u << 3) | (2u << 4) | (1u << 6) | (5u << 7);
  definition.tagNumber = 40;
  definition.classNumber = 2;
  definition.description = u"Tank";
  const Bytes expected = Cat({{2, 0, 3, 0, 1, 2, 1}, Le(5, 4), {0, 0}, Le(40, 2), Le(2, 2),
                              {1, 0, 0, 0, 0, 0}, Le(0, 8), Le(0, 8), Le(0, 8), Text(u""), Text(u"Tank")});
  EXPECT_EQ(Written([&](CByteBuffer& b) { WriteTagDefinitionRecord(&definition, b); }), expected);
}

}  // namespace
}  // namespace zorvik
