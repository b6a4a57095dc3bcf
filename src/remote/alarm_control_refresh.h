// The periodic refresh of one client's alarm-control lists: whether anything must go out, and
// the lines and records that carry the rows, from the alarm engine (current alarms), the day
// files or the databases (history in a time window, or its last rows).
//
// Wire forms, all with command 'A'. Text (protocol 1):
//   "CS<id>\n" list start, "CE<id>\n" list end,
//   "C<letter><id>\t<row count>\t<rows>" a batch of rows;
//   an alarm row "<packed alarm>\t<tag>\t<colour 1>\t<colour 2>\t0\t<source>\t1\n",
//   an event row "<event text, TAB -> CR>\t<tag or CR>\t<colour 1>\t<colour 2>\t0\t<source>\t0\n".
// Binary (protocol 2 and above; integers little-endian):
//   'C' 'S' i32 id, 'C' 'E' i32 id, 'C' 'D' i32 id (history deleted),
//   'C' <letter> i32 id, i32 row count, rows; a row: u8 kind (1 alarm, 0 event), u32 colour 1,
//   u32 colour 2, the source text (archive form), the record (alarm_row_forms.h).
// Letters: 'L' rows of a full list (between its start and end), 'Q' rows added in
// time-window mode, 'P' rows added in last-rows mode.
//
// Contract:
// - A batch goes out once its text (characters) or records (bytes) reach
//   ReplyBatchLimit(BufferSize, 4, 16384), at least 4096, and at the end of the rows; a small
//   BufferSize therefore gives more batches, never one frame larger than a client takes.
// - A text row is kept within the row buffer (kRowTextBufferBytes): an event's tag name keeps
//   at most kMaxAlarmTagName characters, as an alarm's does, and a longer packed message or
//   event text is cut (never inside a surrogate pair) so that the row fits.
// - An end line goes out only after the start line of the same full list.
// - A failed send runs the connection's close notification; the refresh goes on and the list's
//   state moves on as if the rows had gone out.
// - Every "now" and tick comes from the injectable clock.
// - Runs in the connection's periodic job, with the client's second lock held.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/records/alarm_event_records.h"
#include "remote/alarm_control_query.h"
#include "remote/client_alarm_item.h"
#include "util/byte_buffer.h"

namespace zorvik {

class CClientSocket;
class CurrentAlarmSnapshots;

inline constexpr std::int64_t kAlarmBatchReserve = 16384;
inline constexpr std::uint32_t kAlarmBatchShare = 4;

// The two colours of an alarm row: its group's triple at the index its times give when the
// group's colours are on, else the list's defaults.
void AlarmRowColours(const CClientAlarmControl& list, const CAlarmRecord& alarm, std::uint32_t& colour1,
                     std::uint32_t& colour2);

// One text row, appended to `text`.
void FormatAlarmRowText(const CClientAlarmControl& list, const CAlarmRecord& alarm, std::u16string& text,
                        std::u16string_view source);
void FormatEventRowText(const CClientAlarmControl& list, const CEventRecord& event, std::u16string& text,
                        std::u16string_view source);
// One binary row, appended at the buffer's cursor.
void WriteAlarmRowRecord(const CClientAlarmControl& list, const CAlarmRecord& alarm, CByteBuffer& buffer,
                         std::u16string_view source, bool wide);
void WriteEventRowRecord(const CClientAlarmControl& list, const CEventRecord& event, CByteBuffer& buffer,
                         std::u16string_view source, bool wide);

// One refresh of one list for one connection.
class AlarmControlRefresh {
 public:
  AlarmControlRefresh(CClientSocket& client, CClientAlarmControl& list, CurrentAlarmSnapshots& snapshots);

  void SendListLines();
  void RefreshAndSend(bool incremental);
  void RefreshDatabaseWindow(bool incremental);
  void RefreshLastRows(bool incremental);
  void RefreshDatabaseLastRows(bool incremental);
  // True when it sent the list start.
  bool ResetForRebuild();
  void SendListStart();
  void SendListEnd();
  void SendRows(const std::vector<CClientAlarmItem>& rows, char16_t letter);
  void CollectQueryRows(std::vector<CClientAlarmItem>& rows);
  void NotifyHistoryDeleted(bool incremental);

 private:
  void RebuildDayWindow();
  void UpdateDayWindow();
  void RebuildLastRows();
  void UpdateLastRows();
  void UpdateDatabase(char16_t letter);
  void RebuildDatabase(bool lastRows);
  // Where a read of one day stopped, and the files' last writes.
  struct DayRead {
    std::int64_t alarmPosition = -1;
    std::int64_t eventPosition = -1;
    FileTime alarmWrite{};
    FileTime eventWrite{};
  };
  // The day's rows from the start of both files into `rows`.
  DayRead ReadDayFromStart(FileTime day, std::vector<CClientAlarmItem>& rows, int rowLimit, bool keepLast);
  // The day becomes the list's current day, read up to where `read` stopped.
  void KeepDay(FileTime day, const DayRead& read);
  // Something was written to the list's day files since the last read.
  bool DayFilesChanged() const;
  // The day's rows from the kept positions into the list, the limit and keep-last as given.
  int ReadCurrentDay(std::vector<CClientAlarmItem>& rows, int rowLimit, bool keepLast);

  // The rows of one batch, sent once full and at the end.
  void AddAlarm(const CAlarmRecord& alarm, std::u16string_view source);
  void AddEvent(const CEventRecord& event, std::u16string_view source);
  bool BatchFull() const;
  // The batch with the letter, when it holds rows; its row count.
  int SendBatch(char16_t letter);
  void SendText(const std::u16string& text);
  void SendRecordFrame(const CByteBuffer& buffer);

  CClientSocket& m_client;
  CClientAlarmControl& m_list;
  CurrentAlarmSnapshots& m_snapshots;
  const bool m_binary;
  const bool m_wide;
  const std::int64_t m_batchLimit;
  std::u16string m_batchText;
  CByteBuffer m_batchRecords;
  CByteBuffer m_frame;
  int m_batchRows = 0;
};

// The check of every alarm-control list of the connection, in list order; each list at most
// once a second.
void CheckAllAlarmControlList(CClientSocket& client, CurrentAlarmSnapshots& snapshots);

}  // namespace zorvik
