/*
 * Stores alarm and event records as list rows and supplies the comparisons and time arithmetic
 * that list code needs. Both public add functions go through one template, which writes at the
 * caller's row count and then advances it, so the count and the vector travel together from call
 * to call. The remaining functions keep no state and work on their arguments alone.
 */
#include "remote/client_alarm_item.h"

#include <algorithm>

#include "platform/corelib/corelib_tags.h"

namespace zorvik {
namespace {

template <typename Record>
int AddRow(std::int32_t& rowCount, const Record& record, std::u16string_view fileName,
           std::vector<CClientAlarmItem>& rows) {
  // A negative count is taken as 0: with -3 the record goes to row 0 and the count becomes 1.
  const auto at = static_cast<std::size_t>(std::max(rowCount, 0));
  // The vector grows but is not shrunk here, so the caller's count, not rows.size(), tells how
  // many rows are current.
  if (rows.size() <= at) rows.resize(at + 1);
  // The row is refilled in place: a row is large, and rebuilding it whole for every row of a
  // history day costs more than reading the line.
  // The record of the other kind is clear already unless the row held that kind.
  CClientAlarmItem& row = rows[at];
  if constexpr (std::is_same_v<Record, CAlarmRecord>) {
    row.Alarm = record;
    // The old kind must be tested before IsAlarm is overwritten, or a stale event would survive
    // beside the new alarm.
    if (row.IsAlarm != 1) row.Event.Clear();
    row.IsAlarm = 1;
  } else {
    row.Event = record;
    if (row.IsAlarm != 0) row.Alarm.Clear();
    row.IsAlarm = 0;
  }
  row.SourceFile = fileName;
  rowCount = static_cast<std::int32_t>(at + 1);
  return 1;
}

}  // namespace

int IsSameAlarmRecord(const CAlarmRecord& a, const CAlarmRecord& b) {
  const bool same = a.Key == b.Key && a.Flags == b.Flags && a.Group == b.Group && a.Value == b.Value &&
                    a.ActivationTime == b.ActivationTime && a.AckTime == b.AckTime && a.NormTime == b.NormTime &&
                    a.GetSelection() == b.GetSelection() && a.Message.view() == b.Message.view() &&
                    a.User.view() == b.User.view() && a.Comment.view() == b.Comment.view() &&
                    a.UserText.view() == b.UserText.view() && a.GetStation() == b.GetStation() &&
                    a.PreviousValue == b.PreviousValue && a.Bias == b.Bias && a.KeyText.view() == b.KeyText.view() &&
                    a.Text6.view() == b.Text6.view() && a.SourceKind == b.SourceKind &&
                    a.CustomFields.view() == b.CustomFields.view();
  return same ? 1 : 0;
}

int IsSameEventRecord(const CEventRecord& a, const CEventRecord& b) {
  if (a.EventType != b.EventType || a.EventTime != b.EventTime || a.HeaderWord != b.HeaderWord) return 0;
  // The table holds pointers to members, so a text field takes part in the comparison by being
  // listed there.
  for (const auto text : kEventRecordTexts)
    if ((a.*text).view() != (b.*text).view()) return 0;
  return 1;
}

int AddAlarmRow(std::int32_t& rowCount, const CAlarmRecord& alarm, std::u16string_view fileName,
                std::vector<CClientAlarmItem>& rows) {
  return AddRow(rowCount, alarm, fileName, rows);
}

int AddEventRow(std::int32_t& rowCount, const CEventRecord& event, std::u16string_view fileName,
                std::vector<CClientAlarmItem>& rows) {
  return AddRow(rowCount, event, fileName, rows);
}

FileTime GetAlarmRowTime(const CAlarmRecord& alarm) {
  const bool acknowledged = alarm.AckTime.ticks != 0;
  const bool normalised = alarm.NormTime.ticks != 0;
  if (!acknowledged && !normalised) return alarm.ActivationTime;
  if (!normalised) return alarm.AckTime;
  if (!acknowledged) return alarm.NormTime;
  // Acknowledged at 09:00 and normal at 10:00 gives 10:00.
  return CompareFileTimes(alarm.NormTime, alarm.AckTime) > 0 ? alarm.NormTime : alarm.AckTime;
}

void SplitFileTime(FileTime time, FileTime& date, FileTime& timeOfDay) {
  date = FileTime{};
  timeOfDay = FileTime{};
  SystemTime parts;
  if (!FileTimeToSystemTime(time, parts)) return;
  SystemTime day = parts;
  day.wHour = day.wMinute = day.wSecond = day.wMilliseconds = 0;
  // File times count from 1601-01-01, so this value is just the time since midnight: 22:15:00.250
  // becomes 80100.25 seconds, whatever the original day.
  SystemTime clock{.wYear = 1601, .wMonth = 1, .wDay = 1, .wHour = parts.wHour, .wMinute = parts.wMinute,
                   .wSecond = parts.wSecond, .wMilliseconds = parts.wMilliseconds};
  // If either half fails, both are zeroed, so a caller does not get a date without its clock time.
  if (!SystemTimeToFileTime(day, date) || !SystemTimeToFileTime(clock, timeOfDay)) {
    date = FileTime{};
    timeOfDay = FileTime{};
  }
}

int CompareFileTimes(FileTime a, FileTime b) { return a < b ? -1 : (b < a ? 1 : 0); }

bool AlarmTagName(const CAlarmRecord& alarm, std::u16string& name) {
  if (alarm.SourceKind != kAlarmSourceTag) {
    name = alarm.KeyText.view();
    return true;
  }
  // Zero-filled with room for the terminator, so a lookup that writes nothing yields an empty
  // name.
  char16_t text[kMaxAlarmTagName + 1] = {};
  const bool named = DBGetVarName(alarm.Key, text, kMaxAlarmTagName + 1) != 0;
  name = text;
  return named;
}

}  // namespace zorvik
