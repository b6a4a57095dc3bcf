/*
 * Decides whether one alarm or event row belongs in an alarm-control list. Both row kinds go
 * through the time window first, share the text tests and end with the filter expression; alarm
 * rows also pass group, selection, priority and state tests in between. The first failing test
 * ends the work, so the expression runs just for rows that passed the fixed filters. An unset
 * filter lets rows through.
 */
#include "remote/alarm_row_filters.h"

#include "datasources/filter_expression.h"
#include "platform/corelib/alarm_message_text.h"
#include "platform/corelib/corelib_tags.h"
#include "remote/client_alarm_item.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

bool InsideWindow(const CAlarmControlQuery& query, FileTime utcRowTime, const TimeWindowParts& window) {
  if (query.ListKind == 0 || query.UseTimeWindow != 1) return true;
  FileTime rowTime;
  // If the conversion to local time fails, the UTC time is compared instead, so the row is still
  // tested.
  if (!FileTimeToLocalFileTime(utcRowTime, rowTime)) rowTime = utcRowTime;
  // A window whose clock times cross midnight skips this test of the full range; its dates and
  // clock times decide below.
  if (window.crossesMidnight == 0 &&
      (CompareFileTime(rowTime, query.WindowStart) < 0 || CompareFileTime(rowTime, query.WindowEnd) > 0))
    return false;
  if (query.DailyWindow == 0) return true;
  FileTime date;
  FileTime clock;
  SplitFileTime(rowTime, date, clock);
  if (CompareFileTime(date, window.startDate) < 0 || CompareFileTime(date, window.endDate) > 0) return false;
  const bool afterStart = CompareFileTime(clock, window.startTime) >= 0;
  const bool beforeEnd = CompareFileTime(clock, window.endTime) <= 0;
  // From 22:00 to 06:00, a row at 23:00 is after the start and one at 05:00 before the end, so
  // either is enough; 12:00 is neither. From 08:00 to 17:00 both must hold.
  return window.crossesMidnight != 0 ? afterStart || beforeEnd : afterStart && beforeEnd;
}

bool MatchesPattern(const std::u16string& pattern, std::u16string_view text) {
  // Just the text is upper-cased here, so the pattern must already be in upper case.
  return pattern.empty() || MatchWildcard(pattern, CAlarmControlQuery::Pattern(text));
}

// The type name, the tag name, message and user patterns: the tests both row kinds share.
bool PassesTextFilters(const CAlarmControlQuery& query, std::u16string_view typeName, const std::u16string* tagName,
                       std::u16string_view message, std::u16string_view user) {
  if (!query.TypeFilter.empty() && !EqualsNoCase(typeName, query.TypeFilter)) return false;
  if (tagName != nullptr && !MatchesPattern(query.TagNamePattern, *tagName)) return false;
  // The pattern is checked first to spare the translation when there is nothing to match.
  if (!query.MessagePattern.empty() && !MatchesPattern(query.MessagePattern, query.TranslateText(message)))
    return false;
  return MatchesPattern(query.UserPattern, user);
}

TimeWindowParts WindowOf(const CAlarmControlQuery& query, const TimeWindowParts* window) {
  return window != nullptr ? *window : SplitTimeWindow(query);
}

}  // namespace

TimeWindowParts SplitTimeWindow(const CAlarmControlQuery& query) {
  TimeWindowParts parts;
  if (query.UseTimeWindow != 1 || query.DailyWindow == 0) return parts;
  SplitFileTime(query.WindowStart, parts.startDate, parts.startTime);
  SplitFileTime(query.WindowEnd, parts.endDate, parts.endTime);
  // Equal clock times do not count as crossing.
  parts.crossesMidnight = CompareFileTime(parts.startTime, parts.endTime) > 0 ? 1 : 0;
  return parts;
}

int FilterAlarmRow(CAlarmControlQuery& query, const CAlarmRecord& alarm, const TimeWindowParts* window) {
  if (!InsideWindow(query, GetAlarmRowTime(alarm), WindowOf(query, window))) return 0;
  const std::uint16_t group = alarm.Group;
  // A set flag 0 selects all groups. Group 0 and numbers beyond the flags pass untested, which
  // also keeps the index in range.
  if (query.GroupSelected[0] == 0 && group != 0 && group < kAlarmGroupFlags && query.GroupSelected[group] == 0)
    return 0;
  if (!query.SelectionPattern.empty() && !MatchWildcard(query.SelectionPattern, ToUpperWide(alarm.GetSelection())))
    return 0;
  const auto priority = static_cast<std::int32_t>(alarm.Flags.Priority());
  if (priority < query.MinPriority || priority > query.MaxPriority) return 0;
  if (query.StateFilter > 0 && ALGetAlarmState(alarm) != query.StateFilter) return 0;
  // External alarms carry their tag name as text; a tag without a name meets no pattern.
  // The name is looked up only for a pattern to meet.
  std::u16string tagName;
  // An alarm whose tag name cannot be found skips the tag test instead of failing it.
  const bool named = !query.TagNamePattern.empty() && AlarmTagName(alarm, tagName);
  if (!PassesTextFilters(query, AlarmTypeName(static_cast<int>(alarm.Flags.TypeBit())), named ? &tagName : nullptr,
                         alarm.Message.view(), alarm.User.view()))
    return 0;
  return query.Symbols.EvaluateAlarm(alarm) ? 1 : 0;
}

int FilterEventRow(CAlarmControlQuery& query, const CEventRecord& event, const TimeWindowParts* window) {
  if (!InsideWindow(query, event.EventTime, WindowOf(query, window))) return 0;
  const std::u16string tagName(event.TagName.view());
  if (!PassesTextFilters(query, EventTypeName(event.EventType), &tagName, event.Message.view(), event.User.view()))
    return 0;
  return query.Symbols.EvaluateEvent(event) ? 1 : 0;
}

}  // namespace zorvik
