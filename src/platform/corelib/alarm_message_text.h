// The texts the alarm engine makes of alarm items: the history line of an item and its
// reading back, the last-alarm text, type names, date and time texts, and the splitting of a
// tab-separated request line.
//
// Contract:
// - ALMergeAlarmMessage and ALSplitAlarmMessage are exact inverses for every record whose
//   texts fit: the split gives back every field, texts whole, numbers bit for bit (a NaN keeps
//   its sign, not its payload). A line keeps within kMaxAlarmLineLength characters, the remote
//   reader's buffer: the longest texts are cut (never inside a surrogate pair) until it fits.
//   A line never begins with "xxx", which readers take as a deleted line.
// - A line that does not split (wrong field count, a number, escape or time that does not
//   read) gives 0 and leaves the record untouched.
// - The line is UTF-16 text without line ends: tab, CR, LF and the escape character itself
//   are escaped inside texts, so a line is one line of a day file.
// - Pure functions: thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/records/alarm_event_records.h"
#include "util/file_time.h"

namespace zorvik {

inline constexpr int kMaxAlarmLineLength = 2047;

// The line of the record in `buffer` (at most min(size - 1, kMaxAlarmLineLength) characters
// and a terminator); its length, 0 without room for a line.
int ALMergeAlarmMessage(char16_t* buffer, const CAlarmRecord& record, int size);
// Nonzero when the line was read into the record.
int ALSplitAlarmMessage(std::u16string_view line, CAlarmRecord& record);

// Nonzero when the event line was read: its time, type and ten texts replace the record's;
// the other words keep their values. 0 leaves the record untouched.
int EVStringToEvent(std::u16string_view line, CEventRecord& record);

// A text escaped as in a history line, cut (never inside a surrogate pair or an escape) so
// that it takes at most `places` characters.
std::u16string EscapeHistoryText(std::u16string_view text, std::size_t places);

// The alarm type bit of a type name ("HiHi", "Hi", "Lo", "LoLo", "Change", "Deviation+",
// "Deviation-"; case ignored; "Rate", "DevP" and "DevM" are read too), 0 for none.
int ALGetTypeNumber(std::u16string_view name);
// The name of a type bit; empty for anything but one of the seven bits.
std::u16string_view AlarmTypeName(int typeBit);
// That name into `text` of `size` characters (terminator included); its length.
int ALGetTypeName(int typeBit, char16_t* text, int size);

// "Security System", "Display", "Recipe", "Report", "Custom Messages", "System Warning",
// "Tags Change", "Database" for event types 1 to 8; empty for others.
std::u16string_view EventTypeName(int eventType);
// The event type of such a name (case ignored), 0 for none.
int EVGetEventType(std::u16string_view name);

// The time of the item's latest state change: the latest of its activation, acknowledgement
// and return to normal. `flags` is accepted for the callers' form.
FileTime ALGetEventTimeFromItem(const CAlarmRecord& item, int flags);
// The state of an alarm item, as alarm-control lists filter it.
inline constexpr int kAlarmStateActiveUnacknowledged = 1;
inline constexpr int kAlarmStateActiveAcknowledged = 2;
inline constexpr int kAlarmStateNormalUnacknowledged = 3;
inline constexpr int kAlarmStateNormalAcknowledged = 4;
int ALGetAlarmState(const CAlarmRecord& item);

// The text of the last-alarm tag for an item: its activation time (local, "HH:MM:SS") and its
// message; at most size - 1 characters. The length written.
int ALPrepareTagAlarmMessage(const CAlarmRecord& item, char16_t* text, int size);

// The date (CVGetDateFormated) and the time "HH:MM:SS.mmm" of a FILETIME as it stands (no
// time-zone conversion): 12 characters, hours at 0-1, minutes at 3-4, seconds at 6-7 and
// milliseconds at 9-11. `date` and `time` hold at least 64 and 13 characters; either may be
// null. Nonzero on success.
int ALMakeDateTime(char16_t* date, char16_t* time, FileTime when);

// The tab-separated columns of a line (a final CR or LF is not part of the last column).
int CVGetColumnsFromLine(std::u16string_view line, std::vector<std::u16string>& columns);

}  // namespace zorvik
