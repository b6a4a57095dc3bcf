/*
 * Resolves a zone name and works out UTC offsets from the system's time-zone data. A zone object
 * accepts the local zone's standard name or "UTC"; the free functions need no object. Offsets are
 * the minutes to add to local time to get UTC, so they are negative where local time is ahead.
 */
#include "util/time_zone_info.h"

#include <algorithm>
#include <cstdint>

#include "util/diagnostic_log.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

constexpr std::u16string_view kUtcZoneName = u"UTC";

}  // namespace

int CTimeZoneInfo::Init(const char16_t* name) {
  // Compares pointers, not text: a caller passing this object's own name back would otherwise have
  // it emptied by the clear() below before it is read.
  if (name == zoneName_.c_str()) return 1;
  zoneInformation_ = {};
  zoneName_.clear();
  if (GetTimeZoneInformation(zoneInformation_) == kTimeZoneIdInvalid)
    LogLine(LogLevel::Error, u"CTimeZoneInfo: the local time-zone information is unavailable");
  const std::u16string_view requested = name ? std::u16string_view(name) : std::u16string_view();
  if (requested.empty() || EqualsNoCase(requested, zoneInformation_.StandardName)) {
    zoneName_ = zoneInformation_.StandardName;
    return 1;
  }
  if (requested == kUtcZoneName) {
    zoneName_ = kUtcZoneName;
    return 1;
  }
  return 0;
}

bool CTimeZoneInfo::IsUtc() const { return EqualsNoCase(zoneName_, kUtcZoneName); }

bool CTimeZoneInfo::LocalToUtc(FileTime local, FileTime& utc) const {
  if (IsUtc()) {
    utc = local;
    return true;
  }
  return LocalFileTimeToFileTime(local, utc);
}

std::int32_t GetUtcOffsetMinutes(FileTime utc) {
  // A zone object with an empty name is the current zone, never the special "UTC" one, so
  // the system conversion decides alone (in a UTC zone it returns the instant unchanged).
  FileTime local;
  if (!FileTimeToLocalFileTime(utc, local)) {
    LogLine(LogLevel::Error, FormatWide(u"GetUtcOffsetMinutes: no local time for FILETIME %llu, offset taken as 0",
                                        static_cast<unsigned long long>(utc.ticks)));
    return 0;
  }
  return UtcOffsetMinutesBetween(utc, local);
}

std::int32_t UtcOffsetMinutesBetween(FileTime utc, FileTime local) {
  const std::uint64_t difference = utc.ticks > local.ticks ? utc.ticks - local.ticks : local.ticks - utc.ticks;
  const auto wholeSeconds = static_cast<double>(difference / kFileTimeTicksPerSecond);
  // Rounds to the nearest minute: 29 seconds give 0, 30 give 1. The cap comes before the cast,
  // since converting a larger double to int32 is undefined. Local time two hours ahead gives 120
  // here and -120 on return.
  const auto minutes = static_cast<std::int32_t>(std::min(wholeSeconds / 60.0 + 0.5, double{INT32_MAX}));
  return CompareFileTime(utc, local) <= 0 ? -minutes : minutes;
}

std::int32_t GetCurrentUtcBias() {
  TimeZoneInformation info;
  const std::uint32_t timeZoneId = GetTimeZoneInformation(info);
  if (timeZoneId == kTimeZoneIdInvalid)
    LogLine(LogLevel::Error, u"GetCurrentUtcBias: the local time-zone information is unavailable");
  return UtcBiasOf(info, timeZoneId);
}

// With Bias -60 and DaylightBias -60 the daylight result is -120; an invalid id gives Bias alone.
std::int32_t UtcBiasOf(const TimeZoneInformation& info, std::uint32_t timeZoneId) {
  switch (timeZoneId) {
    case kTimeZoneIdStandard:
      return info.Bias + info.StandardBias;
    case kTimeZoneIdDaylight:
      return info.Bias + info.DaylightBias;
    default:
      return info.Bias;
  }
}

}  // namespace zorvik
