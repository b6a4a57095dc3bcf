/*
 * Pins down what trend values, sample rows, the row pool and annotation records do at their edges:
 * formatting, arithmetic, ordering, byte layout and failure on short input. Tests with many cases
 * run a table through one loop, with expected values built by the Time and Number helpers. Value
 * equality compares kind and raw bytes, so a result of the right magnitude but the wrong kind
 * fails. The serialization tests check the stored bytes against a literal layout first and then
 * load that same layout, so a matching mistake in storing and loading cannot pass.
 */
#include "datasources/trend_value.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>

#include "datasources/grid_source_test_bytes.h"
#include "platform/expr/expression_engine.h"
#include "testing/time_zone_fixture.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

using test::ArchiveString;
using test::Bytes;
using test::Bytes16;
using test::Bytes32;
using test::Concat;
using test::Content;
using test::LoadBytes;

constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// The two ends of the signed 64-bit range at which a scaled time saturates. The cases cast them to
// unsigned because a value keeps its ticks as std::uint64_t.
constexpr std::int64_t kMaxCount = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMinCount = std::numeric_limits<std::int64_t>::min();

CTrendValue Time(std::uint64_t ticks) { return CTrendValue::FromTicks(ticks); }
CTrendValue Number(double value) { return CTrendValue::FromDouble(value); }

// Prints the raw bits rather than a formatted value, since formatting would hide the differences
// the tests look for. std::to_string promotes the one-byte kind to int, so it appears as a number
// and not as a character.
std::string Show(const CTrendValue& value) {
  return "kind " + std::to_string(value.m_kind) + " bits " + std::to_string(value.m_value);
}

TEST(TrendValueTest, FormatsNumbersNonFiniteNumbersAndTimes) {
  const FileTime noon = At(2026, 3, 1, 10, 5, 9);
  struct Case {
    const char* name;
    CTrendValue value;
    std::u16string text;
  };
  for (const Case& c : {Case{"six decimals", Number(1.5), u"1.500000"},
                        Case{"negative, rounded", Number(-0.1234567), u"-0.123457"},
                        Case{"not a number", Number(kNaN), u""},
                        Case{"positive infinity", Number(kInfinity), u""},
                        Case{"negative infinity", Number(-kInfinity), u""},
                        Case{"a time as date and time", CTrendValue::FromTime(noon), u"03/01/2026 10:05:09"},
                        Case{"kind 0 as the time of its bytes", CTrendValue(), LocalFileTimeText(FileTime{0}, 2)}}) {
    SCOPED_TRACE(c.name);
    // Starting from leftover text shows that Format replaces the string, which matters most where
    // the expected result is empty.
    std::u16string text = u"stale";
    c.value.Format(text);
    EXPECT_EQ(text, c.text);
  }
  const CTrendValue time = CTrendValue::FromTime(noon);
  std::u16string text;
  for (const auto& [code, expected] : {std::pair{0, u"10:05:09"}, {1, u"03/01/2026"}, {2, u"03/01/2026 10:05:09"}}) {
    // The same string is reused for each code, so a call that appended instead of replacing would
    // fail from the second code on.
    time.FormatTime(text, code);
    EXPECT_EQ(text, expected) << "code " << code;
  }
  time.FormatTimeOfDay(text);
  EXPECT_EQ(text, u"10:05:09");
  time.FormatDate(text);
  EXPECT_EQ(text, u"03/01/2026");
  // A number's bytes taken as a time: a FILETIME beyond any date gives the empty text.
  Number(-1.0).FormatTime(text, 2);
  // The string still held the date from the call before, so an empty result means the failed
  // conversion cleared it.
  EXPECT_EQ(text, u"");
}

TEST(TrendValueTest, Arithmetic) {
  // The bit pattern 10 read as a double is about 4.9e-323, so adding it to 1.0 leaves 1.0. The
  // mixed cases thereby show that a time operand of a double is reinterpreted, not converted: a
  // conversion would give 11.0 for the sum and 90.0 for the difference.
  const double bitsOfTen = std::bit_cast<double>(std::uint64_t{10});
  struct Case {
    const char* name;
    std::function<CTrendValue()> operation;
    CTrendValue expected;
  };
  // The left operand picks the rule for Add and Subtract, and kind 0 there comes back unchanged.
  // Scaling by a plain factor treats kind 0 as a time, so its result has kind 2. Time results go
  // through double and are truncated: 10 / -4 is -2.5, stored as -2 in two's complement. In value
  // times value, one double and one time scale the time whichever side it is on (2.0 and 21 give
  // 42), while two times, or a double with kind 0, give the double 0.0.
  const Case cases[] = {
      {"double plus double", [] { return Number(1.25).Add(Number(2.5)); }, Number(3.75)},
      {"double plus a time's bits", [] { return Number(1.0).Add(Time(10)); }, Number(1.0 + bitsOfTen)},
      {"double minus a time's bits", [] { return Number(100.0).Subtract(Time(10)); }, Number(100.0 - bitsOfTen)},
      {"time plus time", [] { return Time(100).Add(Time(23)); }, Time(123)},
      {"time minus time", [] { return Time(100).Subtract(Time(23)); }, Time(77)},
      {"kind 0 plus anything", [] { return CTrendValue().Add(Number(5)); }, CTrendValue()},
      {"kind 0 minus anything", [] { return CTrendValue().Subtract(Time(5)); }, CTrendValue()},
      {"double times factor", [] { return Number(1.5).Multiply(4.0); }, Number(6.0)},
      {"double divided", [] { return Number(1.0).Divide(4.0); }, Number(0.25)},
      {"time times factor", [] { return Time(10).Multiply(2.5); }, Time(25)},
      {"time divided by 4 truncates", [] { return Time(10).Divide(4.0); }, Time(2)},
      {"time divided by -4 truncates toward zero",
       [] { return Time(10).Divide(-4.0); }, Time(static_cast<std::uint64_t>(std::int64_t{-2}))},
      {"kind 0 divided gives a time", [] { return CTrendValue().Divide(4.0); }, Time(0)},
      {"time times 0", [] { return Time(10).Multiply(0.0); }, Time(0)},
      {"time divided by 0 saturates", [] { return Time(10).Divide(0.0); }, Time(static_cast<std::uint64_t>(kMaxCount))},
      {"time 0 divided by 0 is not a number: 0", [] { return Time(0).Divide(0.0); }, Time(0)},
      {"time times infinity saturates", [] { return Time(10).Multiply(kInfinity); }, Time(static_cast<std::uint64_t>(kMaxCount))},
      {"time times -infinity saturates low",
       [] { return Time(10).Multiply(-kInfinity); }, Time(static_cast<std::uint64_t>(kMinCount))},
      {"time times a huge factor saturates", [] { return Time(10).Multiply(1e300); }, Time(static_cast<std::uint64_t>(kMaxCount))},
      {"time divided by infinity", [] { return Time(10).Divide(kInfinity); }, Time(0)},
      {"time times not a number: 0", [] { return Time(10).Multiply(kNaN); }, Time(0)},
      {"double times double value", [] { return Number(3.0).Multiply(Number(0.5)); }, Number(1.5)},
      {"double times time", [] { return Number(2.0).Multiply(Time(21)); }, Time(42)},
      {"time times double", [] { return Time(21).Multiply(Number(2.0)); }, Time(42)},
      {"time times time", [] { return Time(21).Multiply(Time(2)); }, Number(0.0)},
      {"kind 0 times double", [] { return CTrendValue().Multiply(Number(2.0)); }, Number(0.0)},
      {"double times kind 0", [] { return Number(2.0).Multiply(CTrendValue()); }, Number(0.0)},
  };
  for (const Case& c : cases) {
    const CTrendValue result = c.operation();
    EXPECT_EQ(result, c.expected) << c.name << ": " << Show(result);
  }
}

TEST(TrendValueTest, AddSeconds) {
  struct Case {
    const char* name;
    CTrendValue value;
    double seconds;
    CTrendValue expected;
  };
  // Large enough that going back 15,000,000 ticks stays far above zero.
  constexpr std::uint64_t kBase = 133'000'000'000'000'000ULL;
  // Seconds become whole milliseconds, with the fraction dropped, and each millisecond is 10,000
  // ticks of 100 ns. So 2.0019 s is 2001 ms, or 20,010,000 ticks, and 0.0004 s is 0 ms. A number
  // takes the seconds as they are, without this rounding.
  for (const Case& c : {Case{"back 1.5 s", Time(kBase), -1.5, Time(kBase - 15'000'000)},
                        Case{"0.4 ms is no whole millisecond", Time(kBase), 0.0004, Time(kBase)},
                        Case{"forward 2.0019 s counts 2001 ms", Time(kBase), 2.0019, Time(kBase + 20'010'000)},
                        Case{"0 changes nothing", Time(kBase), 0.0, Time(kBase)},
                        Case{"a number adds the seconds", Number(1.0), -1.5, Number(-0.5)},
                        Case{"kind 0 stays", CTrendValue(), 60.0, CTrendValue()}}) {
    // AddSeconds changes the value in place, so it works on a copy of the const case.
    CTrendValue value = c.value;
    value.AddSeconds(c.seconds);
    EXPECT_EQ(value, c.expected) << c.name << ": " << Show(value);
  }
}

// The result is not symmetric: two kind-0 values give -1 in either order, and so does a number
// against not-a-number. Code that sorts with this function must deal with those values first,
// because std::sort needs a strict weak ordering.
TEST(TrendValueTest, CompareTrendValues) {
  struct Case {
    const char* name;
    CTrendValue a;
    CTrendValue b;
    int expected;
  };
  // Between a number and a time the kind decides, not the magnitude: 1e30 ranks below a time of 1
  // tick, although both its value and its raw bits are larger.
  for (const Case& c : {Case{"kind 0 against kind 0", CTrendValue(), CTrendValue(), -1},
                        Case{"kind 0 against a time", CTrendValue(), Time(1), -1},
                        Case{"a time against kind 0", Time(1), CTrendValue(), 1},
                        Case{"a number against a time", Number(1e30), Time(1), -1},
                        Case{"a time against a number", Time(1), Number(1e30), 1},
                        Case{"earlier time", Time(5), Time(6), -1},
                        Case{"equal times", Time(6), Time(6), 0},
                        Case{"later time", Time(7), Time(6), 1},
                        Case{"larger number", Number(2.5), Number(-1), 1},
                        Case{"equal numbers", Number(2.5), Number(2.5), 0},
                        Case{"not a number is smaller", Number(kNaN), Number(1), -1},
                        Case{"nothing is larger than not a number", Number(1), Number(kNaN), -1}}) {
    EXPECT_EQ(CompareTrendValues(c.a, c.b), c.expected) << c.name;
  }
}

// The marker is an ordinary finite double, so HasKind is true for it. Code looking for gaps has to
// compare with this value; testing for kind 0 does not find them.
TEST(TrendValueTest, TheGapValue) {
  EXPECT_EQ(TrendGapValue().m_kind, CTrendValue::kDouble);
  EXPECT_EQ(TrendGapValue().GetDouble(), -1.5e+40);
}

TEST(TrendValueTest, WireFormIsElevenBytesFieldByField) {
  struct Case {
    const char* name;
    CTrendValue value;
    Bytes bytes;
  };
  // 1.5 is 0x3FF8000000000000, so in little-endian order its only nonzero bytes, F8 and 3F, come
  // last. The time uses eight different bytes so that any swap shows.
  for (const Case& c : {Case{"double 1.5", Number(1.5), {0, 0, 1, 0, 0, 0, 0, 0, 0, 0xF8, 0x3F}},
                        Case{"time", Time(0x0102030405060708ULL), {0, 0, 2, 8, 7, 6, 5, 4, 3, 2, 1}},
                        Case{"kind 0", CTrendValue(), Bytes(11, 0)}}) {
    SCOPED_TRACE(c.name);
    CByteBuffer buffer;
    CTrendValue value = c.value;
    ASSERT_TRUE(value.Serialize(buffer, 1));
    EXPECT_EQ(Content(buffer), c.bytes);
    CByteBuffer incoming;
    LoadBytes(incoming, c.bytes);
    // The target begins with another kind and other bytes, so loading must overwrite both, also
    // when the incoming value is all zero.
    CTrendValue loaded = Number(99);
    ASSERT_TRUE(loaded.Serialize(incoming, 0));
    EXPECT_EQ(loaded, c.value);
  }
  // The version word is ignored and any kind byte is taken.
  CByteBuffer incoming;
  LoadBytes(incoming, {0x34, 0x12, 7, 1, 0, 0, 0, 0, 0, 0, 0});
  CTrendValue loaded;
  ASSERT_TRUE(loaded.Serialize(incoming, 0));
  EXPECT_EQ(loaded.m_kind, 7);
  EXPECT_EQ(loaded.m_value, 1U);
  // A value cut short is not read and changes nothing.
  CByteBuffer shortBuffer;
  LoadBytes(shortBuffer, {0, 0, 1, 0, 0, 0, 0, 0, 0, 0xF8});
  // Differs from the incoming bytes in kind as well as value, so a load that set the kind before
  // noticing the missing eleventh byte would be caught.
  CTrendValue untouched = Time(5);
  EXPECT_FALSE(untouched.Serialize(shortBuffer, 0));
  EXPECT_EQ(untouched, Time(5));
}

TEST(TrendValueTest, RowsGrowCopyAndRefuseIndicesOutOfRange) {
  CTrendValueArray row;
  EXPECT_TRUE(row.IsEmpty());
  EXPECT_EQ(row.GetTime(), CTrendValue());
  row.SetSize(3);
  row[0] = Time(5);
  row[2] = Number(2.5);
  EXPECT_EQ(row[1], CTrendValue()) << "new elements are kind 0";
  CTrendValueArray copy;
  // The copy starts longer than its source, so CopyValues must also shrink it to 3.
  copy.SetSize(9);
  copy.CopyValues(row);
  ASSERT_EQ(copy.GetSize(), 3);
  EXPECT_EQ(copy[0], Time(5));
  EXPECT_EQ(copy[2], Number(2.5));
  EXPECT_EQ(copy.GetTime(), Time(5));
  // The nearest index on each side of 0..2, and one far outside.
  for (int index : {-1, 3, 1000}) {
    EXPECT_THROW(row.ElementAt(index), std::invalid_argument) << index;
    // The cast selects the const overload, which has its own range check to prove.
    EXPECT_THROW(static_cast<const CTrendValueArray&>(row)[index], std::invalid_argument) << index;
  }
  EXPECT_THROW(row.SetSize(-1), std::invalid_argument);
}

// Ten rows fit in a block, so the eleventh Get makes a second one and leaves nine rows unused. The
// next Get still returns the row just released, with its size of 5. Whoever takes a row from the
// pool must therefore size and fill it, not assume it is empty.
TEST(TrendValueTest, PooledRowsComeTenABlockAndKeepTheirStorage) {
  CTrendRowPool pool(10);
  std::vector<CTrendValueArray*> rows;
  for (int i = 0; i < 11; ++i) rows.push_back(pool.Get());
  EXPECT_EQ(pool.GetBlockListCount(), 3) << "two blocks and the dummy node";
  rows[0]->SetSize(5);
  CTrendValueArray* released = rows[0];
  pool.Release(released);
  pool.Release(nullptr);
  CTrendValueArray* again = pool.Get();
  EXPECT_EQ(again, released);
  EXPECT_EQ(again->GetSize(), 5);
  pool.Release(again);
  // Starts at 1 because row 0 has already gone back through the other pointer.
  for (std::size_t i = 1; i < rows.size(); ++i) pool.Release(rows[i]);
}

TEST(TrendValueTest, AnnotationRecordWireForm) {
  CTrendPen pen;
  EXPECT_EQ(pen.m_nType, 0);
  EXPECT_EQ(pen.m_nField, 0);
  EXPECT_EQ(pen.m_nZ, 0);
  EXPECT_EQ(pen.m_x1, CTrendValue());
  EXPECT_EQ(pen.m_content.view(), u"");
  // Wider than 16 bits on purpose: only the low half, 0x2345, is stored, so this member does not
  // survive a round trip.
  pen.m_nType = 0x12345;
  pen.m_nField = -1;
  pen.m_nZ = 7;
  pen.m_x1 = Time(0x0102030405060708ULL);
  pen.m_content = u"Hi";
  // The literal is split because a hex escape takes every hex digit that follows; unsplit, \x02b
  // would be the single character U+002B.
  pen.m_details = u"a\x02" u"b";
  CByteBuffer buffer;
  ASSERT_TRUE(pen.Serialize(buffer, CTrendPen::kStore));
  // The fixed part is 23 bytes: a zero word, the 16-bit type, the 32-bit field, the 11-byte value
  // and the 32-bit Z. The two strings follow, content first.
  const Bytes expected = Concat({Bytes16(0), Bytes16(0x2345), Bytes32(0xFFFFFFFF), {0, 0, 2, 8, 7, 6, 5, 4, 3, 2, 1},
                                 Bytes32(7), ArchiveString(u"Hi"), ArchiveString(u"a\x02" u"b")});
  EXPECT_EQ(Content(buffer), expected);

  CByteBuffer incoming;
  LoadBytes(incoming, expected);
  CTrendPen loaded;
  ASSERT_TRUE(loaded.Serialize(incoming, 0));
  EXPECT_EQ(loaded.m_nType, 0x2345) << "the type travels as 16 bits";
  EXPECT_EQ(loaded.m_nField, -1);
  EXPECT_EQ(loaded.m_nZ, 7);
  EXPECT_EQ(loaded.m_x1, pen.m_x1);
  EXPECT_EQ(loaded.m_content.view(), u"Hi");
  EXPECT_EQ(loaded.m_details.view(), u"a\x02" u"b");
  // A 16-bit type with the top bit set is zero-extended.
  CByteBuffer high;
  Bytes highBytes = expected;
  // Offsets 2 and 3 hold the type, just after the leading zero word.
  highBytes[2] = 0xFF;
  highBytes[3] = 0xFF;
  LoadBytes(high, highBytes);
  // Mode 2 is neither 0 nor the store mode, which shows that any mode but 1 loads.
  ASSERT_TRUE(loaded.Serialize(high, 2));
  EXPECT_EQ(loaded.m_nType, 0xFFFF);
  // A record cut short fails.
  CByteBuffer cut;
  // The missing bytes belong to the last string, so the failure comes after the earlier members
  // could be read. Only the return value is checked here, so the contents of a record that failed
  // to load should not be relied on.
  LoadBytes(cut, Bytes(expected.begin(), expected.end() - 3));
  CTrendPen partial;
  EXPECT_FALSE(partial.Serialize(cut, 0));
}

}  // namespace
}  // namespace zorvik
