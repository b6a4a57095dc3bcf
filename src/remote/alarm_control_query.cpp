/*
 * Turns the selection of an alarm list into reads of the alarm and event databases, and keeps what
 * the next read needs to return new rows only. Query works out the window and a start time for
 * each database, then ReadRows fetches the rows and remembers the newest time with the rows that
 * carry it. An incremental query starts at that time again and drops the rows already given.
 * HasDatabaseChanged tells when another query is worthwhile; with a window in use it tests the
 * bounds that an earlier Query stored. Those bounds stay in local time and become UTC just before
 * they go to a database.
 */
#include "remote/alarm_control_query.h"

#include <algorithm>
#include <functional>

#include "platform/corelib/alarm_message_text.h"
#include "platform/corelib/corelib_settings.h"
#include "platform/corelib/display_queries.h"
#include "platform/corelib/history_engine.h"
#include "platform/corelib/regional_settings.h"
#include "platform/win/clock.h"
#include "remote/client_alarm_item.h"
#include "tcp/client_socket.h"
#include "tcp/tcp_server_task.h"
#include "util/split_quoted_text.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

constexpr int kRecheckAfterChange = 25;
constexpr int kRecheckEvery = 5;
// Room for a translation without its closing zero; TranslateText adds one character for that.
constexpr std::size_t kTranslatedChars = 2048;

using ClockParts = std::array<int, 4>;  // hour, minute, second, millisecond
constexpr ClockParts kStartOfDay = {0, 0, 0, 0};
// Serves twice: as the default clock of a window's end and as the highest value ReadClock accepts
// for each part.
constexpr ClockParts kEndOfDay = {23, 59, 59, 999};

FileTime UtcNow() { return TimePointToFileTime(WallTime()).value_or(FileTime{}); }

// A zero time stays zero: it means "not given".
FileTime ToUtc(FileTime local) {
  // A time that cannot be converted is also returned unchanged.
  FileTime utc;
  return local.ticks != 0 && LocalFileTimeToFileTime(local, utc) ? utc : local;
}

bool AllDigits(std::u16string_view text) {
  // Nine digits at most, so that DigitsValue cannot overflow an int: 999999999 still fits.
  return !text.empty() && text.size() <= 9 &&
         std::all_of(text.begin(), text.end(), [](char16_t ch) { return ch >= u'0' && ch <= u'9'; });
}

int DigitsValue(std::u16string_view text) {
  int value = 0;
  for (char16_t ch : text) value = value * 10 + (ch - u'0');
  return value;
}

// "hh:mm:ss.mmm" or its first parts; the parts not given take `defaults`. False for a part
// that is not a number or is out of range.
bool ReadClock(std::u16string_view text, const ClockParts& defaults, ClockParts& clock) {
  // Parts fill from the hour down, so "18:30" with the end-of-day defaults gives 18:30:59.999.
  // Colon and point count alike as separators, and empty parts are skipped without using up a
  // place.
  clock = defaults;
  std::size_t part = 0;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t stop = std::min(text.find_first_of(u":.", start), text.size());
    const std::u16string_view token = text.substr(start, stop - start);
    start = stop + 1;
    if (token.empty()) continue;
    // The test for a fifth part comes first; it keeps kEndOfDay[part] inside the array.
    if (part == clock.size() || !AllDigits(token) || DigitsValue(token) > kEndOfDay[part]) return false;
    clock[part++] = DigitsValue(token);
  }
  return true;
}

bool ToFileTime(const SystemTime& date, const ClockParts& clock, FileTime& time) {
  SystemTime at = date;
  at.wHour = static_cast<std::uint16_t>(clock[0]);
  at.wMinute = static_cast<std::uint16_t>(clock[1]);
  at.wSecond = static_cast<std::uint16_t>(clock[2]);
  at.wMilliseconds = static_cast<std::uint16_t>(clock[3]);
  return SystemTimeToFileTime(at, time);
}

SystemTime LocalToday() {
  SystemTime today;
  // The fallback is the first day a FILETIME can express, so callers always get a valid date.
  if (!FileTimeToSystemTime(LocalFileTimeNow(), today)) today = SystemTime{.wYear = 1601, .wMonth = 1, .wDay = 1};
  return today;
}

// A date in the configured order, optionally a blank and a clock; empty means today.
bool ReadDateText(std::u16string_view text, bool withClock, const ClockParts& defaults, FileTime& time) {
  SystemTime date = LocalToday();
  std::u16string clockText;
  if (!text.empty()) {
    const std::size_t blank = text.find(u' ');
    if (blank != std::u16string_view::npos) {
      // The split is at the first blank, so further blanks stay in the clock text and would fail
      // AllDigits. CVTrimString works on the buffer in place, hence the zero added before it and
      // the resize to the trimmed length after it.
      clockText = text.substr(blank + 1);
      clockText.push_back(0);
      CVTrimString(clockText.data());
      clockText.resize(WideLength(clockText.c_str()));
    }
    int day = 0;
    int month = 0;
    int year = 0;
    if (CVGetDateInFormat(text.substr(0, blank), day, month, year) == 0) return false;
    date = SystemTime{.wYear = static_cast<std::uint16_t>(year), .wMonth = static_cast<std::uint16_t>(month),
                      .wDay = static_cast<std::uint16_t>(day)};
  }
  // Without `withClock` the clock text is not even looked at: a bad clock does not fail the call,
  // and the end of a window is midnight as well.
  ClockParts clock = kStartOfDay;
  if (withClock && !ReadClock(clockText + u".", defaults, clock)) return false;
  return ToFileTime(date, clock, time);
}

// "low#high" of a FILETIME in decimal; false when it is not that.
bool ReadHashTime(const std::vector<std::u16string>& halves, FileTime& time) {
  // The caller has checked that there are two halves. The low one comes first: "5#1" gives 1 *
  // 4294967296 + 5 = 4294967301.
  std::uint64_t value[2] = {};
  for (std::size_t i = 0; i < 2; ++i) {
    const std::u16string_view half = halves[i];
    // Ten digits hold the largest 32-bit value, 4294967295, and cannot overflow 64 bits; larger
    // ten-digit numbers are refused after the conversion.
    if (half.empty() || half.size() > 10 ||
        !std::all_of(half.begin(), half.end(), [](char16_t ch) { return ch >= u'0' && ch <= u'9'; }))
      return false;
    for (char16_t ch : half) value[i] = value[i] * 10 + static_cast<std::uint64_t>(ch - u'0');
    if (value[i] > 0xFFFFFFFFULL) return false;
  }
  time = FileTime{value[1] << 32 | value[0]};
  return true;
}

// The calendar time of a window bound, its clock dropped unless `withClock`.
bool CalendarTime(FileTime given, bool withClock, FileTime& time) {
  SystemTime parts;
  if (!FileTimeToSystemTime(given, parts)) return false;
  // Going through calendar parts cuts the time to whole milliseconds, even when the clock is kept.
  if (withClock) return ToFileTime(parts, {parts.wHour, parts.wMinute, parts.wSecond, parts.wMilliseconds}, time);
  return ToFileTime(parts, kStartOfDay, time);
}

// The database calls that differ between alarms and events, so that ReadRows can hold the logic
// once. `next` returns 0 when there are no more rows, `same` nonzero for equal records.
template <typename Record>
struct RowKind {
  std::function<int(const std::int32_t*, FileTime, FileTime, bool, int)> query;
  std::function<int(Record&)> next;
  std::function<FileTime(const Record&)> time;
  std::function<int(const Record&, const Record&)> same;
};

// Steps of a database read shared by the alarm and the event rows.
template <typename Record>
void ReadRows(CAlarmControlQuery& query, int kind, const RowKind<Record>& rowKind, FileTime start, FileTime end,
              bool incremental, int limit, FileTime& lastTime, std::vector<Record>& lastRows,
              std::vector<Record>& rows) {
  query.OnQueryStart(kind);
  // The count only reserves space and is announced to the query; the loop below ends when `next`
  // has no more rows or the query is cancelled.
  const int count = rowKind.query(query.GroupSelected.data(), start, end, incremental, limit);
  if (count > 0) {
    rows.reserve(static_cast<std::size_t>(count));
    query.OnQueryCount(count);
  }
  // Copied before the loop, because lastRows is rebuilt while the rows come in.
  const std::vector<Record> setAside = incremental ? lastRows : std::vector<Record>{};
  bool first = true;
  Record record;
  while (query.IsQueryCancelled() == 0 && rowKind.next(record) != 0) {
    // Cleared only once a row has come: a read that finds nothing keeps the remembered rows.
    // Without the clearing, rows read again at lastTime would be remembered twice.
    if (first) lastRows.clear();
    first = false;
    const FileTime time = rowKind.time(record);
    // All remembered rows share lastTime. A newer row starts the list afresh, one at the same time
    // joins it, and an older one leaves it alone.
    if (CompareFileTime(time, lastTime) > 0) {
      lastRows.clear();
      lastTime = time;
      lastRows.push_back(record);
    } else if (time == lastTime) {
      lastRows.push_back(record);
    }
    // Drops a row that was already given. This comes after the bookkeeping above, so the dropped
    // row is still remembered for the next incremental read. A new row with the same time differs
    // from those set aside and passes.
    if (incremental && !setAside.empty() && rowKind.time(setAside.front()) == time &&
        std::any_of(setAside.begin(), setAside.end(),
                    [&](const Record& sent) { return rowKind.same(sent, record) != 0; }))
      continue;
    rows.push_back(record);
    // The row is stored before the call, so an override can already read it at this index.
    query.OnQueryRow(static_cast<int>(rows.size() - 1));
  }
}

}  // namespace

bool ClientSocketConnection::IsClosing() const { return m_client.ReadLockedFlag(ClientFlag::Closing); }

void ClientSocketConnection::ServeTagUpdates() { m_client.Server().RunTagUpdateJobNow(m_client); }

FileTime LocalFileTimeNow() {
  const FileTime utc = UtcNow();
  FileTime local;
  return FileTimeToLocalFileTime(utc, local) ? local : utc;
}

std::u16string CAlarmControlQuery::Pattern(std::u16string_view text) {
  // The cut comes before the upper-casing, so the limit counts characters as given.
  return ToUpperWide(text.substr(0, std::min(text.size(), kMaxAlarmPattern)));
}

void CAlarmControlQuery::SetSelectionPattern(std::u16string_view text) {
  SelectionPattern = ToUpperWide(text.substr(0, std::min(text.size(), kMaxSelectionPattern)));
}

void SetAlarmFilterText(CAlarmControlQuery& query, std::u16string_view text) {
  query.FilterText.Set(query.Symbols, text);
}

int ParseTimeWindow(const CAlarmControlQuery& query, FileTime& start, FileTime& end, bool withClock) {
  std::vector<std::u16string> startParts;
  std::vector<std::u16string> endParts;
  SplitQuotedText(query.StartText, startParts, u'#', false);
  SplitQuotedText(query.EndText, endParts, u'#', false);
  // Only when both texts have two parts around '#' are they read as FILETIMEs; otherwise both are
  // read as dates.
  if (startParts.size() == 2 && endParts.size() == 2) {
    FileTime givenStart;
    FileTime givenEnd;
    if (!ReadHashTime(startParts, givenStart) || !ReadHashTime(endParts, givenEnd)) return 0;
    // A zero start means today, whatever the end holds. With clocks, "0#0" gives 00:00:00.000 to
    // 23:59:59.999 of the current local day.
    if (givenStart.ticks == 0) {
      const SystemTime today = LocalToday();
      return ToFileTime(today, kStartOfDay, start) && ToFileTime(today, withClock ? kEndOfDay : kStartOfDay, end)
                 ? 1
                 : 0;
    }
    return CalendarTime(givenStart, withClock, start) && CalendarTime(givenEnd, withClock, end) ? 1 : 0;
  }
  return ReadDateText(query.StartText, withClock, kStartOfDay, start) &&
                 ReadDateText(query.EndText, withClock, kEndOfDay, end)
             ? 1
             : 0;
}

int IsNowInTimeWindow(const CAlarmControlQuery& query) {
  const FileTime now = LocalFileTimeNow();
  return CompareFileTime(query.WindowStart, now) <= 0 && CompareFileTime(now, query.WindowEnd) <= 0 ? 1 : 0;
}

int HasDatabaseChanged(CAlarmControlQuery& query) {
  // Returns before the tick is stored, so a change made while now is outside the window is still
  // noticed once now lies within it.
  if (query.UseTimeWindow != 0 && IsNowInTimeWindow(query) == 0) return 0;
  const std::uint32_t tick = ALEVDBGetTick();
  // Tested for any difference, not for a larger value, so a counter that wraps still counts as
  // changed. A change during the rechecks starts them over.
  if (tick != query.LastChangeTick) {
    query.RecheckCount = kRecheckAfterChange;
    query.LastChangeTick = tick;
    return 1;
  }
  // The count runs from 25 down to 1 and asks for a read at 25, 20, 15, 10 and 5, then rests at 0
  // until the next change.
  if (query.RecheckCount == 0) return 0;
  const bool recheck = query.RecheckCount % kRecheckEvery == 0;
  --query.RecheckCount;
  return recheck ? 1 : 0;
}

int CAlarmControlQuery::Query(bool incremental, bool /*showWaitCursor: no wait cursor on this platform*/) {
  // Read at each call, so a changed setting applies from the next query on.
  MaxRows = APGetInt(u"Objects", u"MaxMessagesAlarmControl", kDefaultMaxMessagesAlarmControl);
  // After a cancelled read only a full query reads again; its end sets Cancelled anew.
  if (Cancelled != 0 && incremental) return 0;
  AlarmRows.clear();
  EventRows.clear();
  const int limit = UseTimeWindow != 0 ? MaxRows : RowLimit;
  const bool window = UseTimeWindow != 0;
  FileTime alarmStart;
  FileTime eventStart;
  FileTime end;
  // An incremental query works the window out again while either last time is zero, so a window
  // meaning "today" can move on to a new day.
  if (!incremental || (window && (LastAlarmTime.ticks == 0 || LastEventTime.ticks == 0))) {
    if (window) {
      FileTime start;
      FileTime stop;
      // Parsed into locals: a text that does not read leaves the stored window as it was.
      if (ParseTimeWindow(*this, start, stop, true) == 0) return 0;
      if (!incremental && CompareFileTime(start, stop) > 0) return 0;
      WindowStart = start;
      WindowEnd = stop;
    }
  }
  if (!incremental) {
    alarmStart = eventStart = window ? ToUtc(WindowStart) : FileTime{};
    end = window ? ToUtc(WindowEnd) : UtcNow();
  } else {
    // Each database goes on from its own last time. One that has given no row yet starts at the
    // window's start or, without a window, at the other's last time.
    const FileTime fallback = window ? ToUtc(WindowStart) : FileTime{};
    alarmStart = LastAlarmTime.ticks != 0 ? LastAlarmTime : (window ? fallback : LastEventTime);
    eventStart = LastEventTime.ticks != 0 ? LastEventTime : (window ? fallback : LastAlarmTime);
    end = window ? ToUtc(WindowEnd) : FileTime{};
  }
  // Kind 0 matches neither branch and gives no rows. Kind 2 reads both databases, and each gets
  // the full limit.
  if (ListKind == 1 || ListKind == 2) {
    const RowKind<CAlarmRecord> alarms{
        [&](const std::int32_t* groups, FileTime from, FileTime to, bool more, int most) {
          return ALDBQuery(groups, MinPriority, MaxPriority, TypeFilter, from, to, more ? 1 : 0, most);
        },
        ALDBNext, [](const CAlarmRecord& record) { return ALGetEventTimeFromItem(record, 0); }, IsSameAlarmRecord};
    ReadRows(*this, 0, alarms, alarmStart, end, incremental, limit, LastAlarmTime, LastAlarmRows, AlarmRows);
  }
  if (ListKind == 2 || ListKind == 3) {
    // The groups are ignored here and the priorities are not passed on: neither narrows the event
    // rows.
    const RowKind<CEventRecord> events{
        [&](const std::int32_t*, FileTime from, FileTime to, bool more, int most) {
          return EVDBQuery(u"", u"", TypeFilter, from, to, more ? 1 : 0, most);
        },
        EVDBNext, [](const CEventRecord& record) { return record.EventTime; }, IsSameEventRecord};
    ReadRows(*this, 1, events, eventStart, end, incremental, limit, LastEventTime, LastEventRows, EventRows);
  }
  Cancelled = IsQueryCancelled();
  return static_cast<int>(AlarmRows.size() + EventRows.size());
}

CClientAlarmControl::CClientAlarmControl() : DeleteTick(ALEVGetDeleteTick()), RowTextBuffer(kRowTextBufferBytes) {
  // These replace the defaults of the base class. With LastChangeTick at all ones, the first check
  // sees a change for any other database tick.
  ListKind = 0;
  UseTimeWindow = 0;
  LastChangeTick = 0xFFFFFFFFu;
  MaxRows = 0;
  MinPriority = 0;
  MaxPriority = 0;
  RowLimit = 0;
}

std::u16string CClientAlarmControl::TranslateText(std::u16string_view text) const {
  if (TranslateMessages == 0) return std::u16string(text);
  std::u16string translated(kTranslatedChars + 1, u'\0');
  // The string is sized in advance as the output buffer, then cut at the closing zero; otherwise
  // the unused zeros would count as part of the text.
  CVTranslate(text, translated.data(), static_cast<int>(translated.size()));
  translated.resize(WideLength(translated.c_str()));
  return translated;
}

}  // namespace zorvik
