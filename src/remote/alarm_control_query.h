// The selection of an alarm-control list (kind of rows, time window, fixed filters, filter
// expression) and its queries of the alarm and event databases; CClientAlarmControl adds what
// one client connection keeps of its list.
//
// Contract:
// - The window (WindowStart, WindowEnd, from ParseTimeWindow) is local time, as a client
//   writes it; record times are UTC. Rows are tested against the window in local time, and
//   the window goes to the databases in UTC.
// - ParseTimeWindow fails (0) for a date or a clock that does not read; a clock part out of
//   range (hour 25, minute 75) fails too, it never wraps into another time.
// - Patterns are cut at kMaxAlarmPattern characters and upper-cased; the filter text is
//   AlarmFilterText's (alarm_filter_symbols.h).
// - Every "now" comes from the injectable clock (platform/win/clock.h).
// - Not locked: the connection's job that serves the list owns it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/records/alarm_event_records.h"
#include "remote/alarm_filter_symbols.h"
#include "util/file_time.h"

namespace zorvik {

class CClientSocket;

inline constexpr std::size_t kAlarmGroupFlags = 1001;
inline constexpr std::size_t kMaxSelectionPattern = 8;
inline constexpr int kDefaultMaxMessagesAlarmControl = 1024;

// What a history read needs of the connection it reads for.
class AlarmListConnection {
 public:
  virtual ~AlarmListConnection() = default;
  virtual bool IsClosing() const = 0;
  // The connection's waiting tag updates go out now, at most once per the server's update
  // interval, so that a long read does not hold them back.
  virtual void ServeTagUpdates() = 0;
};

// A client connection of the TCP server as the history reader sees it.
class ClientSocketConnection final : public AlarmListConnection {
 public:
  explicit ClientSocketConnection(CClientSocket& client) : m_client(client) {}
  bool IsClosing() const override;
  void ServeTagUpdates() override;

 private:
  CClientSocket& m_client;
};

class CAlarmControlQuery {
 public:
  CAlarmControlQuery() = default;
  virtual ~CAlarmControlQuery() = default;
  CAlarmControlQuery(const CAlarmControlQuery&) = delete;
  CAlarmControlQuery& operator=(const CAlarmControlQuery&) = delete;

  // The rows of the databases (AlarmRows, EventRows), all of the selection or (incremental)
  // those new since the last query; their count, 0 for a window that does not read.
  virtual int Query(bool incremental, bool showWaitCursor);
  virtual void OnQueryCount(int /*count*/) {}
  virtual void OnQueryRow(int /*index*/) {}
  virtual void OnQueryStart(int /*kind*/) {}
  virtual int IsQueryCancelled() { return 0; }
  // The message as the message pattern meets it.
  virtual std::u16string TranslateText(std::u16string_view text) const { return std::u16string(text); }

  // Cut at kMaxAlarmPattern characters and upper-cased.
  static std::u16string Pattern(std::u16string_view text);
  // Cut at kMaxSelectionPattern characters and upper-cased.
  void SetSelectionPattern(std::u16string_view text);

  CAlarmFilterSymbols Symbols;
  AlarmFilterText FilterText;
  std::u16string TagNamePattern;
  std::u16string MessagePattern;
  std::u16string UserPattern;
  std::uint32_t LastChangeTick = 0;
  std::int32_t RecheckCount = 0;
  FileTime WindowStart{};
  FileTime WindowEnd{};
  std::int16_t UseTimeWindow = 1;
  std::int32_t RowCount = 0;
  std::int32_t ListKind = 1;  // 0 current alarms, 1 alarm history, 2 both histories, 3 event history
  FileTime LastEventTime{};
  FileTime LastAlarmTime{};
  std::array<std::int32_t, kAlarmGroupFlags> GroupSelected{};  // entry 0: all groups
  std::u16string SelectionPattern;
  std::int32_t MinPriority = 0;
  std::int32_t MaxPriority = 255;
  std::int32_t StateFilter = 0;
  std::u16string TypeFilter;
  std::int32_t RowLimit = 0;
  std::u16string StartText;
  std::u16string EndText;
  std::int32_t DailyWindow = 0;
  std::int32_t MaxRows = 16000;
  std::int32_t Cancelled = 0;
  std::vector<CAlarmRecord> AlarmRows;
  std::vector<CEventRecord> EventRows;
  std::vector<CAlarmRecord> LastAlarmRows;
  std::vector<CEventRecord> LastEventRows;
  AlarmListConnection* Connection = nullptr;
};

// The filter text of the query (see AlarmFilterText).
void SetAlarmFilterText(CAlarmControlQuery& query, std::u16string_view text);

// The window of StartText and EndText (local time): 1, or 0 when a text does not read.
// Without `withClock` both are the dates at midnight.
int ParseTimeWindow(const CAlarmControlQuery& query, FileTime& start, FileTime& end, bool withClock);
// 1 when the local time now lies within WindowStart..WindowEnd (both included).
int IsNowInTimeWindow(const CAlarmControlQuery& query);
// 1 when the databases should be read again: at a change of their tick and at the 1st, 6th,
// 11th, 16th and 21st check after it (rows the database commits late); 0 while now is outside
// a used window.
int HasDatabaseChanged(CAlarmControlQuery& query);

// The local time now, from the injectable clock.
FileTime LocalFileTimeNow();

class CClientAlarmControl : public CAlarmControlQuery {
 public:
  static constexpr std::size_t kRowTextBufferBytes = 32770;

  CClientAlarmControl();

  std::u16string TranslateText(std::u16string_view text) const override;
  // The text becomes the group text and selects GroupSelected (alarm_group_list.cpp).
  void ParseGroupList(std::u16string_view text);

  std::u16string GroupText;
  std::int32_t ChangeMask = 0;
  std::uint32_t DeleteTick = 0;
  std::vector<std::uint8_t> RowTextBuffer;
  std::int32_t ListId = 0;
  std::int64_t AlarmDayPosition = -1;
  std::int64_t EventDayPosition = -1;
  FileTime CurrentDay{};
  std::int32_t RestartPending = 0;
  std::uint32_t LastCheckTick = 0;
  std::uint32_t DefaultColour1 = 0xFFFFFF;
  std::uint32_t DefaultColour2 = 0;
  std::int32_t FirstListPending = 1;
  std::int32_t ExtensionCount = 0;
  std::int32_t TranslateMessages = 0;
};

}  // namespace zorvik
