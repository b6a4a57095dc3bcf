/*
 * Tests how a trend data source keeps its settings, sample sources, fields and rows, in memory and
 * in archives; no test here calls QuerySource. The fixture opens a project and offers a way to
 * swap it, because a source reads its project settings when it is built. Most tests then configure
 * a source, feed it by AddRow, SetupFields or an archive, and compare what it holds with a table
 * of cases. ConfigureSources and ExpectSettingsOf form a pair used by the copy and archive tests,
 * so the values in the two must be changed together. The concurrency test at the end runs several
 * sources on owner and canceller threads and checks only what holds whatever the timing.
 */
#include "datasources/trend_data_source_base.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/core_test_support.h"
#include "datasources/gateway_test_table.h"
#include "datasources/grid_data_source_database.h"
#include "datasources/grid_data_source_text_file.h"
#include "datasources/grid_data_source_trend.h"
#include "datasources/grid_data_source_via.h"
#include "datasources/grid_source_test_bytes.h"
#include "datasources/trend_data_source_test_support.h"
#include "platform/corelib/corelib.h"
#include "testing/captured_log.h"
#include "util/archive.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

using test::ArchiveString;
using test::Archived;
using test::Bytes;
using test::Bytes16;
using test::CapturedLog;
using test::Concat;
using test::LoadBytes;
using test::RecordingTrendSource;
using test::TestTrendField;

CTrendValue T(std::uint64_t ticks) { return CTrendValue::FromTicks(ticks); }

// A row of a time and one value.
CTrendValueArray Row(const CTrendValue& time, double value = 0) {
  CTrendValueArray row;
  row.Add(time);
  row.Add(CTrendValue::FromDouble(value));
  return row;
}

// Expected row times for the case tables; a list that also needs a value of kind 0 is written out
// by hand, since this takes ticks only.
std::vector<CTrendValue> Times(std::initializer_list<std::uint64_t> ticks) {
  std::vector<CTrendValue> times;
  for (std::uint64_t t : ticks) times.push_back(T(t));
  return times;
}

class TrendDataSourceBaseTest : public CoreTaskTest {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so no test goes on without the
  // gateway.
  void SetUp() override {
    CoreTaskTest::SetUp();
    ASSERT_TRUE(test::g_gatewayInstalled);
  }
  // Closes the project and opens it again, so that the new sections are read. Sources built
  // earlier keep what they read at construction, so a test must call this before it builds the
  // source it checks.
  void WriteProject(const std::string& sections) {
    WriteFileText(projectFile(), "[Options]\r\nCorvaneVersion=1\r\n" + sections);
    CloseProject();
    ASSERT_TRUE(OpenProject(Wide(projectFile())));
  }
  // Reduces the columns to pairs that compare with a plain table. In the cases below type 8 is the
  // time column and type 2 a value column, or the time column under a numeric axis.
  static std::vector<std::pair<std::u16string, std::int32_t>> Columns(CGridDataSource& source) {
    std::vector<std::pair<std::u16string, std::int32_t>> columns;
    for (std::size_t i = 0; i < source.GetColumnCount(); ++i)
      columns.emplace_back(source.GetColumn(i).m_name, source.GetColumn(i).m_type);
    return columns;
  }
};

TEST_F(TrendDataSourceBaseTest, DefaultsAndTheTwoSettings) {
  {
    // The inner block ends this source before the project file is rewritten, so the defaults come
    // from the project the fixture opened.
    CTrendDataSourceBase source;
    EXPECT_EQ(source.GetType(), 2);
    EXPECT_EQ(source.GetQueryTimeout(), 120);
    EXPECT_EQ(TrendControlConnectTagValue.load(), 1);
    std::u16string text;
    EXPECT_EQ(source.GetText3(text), u"1024");
    EXPECT_TRUE(source.GetTimeWindowMode());
    EXPECT_TRUE(source.GetKeepSourcesOpen());
    EXPECT_EQ(source.GetMaxRowsPerFetch(), 16384);
    EXPECT_EQ(source.GetMaxRowsKept(), 114688);
    EXPECT_TRUE(source.GetDecimationOn());
    EXPECT_EQ(source.GetDecimationPoints(), 2048);
    EXPECT_EQ(source.GetCurrentSource(), nullptr) << "no source before the first use";
  }
  WriteProject("[Objects]\r\nTrendControlConnectTagValue=0\r\n[Trend]\r\nQueryTimeout=7\r\n");
  CTrendDataSourceBase source;
  EXPECT_EQ(source.GetQueryTimeout(), 7);
  EXPECT_EQ(TrendControlConnectTagValue.load(), 0) << "every construction rewrites the process-wide switch";
  // With the section gone the switch must go back to 1. A constructor that wrote it only when the
  // setting is present would leave the 0 of the project before.
  WriteProject("");
  CTrendDataSourceBase another;
  EXPECT_EQ(TrendControlConnectTagValue.load(), 1);
}

TEST_F(TrendDataSourceBaseTest, OneSampleSourcePerType) {
  struct Case {
    int type;
    const char* className;
  };
  // One object goes through all the types, so a type without a class must also clear the current
  // source: after type 3, type 4 has to give null and not the database source.
  RecordingTrendSource trend;
  for (const Case& c : {Case{0, "CGridDataSourceTrend"}, Case{1, "CGridDataSourceTrend"},
                        Case{2, "CGridDataSourceTextFile"}, Case{3, "CGridDataSourceDatabase"},
                        Case{4, nullptr}, Case{5, "CGridDataSourceVIA"}, Case{6, nullptr}, Case{-1, nullptr}}) {
    SCOPED_TRACE(c.type);
    trend.SetType(c.type);
    CGridDataSource* source = trend.GetDataSource(false);
    if (c.className == nullptr) {
      EXPECT_EQ(source, nullptr);
      continue;
    }
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(source->GetRuntimeClass()->m_lpszClassName, c.className);
    // Types 0 and 1 share one class and differ only in m_bTrendHistory, so the class name alone
    // can't tell them apart. For the other classes the cast gives null and the check is skipped.
    if (auto* history = dynamic_cast<CGridDataSourceTrend*>(source)) {
      EXPECT_TRUE(history->m_bTrendControl);
      EXPECT_EQ(history->m_bTrendHistory, c.type == 0);
    }
    if (auto* file = dynamic_cast<CGridDataSourceTextFile*>(source)) {
      EXPECT_EQ(file->GetReadOnlySetting(), 1);
    }
  }
  // Coming back to a type finds the source made for it.
  trend.SetType(2);
  // The pointer is kept to compare identity: after a detour through type 3 the same object must
  // come back, even when GetDataSource is called with true.
  CGridDataSource* file = trend.GetDataSource(false);
  trend.SetType(3);
  trend.SetType(2);
  EXPECT_EQ(trend.GetDataSource(true), file);
  EXPECT_EQ(trend.GetCurrentSource(), file);
  // Type 4 has no source: set-up opens nothing.
  TestTrendField level(u"Level");
  trend.AddField(&level);
  trend.SetType(4);
  trend.SetupFields();
  EXPECT_EQ(trend.GetCurrentSource(), nullptr);
  EXPECT_TRUE(trend.GetKeyToField().empty());
  EXPECT_EQ(trend.IsSourceAggregated(), 0);
}

TEST_F(TrendDataSourceBaseTest, ColumnsFromTheFields) {
  // One field has a key and the other has none, which shows the fallback: the key map gets
  // "kThree" for the first and the name "1" for the second, each with its index in the order of
  // adding.
  TestTrendField three(u"3", u"kThree");
  TestTrendField one(u"1");
  struct Case {
    const char* name;
    int type;
    bool numericAxis;
    std::u16string timeField;
    std::vector<std::pair<std::u16string, std::int32_t>> columns;
  };
  // A text file gets a column for each number from 0 up to the highest one used, gaps included:
  // fields 3 and 1 with time in 0 make Field0 to Field3, and time in 5 stretches that to Field5.
  // The other types get the time column first and then the fields in the order they were added,
  // under their own names.
  const Case cases[] = {
      {"text file, time in column 0", 2, false, u"0",
       {{u"Field0", 8}, {u"Field1", 2}, {u"Field2", 2}, {u"Field3", 2}}},
      {"text file, numeric axis", 2, true, u"0", {{u"Field0", 2}, {u"Field1", 2}, {u"Field2", 2}, {u"Field3", 2}}},
      {"text file, time in column 5", 2, false, u"5",
       {{u"Field0", 2}, {u"Field1", 2}, {u"Field2", 2}, {u"Field3", 2}, {u"Field4", 2}, {u"Field5", 8}}},
      {"database", 3, false, u"Time", {{u"Time", 8}, {u"3", 2}, {u"1", 2}}},
      {"database, numeric axis", 3, true, u"Time", {{u"Time", 2}, {u"3", 2}, {u"1", 2}}},
      {"vibration records", 5, false, u"Stamp", {{u"Stamp", 8}, {u"3", 2}, {u"1", 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingTrendSource trend;
    trend.SetType(c.type);
    trend.SetNumericAxis(c.numericAxis);
    trend.SetTimeField(c.timeField);
    trend.AddField(&three);
    trend.AddField(&one);
    trend.SetupFields();
    ASSERT_NE(trend.GetCurrentSource(), nullptr);
    EXPECT_EQ(Columns(*trend.GetCurrentSource()), c.columns);
    EXPECT_EQ(trend.GetKeyToField(), (std::map<std::u16string, std::int32_t>{{u"kThree", 0}, {u"1", 1}}));
    // A second set-up makes the same columns, not a second copy.
    trend.SetupFields();
    EXPECT_EQ(Columns(*trend.GetCurrentSource()), c.columns);
    std::u16string name;
    // Two fields were added, so index 2 is the first one past the end. The name comes back empty
    // and the column as 0, which is also a real column number, so a caller can't tell the two
    // apart by the column alone.
    EXPECT_EQ(trend.GetFieldName(name, 2), u"") << "an index past the fields";
    EXPECT_EQ(trend.GetFieldColumn(2), 0);
  }
  RecordingTrendSource trend;
  trend.SetTimeField(u"0");
  trend.AddField(&three);
  std::u16string name;
  EXPECT_EQ(trend.GetFieldName(name, 0), u"Field3");
  // Index -1 stands for the time field, here "0", and so gives Field0. Lower indexes name nothing
  // and are treated as errors below.
  EXPECT_EQ(trend.GetFieldName(name, -1), u"Field0");
  EXPECT_EQ(trend.GetFieldColumn(0), 3);
  CapturedLog log;
  EXPECT_EQ(trend.GetFieldName(name, -2), u"");
  EXPECT_EQ(trend.GetFieldColumn(-7), 0);
  EXPECT_TRUE(log.Contains(u"no field -7"));
}

TEST_F(TrendDataSourceBaseTest, TextFileColumnNumbersOutsideTheRangeAreRefused) {
  struct Case {
    std::u16string field;
    std::u16string timeField;
  };
  // The cases cover one past the limit (1024), a negative number, a valid field beside a bad time
  // column, and 4294967297, which is 2^32 + 1 and would turn into the valid column 1 if it were
  // cut to 32 bits.
  for (const Case& c : {Case{u"1000000", u"0"}, Case{u"1024", u"0"}, Case{u"-3", u"0"}, Case{u"1", u"2000"},
                        Case{u"4294967297", u"0"}}) {
    SCOPED_TRACE(Utf16ToUtf8(c.field + u" / " + c.timeField));
    CapturedLog log;
    RecordingTrendSource trend;
    TestTrendField field(c.field);
    trend.SetTimeField(c.timeField);
    trend.AddField(&field);
    trend.SetupFields();
    ASSERT_NE(trend.GetCurrentSource(), nullptr);
    // One bad number refuses the whole set: with field "1" and time field "2000" not even column 1
    // is made, and the source isn't opened.
    EXPECT_EQ(trend.GetCurrentSource()->GetColumnCount(), 0U);
    EXPECT_FALSE(trend.GetCurrentSource()->IsOpen());
    EXPECT_TRUE(log.Contains(u"column number outside 0-1023"));
  }
  // The highest column number is taken.
  RecordingTrendSource trend;
  TestTrendField last(u"1023");
  trend.SetTimeField(u"0");
  trend.AddField(&last);
  trend.SetupFields();
  // Columns 0 to 1023 make 1024, with the time in column 0 and the field in the last one.
  EXPECT_EQ(trend.GetCurrentSource()->GetColumnCount(), 1024U);
}

TEST_F(TrendDataSourceBaseTest, NoFieldsSetUpNothing) {
  // The type is still the default 2, which has a source class, so the missing source comes from
  // the empty field list alone.
  RecordingTrendSource trend;
  trend.SetupFields();
  ASSERT_EQ(trend.GetCurrentSource(), nullptr) << "not even the source is made";
  CTrendValueArray row;
  EXPECT_FALSE(trend.ReadRow(row, false));
  EXPECT_FALSE(trend.FetchRows());
}

TEST_F(TrendDataSourceBaseTest, RowsAreHeldInTimeOrder) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint64_t, double>> added;
    std::vector<std::pair<std::uint64_t, double>> held;
  };
  // The second number marks the order of adding among equal times. In the last case (1,1) heads
  // the list when (1,2) arrives, and the newcomer goes in front of it; (2,2) and (3,3) meet their
  // equals further in and go behind them. The walk-back case puts 20 near the head, after which 30
  // and 45 must find their places further on again.
  const Case cases[] = {
      {"in order", {{1, 0}, {2, 0}, {3, 0}}, {{1, 0}, {2, 0}, {3, 0}}},
      {"late rows", {{1, 0}, {5, 0}, {3, 0}, {2, 0}, {4, 0}}, {{1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}}},
      {"late rows after a walk back", {{10, 0}, {50, 0}, {40, 0}, {20, 0}, {30, 0}, {45, 0}},
       {{10, 0}, {20, 0}, {30, 0}, {40, 0}, {45, 0}, {50, 0}}},
      {"each before the head", {{5, 0}, {4, 0}, {3, 0}}, {{3, 0}, {4, 0}, {5, 0}}},
      {"equal times go behind their equals, before an equal head", {{1, 1}, {3, 1}, {3, 2}, {2, 1}, {2, 2}, {1, 2}, {3, 3}},
       {{1, 2}, {1, 1}, {2, 1}, {2, 2}, {3, 1}, {3, 2}, {3, 3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingTrendSource trend;
    for (const auto& [time, value] : c.added) trend.AddRow(Row(T(time), value));
    std::vector<std::pair<std::uint64_t, double>> held;
    for (const CTrendValueArray& row : trend.HeldRows()) held.emplace_back(row[0].m_value, row[1].GetDouble());
    EXPECT_EQ(held, c.held);
  }
  // Without the time window, and for a row without elements, rows go to the tail.
  RecordingTrendSource plain;
  // Rows then stay in the order they came: 3, 1, 2. The row without elements has no time to
  // report, so GetRowTimes gives a default value for it.
  plain.SetTimeWindowMode(false);
  for (std::uint64_t t : {3, 1, 2}) plain.AddRow(Row(T(t)));
  plain.AddRow(CTrendValueArray());
  EXPECT_EQ(plain.GetRowTimes(), (std::vector<CTrendValue>{T(3), T(1), T(2), CTrendValue()}));
}

TEST_F(TrendDataSourceBaseTest, TrimmingCutsTheEndAwayFromTheLastRow) {
  struct Case {
    const char* name;
    bool decimation;
    std::vector<std::uint64_t> added;
    std::vector<CTrendValue> held;
  };
  // The limit is 3. Under decimation, rows of one time go together: 1, 1, 2, 2 is one row too
  // many, so both 1s go; 3 fits, and the second 3 makes four again, so both 2s go and two rows are
  // left. Without decimation the same input loses single rows and ends as 2, 3, 3.
  const Case cases[] = {
      {"tail additions cut the head", false, {1, 2, 3, 4, 5}, Times({3, 4, 5})},
      {"head additions cut the tail", false, {5, 4, 3, 2, 1}, Times({1, 2, 3})},
      {"whole groups of one time under decimation", true, {1, 1, 2, 2, 3}, Times({2, 2, 3})},
      {"a group cut leaves fewer rows", true, {1, 1, 2, 2, 3, 3}, Times({3, 3})},
      {"single rows without decimation", false, {1, 1, 2, 2, 3, 3}, Times({2, 3, 3})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingTrendSource trend;
    trend.SetDecimation(c.decimation, 2048);
    // The limit is set before the first row because no TrimRows call follows: the cut has to
    // happen while AddRow puts rows in.
    trend.SetMaxRowsKept(3);
    for (std::uint64_t t : c.added) trend.AddRow(Row(T(t)));
    EXPECT_EQ(trend.GetRowTimes(), c.held);
  }
}

TEST_F(TrendDataSourceBaseTest, DroppingRowsByTimeAndKind) {
  const CTrendValue none;
  // The kind of a value is compared before its size. Although 1e30 is far larger than the ticks
  // used here, a number sorts below every time, and the default value sorts below both.
  const CTrendValue number = CTrendValue::FromDouble(1e30);
  struct Case {
    const char* name;
    bool before;
    CTrendValue time;
    bool inclusive;
    std::vector<CTrendValue> held;
  };
  // Held: kind 0, 10, 20, 20, 30.
  const Case cases[] = {
      {"before 20, exclusive", true, T(20), false, Times({20, 20, 30})},
      {"before 20, inclusive", true, T(20), true, Times({30})},
      {"before 5: only the kind-0 row", true, T(5), false, Times({10, 20, 20, 30})},
      {"before a number: the kind-0 row, then a larger kind stays", true, number, true, Times({10, 20, 20, 30})},
      {"after 20, exclusive", false, T(20), false, {none, T(10), T(20), T(20)}},
      {"after 20, inclusive", false, T(20), true, {none, T(10)}},
      {"after a number: every time is of a larger kind", false, number, false, {none}},
      {"after kind 0: nothing of a larger kind survives", false, none, false, {none}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingTrendSource trend;
    trend.SetDecimation(false, 0);
    for (std::uint64_t t : {10, 20, 20, 30}) trend.AddRow(Row(T(t)));
    // This row is added last but must land at the head, because kind 0 sorts lowest. The ASSERT
    // that follows stops the test if the starting list is wrong, so a misplaced row isn't mistaken
    // for a bad drop.
    trend.AddRow(Row(none));
    ASSERT_EQ(trend.GetRowTimes(), (std::vector<CTrendValue>{none, T(10), T(20), T(20), T(30)}));
    if (c.before)
      trend.DropRowsBefore(c.time, c.inclusive);
    else
      trend.DropRowsAfter(c.time, c.inclusive);
    EXPECT_EQ(trend.GetRowTimes(), c.held);
  }
  RecordingTrendSource trend;
  CTrendValue out;
  // With no rows there is no time to give, so both calls report false; the return value has to be
  // checked before the output is used.
  EXPECT_FALSE(trend.GetFirstRowTime(out));
  EXPECT_FALSE(trend.GetLastRowTime(out));
  trend.AddRow(Row(T(4)));
  trend.AddRow(Row(T(9)));
  ASSERT_TRUE(trend.GetFirstRowTime(out));
  EXPECT_EQ(out, T(4));
  ASSERT_TRUE(trend.GetLastRowTime(out));
  EXPECT_EQ(out, T(9));
  trend.ClearRows();
  EXPECT_EQ(trend.GetRowCount(), 0U);
}

TEST_F(TrendDataSourceBaseTest, FlagsOfCancellationUpdateAndReset) {
  RecordingTrendSource trend;
  TestTrendField level(u"Level");
  trend.AddField(&level);
  EXPECT_TRUE(trend.HasField(&level));
  trend.CancelQuery();
  EXPECT_TRUE(trend.IsQueryCancelled());
  EXPECT_TRUE(trend.IsCancelled());
  EXPECT_TRUE(trend.IsForceFull()) << "a cancellation makes the next window change full";
  // Clears the query flag and nothing else: the demand for a full window change outlives it, or
  // the rows that the cancelled query didn't deliver could be taken as present.
  trend.SetQueryCancelled(false);
  EXPECT_FALSE(trend.IsQueryCancelled());
  EXPECT_TRUE(trend.IsForceFull());
  trend.Reset();
  EXPECT_FALSE(trend.IsCancelled());
  EXPECT_EQ(trend.GetWindowStart(), CTrendValue());
  // Removing the fields also cancels the query, so one that is running stops at its next check
  // instead of going on for fields that are gone.
  trend.RemoveAllFields();
  EXPECT_TRUE(trend.GetFieldsChanged());
  EXPECT_TRUE(trend.IsQueryCancelled());
  EXPECT_FALSE(trend.HasField(&level));
  EXPECT_EQ(trend.GetFieldCount(), 0);

  trend.BeginUpdate();
  EXPECT_TRUE(trend.IsInUpdate());
  trend.EndUpdate(false);
  EXPECT_FALSE(trend.IsInUpdate());
  trend.SetQueryStatus(-3);
  EXPECT_EQ(trend.GetQueryStatus(), -3);
  trend.SetText4(u"four");
  trend.SetVersion(9);
  trend.SetConnectTagValue(true);
  EXPECT_EQ(trend.GetText4(), u"four");
  EXPECT_EQ(trend.GetVersion(), 9);
  EXPECT_TRUE(trend.GetConnectTagValue());
}

TEST_F(TrendDataSourceBaseTest, IsValidDataSource) {
  RecordingTrendSource judge;
  EXPECT_FALSE(judge.IsValidDataSource(nullptr));
  // Validity depends on the type number of the source passed in, not on the judge's own type. Type
  // 4 counts as valid although it has no source class; 6 and -1 lie just outside the enum.
  for (const auto& [type, valid] : {std::pair{0, true}, {4, true}, {5, true}, {6, false}, {-1, false}}) {
    RecordingTrendSource other;
    other.SetType(type);
    EXPECT_EQ(judge.IsValidDataSource(&other), valid) << type;
  }
}

// A text-file source of "trend.txt" with '|' as separator character, and a database source.
void ConfigureSources(CTrendDataSourceBase& trend) {
  // Passing through type 3 leaves a database source in the map, so the copy and archive tests have
  // two entries to handle while type 2 ends up current.
  trend.SetType(3);
  trend.SetType(2);
  auto* file = dynamic_cast<CGridDataSourceTextFile*>(trend.GetDataSource(false));
  ASSERT_NE(file, nullptr);
  file->SetFileName(u"trend.txt");
  file->SetSeparatorChar(u'|');
  file->SetSeparatorFlags({1, 0, 1, 0, 0});
  // These values differ from the defaults, such as "1024" for text 3 and true for the two
  // switches, so a setting that a copy or load misses shows up in ExpectSettingsOf.
  trend.SetTimeField(u"0");
  trend.SetText1(u"one");
  trend.SetText2(u"two");
  trend.SetText3(u"three");
  trend.SetTimeWindowMode(false);
  trend.SetAnnotationSourceText(u"notes.txt");
  trend.SetKeepSourcesOpen(false);
}

// Used both to show that the settings arrived in a copy or a loaded object and that a failed load
// left them alone.
void ExpectSettingsOf(CTrendDataSourceBase& trend) {
  std::u16string text;
  EXPECT_EQ(trend.GetType(), 2);
  EXPECT_EQ(trend.GetTimeField(text), u"0");
  EXPECT_EQ(trend.GetText1(text), u"one");
  EXPECT_EQ(trend.GetText2(text), u"two");
  EXPECT_EQ(trend.GetText3(text), u"three");
  EXPECT_EQ(trend.GetAnnotationSourceText(text), u"notes.txt");
  EXPECT_FALSE(trend.GetTimeWindowMode());
  EXPECT_FALSE(trend.GetKeepSourcesOpen());
}

TEST_F(TrendDataSourceBaseTest, CopyFromCopiesSettingsAndMakesSourcesOfTheSameClasses) {
  RecordingTrendSource original;
  ConfigureSources(original);
  original.SetMaxRowsPerFetch(100);
  RecordingTrendSource copy;
  // Gives the copy an entry for type 5, which the original lacks, and a type that CopyFrom has to
  // overwrite.
  copy.SetType(5);
  copy.CopyFrom(original);
  ExpectSettingsOf(copy);
  EXPECT_EQ(copy.GetMaxRowsPerFetch(), 100);
  ASSERT_EQ(copy.GetSources().size(), 3U) << "its own type-5 entry is kept, emptied";
  // The entry stays with a null pointer, so code that walks the source map has to expect nulls.
  EXPECT_EQ(copy.GetSources().at(5), nullptr);
  for (std::uint16_t type : {2, 3}) {
    ASSERT_NE(copy.GetSources().at(type), nullptr);
    // The map holds shared pointers, so copying it would compile but leave two trends working on
    // one source. The copy needs its own objects of the same classes.
    EXPECT_NE(copy.GetSources().at(type), original.GetSources().at(type));
    EXPECT_EQ(copy.GetSources().at(type)->GetRuntimeClass(), original.GetSources().at(type)->GetRuntimeClass());
  }
  auto* file = dynamic_cast<CGridDataSourceTextFile*>(copy.GetCurrentSource());
  ASSERT_NE(file, nullptr);
  // The current-source pointer is a plain pointer into the map; it must point at the copy's entry,
  // since one into the original's map would dangle once the original is gone.
  EXPECT_EQ(file, copy.GetSources().at(2).get());
  EXPECT_EQ(file->GetFileName(), u"trend.txt");
  EXPECT_EQ(file->GetSeparatorChar(), u'|');
}

TEST_F(TrendDataSourceBaseTest, ArchiveRoundTripAndFixedBytes) {
  RecordingTrendSource original;
  ConfigureSources(original);
  const Bytes stored = Archived(original);
  auto* file = dynamic_cast<CGridDataSourceTextFile*>(original.GetSources().at(2).get());
  auto* database = dynamic_cast<CGridDataSourceDatabase*>(original.GetSources().at(3).get());
  // Builds the stored form of an object whose class appears for the first time: the marker 0xFFFF,
  // a zero word, the length of the class name, its characters without a terminator, then the
  // object's own data.
  const auto object = [](std::string_view name, const Bytes& body) {
    return Concat({Bytes16(0xFFFF), Bytes16(0), Bytes16(static_cast<std::uint16_t>(name.size())),
                   Bytes(name.begin(), name.end()), body});
  };
  // Settings stand in the order of the archive version that holds them, which is why text 3 comes
  // before text 2; the keep-open word is last and belongs to version 4. Then come the number of
  // sources and, by rising type, each type with its object. The object bodies come from the
  // sources' own archiving, so this fixes the layout of the trend's part alone.
  const Bytes expected =
      Concat({Bytes16(4), Bytes16(2), ArchiveString(u"0"), ArchiveString(u"one"), ArchiveString(u"three"), Bytes16(0),
              ArchiveString(u"two"), ArchiveString(u"notes.txt"), Bytes16(0), Bytes16(2), Bytes16(2),
              object("CGridDataSourceTextFile", Archived(*file)), Bytes16(3),
              object("CGridDataSourceDatabase", Archived(*database))});
  EXPECT_EQ(stored, expected);

  CByteBuffer buffer;
  LoadBytes(buffer, stored);
  CArchive loader(buffer, CArchive::load);
  RecordingTrendSource loaded;
  loaded.Serialize(loader);
  ExpectSettingsOf(loaded);
  ASSERT_EQ(loaded.GetSources().size(), 2U);
  auto* loadedFile = dynamic_cast<CGridDataSourceTextFile*>(loaded.GetDataSource(false));
  ASSERT_NE(loadedFile, nullptr);
  EXPECT_EQ(loadedFile->GetFileName(), u"trend.txt");
  // Storing the loaded object again must give the same bytes, which also covers settings that have
  // no getter check above.
  EXPECT_EQ(Archived(loaded), stored);
}

TEST_F(TrendDataSourceBaseTest, OlderArchiveVersionsLoadWhatTheyHold) {
  struct Case {
    std::uint16_t version;
    Bytes body;
    std::u16string text3;
    bool timeWindow;
    std::u16string text2;
    std::u16string annotation;
  };
  // The part common to all versions: type 3, the time field and text 1. Version 1 adds text 3 and
  // the time-window word, version 2 text 2, and version 3 the annotation source.
  const Bytes head = Concat({Bytes16(3), ArchiveString(u"Time"), ArchiveString(u"t1")});
  const Case cases[] = {
      {0, {}, u"1024", true, u"", u""},
      {1, Concat({ArchiveString(u"t3"), Bytes16(0)}), u"t3", false, u"", u""},
      {2, Concat({ArchiveString(u"t3"), Bytes16(0), ArchiveString(u"t2")}), u"t3", false, u"t2", u""},
      {3, Concat({ArchiveString(u"t3"), Bytes16(0), ArchiveString(u"t2"), ArchiveString(u"a")}), u"t3", false, u"t2",
       u"a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    CByteBuffer buffer;
    // The closing zero word is the number of stored sources, so the map loads empty.
    LoadBytes(buffer, Concat({Bytes16(c.version), head, c.body, Bytes16(0)}));
    CArchive loader(buffer, CArchive::load);
    // A new object for each version, so that a setting the archive lacks shows its default and not
    // a value from the case before: version 0 keeps "1024" and the time window on.
    RecordingTrendSource loaded;
    loaded.Serialize(loader);
    std::u16string text;
    EXPECT_EQ(loaded.GetType(), 3);
    EXPECT_EQ(loaded.GetTimeField(text), u"Time");
    EXPECT_EQ(loaded.GetText1(text), u"t1");
    EXPECT_EQ(loaded.GetText3(text), c.text3);
    EXPECT_EQ(loaded.GetTimeWindowMode(), c.timeWindow);
    EXPECT_EQ(loaded.GetText2(text), c.text2);
    EXPECT_EQ(loaded.GetAnnotationSourceText(text), c.annotation);
    EXPECT_TRUE(loaded.GetKeepSourcesOpen());
    EXPECT_TRUE(loaded.GetSources().empty());
  }
}

TEST_F(TrendDataSourceBaseTest, BadArchivesThrowAndChangeNothing) {
  RecordingTrendSource original;
  ConfigureSources(original);
  const Bytes stored = Archived(original);
  // The header is complete and its settings differ from those of ConfigureSources, for instance
  // "T" as the time field; the load fails only at the 13-character class name. It catches a loader
  // that applies the header before the sources have been read.
  const Bytes unknownClass =
      Concat({Bytes16(4), Bytes16(2), ArchiveString(u"T"), ArchiveString(u"x"), ArchiveString(u"y"), Bytes16(1),
              ArchiveString(u"z"), ArchiveString(u""), Bytes16(1), Bytes16(1), Bytes16(2), Bytes16(0xFFFF), Bytes16(0),
              Bytes16(13), Bytes{'C', 'N', 'o', 'S', 'u', 'c', 'h', 'S', 'o', 'u', 'r', 'c', 'e'}});
  struct Case {
    const char* name;
    Bytes bytes;
  };
  for (const Case& c : {Case{"cut in the header", Bytes(stored.begin(), stored.begin() + 9)},
                        Case{"cut before the map", Bytes(stored.begin(), stored.end() - static_cast<std::ptrdiff_t>(
                                                                                            stored.size() / 2))},
                        Case{"an unknown class", unknownClass}}) {
    SCOPED_TRACE(c.name);
    RecordingTrendSource target;
    ConfigureSources(target);
    CGridDataSource* before = target.GetCurrentSource();
    CByteBuffer buffer;
    LoadBytes(buffer, c.bytes);
    CArchive loader(buffer, CArchive::load);
    CapturedLog log;
    EXPECT_THROW(target.Serialize(loader), CArchiveException);
    EXPECT_FALSE(log.Lines().empty());
    ExpectSettingsOf(target);
    // The same pointer as before shows that the failed load didn't swap the current source, which
    // settings alone wouldn't reveal.
    EXPECT_EQ(target.GetCurrentSource(), before);
  }
}

// Adds nothing to the fixture; the separate suite name lets a test filter run the threaded test by
// itself.
class TrendDataSourceConcurrencyTest : public TrendDataSourceBaseTest {};

// Several trend sources on several threads at once: rows added, fields removed and queries
// cancelled, each source's owner thread against another that cancels it.
TEST_F(TrendDataSourceConcurrencyTest, RowsFieldsAndCancellationOnSeveralThreads) {
  constexpr int kSources = 4;
  constexpr int kRows = 2000;
  std::vector<std::unique_ptr<RecordingTrendSource>> sources;
  std::vector<std::unique_ptr<TestTrendField>> fields;
  for (int i = 0; i < kSources; ++i) {
    sources.push_back(std::make_unique<RecordingTrendSource>());
    sources.back()->SetMaxRowsKept(500);
    // Without decimation, rows are cut one at a time, so the limit of 500 isn't blurred by whole
    // groups going at once.
    sources.back()->SetDecimation(false, 0);
    fields.push_back(std::make_unique<TestTrendField>(u"F" + Utf8ToUtf16(std::to_string(i))));
  }
  // Holds the threads back until all eight exist, so that they overlap instead of the first ones
  // finishing early.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kSources; ++i) {
    // The index is captured by value because the loop changes it while the thread runs; the
    // vectors are captured by reference and aren't resized after this point.
    threads.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      RecordingTrendSource& trend = *sources[static_cast<std::size_t>(i)];
      // At n = 9 the time is 4, so the row lands behind the one from n = 4. The field is added
      // again every 100 rows because the other thread keeps removing it.
      for (int n = 0; n < kRows; ++n) {
        // Mostly in order, every tenth row late.
        const std::uint64_t time = n % 10 == 9 ? static_cast<std::uint64_t>(n - 5) : static_cast<std::uint64_t>(n);
        trend.AddRow(Row(T(time), n));
        if (n % 100 == 0) {
          trend.AddField(fields[static_cast<std::size_t>(i)].get());
          trend.SetQueryCancelled(false);
        }
        if (n % 250 == 0) trend.DropRowsBefore(T(static_cast<std::uint64_t>(n / 2)), false);
      }
    });
    threads.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      // Thread i works on source i + 1, and thread 3 on source 0, so each source has one owner and
      // one foreign thread.
      RecordingTrendSource& other = *sources[static_cast<std::size_t>((i + 1) % kSources)];
      for (int n = 0; n < 300; ++n) {
        other.CancelQuery();
        other.RemoveAllFields();
        (void)other.IsValidDataSource(sources[static_cast<std::size_t>(i)].get());
        (void)other.GetRowCount();
      }
    });
  }
  go = true;
  for (std::thread& thread : threads) thread.join();
  for (auto& trend : sources) {
    const std::vector<CTrendValue> times = trend->GetRowTimes();
    EXPECT_LE(times.size(), 500U);
    // Comparing for strictly less lets equal times stand side by side, which the late rows
    // produce.
    EXPECT_TRUE(std::is_sorted(times.begin(), times.end(),
                               [](const CTrendValue& a, const CTrendValue& b) { return CompareTrendValues(a, b) < 0; }));
    // The cancellation flag isn't checked, because the owner clears it every 100 rows and its
    // final state depends on timing.
    EXPECT_TRUE(trend->GetFieldsChanged());
  }
}

}  // namespace
}  // namespace zorvik
