/*
 * Brings one client's alarm-control list up to date and sends the rows it needs, in text or binary
 * form. CheckAllAlarmControlList goes through the connection's lists and chooses between a rebuild
 * and an update; RefreshAndSend then picks the source: current alarms, day files or the history
 * database. Rows gather through AddAlarm or AddEvent in a batch that SendBatch frames once it is
 * full and at the end. RowCount ties the steps together: a read counts into it, SendRows sends at
 * most that many, and the update paths set it again afterwards. Rebuilds begin with
 * ResetForRebuild, which clears the positions that updates continue from.
 */
#include "remote/alarm_control_refresh.h"

#include <algorithm>

#include "platform/corelib/alarm_list.h"
#include "platform/corelib/alarm_message_text.h"
#include "platform/corelib/alarm_row_forms.h"
#include "platform/corelib/corelib_settings.h"
#include "platform/corelib/history_day_files.h"
#include "platform/corelib/history_engine.h"
#include "platform/net/socket_errors.h"
#include "platform/win/clock.h"
#include "remote/alarm_history_reader.h"
#include "remote/alarm_row_filters.h"
#include "remote/client_alarm_lists.h"
#include "remote/current_alarm_snapshot.h"
#include "remote/reply_batch_limit.h"
#include "tcp/client_socket.h"
#include "tcp/tcp_server_task.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

constexpr std::size_t kMaxPackedAlarm = 16384;
// Characters of a text row and its terminator within the row buffer.
constexpr std::size_t kRowTextChars = CClientAlarmControl::kRowTextBufferBytes / sizeof(char16_t) - 1;
constexpr std::u16string_view kCarriageReturn = u"\r";
constexpr std::uint32_t kCheckIntervalMs = 1000;

// The first field cut so that the whole row fits the row buffer, never inside a surrogate pair.
void AppendRow(std::u16string& text, std::u16string_view first, const std::u16string& rest) {
  // Only the first part gives way, because the rest holds the fields a reader finds by counting
  // from the row's end. With room for 100 characters, a first part of 90 and a rest of 30 keep 70
  // and 30; a rest of 100 or more leaves nothing of the first part.
  if (first.size() + rest.size() > kRowTextChars) {
    std::size_t keep = rest.size() < kRowTextChars ? kRowTextChars - rest.size() : 0;
    // A low surrogate at the cut means its high half is the last unit kept, so the cut moves back
    // by one and drops the whole character.
    if (keep > 0 && keep < first.size() && first[keep] >= 0xDC00 && first[keep] <= 0xDFFF) --keep;
    first = first.substr(0, keep);
  }
  text.append(first);
  text.append(rest);
}

bool SameDay(FileTime a, FileTime b) {
  SystemTime first;
  SystemTime second;
  if (!FileTimeToSystemTime(a, first) || !FileTimeToSystemTime(b, second)) return false;
  return first.wYear == second.wYear && first.wMonth == second.wMonth && first.wDay == second.wDay;
}

SystemTime AsSystemTime(FileTime time) {
  SystemTime parts;
  FileTimeToSystemTime(time, parts);
  return parts;
}

}  // namespace

void AlarmRowColours(const CClientAlarmControl& list, const CAlarmRecord& alarm, std::uint32_t& colour1,
                     std::uint32_t& colour2) {
  colour1 = list.DefaultColour1;
  colour2 = list.DefaultColour2;
  const CAlarmGroupRecord* group = ALGetGroup(alarm.Group);
  if (group == nullptr || group->ColoursOn.load() == 0) return;
  const bool acknowledged = alarm.AckTime.ticks != 0;
  const bool normalised = alarm.NormTime.ticks != 0;
  std::size_t index = 0;
  if (acknowledged && normalised) {
    // The whole comparison is the condition of the conditional operator, so XHApp 1 gives 2
    // whatever the order of the times. Otherwise the later time decides: acknowledged 8:00 and
    // normalised 9:00 gives 2, the reverse gives 1, and equal times give 1.
    index = APGetInt(u"Options", u"XHApp", 0) == 1 || CompareFileTime(alarm.NormTime, alarm.AckTime) > 0 ? 2 : 1;
  } else if (acknowledged) {
    index = 1;
  } else if (normalised) {
    index = 2;
  }
  colour1 = group->FirstColours[index].load();
  colour2 = group->SecondColours[index].load();
}

void FormatAlarmRowText(const CClientAlarmControl& list, const CAlarmRecord& alarm, std::u16string& text,
                        std::u16string_view source) {
  // Sized in full before the call so that the merge can write through data(), then cut to the
  // length it returns; without the second resize the unused zero characters would go out with the
  // row.
  std::u16string packed(kMaxPackedAlarm + 1, u'\0');
  packed.resize(static_cast<std::size_t>(ALMergeAlarmMessage(packed.data(), alarm, static_cast<int>(packed.size()))));
  std::u16string tagName;
  AlarmTagName(alarm, tagName);
  std::uint32_t colour1 = 0;
  std::uint32_t colour2 = 0;
  AlarmRowColours(list, alarm, colour1, colour2);
  AppendRow(text, packed, FormatWide(u"\t%s\t%lu\t%lu\t%lu\t%s\t1\n", tagName, colour1, colour2, 0u, source));
}

void FormatEventRowText(const CClientAlarmControl& list, const CEventRecord& event, std::u16string& text,
                        std::u16string_view source) {
  std::u16string eventText(kMaxPackedAlarm + 1, u'\0');
  eventText.resize(static_cast<std::size_t>(EVEventToString(event, eventText.data(), static_cast<int>(eventText.size()))));
  std::replace(eventText.begin(), eventText.end(), u'\t', u'\r');
  const std::u16string_view tagName = event.TagName.view().empty()
                                          ? kCarriageReturn
                                          : event.TagName.view().substr(0, kMaxAlarmTagName);
  AppendRow(text, eventText,
            FormatWide(u"\t%s\t%lu\t%lu\t%lu\t%s\t0\n", tagName, list.DefaultColour1, list.DefaultColour2, 0u, source));
}

void WriteAlarmRowRecord(const CClientAlarmControl& list, const CAlarmRecord& alarm, CByteBuffer& buffer,
                         std::u16string_view source, bool wide) {
  std::uint32_t colour1 = 0;
  std::uint32_t colour2 = 0;
  AlarmRowColours(list, alarm, colour1, colour2);
  buffer.WriteInt8(1).WriteInt32(colour1).WriteInt32(colour2).WriteString(source, wide);
  ALMergeAlarmMessage2(buffer, alarm, wide);
}

void WriteEventRowRecord(const CClientAlarmControl& list, const CEventRecord& event, CByteBuffer& buffer,
                         std::u16string_view source, bool wide) {
  buffer.WriteInt8(0).WriteInt32(list.DefaultColour1).WriteInt32(list.DefaultColour2).WriteString(source, wide);
  EVEventToString2(event, buffer, wide);
}

// Keeps references, so the client, the list and the snapshots must outlive the object. The wire
// modes are read once here, which holds the frames of one refresh to the same form.
AlarmControlRefresh::AlarmControlRefresh(CClientSocket& client, CClientAlarmControl& list,
                                         CurrentAlarmSnapshots& snapshots)
    : m_client(client),
      m_list(list),
      m_snapshots(snapshots),
      m_binary(client.Wire().Modes().protocolVersion >= 2),
      m_wide(client.Wire().Modes().wide),
      m_batchLimit(ReplyBatchLimit(client.Server().Settings().wire.bufferSize, kAlarmBatchShare, kAlarmBatchReserve)) {
  // BatchFull is asked after a row is added, so a batch may pass the limit by part of its last
  // row; the extra room covers that row.
  if (!m_binary) m_batchText.reserve(static_cast<std::size_t>(m_batchLimit) + kRowTextChars);
}

void AlarmControlRefresh::SendText(const std::u16string& text) {
  if (m_client.Wire().SendText('A', text.c_str()) == -1) m_client.OnClose(WSAGetLastError());
}

void AlarmControlRefresh::SendRecordFrame(const CByteBuffer& buffer) {
  if (m_client.Wire().SendData('A', {buffer.GetData(), buffer.GetLength()}) == -1) m_client.OnClose(WSAGetLastError());
}

void AlarmControlRefresh::SendListStart() {
  if (!m_binary) return SendText(FormatWide(u"CS%ld\n", m_list.ListId));
  m_frame.Reset();
  m_frame.WriteInt8('C').WriteInt8('S').WriteInt32(static_cast<std::uint32_t>(m_list.ListId));
  SendRecordFrame(m_frame);
}

void AlarmControlRefresh::SendListEnd() {
  if (!m_binary) return SendText(FormatWide(u"CE%ld\n", m_list.ListId));
  m_frame.Reset();
  m_frame.WriteInt8('C').WriteInt8('E').WriteInt32(static_cast<std::uint32_t>(m_list.ListId));
  SendRecordFrame(m_frame);
}

void AlarmControlRefresh::AddAlarm(const CAlarmRecord& alarm, std::u16string_view source) {
  if (m_binary)
    WriteAlarmRowRecord(m_list, alarm, m_batchRecords, source, m_wide);
  else
    FormatAlarmRowText(m_list, alarm, m_batchText, source);
  ++m_batchRows;
}

void AlarmControlRefresh::AddEvent(const CEventRecord& event, std::u16string_view source) {
  if (m_binary)
    WriteEventRowRecord(m_list, event, m_batchRecords, source, m_wide);
  else
    FormatEventRowText(m_list, event, m_batchText, source);
  ++m_batchRows;
}

bool AlarmControlRefresh::BatchFull() const {
  const std::int64_t size = m_binary ? m_batchRecords.GetLength() : static_cast<std::int64_t>(m_batchText.size());
  return size >= m_batchLimit;
}

int AlarmControlRefresh::SendBatch(char16_t letter) {
  const int rows = m_batchRows;
  // An empty batch sends nothing, so a list without matching rows goes out as a start and an end
  // alone, and the closing SendBatch has no effect when a full batch has just gone out.
  if (rows == 0) return 0;
  if (m_binary) {
    m_frame.Reset();
    m_frame.WriteInt8('C')
        .WriteInt8(static_cast<std::uint8_t>(letter))
        .WriteInt32(static_cast<std::uint32_t>(m_list.ListId))
        .WriteInt32(static_cast<std::uint32_t>(rows))
        .Write(m_batchRecords.GetData(), m_batchRecords.GetLength());
    SendRecordFrame(m_frame);
    m_batchRecords.Reset();
  } else {
    SendText(FormatWide(u"C%c%ld\t%d\t", letter, m_list.ListId, rows) + m_batchText);
    m_batchText.clear();
  }
  m_batchRows = 0;
  return rows;
}

void AlarmControlRefresh::SendListLines() {
  const std::uint32_t changeTick = ALListAlarmChanged();
  if (changeTick == m_list.LastChangeTick) return;
  // The tick was read before the snapshot is taken, so a change of the engine in between shows as
  // a new tick at the next check and the list goes out again.
  m_list.LastChangeTick = changeTick;
  const std::shared_ptr<const CurrentAlarmSnapshot> snapshot = m_snapshots.Take(changeTick);
  m_list.RowCount = 0;
  SendListStart();
  for (const CAlarmRecord& alarm : snapshot->alarms) {
    if (FilterAlarmRow(m_list, alarm) == 0) continue;
    AddAlarm(alarm, m_binary ? std::u16string_view() : kCarriageReturn);
    if (BatchFull()) m_list.RowCount += SendBatch(u'L');
  }
  m_list.RowCount += SendBatch(u'L');
  SendListEnd();
}

void AlarmControlRefresh::SendRows(const std::vector<CClientAlarmItem>& rows, char16_t letter) {
  if (m_list.RowCount == 0) return;
  // RowCount must hold the number of these rows when this is called, because it bounds what is
  // sent. A negative count is taken as none before the cast, which would turn it into a huge
  // number.
  const std::size_t count = std::min(rows.size(), static_cast<std::size_t>(std::max(m_list.RowCount, 0)));
  for (std::size_t i = 0; i < count; ++i) {
    const CClientAlarmItem& row = rows[i];
    if (row.IsAlarm == 1)
      AddAlarm(row.Alarm, row.SourceFile.view());
    else
      AddEvent(row.Event, row.SourceFile.view());
    if (BatchFull()) SendBatch(letter);
  }
  SendBatch(letter);
}

void AlarmControlRefresh::CollectQueryRows(std::vector<CClientAlarmItem>& rows) {
  const TimeWindowParts window = SplitTimeWindow(m_list);
  for (const CAlarmRecord& alarm : m_list.AlarmRows)
    if (FilterAlarmRow(m_list, alarm, &window) != 0) AddAlarmRow(m_list.RowCount, alarm, {}, rows);
  for (const CEventRecord& event : m_list.EventRows)
    if (FilterEventRow(m_list, event, &window) != 0) AddEventRow(m_list.RowCount, event, {}, rows);
  m_list.AlarmRows.clear();
  m_list.EventRows.clear();
}

void AlarmControlRefresh::NotifyHistoryDeleted(bool incremental) {
  // The text form has no deletion frame, so a text client's list leaves before anything is
  // changed.
  if (m_list.ListKind == 0 || !m_binary) return;
  // A rebuild sends the whole list anyway, so only an update needs the frame; the tick is taken in
  // both cases so that one deletion is told once.
  if (incremental) {
    m_frame.Reset();
    m_frame.WriteInt8('C').WriteInt8('D').WriteInt32(static_cast<std::uint32_t>(m_list.ListId));
    SendRecordFrame(m_frame);
  }
  m_list.DeleteTick = ALEVGetDeleteTick();
}

bool AlarmControlRefresh::ResetForRebuild() {
  m_list.LastChangeTick = TickCount();
  m_list.WindowStart = FileTime{};
  m_list.WindowEnd = FileTime{};
  m_list.RestartPending = 0;
  bool started = false;
  // RowCount is tested before it is cleared: rows sent earlier, or a first list still owed, call
  // for a start. A list that was empty and stays empty therefore sends nothing on repeated
  // rebuilds.
  if (m_list.RowCount != 0 || m_list.FirstListPending != 0) {
    SendListStart();
    m_list.FirstListPending = 0;
    started = true;
  }
  m_list.RowCount = 0;
  // Position -1 and zero times mark the list as having no day read yet; the update paths test for
  // exactly these values to tell that there is nothing to continue from.
  m_list.AlarmDayPosition = -1;
  m_list.EventDayPosition = -1;
  m_list.LastAlarmTime = FileTime{};
  m_list.LastEventTime = FileTime{};
  m_list.CurrentDay = FileTime{};
  return started;
}

void AlarmControlRefresh::RefreshAndSend(bool incremental) {
  if (m_list.ListKind == 0) return SendListLines();
  if (m_list.UseTimeWindow == 0) return RefreshLastRows(incremental);
  if (ALEVGetDeleteTick() != m_list.DeleteTick) NotifyHistoryDeleted(incremental);
  if (ALEVGetFormat() == kHistoryDatabase) return RefreshDatabaseWindow(incremental);
  if (!incremental || m_list.RestartPending != 0)
    RebuildDayWindow();
  else
    UpdateDayWindow();
}

void AlarmControlRefresh::RebuildDayWindow() {
  const bool started = ResetForRebuild();
  const auto endIfStarted = [&] {
    if (started) SendListEnd();
  };
  FileTime startDate;
  FileTime endDate;
  if (ParseTimeWindow(m_list, startDate, endDate, false) == 0) return endIfStarted();
  if (CompareFileTime(startDate, endDate) > 0) return endIfStarted();
  std::vector<FileTime> days;
  if (ListHistoryDays(m_list, days) == 0) {
    // The bounds are kept even without a day file, since UpdateDayWindow compares the present time
    // with them before it asks for a rebuild.
    ParseTimeWindow(m_list, m_list.WindowStart, m_list.WindowEnd, true);
    return endIfStarted();
  }
  // The searches below take the first match from each end, and front() and back() serve as the
  // oldest and newest day, so they need ascending order.
  std::sort(days.begin(), days.end(), [](FileTime a, FileTime b) { return CompareFileTime(a, b) < 0; });
  if (CompareFileTime(endDate, days.front()) < 0 || CompareFileTime(startDate, days.back()) > 0) return endIfStarted();
  const auto first = std::find_if(days.begin(), days.end(), [&](FileTime day) { return CompareFileTime(day, startDate) >= 0; });
  // Found from the back, so base() is one past the match. With days 10, 12 and 15, a window of 11
  // to 14 reads day 12 alone; a window of 13 to 14 puts both ends of the loop on 15 and reads
  // none.
  const auto last = std::find_if(days.rbegin(), days.rend(), [&](FileTime day) { return CompareFileTime(day, endDate) <= 0; });
  ParseTimeWindow(m_list, m_list.WindowStart, m_list.WindowEnd, true);
  if (!started) SendListStart();
  std::vector<CClientAlarmItem> rows;
  const auto lastDay = last.base();  // one past the last day read
  for (auto day = first; day < lastDay && m_list.RowCount < m_list.MaxRows; ++day) {
    const DayRead read = ReadDayFromStart(*day, rows, m_list.MaxRows, false);
    // Only the day at which reading stopped is kept, be it the last of the window or the one that
    // filled the list, because later updates go on from that day's positions.
    if (day + 1 == lastDay || m_list.RowCount >= m_list.MaxRows) KeepDay(*day, read);
  }
  SendRows(rows, u'L');
  SendListEnd();
}

AlarmControlRefresh::DayRead AlarmControlRefresh::ReadDayFromStart(FileTime day, std::vector<CClientAlarmItem>& rows,
                                                                    int rowLimit, bool keepLast) {
  DayRead read;
  ReadHistoryDay(m_list, day, rows, read.alarmPosition, read.eventPosition, read.alarmWrite, read.eventWrite, rowLimit,
                 keepLast);
  return read;
}

void AlarmControlRefresh::KeepDay(FileTime day, const DayRead& read) {
  m_list.CurrentDay = day;
  m_list.AlarmDayPosition = read.alarmPosition;
  m_list.EventDayPosition = read.eventPosition;
  m_list.LastAlarmTime = read.alarmWrite;
  m_list.LastEventTime = read.eventWrite;
}

bool AlarmControlRefresh::DayFilesChanged() const {
  // Kind 1 shows alarms, 3 events and 2 both, so a file is asked about only when the list uses it;
  // a result of 0 means the file has news.
  if ((m_list.ListKind == 1 || m_list.ListKind == 2) && ALEVCheckUpdate(1, m_list.CurrentDay, m_list.LastAlarmTime) == 0)
    return true;
  return (m_list.ListKind == 2 || m_list.ListKind == 3) &&
         ALEVCheckUpdate(0, m_list.CurrentDay, m_list.LastEventTime) == 0;
}

int AlarmControlRefresh::ReadCurrentDay(std::vector<CClientAlarmItem>& rows, int rowLimit, bool keepLast) {
  // Cleared so that the result counts this read alone. The caller must take the earlier total
  // first and set RowCount again after sending.
  m_list.RowCount = 0;
  ReadHistoryDay(m_list, m_list.CurrentDay, rows, m_list.AlarmDayPosition, m_list.EventDayPosition,
                 m_list.LastAlarmTime, m_list.LastEventTime, rowLimit, keepLast);
  return m_list.RowCount;
}

void AlarmControlRefresh::UpdateDayWindow() {
  const bool forced = (m_list.AlarmDayPosition == -1 && m_list.EventDayPosition == -1) ||
                      (m_list.LastAlarmTime.ticks == 0 && m_list.LastEventTime.ticks == 0);
  const FileTime now = LocalFileTimeNow();
  const bool dayChanged = !SameDay(now, m_list.CurrentDay) && m_list.RowCount < m_list.MaxRows;
  if (IsNowInTimeWindow(m_list) == 0) {
    if (forced) return;
  } else if (forced || dayChanged) {
    if (ALEVCheckRefresh(m_list.ListKind, AsSystemTime(now)) != 0) {
      // A rebuild is only marked here and runs at the next check, through RefreshAndSend. Outside
      // the kept bounds nothing is marked, and in both cases the old day is not read in this
      // check.
      if (CompareFileTime(now, m_list.WindowStart) >= 0 && CompareFileTime(now, m_list.WindowEnd) <= 0)
        m_list.RestartPending = 1;
      return;
    }
    if (forced) return;
  }
  if (!DayFilesChanged()) return;
  const int sent = m_list.RowCount;
  std::vector<CClientAlarmItem> rows;
  // Only the places left are asked for: with MaxRows 1000 and 990 rows sent, the limit is 10.
  // SendRows then sees the new count alone, and the total is put back after it.
  const int read = ReadCurrentDay(rows, m_list.MaxRows - sent, false);
  SendRows(rows, u'Q');
  m_list.RowCount = read + sent;
}

void AlarmControlRefresh::RefreshLastRows(bool incremental) {
  if (ALEVGetFormat() == kHistoryDatabase) return RefreshDatabaseLastRows(incremental);
  if (m_list.ListKind == 0) return;
  if (!incremental || (m_list.AlarmDayPosition == -1 && m_list.EventDayPosition == -1) ||
      (m_list.LastAlarmTime.ticks == 0 && m_list.LastEventTime.ticks == 0))
    return RebuildLastRows();
  const FileTime now = LocalFileTimeNow();
  if (SameDay(now, m_list.CurrentDay) || ALEVCheckRefresh(m_list.ListKind, AsSystemTime(now)) == 0) return UpdateLastRows();
  // Sends nothing now; the positions of -1 make the next check rebuild the list, this time with
  // the new day as the newest.
  m_list.AlarmDayPosition = -1;
  m_list.EventDayPosition = -1;
}

void AlarmControlRefresh::RebuildLastRows() {
  const bool started = ResetForRebuild();
  if (m_list.RowLimit == 0) {
    if (started) SendListEnd();
    return;
  }
  std::vector<FileTime> days;
  if (ListHistoryDays(m_list, days) == 0) {
    if (started) SendListEnd();
    return;
  }
  if (!started) SendListStart();
  std::sort(days.begin(), days.end(), [](FileTime a, FileTime b) { return CompareFileTime(a, b) < 0; });
  std::vector<CClientAlarmItem> gathered;
  std::vector<CClientAlarmItem> dayRows;
  // Goes from the newest day back until the limit is met. With a limit of 100 and 70 rows a day,
  // the newest day gives 70, the one before is read with a limit of 30, and no older day is read.
  for (auto day = days.rbegin(); day != days.rend() && m_list.RowCount < m_list.RowLimit; ++day) {
    const int before = m_list.RowCount;
    m_list.RowCount = 0;
    dayRows.clear();
    const DayRead read = ReadDayFromStart(*day, dayRows, m_list.RowLimit - before, true);
    const auto dayCount = static_cast<std::size_t>(std::max(m_list.RowCount, 0));
    m_list.RowCount += before;
    // Each older day goes in front, which leaves the days in order from oldest to newest although
    // they are read backwards.
    gathered.insert(gathered.begin(), dayRows.begin(),
                    dayRows.begin() + static_cast<std::ptrdiff_t>(std::min(dayCount, dayRows.size())));
    if (day == days.rbegin()) KeepDay(*day, read);
  }
  SendRows(gathered, u'L');
  SendListEnd();
}

void AlarmControlRefresh::UpdateLastRows() {
  if (!DayFilesChanged()) return;
  const int sent = m_list.RowCount;
  std::vector<CClientAlarmItem> rows;
  // The full limit applies instead of the places left, since new rows push out old ones: 100 rows
  // kept and 1 read under a limit of 100 stay counted as 100.
  const int read = ReadCurrentDay(rows, m_list.RowLimit, true);
  SendRows(rows, u'P');
  m_list.RowCount = std::min(read + sent, m_list.RowLimit);
}

void AlarmControlRefresh::RefreshDatabaseWindow(bool incremental) {
  if (m_list.ListKind == 0) return SendListLines();
  if (!incremental || m_list.RestartPending != 0) return RebuildDatabase(false);
  if (HasDatabaseChanged(m_list) == 1) UpdateDatabase(u'Q');
}

void AlarmControlRefresh::RefreshDatabaseLastRows(bool incremental) {
  if (m_list.ListKind == 0 || m_list.UseTimeWindow == 1) return;
  if (incremental && (m_list.LastAlarmTime.ticks != 0 || m_list.LastEventTime.ticks != 0)) {
    if (HasDatabaseChanged(m_list) == 1) UpdateDatabase(u'P');
    return;
  }
  RebuildDatabase(true);
}

void AlarmControlRefresh::UpdateDatabase(char16_t letter) {
  const int kept = m_list.RowCount;
  // Starts from zero because SendRows sends as many rows as RowCount says, and here that must be
  // the new ones alone.
  m_list.RowCount = 0;
  if (m_list.Query(true, false) == 0) return;
  std::vector<CClientAlarmItem> rows;
  CollectQueryRows(rows);
  SendRows(rows, letter);
  m_list.RowCount = kept;
}

void AlarmControlRefresh::RebuildDatabase(bool lastRows) {
  const bool started = ResetForRebuild();
  if (lastRows && m_list.RowLimit == 0) {
    if (started) SendListEnd();
    return;
  }
  const int found = m_list.Query(false, false);
  std::vector<CClientAlarmItem> rows;
  CollectQueryRows(rows);
  if (found == 0) {
    if (started) SendListEnd();
    return;
  }
  if (!started) SendListStart();
  SendRows(rows, u'L');
  SendListEnd();
  m_list.RecheckCount = 0;
  m_list.LastChangeTick = ALEVDBGetTick();
}

void CheckAllAlarmControlList(CClientSocket& client, CurrentAlarmSnapshots& snapshots) {
  ClientAlarmLists& lists = AlarmListsOf(client);
  ClientSocketConnection connection(client);
  for (const auto& list : lists.Controls) {
    const std::uint32_t now = TickCount();
    if (now < list->LastCheckTick) {
      list->LastCheckTick = now;  // the tick wrapped
      continue;
    }
    if (now - list->LastCheckTick < kCheckIntervalMs) continue;
    AlarmControlRefresh refresh(client, *list, snapshots);
    if (list->ListKind == 0) {
      refresh.SendListLines();
    } else {
      const int mask = list->ChangeMask;
      const int kind = list->ListKind;
      // Mask 1 concerns lists that show events (kinds 2 and 3), mask 2 those that show alarms (1
      // and 2), and 3 both. A change that does not concern the list leaves an update, not a
      // rebuild.
      const bool rebuild = (mask == 1 && (kind == 2 || kind == 3)) || (mask == 2 && (kind == 1 || kind == 2)) || mask == 3;
      list->ChangeMask = 0;
      // The reader's connection lives only for this check, whichever way it ends.
      struct ConnectionScope {
        CClientAlarmControl& list;
        ~ConnectionScope() { list.Connection = nullptr; }
      } scope{*list};
      list->Connection = &connection;
      refresh.RefreshAndSend(!rebuild);
    }
    // Read anew after the refresh, so the second until the next check counts from the end of a
    // long refresh, not from its beginning.
    list->LastCheckTick = TickCount();
  }
}

}  // namespace zorvik
