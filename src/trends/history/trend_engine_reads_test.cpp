// The trend engine's reads over day files written by the trend task's writers: records in the
// tag map's order across days whose files list their tags differently, the capacity, seek
// reads, batches and damaged files.
#include "trends/history/trend_engine_reads.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/corelib/corelib_project.h"
#include "platform/corelib/corelib_test_fixture.h"
#include "platform/win/clock.h"
#include "testing/captured_log.h"
#include "testing/time_zone_fixture.h"
#include "trends/history/history_day_files.h"
#include "trends/history/history_test_files.h"

namespace zorvik {
namespace {

namespace fs = std::filesystem;

class TrendEngineReadsTest : public CoreLibProjectTest {
 protected:
  // Now is 15 June 2024, 12:00 UTC, in the zone UTC. Group 1 has hourly records on 13 June
  // (tags A, B) and on 14 June (tags B, C, A).
  void SetUp() override {
    // The zone is saved first because the day files are named by local date: under another zone,
    // records near midnight would belong to another day's file.
    if (const char* zone = std::getenv("TZ")) savedZone_ = zone;
    setenv("TZ", TimeZoneFixture::kUtc, 1);
    tzset();
    CoreLibProjectTest::SetUp();
    fs::create_directories(hst());
    std::vector<test::HistoryRecord> first;
    std::vector<test::HistoryRecord> second;
    for (int hour = 0; hour < 24; ++hour) {
      // The values tell tag and hour: at 22:00 on 13 June A is 22 and B is 122; at 01:00 on 14
      // June B is 201, C is 301 and A is 1. They are whole numbers, so version 2's floats hold
      // them exactly.
      first.push_back({At(2024, 6, 13, hour), {1.0 * hour, 100.0 + hour}});
      second.push_back({At(2024, 6, 14, hour), {200.0 + hour, 300.0 + hour, 1.0 * hour}});
    }
    ASSERT_TRUE(test::AppendDayFileV2(DayFile(hst(), 13), {u"A", u"B"}, first));
    ASSERT_TRUE(test::AppendDayFileV2(DayFile(hst(), 14), {u"B", u"C", u"A"}, second));
  }
  void TearDown() override {
    CoreLibProjectTest::TearDown();
    // A zone that was not set before is removed again, not left as an empty value, and tzset makes
    // the C library take up the change.
    if (savedZone_)
      setenv("TZ", savedZone_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  fs::path hst() const { return projectFolder() / "Hst"; }
  static fs::path DayFile(const fs::path& folder, int day) {
    // Group 1 on 13 June gives 01240613.hst.
    return folder / Utf16ToUtf8(HistoryDayFileName(1, {2024, 6, day}));
  }

  // Reads into `capacity` records of three values each: (hour of the day, values...).
  static std::vector<std::vector<double>> Read(FileTime start, FileTime end, int capacity, bool seek,
                                               const TrendTagIndex& tags, std::u16string_view batch = {}) {
    // The -1 filling shows up in the rows if a read leaves a value unset.
    std::vector<double> values(static_cast<std::size_t>(capacity) * 3, -1);
    std::vector<TrendSampleRecord> records(static_cast<std::size_t>(capacity));
    // All records share one array, three values apart: record 2 starts at element 6.
    for (int i = 0; i < capacity; ++i) records[static_cast<std::size_t>(i)].values = values.data() + 3 * i;
    // Both counts start at -1, so the checks below fail if the call does not set them.
    int count = -1;
    int available = -1;
    const int read = batch.empty() ? TRGetRegisters2(records.data(), count, 1, {start, end}, 0, 1.0, capacity, u"",
                                                     available, 3, seek ? 1 : 0, tags)
                                   : TRGetBatchRegisters(records.data(), count, 1, {start, end}, 0, 1.0, capacity,
                                                         batch, available, 3, seek ? 1 : 0, tags);
    // Holds for each read made through this helper: a nonzero result and at least one record go
    // together.
    EXPECT_EQ(read != 0, count > 0);
    EXPECT_EQ(count, available);
    std::vector<std::vector<double>> rows;
    for (int i = 0; i < count; ++i) {
      const TrendSampleRecord& record = records[static_cast<std::size_t>(i)];
      SystemTime fields;
      FileTimeToSystemTime(record.time, fields);
      // Day and hour make one key: 13 June, 22:00 is 1322. Minutes are dropped, which is enough
      // for hourly records.
      rows.push_back({fields.wDay * 100.0 + fields.wHour, record.values[0], record.values[1], record.values[2]});
    }
    return rows;
  }

  // The clock must be declared before the scope that uses it, as members are built in this order
  // and destroyed in reverse.
  ManualClock clock_{0, *FileTimeToTimePoint(At(2024, 6, 15, 12))};
  ScopedClock scopedClock_{clock_};

 private:
  std::optional<std::string> savedZone_;
};

TEST_F(TrendEngineReadsTest, RecordsFollowTheTagMapAcrossFilesThatOrderTheirTagsDifferently) {
  TrendTagIndex names;
  // The range touches both files, but the names come from the first, 13 June, so C is missing from
  // the map.
  EXPECT_EQ(TRGetTrendFileInfo2(1, {At(2024, 6, 13, 22), At(2024, 6, 14, 1)}, u"", names), 2);
  EXPECT_EQ(names, (TrendTagIndex{{u"A", 0}, {u"B", 1}}));
  // Value 0 is A, 1 is B, 2 a name that no file has.
  const TrendTagIndex tags{{u"a", 0}, {u"B", 1}, {u"Nowhere", 2}};
  // On 14 June A has moved from column 0 to column 2 and B from 1 to 0. Columns kept from the day
  // before would put 200 in A's place in the row for 1400.
  EXPECT_EQ(Read(At(2024, 6, 13, 22), At(2024, 6, 14, 1), 10, false, tags),
            (std::vector<std::vector<double>>{{1322, 22, 122, 0}, {1323, 23, 123, 0}, {1400, 0, 200, 0}, {1401, 1, 201, 0}}));
  // The capacity bounds the records.
  EXPECT_EQ(Read(At(2024, 6, 13, 22), At(2024, 6, 14, 1), 2, false, tags).size(), 2u);
  // A seek read starts at the last record at or before the time, whatever the end.
  EXPECT_EQ(Read(At(2024, 6, 14, 0, 30), FileTime{}, 2, true, tags),
            (std::vector<std::vector<double>>{{1400, 0, 200, 0}, {1401, 1, 201, 0}}));
  // A record exactly at the start counts as "at or before", so the read gives 01:00 and not 00:00.
  EXPECT_EQ(Read(At(2024, 6, 14, 1), FileTime{}, 1, true, tags), (std::vector<std::vector<double>>{{1401, 1, 201, 0}}));
  EXPECT_TRUE(Read(At(2024, 6, 16), At(2024, 6, 17), 5, false, tags).empty());
}

TEST_F(TrendEngineReadsTest, BatchesAreNamesInTheHistoryFolder) {
  fs::create_directories(hst() / "Lot1");
  ASSERT_TRUE(test::AppendDayFileV2(DayFile(hst() / "Lot1", 13), {u"A"}, {{At(2024, 6, 13, 5), {55}}}));
  ASSERT_TRUE(test::AppendDayFileV2(hst() / "Single.hst", {u"B"}, {{At(2024, 6, 13, 6), {66}}}));
  const TrendTagIndex tags{{u"A", 0}, {u"B", 1}};
  // The group's own file has A = 5 at 05:00 on this day, so 55 can only come from the batch
  // folder.
  EXPECT_EQ(Read(At(2024, 6, 13), At(2024, 6, 14), 5, false, tags, u"Lot1"),
            (std::vector<std::vector<double>>{{1305, 55, 0, 0}}));
  // The single file lists B alone; B still lands at index 1 and A is 0.
  EXPECT_EQ(Read(At(2024, 6, 13), At(2024, 6, 14), 5, false, tags, u"Single.hst"),
            (std::vector<std::vector<double>>{{1306, 0, 66, 0}}));
  test::CapturedLog log;
  // Each text breaks a rule of IsPlainBatchName: the bare "..", a slash, a colon or a backslash.
  for (const char16_t* batch : {u"..", u"../Hst", u"Lot1/..", u"C:x", u"\\Lot1"}) {
    SCOPED_TRACE(Utf16ToUtf8(batch));
    EXPECT_FALSE(IsPlainBatchName(batch));
    EXPECT_TRUE(Read(At(2024, 6, 13), At(2024, 6, 14), 5, false, tags, batch).empty());
    EXPECT_TRUE(log.Has({u"is not a name in the history folder", batch}));
  }
  int count = -1;
  int available = -1;
  TrendSampleRecord record;
  // The buffer, the capacity of 1 and the group are all valid, so the empty batch name is what
  // makes the read fail.
  EXPECT_EQ(TRGetBatchRegisters(&record, count, 1, {At(2024, 6, 13), At(2024, 6, 14)}, 0, 1, 1, u"", available, 0, 0,
                                tags),
            0);
  EXPECT_TRUE(log.Contains(u"names no batch"));
}

TEST_F(TrendEngineReadsTest, ADamagedDayFileIsReported) {
  // Group 2 has no other files, so the name read finds nothing, near the range or in it, and goes
  // on to the damage report.
  WriteFileText(hst() / Utf16ToUtf8(HistoryDayFileName(2, {2024, 6, 12})), "this is no history file");
  test::CapturedLog log;
  TrendTagIndex names;
  // Both times fall on 12 June, so a single path is checked.
  EXPECT_EQ(TRGetTrendFileInfo2(2, {At(2024, 6, 12, 1), At(2024, 6, 12, 2)}, u"", names), 0);
  EXPECT_TRUE(log.Has({u"is damaged", u"02240612.hst"}));
  // Group 1 has a readable file on both days, so nothing is reported.
  EXPECT_FALSE(ReportDamagedDayFiles(1, {At(2024, 6, 13, 1), At(2024, 6, 14, 2)}, u""));
}

}  // namespace
}  // namespace zorvik
