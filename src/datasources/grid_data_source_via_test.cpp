/*
 * Exercises the vibration grid source with values built in memory. ArrayValue makes the SAFEARRAY
 * inputs, and MappedSource gives a source whose columns 0 to 7 map to value indexes 0 to 7, so the
 * field test can change the kind afterwards and still address every index by column. Array
 * reading, column mapping, cursor moves and field reading run as tables of cases. The settings
 * tests compose archive and stream bytes by hand, compare them with what the source writes or
 * reads, and cut them short to see what a partial load leaves behind.
 */
#include "datasources/grid_data_source_via.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/com/safe_array.h"
#include "testing/captured_log.h"
#include "datasources/grid_source_test_bytes.h"
#include "testing/test_files.h"
#include "util/archive.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

using test::ArchiveString;
using test::Archived;
using test::LoadBytes;
using test::Bytes;
using test::CapturedLog;
using test::Concat;
using test::Utf16Le;

constexpr double kGap = CGridDataSourceVIA::kGapValue;

// An array value owning its SAFEARRAY.
class ArrayValue {
 public:
  // Has to be spelled out because the move constructor below suppresses the implicit one. It gives
  // the empty value used as a case.
  ArrayValue() = default;
  // One dimension of doubles or floats.
  static ArrayValue Doubles(const std::vector<double>& values, VARTYPE type = VT_R8) {
    ArrayValue value;
    value.Make(type, {{static_cast<std::uint32_t>(values.size()), 0}});
    for (std::int32_t i = 0; i < static_cast<std::int32_t>(values.size()); ++i) {
      // SafeArrayPutElement copies raw bytes of the array's element type, so a VT_R4 array needs
      // the address of a float, not of the double.
      const float single = static_cast<float>(values[static_cast<std::size_t>(i)]);
      const void* element = type == VT_R4 ? static_cast<const void*>(&single) : &values[static_cast<std::size_t>(i)];
      SafeArrayPutElement(value.m_value.parray, &i, element);
    }
    return value;
  }
  // Rows x columns doubles; element (r, c) is r * 10 + c.
  static ArrayValue Table(std::uint32_t rows, std::uint32_t columns) {
    ArrayValue value;
    // The first bound is the row count, so the first index passed to the array functions is the
    // row.
    value.Make(VT_R8, {{rows, 0}, {columns, 0}});
    for (std::int32_t r = 0; r < static_cast<std::int32_t>(rows); ++r)
      for (std::int32_t c = 0; c < static_cast<std::int32_t>(columns); ++c) {
        const std::int32_t indices[2] = {r, c};
        // The value tells its place: (2, 0) holds 20 and (0, 1) holds 1, so a mix-up of row and
        // column would show.
        const double element = r * 10 + c;
        SafeArrayPutElement(value.m_value.parray, indices, &element);
      }
    return value;
  }
  // One dimension of variants.
  static ArrayValue Variants(std::vector<VARIANT> values) {
    ArrayValue value;
    value.Make(VT_VARIANT, {{static_cast<std::uint32_t>(values.size()), 0}});
    for (std::int32_t i = 0; i < static_cast<std::int32_t>(values.size()); ++i) {
      // The array stores its own copy of the variant, strings included, so the one passed in is
      // cleared right after. Callers hand over their variants and need not free them.
      SafeArrayPutElement(value.m_value.parray, &i, &values[static_cast<std::size_t>(i)]);
      VariantClear(&values[static_cast<std::size_t>(i)]);
    }
    return value;
  }
  // Empties the other value, since both destructors would otherwise free the same SAFEARRAY.
  ArrayValue(ArrayValue&& other) noexcept : m_value(other.m_value) { other.m_value = VARIANT{}; }
  ArrayValue& operator=(ArrayValue&&) = delete;
  ~ArrayValue() { VariantClear(&m_value); }
  const VARIANT& operator*() const { return m_value; }

 private:
  void Make(VARTYPE type, std::vector<SAFEARRAYBOUND> bounds) {
    // The VT_ARRAY bit beside the element type is what ReadArrayValue tests for, and what makes
    // VariantClear destroy the array.
    m_value.vt = static_cast<VARTYPE>(VT_ARRAY | type);
    m_value.parray = SafeArrayCreate(type, static_cast<std::uint32_t>(bounds.size()), bounds.data());
  }
  VARIANT m_value;
};

VARIANT Real(double value) {
  VARIANT v;
  v.vt = VT_R8;
  v.dblVal = value;
  return v;
}
VARIANT Single(float value) {
  VARIANT v;
  v.vt = VT_R4;
  v.fltVal = value;
  return v;
}
VARIANT Integer(std::int32_t value) {
  VARIANT v;
  v.vt = VT_I4;
  v.lVal = value;
  return v;
}
// Allocates a string that someone has to free; ArrayValue::Variants does so for the variants given
// to it.
VARIANT Text(std::u16string_view text) {
  VARIANT v;
  v.vt = VT_BSTR;
  v.bstrVal = SysAllocString(text);
  return v;
}

TEST(GridViaArrays, ElementsAreReadFromOneOrTwoDimensionsOfNumbers) {
  const ArrayValue doubles = ArrayValue::Doubles({1.5, 2.5, 3.5});
  const ArrayValue singles = ArrayValue::Doubles({0.1, 7}, VT_R4);
  const ArrayValue table = ArrayValue::Table(3, 2);
  // Covers each branch for variant elements: the single and the double are read directly, while
  // the integer and the texts go through conversion, which "abc" fails.
  const ArrayValue variants = ArrayValue::Variants({Single(0.1f), Real(0.1), Integer(-4), Text(u"2.5"), Text(u"abc")});
  const ArrayValue empty{};
  struct Case {
    const char* name;
    const ArrayValue& value;
    std::int32_t position;
    double element;
  } cases[] = {
      {"doubles", doubles, 1, 2.5},
      {"doubles past the end", doubles, 3, 0},
      {"doubles before the start", doubles, -1, 0},
      {"singles are widened", singles, 0, static_cast<double>(0.1f)},
      {"two dimensions take column 0", table, 2, 20},
      {"a variant single is widened", variants, 0, static_cast<double>(0.1f)},
      {"a variant double as it is", variants, 1, 0.1},
      {"a variant integer is converted", variants, 2, -4},
      {"a variant text is converted", variants, 3, 2.5},
      {"a variant that is no number", variants, 4, 0},
      {"an empty value", empty, 0, 0},
  };
  // Exact equality is intended: 0.1f widened to double differs from 0.1, and the table expects
  // both values.
  for (const Case& c : cases) EXPECT_EQ(ReadArrayValue(*c.value, c.position), c.element) << c.name;

  EXPECT_EQ(ArrayValueUpperBound(*doubles), 2);
  EXPECT_EQ(ArrayValueUpperBound(*table), 1);  // the second dimension's
  EXPECT_EQ(ArrayValueUpperBound(*empty), 0);
  // A plain number lacks the VT_ARRAY bit, so both functions return 0 before touching any array.
  VARIANT scalar = Real(3);
  EXPECT_EQ(ArrayValueUpperBound(scalar), 0);
  EXPECT_EQ(ReadArrayValue(scalar, 0), 0);
}

// The source with the eight measure columns mapped to value indexes 0 to 7.
std::unique_ptr<CGridDataSourceVIA> MappedSource() {
  auto source = std::make_unique<CGridDataSourceVIA>();
  // The order matters: each name is added at the column number equal to its value index, such as
  // Speed at 1 and Overall at 7.
  for (const char16_t* name : {u"Freq", u"Speed", u"1XPhase", u"1XAmp", u"DCGap", u"Vibration", u"KP", u"Overall"})
    source->AddColumn(name, kGridColumnReal);
  source->SetKind(CGridDataSourceVIA::kMappedKind);
  // The kind has to be set first, as Open returns at once for any other. Its false result is
  // expected; only the column map is wanted here.
  source->Open();
  return source;
}

TEST(GridVia, OpenMapsColumnsByNameForKind3AndNeverOpens) {
  struct Case {
    const char* name;
    std::int32_t kind;
    std::vector<std::u16string> columns;
    std::vector<std::int32_t> map;
  } cases[] = {
      {"X, Y and XAxis", 3, {u"X", u"Y", u"XAxis"}, {0, 1, 2}},
      {"letter case does not count", 3, {u"xaxis", u"FREQ", u"amp", u"cha", u"ChB", u"time_stamp"}, {2, 0, 1, 1, 2, 0}},
      {"every measure", 3, {u"Speed", u"1XPhase", u"1XAmp", u"DCGap", u"Vibration", u"KP", u"Overall"}, {1, 2, 3, 4, 5, 6, 7}},
      {"an unknown name ends the map", 3, {u"Freq", u"Level", u"Amp"}, {0}},
      {"other kinds map nothing", 0, {u"X", u"Y"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CGridDataSourceVIA source;
    for (const auto& column : c.columns) source.AddColumn(column, kGridColumnReal);
    source.SetKind(c.kind);
    // The range and an array are set before Open so that the checks below can tell a reset from
    // values left alone.
    source.SetPositions(2, 5, 3);
    const ArrayValue values = ArrayValue::Doubles({1, 2});
    source.SetValueArray(0, *values);
    EXPECT_FALSE(source.Open());
    EXPECT_FALSE(source.IsOpen());
    EXPECT_EQ(source.GetColumnMap(), c.map);
    // Kind 3 starts over: no values and no positions.
    EXPECT_EQ(source.GetValueArray(0).vt, static_cast<VARTYPE>(c.kind == 3 ? 0 : (VT_ARRAY | VT_R8)));
    EXPECT_EQ(source.GetFirst(), c.kind == 3 ? -1 : 2);
    EXPECT_EQ(source.GetLast(), c.kind == 3 ? -1 : 5);
  }
}

// Each case sets a range and a current position, makes one move and checks both the answer and the
// position afterwards. A refused move must leave the position unchanged. MoveTo counts from the
// first position: with a range of 2 to 6, record 3 lands on 5 and record 5 would be 7, past the
// end.
TEST(GridVia, TheCursorMovesOnPositionsButNeverReadsAClosedSource) {
  struct Case {
    const char* name;
    std::int32_t first, last, current;
    std::function<bool(CGridDataSourceVIA&)> move;
    bool moved;
    std::int32_t after;
  } cases[] = {
      {"MoveNext", 0, 3, 1, [](CGridDataSourceVIA& s) { return s.MoveNext(); }, true, 2},
      {"MoveNext at the last", 0, 3, 3, [](CGridDataSourceVIA& s) { return s.MoveNext(); }, false, 3},
      {"MoveNext with no records", -1, -1, 0, [](CGridDataSourceVIA& s) { return s.MoveNext(); }, false, 0},
      {"MovePrevious", 0, 3, 2, [](CGridDataSourceVIA& s) { return s.MovePrevious(); }, true, 1},
      {"MovePrevious at the first", 1, 3, 1, [](CGridDataSourceVIA& s) { return s.MovePrevious(); }, false, 1},
      {"MoveTo", 2, 6, 2, [](CGridDataSourceVIA& s) { return s.MoveTo(3); }, true, 5},
      {"MoveTo 0", 2, 6, 4, [](CGridDataSourceVIA& s) { return s.MoveTo(0); }, true, 2},
      {"MoveTo past the last", 2, 6, 4, [](CGridDataSourceVIA& s) { return s.MoveTo(5); }, false, 4},
      {"MoveTo before the first", 2, 6, 4, [](CGridDataSourceVIA& s) { return s.MoveTo(-1); }, false, 4},
      {"MoveTo 0 with no records", -1, -1, 0, [](CGridDataSourceVIA& s) { return s.MoveTo(0); }, false, 0},
      {"MoveFirst closed", 0, 3, 2, [](CGridDataSourceVIA& s) { return s.MoveFirst(); }, false, 2},
      {"MoveLast closed", 0, 3, 2, [](CGridDataSourceVIA& s) { return s.MoveLast(); }, false, 2},
      {"SeekOldest closed", 1, 3, 2, [](CGridDataSourceVIA& s) { return s.SeekOldest(); }, false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CGridDataSourceVIA source;
    // Setting positions does not open the source, so MoveFirst, MoveLast and SeekOldest refuse
    // even with a filled range.
    source.SetPositions(c.first, c.last, c.current);
    EXPECT_EQ(c.move(source), c.moved);
    EXPECT_EQ(source.GetCurrent(), c.after);
  }
}

TEST(GridVia, FieldsAreReadByKindFromTheValues) {
  // The numbers reveal their origin: 10 to 15 come from A, 20 to 25 from B, 100 and up from the
  // short arrays, and 1 to 5 from the single values.
  const ArrayValue a = ArrayValue::Doubles({10, 11, 12, 13, 14, 15});
  const ArrayValue b = ArrayValue::Doubles({20, 21, 22, 23, 24, 25}, VT_R4);
  const ArrayValue c = ArrayValue::Doubles({1, 0, 1});  // upper bound 2
  struct Case {
    std::int32_t kind;
    std::int32_t position;
    std::vector<double> fields;  // value indexes 0 to 7
  } cases[] = {
      {0, 1, {0.5 + 1 * 2.0, 1, 2, 3, 4, 11, 0, 5}},
      {0, 2, {0.5 + 2 * 2.0, 1, 2, 3, 4, 12, kGap, 5}},  // C beyond its upper bound
      {1, 3, {0.5 + 3 * 2.0, 13, 0, 0, 0, 0, 0, 0}},
      {2, 0, {10, 20, 120, kGap, kGap, kGap, 20, kGap}},
      {2, 1, {11, 21, 121, kGap, kGap, kGap, kGap, kGap}},  // C[1] is not 1
      {2, 4, {14, 24, kGap, kGap, kGap, kGap, kGap, kGap}},
      {3, 3, {103, 113, 123, kGap, kGap, kGap, kGap, kGap}},
      {3, 4, {kGap, kGap, kGap, kGap, kGap, kGap, kGap, kGap}},
      {3, -1, {kGap, kGap, kGap, kGap, kGap, kGap, kGap, kGap}},
      {7, 1, {0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << "kind " << k.kind << " at " << k.position);
    // Mapped under kind 3 first, because Open builds the map for that kind only; the values
    // follow, since Open clears the arrays. The case's own kind is set last and leaves the map in
    // place.
    auto source = MappedSource();
    source->SetValueArray(0, *a);
    source->SetValueArray(1, *b);
    source->SetValueArray(2, *c);
    // The single values hold 1 to 5. Kind 0 shows the first four at indexes 1 to 4 and the fifth
    // at index 7, hence the 5 ending those rows.
    for (std::size_t i = 0; i < 5; ++i) source->SetSingleValue(i, static_cast<double>(i + 1));
    // Step 2 and offset 0.5 make position 3 read as 0.5 + 3 * 2 = 6.5 at index 0 for kinds 0 and
    // 1.
    source->SetPositionScale(2.0, 0.5);
    // Element p of array i is 100 + 10 * i + p, so kind 3 at position 3 expects 103, 113 and 123.
    for (std::size_t i = 0; i < 3; ++i)
      source->SetShortArray(i, {100.0 + 10 * i, 101.0 + 10 * i, 102.0 + 10 * i, 103.0 + 10 * i});
    source->SetKind(k.kind);
    // Reading a field does not consult the range, so the case at position -1 reaches the short
    // array check and gives the gap value.
    source->SetPositions(0, 5, k.position);
    for (std::int32_t column = 0; column < 8; ++column)
      EXPECT_EQ(source->GetFieldDouble(column), k.fields[static_cast<std::size_t>(column)]) << "column " << column;
  }
}

TEST(GridVia, AColumnWithoutAMapEntryIsAnInvalidArgument) {
  CGridDataSourceVIA source;
  source.AddColumn(u"Freq", kGridColumnReal);
  source.AddColumn(u"Level", kGridColumnReal);
  source.SetKind(3);
  // Level is an unknown name, so the map ends after Freq and column 1 has no entry.
  source.Open();
  // The position starts at 0 and the short arrays at zeros, so this is a stored 0 and not the gap
  // value.
  EXPECT_EQ(source.GetFieldDouble(0), 0);
  CapturedLog log;
  EXPECT_THROW(source.GetFieldDouble(1), std::invalid_argument);
  // A negative column must be refused before it is cast to an unsigned index.
  EXPECT_THROW(source.GetFieldDouble(-1), std::invalid_argument);
  EXPECT_TRUE(log.Contains(u"column 1 has no value mapped to it"));
}

TEST(GridVia, TheOtherOperationsAnswerAsAClosedReadOnlySource) {
  CGridDataSourceVIA source;
  const ArrayValue a = ArrayValue::Doubles({1});
  source.SetValueArray(0, *a);
  char16_t buffer[4] = {u'a', u'b', u'c', 0};
  // The size follows the record text, here 3, although GetRecordText copies nothing and the buffer
  // keeps "abc".
  source.SetCurrentRecordText(u"xyz");
  EXPECT_EQ(source.GetRecordText(buffer, 3), 0);
  EXPECT_EQ(std::u16string(buffer), u"abc");
  EXPECT_EQ(source.GetRecordTextSize(), 3);
  // Starts at a time other than zero so that the overwrite can be seen.
  FileTime time{42};
  EXPECT_EQ(source.GetFieldTime(time, 0), FileTime{});
  EXPECT_FALSE(source.Query(u""));
  EXPECT_TRUE(source.IsWriteLocked());
  EXPECT_TRUE(source.IsReadOnly());
  EXPECT_FALSE(source.CanEditRecords());
  source.Close();
  EXPECT_EQ(source.GetValueArray(0).vt, VT_EMPTY);
  EXPECT_FALSE(source.IsOpen());
}

// Text i is "t" + i.
std::u16string Numbered(std::size_t i) { return u"t" + Utf8ToUtf16(std::to_string(i)); }

// Builds the expected bytes independently of Serialize: the version as a two-byte word, low byte
// first, then the texts in the order given.
Bytes ArchiveOf(std::uint16_t version, std::initializer_list<std::size_t> texts) {
  Bytes bytes = {static_cast<std::uint8_t>(version), 0};
  for (const std::size_t text : texts) bytes = Concat({bytes, ArchiveString(Numbered(text))});
  return bytes;
}

TEST(GridViaSettings, ArchivesKeepTheirTextOrderByVersion) {
  CGridDataSourceVIA source;
  for (std::size_t i = 0; i < CGridDataSourceVIA::kSettingTexts; ++i) source.SetSettingText(i, Numbered(i));
  // Text 7 follows text 1, and text 13 comes before 8 to 10. Changing this order would make
  // existing archives load into the wrong texts.
  const Bytes version3 = ArchiveOf(3, {0, 1, 7, 2, 3, 4, 5, 6, 11, 12, 13, 8, 9, 10, 14, 15, 16, 17, 18});
  EXPECT_EQ(Archived(source), version3);

  // An untouched source supplies the expected value of each text that an older archive lacks.
  const CGridDataSourceVIA defaults;
  struct Case {
    std::uint16_t version;
    Bytes bytes;
    std::vector<std::size_t> loaded;
  } cases[] = {
      {0, ArchiveOf(0, {0, 1, 7, 2, 3, 4, 5, 6, 11, 12}), {0, 1, 2, 3, 4, 5, 6, 7, 11, 12}},
      {1, ArchiveOf(1, {0, 1, 7, 2, 3, 4, 5, 6, 11, 12, 13}), {0, 1, 2, 3, 4, 5, 6, 7, 11, 12, 13}},
      {2, ArchiveOf(2, {0, 1, 7, 2, 3, 4, 5, 6, 11, 12, 13, 8, 9, 10}), {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}},
      {3, version3, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "version " << c.version);
    CGridDataSourceVIA loaded;
    CByteBuffer buffer;
    LoadBytes(buffer, c.bytes);
    CArchive archive(buffer, CArchive::load);
    loaded.Serialize(archive);
    for (std::size_t i = 0; i < CGridDataSourceVIA::kSettingTexts; ++i) {
      const bool read = std::find(c.loaded.begin(), c.loaded.end(), i) != c.loaded.end();
      // For version 1, text 13 is read as "t13", while text 8 stays empty and text 14 stays "-1".
      EXPECT_EQ(loaded.GetSettingText(i), read ? Numbered(i) : defaults.GetSettingText(i)) << "text " << i;
    }
  }
  CapturedLog log;
  CByteBuffer cut;
  // Dropping one byte cuts into text 18, the last one, so the load must end in an exception and
  // not in a shortened text.
  LoadBytes(cut, Bytes(version3.begin(), version3.end() - 1));
  CArchive archive(cut, CArchive::load);
  CGridDataSourceVIA loaded;
  EXPECT_THROW(loaded.Serialize(archive), CArchiveException);
  EXPECT_GT(log.Count(), 0u);
}

TEST(GridViaSettings, DefaultsStreamSettingsAndCopies) {
  const CGridDataSourceVIA fresh;
  const std::u16string expected[] = {u"1", u"0", u"", u"", u"", u"", u"1", u"", u"", u"", u"", u"0", u"0",
                                     u"1", u"-1", u"-1", u"-1", u"-1", u"-1"};
  for (std::size_t i = 0; i < CGridDataSourceVIA::kSettingTexts; ++i) EXPECT_EQ(fresh.GetSettingText(i), expected[i]);
  EXPECT_EQ(fresh.GetStreamSettings().numbers, (std::array<std::int32_t, 4>{1, 0, 0, 1}));
  EXPECT_EQ(fresh.GetFirst(), -1);
  EXPECT_EQ(fresh.GetCurrent(), 0);

  CByteBuffer stream;
  // Written in the order ReadSettings reads: number 9, kind 2, one double, six texts, four
  // integers and seven doubles.
  stream.WriteInt32(9).WriteInt32(2).WriteDouble(1.25);
  for (const char16_t* text : {u"a", u"b", u"c", u"d", u"e", u"f"}) stream.WriteString(text, true);
  for (std::uint32_t n : {5u, 6u, 7u, 8u}) stream.WriteInt32(n);
  for (int i = 0; i < 7; ++i) stream.WriteDouble(i + 0.5);
  // Taken before rewinding, so the position check after reading proves that ReadSettings consumed
  // the stream exactly.
  const std::uint32_t length = stream.GetPosition();
  stream.Rewind();
  CGridDataSourceVIA source;
  source.ReadSettings(stream);
  EXPECT_EQ(stream.GetPosition(), length);
  EXPECT_EQ(source.GetKind(), 2);
  const auto& settings = source.GetStreamSettings();
  EXPECT_EQ(settings.number, 9);
  EXPECT_EQ(settings.value, 1.25);
  EXPECT_EQ(settings.texts[5], u"f");
  EXPECT_EQ(settings.numbers, (std::array<std::int32_t, 4>{5, 6, 7, 8}));
  EXPECT_EQ(settings.values[6], 6.5);

  CapturedLog log;
  CByteBuffer cut;
  // Four bytes fewer leave half of the last double. Everything before it is still read, so the
  // kind becomes 2 while values[6] keeps its default 0.
  LoadBytes(cut, Bytes(stream.GetData(), stream.GetData() + length - 4));
  CGridDataSourceVIA partly;
  partly.ReadSettings(cut);
  EXPECT_EQ(partly.GetKind(), 2);
  EXPECT_EQ(partly.GetStreamSettings().values[6], 0);
  EXPECT_TRUE(log.Contains(u"settings stream ends early"));

  // Copies take the setting texts, never the kind or the stream settings.
  source.SetSettingText(4, u"copied");
  // The column separates the two ways of copying: CopySettings leaves the target with no columns,
  // CopyFrom brings this one along.
  source.AddColumn(u"X", kGridColumnReal);
  CGridDataSourceVIA to;
  to.CopySettings(source);
  EXPECT_EQ(to.GetSettingText(4), u"copied");
  EXPECT_EQ(to.GetKind(), 0);
  EXPECT_EQ(to.GetStreamSettings().number, 1);
  EXPECT_EQ(to.GetColumnCount(), 0u);
  CGridDataSourceVIA all;
  EXPECT_EQ(all.CopyFrom(source), &all);
  EXPECT_EQ(all.GetSettingText(4), u"copied");
  EXPECT_EQ(all.GetKind(), 0);
  EXPECT_EQ(all.GetColumnCount(), 1u);
}

TEST(GridViaSettings, TheClassIsMadeByItsName) {
  std::unique_ptr<CObject> made = CreateObjectByClassName("CGridDataSourceVIA");
  // Only a view of the object that made still owns. The cast gives null for a missing object or
  // another class, which the assertion catches before it is used.
  auto* source = dynamic_cast<CGridDataSourceVIA*>(made.get());
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(source->GetRuntimeClass()->m_wSchema, 0);
  EXPECT_EQ(source->GetLast(), -1);
}

}  // namespace
}  // namespace zorvik
