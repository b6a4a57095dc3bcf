// Helpers of the time tests. Tests that depend on the local zone set TZ to a POSIX rule
// string (no tzdata needed) and get the process's own TZ back afterwards.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <stdexcept>
#include <string>

#include "util/file_time.h"

namespace zorvik {

// Calendar fields, and the instant they name as UTC.
inline SystemTime Fields(int year, int month, int day, int hour = 0, int minute = 0, int second = 0, int ms = 0) {
  SystemTime fields;
  fields.wYear = static_cast<std::uint16_t>(year);
  fields.wMonth = static_cast<std::uint16_t>(month);
  fields.wDay = static_cast<std::uint16_t>(day);
  fields.wHour = static_cast<std::uint16_t>(hour);
  fields.wMinute = static_cast<std::uint16_t>(minute);
  fields.wSecond = static_cast<std::uint16_t>(second);
  fields.wMilliseconds = static_cast<std::uint16_t>(ms);
  return fields;
}

inline FileTime At(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
  FileTime result;
  if (!SystemTimeToFileTime(Fields(year, month, day, hour, minute, second), result))
    throw std::invalid_argument("not a date");
  return result;
}

class TimeZoneFixture : public testing::Test {
 public:
  static constexpr const char* kIndia = "IST-5:30";
  static constexpr const char* kUtc = "UTC0";
  static constexpr const char* kUsEastern = "EST5EDT,M3.2.0,M11.1.0";
  static constexpr const char* kCentralEurope = "CET-1CEST,M3.5.0,M10.5.0/3";
  static constexpr const char* kAustraliaEast = "AEST-10AEDT,M10.1.0,M4.1.0/3";

 protected:
  void SetUp() override {
    if (const char* current = std::getenv("TZ")) savedZone_ = current;
  }
  void TearDown() override {
    if (savedZone_)
      setenv("TZ", savedZone_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  static void UseZone(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
  }

 private:
  std::optional<std::string> savedZone_;
};

// The zone for as long as it lives, then the process's own back: for fixtures that need a
// zone but have another base.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    if (const char* current = std::getenv("TZ")) saved_ = current;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (saved_)
      setenv("TZ", saved_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> saved_;
};

}  // namespace zorvik
