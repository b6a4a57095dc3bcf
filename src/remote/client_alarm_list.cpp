/*
 * Builds the rows of a client's alarm list from the engine's current alarms or from history files,
 * and sends one page of them as text. A rebuild filters the records, gathers the first ones in
 * display order, fills the row arrays with colours and text, and then places the first visible
 * row. ListCount counts passing records while gathering and displayable rows once the arrays are
 * filled, so these steps must keep their order. Page text is made from the finished arrays, which
 * lets a page be sent again without a rebuild.
 */
#include "remote/client_alarm_list.h"

#include <algorithm>
#include <array>
#include <climits>
#include <filesystem>
#include <optional>

#include "platform/corelib/alarm_list.h"
#include "platform/corelib/alarm_message_text.h"
#include "platform/corelib/corelib_project.h"
#include "platform/corelib/corelib_settings.h"
#include "platform/corelib/corelib_tags.h"
#include "platform/corelib/display_queries.h"
#include "platform/net/socket_errors.h"
#include "platform/win/clock.h"
#include "platform/win/file_search.h"
#include "remote/client_alarm_item.h"
#include "tcp/client_socket.h"
#include "util/text_file.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

constexpr int kNoLimit = INT_MAX;
constexpr std::uint64_t kAnsiHeaderBytes = 17;
constexpr std::uint64_t kWideHeaderBytes = 36;

bool IsZero(FileTime time) { return time.ticks == 0; }

// A time that cannot be converted is used unconverted, so a row still shows something.
FileTime Local(FileTime utc) {
  FileTime local;
  return FileTimeToLocalFileTime(utc, local) ? local : utc;
}

// Index 0 for an unacknowledged active row, 2 for an unacknowledged one that is no longer
// active, 1 for every acknowledged row.
std::size_t RowStateIndex(const CAlarmRecord& record) {
  // Acknowledgement is tested first, so an acknowledged alarm that is still active takes the
  // acknowledged colours.
  if (record.Flags.Unacknowledged() == 0) return CAlarmGroupRecord::kAcknowledged;
  return record.Flags.Active() != 0 ? CAlarmGroupRecord::kActive : CAlarmGroupRecord::kNormalized;
}

// Width must be positive, as a negative one would become a huge unsigned count; the callers check
// this. Width 5 turns "Pump12" into "Pump1" and "P1" into "P1" plus three blanks, each followed by
// one more blank as the column gap.
void AppendColumn(std::u16string& text, std::u16string_view value, int width) {
  const auto places = static_cast<std::size_t>(std::min(width, kMaxAlarmColumnWidth));
  const std::u16string_view cut = value.substr(0, places);
  text += cut;
  text.append(places - cut.size(), u' ');
  text += u' ';
}

// The date and clock parts of a time column: the date, then hours, minutes, seconds and
// milliseconds, each separator only behind a part that is shown.
void AppendTime(const CClientAlarmList& list, FileTime utc, std::u16string& text) {
  std::array<char16_t, 64> date{};
  std::array<char16_t, 13> clock{};
  const FileTime local = Local(utc);
  ALMakeDateTime(nullptr, clock.data(), local);
  if (list.ShowDay != 0 || list.ShowMonth != 0 || list.ShowYear != 0) {
    SystemTime parts;
    FileTimeToSystemTime(local, parts);
    // A part that is not shown is passed as 0.
    CVGetDateFormated(list.ShowDay != 0 ? parts.wDay : 0, list.ShowMonth != 0 ? parts.wMonth : 0,
                      list.ShowYear != 0 ? parts.wYear : 0, date.data(), static_cast<int>(date.size()));
    text += date.data();
    text += u' ';
  }
  const std::u16string_view digits(clock.data());
  // Each entry gives a part's offset and length in the clock text, hh:mm:ss.mmm, and the separator
  // that stands behind it.
  const struct {
    std::int32_t shown;
    std::size_t at;
    std::size_t length;
    char16_t separator;
  } parts[] = {{list.ShowHour, 0, 2, u':'}, {list.ShowMinute, 3, 2, u':'}, {list.ShowSecond, 6, 2, u'.'},
               {list.ShowMillisecond, 9, 3, 0}};
  bool any = false;
  for (std::size_t i = 0; i < std::size(parts); ++i) {
    if (parts[i].shown == 0) continue;
    // The separator comes from the entry just before, even when that entry is hidden: with hour
    // and second shown, 08:15:30.250 becomes 08:30. At index 0 nothing has been shown yet, so i -
    // 1 stays in range.
    if (any) text += parts[i - 1].separator;
    if (digits.size() >= parts[i].at + parts[i].length) text += digits.substr(parts[i].at, parts[i].length);
    any = true;
  }
  if (any) text += u' ';
}

// The blanks that stand for a time that is not set: each shown part as blanks, joined by one.
void AppendBlankTime(const CClientAlarmList& list, std::u16string& text) {
  // The blanks match the widths of the clock parts, so later columns stay aligned: hour and minute
  // give 2 + 1 + 2 blanks and a closing one, six in all, as long as "08:15 ".
  const auto join = [&](std::initializer_list<std::pair<std::int32_t, std::u16string_view>> parts) {
    bool any = false;
    for (const auto& [shown, blanks] : parts) {
      if (shown == 0) continue;
      if (any) text += u' ';
      text += blanks;
      any = true;
    }
    if (any) text += u' ';
  };
  join({{list.ShowDay, u"  "}, {list.ShowMonth, u"  "}, {list.ShowYear, u"    "}});
  join({{list.ShowHour, u"  "}, {list.ShowMinute, u"  "}, {list.ShowSecond, u"  "}, {list.ShowMillisecond, u"   "}});
}

void AppendOptionalTime(const CClientAlarmList& list, FileTime time, std::u16string& text) {
  text += u' ';
  if (IsZero(time))
    AppendBlankTime(list, text);
  else
    AppendTime(list, time, text);
}

// --- History period --------------------------------------------------------------------------

int TagInt(std::u16string_view name) {
  // A tag that is not found reads as 0.
  TagAddressKey key;
  return DBGetVar(key, name) != 0 ? CVReadIntUnblock(key) : 0;
}

int HistoryYear(const CClientAlarmList& list) {
  int year = TagInt(u"Year");
  // A list year below 1900 is an offset from 1900, so 126 means 2026. A year of 0 gives 1900,
  // which fails the next test and leaves the value of the Year tag.
  const int listYear = list.Year < 1900 ? list.Year + 1900 : list.Year;
  if (listYear > 1900) year = listYear;
  return year;
}

int TwoDigitYear(int year) {
  // 1999 gives 99; 2026 gives 126 first, which is past 99, and so 26.
  const int digits = year - 1900;
  return digits > 99 ? year - 2000 : digits;
}

int SingleMonth(const CClientAlarmList& list) {
  return list.Month >= 1 && list.Month <= 12 ? list.Month : TagInt(u"Month");
}

std::filesystem::path AlarmFilePath(const std::u16string& name) {
  const std::u16string path = APAppAlarmPath(name);
  if (path.empty()) return {};
  // The name is looked up without regard to case, since a file may be stored in other case on a
  // case-sensitive file system. When nothing is found, the plain path is returned and the open
  // decides.
  if (const std::optional<std::filesystem::path> found = FindPathNoCase(path)) return *found;
  return Utf16ToUtf8(NormalizeSeparators(path));
}

bool OpenHistoryFile(CKELStdioFile& file, const std::u16string& name) {
  const std::filesystem::path path = AlarmFilePath(name);
  if (path.empty() || !file.Open(path, CKELStdioFile::modeRead | CKELStdioFile::typeText)) return false;
  try {
    // The header differs in size between the two encodings, so its length can be chosen only after
    // the open has told which one the file has.
    file.Seek(static_cast<std::int64_t>(file.IsUnicode() ? kWideHeaderBytes : kAnsiHeaderBytes),
              CKELStdioFile::begin);
  } catch (const std::system_error&) {
    // Closing matters to HistoryLines, which takes an open file as one ready to be read.
    file.Close();
    return false;
  }
  return true;
}

std::u16string MonthlyFileName(int year, int month) { return FormatWide(u"al%02d%02d.alh", TwoDigitYear(year), month); }

// The lines of the period: the monthly file of the first month when it exists, else the
// daily files of the day range month by month.
class HistoryLines {
 public:
  explicit HistoryLines(const CClientAlarmList& list) : m_dayFrom(list.DayFrom), m_dayTo(list.DayTo) {
    m_year = HistoryYear(list);
    // A month from 1 to 12 is read alone, -1 walks the whole year, and other values fall back to
    // the Month tag.
    if (list.Month >= 1 && list.Month <= 12) {
      m_month = m_lastMonth = list.Month;
    } else if (list.Month == -1) {
      m_month = 1;
      m_lastMonth = 12;
    } else {
      m_month = m_lastMonth = TagInt(u"Month");
    }
    // A monthly file replaces the daily files altogether: m_monthly keeps Next from moving on to a
    // day once this file ends. The day range is then applied by PassesAlarmListFilters.
    if (OpenHistoryFile(m_file, MonthlyFileName(m_year, m_month))) {
      m_monthly = true;
      return;
    }
    // A range with both ends 0 means the whole month.
    if (m_dayFrom == 0 && m_dayTo == 0) {
      m_dayFrom = 1;
      m_dayTo = 31;
    }
    if (m_dayFrom < 1 || m_dayFrom > 31 || m_dayTo < 1 || m_dayTo > 31 || m_dayTo < m_dayFrom) {
      // No file is open at this point, so the first call of Next returns false.
      m_month = m_lastMonth + 1;  // no rows
      return;
    }
    m_day = m_dayFrom;
    OpenNextDay();
  }

  // The next line that unpacks; false when no file is left.
  bool Next(CAlarmRecord& record) {
    while (m_file.IsOpen()) {
      if (m_file.ReadString(m_line.data(), m_line.size()) != nullptr) {
        // A line that does not unpack is skipped, so one bad line does not end the file.
        if (ALSplitAlarmMessage(std::u16string_view(m_line.data()), record) != 0) return true;
        continue;
      }
      m_file.Close();
      if (!m_monthly) OpenNextDay();
    }
    return false;
  }

 private:
  void OpenNextDay() {
    // The position lives in members, so each call resumes where the last one stopped. Days without
    // a file are passed over, which also disposes of dates such as February 30. The day returns to
    // m_dayFrom only when the month advances.
    for (; m_month <= m_lastMonth; ++m_month, m_day = m_dayFrom) {
      for (; m_day <= m_dayTo; ++m_day) {
        const std::u16string name =
            FormatWide(u"al%02d%02d%02d.alh", TwoDigitYear(m_year), m_month, m_day);
        if (OpenHistoryFile(m_file, name)) {
          // Stepped before returning, or the next call would open the same file again and never
          // finish.
          ++m_day;
          return;
        }
      }
    }
  }

  CKELStdioFile m_file;
  std::array<char16_t, kAlarmHistoryLineBuffer> m_line{};
  int m_year = 0;
  int m_month = 0;
  int m_lastMonth = 0;
  int m_day = 0;
  int m_dayFrom;
  int m_dayTo;
  bool m_monthly = false;
};

// --- Gathering in display order --------------------------------------------------------------

// Where a new row goes among the kept rows, which are always in display order: behind every
// row that `staysBefore` says keeps its place ahead of it.
template <typename StaysBefore>
std::size_t InsertPosition(const std::vector<const CAlarmRecord*>& rows, const StaysBefore& staysBefore) {
  // Once the rows are full most records order behind all of them: the last row settles those.
  if (rows.empty() || staysBefore(*rows.back())) return rows.size();
  return static_cast<std::size_t>(
      std::partition_point(rows.begin(), rows.end(), [&](const CAlarmRecord* row) { return staysBefore(*row); }) -
      rows.begin());
}

// Keeps the rows that order first while records are offered. Records that last through the
// gathering (engine items under the list's lock) are only pointed at; others (history lines)
// are copied when they order among the first `capacity` rows, into the storage of the row that
// falls out. Keep() copies the rows into the list.
class RowGatherer {
 public:
  RowGatherer(CClientAlarmList& list, std::size_t capacity, bool lasting)
      : m_list(list), m_capacity(capacity), m_lasting(lasting) {}

  // The record passes (and is counted) or not.
  void Offer(const CAlarmRecord& record) {
    if (!PassesAlarmListFilters(m_list, record, m_list.PriorityFrom, m_list.PriorityTo)) return;
    // Counted before the position is known, so records that pass but are not kept still count
    // towards the read limit of the gathering loops.
    ++m_list.ListCount;
    const std::optional<std::size_t> at = Position(record);
    // With an unknown sort mode there is no position and nothing is kept; the count is later cut
    // to the rows kept, here 0.
    if (!at || *at >= m_capacity) return;
    const auto offset = static_cast<std::ptrdiff_t>(*at);
    if (m_lasting) {
      m_rows.insert(m_rows.begin() + offset, &record);
    } else {
      std::unique_ptr<CAlarmRecord> copy = m_spare ? std::move(m_spare) : std::make_unique<CAlarmRecord>();
      *copy = record;
      // Pointers in m_rows go to the heap records, not to the slots of m_copies, so they stay
      // valid when that vector shifts or grows. Both vectors must get the same offset to stay
      // parallel.
      m_rows.insert(m_rows.begin() + offset, copy.get());
      m_copies.insert(m_copies.begin() + offset, std::move(copy));
    }
    if (m_rows.size() <= m_capacity) return;
    // The row is inserted first and the last one dropped after. With capacity 3, descending
    // priorities 9, 7, 5 and a new 8 leave 9, 8, 7, and the storage of 5 becomes the spare for the
    // next copy.
    m_rows.pop_back();
    if (m_lasting) return;
    m_spare = std::move(m_copies.back());
    m_copies.pop_back();
  }

  // Texts are made once the rows are known (FillRowArrays), never for a row that falls out.
  void Keep() {
    // For engine items this must run while the alarm list is still locked, as m_rows points into
    // the engine's records until they are copied here.
    auto& kept = m_list.Records;
    kept.resize(m_rows.size());  // rows of the last build lend their storage
    for (std::size_t i = 0; i < m_rows.size(); ++i) {
      if (!kept[i]) kept[i] = std::make_unique<AlarmListRow>();
      kept[i]->record = *m_rows[i];
      // FillRowArrays appends to this text, so a reused row must start empty.
      kept[i]->text.clear();
    }
  }

 private:
  std::optional<std::size_t> Position(const CAlarmRecord& record) const {
    if (m_list.SortMode == 0) {
      if (m_list.IsHistory != 0) {
        const int at = FindAlarmRowPosition(m_rows, record, m_list.AscendingTime != 0);
        return at < 0 ? m_rows.size() : static_cast<std::size_t>(at);
      }
      // Current alarms are not compared by time: the engine's item order is taken as it comes, or
      // reversed by inserting each one at the front.
      return m_list.AscendingTime != 0 ? m_rows.size() : 0;
    }
    if (m_list.SortMode == 1) {
      const std::uint32_t priority = record.Flags.Priority();
      // Equal priorities keep the order offered when descending and reverse it when ascending. A
      // new 5 goes behind 9, 5, 5 at index 3, but ahead of 5, 5, 9 at index 0.
      if (m_list.DescendingPriority != 0)
        return InsertPosition(m_rows, [&](const CAlarmRecord& row) { return row.Flags.Priority() >= priority; });
      return InsertPosition(m_rows, [&](const CAlarmRecord& row) { return row.Flags.Priority() < priority; });
    }
    return std::nullopt;
  }

  CClientAlarmList& m_list;
  const std::size_t m_capacity;
  const bool m_lasting;
  std::vector<const CAlarmRecord*> m_rows;  // in display order
  std::vector<std::unique_ptr<CAlarmRecord>> m_copies;  // what m_rows points at, unless lasting
  std::unique_ptr<CAlarmRecord> m_spare;
};

void GatherCurrentAlarms(RowGatherer& gatherer, CClientAlarmList& list, int sizeLimit) {
  // Held through both the offers and Keep, because the gatherer stores pointers to the engine's
  // items rather than copies.
  AlarmListLock lock;
  for (int i = 0; i < sizeLimit && list.ListCount < sizeLimit; ++i) {
    const CAlarmRecord* item = ALGetAlarmItem(i);
    if (item == nullptr) break;
    gatherer.Offer(*item);
  }
  gatherer.Keep();
}

void GatherHistory(RowGatherer& gatherer, CClientAlarmList& list, int sizeLimit) {
  HistoryLines lines(list);
  // One record is refilled for every line, so the gatherer must be made with lasting false and
  // copy whatever it keeps.
  CAlarmRecord work;
  while (list.ListCount < sizeLimit && lines.Next(work)) gatherer.Offer(work);
  gatherer.Keep();
  ALFreeMessageAndSelection(work);
}

void FillRowArrays(CClientAlarmList& list) {
  const int maxAlarms = list.Settings.maxAlarms;
  // Cuts the count to what can be shown: 1200 passing records with a maximum of 500 leave 500.
  const int filled = std::min({list.ListCount, maxAlarms, static_cast<int>(list.Records.size())});
  for (int i = 0; i < filled; ++i) {
    const auto index = static_cast<std::size_t>(i);
    const CAlarmRecord& record = list.Records[index]->record;
    list.RowKeys[index] = record.Key;
    const CAlarmGroupRecord* group = record.Group != 0 ? ALGetGroup(record.Group) : nullptr;
    // No group, an unknown group and a group with its colours off all mark the row as uncoloured;
    // the colour arrays then keep the zeros set by ClearRowArrays.
    if (group == nullptr || group->ColoursOn.load() == 0) {
      list.RowNoColour[index] = 1;
    } else {
      list.RowNoColour[index] = 0;
      const std::size_t state = RowStateIndex(record);
      list.RowColour1[index] = group->FirstColours[state].load();
      list.RowColour2[index] = group->SecondColours[state].load();
    }
    std::u16string& text = list.Records[index]->text;
    AppendAlarmRowText(list, record, text);
    list.RowTexts[index] = text;
  }
  // Rows past the build carry nothing of an earlier one.
  for (std::size_t i = static_cast<std::size_t>(filled); i < list.RowTexts.size(); ++i) list.RowTexts[i].clear();
  list.ListCount = filled;
}

// With pages of 10, 23 rows start at 13 and 4 rows start at 0.
int LastPageStart(const CClientAlarmList& list) { return std::max(list.ListCount - list.PageSize, 0); }

void PlaceFirstRow(CClientAlarmList& list) {
  const bool showLast = list.Settings.showLastAlarm;
  // A current list with this setting jumps to its newest or highest-priority end on every rebuild.
  // Other lists keep the reader's position unless it now lies past the last row.
  if (list.IsHistory == 0 && showLast) {
    const bool newestLast = (list.SortMode == 0 && list.AscendingTime != 0) ||
                            (list.SortMode == 1 && list.DescendingPriority == 0);
    if (list.SortMode == 0 || list.SortMode == 1) list.FirstRow = newestLast ? LastPageStart(list) : 0;
  }
  if (list.FirstRow >= list.ListCount) list.FirstRow = showLast ? LastPageStart(list) : 0;
}

void SendText(CClientSocket& client, const std::u16string& text) {
  // A result of -1 is a failed send and is handed on as a close; the error is read at once, before
  // another socket call can replace it.
  if (client.Wire().SendText('A', text.c_str()) == -1) client.OnClose(WSAGetLastError());
}

}  // namespace

AlarmListSettings ReadAlarmListSettings() {
  AlarmListSettings settings;
  // A negative setting becomes 0, since the value sizes the row arrays and the gatherer's capacity
  // as an unsigned number.
  settings.maxAlarms = std::max(0, APGetInt(u"Objects", u"MaxAlarms", kDefaultMaxAlarms));
  settings.showLastAlarm = EqualsNoCase(APGetStr(u"Objects", u"ShowLastAlarm", u"TRUE"), u"TRUE");
  return settings;
}

CClientAlarmList::CClientAlarmList(const AlarmListSettings& settings)
    : Settings(settings),
      RowKeys(static_cast<std::size_t>(settings.maxAlarms) + 1),
      RowColour1(static_cast<std::size_t>(settings.maxAlarms) + 1),
      RowColour2(static_cast<std::size_t>(settings.maxAlarms) + 1),
      RowNoColour(static_cast<std::size_t>(settings.maxAlarms) + 1),
      RowTexts(static_cast<std::size_t>(settings.maxAlarms) + 1) {
  // The setting names the opposite direction from the field, so FALSE, which is also the default,
  // turns the field on. The priority setting below works the same way.
  AscendingTime = EqualsNoCase(APGetStr(u"Objects", u"DescendingAlarmListTime", u"FALSE").substr(0, 31), u"FALSE");
  DescendingPriority = EqualsNoCase(APGetStr(u"Objects", u"AscendingAlarmListPr", u"FALSE").substr(0, 31), u"FALSE");
}

// Clears the first maxAlarms entries and leaves the texts alone: FillRowArrays overwrites or
// clears those itself.
void CClientAlarmList::ClearRowArrays() {
  const auto count = static_cast<std::ptrdiff_t>(Settings.maxAlarms);
  std::fill_n(RowKeys.begin(), count, TagAddressKey{});
  std::fill_n(RowColour1.begin(), count, 0u);
  std::fill_n(RowColour2.begin(), count, 0u);
  std::fill_n(RowNoColour.begin(), count, 0);
}

// The result is an index to insert at, or -1 to append.
int FindAlarmRowPosition(const std::vector<const CAlarmRecord*>& rows, const CAlarmRecord& record, bool ascending) {
  if (rows.empty()) return -1;
  const FileTime time = GetAlarmRowTime(record);
  // The rows are in order, so the first row later (earlier) than the record is found by halving.
  const std::size_t at = InsertPosition(rows, [&](const CAlarmRecord& row) {
    const int order = CompareFileTime(GetAlarmRowTime(row), time);
    // Rows of equal time stay ahead of the new one. Ascending rows at 08:00, 09:00, 09:00 and
    // 10:00 take another 09:00 at index 3, while another 10:00 gives -1.
    return ascending ? order <= 0 : order >= 0;
  });
  return at == rows.size() ? -1 : static_cast<int>(at);
}

// Limits how many passing records a build takes in. Daily files have no limit, because all of them
// must be read before the first rows in display order are known.
int GetAlarmListSize(const CClientAlarmList& list) {
  if (list.IsHistory == 0) return ALGetListAlarmSize();
  CKELStdioFile monthly;
  return OpenHistoryFile(monthly, MonthlyFileName(HistoryYear(list), SingleMonth(list))) ? list.Settings.maxAlarms
                                                                                         : kNoLimit;
}

bool PassesAlarmListFilters(const CClientAlarmList& list, const CAlarmRecord& record, int priorityFrom,
                            int priorityTo) {
  // A group filter of 0 lets every group through.
  if (list.GroupFilter != 0 && list.GroupFilter != record.Group) return false;
  const auto priority = static_cast<int>(record.Flags.Priority());
  if (priority < priorityFrom || priority > priorityTo) return false;
  // Days are days of the month in local time with both ends included, and they apply to history
  // lists alone. If either end is 0, the day is not tested here.
  if (list.IsHistory != 0 && list.DayFrom != 0 && list.DayTo != 0) {
    SystemTime activation;
    FileTimeToSystemTime(Local(record.ActivationTime), activation);
    if (list.DayTo < list.DayFrom || activation.wDay < list.DayFrom || activation.wDay > list.DayTo) return false;
  }
  return list.SelectionFilter.empty() || EqualsNoCase(list.SelectionFilter, record.GetSelection());
}

void AppendAlarmRowText(const CClientAlarmList& list, const CAlarmRecord& record, std::u16string& text) {
  AppendTime(list, record.ActivationTime, text);
  // Both forms are three characters wide, so the columns behind the mark line up.
  text += list.ShowAckMark != 0 && record.Flags.Unacknowledged() != 0 ? u" * " : u"   ";
  if (list.TagNameWidth > 0) {
    std::u16string name;
    // The result is not needed: the column is filled with blanks when the name comes back empty.
    AlarmTagName(record, name);
    AppendColumn(text, name, list.TagNameWidth);
  }
  if (list.MessageWidth > 0) AppendColumn(text, record.Message.view(), list.MessageWidth);
  if (list.ShowAckTime != 0) AppendOptionalTime(list, record.AckTime, text);
  if (list.ShowNormTime != 0) AppendOptionalTime(list, record.NormTime, text);
}

// The priority range comes from the caller rather than the list's own. A record that is null or
// filtered out gives 0 and leaves the text untouched.
int FormatAlarmRow(const CClientAlarmList& list, const CAlarmRecord* record, std::u16string& text, int priorityFrom,
                   int priorityTo) {
  if (record == nullptr || !PassesAlarmListFilters(list, *record, priorityFrom, priorityTo)) return 0;
  AppendAlarmRowText(list, *record, text);
  return 1;
}

bool RebuildAlarmList(CClientAlarmList& list) {
  // Returns before NeedsRebuild is touched, so a pending rebuild is still due once the list has a
  // page size and an id.
  if (list.PageSize < 1 || list.ListId == 0) return false;
  if (list.IsHistory == 0) {
    // The engine's change count, not the tick of its last change: a change in the build's own
    // millisecond is not missed, and a change from before the tick wrapped does not look new.
    const std::uint32_t now = TickCount();
    // Read before the records are gathered, so a change that arrives during the build differs from
    // the stored count and causes another build next time.
    const std::uint64_t changes = ALGetAlarmChanges();
    // A tick below that of the last build means the counter has wrapped, and the list is built
    // once more to be sure.
    if (changes != list.BuiltChanges || now < list.LastBuildTick) list.NeedsRebuild = 1;
    if (list.NeedsRebuild == 0) return false;
    list.LastBuildTick = now;
    list.BuiltChanges = changes;
  } else if (list.NeedsRebuild == 0) {
    return false;
  }
  // Must be zeroed before gathering, because Offer adds to it and the loops stop on it.
  list.ListCount = 0;
  list.NeedsRebuild = 0;
  list.ClearRowArrays();
  const int sizeLimit = GetAlarmListSize(list);
  RowGatherer gatherer(list, static_cast<std::size_t>(list.Settings.maxAlarms), list.IsHistory == 0);
  if (list.IsHistory == 0)
    GatherCurrentAlarms(gatherer, list, sizeLimit);
  else
    GatherHistory(gatherer, list, sizeLimit);
  FillRowArrays(list);
  // The row arrays already hold the keys, colours and texts, so the copied history records can be
  // released. Current lists keep theirs, and the next Keep reuses the storage.
  if (list.IsHistory != 0) list.Records.clear();
  PlaceFirstRow(list);
  return true;
}

std::u16string AlarmListPageText(const CClientAlarmList& list) {
  const int maxAlarms = list.Settings.maxAlarms;
  std::vector<std::size_t> rows;
  for (int i = 0; i < list.PageSize && i < list.ListCount && i < maxAlarms; ++i) {
    // Added in 64 bits so a large FirstRow cannot overflow. An index at or past maxAlarms is
    // replaced by i, which the loop condition keeps inside the arrays.
    std::int64_t row = static_cast<std::int64_t>(list.FirstRow) + i;
    if (row >= maxAlarms) row = i;
    if (row < 0) break;
    rows.push_back(static_cast<std::size_t>(row));
  }
  // The header carries the number of rows that follow, which is why they are collected first. List
  // 3 sending 2 of 40 rows from row 10 starts with L3, 2, 40 and 10, separated by tabs and closed
  // by two.
  std::u16string text = FormatWide(u"L%d\t%d\t%d\t%d\t\t", list.ListId, static_cast<int>(rows.size()), list.ListCount,
                                   list.FirstRow);
  for (const std::size_t row : rows) {
    text += list.RowTexts[row];
    if (list.RowNoColour[row] != 0)
      text += u"\t1\t0\t0\n";
    else
      text += FormatWide(u"\t0\t%u\t%u\n", list.RowColour2[row], list.RowColour1[row]);
  }
  return text;
}

// Sends nothing when the list is unchanged.
void BuildAlarmList(CClientAlarmList& list, CClientSocket& client) {
  if (RebuildAlarmList(list)) SendText(client, AlarmListPageText(list));
}

// Sends the rows as last built, for instance after FirstRow has moved, without checking for new
// alarms.
void SendAlarmListPage(const CClientAlarmList& list, CClientSocket& client) {
  SendText(client, AlarmListPageText(list));
}

}  // namespace zorvik
