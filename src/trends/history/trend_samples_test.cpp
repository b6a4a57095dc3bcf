// A tag's history samples from the day files of its trend group, or from one named file.
#include "trends/history/trend_samples.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/corelib/core_library.h"
#include "platform/corelib/corelib_tags.h"
#include "platform/corelib/corelib_test_fixture.h"
#include "platform/corelib/history_engine.h"
#include "platform/corelib/tag_list.h"
#include "platform/win/clock.h"
#include "testing/captured_log.h"
#include "testing/time_zone_fixture.h"
#include "trends/history/history_day_files.h"
#include "trends/history/history_test_files.h"

namespace zorvik {
namespace {

namespace fs = std::filesystem;

// The engine is handed Level alone, while the day file also holds Other. Other can thus be read
// from a named file, but not as a tag of the group.
class TrendSamplesTest : public CoreLibProjectTest {
 protected:
  // Now is 15 June 2024, 12:00 UTC, in the zone UTC. Group 1 records Level (the hour) and
  // Other (100 + the hour) hourly on 14 June.
  void SetUp() override {
    CoreLibProjectTest::SetUp();
    library_.LoadTagList(ParseTagList(u"Level Real history.group=1\nOther Real history.group=1\nPlain Real\n"));
    TagAddressKey level;
    ASSERT_NE(DBGetVar(level, u"Level"), 0);
    // Group index 0 here belongs to the day file written for group 1 below.
    ASSERT_EQ(TRSetGroup(0, TrendGroupDescription{0, 0, 0, {level}}), 1);
    fs::create_directories(projectFolder() / "Hst");
    std::vector<test::HistoryRecord> records;
    // Other comes first in the file, so Level is found only by its column name: the record of hour
    // 5 is {105, 5}.
    for (int hour = 0; hour < 24; ++hour) records.push_back({Hour(hour), {100.0 + hour, 1.0 * hour}});
    ASSERT_TRUE(test::AppendDayFileV2(projectFolder() / "Hst" / Utf16ToUtf8(HistoryDayFileName(1, {2024, 6, 14})),
                                      {u"Other", u"Level"}, records));
  }
  static FileTime Hour(int hour, int minute = 0) { return At(2024, 6, 14, hour, minute); }

  ScopedTimeZone zone_{TimeZoneFixture::kUtc};
  CoreLibrary library_;
  // Declared before scopedClock_, which refers to it and so has to be destroyed first.
  ManualClock clock_{0, *FileTimeToTimePoint(At(2024, 6, 15, 12))};
  ScopedClock scopedClock_{clock_};
};

TEST_F(TrendSamplesTest, SamplesStartAtTheRecordAtOrBeforeTheStartWithinSpanResolutionAndMaximum) {
  // A row may expect maximum + 1 values, as the record at or before the start comes on top. From
  // 20:00 a span of 7200 seconds ends at 22:00, and the record on that end still counts: 20, 21,
  // 22. With three hours of resolution and a maximum of 3, the four places go to hours 0, 3, 6 and
  // 9.
  const struct {
    const char* name;
    const char16_t* tag;
    FileTime start;
    std::uint32_t span;
    double resolution;
    std::uint32_t maximum;
    int result;
    std::vector<double> values;
  } cases[] = {
      {"between records", u"Level", Hour(5, 30), 0, 0, 3, 1, {5, 6, 7, 8}},
      {"on a record", u"level", Hour(5), 0, 0, 1, 1, {5, 6}},
      {"maximum 0", u"Level", Hour(5, 30), 0, 0, 0, 1, {5}},
      {"span of two hours", u"Level", Hour(20), 7200, 0, 10, 1, {20, 21, 22}},
      {"three-hour resolution", u"Level", Hour(0), 0, 10800, 3, 1, {0, 3, 6, 9}},
      {"before the first record", u"Level", FileTime{Hour(0).ticks - 1}, 0, 0, 1, 1, {0, 1}},
      {"after the last record", u"Level", At(2024, 6, 15), 0, 0, 5, 1, {23}},
      {"a day without records", u"Level", At(2024, 6, 10), 3600, 0, 5, 1, {}},
      {"not in the group handed over", u"Other", Hour(5), 0, 0, 1, 0, {}},
      {"no history", u"Plain", Hour(5), 0, 0, 1, 0, {}},
      {"no tag", u"Nothing", Hour(5), 0, 0, 1, 0, {}},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.name);
    std::vector<HistorySample> samples(entry.maximum + 1);
    // Neither 99 nor the 7 below is a result of any row: count has to be overwritten even on a
    // refusal, and `last` has to keep its 7 when no sample came.
    std::uint32_t count = 99;
    FileTime last{7};
    EXPECT_EQ(TRGetSamples2(samples.data(), count, entry.tag, entry.start, entry.span, entry.resolution,
                            entry.maximum, nullptr, last),
              entry.result);
    ASSERT_EQ(count, entry.values.size());
    std::vector<double> values;
    for (std::uint32_t i = 0; i < count; ++i) values.push_back(samples[i].value);
    EXPECT_EQ(values, entry.values);
    EXPECT_EQ(last, count > 0 ? samples[count - 1].time : FileTime{7});
  }
}

TEST_F(TrendSamplesTest, ANamedFileIsReadByColumnNameAndOnlyInsideTheProject) {
  const fs::path inside = projectFolder() / "Hst" / Utf16ToUtf8(HistoryDayFileName(1, {2024, 6, 14}));
  const fs::path outside = projectFolder().parent_path() / "outside.hst";
  // The outside file is a readable one with a Level column, so a refusal cannot come from a
  // missing file or column.
  ASSERT_TRUE(test::AppendDayFileV2(outside, {u"Level"}, {{Hour(1), {99}}}));
  std::vector<HistorySample> samples(3);
  std::uint32_t count = 0;
  FileTime last;
  // Other is no tag of a group handed over, but a column of the file.
  EXPECT_EQ(TRGetSamples2(samples.data(), count, u"Other", Hour(2), 0, 0, 2, Utf8ToUtf16(inside.string()).c_str(), last), 1);
  ASSERT_EQ(count, 3u);
  // The record at 2:00 itself leads, followed by those of 3:00 and 4:00, hence 102 first and
  // Hour(4) last.
  EXPECT_EQ(samples[0].value, 102);
  EXPECT_EQ(samples[2].time, Hour(4));
  test::CapturedLog log;
  // The second path starts with the project folder as text and leaves it only through its ".."
  // parts; the third is the folder itself. Each call also has to bring count back to 0.
  for (const fs::path& path : {outside, projectFolder() / "Hst" / ".." / ".." / "outside.hst", projectFolder()}) {
    SCOPED_TRACE(path.string());
    EXPECT_EQ(TRGetSamples2(samples.data(), count, u"Level", Hour(0), 0, 0, 2, Utf8ToUtf16(path.string()).c_str(), last), 0);
    EXPECT_EQ(count, 0u);
  }
  EXPECT_TRUE(log.Has({u"lies outside the project folder and is not read"}));
}

}  // namespace
}  // namespace zorvik
