#include "util/file_time.h"

#include <gtest/gtest.h>

#include "testing/time_zone_fixture.h"

namespace zorvik {
namespace {

using std::chrono::system_clock;

constexpr std::uint64_t kTicksPerSecond = kFileTimeTicksPerSecond;
constexpr std::uint64_t kUnixEpoch = 116'444'736'000'000'000;

TEST(FileTime, HalvesCarryTheLowWordFirst) {
  const FileTime epoch{kUnixEpoch};
  EXPECT_EQ(epoch.LowDateTime(), 0xD53E8000u);
  EXPECT_EQ(epoch.HighDateTime(), 0x019DB1DEu);
  EXPECT_EQ(FileTime::FromParts(0xD53E8000u, 0x019DB1DEu), epoch);
  EXPECT_EQ(FileTime::FromParts(0xFFFFFFFFu, 0).ticks, 0xFFFFFFFFull);
}

TEST(FileTime, SystemTimeRoundTrips) {
  struct Case {
    SystemTime fields;
    int dayOfWeek;
    std::uint64_t ticks;
  };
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
    expected.wDayOfWeek = static_cast<std::uint16_t>(c.dayOfWeek);
    SystemTime back;
    ASSERT_TRUE(FileTimeToSystemTime(FileTime{c.ticks}, back));
    EXPECT_EQ(back, expected);
    if (c.fields.wYear <= 30827) {
      FileTime ticks;
      ASSERT_TRUE(SystemTimeToFileTime(c.fields, ticks));
      EXPECT_EQ(ticks.ticks, c.ticks);
    }
  }
}

TEST(FileTime, ToSystemTimeDropsSubMillisecondsAndRejectsBeyondMaximum) {
  SystemTime fields;
  ASSERT_TRUE(FileTimeToSystemTime(FileTime{kUnixEpoch + 9'999}, fields));
  EXPECT_EQ(fields, (SystemTime{1970, 1, 4, 1, 0, 0, 0, 0}));
  ASSERT_TRUE(FileTimeToSystemTime(FileTime{kMaxFileTime}, fields));
  EXPECT_EQ(fields.wYear, 30828);
  const SystemTime untouched = fields;
  EXPECT_FALSE(FileTimeToSystemTime(FileTime{kMaxFileTime + 1}, fields));
  EXPECT_FALSE(FileTimeToSystemTime(FileTime{~0ull}, fields));
  EXPECT_EQ(fields, untouched);
}

TEST(FileTime, FromSystemTimeValidatesEveryField) {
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
    FileTime result{123};
    EXPECT_FALSE(SystemTimeToFileTime(fields, result));
    EXPECT_EQ(result.ticks, 123u);
  }
  const SystemTime valid[] = {Fields(2000, 2, 29), Fields(2024, 2, 29), Fields(30827, 12, 31, 23, 59, 59, 999),
                              Fields(2024, 12, 31, 23, 59, 59, 999)};
  for (SystemTime fields : valid) {
    fields.wDayOfWeek = 6;  // ignored on the way in, recomputed on the way out
    FileTime result;
    ASSERT_TRUE(SystemTimeToFileTime(fields, result));
    SystemTime back;
    ASSERT_TRUE(FileTimeToSystemTime(result, back));
    fields.wDayOfWeek = back.wDayOfWeek;
    EXPECT_EQ(back, fields);
  }
}

TEST(FileTime, TimeTConversionsRoundDownAndCheckRange) {
  EXPECT_EQ(FileTimeToTimeT(FileTime{kUnixEpoch}), 0);
  EXPECT_EQ(FileTimeToTimeT(FileTime{kUnixEpoch + 15'000'000}), 1);
  EXPECT_EQ(FileTimeToTimeT(FileTime{kUnixEpoch - 1}), -1);
  EXPECT_EQ(FileTimeToTimeT(FileTime{0}), -11'644'473'600);

  EXPECT_EQ(TimeTToFileTime(0), FileTime{kUnixEpoch});
  EXPECT_EQ(TimeTToFileTime(1'700'000'000), FileTime{kUnixEpoch + 1'700'000'000 * kTicksPerSecond});
  EXPECT_EQ(TimeTToFileTime(-11'644'473'600), FileTime{0});
  EXPECT_FALSE(TimeTToFileTime(-11'644'473'601));
  const std::time_t last = FileTimeToTimeT(FileTime{kMaxFileTime});
  ASSERT_TRUE(TimeTToFileTime(last));
  EXPECT_LE(TimeTToFileTime(last)->ticks, kMaxFileTime);
  EXPECT_FALSE(TimeTToFileTime(last + 1));
}

TEST(FileTime, TimePointConversionsRoundDownAndCheckRange) {
  const system_clock::time_point unixEpoch{};
  EXPECT_EQ(FileTimeToTimePoint(FileTime{kUnixEpoch}), unixEpoch);
  EXPECT_EQ(FileTimeToTimePoint(FileTime{kUnixEpoch + 3}), unixEpoch + std::chrono::nanoseconds(300));
  EXPECT_EQ(TimePointToFileTime(unixEpoch + std::chrono::nanoseconds(150)), FileTime{kUnixEpoch + 1});
  EXPECT_EQ(TimePointToFileTime(unixEpoch - std::chrono::nanoseconds(50)), FileTime{kUnixEpoch - 1});
  // Beyond the nanosecond clock's range on either side.
  EXPECT_FALSE(FileTimeToTimePoint(FileTime{0}));
  EXPECT_FALSE(FileTimeToTimePoint(FileTime{kMaxFileTime}));
  EXPECT_FALSE(FileTimeToTimePoint(FileTime{kMaxFileTime + 1}));
  const FileTime now = GetSystemTimeAsFileTime();
  EXPECT_EQ(TimePointToFileTime(FileTimeToTimePoint(now).value()), now);
}

TEST(FileTime, CompareFileTimeOrdersByTicks) {
  struct Case {
    std::uint64_t a, b;
    int expected;
  };
  const Case cases[] = {{0, 0, 0},   {1, 2, -1}, {2, 1, 1}, {0x1'0000'0000, 0xFFFF'FFFF, 1},
                        {0xFFFF'FFFF, 0x1'0000'0000, -1}, {~0ull, 0, 1}};
  for (const Case& c : cases) EXPECT_EQ(CompareFileTime(FileTime{c.a}, FileTime{c.b}), c.expected) << c.a << " " << c.b;
}

TEST(FileTime, SystemClockReadingsAgree) {
  const auto before = TimePointToFileTime(system_clock::now()).value();
  const FileTime now = GetSystemTimeAsFileTime();
  FileTime fromFields;
  ASSERT_TRUE(SystemTimeToFileTime(GetSystemTime(), fromFields));
  const auto after = TimePointToFileTime(system_clock::now()).value();
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
  EXPECT_LE(before.ticks - before.ticks % 10'000, fromFields.ticks);
  EXPECT_LE(fromFields, after);
}

class FileTimeLocal : public TimeZoneFixture {};

TEST_F(FileTimeLocal, ConvertsWithTheOffsetInForceAtTheInstant) {
  struct Case {
    const char* zone;
    FileTime utc;
    FileTime local;
  };
  const Case cases[] = {
      {kUsEastern, At(2025, 1, 15, 12), At(2025, 1, 15, 7)},
      {kUsEastern, At(2025, 7, 1, 12), At(2025, 7, 1, 8)},
      {kIndia, At(2025, 7, 1, 12), At(2025, 7, 1, 17, 30)},
      {kUtc, At(2025, 7, 1, 12), At(2025, 7, 1, 12)},
      {kAustraliaEast, At(2025, 1, 15, 12), At(2025, 1, 15, 23)},
      {kAustraliaEast, At(2025, 7, 1, 12), At(2025, 7, 1, 22)},
  };
  for (const Case& c : cases) {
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

TEST_F(FileTimeLocal, MissingLocalHourIsTakenAsStandardTime) {
  UseZone(kUsEastern);
  FileTime utc;
  ASSERT_TRUE(LocalFileTimeToFileTime(At(2025, 3, 9, 2, 30), utc));
  EXPECT_EQ(utc, At(2025, 3, 9, 7, 30));
}

TEST_F(FileTimeLocal, ResultsOutsideTheRangeFail) {
  FileTime result{42};
  UseZone(kUsEastern);
  EXPECT_FALSE(FileTimeToLocalFileTime(FileTime{0}, result));
  EXPECT_FALSE(LocalFileTimeToFileTime(FileTime{kMaxFileTime}, result));
  EXPECT_FALSE(FileTimeToLocalFileTime(FileTime{kMaxFileTime + 1}, result));
  EXPECT_FALSE(LocalFileTimeToFileTime(FileTime{kMaxFileTime + 1}, result));
  EXPECT_EQ(result.ticks, 42u);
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
  EXPECT_LE(before.ticks - before.ticks % 10'000 + offset, local.ticks);
  EXPECT_LE(local.ticks, after.ticks + offset);
}

struct ZoneRecordCase {
  const char* zone;
  FileTime instant;
  std::uint32_t expectedId;
  TimeZoneInformation expected;
};

void PrintTo(const ZoneRecordCase& c, std::ostream* out) { *out << c.zone << " at " << c.instant.ticks; }

class FileTimeZoneRecord : public TimeZoneFixture, public testing::WithParamInterface<ZoneRecordCase> {};

TEST_P(FileTimeZoneRecord, DescribesTheYearOfTheInstant) {
  const ZoneRecordCase& c = GetParam();
  UseZone(c.zone);
  TimeZoneInformation info;
  info.Bias = 999;  // every field is rewritten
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
constexpr SystemTime SundayDate(int month, int occurrence, int hour) {
  return SystemTime{0, static_cast<std::uint16_t>(month), 0, static_cast<std::uint16_t>(occurrence),
                    static_cast<std::uint16_t>(hour), 0, 0, 0};
}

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
  EXPECT_EQ(info.Bias + (id == kTimeZoneIdDaylight ? info.DaylightBias : info.StandardBias),
            -fields.tm_gmtoff / 60);
}

}  // namespace
}  // namespace zorvik
