// The system's time types: FILETIME instants, SYSTEMTIME fields and the time-zone record,
// with the conversions between them and the Linux clock and zone. Every module takes its
// time stamps from here, so stored records and frames agree on one representation.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

namespace zorvik {

// 100-ns intervals since 1601-01-01 00:00 UTC. Records and frames carry it as two 32-bit
// halves, low first.
struct FileTime {
  std::uint64_t ticks = 0;

  static constexpr FileTime FromParts(std::uint32_t lowDateTime, std::uint32_t highDateTime) {
    return FileTime{(static_cast<std::uint64_t>(highDateTime) << 32) | lowDateTime};
  }
  constexpr std::uint32_t LowDateTime() const { return static_cast<std::uint32_t>(ticks); }
  constexpr std::uint32_t HighDateTime() const { return static_cast<std::uint32_t>(ticks >> 32); }

  friend constexpr auto operator<=>(const FileTime&, const FileTime&) = default;
};

inline constexpr std::uint64_t kFileTimeTicksPerSecond = 10'000'000;
inline constexpr std::int64_t kSecondsPerDay = 86400;
// Values above this are not instants: the conversions reject them.
inline constexpr std::uint64_t kMaxFileTime = 0x7FFF'FFFF'FFFF'FFFFULL;

// The SYSTEMTIME fields. wDayOfWeek: 0 = Sunday. In a time-zone record's transition dates
// wYear is 0 and wDay is the occurrence of wDayOfWeek in the month (1..4, 5 = the last).
struct SystemTime {
  std::uint16_t wYear = 0;
  std::uint16_t wMonth = 0;
  std::uint16_t wDayOfWeek = 0;
  std::uint16_t wDay = 0;
  std::uint16_t wHour = 0;
  std::uint16_t wMinute = 0;
  std::uint16_t wSecond = 0;
  std::uint16_t wMilliseconds = 0;

  friend bool operator==(const SystemTime&, const SystemTime&) = default;
};

// Fails for a value above kMaxFileTime. Sub-millisecond ticks are dropped.
bool FileTimeToSystemTime(FileTime fileTime, SystemTime& systemTime);
// Fails unless 1601 <= wYear <= 30827 and every other field is a real calendar value
// (month 1..12, day within the month, hour < 24, minute < 60, second < 60, ms < 1000).
// wDayOfWeek is ignored.
bool SystemTimeToFileTime(const SystemTime& systemTime, FileTime& fileTime);

// Whole seconds, rounded down (also before 1970).
std::time_t FileTimeToTimeT(FileTime fileTime);
// Empty when the instant lies before 1601 or beyond kMaxFileTime.
std::optional<FileTime> TimeTToFileTime(std::time_t seconds);
// The clock's range (about 1678..2262) is narrower than FILETIME's: empty outside it.
std::optional<std::chrono::system_clock::time_point> FileTimeToTimePoint(FileTime fileTime);
// Rounds down to whole 100-ns ticks; empty before 1601.
std::optional<FileTime> TimePointToFileTime(std::chrono::system_clock::time_point point);

// -1, 0 or 1 as a is earlier than, equal to or later than b.
int CompareFileTime(FileTime a, FileTime b);

FileTime GetSystemTimeAsFileTime();
SystemTime GetSystemTime();
SystemTime GetLocalTime();

// Local time follows the zone rules of TZ (a changed TZ takes effect at the next call), with
// the offset in force at the instant converted, so that stamps from the other half of the
// year convert right. A local time that falls twice (clocks going back) is read as the
// earlier instant (daylight time); one that does not exist (clocks going forward) is taken
// as standard time. Offsets are remembered per quarter hour, so converting is cheap and
// safe from any thread. Fail when the result falls outside 0..kMaxFileTime.
bool FileTimeToLocalFileTime(FileTime utc, FileTime& local);
bool LocalFileTimeToFileTime(FileTime local, FileTime& utc);

// The TIME_ZONE_INFORMATION record. Biases are minutes, UTC = local + bias.
struct TimeZoneInformation {
  std::int32_t Bias = 0;
  std::u16string StandardName;
  SystemTime StandardDate;  // change from daylight to standard time, in daylight local time
  std::int32_t StandardBias = 0;
  std::u16string DaylightName;
  SystemTime DaylightDate;  // change from standard to daylight time, in standard local time
  std::int32_t DaylightBias = 0;
};

inline constexpr std::uint32_t kTimeZoneIdUnknown = 0;  // the zone keeps one offset all year
inline constexpr std::uint32_t kTimeZoneIdStandard = 1;
inline constexpr std::uint32_t kTimeZoneIdDaylight = 2;
inline constexpr std::uint32_t kTimeZoneIdInvalid = 0xFFFF'FFFF;

// Fills the record from the zone of TZ for the current year and tells which time is in
// force now: kTimeZoneIdStandard / kTimeZoneIdDaylight, kTimeZoneIdUnknown for a zone
// without daylight saving this year (then only Bias and StandardName carry information),
// kTimeZoneIdInvalid on failure (the record is left cleared).
std::uint32_t GetTimeZoneInformation(TimeZoneInformation& info);
// The same as seen at the instant `utcNow`: the year of that instant and its time in force.
std::uint32_t GetTimeZoneInformationAt(FileTime utcNow, TimeZoneInformation& info);

}  // namespace zorvik
