/*
 * Tests the time-zone conversions against known zones. Tests that depend on the device's zone
 * derive from the fixture and pick it with UseZone before Init or an offset function reads it; the
 * rounding and bias tests pass their inputs directly and need no zone. Expected values follow one
 * sign rule, UTC minus local time, so zones east of Greenwich are negative: India is -330 and US
 * Eastern 300 in winter, 240 in summer.
 */
#include "util/time_zone_info.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/diagnostic_log.h"
#include "testing/time_zone_fixture.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

constexpr std::uint64_t kTicksPerSecond = kFileTimeTicksPerSecond;

class TimeZoneInfo : public TimeZoneFixture {};

TEST_F(TimeZoneInfo, InitAcceptsTheCurrentZoneAndExactUtcOnly) {
  struct Case {
    const char* zone;
    const char16_t* name;
    int expected;
    std::u16string_view zoneName;
  };
  const Case cases[] = {
      // Null, empty or the standard name in any case: the current zone, in its own spelling.
      {kUsEastern, nullptr, 1, u"EST"},
      {kUsEastern, u"", 1, u"EST"},
      {kUsEastern, u"EST", 1, u"EST"},
      {kUsEastern, u"eSt", 1, u"EST"},
      {kUsEastern, u"UTC", 1, u"UTC"},
      // "UTC" itself is case-sensitive; nothing else names a zone.
      {kUsEastern, u"utc", 0, u""},
      {kUsEastern, u"Utc", 0, u""},
      {kUsEastern, u"UTC ", 0, u""},
      {kUsEastern, u"EDT", 0, u""},
      {kUsEastern, u"America/New_York", 0, u""},
      {kUtc, u"utc", 1, u"UTC"},
      {kIndia, u"ist", 1, u"IST"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.zone << " " << (c.name ? Utf16ToUtf8(c.name) : "null"));
    UseZone(c.zone);
    TimeZoneInformation current;
    // Read separately after UseZone, so the record inside the object is compared with the zone now
    // in force and not with constants.
    GetTimeZoneInformation(current);
    CTimeZoneInfo zone;
    EXPECT_EQ(zone.Init(c.name), c.expected);
    EXPECT_EQ(zone.ZoneName(), c.zoneName);
    // A rejected name leaves the zone name empty, so IsUtc is false for it. Under kUtc the name
    // "utc" is accepted as the zone's standard name and stored in the zone's own spelling, which
    // makes IsUtc true.
    EXPECT_EQ(zone.IsUtc(), c.zoneName == u"UTC");
    // Accepted or not, the record is the current zone's.
    EXPECT_EQ(zone.ZoneInformation().Bias, current.Bias);
    EXPECT_EQ(zone.ZoneInformation().StandardName, current.StandardName);
  }
}

TEST_F(TimeZoneInfo, UtcZoneCopiesLocalTimeUnchanged) {
  UseZone(kUsEastern);
  CTimeZoneInfo zone;
  ASSERT_EQ(zone.Init(u"UTC"), 1);
  // In July US Eastern is four hours behind UTC, so a real conversion would give 12:00; getting
  // 08:00 back shows that the value was copied.
  const FileTime local = At(2025, 7, 1, 8);
  FileTime utc;
  ASSERT_TRUE(zone.LocalToUtc(local, utc));
  EXPECT_EQ(utc, local);
}

TEST_F(TimeZoneInfo, OwnNameBufferChangesNothing) {
  UseZone(kUsEastern);
  CTimeZoneInfo zone;
  ASSERT_EQ(zone.Init(u"UTC"), 1);
  // Changing the device's zone after Init makes a second read visible: the record's Bias would go
  // from 300 to -330.
  UseZone(kIndia);
  EXPECT_EQ(zone.Init(zone.ZoneName().c_str()), 1);
  EXPECT_EQ(zone.ZoneName(), u"UTC");
  EXPECT_EQ(zone.ZoneInformation().Bias, 300);  // not re-read
  // The same text from another buffer is an ordinary call and re-reads the zone.
  const std::u16string copy = zone.ZoneName();
  EXPECT_EQ(zone.Init(copy.c_str()), 1);
  EXPECT_EQ(zone.ZoneInformation().Bias, -330);
}

TEST_F(TimeZoneInfo, LocalToUtcUsesTheCurrentZoneRules) {
  UseZone(kUsEastern);
  CTimeZoneInfo zone;
  ASSERT_EQ(zone.Init(nullptr), 1);
  FileTime utc;
  // Daylight time adds four hours, 08:00 to 12:00; the January case below adds five, 07:00 to
  // 12:00. One object handles both, so the offset depends on the date converted.
  ASSERT_TRUE(zone.LocalToUtc(At(2025, 7, 1, 8), utc));
  EXPECT_EQ(utc, At(2025, 7, 1, 12));
  ASSERT_TRUE(zone.LocalToUtc(At(2025, 1, 15, 7), utc));
  EXPECT_EQ(utc, At(2025, 1, 15, 12));
  // The value 7 is a marker: a failed conversion must leave the output as it was. US Eastern is
  // behind UTC, so the UTC time of the largest local time would lie past the range.
  FileTime untouched{7};
  EXPECT_FALSE(zone.LocalToUtc(FileTime{kMaxFileTime}, untouched));
  EXPECT_EQ(untouched.ticks, 7u);
}

TEST_F(TimeZoneInfo, UtcOffsetMinutesAtAnInstant) {
  struct Case {
    const char* zone;
    FileTime instant;
    std::int32_t expected;
  };
  // US Eastern moves to daylight time on 9 March 2025 at 07:00 UTC, which is 02:00 standard time,
  // so one second separates 300 from 240.
  const Case cases[] = {
      {kIndia, At(2025, 7, 1, 12), -330},         {kUtc, At(2025, 7, 1, 12), 0},
      {kUsEastern, At(2025, 7, 1, 12), 240},      {kUsEastern, At(2025, 1, 15, 12), 300},
      {kCentralEurope, At(2025, 7, 1, 12), -120}, {kCentralEurope, At(2025, 1, 15, 12), -60},
      // The first second of daylight time and the last one before it.
      {kUsEastern, At(2025, 3, 9, 7), 240},       {kUsEastern, At(2025, 3, 9, 6, 59, 59), 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.zone << " " << c.instant.ticks);
    UseZone(c.zone);
    EXPECT_EQ(GetUtcOffsetMinutes(c.instant), c.expected);
  }
}

TEST_F(TimeZoneInfo, UtcOffsetWithoutALocalTimeIsLoggedAsZero) {
  UseZone(kUsEastern);
  std::vector<std::u16string> lines;
  const LogSink previous = SetLogSink([&lines](LogLevel, std::u16string_view line) { lines.emplace_back(line); });
  const std::int32_t offset = GetUtcOffsetMinutes(FileTime{0});  // local time would precede 1601
  // The sink holds a reference to the local vector, so the previous sink goes back before any
  // check can leave the test early.
  SetLogSink(previous);
  EXPECT_EQ(offset, 0);
  // Zero is also the correct offset for UTC, so only the log line tells a failure apart. The check
  // is an ASSERT because the next line reads lines[0].
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(u"GetUtcOffsetMinutes"), std::u16string::npos);
}

TEST(TimeZoneOffsetRounding, WholeSecondsRoundToTheNearestMinute) {
  struct Case {
    std::uint64_t differenceTicks;
    std::int32_t minutes;
  };
  // Fractions of a second are dropped before rounding: one tick short of 30 seconds counts as 29
  // and gives 0, while 30 seconds gives 1 and 90 gives 2.
  const Case cases[] = {
      {0, 0},
      {29 * kTicksPerSecond, 0},
      {29 * kTicksPerSecond + kTicksPerSecond - 1, 0},
      {30 * kTicksPerSecond, 1},
      {89 * kTicksPerSecond, 1},
      {89 * kTicksPerSecond + kTicksPerSecond - 1, 1},  // a fraction never tips it over
      {90 * kTicksPerSecond, 2},
      {330 * 60 * kTicksPerSecond, 330},
  };
  const FileTime utc = At(2025, 7, 1, 12);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.differenceTicks);
    // Local ahead of UTC (east) gives a negative bias; behind it, a positive one.
    EXPECT_EQ(UtcOffsetMinutesBetween(utc, FileTime{utc.ticks + c.differenceTicks}), -c.minutes);
    // Both directions round alike, halves away from zero: 30 seconds gives 1 here and -1 above.
    EXPECT_EQ(UtcOffsetMinutesBetween(utc, FileTime{utc.ticks - c.differenceTicks}), c.minutes);
  }
  // Far apart instants clamp instead of overflowing.
  EXPECT_EQ(UtcOffsetMinutesBetween(FileTime{0}, FileTime{kMaxFileTime}), -INT32_MAX);
}

TEST(TimeZoneUtcBias, AddsTheAdjustmentOfTheTimeInForce) {
  TimeZoneInformation info;
  info.Bias = 300;
  // A nonzero StandardBias separates the standard id, 300 + 15 = 315, from the unknown, invalid
  // and unlisted ids, which give the plain Bias of 300. Daylight gives 300 - 60 = 240.
  info.StandardBias = 15;
  info.DaylightBias = -60;
  EXPECT_EQ(UtcBiasOf(info, kTimeZoneIdStandard), 315);
  EXPECT_EQ(UtcBiasOf(info, kTimeZoneIdDaylight), 240);
  EXPECT_EQ(UtcBiasOf(info, kTimeZoneIdUnknown), 300);
  EXPECT_EQ(UtcBiasOf(info, kTimeZoneIdInvalid), 300);
  EXPECT_EQ(UtcBiasOf(info, 7), 300);
}

TEST_F(TimeZoneInfo, CurrentUtcBiasMatchesTheOffsetNow) {
  for (const char* zone : {kIndia, kUtc, kUsEastern, kAustraliaEast}) {
    SCOPED_TRACE(zone);
    UseZone(zone);
    const std::int32_t bias = GetCurrentUtcBias();
    const std::time_t now = std::time(nullptr);
    std::tm fields{};
    ASSERT_TRUE(localtime_r(&now, &fields));
    // tm_gmtoff counts seconds east of UTC, so the sign is turned and seconds become minutes:
    // India's 19800 gives -330.
    EXPECT_EQ(bias, -fields.tm_gmtoff / 60);
    EXPECT_EQ(bias, GetUtcOffsetMinutes(GetSystemTimeAsFileTime()));
  }
}

}  // namespace
}  // namespace zorvik
