/*
 * Checks the conversions between a 64-bit count of 100 ns ticks since 1601 and calendar fields,
 * time_t, system_clock time points and local readings, as well as the zone record that describes a
 * year's daylight rules. Fixed instants with known tick counts pin the UTC conversions, and the C
 * library's localtime_r and mktime serve as the reference for the local ones. Tests that depend on
 * a zone derive from TimeZoneFixture and call UseZone before they convert. The last two tests
 * compute their expected results on one thread, then let four threads ask together and count
 * mismatches per thread.
 */
#include "util/file_time.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "testing/time_zone_fixture.h"

namespace zorvik {
namespace {

using std::chrono::system_clock;

constexpr std::uint64_t kTicksPerSecond = kFileTimeTicksPerSecond;
// The Unix epoch in ticks: 11'644'473'600 seconds from 1601-01-01 to 1970-01-01, times 10'000'000
// ticks per second.
constexpr std::uint64_t kUnixEpoch = 116'444'736'000'000'000;

TEST(FileTime, HalvesCarryTheLowWordFirst) {
  const FileTime epoch{kUnixEpoch};
  EXPECT_EQ(epoch.LowDateTime(), 0xD53E8000u);
  EXPECT_EQ(epoch.HighDateTime(), 0x019DB1DEu);
  EXPECT_EQ(FileTime::FromParts(0xD53E8000u, 0x019DB1DEu), epoch);
  // A low word with its top bit set must widen without sign extension, or the high half would fill
  // with ones.
  EXPECT_EQ(FileTime::FromParts(0xFFFFFFFFu, 0).ticks, 0xFFFFFFFFull);
}

TEST(FileTime, SystemTimeRoundTrips) {
  struct Case {
    SystemTime fields;
    int dayOfWeek;
    std::uint64_t ticks;
  };
  // Each row gives the fields, the weekday (0 is Sunday) and the ticks. For 2025-07-01 12:00 the
  // ticks are the epoch plus 1'751'371'200 seconds times 10'000'000.
  const Case cases[] = {
      {Fields(1601, 1, 1), 1, 0},
      {Fields(1970, 1, 1), 4, kUnixEpoch},
      {Fields(2000, 2, 29, 12, 34, 56, 789), 2, 125'963'012'967'890'000},
      {Fields(2025, 7, 1, 12), 2, 133'958'448'000'000'000},
      {Fields(30828, 9, 14, 2, 48, 5, 477), 4, kMaxFileTime - 5'807},  // the last whole millisecond
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ticks);
    SystemTime expected = c.fields;
    // The weekday is stated apart from the fields, so the value computed from the ticks is
    // compared with a known one: 1970-01-01 gives 4, a Thursday.
    expected.wDayOfWeek = static_cast<std::uint16_t>(c.dayOfWeek);
    SystemTime back;
    ASSERT_TRUE(FileTimeToSystemTime(FileTime{c.ticks}, back));
    EXPECT_EQ(back, expected);
    // The two directions have different limits: ticks up to kMaxFileTime convert to fields in year
    // 30828, but fields are accepted only through year 30827. The last row is therefore checked
    // one way only.
    if (c.fields.wYear <= 30827) {
      FileTime ticks;
      ASSERT_TRUE(SystemTimeToFileTime(c.fields, ticks));
      EXPECT_EQ(ticks.ticks, c.ticks);
    }
  }
}

TEST(FileTime, ToSystemTimeDropsSubMillisecondsAndRejectsBeyondMaximum) {
  SystemTime fields;
  // A millisecond is 10'000 ticks, so 9'999 ticks past the epoch still read as millisecond 0.
  ASSERT_TRUE(FileTimeToSystemTime(FileTime{kUnixEpoch + 9'999}, fields));
  EXPECT_EQ(fields, (SystemTime{1970, 1, 4, 1, 0, 0, 0, 0}));
  ASSERT_TRUE(FileTimeToSystemTime(FileTime{kMaxFileTime}, fields));
  EXPECT_EQ(fields.wYear, 30828);
  // A failed conversion must leave its output as it was, so the fields of the last good call are
  // kept for comparison.
  const SystemTime untouched = fields;
  EXPECT_FALSE(FileTimeToSystemTime(FileTime{kMaxFileTime + 1}, fields));
  EXPECT_FALSE(FileTimeToSystemTime(FileTime{~0ull}, fields));
  EXPECT_EQ(fields, untouched);
}

TEST(FileTime, FromSystemTimeValidatesEveryField) {
  // One row per broken limit: years on both sides of the accepted span, then month, day, hour,
  // minute, second and millisecond just outside their ranges. 1900 divides by 100 but not by 400,
  // so it has no February 29.
  const SystemTime invalid[] = {
      Fields(1600, 12, 31, 23, 59, 59, 999), Fields(30828, 1, 1), Fields(2024, 0, 1),  Fields(2024, 13, 1),
      Fields(2024, 1, 0),  Fields(2024, 1, 32),  Fields(2024, 2, 30), Fields(2023, 2, 29), Fields(1900, 2, 29),
      Fields(2024, 4, 31), Fields(2024, 1, 1, 24), Fields(2024, 1, 1, 0, 60), Fields(2024, 1, 1, 0, 0, 60),
      Fields(2024, 1, 1, 0, 0, 0, 1000),
  };
  for (const SystemTime& fields : invalid) {
    SCOPED_TRACE(testing::Message() << fields.wYear << '-' << fields.wMonth << '-' << fields.wDay << ' '
                                    << fields.wHour << ':' << fields.wMinute << ':' << fields.wSecond << '.'
                                    << fields.wMilliseconds);
    // A recognisable starting value shows that a rejected input does not write the result.
    FileTime result{123};
    EXPECT_FALSE(SystemTimeToFileTime(fields, result));
    EXPECT_EQ(result.ticks, 123u);
  }
  // 2000 divides by 400 and so has a February 29, unlike 1900 above. The December 31 rows sit on
  // the last accepted millisecond of a year.
  const SystemTime valid[] = {Fields(2000, 2, 29), Fields(2024, 2, 29), Fields(30827, 12, 31, 23, 59, 59, 999),
                              Fields(2024, 12, 31, 23, 59, 59, 999)};
  for (SystemTime fields : valid) {
    fields.wDayOfWeek = 6;  // ignored on the way in, recomputed on the way out
    FileTime result;
    ASSERT_TRUE(SystemTimeToFileTime(fields, result));
    SystemTime back;
    ASSERT_TRUE(FileTimeToSystemTime(result, back));
    // The input weekday was deliberately arbitrary, so the computed one is copied over it before
    // the whole structures are compared.
    fields.wDayOfWeek = back.wDayOfWeek;
    EXPECT_EQ(back, fields);
  }
}

TEST(FileTime, TimeTConversionsRoundDownAndCheckRange) {
  EXPECT_EQ(FileTimeToTimeT(FileTime{kUnixEpoch}), 0);
  // 15'000'000 ticks are 1.5 seconds, which round down to 1.
  EXPECT_EQ(FileTimeToTimeT(FileTime{kUnixEpoch + 15'000'000}), 1);
  // One tick before the epoch belongs to second -1; division that truncates toward zero would give
  // 0.
  EXPECT_EQ(FileTimeToTimeT(FileTime{kUnixEpoch - 1}), -1);
  EXPECT_EQ(FileTimeToTimeT(FileTime{0}), -11'644'473'600);

  EXPECT_EQ(TimeTToFileTime(0), FileTime{kUnixEpoch});
  EXPECT_EQ(TimeTToFileTime(1'700'000'000), FileTime{kUnixEpoch + 1'700'000'000 * kTicksPerSecond});
  EXPECT_EQ(TimeTToFileTime(-11'644'473'600), FileTime{0});
  // One second before 1601 would need a negative tick count, so the result is empty.
  EXPECT_FALSE(TimeTToFileTime(-11'644'473'601));
  // The last whole second is derived from the maximum by rounding down, so it must convert back,
  // while one second more passes kMaxFileTime.
  const std::time_t last = FileTimeToTimeT(FileTime{kMaxFileTime});
  ASSERT_TRUE(TimeTToFileTime(last));
  EXPECT_LE(TimeTToFileTime(last)->ticks, kMaxFileTime);
  EXPECT_FALSE(TimeTToFileTime(last + 1));
}

TEST(FileTime, TimePointConversionsRoundDownAndCheckRange) {
  const system_clock::time_point unixEpoch{};
  EXPECT_EQ(FileTimeToTimePoint(FileTime{kUnixEpoch}), unixEpoch);
  EXPECT_EQ(FileTimeToTimePoint(FileTime{kUnixEpoch + 3}), unixEpoch + std::chrono::nanoseconds(300));
  // 150 ns is one and a half ticks and rounds down to one.
  EXPECT_EQ(TimePointToFileTime(unixEpoch + std::chrono::nanoseconds(150)), FileTime{kUnixEpoch + 1});
  // Before the epoch, rounding still goes toward the past: -50 ns is half a tick and becomes -1,
  // not 0.
  EXPECT_EQ(TimePointToFileTime(unixEpoch - std::chrono::nanoseconds(50)), FileTime{kUnixEpoch - 1});
  // Beyond the nanosecond clock's range on either side.
  EXPECT_FALSE(FileTimeToTimePoint(FileTime{0}));
  EXPECT_FALSE(FileTimeToTimePoint(FileTime{kMaxFileTime}));
  EXPECT_FALSE(FileTimeToTimePoint(FileTime{kMaxFileTime + 1}));
  // Going from ticks to a time point loses nothing, since a tick is a whole 100 ns, so a
  // present-day reading must return exactly.
  const FileTime now = GetSystemTimeAsFileTime();
  EXPECT_EQ(TimePointToFileTime(FileTimeToTimePoint(now).value()), now);
}

TEST(FileTime, CompareFileTimeOrdersByTicks) {
  struct Case {
    std::uint64_t a, b;
    int expected;
  };
  // The pairs around 0x1'0000'0000 fail if the low halves are compared before the high ones. The
  // ~0ull row fails if the ticks are compared as signed numbers, where it would be -1 and sort
  // below 0.
  const Case cases[] = {{0, 0, 0},   {1, 2, -1}, {2, 1, 1}, {0x1'0000'0000, 0xFFFF'FFFF, 1},
                        {0xFFFF'FFFF, 0x1'0000'0000, -1}, {~0ull, 0, 1}};
  for (const Case& c : cases) EXPECT_EQ(CompareFileTime(FileTime{c.a}, FileTime{c.b}), c.expected) << c.a << " " << c.b;
}

TEST(FileTime, SystemClockReadingsAgree) {
  // Two readings of system_clock enclose the calls under test, so the order can be checked without
  // knowing the time.
  const auto before = TimePointToFileTime(system_clock::now()).value();
  const FileTime now = GetSystemTimeAsFileTime();
  FileTime fromFields;
  ASSERT_TRUE(SystemTimeToFileTime(GetSystemTime(), fromFields));
  const auto after = TimePointToFileTime(system_clock::now()).value();
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
  // GetSystemTime carries only milliseconds and may read up to 9'999 ticks behind the first
  // reading. That reading is rounded down to its millisecond before the comparison.
  EXPECT_LE(before.ticks - before.ticks % 10'000, fromFields.ticks);
  EXPECT_LE(fromFields, after);
}

class FileTimeLocal : public TimeZoneFixture {};

// One instant in a zone and its local reading.
struct ZonedInstant {
  const char* zone;
  FileTime utc;
  FileTime local;
};

TEST_F(FileTimeLocal, ConvertsWithTheOffsetInForceAtTheInstant) {
  // Zones with daylight time appear in both seasons: US Eastern is 5 hours behind UTC in January
  // and 4 in July, while eastern Australia is 11 hours ahead in January and 10 in July. India adds
  // an offset that is not a whole number of hours.
  const ZonedInstant cases[] = {
      {kUsEastern, At(2025, 1, 15, 12), At(2025, 1, 15, 7)},
      {kUsEastern, At(2025, 7, 1, 12), At(2025, 7, 1, 8)},
      {kIndia, At(2025, 7, 1, 12), At(2025, 7, 1, 17, 30)},
      {kUtc, At(2025, 7, 1, 12), At(2025, 7, 1, 12)},
      {kAustraliaEast, At(2025, 1, 15, 12), At(2025, 1, 15, 23)},
      {kAustraliaEast, At(2025, 7, 1, 12), At(2025, 7, 1, 22)},
  };
  for (const ZonedInstant& c : cases) {
    SCOPED_TRACE(c.zone);
    UseZone(c.zone);
    const FileTime fraction{1'234'567};  // sub-second ticks pass through
    FileTime local, utc;
    ASSERT_TRUE(FileTimeToLocalFileTime(FileTime{c.utc.ticks + fraction.ticks}, local));
    EXPECT_EQ(local.ticks, c.local.ticks + fraction.ticks);
    ASSERT_TRUE(LocalFileTimeToFileTime(local, utc));
    EXPECT_EQ(utc.ticks, c.utc.ticks + fraction.ticks);
  }
}

// Local readings near each change of the year that fall never or twice: the offset in force
// before the change reads them (a missing hour as standard time, a repeated one as daylight).
TEST_F(FileTimeLocal, MissingOrRepeatedLocalHourIsReadWithTheOffsetBeforeTheChange) {
  // Only the local-to-UTC direction is checked, because a missing reading cannot come back from
  // UTC. For the US row of March 9, 02:30 is read at UTC-5 and gives 07:30; on November 2, the
  // repeated 01:30 is read at UTC-4 and gives 05:30.
  const ZonedInstant cases[] = {
      {kUsEastern, At(2025, 3, 9, 7, 30), At(2025, 3, 9, 2, 30)},             // missing
      {kUsEastern, At(2025, 3, 9, 7, 0), At(2025, 3, 9, 2, 0)},               // missing
      {kUsEastern, At(2025, 11, 2, 5, 30), At(2025, 11, 2, 1, 30)},           // repeated
      {kCentralEurope, At(2025, 3, 30, 1, 59, 59), At(2025, 3, 30, 2, 59, 59)},  // missing
      {kCentralEurope, At(2025, 3, 30, 1, 0), At(2025, 3, 30, 3, 0)},         // first after
      {kCentralEurope, At(2025, 10, 26, 0, 0), At(2025, 10, 26, 2, 0)},       // repeated
      {kCentralEurope, At(2025, 10, 26, 2, 0), At(2025, 10, 26, 3, 0)},       // first after
      {kAustraliaEast, At(2025, 10, 4, 16, 30), At(2025, 10, 5, 2, 30)},      // missing
      {kAustraliaEast, At(2025, 4, 5, 15, 30), At(2025, 4, 6, 2, 30)},        // repeated
  };
  for (const ZonedInstant& c : cases) {
    SCOPED_TRACE(testing::Message() << c.zone << " " << c.local.ticks);
    UseZone(c.zone);
    FileTime utc;
    ASSERT_TRUE(LocalFileTimeToFileTime(c.local, utc));
    EXPECT_EQ(utc, c.utc);
  }
}

// The C library's own answers, looked up afresh on every call.
long LibraryOffsetAt(std::time_t utc) {
  std::tm fields{};
  // EXPECT rather than ASSERT, since gtest's ASSERT macros return without a value and do not
  // compile in a function that returns one.
  EXPECT_TRUE(localtime_r(&utc, &fields));
  // Seconds east of UTC, so a local reading is the instant plus this value; it is negative for US
  // Eastern.
  return fields.tm_gmtoff;
}

// The instant whose local reading is `local`: of two, the earlier; of none, standard time.
std::time_t LibraryInstantOf(std::time_t local) {
  std::vector<std::time_t> readings;
  for (const int daylight : {0, 1}) {
    std::tm fields{};
    // The fields are filled again on each pass because mktime rewrites the structure it is given.
    gmtime_r(&local, &fields);
    fields.tm_isdst = daylight;
    const std::time_t instant = std::mktime(&fields);
    // When the daylight flag does not fit the date, mktime returns an instant that reads an hour
    // off. Adding the offset in force there exposes this, so only instants that really show the
    // wanted reading are kept.
    if (instant + LibraryOffsetAt(instant) == local) readings.push_back(instant);
  }
  if (!readings.empty()) return *std::min_element(readings.begin(), readings.end());
  // Neither flag reproduced the reading, so it falls in a skipped hour. US Eastern 2025-03-09
  // 02:30 taken as standard time is 07:30 UTC.
  std::tm standard{};
  gmtime_r(&local, &standard);
  standard.tm_isdst = 0;
  return std::mktime(&standard);
}

// Both days of change of one year, two days around each, every quarter-hour boundary (where a
// change falls) to the second and odd seconds between: each direction agrees with the C library.
TEST_F(FileTimeLocal, AgreesWithTheCLibraryAcrossTheChangesOfAYear) {
  struct Case {
    const char* zone;
    FileTime day;
  };
  const Case cases[] = {
      {kUsEastern, At(2025, 3, 9)},       {kUsEastern, At(2025, 11, 2)},
      {kCentralEurope, At(2025, 3, 30)},  {kCentralEurope, At(2025, 10, 26)},
      {kAustraliaEast, At(2025, 4, 6)},   {kAustraliaEast, At(2025, 10, 5)},
  };
  const FileTime fraction{4'321'000};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.zone << " " << c.day.ticks);
    UseZone(c.zone);
    const std::time_t day = FileTimeToTimeT(c.day);
    std::vector<std::time_t> seconds;
    // The window starts a day before UTC midnight because a change may fall on the previous UTC
    // day: eastern Australia's October 5 change happens at 16:00 UTC on October 4.
    for (std::time_t at = day - 86'400; at < day + 86'400; at += 900)
      for (const std::time_t step : {-1, 0, 1, 317}) seconds.push_back(at + step);
    for (const std::time_t at : seconds) {
      SCOPED_TRACE(at);
      // The same stamp is used twice below, first as a UTC instant and then as a local reading.
      const FileTime stamp{TimeTToFileTime(at)->ticks + fraction.ticks};
      FileTime converted;
      ASSERT_TRUE(FileTimeToLocalFileTime(stamp, converted));
      // The signed offset turns unsigned in this product. A negative one wraps modulo 2^64, and
      // the addition wraps back to the right sum.
      EXPECT_EQ(converted.ticks, stamp.ticks + LibraryOffsetAt(at) * kTicksPerSecond);
      ASSERT_TRUE(LocalFileTimeToFileTime(stamp, converted));
      EXPECT_EQ(converted.ticks, TimeTToFileTime(LibraryInstantOf(at))->ticks + fraction.ticks);
    }
  }
}

TEST_F(FileTimeLocal, ResultsOutsideTheRangeFail) {
  FileTime result{42};
  // West of UTC, local time lies behind, so tick 0 would become negative going to local and the
  // maximum would overflow going to UTC.
  UseZone(kUsEastern);
  EXPECT_FALSE(FileTimeToLocalFileTime(FileTime{0}, result));
  EXPECT_FALSE(LocalFileTimeToFileTime(FileTime{kMaxFileTime}, result));
  EXPECT_FALSE(FileTimeToLocalFileTime(FileTime{kMaxFileTime + 1}, result));
  EXPECT_FALSE(LocalFileTimeToFileTime(FileTime{kMaxFileTime + 1}, result));
  EXPECT_EQ(result.ticks, 42u);
  // East of UTC the failing end flips: tick 0 gains 330 minutes, or 198'000'000'000 ticks, while
  // the maximum overflows on the way to local.
  UseZone(kIndia);
  ASSERT_TRUE(FileTimeToLocalFileTime(FileTime{0}, result));
  EXPECT_EQ(result.ticks, 330 * 60 * kTicksPerSecond);
  EXPECT_FALSE(FileTimeToLocalFileTime(FileTime{kMaxFileTime}, result));
}

TEST_F(FileTimeLocal, LocalTimeIsSystemTimePlusTheZoneOffset) {
  UseZone(kIndia);
  const FileTime before = GetSystemTimeAsFileTime();
  FileTime local;
  ASSERT_TRUE(SystemTimeToFileTime(GetLocalTime(), local));
  const FileTime after = GetSystemTimeAsFileTime();
  const std::uint64_t offset = 330 * 60 * kTicksPerSecond;
  // As with GetSystemTime, the local fields stop at milliseconds, so the lower bound is rounded
  // down before the offset is added.
  EXPECT_LE(before.ticks - before.ticks % 10'000 + offset, local.ticks);
  EXPECT_LE(local.ticks, after.ticks + offset);
}

struct ZoneRecordCase {
  const char* zone;
  FileTime instant;
  std::uint32_t expectedId;
  // Biases are minutes to add to local time to reach UTC. US Eastern has 300, and its daylight
  // bias of -60 makes 240 in summer, which is UTC-4.
  TimeZoneInformation expected;
};

// gtest finds this overload by argument-dependent lookup, so it must stay in the namespace of the
// type. Without it a failing case is shown as raw bytes.
void PrintTo(const ZoneRecordCase& c, std::ostream* out) { *out << c.zone << " at " << c.instant.ticks; }

class FileTimeZoneRecord : public TimeZoneFixture, public testing::WithParamInterface<ZoneRecordCase> {};

TEST_P(FileTimeZoneRecord, DescribesTheYearOfTheInstant) {
  const ZoneRecordCase& c = GetParam();
  UseZone(c.zone);
  TimeZoneInformation info;
  info.Bias = 999;  // every field is rewritten
  // For an instant past the maximum the expected record is an empty one, so a failure resets the
  // record, unlike the conversions, which leave their output untouched.
  EXPECT_EQ(GetTimeZoneInformationAt(c.instant, info), c.expectedId);
  EXPECT_EQ(info.Bias, c.expected.Bias);
  EXPECT_EQ(info.StandardBias, c.expected.StandardBias);
  EXPECT_EQ(info.DaylightBias, c.expected.DaylightBias);
  EXPECT_EQ(info.StandardName, c.expected.StandardName);
  EXPECT_EQ(info.DaylightName, c.expected.DaylightName);
  EXPECT_EQ(info.StandardDate, c.expected.StandardDate);
  EXPECT_EQ(info.DaylightDate, c.expected.DaylightDate);
}

// Day-in-month dates: wYear 0, wDay the occurrence of the weekday (5 = last).
constexpr SystemTime kNoDate{};
// The hour is the wall clock in force just before the change. Central Europe's October date thus
// has hour 3, when clocks go from 03:00 back to 02:00, and SundayDate(11, 1, 2) is the first
// Sunday of November at 02:00.
constexpr SystemTime SundayDate(int month, int occurrence, int hour) {
  return SystemTime{0, static_cast<std::uint16_t>(month), 0, static_cast<std::uint16_t>(occurrence),
                    static_cast<std::uint16_t>(hour), 0, 0, 0};
}

// The identifier tells which part of the year the instant is in, while the dates describe the
// whole year, so the two US rows of 2025 share one record. South of the equator the standard date,
// in April, comes before the daylight date, in October.
INSTANTIATE_TEST_SUITE_P(
    Zones, FileTimeZoneRecord,
    testing::Values(
        ZoneRecordCase{TimeZoneFixture::kUsEastern, At(2025, 7, 1, 12), kTimeZoneIdDaylight,
                       {300, u"EST", SundayDate(11, 1, 2), 0, u"EDT", SundayDate(3, 2, 2), -60}},
        ZoneRecordCase{TimeZoneFixture::kUsEastern, At(2025, 1, 15, 12), kTimeZoneIdStandard,
                       {300, u"EST", SundayDate(11, 1, 2), 0, u"EDT", SundayDate(3, 2, 2), -60}},
        // March 30 and October 26 2025 are the last Sundays, found in the fifth week.
        ZoneRecordCase{TimeZoneFixture::kCentralEurope, At(2025, 1, 15, 12), kTimeZoneIdStandard,
                       {-60, u"CET", SundayDate(10, 5, 3), 0, u"CEST", SundayDate(3, 5, 2), -60}},
        // In 2026 the last Sunday of October is the 25th: still "last", not "fourth".
        ZoneRecordCase{TimeZoneFixture::kCentralEurope, At(2026, 8, 1, 12), kTimeZoneIdDaylight,
                       {-60, u"CET", SundayDate(10, 5, 3), 0, u"CEST", SundayDate(3, 5, 2), -60}},
        ZoneRecordCase{TimeZoneFixture::kAustraliaEast, At(2025, 1, 15, 12), kTimeZoneIdDaylight,
                       {-600, u"AEST", SundayDate(4, 1, 3), 0, u"AEDT", SundayDate(10, 1, 2), -60}},
        ZoneRecordCase{TimeZoneFixture::kIndia, At(2025, 7, 1, 12), kTimeZoneIdUnknown,
                       {-330, u"IST", kNoDate, 0, u"IST", kNoDate, 0}},
        ZoneRecordCase{TimeZoneFixture::kUtc, At(2025, 7, 1, 12), kTimeZoneIdUnknown,
                       {0, u"UTC", kNoDate, 0, u"UTC", kNoDate, 0}},
        ZoneRecordCase{TimeZoneFixture::kUsEastern, FileTime{kMaxFileTime + 1}, kTimeZoneIdInvalid, {}}));

TEST_F(FileTimeLocal, ZoneRecordNowMatchesTheCurrentOffset) {
  UseZone(kUsEastern);
  TimeZoneInformation info;
  const std::uint32_t id = GetTimeZoneInformation(info);
  const std::time_t now = std::time(nullptr);
  std::tm fields{};
  ASSERT_TRUE(localtime_r(&now, &fields));
  EXPECT_EQ(id, fields.tm_isdst > 0 ? kTimeZoneIdDaylight : kTimeZoneIdStandard);
  // The bias counts minutes west of UTC and tm_gmtoff seconds east, hence the sign change and the
  // division: in summer 300 - 60 equals 14'400 / 60.
  EXPECT_EQ(info.Bias + (id == kTimeZoneIdDaylight ? info.DaylightBias : info.StandardBias),
            -fields.tm_gmtoff / 60);
}


class FileTimeLocalConcurrency : public TimeZoneFixture {};

// Threads converting instants across a year, more than the remembered quarters, each in its
// own order, all get the C library's answers.
TEST_F(FileTimeLocalConcurrency, ThreadsConvertingTogetherGetTheLibraryResults) {
  UseZone(kCentralEurope);
  struct Expected {
    FileTime stamp;
    FileTime local;  // of the stamp as UTC
    FileTime utc;    // of the stamp as a local reading
  };
  std::vector<Expected> expected;
  const std::time_t start = FileTimeToTimeT(At(2025, 1, 1));
  // The step of 7 hours and 13 seconds moves the time of day from stamp to stamp and yields 1'255
  // stamps. The library's answers are gathered before any thread starts.
  for (std::time_t at = start; at < start + 366 * 86'400; at += 7 * 3600 + 13) {
    const FileTime stamp = *TimeTToFileTime(at);
    expected.push_back({stamp, FileTime{stamp.ticks + LibraryOffsetAt(at) * kTicksPerSecond},
                        *TimeTToFileTime(LibraryInstantOf(at))});
  }
  constexpr std::size_t kThreads = 4;
  // Each thread writes only its own element, and the counts are read after the joins, so no lock
  // is needed.
  std::vector<std::size_t> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  // The lambda takes t by value, because the loop goes on changing it while the thread runs.
  for (std::size_t t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (std::size_t i = 0; i < expected.size(); ++i) {
        // Thread t starts at entry 97t and advances by t + 1. Since 1'255 shares no factor with 2,
        // 3 or 4, each thread still visits every entry once; a different number of stamps could
        // make some threads skip entries.
        const Expected& e = expected[(i * (t + 1) + t * 97) % expected.size()];
        FileTime local, utc;
        if (!FileTimeToLocalFileTime(e.stamp, local) || local != e.local) ++mismatches[t];
        if (!LocalFileTimeToFileTime(e.stamp, utc) || utc != e.utc) ++mismatches[t];
      }
    });
  for (std::thread& thread : threads) thread.join();
  for (std::size_t t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0u) << "thread " << t;
}

// With TZ unset every tzset() reads the system zone anew; threads asking for the zone record
// meanwhile (a greeting's answer does) get a whole one, never an exception.
TEST_F(FileTimeLocalConcurrency, ZoneRecordsOfTheSystemZoneTakenTogetherAreWhole) {
  // The environment is changed before the threads start, as unsetenv must not run while other
  // threads read it.
  unsetenv("TZ");
  tzset();
  // The names taken here, while one thread runs, are the reference for the records taken
  // concurrently.
  TimeZoneInformation first;
  ASSERT_NE(GetTimeZoneInformation(first), kTimeZoneIdInvalid);
  constexpr std::size_t kThreads = 4;
  std::vector<std::size_t> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 3000; ++i) {
        TimeZoneInformation info;
        // An exception that leaves a thread's function ends the whole process through
        // std::terminate, so it is caught here and counted as a failure.
        try {
          if (GetTimeZoneInformation(info) == kTimeZoneIdInvalid || info.StandardName != first.StandardName ||
              info.DaylightName != first.DaylightName)
            ++failures[t];
        } catch (const std::exception&) {
          ++failures[t];
        }
      }
    });
  for (std::thread& thread : threads) thread.join();
  for (std::size_t t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0u) << "thread " << t;
}

}  // namespace
}  // namespace zorvik
