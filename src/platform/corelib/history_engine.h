// The core library's history engines: where alarm and event history goes (day files or an
// SQLite database), the event log, and the trend database with its batches and the table that
// stands in for an external historian.
//
// Settings (project file, section [History]): Format 0 text day files, 1 database, 2 none,
// 3 scrambled day files; Destination 0 none, 1 the alarm folder, 2 also SecondFolder;
// EventLogger 0/1 and EventTypes (bit n - 1 enables event type n; all by default);
// AlarmUpdateTag, EventUpdateTag and TrendUpdateTag (tags counted up at each stored row);
// [Alarm] FileLifeTime, days kept by ALDBDeleteOld and EVDBDeleteOld (0: all).
//
// Contract:
// - Databases are SQLite files in the project's Database folder: "AlarmHistory.db",
//   "EventHistory.db" and "TrendHistory.db" (tables in the README); every value is bound.
//   Each has its own lock, so alarm, event and trend history never wait for each other.
// - A row or event line whose call returned is on disk: a killed process loses none of them
//   (each row commits by itself, TRDBAdd's rows together; each line is written at once).
// - Event day files go through the appender of every history day file
//   (history_day_file_appender.h): a file cut short is repaired before the next line, and a line
//   that cannot be written whole leaves nothing of itself. Lost events are logged at most once
//   a minute, with their count.
// - A database that cannot be opened fails the call; the failure is logged at most once a
//   minute per database, and the next call tries again.
// - TRBatchExist and TRBatchDelete touch only files inside the project folder: a batch name
//   comes from tag values.
// - Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/corelib/history_day_file_appender.h"
#include "platform/records/alarm_event_records.h"
#include "platform/db/sqlite/sqlite_file.h"
#include "util/repeated_failure_log.h"
#include "util/tag_address_key.h"

namespace zorvik {

inline constexpr int kHistoryText = 0;
inline constexpr int kHistoryDatabase = 1;
inline constexpr int kHistoryNone = 2;
inline constexpr int kHistoryScrambled = 3;
inline constexpr int kTrendExternalHistorian = 3;  // a trend group's format beside 0 and 1

// What the trend task hands over of a group: copied, the caller keeps nothing shared.
struct TrendGroupDescription {
  int index = 0;  // 0-based
  int format = 0;  // 0 day files, 1 trend database, 3 external historian
  int lifetimeDays = 0;
  std::vector<TagAddressKey> tags;
};

// The line of an event in the event day files: time, type and the ten texts, tab-separated
// and escaped as alarm lines are (alarm_message_text.h), at most kMaxAlarmLineLength long.
std::u16string EventHistoryLine(const CEventRecord& record);

// A read of the alarm or event database. Rows are chosen by their event time (an alarm's
// latest state change) within start..end, a zero bound leaving that side open, and come in
// ascending time order. Of more rows than `limit` a full query keeps the newest, an
// incremental one (reading on from its start) the oldest; a limit below 1 gives none.
struct HistoryQuery {
  FileTime start{};
  FileTime end{};
  bool incremental = false;
  int limit = 0;
  // Alarms only: groups (all of them, or the numbers selected; group 0 and numbers above 1000
  // always pass), the priority range and a type name ("" for all, case ignored).
  bool allGroups = true;
  std::vector<int> groups;
  int minPriority = 0;
  int maxPriority = 1023;
  std::u16string alarmType;
  // Events only: the type, 0 for all.
  int eventType = 0;
};

class HistoryEngine {
 public:
  HistoryEngine();
  ~HistoryEngine();

  bool SaveAlarm(const CAlarmRecord& record);
  bool SaveEvent(const CEventRecord& record);
  int DeleteOldAlarms();
  int DeleteOldEvents();
  // The database rows of one alarm (its tag name and its three times; a type bit and a message
  // narrow the match when given) or of one event (tag name and time; a type and a message
  // likewise); the rows removed.
  int DeleteAlarm(std::u16string_view tagName, FileTime activation, FileTime ack, FileTime norm, int typeBit,
                  std::u16string_view message);
  int DeleteEvent(std::u16string_view tagName, FileTime time, int eventType, std::u16string_view message);
  void ResetAlarms();
  void ResetEvents();
  void AlarmTick();
  // The rows of a query; empty when the database cannot be read (logged as saving is).
  std::vector<CAlarmRecord> QueryAlarms(const HistoryQuery& query);
  std::vector<CEventRecord> QueryEvents(const HistoryQuery& query);
  // Counters that move at every row stored in a history database, and at every deletion or
  // reset of history.
  std::uint32_t ChangeTick() const { return m_changeTick.load(); }
  std::uint32_t DeleteTick() const { return m_deleteTick.load(); }

  void SetTrendGroup(const TrendGroupDescription& group);
  int TrendFormat(int group);
  // A copy of the group as the trend task handed it over; nothing for a group it did not.
  std::optional<TrendGroupDescription> TrendGroup(int group);
  bool AddTrendSample(int group);
  bool AddExternalSample(int group, int row, std::uint64_t fileTime);
  bool StartBatch(int group, std::u16string_view name);
  bool EndBatch(int group);
  bool BatchExists(int group, std::u16string_view name);
  bool DeleteBatch(int group, std::u16string_view name);
  int DeleteOldTrends(int group, int days);
  void ResetTrends(int group);
  int TrendUpdateTags(int group, TagAddressKey* keys, int capacity);

 private:
  struct Store;
  bool WithStore(Store& store, const std::function<bool(SqliteFile&)>& work);
  bool AppendEventLine(const CEventRecord& record);
  // Deletes by `sql`, whose last parameter is the cut-off of `days` (added to `values`); the
  // rows removed. Nothing for days <= 0.
  int DeleteOlder(Store& store, const char* sql, std::vector<SqliteValue> values, int days);
  std::vector<TrendGroupDescription>::iterator FindGroup(int group);

  std::unique_ptr<Store> m_alarms;
  std::unique_ptr<Store> m_events;
  std::unique_ptr<Store> m_trends;
  std::mutex m_eventFileLock;  // guards the two below
  HistoryDayFileAppender m_eventFiles{kEventHistoryHeader, u"Event history file"};
  RepeatedFailureLog m_eventLoss{u"events lost"};
  std::mutex m_groupLock;
  std::vector<TrendGroupDescription> m_groups;
  std::vector<std::pair<int, std::u16string>> m_batches;  // running database batches by group
  std::atomic<std::uint32_t> m_changeTick{0};
  std::atomic<std::uint32_t> m_deleteTick{0};
};

// --- The calls of the running library -----------------------------------------------------
int ALEVGetFormat();
// The history destination; `folder` receives the second folder (at most size - 1 characters).
int ALIsSaveAlrFile(char16_t* folder, int size);
int ALDBSaveItem(const CAlarmRecord& record);
int ALDBResetSave();
int ALDBDeleteOld();
// One alarm or event of the history database (HistoryEngine::DeleteAlarm, DeleteEvent):
// nonzero when a row went. The day files are not rewritten.
int ALDeleteMessage(std::u16string_view tagName, FileTime activation, FileTime ack, FileTime norm, int typeBit,
                    std::u16string_view message);
int EVDeleteMessage(std::u16string_view tagName, FileTime time, int eventType, std::u16string_view message);
void ALEVDBUpdateTick();
// The counters of HistoryEngine: 0 without a running library.
std::uint32_t ALEVDBGetTick();
std::uint32_t ALEVGetDeleteTick();
// Runs the query on the alarm or event database for the calling thread, which then takes the
// rows one by one with ALDBNext/EVDBNext (a new query drops what was not taken). `groups`
// holds 1001 flags: entry 0 all groups, entry g group g. The count of rows.
int ALDBQuery(const std::int32_t* groups, int minPriority, int maxPriority, std::u16string_view type, FileTime start,
              FileTime end, int incremental, int limit);
int ALDBNext(CAlarmRecord& record);
// The two texts are accepted for the callers' form; `type` is an event type name ("" all).
int EVDBQuery(std::u16string_view, std::u16string_view, std::u16string_view type, FileTime start, FileTime end,
              int incremental, int limit);
int EVDBNext(CEventRecord& record);
// Drop the rows of the calling thread's query that were not taken.
void ALDBResetQuery();
void EVDBResetQuery();
int EVDBResetSave();
int EVDBDeleteOld();

int TRSetGroup(int group, const TrendGroupDescription& description);
int TRGetGroupFormat(int group);
int TRDBAdd(int group);
int TRXHAdd(int group, int row, std::uint32_t timeLow, std::uint32_t timeHigh);
int TRDBBatchStart(int group, std::u16string_view name);
int TRDBBatchEnd(int group);
int TRBatchExist(int group, std::u16string_view name);
int TRBatchDelete(int group, std::u16string_view name);
int TRDBDeleteOld(int group, int days);
int TRDBReset(int group);
int TRDBGetUpdateTags(int group, TagAddressKey* keys, int capacity);

// What the trend engine knows of a trended tag: its name, the name its history stores it
// under (the history column) and its group (from 0).
struct TrendTagInfo {
  std::u16string name;
  std::u16string historyColumn;
  int group = -1;
};
// The number of tags of a group (from 0); 0 for a group the trend task did not hand over.
int TRGetGroupBodyCount(int group);
// Nonzero when `tagName` names a tag of a group handed over; `info` filled.
int TRGetTagInfo(std::u16string_view tagName, TrendTagInfo& info);

}  // namespace zorvik
