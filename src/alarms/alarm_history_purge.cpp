// CAlarmTask: the deletion of old alarm and event day files at the day change.
#include <chrono>
#include <ctime>
#include <filesystem>
#include <optional>
#include <system_error>

#include "alarms/alarm_task.h"
#include "platform/win/clock.h"
#include "platform/win/file_search.h"
#include "util/diagnostic_log.h"
#include "util/file_time.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {


int TwoDigits(std::u16string_view name, std::size_t at) {
  const char16_t high = name[at];
  const char16_t low = name[at + 1];
  if (high < u'0' || high > u'9' || low < u'0' || low > u'9') return -1;
  return (high - u'0') * 10 + (low - u'0');
}

// Local midnight at the start of a date, as seconds since 1970; empty for no such date.
std::optional<std::int64_t> LocalMidnight(int year, int month, int day) {
  const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  if (!date.ok()) return std::nullopt;
  std::tm fields{};
  fields.tm_year = year - 1900;
  fields.tm_mon = month - 1;
  fields.tm_mday = day;
  fields.tm_isdst = -1;  // the system decides on daylight saving
  const std::time_t seconds = std::mktime(&fields);
  if (seconds == static_cast<std::time_t>(-1)) return std::nullopt;
  return static_cast<std::int64_t>(seconds);
}

// The date a day file's name holds ("AL260131.ALH": 31 January 2026) as its local midnight, a
// year earlier when that lies after `now`; empty when the name holds no valid date.
std::optional<std::int64_t> DayFileTime(std::u16string_view name, std::int64_t now) {
  if (name.size() < 8) return std::nullopt;
  const int century = TwoDigits(name, 2);
  const int month = TwoDigits(name, 4);
  const int day = TwoDigits(name, 6);
  if (century < 0 || month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
  const int year = 1900 + century < 1970 ? 2000 + century : 1900 + century;
  std::optional<std::int64_t> time = LocalMidnight(year, month, day);
  if (time && *time > now) time = LocalMidnight(year - 1, month, day);
  return time;
}

}  // namespace

bool CAlarmTask::PurgeHistoryFiles(std::u16string_view mask) {
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(WallTime().time_since_epoch()).count();
  const std::u16string lifeTimeText = APGetStr(u"Alarm", u"FileLifeTime", u"0");
  const std::int64_t days = WideAtol(lifeTimeText);
  // Below 0 is no lifetime at all: every file is kept, as with 0.
  if (days <= 0) return true;
  const std::int64_t lifetime = days * kSecondsPerDay;
  const std::u16string folder = APAppAlarmPath(u"");
  if (!FindPathNoCase(folder)) {
    LogLine(LogLevel::Warning, FormatWide(u"Task %s: the alarm folder '%s' does not exist: no old history files to "
                                          u"delete",
                                          m_name, folder));
    return false;
  }
  for (const FoundFile& file : FindFiles(folder, mask)) {
    if (file.isDirectory) continue;
    const std::optional<std::int64_t> fileTime = DayFileTime(file.name, now);
    if (!fileTime || now - *fileTime <= lifetime) continue;
    std::error_code error;
    std::filesystem::remove(ResolvePathNoCase(APAppAlarmPath(file.name)), error);
    if (error)
      LogLine(LogLevel::Warning, FormatWide(u"Task %s: old history file '%s' kept: %hs", m_name, file.name,
                                            error.message()));
  }
  return true;
}

}  // namespace zorvik
