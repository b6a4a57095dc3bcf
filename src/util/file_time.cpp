/*
 * Converts between FILETIME ticks, calendar fields, Unix seconds and the system clock, and derives
 * local time and the time-zone record from the C library's zone data. Calendar conversions are
 * plain arithmetic on days and ticks since 1601. Local conversions find an offset in whole seconds
 * and shift the tick value by it, which keeps the fraction of a second. The zone record comes from
 * scanning the year for rule changes with ZoneStateAt, then describing the first change each way.
 */
#include "util/file_time.h"

#include <algorithm>
#include <vector>

#include "util/diagnostic_log.h"
#include "util/wide_text.h"
#include "util/zone_offset_cache.h"

namespace zorvik {
namespace {

using namespace std::chrono;
using Ticks = duration<std::int64_t, std::ratio<1, kFileTimeTicksPerSecond>>;

constexpr std::int64_t kTicksPerSecond = static_cast<std::int64_t>(kFileTimeTicksPerSecond);
constexpr std::int64_t kTicksPerMillisecond = kTicksPerSecond / 1000;
constexpr std::int64_t kTicksPerDay = kTicksPerSecond * 86'400;
constexpr std::int64_t kMaxTicks = static_cast<std::int64_t>(kMaxFileTime);
// 1970-01-01 as a FILETIME, in ticks, seconds and days.
constexpr std::int64_t kUnixEpochTicks = 116'444'736'000'000'000;
// 11,644,473,600 seconds or 134,774 days, both exact, since the epoch falls on midnight.
constexpr std::int64_t kUnixEpochSeconds = kUnixEpochTicks / kTicksPerSecond;
constexpr std::int64_t kUnixEpochDays = kUnixEpochTicks / kTicksPerDay;

constexpr int kMinSystemYear = 1601;
constexpr int kMaxSystemYear = 30827;

FileTime FromSignedTicks(std::int64_t ticks) { return FileTime{static_cast<std::uint64_t>(ticks)}; }

// Moves a valid instant by whole seconds; false when the result leaves 0..kMaxFileTime.
bool ShiftBySeconds(FileTime from, std::int64_t seconds, FileTime& to) {
  std::int64_t delta = 0;
  std::int64_t shifted = 0;
  // kMaxFileTime is the largest int64, so the overflow check is also the upper range check. The
  // output is written on success alone.
  if (__builtin_mul_overflow(seconds, kTicksPerSecond, &delta) ||
      __builtin_add_overflow(static_cast<std::int64_t>(from.ticks), delta, &shifted) || shifted < 0)
    return false;
  to = FromSignedTicks(shifted);
  return true;
}

struct ZoneState {
  long offset = 0;  // seconds east of UTC
  bool daylight = false;
  std::string name;

  // The name is left out: a zone that changes its abbreviation but neither offset nor daylight
  // flag counts as unchanged.
  bool SameRule(const ZoneState& other) const { return offset == other.offset && daylight == other.daylight; }
};

std::optional<ZoneState> ZoneStateAt(std::time_t seconds) {
  std::tm fields{};
  if (!localtime_r(&seconds, &fields)) return std::nullopt;
  return ZoneState{fields.tm_gmtoff, fields.tm_isdst > 0, fields.tm_zone ? fields.tm_zone : ""};
}

struct Transition {
  std::time_t at;  // first second of the new rule
  ZoneState from;
  ZoneState to;
};

struct YearScan {
  ZoneState start;
  std::vector<Transition> transitions;
};

// Samples the year a week apart and bisects each change down to the second: cheap enough
// to run on every query, and no zone keeps daylight saving for less than a week.
std::optional<YearScan> ScanYear(year which) {
  constexpr std::time_t kStep = 7 * 86'400;
  const auto secondsAt = [](year y) { return sys_seconds{sys_days{y / January / 1}}.time_since_epoch().count(); };
  // The year runs from midnight UTC on 1 January to its last second, not from local midnight.
  const std::time_t last = secondsAt(which + years{1}) - 1;
  std::time_t low = secondsAt(which);
  auto state = ZoneStateAt(low);
  if (!state) return std::nullopt;
  YearScan scan{*state, {}};
  while (low < last) {
    std::time_t high = std::min(low + kStep, last);
    auto next = ZoneStateAt(high);
    if (!next) return std::nullopt;
    if (!next->SameRule(*state)) {
      // Throughout the bisection low has the old rule and high a different one, so when they are
      // one second apart high is the first second of the change. A week of 604,800 seconds takes
      // at most 20 probes.
      while (high - low > 1) {
        const std::time_t middle = low + (high - low) / 2;
        auto probe = ZoneStateAt(middle);
        if (!probe) return std::nullopt;
        if (probe->SameRule(*state)) {
          low = middle;
        } else {
          high = middle;
          // Kept in step with high, so that next describes the state at the second finally
          // recorded.
          next = std::move(probe);
        }
      }
      scan.transitions.push_back({high, *state, *next});
      state = std::move(next);
    }
    // After a bisection high is the change itself, so the next step starts there and the rest of
    // that week is still sampled.
    low = high;
  }
  return scan;
}

// The result points into scan, which must outlive it; null means that the year has no such state.
const ZoneState* FirstState(const YearScan& scan, bool daylight) {
  if (scan.start.daylight == daylight) return &scan.start;
  for (const Transition& change : scan.transitions)
    if (change.to.daylight == daylight) return &change.to;
  return nullptr;
}

// The first change into `daylight` as the record's "day-in-month" date: month, weekday and
// its occurrence (5 = the last in the month), at the local time of the rule being left.
SystemTime FirstChangeDate(const YearScan& scan, bool daylight) {
  for (const Transition& change : scan.transitions) {
    if (change.from.daylight == daylight || change.to.daylight != daylight) continue;
    SystemTime date;
    // Adding the old offset makes the calendar conversion yield the wall clock before the change:
    // 06:00 UTC with an old offset of -14,400 reads 02:00.
    const auto local = TimeTToFileTime(change.at + change.from.offset);
    if (!local || !FileTimeToSystemTime(*local, date)) return {};
    const unsigned lastDay = static_cast<unsigned>(
        year_month_day_last{year{date.wYear} / month{date.wMonth} / last}.day());
    // In a month of 31 days, day 8 gives (8-1)/7+1 = 2, day 24 gives 4, and day 25 gives 5 because
    // 25+7 passes the end. A fourth occurrence that is also the last is thus recorded as 5.
    date.wDay = static_cast<std::uint16_t>(date.wDay + 7u > lastDay ? 5 : (date.wDay - 1) / 7 + 1);
    date.wYear = 0;
    return date;
  }
  return {};
}

}  // namespace

bool FileTimeToSystemTime(FileTime fileTime, SystemTime& systemTime) {
  if (fileTime.ticks > kMaxFileTime) return false;
  const auto ticks = static_cast<std::int64_t>(fileTime.ticks);
  // Ticks are not negative here, so the division rounds down to the day even for dates before
  // 1970.
  const sys_days date{days{ticks / kTicksPerDay - kUnixEpochDays}};
  const year_month_day calendar{date};
  const std::int64_t milliseconds = ticks % kTicksPerDay / kTicksPerMillisecond;
  systemTime.wYear = static_cast<std::uint16_t>(static_cast<int>(calendar.year()));
  systemTime.wMonth = static_cast<std::uint16_t>(static_cast<unsigned>(calendar.month()));
  systemTime.wDay = static_cast<std::uint16_t>(static_cast<unsigned>(calendar.day()));
  systemTime.wDayOfWeek = static_cast<std::uint16_t>(weekday{date}.c_encoding());
  systemTime.wHour = static_cast<std::uint16_t>(milliseconds / 3'600'000);
  systemTime.wMinute = static_cast<std::uint16_t>(milliseconds / 60'000 % 60);
  systemTime.wSecond = static_cast<std::uint16_t>(milliseconds / 1000 % 60);
  systemTime.wMilliseconds = static_cast<std::uint16_t>(milliseconds % 1000);
  return true;
}

bool SystemTimeToFileTime(const SystemTime& systemTime, FileTime& fileTime) {
  const year_month_day calendar{year{systemTime.wYear}, month{systemTime.wMonth}, day{systemTime.wDay}};
  // The last moment of 30827 still fits in kMaxTicks, so the sum below can't overflow.
  // calendar.ok() also rejects days such as 29 February 1900.
  if (systemTime.wYear < kMinSystemYear || systemTime.wYear > kMaxSystemYear || !calendar.ok() ||
      systemTime.wHour > 23 || systemTime.wMinute > 59 || systemTime.wSecond > 59 ||
      systemTime.wMilliseconds > 999)
    return false;
  const std::int64_t dayNumber = sys_days{calendar}.time_since_epoch().count() + kUnixEpochDays;
  const std::int64_t milliseconds =
      ((systemTime.wHour * 60 + systemTime.wMinute) * 60 + systemTime.wSecond) * 1000 + systemTime.wMilliseconds;
  fileTime = FromSignedTicks(dayNumber * kTicksPerDay + milliseconds * kTicksPerMillisecond);
  return true;
}

std::time_t FileTimeToTimeT(FileTime fileTime) {
  constexpr auto epoch = static_cast<std::uint64_t>(kUnixEpochTicks);
  if (fileTime.ticks >= epoch) return static_cast<std::time_t>((fileTime.ticks - epoch) / kFileTimeTicksPerSecond);
  // Rounding the distance up rounds the negative result down: one tick before 1970 gives -1, not
  // 0. The two branches keep the unsigned subtraction from wrapping.
  return -static_cast<std::time_t>((epoch - fileTime.ticks + kFileTimeTicksPerSecond - 1) / kFileTimeTicksPerSecond);
}

std::optional<FileTime> TimeTToFileTime(std::time_t seconds) {
  // Tested before the multiplication, which could otherwise overflow.
  if (seconds < -kUnixEpochSeconds || seconds > (kMaxTicks - kUnixEpochTicks) / kTicksPerSecond)
    return std::nullopt;
  return FromSignedTicks(kUnixEpochTicks + static_cast<std::int64_t>(seconds) * kTicksPerSecond);
}

std::optional<system_clock::time_point> FileTimeToTimePoint(FileTime fileTime) {
  if (fileTime.ticks > kMaxFileTime) return std::nullopt;
  const Ticks sinceEpoch{static_cast<std::int64_t>(fileTime.ticks) - kUnixEpochTicks};
  // The clock's limits are rounded inward to whole ticks, so an instant that passes converts to
  // the clock's finer unit without overflow.
  if (sinceEpoch < ceil<Ticks>(system_clock::duration::min()) ||
      sinceEpoch > floor<Ticks>(system_clock::duration::max()))
    return std::nullopt;
  return system_clock::time_point{duration_cast<system_clock::duration>(sinceEpoch)};
}

std::optional<FileTime> TimePointToFileTime(system_clock::time_point point) {
  // floor goes towards the past also before 1970: -150 ns becomes -2 ticks, where a plain cast
  // would give -1.
  const std::int64_t sinceEpoch = floor<Ticks>(point.time_since_epoch()).count();
  if (sinceEpoch < -kUnixEpochTicks || sinceEpoch > kMaxTicks - kUnixEpochTicks) return std::nullopt;
  return FromSignedTicks(kUnixEpochTicks + sinceEpoch);
}

int CompareFileTime(FileTime a, FileTime b) { return a.ticks < b.ticks ? -1 : (a.ticks > b.ticks ? 1 : 0); }

// value() throws if the clock reads before 1601.
FileTime GetSystemTimeAsFileTime() { return TimePointToFileTime(system_clock::now()).value(); }

SystemTime GetSystemTime() {
  SystemTime now;
  FileTimeToSystemTime(GetSystemTimeAsFileTime(), now);
  return now;
}

SystemTime GetLocalTime() {
  const FileTime utc = GetSystemTimeAsFileTime();
  // A failed conversion leaves its output untouched, so this start value is the UTC fallback.
  FileTime local = utc;
  if (!FileTimeToLocalFileTime(utc, local))
    LogLine(LogLevel::Error, u"GetLocalTime: local zone unavailable, using UTC");
  SystemTime now;
  FileTimeToSystemTime(local, now);
  return now;
}

bool FileTimeToLocalFileTime(FileTime utc, FileTime& local) {
  if (utc.ticks > kMaxFileTime) return false;
  const auto offset = UtcOffsetAt(FileTimeToTimeT(utc));
  return offset && ShiftBySeconds(utc, *offset, local);
}

bool LocalFileTimeToFileTime(FileTime local, FileTime& utc) {
  if (local.ticks > kMaxFileTime) return false;
  const std::time_t localSeconds = FileTimeToTimeT(local);
  const auto utcSeconds = LocalToUtcSeconds(localSeconds);
  // The shift is the difference between the two readings of the same moment, -3600 in a zone one
  // hour east of UTC, and is applied to the full tick value.
  return utcSeconds && ShiftBySeconds(local, static_cast<std::int64_t>(*utcSeconds) - localSeconds, utc);
}

std::uint32_t GetTimeZoneInformation(TimeZoneInformation& info) {
  return GetTimeZoneInformationAt(GetSystemTimeAsFileTime(), info);
}

std::uint32_t GetTimeZoneInformationAt(FileTime utcNow, TimeZoneInformation& info) {
  // Cleared first, so every failure return leaves an empty record.
  info = {};
  if (utcNow.ticks > kMaxFileTime) return kTimeZoneIdInvalid;
  // localtime_r need not look at TZ again by itself, so a changed zone is picked up here.
  tzset();
  const std::time_t now = FileTimeToTimeT(utcNow);
  const auto current = ZoneStateAt(now);
  if (!current) return kTimeZoneIdInvalid;
  // The year is taken from local time: at 23:30 UTC on 31 December, a zone one hour east is
  // already in the next year.
  const year thisYear = year_month_day{floor<days>(sys_seconds{seconds{now + current->offset}})}.year();
  const auto scan = ScanYear(thisYear);
  if (!scan) return kTimeZoneIdInvalid;

  // One of the two pointers is the current state and so not null, which the name fallbacks below
  // rely on. The other points into scan.
  const ZoneState* standard = current->daylight ? FirstState(*scan, false) : &*current;
  const ZoneState* daylight = current->daylight ? &*current : FirstState(*scan, true);
  // A zone with one state all year names it for both. Not the C library's tzname: another
  // thread's tzset() empties it while it reads the zone anew.
  info.StandardName = Utf8ToUtf16((standard ? standard : daylight)->name);
  info.DaylightName = Utf8ToUtf16((daylight ? daylight : standard)->name);
  if (!standard || !daylight) {
    // Offsets count seconds east and biases minutes west, so 3600 becomes -60. The dates and
    // DaylightBias keep their cleared values.
    info.Bias = static_cast<std::int32_t>(-current->offset / 60);
    return kTimeZoneIdUnknown;
  }
  info.Bias = static_cast<std::int32_t>(-standard->offset / 60);
  // Relative to standard time: offsets of 3600 and 7200 give a Bias of -60 and a DaylightBias of
  // -60.
  info.DaylightBias = static_cast<std::int32_t>(-(daylight->offset - standard->offset) / 60);
  info.StandardDate = FirstChangeDate(*scan, false);
  info.DaylightDate = FirstChangeDate(*scan, true);
  return current->daylight ? kTimeZoneIdDaylight : kTimeZoneIdStandard;
}

}  // namespace zorvik
