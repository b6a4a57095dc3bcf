// Conversions between the legacy driver task's value records and its tags' time stamps.
#pragma once

#include <cstring>

#include "drivers/drv_interface.h"
#include "util/file_time.h"

namespace zorvik {

// The room of a text value read from a tag, as the driver gets it.
inline constexpr int kLegacyStringValueChars = 81;

inline DrvFileTime LocalNowFileTime() {
  FileTime local{};
  FileTimeToLocalFileTime(GetSystemTimeAsFileTime(), local);
  return DrvFileTime{local.LowDateTime(), local.HighDateTime()};
}

inline DrvFileTime ToDrvFileTime(FileTime time) { return DrvFileTime{time.LowDateTime(), time.HighDateTime()}; }

inline FileTime FromDrvFileTime(const DrvFileTime& time) {
  return FileTime::FromParts(time.lowDateTime, time.highDateTime);
}

// A plain value with the quality good and the time now.
inline void ToFullValue(const LegacyDrvValue& plain, CDrvValue& full, const DrvFileTime& now) {
  full = CDrvValue{};
  std::memcpy(&full, &plain, sizeof plain);
  full.quality = kDrvQualityGood;
  full.timeStamp = now;
}

// The plain record of a full one: type and value only.
inline LegacyDrvValue ToPlainValue(const CDrvValue& full) {
  LegacyDrvValue plain{};
  std::memcpy(&plain, &full, sizeof plain);
  return plain;
}

}  // namespace zorvik
