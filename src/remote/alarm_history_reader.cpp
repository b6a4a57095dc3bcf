#include "remote/alarm_history_reader.h"

#include <algorithm>

#include "platform/corelib/alarm_message_text.h"
#include "platform/corelib/history_day_files.h"

namespace zorvik {
namespace {

// The next line of the block (without its line end) and the cursor past it; false at its end.
bool NextLine(std::u16string_view block, std::size_t& cursor, std::u16string_view& line) {
  if (cursor >= block.size()) return false;
  const std::size_t feed = block.find(u'\n', cursor);
  const std::size_t end = feed == std::u16string_view::npos ? block.size() : feed;
  line = block.substr(cursor, end - cursor);
  cursor = feed == std::u16string_view::npos ? block.size() : feed + 1;
  if (!line.empty() && line.back() == u'\r') line.remove_suffix(1);
  return true;
}

// One history file of the day and where its reading stands.
struct DayFile {
  HistoryDayFile* handle = nullptr;
  bool ended = true;
  bool needsLine = true;
  bool pending = false;
  std::u16string name;
  std::vector<char16_t> buffer = std::vector<char16_t>(kHistoryBlockChars + 1);
  std::u16string_view block;
  std::size_t cursor = 0;

  bool UsedUp() const { return cursor >= block.size(); }

  void Open(HistoryDayFile* opened, std::int64_t position, int (*setPosition)(HistoryDayFile*, std::int64_t)) {
    handle = opened;
    ended = handle == nullptr;
    if (handle != nullptr && position != 0 && position != -1) setPosition(handle, position);
  }

  void Refill(int (*next)(HistoryDayFile*, char16_t*, int&, int)) {
    if (ended || !UsedUp()) return;
    int size = kHistoryBlockChars;
    if (next(handle, buffer.data(), size, 0) == 0) {
      ended = true;
      return;
    }
    block = std::u16string_view(buffer.data(), static_cast<std::size_t>(size));
    cursor = 0;
  }
};

void DropFirstRows(std::vector<CClientAlarmItem>& rows, std::int32_t& rowCount, int count) {
  const auto drop = static_cast<std::ptrdiff_t>(std::min<std::size_t>(static_cast<std::size_t>(count), rows.size()));
  rows.erase(rows.begin(), rows.begin() + drop);
  rowCount -= count;
}

// The rows a keep-last read holds: up to the limit in place, then each new row overwrites the
// oldest, so a long day moves no row; Finish puts them back in time order.
class KeptRows {
 public:
  KeptRows(std::vector<CClientAlarmItem>& rows, std::int32_t& rowCount, int rowLimit, bool keepLast)
      : m_rows(rows), m_rowCount(rowCount), m_limit(std::max(rowLimit, 0)), m_keepLast(keepLast) {
    if (m_keepLast && m_rowCount > m_limit) DropFirstRows(m_rows, m_rowCount, m_rowCount - m_limit);
  }

  template <typename Record>
  void Add(int (*add)(std::int32_t&, const Record&, std::u16string_view, std::vector<CClientAlarmItem>&),
           const Record& record, std::u16string_view fileName) {
    if (!m_keepLast || m_rowCount < m_limit) {
      add(m_rowCount, record, fileName, m_rows);
      return;
    }
    if (m_limit == 0) return;
    std::int32_t oldest = m_oldest;
    add(oldest, record, fileName, m_rows);
    m_oldest = (m_oldest + 1) % m_limit;
  }

  void Finish() {
    const auto end = static_cast<std::int32_t>(std::min<std::size_t>(static_cast<std::size_t>(m_limit), m_rows.size()));
    if (m_oldest > 0 && m_oldest < end) std::rotate(m_rows.begin(), m_rows.begin() + m_oldest, m_rows.begin() + end);
    m_oldest = 0;
  }

 private:
  std::vector<CClientAlarmItem>& m_rows;
  std::int32_t& m_rowCount;
  const std::int32_t m_limit;
  const bool m_keepLast;
  std::int32_t m_oldest = 0;
};

}  // namespace

int ListHistoryDays(const CAlarmControlQuery& query, std::vector<FileTime>& days) {
  return ALEVGetFilesInFolder(query.ListKind, days);
}

int ParseAlarmLine(CAlarmControlQuery& query, std::u16string_view block, std::size_t& cursor, CAlarmRecord& record,
                   const TimeWindowParts& window) {
  std::u16string_view line;
  while (NextLine(block, cursor, line)) {
    if (line.size() <= 3 || line.substr(0, 3) == u"xxx") continue;
    // The unpack sets every field, or none when the line is damaged: no clearing first, so
    // that the texts keep their buffers from line to line.
    if (ALSplitAlarmMessage(line, record) != 0 && FilterAlarmRow(query, record, &window) != 0) return 1;
  }
  return 0;
}

int ParseEventLine(CAlarmControlQuery& query, std::u16string_view block, std::size_t& cursor, CEventRecord& record,
                   const TimeWindowParts& window) {
  std::u16string_view line;
  while (NextLine(block, cursor, line)) {
    if (line.size() <= 1 || line[0] == u'x') continue;
    // The unpack sets the texts, the type and the time, or nothing; only the two words it
    // leaves alone are cleared, so that the texts keep their buffers from line to line.
    record.SecondWord = 0;
    record.HeaderWord = CEventRecord::kClearedWord;
    if (EVStringToEvent(line, record) != 0 && FilterEventRow(query, record, &window) != 0) return 1;
  }
  return 0;
}

void ReadHistoryDay(CAlarmControlQuery& query, FileTime day, std::vector<CClientAlarmItem>& rows,
                    std::int64_t& alarmPosition, std::int64_t& eventPosition, FileTime& alarmLastWrite,
                    FileTime& eventLastWrite, int rowLimit, bool keepLast) {
  alarmLastWrite = FileTime{};
  eventLastWrite = FileTime{};
  DayFile alarms;
  DayFile events;
  alarms.name = AlarmDayFileName(day);
  events.name = EventDayFileName(day);
  if (query.ListKind == 1 || query.ListKind == 2) alarms.Open(ALOpenHistory(day, 0), alarmPosition, ALSetPosHistory);
  if (query.ListKind == 3 || query.ListKind == 2) events.Open(EVOpenHistory(day, 0), eventPosition, EVSetPosHistory);
  const TimeWindowParts window = SplitTimeWindow(query);
  KeptRows kept(rows, query.RowCount, rowLimit, keepLast);
  CAlarmRecord alarm;
  CEventRecord event;
  bool limitReached = false;
  for (;;) {
    // A row still pending when both files have ended goes in its time order too.
    const bool allRead = alarms.ended && events.ended && !alarms.pending && !events.pending;
    if (allRead || query.Connection == nullptr || query.Connection->IsClosing()) break;
    if (!keepLast && query.RowCount >= rowLimit) {
      limitReached = true;
      break;
    }
    alarms.Refill(ALGetNextHistory);
    events.Refill(EVGetNextHistory);
    if (alarms.needsLine && !alarms.UsedUp()) {
      alarms.pending = ParseAlarmLine(query, alarms.block, alarms.cursor, alarm, window) != 0;
      alarms.needsLine = !alarms.pending;
    }
    if (events.needsLine && !events.UsedUp()) {
      events.pending = ParseEventLine(query, events.block, events.cursor, event, window) != 0;
      events.needsLine = !events.pending;
    }
    if (events.pending && (!alarms.pending || CompareFileTime(GetAlarmRowTime(alarm), event.EventTime) >= 0)) {
      kept.Add(AddEventRow, event, events.name);
      events.pending = false;
      events.needsLine = true;
    } else if (alarms.pending) {
      kept.Add(AddAlarmRow, alarm, alarms.name);
      alarms.pending = false;
      alarms.needsLine = true;
    }
    if (query.Connection != nullptr) query.Connection->ServeTagUpdates();
  }
  if (!limitReached) {
    if (alarms.pending) kept.Add(AddAlarmRow, alarm, alarms.name);
    if (events.pending) kept.Add(AddEventRow, event, events.name);
  }
  if (events.handle != nullptr) {
    eventPosition = EVGetPosHistory(events.handle);
    eventLastWrite = EVGetLastWriteTimeHistory(events.handle);
    EVCloseHistory(events.handle);
  }
  if (alarms.handle != nullptr) {
    alarmPosition = ALGetPosHistory(alarms.handle);
    alarmLastWrite = ALGetLastWriteTimeHistory(alarms.handle);
    ALCloseHistory(alarms.handle);
  }
  kept.Finish();
}

}  // namespace zorvik
