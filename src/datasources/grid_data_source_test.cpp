/*
 * Pins down what the base grid source does by itself: cutting the current record into fields,
 * keeping the column list, copying settings, answering the operations that derived sources refine,
 * and converting fields to numbers and times. Records are put in directly with
 * SetCurrentRecordText, so no file or database takes part. Most tests walk a table of cases and
 * build a new source for each row, so rows do not depend on each other. The last test follows a
 * source through creation by class name, storing in an archive and loading again.
 */
#include "datasources/grid_data_source.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "testing/captured_log.h"
#include "testing/time_zone_fixture.h"
#include "util/archive.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

std::vector<std::u16string> ColumnNames(const CGridDataSource& source) {
  std::vector<std::u16string> names;
  for (std::size_t i = 0; i < source.GetColumnCount(); ++i) names.push_back(source.GetColumn(i).m_name);
  return names;
}

// The text starts as "old" so that a column which does not exist has to come back as empty: a
// string merely left untouched would show up as "old" and fail the comparison.
std::u16string Field(CGridDataSource& source, int column) {
  std::u16string text = u"old";
  return source.GetFieldText(text, column);
}

// A record with n separators has n + 1 fields: "12,Pump," gives "12", "Pump" and an empty third
// field, and an empty record still has one empty field. With kNoSeparator the whole record is
// column 0, commas and tabs included.
TEST(GridDataSource, FieldsAreCutAtTheSeparatorCharacter) {
  struct Case {
    std::u16string_view record;
    std::uint16_t separator;
    std::vector<std::u16string> fields;  // columns 0, 1, ...; one more is asked and is empty
  } cases[] = {
      {u"a,b\tc", CGridDataSource::kNoSeparator, {u"a,b\tc"}},
      {u"12,Pump,", u',', {u"12", u"Pump", u""}},
      {u"", u',', {u""}},
      {u",,x", u',', {u"", u"", u"x"}},
      {u"a\u00FFb", 0xFF, {u"a", u"b"}},
  };
  for (const Case& c : cases) {
    CGridDataSource source;
    source.SetSeparatorChar(c.separator);
    source.SetCurrentRecordText(c.record);
    for (std::size_t i = 0; i < c.fields.size(); ++i)
      EXPECT_EQ(Field(source, static_cast<int>(i)), c.fields[i]) << Utf16ToUtf8(c.record) << " column " << i;
    // Asking outside the record is allowed: the first column past the end, the one after it and
    // column -1 all read as empty text.
    EXPECT_EQ(Field(source, static_cast<int>(c.fields.size())), u"");
    EXPECT_EQ(Field(source, static_cast<int>(c.fields.size()) + 1), u"");
    EXPECT_EQ(Field(source, -1), u"");
  }
}

// The whole name must match, so "Lev" removes nothing, while "LEVEL" removes the Level in front
// and leaves the later one. An unknown name leaves the list as it is.
TEST(GridDataSource, RemoveColumnTakesTheFirstMatchInAnyCase) {
  struct Case {
    std::u16string_view removed;
    std::vector<std::u16string> left;
  } cases[] = {
      {u"Level", {u"Name", u"Level"}},
      {u"LEVEL", {u"Name", u"Level"}},
      {u"Missing", {u"Level", u"Name", u"Level"}},
      {u"Lev", {u"Level", u"Name", u"Level"}},
  };
  for (const Case& c : cases) {
    CGridDataSource source;
    source.AddColumn(u"Level", kGridColumnReal);
    source.AddColumn(u"Name", kGridColumnText);
    source.AddColumn(u"Level", kGridColumnInteger);
    source.RemoveColumn(c.removed);
    EXPECT_EQ(ColumnNames(source), c.left) << Utf16ToUtf8(c.removed);
  }
  // Both Level columns look the same by name, so their types tell which one went: with the Real
  // one gone, Name moves to index 0 and the Integer one to index 1.
  CGridDataSource source;
  source.AddColumn(u"Level", kGridColumnReal);
  source.AddColumn(u"Name", kGridColumnText);
  source.AddColumn(u"Level", kGridColumnInteger);
  source.RemoveColumn(u"level");
  EXPECT_EQ(source.GetColumn(1).m_type, kGridColumnInteger);  // the second Level stays with its type
  source.RemoveAllColumns();
  EXPECT_EQ(source.GetColumnCount(), 0u);
}

// The target keeps its own columns in front and takes the filter, the context text and the flag.
// The separator, the current record and the open state belong to the source they were set on and
// must not come along, which is why all three are given non-default values first.
TEST(GridDataSource, CopyFromAppendsColumnsAndTakesTheSharedSettings) {
  CGridDataSource from;
  from.AddColumn(u"Time", kGridColumnDateTime);
  from.AddColumn(u"Value", kGridColumnReal);
  from.Query(u"Value > 3");
  from.SetContextText(u"Group1");
  from.SetFlag();
  from.SetSeparatorChar(u',');
  from.SetCurrentRecordText(u"x");
  from.Open();

  CGridDataSource to;
  to.AddColumn(u"Own", kGridColumnText);
  EXPECT_EQ(to.CopyFrom(from), &to);
  EXPECT_EQ(ColumnNames(to), (std::vector<std::u16string>{u"Own", u"Time", u"Value"}));
  EXPECT_EQ(to.GetColumn(1).m_type, kGridColumnDateTime);
  EXPECT_EQ(to.GetFilterText(), u"Value > 3");
  EXPECT_EQ(to.GetContextText(), u"Group1");
  EXPECT_EQ(to.GetFlag(), 1);
  EXPECT_EQ(to.GetSeparatorChar(), CGridDataSource::kNoSeparator);
  EXPECT_EQ(to.GetCurrentRecordText(), u"");
  EXPECT_FALSE(to.IsOpen());

  // Copying from itself doubles its columns once.
  to.CopyFrom(to);
  // Own, Time and Value become six columns. The copy has to stop at the count it began with,
  // although the list it reads is the one it is appending to.
  EXPECT_EQ(to.GetColumnCount(), 6u);
}

// Each row squeezes one operation into an int, so that calls with different results fit one table.
// Booleans become 0 or 1, and combined rows add or scale their parts: column 3 sorted descending
// gives 3 * 10 + 0 = 30.
TEST(GridDataSource, TheBaseAnswersEveryOperation) {
  struct Case {
    const char* operation;
    std::function<int(CGridDataSource&)> call;
    int answer;
  } cases[] = {
      {"Open", [](CGridDataSource& s) { return s.Open() && s.IsOpen(); }, 1},
      {"Close", [](CGridDataSource& s) { s.Open(); s.Close(); return s.IsOpen(); }, 0},
      {"IsOpen at construction", [](CGridDataSource& s) { return s.IsOpen(); }, 0},
      {"IsWriteLocked", [](CGridDataSource& s) { return s.IsWriteLocked(); }, 0},
      {"CanEditRecords", [](CGridDataSource& s) { return s.CanEditRecords(); }, 0},
      {"ReservedSlot13", [](CGridDataSource& s) { return s.ReservedSlot13(); }, 0},
      {"IsAggregated", [](CGridDataSource& s) { return s.IsAggregated(); }, 0},
      {"Query", [](CGridDataSource& s) { return s.Query(u"A > 1") && s.GetFilterText() == u"A > 1"; }, 1},
      {"MoveFirst", [](CGridDataSource& s) { return s.MoveFirst(); }, 0},
      {"MoveNext", [](CGridDataSource& s) { return s.MoveNext(); }, 0},
      {"MoveLast", [](CGridDataSource& s) { return s.MoveLast(); }, 0},
      {"MoveTo", [](CGridDataSource& s) { return s.MoveTo(1); }, 0},
      {"GetRecordText",
       [](CGridDataSource& s) {
         // The buffer starts filled, so the 10 is added only if the call wrote a terminator at the
         // front. The expected 10 therefore means length 0 and a cleared buffer.
         char16_t buffer[4] = {u'x', u'y', u'z', 0};
         return s.GetRecordText(buffer, 3) + (buffer[0] == 0 ? 10 : 0);
       },
       10},
      {"GetRecordTextSize", [](CGridDataSource& s) { return s.GetRecordTextSize(); }, 0},
      {"GetFieldQuality", [](CGridDataSource& s) { return s.GetFieldQuality(0, 0); }, 192},
      {"AddRecord", [](CGridDataSource& s) { return s.AddRecord(u"a,b"); }, 0},
      {"DeleteRecord", [](CGridDataSource& s) { return s.DeleteRecord(); }, 0},
      {"UpdateRecord", [](CGridDataSource& s) { return s.UpdateRecord(u"a,b"); }, 0},
      {"ReservedSlot28", [](CGridDataSource& s) { return s.ReservedSlot28(); }, 0},
      {"IsReadOnly", [](CGridDataSource& s) { return s.IsReadOnly(); }, 0},
      {"GetValuePair",
       [](CGridDataSource& s) {
         // Outputs left alone would add 5 + 6 = 11, and the pair stored just before would add 3 +
         // 4 = 7. The expected 0 shows that neither comes through.
         std::int32_t first = 5, second = 6;
         s.SetFirstValuePair(3, 4);
         return s.GetValuePair(first, second) + first + second;
       },
       0},
      {"GetRecordLimit", [](CGridDataSource& s) { return s.GetRecordLimit(); }, -1},
      {"ReservedSlot36", [](CGridDataSource& s) { return s.ReservedSlot36(); }, 0},
      {"ReservedSlot37", [](CGridDataSource& s) { return s.ReservedSlot37(); }, -1},
      {"LoadRecordText", [](CGridDataSource& s) { return s.LoadRecordText(); }, 1},
      {"ReservedSlot39", [](CGridDataSource& s) { return s.ReservedSlot39(); }, 1},
      {"SeekAfter", [](CGridDataSource& s) { return s.SeekAfter(0, u"1", true); }, 0},
      {"SeekBefore", [](CGridDataSource& s) { return s.SeekBefore(0, u"1", false); }, 0},
      {"SeekOldest", [](CGridDataSource& s) { return s.SeekOldest(); }, 0},
      {"SeekNewest", [](CGridDataSource& s) { return s.SeekNewest(); }, 0},
      {"GetFlag at construction", [](CGridDataSource& s) { return s.GetFlag(); }, 0},
      {"SetFlag", [](CGridDataSource& s) { s.SetFlag(); return s.GetFlag(); }, 1},
      {"IsOptionCleared", [](CGridDataSource& s) { return s.IsOptionCleared(); }, 0},
      {"IsDatabaseSource", [](CGridDataSource& s) { return s.IsDatabaseSource(); }, 0},
      {"SetSortOrder",
       [](CGridDataSource& s) { s.SetSortOrder(3, false); return s.GetSortColumn() * 10 + s.GetSortAscending(); }, 30},
      {"sort count", [](CGridDataSource& s) { return s.GetSortCount(); }, -1},
      {"SetDecimation", [](CGridDataSource& s) { return s.SetDecimation(10); }, 0},
      {"separator character", [](CGridDataSource& s) { return s.GetSeparatorChar(); }, 0xFFFF},
      {"ReadSettings leaves the stream",
       [](CGridDataSource& s) {
         // The read position after the call is the answer: 0 means the base took none of the
         // bytes, so they are all still there for whoever reads next.
         CByteBuffer settings;
         settings.WriteInt32(7);
         settings.Rewind();
         s.ReadSettings(settings);
         return static_cast<int>(settings.GetPosition());
       },
       0},
      {"ReadSettingsText leaves the tokens",
       [](CGridDataSource& s) {
         // The tokenizer is already running on "a|b". Getting "a" afterwards shows that the base
         // neither consumed a token nor restarted it on the empty settings text.
         CTextTokenizer tokenizer;
         tokenizer.Start(u"a|b");
         s.ReadSettingsText(u"", tokenizer);
         return tokenizer.NextText() == u"a";
       },
       1},
  };
  for (const Case& c : cases) {
    CGridDataSource source;
    EXPECT_EQ(c.call(source), c.answer) << c.operation;
  }
}

// 16777217 is 2^24 + 1, the first whole number a float cannot hold; a detour through float would
// return 16777216. Leading blanks are skipped, text after the number is ignored, and a field
// without a number gives 0.
TEST(GridDataSource, NumbersKeepDoublePrecision) {
  struct Case {
    std::u16string_view field;
    double value;
  } cases[] = {
      {u"16777217", 16777217.0}, {u" 2.5", 2.5}, {u"-1e3", -1000.0}, {u"abc", 0.0}, {u"", 0.0}, {u"7kg", 7.0},
  };
  for (const Case& c : cases) {
    CGridDataSource source;
    source.SetSeparatorChar(u';');
    source.SetCurrentRecordText(u"x;" + std::u16string(c.field));
    EXPECT_EQ(source.GetFieldDouble(1), c.value) << Utf16ToUtf8(c.field);
  }
}

// A source in UTC, as the database sources are set.
class UtcSource : public CGridDataSource {
 public:
  UtcSource() { m_timeZone.Init(u"UTC"); }
};

class GridDataSourceTime : public TimeZoneFixture {};

// Field texts are month first and are taken as local to the source's zone. In Central Europe
// 10:20:30 in January is 09:20:30 UTC, one hour off, and 10:00 in July is 08:00 UTC, two hours
// off. The UTC source returns the same January text unshifted.
TEST_F(GridDataSourceTime, TimesAreReadInTheSourcesZone) {
  UseZone(kCentralEurope);
  CGridDataSource local;
  local.SetSeparatorChar(u',');
  local.SetCurrentRecordText(u"01/31/2026 10:20:30,07/01/2026 10:00:00,not a time");
  // Starts non-zero and is reused by the calls below, so the zero time expected for the unreadable
  // text and for the missing column 3 cannot be an initial value left in place.
  FileTime time{123};
  EXPECT_EQ(local.GetFieldTime(time, 0), At(2026, 1, 31, 9, 20, 30));
  EXPECT_EQ(local.GetFieldTime(time, 1), At(2026, 7, 1, 8, 0, 0));
  EXPECT_EQ(local.GetFieldTime(time, 2), FileTime{});
  EXPECT_EQ(local.GetFieldTime(time, 3), FileTime{});

  UtcSource utc;
  utc.SetSeparatorChar(u',');
  utc.SetCurrentRecordText(u"01/31/2026 10:20:30");
  EXPECT_EQ(utc.GetFieldTime(time, 0), At(2026, 1, 31, 10, 20, 30));
}

TEST(GridDataSourceClass, SourcesAreMadeByClassNameAndStoredAsSuch) {
  const CRuntimeClass* runtimeClass = FindRuntimeClass("CGridDataSource");
  ASSERT_EQ(runtimeClass, &CGridDataSource::classCGridDataSource);
  EXPECT_EQ(runtimeClass->m_wSchema, 0);
  std::unique_ptr<CObject> made = CreateObjectByClassName("CGridDataSource");
  auto* source = dynamic_cast<CGridDataSource*>(made.get());
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(source->GetColumnCount(), 0u);
  EXPECT_TRUE(source->Open());

  CByteBuffer buffer;
  // The storing archive is a temporary that ends with this statement, before the bytes are taken
  // from the buffer.
  CArchive(buffer, CArchive::store).WriteObject(source);
  const std::vector<std::uint8_t> bytes(buffer.GetData(), buffer.GetData() + buffer.GetLength());
  const std::string name = "CGridDataSource";
  // A class met for the first time is stored as the tag FF FF, the schema 0 in two bytes, the name
  // length 15 in two bytes with the low one first, and the name without a terminator. Nothing
  // follows, because the base adds no data of its own.
  std::vector<std::uint8_t> expected = {0xFF, 0xFF, 0x00, 0x00, static_cast<std::uint8_t>(name.size()), 0x00};
  expected.insert(expected.end(), name.begin(), name.end());
  EXPECT_EQ(bytes, expected);
  buffer.Rewind();
  CArchive loader(buffer, CArchive::load);
  const std::shared_ptr<CGridDataSource> loaded = loader.ReadObjectOf<CGridDataSource>();
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->GetRuntimeClass(), &CGridDataSource::classCGridDataSource);
}

}  // namespace
}  // namespace zorvik
