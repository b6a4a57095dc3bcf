// Calls of the alarm and event engines that automation clients reach besides the list of OPC
// alarms and events, the event settings and the history handles: changes of live alarm items
// by position, the packed alarm line with its line end, type names, the history settings, the
// columns of the history databases and the event line.
//
// Contract:
// - Live alarm items are changed only under the alarm list's lock (alarm_list.h), the way the
//   alarm task changes them; a position that names no item changes nothing (0).
// - Text-out forms write at most size - 1 characters and a terminator; the length written.
// - Column lists are fixed for the run: their arrays live as long as the process.
// - Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "platform/records/alarm_event_records.h"
#include "platform/corelib/alarm_message_text.h"

namespace zorvik {

// Nonzero when the item at `position` was there and `write` changed it in place; the list is
// told that it changed and the item re-ranked.
int ALPutAlarmItem(int position, const std::function<void(CAlarmRecord&)>& write);
// The message of the item at `position`; nonzero when there was one.
int ALSetAlrItemMessageAt(int position, std::u16string_view message);

// ALMergeAlarmMessage; with `lineEnd` nonzero the line ends with CR LF as in a day file (the
// line is cut to leave room for them). The length written.
int ALMergeAlarmMessageEx(char16_t* buffer, const CAlarmRecord& record, int size, int lineEnd);

// The name of an event type (ALGetTypeName, for alarm type bits, is in alarm_message_text.h);
// empty (length 0) for none.
int EVGetTypeName(int eventType, char16_t* text, int size);
// The event type of a name, 0 for none.
int EVGetTypeNumber(std::u16string_view name);

// The days that history is kept ([Alarm] FileLifeTime; 0 keeps all). A negative number is
// refused with a log line.
void ALEVSetLifeTime(int days);
int ALEVGetLifeTime();
// The history format ([History] Format, 0 to 3); another number is refused with a log line.
void ALEVSetFormat(int format);

// The columns of the alarm (ALDB) and event (EVDB) databases: their names, their types (1
// integer, 2 real, 3 text), their numbers in the order a row lists them, and the numbers of
// the key columns that tell one row from another.
const char16_t* const* ALDBGetColumns();
int ALDBGetNumberColumns();
const std::int32_t* ALDBGetColumnTypes();
const std::int32_t* ALDBGetColumnsArray();
const std::int32_t* ALDBGetKeysArray();
int ALDBGetNumberKeys();
// The column's name; empty for a number that names none.
std::u16string_view ALDBGetColumn(int column);
const char16_t* const* EVDBGetColumns();
int EVDBGetNumberColumns();
const std::int32_t* EVDBGetColumnTypes();
const std::int32_t* EVDBGetColumnsArray();
const std::int32_t* EVDBGetKeysArray();
int EVDBGetNumberKeys();
std::u16string_view EVDBGetColumn(int column);

// The database rows of one alarm / event whatever their message (ALDeleteMessage,
// EVDeleteMessage); nonzero when a row went.
int ALDBDeleteMessage(std::u16string_view tagName, FileTime activation, FileTime ack, FileTime norm, int typeBit);
int EVDBDeleteMessage(std::u16string_view tagName, FileTime time, int eventType);

// This run-time keeps no second database to bring in step: a sync moves nothing (0) and the
// status of the alarm (ALDB) or event (EVDB) sync is -1, none configured.
int ALDBSync(int direction, int flags);
int ALDBSyncStatus();
int EVDBSync(int direction, int flags);
int EVDBSyncStatus();

// The custom fields an alarm or event carries in its CustomFields text (TAB-separated), as
// lists show them.
inline constexpr int kAlarmCustomFields = 10;
int ALGetCustomFieldCount();

// An event that a user commented: its time becomes now when it has none, and it is generated
// only with a comment (0 and a log line without). Nonzero when generated.
int EVGenerateEventComment(CEventRecord& record);
// The event into the event database; nonzero when stored.
int EVDBSaveEvent(const CEventRecord& record);

}  // namespace zorvik
