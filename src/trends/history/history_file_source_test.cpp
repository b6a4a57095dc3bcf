// The history-file source over day files written by the trend task's writers: windows inside a
// day and across days, months and years, both directions, the edge records before the start
// and after the end, clamping, the current record's columns, bad input, and reading while a
// writer appends.
#include "trends/history/history_file_source.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <optional>
#include <random>
#include <thread>

#include "platform/corelib/corelib_project.h"
#include "platform/corelib/corelib_test_fixture.h"
#include "platform/win/clock.h"
#include "testing/captured_log.h"
#include "testing/time_zone_fixture.h"
#include "trends/history/history_test_files.h"

namespace zorvik {
namespace {

namespace fs = std::filesystem;
using test::HistoryRecord;

// Column order is fixed by this list: Rec puts its value in column 0 and ten times that in column
// 1, so a swapped or shifted column shows up in the values.
const std::vector<std::u16string> kNames = {u"Level[1]", u"Temp"};

// A record of the two tags: value, value * 10.
HistoryRecord Rec(FileTime time, double value) { return {time, {value, value * 10}}; }

// Hourly records of a UTC day: the hours given, each with its hour as value.
std::vector<HistoryRecord> Hours(int year, int month, int day, std::initializer_list<int> hours) {
  std::vector<HistoryRecord> records;
  for (const int hour : hours) records.push_back(Rec(At(year, month, day, hour), hour));
  return records;
}

std::vector<HistoryRecord> AllHours(int year, int month, int day) {
  std::vector<HistoryRecord> records;
  // Hours run from 0 to 23 and each doubles as the record's value, so a delivered 11 can only be
  // the 11:00 record of its day.
  for (int hour = 0; hour < 24; ++hour) records.push_back(Rec(At(year, month, day, hour), hour));
  return records;
}

// A delivered record: its time and the value of column 0.
struct Delivered {
  FileTime time;
  double value;
  // The defaulted comparison is exact, also for the double. That holds because the tests store
  // only small whole numbers or halves, which survive being stored as float.
  friend bool operator==(const Delivered&, const Delivered&) = default;
};

// GoogleTest finds this overload by argument-dependent lookup and uses it when two record lists
// differ. Seconds are left out, so records less than a minute apart can print alike.
void PrintTo(const Delivered& record, std::ostream* out) {
  SystemTime fields;
  FileTimeToSystemTime(record.time, fields);
  *out << fields.wYear << "-" << fields.wMonth << "-" << fields.wDay << " " << fields.wHour << ":" << fields.wMinute
       << " = " << record.value;
}

// Gives each test a fixed clock, a fixed time zone and a Hst folder in the project. Day writes the
// files, GroupSource makes a source over them and ReadAll turns one query into a list to compare.
class HistoryFileSourceTest : public CoreLibProjectTest {
 public:
  // Now is 15 June 2024, 12:00 UTC; the zone is UTC unless a test says otherwise.
  void SetUp() override {
    // The old zone is copied into a string first, because the pointer from getenv may no longer be
    // valid after setenv.
    if (const char* zone = std::getenv("TZ")) savedZone_ = zone;
    setenv("TZ", TimeZoneFixture::kUtc, 1);
    // The C library keeps its own parsed copy of the zone, so each change of TZ is followed by
    // tzset.
    tzset();
    CoreLibProjectTest::SetUp();
    // Comes after the base SetUp because hst() is built on the base fixture's project folder.
    fs::create_directories(hst());
  }
  void TearDown() override {
    CoreLibProjectTest::TearDown();
    // An unset TZ and an empty one mean different things to the C library, so a variable that was
    // absent is removed again rather than set to nothing.
    if (savedZone_)
      setenv("TZ", savedZone_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  fs::path hst() const { return projectFolder() / "Hst"; }
  // The name is the group in hex followed by two digits each of year, month and day: group 1 on 5
  // March 2024 gives 01240305.hst.
  fs::path DayFile(int group, int year, int month, int day) const {
    return hst() / Utf16ToUtf8(HistoryDayFileName(group, {year, month, day}));
  }
  void Day(int year, int month, int day, const std::vector<HistoryRecord>& records, int group = 1) const {
    // A failed ASSERT leaves only this helper. The test itself runs on and fails again at its own
    // comparison.
    ASSERT_TRUE(test::AppendDayFileV2(DayFile(group, year, month, day), kNames, records));
  }
  static std::vector<Delivered> ReadAll(CHistoryFileSource& source, FileTime start, FileTime end, int flags) {
    std::vector<Delivered> records;
    // A query that finds nothing and one that fails both come back as an empty list.
    if (!source.Query(start, end, flags)) return records;
    // Query already stands on the first record, so it is read before the first MoveNext. A while
    // loop on MoveNext would lose it.
    do {
      FileTime time;
      source.GetRecordTime(time);
      records.push_back({time, source.GetValue(0)});
    } while (records.size() < 1000 && source.MoveNext());
    // At most 1000 records are collected, so a source that never ends fails the comparison instead
    // of hanging the test.
    return records;
  }
  std::unique_ptr<CHistoryFileSource> GroupSource(int group = 1) const {
    // The source can be neither copied nor moved, so a named local one could not be returned by
    // value.
    auto source = std::make_unique<CHistoryFileSource>();
    // EXPECT is used because ASSERT needs a function that returns void.
    EXPECT_TRUE(source->SetFolder(APGetAppHstPath()));
    source->SetGroup(group);
    return source;
  }

  // Must be declared before scopedClock_, which refers to it: members are built in this order and
  // destroyed in reverse. Both exist before SetUp runs, so sources built in a test see this time.
  ManualClock clock_{0, *FileTimeToTimePoint(At(2024, 6, 15, 12))};
  ScopedClock scopedClock_{clock_};

 private:
  // Empty when TZ was not set before the test.
  std::optional<std::string> savedZone_;
};

Delivered D(FileTime time, double value) { return {time, value}; }

TEST_F(HistoryFileSourceTest, WindowsAcrossDaysMonthsAndYearsInBothDirections) {
  // One row of the table. A start later than the end asks for descending order, a zero time means
  // "not given", and an empty expected list means that Query must return false.
  struct Case {
    const char* what;
    // The rows call the fixture's helpers through a base reference from inside the derived test
    // class, which protected members would not allow. The helpers are therefore public.
    std::function<void(const HistoryFileSourceTest&)> files;
    FileTime start;
    FileTime end;
    int flags;
    std::vector<Delivered> expected;
    // Whether the first delivered record is the one before the start. It stays false where flag
    // bit 0 is set but no earlier record exists.
    bool beforeStartFirst = false;
  };
  const Case cases[] = {
      {"a window inside one day opens that day's file",
       [](const auto& t) { t.Day(2024, 3, 5, AllHours(2024, 3, 5)); }, At(2024, 3, 5, 10), At(2024, 3, 5, 12), 0,
       {D(At(2024, 3, 5, 10), 10), D(At(2024, 3, 5, 11), 11), D(At(2024, 3, 5, 12), 12)}},
      {"the previous day's file when its records reach the start",
       [](const auto& t) {
         // The file of the 4th runs on past midnight and holds 01:00 and 02:00 of the 5th. Opening
         // only the file of the start's own day would lose both; 22:00 lies before the window and
         // must not appear.
         t.Day(2024, 3, 4, {Rec(At(2024, 3, 4, 22), 22), Rec(At(2024, 3, 5, 1), 1), Rec(At(2024, 3, 5, 2), 2)});
         t.Day(2024, 3, 5, Hours(2024, 3, 5, {3, 4}));
       },
       At(2024, 3, 5, 0, 30), At(2024, 3, 5, 3, 30), 0,
       {D(At(2024, 3, 5, 1), 1), D(At(2024, 3, 5, 2), 2), D(At(2024, 3, 5, 3), 3)}},
      {"a two-month gap is crossed by month steps",
       [](const auto& t) {
         // From 10 January to 20 March is 70 days, more than the 41 single days searched, so the
         // second file is reached only through the month masks.
         t.Day(2024, 1, 10, Hours(2024, 1, 10, {10}));
         t.Day(2024, 3, 20, Hours(2024, 3, 20, {11}));
       },
       At(2024, 1, 10, 9), At(2024, 3, 21), 0, {D(At(2024, 1, 10, 10), 10), D(At(2024, 3, 20, 11), 11)}},
      {"a gap of years is crossed by year steps",
       [](const auto& t) {
         // The gap is 51 months, past both the 41 single days and the 16 month steps, so only the
         // year masks can bridge it.
         t.Day(2019, 5, 1, Hours(2019, 5, 1, {5}));
         t.Day(2023, 8, 1, Hours(2023, 8, 1, {8}));
       },
       At(2019, 5, 1), At(2023, 12, 31), 0, {D(At(2019, 5, 1, 5), 5), D(At(2023, 8, 1, 8), 8)}},
      {"years backwards, descending",
       [](const auto& t) {
         t.Day(2019, 5, 1, Hours(2019, 5, 1, {5}));
         t.Day(2023, 8, 1, Hours(2023, 8, 1, {8}));
       },
       At(2023, 12, 31), At(2019, 5, 1), 0, {D(At(2023, 8, 1, 8), 8), D(At(2019, 5, 1, 5), 5)}},
      {"several records at the start's time: the first of them first",
       [](const auto& t) {
         // Three records share 11:00 and differ only in value. The query must begin at value 1; a
         // search that stops at any match could land on 2 or 3.
         t.Day(2024, 3, 5, {Rec(At(2024, 3, 5, 10), 0), Rec(At(2024, 3, 5, 11), 1), Rec(At(2024, 3, 5, 11), 2),
                            Rec(At(2024, 3, 5, 11), 3), Rec(At(2024, 3, 5, 12), 4)});
       },
       At(2024, 3, 5, 11), At(2024, 3, 5, 12), 0,
       {D(At(2024, 3, 5, 11), 1), D(At(2024, 3, 5, 11), 2), D(At(2024, 3, 5, 11), 3), D(At(2024, 3, 5, 12), 4)}},
      {"flag bit 0 with no earlier record anywhere: the first record at or after the start",
       [](const auto& t) { t.Day(2024, 3, 5, Hours(2024, 3, 5, {10, 11})); }, At(2024, 3, 5, 9), At(2024, 3, 5, 10, 30),
       1, {D(At(2024, 3, 5, 10), 10)}},
      {"flag bit 0 takes the last record of an earlier file, then goes on",
       [](const auto& t) {
         // The earlier file lies four days back. Only its last record, 23:00, is delivered before
         // the walk returns to the 5th; 22:00 would be one too many.
         t.Day(2024, 3, 1, Hours(2024, 3, 1, {22, 23}));
         t.Day(2024, 3, 5, Hours(2024, 3, 5, {10, 11}));
       },
       At(2024, 3, 5, 9), At(2024, 3, 5, 10, 30), 1, {D(At(2024, 3, 1, 23), 23), D(At(2024, 3, 5, 10), 10)}, true},
      {"flag bit 0 takes the record before the start in the same file",
       [](const auto& t) { t.Day(2024, 3, 5, Hours(2024, 3, 5, {8, 9, 10, 11})); }, At(2024, 3, 5, 9, 30),
       At(2024, 3, 5, 10, 30), 1, {D(At(2024, 3, 5, 9), 9), D(At(2024, 3, 5, 10), 10)}, true},
      {"flag bit 1 delivers exactly one record past the end, from the start's own file",
       [](const auto& t) { t.Day(2024, 3, 5, Hours(2024, 3, 5, {10, 11, 12, 13})); }, At(2024, 3, 5, 10, 30),
       At(2024, 3, 5, 11, 30), 2, {D(At(2024, 3, 5, 11), 11), D(At(2024, 3, 5, 12), 12)}},
      {"flag bit 1 across into the next day",
       [](const auto& t) {
         // The end falls on the 6th, which has no file, so the one extra record comes from the
         // 7th. 02:00 shows that a second one is not delivered.
         t.Day(2024, 3, 5, Hours(2024, 3, 5, {22, 23}));
         t.Day(2024, 3, 7, Hours(2024, 3, 7, {1, 2}));
       },
       At(2024, 3, 5, 23), At(2024, 3, 6), 2, {D(At(2024, 3, 5, 23), 23), D(At(2024, 3, 7, 1), 1)}},
      {"descending inside a day", [](const auto& t) { t.Day(2024, 3, 5, AllHours(2024, 3, 5)); }, At(2024, 3, 5, 12),
       At(2024, 3, 5, 10), 0, {D(At(2024, 3, 5, 12), 12), D(At(2024, 3, 5, 11), 11), D(At(2024, 3, 5, 10), 10)}},
      {"descending across days",
       [](const auto& t) {
         t.Day(2024, 3, 4, AllHours(2024, 3, 4));
         t.Day(2024, 3, 5, AllHours(2024, 3, 5));
       },
       At(2024, 3, 5, 1), At(2024, 3, 4, 22), 0,
       {D(At(2024, 3, 5, 1), 1), D(At(2024, 3, 5, 0), 0), D(At(2024, 3, 4, 23), 23), D(At(2024, 3, 4, 22), 22)}},
      {"a window given by its end only runs down from it",
       [](const auto& t) {
         // With no start the end takes its place and reading runs down to the lower bound. 02:00
         // lies above 01:30 and is left out.
         t.Day(2024, 3, 4, Hours(2024, 3, 4, {22, 23}));
         t.Day(2024, 3, 5, Hours(2024, 3, 5, {0, 1, 2}));
       },
       FileTime{}, At(2024, 3, 5, 1, 30), 0,
       {D(At(2024, 3, 5, 1), 1), D(At(2024, 3, 5, 0), 0), D(At(2024, 3, 4, 23), 23), D(At(2024, 3, 4, 22), 22)}},
      {"a start without an end reads on to the last record",
       [](const auto& t) {
         // The second file is 35 days later, still within the single-day steps.
         t.Day(2024, 3, 5, Hours(2024, 3, 5, {22, 23}));
         t.Day(2024, 4, 9, Hours(2024, 4, 9, {1}));
       },
       At(2024, 3, 5, 23), FileTime{}, 0, {D(At(2024, 3, 5, 23), 23), D(At(2024, 4, 9, 1), 1)}},
      {"a damaged day file in the middle of the window is skipped",
       [](const auto& t) {
         t.Day(2024, 3, 4, Hours(2024, 3, 4, {23}));
         // These bytes make no readable history file. The walk must go on to the 6th instead of
         // ending the query here.
         test::WriteFileText(t.DayFile(1, 2024, 3, 5), std::string(700, '\x02'));
         t.Day(2024, 3, 6, Hours(2024, 3, 6, {1}));
       },
       At(2024, 3, 4), At(2024, 3, 7), 0, {D(At(2024, 3, 4, 23), 23), D(At(2024, 3, 6, 1), 1)}},
      {"another group's files are not read",
       [](const auto& t) {
         // Both groups have a file for the same day, told apart only by the name's prefix. A 10 in
         // the result would come from group 2.
         t.Day(2024, 3, 5, Hours(2024, 3, 5, {10}), 2);
         t.Day(2024, 3, 5, Hours(2024, 3, 5, {11}), 1);
       },
       At(2024, 3, 5), At(2024, 3, 6), 0, {D(At(2024, 3, 5, 11), 11)}},
      {"version-3 files of managed history read alike",
       [](const auto& t) {
         // An ASSERT inside a lambda returns from the lambda only, and it compiles here because
         // the lambda returns nothing.
         ASSERT_TRUE(test::AppendDayFileV3(t.DayFile(1, 2024, 3, 5), kNames, Hours(2024, 3, 5, {10, 11})));
         ASSERT_TRUE(test::AppendDayFileV3(t.DayFile(1, 2024, 3, 6), kNames, Hours(2024, 3, 6, {9})));
       },
       At(2024, 3, 5, 10, 30), At(2024, 3, 7), 0, {D(At(2024, 3, 5, 11), 11), D(At(2024, 3, 6, 9), 9)}},
      {"both times zero", [](const auto& t) { t.Day(2024, 3, 5, AllHours(2024, 3, 5)); }, FileTime{}, FileTime{}, 0, {}},
      {"a window without records", [](const auto& t) { t.Day(2024, 3, 5, Hours(2024, 3, 5, {10})); },
       At(2024, 3, 5, 11), At(2024, 3, 5, 12), 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the files of the row before, which a day, month or year search could otherwise find.
    fs::remove_all(hst());
    fs::create_directories(hst());
    c.files(*this);
    auto source = GroupSource();
    // This first query checks the return value and the edge flag while the first record is
    // current. ReadAll then queries the same source again, which also shows that a used source
    // starts afresh.
    const bool ready = source->Query(c.start, c.end, c.flags);
    EXPECT_EQ(ready, !c.expected.empty());
    if (ready) {
      EXPECT_EQ(source->IsBeforeStart(), c.beforeStartFirst);
    }
    EXPECT_EQ(ReadAll(*source, c.start, c.end, c.flags), c.expected);
    EXPECT_FALSE(source->MoveNext()) << "nothing after the last";
    // Both rows with flag bit 1 end on a record past the end, and the source must still say so
    // after MoveNext has returned false.
    if ((c.flags & CHistoryFileSource::kFlagAfterEnd) != 0) {
      EXPECT_TRUE(source->IsAfterEnd());
    }
  }
}

TEST_F(HistoryFileSourceTest, DayFilesAreLocalDaysWhileRecordsAreUtc) {
  // Eleven hours east of UTC in March (daylight time): the local day of 5 March begins at
  // 13:00 UTC on the 4th.
  setenv("TZ", TimeZoneFixture::kAustraliaEast, 1);
  tzset();
  // In this zone 4 March runs from 13:00 UTC on the 3rd to 13:00 UTC on the 4th, so 20:00 UTC on
  // the 3rd belongs in the file of the 4th.
  Day(2024, 3, 4, {Rec(At(2024, 3, 3, 20), 1)});
  // 15:00 UTC on the 4th is already 02:00 local time on the 5th. A search by UTC day would look
  // for it in the wrong file.
  Day(2024, 3, 5, {Rec(At(2024, 3, 4, 15), 2), Rec(At(2024, 3, 5, 9), 3)});
  auto source = GroupSource();
  // The start is 23:00 local time on the 4th, so the walk begins at that day's file, whose only
  // record is too early, and goes on to the 5th.
  EXPECT_EQ(ReadAll(*source, At(2024, 3, 4, 12), At(2024, 3, 5, 12), 0),
            (std::vector<Delivered>{D(At(2024, 3, 4, 15), 2), D(At(2024, 3, 5, 9), 3)}));
  EXPECT_EQ(ReadAll(*source, At(2024, 3, 5, 12), At(2024, 3, 3), 0),
            (std::vector<Delivered>{D(At(2024, 3, 5, 9), 3), D(At(2024, 3, 4, 15), 2), D(At(2024, 3, 3, 20), 1)}));
}

TEST_F(HistoryFileSourceTest, TimesAreClampedToTheBoundsOfTheClock) {
  CHistoryFileSource source;
  EXPECT_EQ(source.LowerBound(), At(1980, 6, 15, 12));
  source.SetFolder(APGetAppHstPath());
  source.SetGroup(1);
  // Both times lie past the upper bound and fall onto the same instant. The bound moves to the
  // first of the month but keeps the clock's 12:00.
  source.Query(At(2040, 2, 3), At(2050, 1, 1), 0);
  EXPECT_EQ(source.WindowStart(), At(2034, 6, 1, 12)) << "the first of the month ten years on";
  EXPECT_EQ(source.WindowEnd(), At(2034, 6, 1, 12));
  // The start is raised to the lower bound, which is still before the end, so the direction stays
  // ascending.
  source.Query(At(1979, 12, 31), At(2024, 1, 1), 0);
  EXPECT_EQ(source.WindowStart(), At(1980, 6, 15, 12));
  EXPECT_FALSE(source.IsDescending());
  // A missing start makes the window descend: the end becomes the start, and the lower bound
  // becomes the end.
  source.Query(FileTime{}, At(2024, 1, 1), 0);
  EXPECT_EQ(source.WindowStart(), At(2024, 1, 1));
  EXPECT_EQ(source.WindowEnd(), At(1980, 6, 15, 12));
  EXPECT_TRUE(source.IsDescending());
  // The bounds follow the clock.
  clock_.SetWallTime(*FileTimeToTimePoint(At(2028, 2, 29, 8)));
  // A new source is needed, because the lower bound is set at construction and an existing one
  // keeps its old value.
  CHistoryFileSource later;
  EXPECT_EQ(later.LowerBound(), At(1980, 2, 29, 8));
  later.SetFolder(APGetAppHstPath());
  later.SetGroup(1);
  // Now is 29 February 2028, a date that 2038 does not have. Taking the first of the month gives 1
  // February 2038, which exists.
  later.Query(At(2100, 1, 1), FileTime{}, 0);
  EXPECT_EQ(later.WindowStart(), At(2038, 2, 1, 8));
}

TEST_F(HistoryFileSourceTest, TheCurrentRecordGivesItsColumnsByIndexAndName) {
  Day(2024, 3, 5, {Rec(At(2024, 3, 5, 10), 1.5), Rec(At(2024, 3, 5, 11), 2.5)});
  auto source = GroupSource();
  ASSERT_TRUE(source->Query(At(2024, 3, 5, 11), At(2024, 3, 5, 12), 0));
  std::vector<std::u16string> names;
  source->GetTagNames(names);
  // Names come back in upper case although the file was made with mixed case. GetColumnIndex
  // accepts either spelling.
  EXPECT_EQ(names, (std::vector<std::u16string>{u"LEVEL[1]", u"TEMP"}));
  EXPECT_EQ(source->GetTagCount(), 2);
  EXPECT_EQ(source->GetColumnIndex(u"Temp"), 1);
  EXPECT_EQ(source->GetColumnIndex(u"LEVEL[1]"), 0);
  EXPECT_EQ(source->GetColumnIndex(u"Flow"), -1);
  // Filled with 7 beforehand, so the zero expected in the third slot must have been written by
  // GetValues and not merely left there.
  double values[3] = {7, 7, 7};
  source->GetValues(values);
  EXPECT_EQ(values[0], 2.5);
  EXPECT_EQ(values[1], 25.0);
  EXPECT_EQ(values[2], 0.0) << "beyond the tag count";
  // -1 is what GetColumnIndex answers for an unknown name and 2 is the first index past the two
  // tags.
  for (const int column : {-1, 2, 1000}) EXPECT_EQ(source->GetValue(column), 0.0) << column;
  EXPECT_EQ(source->GetValue(source->GetColumnIndex(u"Flow")), 0.0) << "a name the file lacks";
  EXPECT_EQ(source->Reserved(), 0);
  // Running past the last record closes the file, so from here on a value of 0 means "no record",
  // not a stored zero.
  EXPECT_FALSE(source->MoveNext());
  EXPECT_EQ(source->GetValue(0), 0.0) << "closed after the last";
}

TEST_F(HistoryFileSourceTest, NamesAreMadeForTheCurrentDayAndMasksMatchWithoutCase) {
  auto source = GroupSource(300);
  // The query finds no file, yet it sets the current day to the start's day, which the names below
  // are made from. Group 300 appears as 12c, its hex form.
  ASSERT_TRUE(source->Query(At(2024, 3, 5, 10), At(2024, 3, 5, 11), 0) == false);
  const std::u16string folder = source->Folder();
  EXPECT_EQ(folder.back(), u'\\');
  EXPECT_EQ(source->MakeFileName(CHistoryFileSource::kNameDay), folder + u"12c240305.hst");
  EXPECT_EQ(source->MakeFileName(CHistoryFileSource::kNameMonthMask), folder + u"12c2403??.hst");
  EXPECT_EQ(source->MakeFileName(CHistoryFileSource::kNameYearMask), folder + u"12c24????.hst");
  // The file is for the 17th and written in upper case. The month and year masks must match it,
  // while the name for the 5th must not.
  test::WriteFileText(hst() / "12C240317.HST", "x");
  EXPECT_TRUE(source->FileExists(source->MakeFileName(CHistoryFileSource::kNameMonthMask)));
  EXPECT_TRUE(source->FileExists(source->MakeFileName(CHistoryFileSource::kNameYearMask)));
  EXPECT_FALSE(source->FileExists(source->MakeFileName(CHistoryFileSource::kNameDay)));
  fs::create_directories(hst() / "12c240305.hst");
  EXPECT_FALSE(source->FileExists(source->MakeFileName(CHistoryFileSource::kNameDay))) << "a folder is no file";
  EXPECT_FALSE(source->SetFolder(u""));
  // The path ends in two backslashes and is kept with one. The forward slashes inside it stay as
  // they are.
  EXPECT_TRUE(source->SetFolder(u"/x/y\\\\"));
  EXPECT_EQ(source->Folder(), u"/x/y\\");
}

TEST_F(HistoryFileSourceTest, ASingleFileIsReadOnlyInsideTheProjectFolder) {
  // Lies in the project but outside the history folder: a named file is limited by the project
  // folder, not by Hst.
  const fs::path batch = projectFolder() / "Batches" / "lot7.hst";
  fs::create_directories(batch.parent_path());
  ASSERT_TRUE(test::AppendDayFileV2(batch, kNames, Hours(2024, 3, 5, {10, 11, 12})));
  const fs::path outside = temp_.path() / "outside.hst";
  ASSERT_TRUE(test::AppendDayFileV2(outside, kNames, Hours(2024, 3, 5, {10})));
  CHistoryFileSource source;
  source.SetFolder(APGetAppHstPath());
  source.SetFileName(Wide(batch));
  EXPECT_TRUE(source.IsSingleFile());
  EXPECT_EQ(ReadAll(source, At(2024, 3, 5, 12), At(2024, 3, 5, 11), 0),
            (std::vector<Delivered>{D(At(2024, 3, 5, 12), 12), D(At(2024, 3, 5, 11), 11)}));
  EXPECT_FALSE(source.MoveNext()) << "no next day for a single file";
  EXPECT_EQ(ReadAll(source, At(2024, 3, 5, 11), FileTime{}, 0),
            (std::vector<Delivered>{D(At(2024, 3, 5, 11), 11), D(At(2024, 3, 5, 12), 12)}));

  test::CapturedLog log;
  // The second path begins with the project folder and then climbs out of it with two "..", so
  // comparing the text of the beginning alone would accept it.
  for (const std::u16string& path : {Wide(outside), Wide(projectFolder() / "Batches" / ".." / ".." / "outside.hst")}) {
    source.SetFileName(path);
    EXPECT_FALSE(source.Query(At(2024, 3, 5), At(2024, 3, 6), 0));
  }
  EXPECT_TRUE(log.Has({u"outside.hst", u"outside the project folder"}));
  // Choosing a group ends single-file mode.
  source.SetGroup(1);
  EXPECT_FALSE(source.IsSingleFile());
}

TEST_F(HistoryFileSourceTest, BadInputGivesNothingAndALogLine) {
  Day(2024, 3, 5, Hours(2024, 3, 5, {10}));
  test::CapturedLog log;
  auto source = GroupSource();
  // The folder is moved after the source has accepted it, so the missing folder has to be noticed
  // by the query itself.
  fs::rename(hst(), projectFolder() / "moved");
  EXPECT_FALSE(source->Query(At(2024, 3, 5), At(2024, 3, 6), 0));
  EXPECT_TRUE(log.Has({u"history folder", u"does not exist"}));
  fs::rename(projectFolder() / "moved", hst());
  // Neither a group nor a file name is set, so there is nothing to search and the query answers
  // false.
  CHistoryFileSource none;
  EXPECT_FALSE(none.Query(At(2024, 3, 5), At(2024, 3, 6), 0)) << "no group, no file";
  // A record torn by a writer's crash is not delivered.
  const fs::path file = DayFile(1, 2024, 3, 5);
  // Three bytes are less than one record. Only whole records count, so the single good record is
  // still delivered and the tail is ignored.
  test::WriteFileText(file, test::ReadFileText(file) + "\x01\x02\x03");
  EXPECT_EQ(ReadAll(*source, At(2024, 3, 5), At(2024, 3, 6), 0), (std::vector<Delivered>{D(At(2024, 3, 5, 10), 10)}));
}

// The start's position against a plain scan, over runs of equal times, both ways and with and
// without the record before the start.
TEST_F(HistoryFileSourceTest, TheStartIsFoundAsAPlainScanFindsIt) {
  // The fixed seed gives the same rounds on each run, so a failing round can be repeated.
  std::mt19937 generator(7);
  // The sum is signed because hour -1 is used too; it gives 23:00 on 29 February.
  const auto hourAt = [](std::int64_t hour) {
    return FileTime{static_cast<std::uint64_t>(static_cast<std::int64_t>(At(2024, 3, 1).ticks) +
                                               hour * 3600 * static_cast<std::int64_t>(kFileTimeTicksPerSecond))};
  };
  const fs::path file = projectFolder() / "scan.hst";
  for (int round = 0; round < 40; ++round) {
    fs::remove(file);
    std::vector<std::int64_t> hours;
    for (int hour = 0, count = 1 + static_cast<int>(generator() % 40); static_cast<int>(hours.size()) < count;) {
      // A step of 0 makes runs of equal times, 1 makes neighbours and 2 leaves an hour without a
      // record, so starts hit runs, single records and gaps.
      hour += static_cast<int>(generator() % 3);
      hours.push_back(hour);
    }
    std::vector<HistoryRecord> records;
    // The value is the record's index in the file, which tells records of equal time apart.
    for (std::size_t i = 0; i < hours.size(); ++i)
      records.push_back(Rec(hourAt(hours[i]), static_cast<double>(i)));
    ASSERT_TRUE(test::AppendDayFileV2(file, kNames, records));
    CHistoryFileSource source;
    source.SetFileName(Wide(file));
    // Runs from before the first record to one hour after the last, so starts outside the file are
    // covered at both ends.
    for (std::int64_t start = -1; start <= hours.back() + 1; ++start) {
      for (const bool descending : {false, true}) {
        for (const int flags : {0, 1}) {
          // The expected first record, by index, in reading order.
          std::vector<std::size_t> order(hours.size());
          // Maps the reading position to the file index. Descending over four records gives 3, 2,
          // 1, 0.
          for (std::size_t i = 0; i < order.size(); ++i) order[i] = descending ? hours.size() - 1 - i : i;
          // "Before" follows the reading direction: when descending, a later time comes before the
          // start.
          const auto before = [&](std::size_t i) { return descending ? hours[i] > start : hours[i] < start; };
          std::optional<std::size_t> expected;
          for (std::size_t k = 0; k < order.size() && !expected; ++k)
            if (!before(order[k])) expected = k;
          if (flags == 1) {
            // Takes the last record at or before the start, then steps back to the first of its
            // run in reading order. For ascending hours 1, 3, 3, 5 and start 4, last is 2 and
            // steps back to 1.
            std::optional<std::size_t> last;
            for (std::size_t k = 0; k < order.size(); ++k)
              if (hours[order[k]] == start || before(order[k])) last = k;
            if (last) {
              while (*last > 0 && hours[order[*last - 1]] == hours[order[*last]]) --*last;
              expected = last;
            } else {
              // Nothing lies at or before the start, so reading begins with the first record.
              expected = 0;
            }
          }
          const FileTime startTime = hourAt(start);
          // A zero end would read upwards, so descending needs a real time below all records.
          // Ascending leaves the end open.
          const FileTime end = descending ? At(2000, 1, 1) : FileTime{};
          SCOPED_TRACE(testing::Message() << "round " << round << " start " << start << " descending " << descending
                                          << " flags " << flags);
          // Without the flag, a start past the last record in reading order must make Query return
          // false. With it a record is always expected, because the file is never empty.
          ASSERT_EQ(source.Query(startTime, end, flags), expected.has_value());
          if (expected) {
            ASSERT_EQ(source.GetValue(0), static_cast<double>(order[*expected]));
          }
        }
      }
    }
  }
}

// Adds nothing to the fixture, but gives the threaded test a suite name of its own that a test
// filter can select.
class HistoryFileSourceConcurrency : public HistoryFileSourceTest {};

// The trend task appends while a reader walks the file: every record delivered is whole and
// in order, and each query sees at least what the one before saw.
TEST_F(HistoryFileSourceConcurrency, ReadersWalkADayFileWhileAWriterAppends) {
  constexpr int kRecords = 3000;
  const FileTime base = At(2024, 3, 5);
  const fs::path file = DayFile(1, 2024, 3, 5);
  // The file exists before either thread touches it, so the writer can open it and an early query
  // finds a file with no records.
  ASSERT_TRUE(CreateHistoryFile(file, kNames));
  std::atomic<bool> written{false};
  std::atomic<bool> failed{false};
  std::thread writer([&] {
    HistoryFileV2Writer appender;
    std::string error;
    const auto header = appender.Open(file, error) ? appender.ReadHeader(error) : std::nullopt;
    // Also watches failed, which the reader sets to stop the writer early.
    for (int i = 0; header && i < kRecords && !failed; ++i) {
      const float values[] = {static_cast<float>(i), static_cast<float>(i * 10)};
      // Record i has the time base + i seconds and the values i and 10 * i, so the reader can
      // check each one by itself. 30000 still fits a float exactly.
      if (!appender.Append(*header, static_cast<std::uint32_t>(FileTimeToTimeT(base) + i), values, error)) failed = true;
    }
    if (!header) failed = true;
    // Set on failure as well, otherwise the reader's loop would never end.
    written = true;
  });
  auto source = GroupSource();
  std::size_t seen = 0;
  bool done = false;
  bool wrong = false;
  while (!done && !wrong) {
    // Must be loaded before the query. Loaded afterwards, it could turn true between the two, and
    // the last pass would miss the final records.
    done = written.load();  // the read after the writer finished sees everything
    std::size_t count = 0;
    // False is normal until the first record is in the file; the count then stays 0. ReadAll is
    // not used here because it stops at 1000 records.
    if (source->Query(base, At(2024, 3, 6), 0)) {
      do {
        FileTime time;
        source->GetRecordTime(time);
        const auto second = static_cast<double>(FileTimeToTimeT(time) - FileTimeToTimeT(base));
        // In order, none skipped, and whole records only.
        wrong = second != static_cast<double>(count) || source->GetValue(0) != second ||
                source->GetValue(1) != second * 10;
        ++count;
      } while (!wrong && source->MoveNext());
    }
    // The file only grows, so a later query that delivers fewer records than the one before has
    // lost some.
    wrong = wrong || count < seen;
    seen = count;
  }
  // Has to come before join, which would otherwise wait for the writer to append all its remaining
  // records.
  if (wrong) failed = true;  // stops the writer
  writer.join();
  EXPECT_FALSE(wrong) << "record " << seen;
  EXPECT_FALSE(failed.load());
  // seen holds the count of the last pass, which began after the writer had finished, so it must
  // be the full number.
  EXPECT_EQ(seen, static_cast<std::size_t>(kRecords));
}

}  // namespace
}  // namespace zorvik
