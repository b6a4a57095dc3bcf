// Conversions between UTC and the device's local time for the data sources, the history
// writers and the TCP replies. The zone named "UTC" means "no conversion"; any other
// accepted name is the device's current zone.
#pragma once

#include <cstdint>
#include <string>

#include "util/file_time.h"

namespace zorvik {

class CTimeZoneInfo {
 public:
  // 1 when the name is accepted: null, empty or the current zone's standard name (any
  // letter case) select the current zone; exactly "UTC" selects UTC. Any other name gives 0
  // and leaves the name empty. Passing the object's own name back changes nothing.
  int Init(const char16_t* name);

  // Copies the value for the zone "UTC", else converts with the current zone's rules.
  bool LocalToUtc(FileTime local, FileTime& utc) const;

  bool IsUtc() const;
  const std::u16string& ZoneName() const { return zoneName_; }
  const TimeZoneInformation& ZoneInformation() const { return zoneInformation_; }

 private:
  std::u16string zoneName_;
  TimeZoneInformation zoneInformation_;
};

// UTC minus local time at the instant `utc`, in minutes (one hour east of Greenwich: -60).
std::int32_t GetUtcOffsetMinutes(FileTime utc);
// The same from an instant and its local time: whole seconds apart, rounded to minutes.
std::int32_t UtcOffsetMinutesBetween(FileTime utc, FileTime local);

// UTC minus local time now, with the daylight or standard adjustment in force.
std::int32_t GetCurrentUtcBias();
// The bias a zone record gives for the time-zone id GetTimeZoneInformation returned with it.
std::int32_t UtcBiasOf(const TimeZoneInformation& info, std::uint32_t timeZoneId);

}  // namespace zorvik
