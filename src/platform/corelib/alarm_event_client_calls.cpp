/*
 * Gives clients access to alarms and events by position or by plain numbers and buffers, mostly by
 * checking the arguments and passing the call on to the alarm list, the event engine, the settings
 * or the history. Changes to a live alarm go through ALPutAlarmItem, which holds the list's lock
 * from lookup to re-ranking. The database layouts are two constant tables from which the ALDB and
 * EVDB getters hand out pointers. History settings are range-checked before they are stored, so a
 * refused value leaves the old one in force.
 */
#include "platform/corelib/alarm_event_client_calls.h"

#include <algorithm>
#include <array>
#include <string>

#include "platform/corelib/alarm_event_engine.h"
#include "platform/corelib/alarm_list.h"
#include "platform/corelib/alarm_message_text.h"
#include "platform/corelib/core_library.h"
#include "platform/corelib/corelib_settings.h"
#include "platform/corelib/history_engine.h"
#include "util/file_time.h"
#include "util/diagnostic_log.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

constexpr std::int32_t kInteger = 1;
constexpr std::int32_t kReal = 2;
constexpr std::int32_t kText = 3;

// One history database's columns, in the order of its table.
template <std::size_t N, std::size_t Keys>
struct ColumnSet {
  std::array<const char16_t*, N> names;
  std::array<std::int32_t, N> types;
  std::array<std::int32_t, Keys> keys;
  // The tables below initialise only the first three lists, so this one fills itself with 0, 1, 2
  // up to N - 1: a row lists its columns in table order.
  std::array<std::int32_t, N> order = [] {
    std::array<std::int32_t, N> numbers{};
    for (std::size_t i = 0; i < N; ++i) numbers[i] = static_cast<std::int32_t>(i);
    return numbers;
  }();

  std::u16string_view Name(int column) const {
    return column >= 0 && static_cast<std::size_t>(column) < N ? std::u16string_view(names[column]) : u"";
  }
};

// Names and types pair up by index: entry 8 is Value and a real. The arrays take a list that is
// too short without an error and fill the rest with null or 0, so a new column needs an entry in
// both. The keys 0, 3 and 4 are ActivationTime, TagName and Type, and shift if a column is put in
// before them.
const ColumnSet<20, 3> kAlarmColumns{
    {u"ActivationTime", u"AckTime", u"NormTime", u"TagName", u"Type", u"Flags", u"GroupNumber", u"Priority", u"Value",
     u"PreviousValue", u"Message", u"User", u"Comment", u"UserText", u"Station", u"Selection", u"KeyText",
     u"CustomFields", u"SourceKind", u"SavedTime"},
    {kInteger, kInteger, kInteger, kText, kText, kInteger, kInteger, kInteger, kReal, kReal, kText, kText, kText,
     kText, kText, kText, kText, kText, kInteger, kInteger},
    {0, 3, 4}};

// Value and PreviousValue are text here, though real in the alarm table. The keys 0, 1 and 2 are
// EventTime, EventType and TagName.
const ColumnSet<12, 3> kEventColumns{
    {u"EventTime", u"EventType", u"TagName", u"User", u"Text3", u"Message", u"Value", u"PreviousValue", u"Station",
     u"Comment", u"Text9", u"CustomFields"},
    {kInteger, kInteger, kText, kText, kText, kText, kText, kText, kText, kText, kText, kText},
    {0, 1, 2}};

int CopyName(std::u16string_view name, char16_t* text, int size) { return CopyToBuffer(name, text, size); }

HistoryEngine* History(std::u16string_view operation) {
  CoreLibrary* library = RunningCoreLibrary(operation);
  return library != nullptr ? &library->History() : nullptr;
}

}  // namespace


// The lock spans lookup, change and re-ranking, since the item pointer is good only while no other
// thread can remove the item.
int ALPutAlarmItem(int position, const std::function<void(CAlarmRecord&)>& write) {
  AlarmListLock lock;
  CAlarmRecord* item = ALGetAlarmItem(position);
  if (item == nullptr) return 0;
  // The key indexes the item in the list: a client's record never moves it.
  const std::u16string key(item->KeyText.view());
  // Runs with the list locked: a slow `write` holds up the other users of the list.
  write(*item);
  // Put back before the re-ranking, which finds the item by this key, as does a later removal.
  item->KeyText = key;
  ALRerankAlarmItem(key);
  ALSetAlarmChanged();
  return 1;
}

int ALSetAlrItemMessageAt(int position, std::u16string_view message) {
  return ALPutAlarmItem(position, [&](CAlarmRecord& item) { ALSetAlrItemMessage(item, message); });
}

int ALMergeAlarmMessageEx(char16_t* buffer, const CAlarmRecord& record, int size, int lineEnd) {
  if (lineEnd == 0) return ALMergeAlarmMessage(buffer, record, size);
  // CR, LF and the terminator need three characters; with less room the buffer is left untouched,
  // without even a terminator.
  if (buffer == nullptr || size < 3) return 0;
  // Keeping two characters back leaves room for the line end. With size 10 the merge gets 8 and
  // writes at most 7 characters; CR, LF and the terminator then land at 7, 8 and 9, and the result
  // is 9.
  const int length = ALMergeAlarmMessage(buffer, record, size - 2);
  buffer[length] = u'\r';
  buffer[length + 1] = u'\n';
  buffer[length + 2] = u'\0';
  return length + 2;
}

int EVGetTypeName(int eventType, char16_t* text, int size) { return CopyName(EventTypeName(eventType), text, size); }
int EVGetTypeNumber(std::u16string_view name) { return EVGetEventType(name); }

void ALEVSetLifeTime(int days) {
  if (days < 0) {
    LogLine(LogLevel::Warning, FormatWide(u"ALEVSetLifeTime: %d days is no life time: kept as it was", days));
    return;
  }
  APSetStr(u"Alarm", u"FileLifeTime", FormatWide(u"%d", days).c_str());
}

// A negative number in the settings, say -5, reads as 0, the same as a missing entry.
int ALEVGetLifeTime() { return std::max(APGetInt(u"Alarm", u"FileLifeTime", 0), 0); }

void ALEVSetFormat(int format) {
  // The range test relies on kHistoryText being the lowest format and kHistoryScrambled the
  // highest.
  if (format < kHistoryText || format > kHistoryScrambled) {
    LogLine(LogLevel::Warning, FormatWide(u"ALEVSetFormat: %d is no history format (0 to 3): kept as it was", format));
    return;
  }
  APSetStr(u"History", u"Format", FormatWide(u"%d", format).c_str());
}

// These pointers carry no length: names, types and column numbers run to ALDBGetNumberColumns, key
// numbers to ALDBGetNumberKeys. The EVDB calls pair up in the same way.
const char16_t* const* ALDBGetColumns() { return kAlarmColumns.names.data(); }
int ALDBGetNumberColumns() { return static_cast<int>(kAlarmColumns.names.size()); }
const std::int32_t* ALDBGetColumnTypes() { return kAlarmColumns.types.data(); }
const std::int32_t* ALDBGetColumnsArray() { return kAlarmColumns.order.data(); }
const std::int32_t* ALDBGetKeysArray() { return kAlarmColumns.keys.data(); }
int ALDBGetNumberKeys() { return static_cast<int>(kAlarmColumns.keys.size()); }
std::u16string_view ALDBGetColumn(int column) { return kAlarmColumns.Name(column); }
const char16_t* const* EVDBGetColumns() { return kEventColumns.names.data(); }
int EVDBGetNumberColumns() { return static_cast<int>(kEventColumns.names.size()); }
const std::int32_t* EVDBGetColumnTypes() { return kEventColumns.types.data(); }
const std::int32_t* EVDBGetColumnsArray() { return kEventColumns.order.data(); }
const std::int32_t* EVDBGetKeysArray() { return kEventColumns.keys.data(); }
int EVDBGetNumberKeys() { return static_cast<int>(kEventColumns.keys.size()); }
std::u16string_view EVDBGetColumn(int column) { return kEventColumns.Name(column); }

int ALDBDeleteMessage(std::u16string_view tagName, FileTime activation, FileTime ack, FileTime norm, int typeBit) {
  return ALDeleteMessage(tagName, activation, ack, norm, typeBit, u"");
}

int EVDBDeleteMessage(std::u16string_view tagName, FileTime time, int eventType) {
  return EVDeleteMessage(tagName, time, eventType, u"");
}

int ALDBSync(int /*direction*/, int /*flags*/) { return 0; }
int ALDBSyncStatus() { return -1; }
int EVDBSync(int /*direction*/, int /*flags*/) { return 0; }
int EVDBSyncStatus() { return -1; }

int ALGetCustomFieldCount() { return kAlarmCustomFields; }

int EVGenerateEventComment(CEventRecord& record) {
  if (record.Comment.view().empty()) {
    LogLine(LogLevel::Warning, u"EVGenerateEventComment: the event has no comment: not generated");
    return 0;
  }
  // Filled in only after the comment check, so a refused record keeps its zero time. The caller's
  // own record is changed and shows the time used.
  if (record.EventTime.ticks == 0) record.EventTime = GetSystemTimeAsFileTime();
  return EVGenerateEvent(record);
}

// Goes straight to the history: neither a plugged-in engine nor the event logger and event type
// switches that EVGenerateEvent obeys play a part.
int EVDBSaveEvent(const CEventRecord& record) {
  HistoryEngine* history = History(u"EVDBSaveEvent");
  return history != nullptr && history->SaveEvent(record) ? 1 : 0;
}

}  // namespace zorvik
