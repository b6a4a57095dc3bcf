// A text alarm list of a client: the current alarms of the alarm engine or the alarms of the
// alarm history files, filtered, formatted as fixed-layout text rows, ordered by time or by
// priority, and sent a page at a time in an 'L' reply.
//
// Contract:
// - A build keeps only the rows that order first (at most MaxAlarms) while it gathers, so a
//   year of daily files is read in bounded memory and gives the reply that ordering every
//   row would give; equal keys keep the order described at AlarmRowOrder.
// - Current alarms are read under the alarm list's lock, and a row that is kept is a copy:
//   the alarm task may change or remove the item as soon as the lock is let go.
// - TagNameWidth and MessageWidth are cut to kMaxAlarmColumnWidth.
// - Not locked: the connection's job that serves the list owns it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/records/alarm_event_records.h"
#include "util/tag_address_key.h"

namespace zorvik {

class CClientSocket;

inline constexpr int kMaxAlarmColumnWidth = 1024;
inline constexpr int kDefaultMaxAlarms = 300;
inline constexpr int kAlarmHistoryLineBuffer = 2048;

// What the lists take from the project at start-up ([Objects] MaxAlarms, ShowLastAlarm).
struct AlarmListSettings {
  int maxAlarms = kDefaultMaxAlarms;
  bool showLastAlarm = true;
};
AlarmListSettings ReadAlarmListSettings();

struct AlarmListRow {
  CAlarmRecord record;
  std::u16string text;
};

class CClientAlarmList {
 public:
  explicit CClientAlarmList(const AlarmListSettings& settings);

  const AlarmListSettings Settings;
  std::int32_t ListId = 0;
  std::int32_t PageSize = 0;
  std::int32_t IsHistory = 0;
  std::int32_t NeedsRebuild = 0;
  std::uint32_t LastBuildTick = 0;
  std::uint64_t BuiltChanges = 0;  // the alarm engine's change count at the last build
  // The rows of the last build in display order (emptied after a history build).
  std::vector<std::unique_ptr<AlarmListRow>> Records;
  std::int32_t ListCount = 0;
  std::int32_t Year = 0;
  std::int32_t Month = 0;
  std::int32_t GroupFilter = 0;
  std::int32_t PriorityFrom = 0;
  std::int32_t PriorityTo = 0;
  std::int32_t DayFrom = 0;
  std::int32_t DayTo = 0;
  std::vector<TagAddressKey> RowKeys;  // MaxAlarms + 1 entries each
  std::vector<std::uint32_t> RowColour1;
  std::vector<std::uint32_t> RowColour2;
  std::vector<std::int32_t> RowNoColour;
  std::vector<std::u16string> RowTexts;
  std::u16string SelectionFilter;
  std::int32_t ShowDay = 0;
  std::int32_t ShowMonth = 0;
  std::int32_t ShowYear = 0;
  std::int32_t ShowHour = 0;
  std::int32_t ShowMinute = 0;
  std::int32_t ShowSecond = 0;
  std::int32_t ShowMillisecond = 0;
  std::int32_t ShowAckMark = 0;
  std::int32_t TagNameWidth = 0;
  std::int32_t MessageWidth = 0;
  std::int32_t ShowAckTime = 0;
  std::int32_t ShowNormTime = 0;
  std::int32_t SortMode = 0;  // 0 by time, 1 by priority
  std::int32_t AscendingTime = 1;
  std::int32_t DescendingPriority = 1;
  std::int32_t FirstRow = 0;

  // Zeroes the first MaxAlarms entries of the keys and colours.
  void ClearRowArrays();
};

// The index of the row before which a record of that time belongs, -1 to append: rows of an
// equal time stay before it in both orders.
int FindAlarmRowPosition(const std::vector<const CAlarmRecord*>& rows, const CAlarmRecord& record, bool ascending);

// The most rows a build may gather: the engine's count, MaxAlarms from a monthly file, else
// no limit.
int GetAlarmListSize(const CClientAlarmList& list);

// Group, priority, history day range and selection.
bool PassesAlarmListFilters(const CClientAlarmList& list, const CAlarmRecord& record, int priorityFrom,
                            int priorityTo);
void AppendAlarmRowText(const CClientAlarmList& list, const CAlarmRecord& record, std::u16string& text);
// 1 with the row text appended to `text` when the record passes the list's filters.
int FormatAlarmRow(const CClientAlarmList& list, const CAlarmRecord* record, std::u16string& text,
                   int priorityFrom, int priorityTo);

// The rows again (when due) and true, or false when nothing is to be sent.
bool RebuildAlarmList(CClientAlarmList& list);
// The 'L' reply of the list's page as it stands.
std::u16string AlarmListPageText(const CClientAlarmList& list);
// Rebuilds when due and sends the page; a failed send closes the connection.
void BuildAlarmList(CClientAlarmList& list, CClientSocket& client);
// Sends the page of the last build; a failed send closes the connection.
void SendAlarmListPage(const CClientAlarmList& list, CClientSocket& client);

}  // namespace zorvik
