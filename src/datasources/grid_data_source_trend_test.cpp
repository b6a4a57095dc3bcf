/*
 * Runs a trend grid source against the stores it can read: the trend engine, day files, a SQLite
 * trend table, an external historian's store and the tags' current values. The fixture writes a
 * small project with known samples, and its helpers set a source's group and range as texts, the
 * form in which the source takes them. A test then calls Query or a seek to place the cursor and
 * reads records from there. Sample values are linear in the record number, so an expected value
 * follows from its time. The clock is held at a fixed moment because range ends, newest records
 * and current values depend on now.
 */
#include "datasources/grid_data_source_trend.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/core_test_support.h"
#include "datasources/gateway_test_table.h"
#include "platform/corelib/corelib.h"
#include "platform/corelib/corelib_settings.h"
#include "platform/corelib/history_engine.h"
#include "platform/db/db_sql_text.h"
#include "platform/db/sqlite/sqlite_file.h"
#include "platform/expr/expression_engine.h"
#include "platform/win/clock.h"
#include "testing/captured_log.h"
#include "testing/time_zone_fixture.h"
#include "trends/history/history_test_files.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

namespace fs = std::filesystem;

// Level is an array, so its elements are addressed as Level[1] and Level[2]. Flow and Pressure
// name no history group, which makes them the untrended tags for the current-value test, and Lot
// holds the batch name that settings text refers to as {Lot}.
constexpr char kTags[] =
    "Level Real[2] history.group=1\r\nTemp Real history.group=1\r\nSpeed Real history.group=2\r\n"
    "Flow Real\r\nPressure Real\r\nLot String\r\n";

// A FILETIME as the range texts give it.
std::u16string DateText(FileTime time) { return LocalFileTimeText(time, 1); }
// The last argument picks the form: 0 gives the time, 1 the date and 2 both. Ranges use the two
// separate texts, seeks the combined one.
std::u16string TimeText(FileTime time) { return LocalFileTimeText(time, 0); }
std::u16string Text(FileTime time) { return LocalFileTimeText(time, 2); }

// One second is 10,000,000 ticks of 100 ns. Negative seconds work as well: the product is signed,
// its cast wraps modulo 2^64, and the unsigned addition wraps back, so Plus(now_, -60) is one
// minute earlier.
FileTime Plus(FileTime time, std::int64_t seconds) { return FileTime{time.ticks + static_cast<std::uint64_t>(seconds * 10000000LL)}; }

// The conversion's result is dereferenced unchecked, so pass only times that convert.
std::chrono::system_clock::time_point Wall(FileTime time) { return *FileTimeToTimePoint(time); }

// Whole seconds from `first` to `time`, whose bits 4 to 7 may be cleared.
double SecondsAfter(FileTime first, FileTime time) {
  // Clearing bits 4 to 7 takes off at most 240 ticks, or 24 microseconds, which rounding to whole
  // seconds hides. The difference is taken as signed so that a time before `first` comes out
  // negative instead of huge.
  return static_cast<double>(std::llround(static_cast<double>(static_cast<std::int64_t>(time.ticks - first.ticks)) / 1e7));
}

// A project with trend groups 1 (day files of Level[1], Level[2] and Temp) and 2 (a database
// group of Speed), and a clock that stands at 11:06:30 of the day the history was written.
class TrendGridSourceTest : public CoreTaskTest {
 protected:
  static constexpr int kRecords = 61;  // every 10 s from 11:00:00 to 11:10:00

  // The tag list must be loaded before TRSetGroup, since Key looks the tags up. TRSetGroup counts
  // groups from 0 while the worksheet files and group texts count from 1: index 0 here is
  // trend001.trd and the text "1". Record i holds 1.5 * i, 2 * i and 100 + i, so the one at 120 s
  // (i = 12) reads 18, 24 and 112.
  void SetUp() override {
    CoreTaskTest::SetUp();
    ASSERT_TRUE(test::g_gatewayInstalled);
    fs::create_directories(configFolder());
    fs::create_directories(projectFolder() / "Hst");
    WriteFileText(projectFolder() / "Database" / "tagl.txt", kTags);
    ASSERT_TRUE(library_.LoadTagList(projectFolder() / "Database" / "tagl.txt"));
    WriteFileText(configFolder() / "trend001.trd", "Group\r\ntrend\r\n0\r\n0\r\n;\r\n");
    WriteFileText(configFolder() / "trend002.trd", "Group\r\ntrend\r\n0\r\n0\r\n;\r\n");
    TRSetGroup(0, {0, 0, 0, {Key(u"Level[1]"), Key(u"Level[2]"), Key(u"Temp")}});
    TRSetGroup(1, {1, 1, 0, {Key(u"Speed")}});
    // Records are collected by file path because a day file covers one local date; samples on both
    // sides of local midnight would land in two files.
    std::map<fs::path, std::vector<test::HistoryRecord>> days;
    for (int i = 0; i < kRecords; ++i) {
      const FileTime time = Plus(first_, 10 * i);
      days[DayFile(time)].push_back({time, {i * 1.5, i * 2.0, 100.0 + i}});
    }
    for (const auto& [path, records] : days)
      ASSERT_TRUE(test::AppendDayFileV2(path, {u"Level[1]", u"Level[2]", u"Temp"}, records));
  }

  // The folder and name under which group 1 is looked up; the name depends on the local date, so
  // the time zone in force matters.
  fs::path DayFile(FileTime time) const {
    return projectFolder() / "Hst" / Utf16ToUtf8(HistoryDayFileName(1, LocalDateOf(FileTimeToTimeT(time))));
  }
  // An unknown name marks the test as failed but still returns the key, so the test runs on.
  static TagAddressKey Key(std::u16string_view name) {
    TagAddressKey key;
    EXPECT_NE(DBGetVar(key, name), 0);
    return key;
  }
  // Switches the whole project from the engine to the day files. The project is closed and opened
  // again so that the rewritten setting takes effect. Nothing switches it back within a test, so
  // engine cases have to run first, and sources are made after this call.
  void UseDayFiles() {
    WriteFileText(projectFile(), "[Options]\r\nCorvaneVersion=1\r\n[Trend]\r\nUseHstMgt=1\r\n");
    CloseProject();
    ASSERT_TRUE(OpenProject(Wide(projectFile())));
  }
  // Gives all columns the real type, even Time; column 0 can still be read with GetFieldTime. The
  // trend control stays off here, so the group is the one passed in and not taken from the tags.
  std::unique_ptr<CGridDataSourceTrend> Source(std::u16string group, std::vector<std::u16string> columns) {
    auto source = std::make_unique<CGridDataSourceTrend>();
    source->SetSeparatorChar(u'\t');
    source->SetGroupText(group);
    for (const std::u16string& column : columns) source->AddColumn(column, kGridColumnReal);
    return source;
  }
  // The texts carry whole seconds, so a fraction in `start` or `end` is lost on the way to the
  // source.
  static void Range(CGridDataSourceTrend& source, FileTime start, FileTime end) {
    source.SetStartDateText(DateText(start));
    source.SetStartTimeText(TimeText(start));
    source.SetEndDateText(DateText(end));
    source.SetEndTimeText(TimeText(end));
  }
  static FileTime Time(CGridDataSourceTrend& source) {
    FileTime time;
    return source.GetFieldTime(time, 0);
  }
  // Passing 511 for a buffer of 512 keeps a place for the terminator. A negative length is turned
  // into 0, giving an empty text rather than a huge size.
  static std::u16string Record(CGridDataSourceTrend& source) {
    char16_t buffer[512] = {};
    const int length = source.GetRecordText(buffer, 511);
    return std::u16string(buffer, static_cast<std::size_t>(std::max(length, 0)));
  }
  // Every record from the current one on: (seconds after first_, value of each column after the
  // time).
  static std::vector<std::vector<double>> Walk(CGridDataSourceTrend& source, FileTime first) {
    // The current record is read before the first MoveNext, so a Query or seek must have succeeded
    // beforehand. Afterwards the cursor has run to the end, and reading again takes MoveFirst or a
    // new Query. The limit of 1000 rows stops a cursor that never reports its end.
    std::vector<std::vector<double>> rows;
    do {
      std::vector<double> row{SecondsAfter(first, Time(source))};
      for (std::size_t column = 1; column < source.GetColumnCount(); ++column)
        row.push_back(source.GetFieldDouble(static_cast<std::int32_t>(column)));
      rows.push_back(row);
    } while (source.MoveNext() && rows.size() < 1000);
    return rows;
  }

  // Declaration order matters from here on: clock_ is set from now_, and scopedClock_ installs
  // clock_, so it has to be built after it and destroyed before it. now_ is 390 s after first_,
  // which makes record 39, with Temp 139, the newest one that is not in the future.
  const FileTime first_ = At(2024, 3, 5, 11, 0, 0);
  const FileTime now_ = At(2024, 3, 5, 11, 6, 30);
  ManualClock clock_{0, Wall(now_)};
  ScopedClock scopedClock_{clock_};
};

TEST_F(TrendGridSourceTest, EveryRecordOfTheRangeFromTheEngineAndFromTheDayFiles) {
  struct Case {
    const char* name;
    bool dayFiles;
    bool exclusiveStart;
    // The start at 120 s is record 12. With the start excluded the engine begins at record 13,
    // whereas the day files still deliver record 12.
    int firstIndex;  // of the day file's records
  };
  for (const Case& c : {Case{"engine", false, false, 12}, Case{"engine, start excluded", false, true, 13},
                        Case{"day files", true, false, 12}, Case{"day files, start excluded", true, true, 12}}) {
    SCOPED_TRACE(c.name);
    if (c.dayFiles) UseDayFiles();
    // The group number is accepted in quotes too. Missing is no tag, and its column reads as an
    // empty text and as 0.
    auto source = Source(u"\"1\"", {u"Time", u"Temp", u"Level[2]", u"Missing"});
    source->m_bExclusiveStart = c.exclusiveStart;
    Range(*source, Plus(first_, 120), Plus(first_, 300));
    ASSERT_TRUE(source->Query(u""));
    EXPECT_EQ(source->UsesHistoryFiles(), c.dayFiles);
    // Reading the text leaves the cursor where it is, so the walk below starts from this same
    // record. The text ends in a tab because the last column, Missing, is empty.
    EXPECT_EQ(Record(*source), Text(Plus(first_, 10 * c.firstIndex)) +
                                   FormatWide(u"\t%f\t%f\t", 100.0 + c.firstIndex, 2.0 * c.firstIndex));
    const std::vector<std::vector<double>> rows = Walk(*source, first_);
    // Records 12 .. 30: the last record of the range is delivered too.
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(31 - c.firstIndex));
    for (std::size_t row = 0; row < rows.size(); ++row) {
      const double i = static_cast<double>(c.firstIndex) + static_cast<double>(row);
      EXPECT_EQ(rows[row], (std::vector<double>{10 * i, 100 + i, 2 * i, 0})) << row;
    }
  }
}

// Installing twice must do no harm, and the class must then be found by name.
TEST_F(TrendGridSourceTest, IsMadeByItsClassNameOnceInstalled) {
  InstallTrendGridSource();
  InstallTrendGridSource();
  const std::unique_ptr<CObject> made = CreateObjectByClassName("CGridDataSourceTrend");
  ASSERT_NE(dynamic_cast<CGridDataSourceTrend*>(made.get()), nullptr);
  EXPECT_EQ(made->GetRuntimeClass()->m_wSchema, 0);
}

// One source is queried three times with new ranges, so a Query must also start afresh from
// whatever the last one left. In the first range the day file goes on to 600 s, but now is at 390
// s, leaving the records at 380 and 390 s.
TEST_F(TrendGridSourceTest, RangeEndsAreClampedToNowAndTo2000) {
  auto source = Source(u"1", {u"Time", u"Temp"});
  // An end in the future reads up to now: the records after 11:06:30 stay out.
  Range(*source, Plus(first_, 380), Plus(first_, 7200));
  ASSERT_TRUE(source->Query(u""));
  EXPECT_EQ(Walk(*source, first_), (std::vector<std::vector<double>>{{380, 138}, {390, 139}}));
  // A start before 2000 reads from the first record there is.
  Range(*source, At(1990, 1, 1), Plus(first_, 20));
  ASSERT_TRUE(source->Query(u""));
  EXPECT_EQ(Walk(*source, first_), (std::vector<std::vector<double>>{{0, 100}, {10, 101}, {20, 102}}));
  // A range wholly before 2000 ends at 1 January 2000, where no history is.
  Range(*source, At(1990, 1, 1), At(1995, 1, 1));
  EXPECT_FALSE(source->Query(u""));
}

TEST_F(TrendGridSourceTest, TimesHaveBits4To7ClearedExceptTheMarkOfCurrentValues) {
  // An odd second since 1601 has bit 7 of its low word set.
  const FileTime odd = Plus(first_, 611);
  // 10,000,000 is 2^7 * 78125, so an odd number of seconds leaves 0x80 in the low byte and an even
  // number leaves 0. With 610 instead of 611 there would be no bit to clear and the test would
  // prove nothing.
  ASSERT_NE(odd.ticks & 0xF0ULL, 0u);
  ASSERT_TRUE(test::AppendDayFileV2(DayFile(odd), {u"Level[1]", u"Level[2]", u"Temp"}, {{odd, {0, 0, 7}}}));
  // Moves now from 11:06:30 to 11:16:30, past the added record at 11:10:11. Otherwise range ends
  // would be cut to a time before that record.
  clock_.Advance(600000);
  // No record after the time: the tags' values now, marked with bit 4.
  const FileTime now{now_.ticks + 600000ULL * 10000ULL};
  CVWriteDouble(Key(u"Temp"), 55.5, -1);
  auto marked = Source(u"1", {u"Time", u"Temp"});
  // The added record is the last one and the seek excludes it, so no history is left and the
  // current values take over.
  ASSERT_TRUE(marked->SeekAfter(0, Text(odd), false));
  EXPECT_TRUE(marked->IsCurrentValues());
  EXPECT_EQ(Time(*marked).ticks, (now.ticks & ~0xF0ULL) | 0x10ULL);
  EXPECT_EQ(marked->GetFieldDouble(1), 55.5);
  for (const bool dayFiles : {false, true}) {
    SCOPED_TRACE(dayFiles ? "day files" : "engine");
    if (dayFiles) UseDayFiles();
    auto source = Source(u"1", {u"Time", u"Temp"});
    // Start and end are the same instant; both ends count, so exactly that record is found.
    Range(*source, odd, odd);
    ASSERT_TRUE(source->Query(u""));
    EXPECT_EQ(Time(*source).ticks, odd.ticks & ~0xF0ULL);
    EXPECT_EQ(source->GetFieldDouble(1), 7);
  }
}

// With the trend control on, adding Flow, a tag without a history group, turns the empty group
// text into "0", the group of current values.
TEST_F(TrendGridSourceTest, CurrentValuesOfTagsThatAreNotTrended) {
  auto source = Source(u"", {u"Time", u"Pressure"});
  source->m_bTrendControl = true;
  source->AddColumn(u"Flow", kGridColumnReal);
  EXPECT_EQ(source->GetGroupText(), u"0");
  CVWriteDouble(Key(u"Flow"), 7.25, -1);
  CVWriteDouble(Key(u"Pressure"), 3.5, -1);
  // Now is 0.7 s past a whole second; the range texts hold whole seconds.
  clock_.Advance(700);
  const FileTime now{now_.ticks + 700ULL * 10000ULL};
  struct Case {
    const char* name;
    std::int64_t end;  // seconds after now_
    std::optional<FileTime> time;
  };
  // Now is 11:06:30.7. An end at 11:06:30 is recent enough to be answered with current values
  // stamped with that end, an end 5 s ahead is cut to now, and an end at 11:06:29 gives no record.
  // The limit thus lies somewhere between 0.7 and 1.7 s.
  for (const Case& c : {Case{"ends 0.7 s ago", 0, now_}, Case{"ends in the future", 5, now},
                        Case{"ends 1.7 s ago", -1, std::nullopt}}) {
    SCOPED_TRACE(c.name);
    auto fresh = Source(u"\"0\"", {u"Time", u"Pressure", u"Flow"});
    Range(*fresh, Plus(now_, -60), Plus(now_, c.end));
    ASSERT_EQ(fresh->Query(u""), c.time.has_value());
    if (!c.time) {
      EXPECT_EQ(fresh->GetLastIndex(), -1);
      continue;
    }
    EXPECT_TRUE(fresh->IsCurrentValues());
    // Unlike the seek in the test above, Query leaves bit 4 clear on current values. The 0.7 s are
    // 7,000,000 ticks with a low byte of 0xC0, so the future case also needs the clearing.
    EXPECT_EQ(Time(*fresh).ticks, c.time->ticks & ~0xF0ULL);
    EXPECT_EQ(fresh->GetFieldDouble(1), 3.5);
    EXPECT_EQ(fresh->GetFieldDouble(2), 7.25);
    EXPECT_FALSE(fresh->MoveNext());
  }
}

// The switch is kept in the source, not the project: after the group 0 query, group 1 is read
// through the engine and has to give the same rows as the day files did.
TEST_F(TrendGridSourceTest, DayFilesWithUseHstMgtAndTheirSwitchOffByGroupZero) {
  UseDayFiles();
  auto source = Source(u"1", {u"Time", u"Temp"});
  EXPECT_TRUE(source->UsesHistoryFiles());
  Range(*source, first_, Plus(first_, 10));
  ASSERT_TRUE(source->Query(u""));
  EXPECT_EQ(source->GetHistoryFiles().Group(), 1);
  EXPECT_EQ(Walk(*source, first_), (std::vector<std::vector<double>>{{0, 100}, {10, 101}}));
  // A group 0 query turns the day files off for the life of the source.
  source->SetGroupText(u"0");
  Range(*source, Plus(now_, -10), now_);
  EXPECT_TRUE(source->Query(u""));
  EXPECT_FALSE(source->UsesHistoryFiles());
  source->SetGroupText(u"1");
  Range(*source, first_, Plus(first_, 10));
  ASSERT_TRUE(source->Query(u""));
  EXPECT_FALSE(source->UsesHistoryFiles());
  EXPECT_EQ(Walk(*source, first_), (std::vector<std::vector<double>>{{0, 100}, {10, 101}}));
}

TEST_F(TrendGridSourceTest, AColumnAddedAfterADayFileQueryIsReadFromTheCurrentRecordOn) {
  UseDayFiles();
  auto source = Source(u"1", {u"Time", u"Temp"});
  Range(*source, first_, Plus(first_, 10));
  ASSERT_TRUE(source->Query(u""));
  EXPECT_EQ(source->GetFieldDouble(1), 100);
  // No Query follows, so the new column has to be filled from the open day file at the cursor.
  // Level[1] is 1.5 * i, giving 0 and 1.5 for the two records.
  source->AddColumn(u"Level[1]", kGridColumnReal);
  EXPECT_EQ(Walk(*source, first_), (std::vector<std::vector<double>>{{0, 100, 0}, {10, 101, 1.5}}));
}

// The first trended tag decides the group. Speed belongs to group 2, so it is logged and the group
// stays 1, yet its column is still added; the empty name adds none. That leaves Time, Level[2],
// Temp and Speed. Tag names match regardless of case.
TEST_F(TrendGridSourceTest, AddColumnTakesTheGroupFromTheTags) {
  auto source = std::make_unique<CGridDataSourceTrend>();
  source->m_bTrendControl = true;
  source->AddColumn(u"Time", kGridColumnDateTime);
  source->AddColumn(u"level[2]", kGridColumnReal);
  EXPECT_EQ(source->GetGroupText(), u"1");
  source->AddColumn(u"Temp", kGridColumnReal);
  EXPECT_FALSE(LogHas("two tags from different worksheets"));
  source->AddColumn(u"Speed", kGridColumnReal);
  EXPECT_TRUE(LogHas("Viewer: Error in the Data Source, two tags from different worksheets cannot belong"));
  EXPECT_EQ(source->GetGroupText(), u"1");
  source->AddColumn(u"", kGridColumnReal);
  ASSERT_EQ(source->GetColumnCount(), 4u);
  // A tag's column carries its full name; a name that is no tag stays as given.
  EXPECT_EQ(source->GetColumn(1).m_name, u"Level[2]");
  EXPECT_EQ(source->GetColumn(0).m_name, u"Time");
  // Without the trend control the group is left alone.
  auto plain = Source(u"", {u"Time", u"Flow"});
  EXPECT_EQ(plain->GetGroupText(), u"");
}

TEST_F(TrendGridSourceTest, SeeksOnTheEngine) {
  struct Case {
    const char* name;
    bool after;
    bool flag;
    std::int64_t at;  // seconds after first_
    std::optional<double> found;
  };
  // The flag says whether a record exactly at the given time counts. From 100 s an inclusive seek
  // after stays at 100 and an exclusive one goes on to 110. Going back, 105 finds 100, while an
  // exclusive seek from 100 itself expects no record.
  for (const Case& c : {Case{"after, on a record, inclusive", true, true, 100, 100},
                        Case{"after, between records, inclusive", true, true, 105, 110},
                        Case{"after, on a record, exclusive", true, false, 100, 110},
                        Case{"before, on a record, inclusive", false, true, 100, 100},
                        Case{"before, between records", false, false, 105, 100},
                        Case{"before, on a record, exclusive", false, false, 100, std::nullopt},
                        Case{"before the first record", false, true, -30, std::nullopt}}) {
    SCOPED_TRACE(c.name);
    auto source = Source(u"1", {u"Time", u"Temp"});
    const std::u16string at = Text(Plus(first_, c.at));
    const bool found = c.after ? source->SeekAfter(0, at, c.flag) : source->SeekBefore(0, at, c.flag);
    ASSERT_EQ(found, c.found.has_value());
    if (!found) continue;
    EXPECT_EQ(SecondsAfter(first_, Time(*source)), *c.found);
    // Temp is 100 plus the record number, and records are 10 s apart, so a hit at 110 s reads 111.
    EXPECT_EQ(source->GetFieldDouble(1), 100 + *c.found / 10);
  }
  auto source = Source(u"1", {u"Time", u"Temp"});
  ASSERT_TRUE(source->SeekOldest());
  EXPECT_EQ(Time(*source).ticks, first_.ticks & ~0xF0ULL);
  // The newest record up to now (11:06:30): 11:06:30 itself.
  ASSERT_TRUE(source->SeekNewest());
  EXPECT_EQ(Time(*source).ticks, now_.ticks & ~0xF0ULL);
  EXPECT_EQ(source->GetFieldDouble(1), 139.0);
  EXPECT_FALSE(source->SeekAfter(1, Text(first_), true)) << "only the time column seeks";
}

// The batch folder has a day file of the same name as the group's own, but with Temp from 200 and
// one-second steps, so the rows show which file was read. Batch texts count only with
// m_bTrendHistory off. The source keeps {Lot} as written and uses the tag's value when it queries.
TEST_F(TrendGridSourceTest, BatchTextsNameABatchInTheHistoryFolder) {
  fs::create_directories(projectFolder() / "Hst" / "Lot7");
  std::vector<test::HistoryRecord> records;
  for (int i = 0; i < 3; ++i) records.push_back({Plus(first_, i), {0, 0, 200.0 + i}});
  ASSERT_TRUE(test::AppendDayFileV2(projectFolder() / "Hst" / "Lot7" / DayFile(first_).filename(),
                                    {u"Level[1]", u"Level[2]", u"Temp"}, records));
  CVWriteString(Key(u"Lot"), u"Lot7", -1);
  auto source = Source(u"1", {u"Time", u"Temp"});
  source->m_bTrendHistory = false;
  CTextTokenizer tokenizer;
  source->ReadSettingsText(u"0\t{Lot}", tokenizer);
  EXPECT_EQ(source->GetBatchText(), u"{Lot}");
  Range(*source, first_, Plus(first_, 60));
  ASSERT_TRUE(source->Query(u""));
  EXPECT_EQ(Walk(*source, first_), (std::vector<std::vector<double>>{{0, 200}, {1, 201}, {2, 202}}));
  // A batch that names a place outside the history folder reads nothing.
  test::CapturedLog log;
  // The names cover a relative path, the parent folder alone, a path that begins with an existing
  // batch and an absolute path, so the whole path has to be judged and not just its start.
  for (const char16_t* batch : {u"../Config", u"..", u"Lot7/../../Config", u"/etc"}) {
    CVWriteString(Key(u"Lot"), batch, -1);
    auto outside = Source(u"1", {u"Time", u"Temp"});
    outside->m_bTrendHistory = false;
    outside->ReadSettingsText(u"0|{Lot}", tokenizer);
    Range(*outside, first_, Plus(first_, 60));
    EXPECT_FALSE(outside->Query(u"")) << Utf16ToUtf8(batch);
    EXPECT_TRUE(log.Has({u"is not a name in the history folder", batch}));
  }
}

TEST_F(TrendGridSourceTest, BadInputFailsWithAnEmptyCursorAndALogLine) {
  WriteFileText(configFolder() / "trend003.trd", "Group\r\ntrend\r\n0\r\n0\r\n;\r\n");
  // A day file that is no history file.
  fs::create_directories(projectFolder() / "Hst");
  // Group 3 gets a file under the right name for the day but with the wrong content, so the
  // failure comes from reading it and not from its absence.
  WriteFileText(projectFolder() / "Hst" / Utf16ToUtf8(HistoryDayFileName(3, LocalDateOf(FileTimeToTimeT(first_)))),
                "not a history file at all, just text");
  TRSetGroup(2, {2, 0, 0, {Key(u"Flow")}});
  struct Case {
    const char* name;
    std::u16string group;
    std::u16string startDate;
    const char16_t* logged;
  };
  const std::u16string date = DateText(first_);
  // The start in 1601 is rejected, whereas the one in 1990 in the range test is merely moved up to
  // 2000.
  for (const Case& c : {Case{"no group", u"", date, u"lacks its group or range"},
                        Case{"no start date", u"1", u"", u"lacks its group or range"},
                        Case{"a group without a worksheet", u"9", date, u"is not configured"},
                        Case{"an implausible start", u"1", u"01/01/1601", u"implausible time"},
                        Case{"a damaged day file", u"3", date, u"is damaged"}}) {
    SCOPED_TRACE(c.name);
    // A log for each case, so that a line from an earlier one cannot satisfy this check.
    test::CapturedLog log;
    auto source = Source(c.group, {u"Time", u"Temp"});
    Range(*source, first_, Plus(first_, 60));
    // Overrides the start date that Range has just set; the other three texts stay valid, so the
    // group or the start date is what fails.
    source->SetStartDateText(c.startDate);
    EXPECT_FALSE(source->Query(u""));
    EXPECT_EQ(source->GetLastIndex(), -1);
    EXPECT_TRUE(log.Contains(c.logged)) << Utf16ToUtf8(log.Text());
    char16_t buffer[64];
    EXPECT_FALSE(source->MoveNext());
    EXPECT_EQ(source->GetRecordText(buffer, 63), 0);
  }
}

// Group 2 is kept in the trend database: the gateway reads the rows the trend engine stored.
class TrendGridSourceDatabaseTest : public TrendGridSourceTest {
 protected:
  // The base set-up comes first, as it makes the project, the tags and group 2. TRDBAdd must run
  // before the file is opened because it creates the table; the sample it stores is then deleted,
  // leaving known rows. The table's first column holds the group counted from 0, so 1 stands for
  // group 2. Speed is 50 + i at 10 * i seconds.
  void SetUp() override {
    TrendGridSourceTest::SetUp();
    WriteFileText(configFolder() / "DatabaseDefaults.xml",
                  "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<DatabaseDefaults>\r\n"
                  "  <Primary Provider=\"SQLite\" Database=\"TrendHistory.db\" Table=\"TrendSamples\"/>\r\n"
                  "  <Options First=\"0\" Second=\"1\"/>\r\n</DatabaseDefaults>\r\n");
    // The table as the trend engine makes it, then samples every 10 s.
    CVWriteDouble(Key(u"Speed"), 1, -1);
    ASSERT_EQ(TRDBAdd(1), 1);
    SqliteFile file;
    ASSERT_TRUE(file.Open(projectFolder() / "Database" / "TrendHistory.db"));
    ASSERT_TRUE(file.Execute("DELETE FROM TrendSamples"));
    for (int i = 0; i < 10; ++i) {
      ASSERT_TRUE(file.Execute("INSERT INTO TrendSamples VALUES (1, ?1, 'Speed', ?2, NULL)",
                               {static_cast<std::int64_t>(Plus(first_, 10 * i).ticks), 50.0 + i}));
      // Another group's rows at the same times stay out.
      ASSERT_TRUE(file.Execute("INSERT INTO TrendSamples VALUES (0, ?1, 'Speed', ?2, NULL)",
                               {static_cast<std::int64_t>(Plus(first_, 10 * i).ticks), -1.0}));
    }
  }
};

TEST_F(TrendGridSourceDatabaseTest, QueriesAndSeeksThroughTheGateway) {
  auto source = Source(u"2", {u"Time", u"Speed"});
  Range(*source, Plus(first_, 20), Plus(first_, 50));
  ASSERT_TRUE(source->Query(u""));
  EXPECT_TRUE(source->IsDatabaseSource());
  EXPECT_FALSE(source->IsOptionCleared());
  EXPECT_EQ(Walk(*source, first_), (std::vector<std::vector<double>>{{20, 52}, {30, 53}, {40, 54}, {50, 55}}));
  // The changed flag takes effect with the next Query: the record at 20 s drops out and 30 s comes
  // first.
  source->m_bExclusiveStart = true;
  ASSERT_TRUE(source->Query(u""));
  EXPECT_EQ(Walk(*source, first_).front(), (std::vector<double>{30, 53}));
  // The walk has run to the end, so the cursor must go back before a record can be read as text.
  // Here the time has the database's format and the value has no trailing zeros, unlike the
  // engine's %f text.
  ASSERT_TRUE(source->MoveFirst());
  EXPECT_EQ(Record(*source), FormatDbTime(Plus(first_, 30)) + u"\t53");
  struct Case {
    const char* name;
    bool after;
    std::int64_t at;
    std::optional<double> found;
  };
  // On the database the flag does not let a record at the given time count: from 30 s the seeks go
  // to 40 and 20 although it is true. After the last record there is no fall-back to current
  // values either.
  for (const Case& c : {Case{"after", true, 25, 30}, Case{"after, on a record", true, 30, 40},
                        Case{"before", false, 25, 20}, Case{"before, on a record", false, 30, 20},
                        Case{"before the first", false, 0, std::nullopt}, Case{"after the last", true, 90, std::nullopt}}) {
    SCOPED_TRACE(c.name);
    const std::u16string at = Text(Plus(first_, c.at));
    const bool found = c.after ? source->SeekAfter(0, at, true) : source->SeekBefore(0, at, true);
    ASSERT_EQ(found, c.found.has_value());
    if (found) {
      EXPECT_EQ(source->GetFieldDouble(1), 50 + *c.found / 10);
    }
  }
  // Value 50 belongs to the record at 0 s, which lies before the queried range of 20 to 50 s, so
  // seeks are not bound by the range.
  ASSERT_TRUE(source->SeekOldest());
  EXPECT_EQ(source->GetFieldDouble(1), 50);
  // The newest up to now (11:06:30): the record of 11:01:30.
  ASSERT_TRUE(source->SeekNewest());
  EXPECT_EQ(source->GetFieldDouble(1), 59);
  FileTime time;
  EXPECT_EQ(source->GetFieldTime(time, 0).ticks, Plus(first_, 90).ticks & ~0xF0ULL);
}

// The table and its rows remain in place, so the failing Query comes from the removed
// configuration files.
TEST_F(TrendGridSourceDatabaseTest, MissingWorksheetOrDefaultsFailTheOpen) {
  for (const char* missing : {"DatabaseDefaults.xml", "trend002.trd"}) {
    SCOPED_TRACE(missing);
    fs::remove(configFolder() / missing);
    test::CapturedLog log;
    auto source = Source(u"2", {u"Time", u"Speed"});
    Range(*source, first_, Plus(first_, 50));
    EXPECT_FALSE(source->Query(u""));
    EXPECT_FALSE(log.Lines().empty());
  }
}

TEST_F(TrendGridSourceTest, AnExternalHistorianGroupReadsTheStoreTheTrendEngineKeepsForIt) {
  WriteFileText(configFolder() / "trend003.trd", "Group\r\ntrend\r\n0\r\n0\r\n;\r\n");
  ASSERT_EQ(TRSetGroup(2, {2, kTrendExternalHistorian, 0, {Key(u"Flow"), Key(u"Pressure")}}), 1);
  // Without the store the group does not open.
  auto none = Source(u"3", {u"Time", u"Flow"});
  Range(*none, first_, Plus(first_, 60));
  EXPECT_FALSE(none->Query(u""));
  // The tags are written before TRXHAdd, which stores their current values under the given time.
  // Its second argument is the tag's place in the group counted from 0: 0 is Flow and 1 is
  // Pressure.
  for (int i = 0; i < 4; ++i) {
    CVWriteDouble(Key(u"Flow"), 10.0 + i, -1);
    CVWriteDouble(Key(u"Pressure"), 20.0 + i, -1);
    const FileTime at = Plus(first_, 10 * i);
    ASSERT_EQ(TRXHAdd(2, 0, at.LowDateTime(), at.HighDateTime()), 1);
    ASSERT_EQ(TRXHAdd(2, 1, at.LowDateTime(), at.HighDateTime()), 1);
  }
  auto source = Source(u"3", {u"Time", u"Flow"});
  Range(*source, Plus(first_, 10), Plus(first_, 20));
  ASSERT_TRUE(source->Query(u""));
  EXPECT_TRUE(source->IsAggregated());
  // Records of the group's column tags only: (time, value, quality, column).
  std::vector<std::vector<double>> rows;
  // Fields are read by position because a record has four of them here, more than the two columns
  // the source was given. The Pressure samples at the same times stay out, as the source has no
  // column for that tag.
  do {
    rows.push_back({SecondsAfter(first_, Time(*source)), source->GetFieldDouble(1), source->GetFieldDouble(3)});
  } while (source->MoveNext());
  EXPECT_EQ(rows, (std::vector<std::vector<double>>{{10, 11, 1}, {20, 12, 1}}));
  EXPECT_FALSE(source->SeekAfter(0, Text(first_), true)) << "a historian group does not seek";
}

}  // namespace
}  // namespace zorvik
