// Reads one day of alarm and event history for an alarm-control list: the lines of the day's
// alarm file and event file, unpacked, filtered, merged by time (the event first at equal
// times) and appended to the list's rows, keeping the first or the last rows up to a limit.
//
// Contract:
// - The positions handed back stand at the start of a line, so a later call with them reads
//   only what was appended since (history_day_files.h).
// - A line that does not unpack, a deleted line ("xxx" for alarms, "x" for events) and a line
//   too short to hold a row are skipped; no row is made up.
// - The read ends early, with what it gathered, when the connection closes or there is none;
//   while it reads, the connection's tag updates keep going out.
// - Not locked: the list's job is its caller.
#pragma once

#include <cstdint>
#include <vector>

#include "remote/alarm_control_query.h"
#include "remote/alarm_row_filters.h"
#include "remote/client_alarm_item.h"

namespace zorvik {

// The days that have history of the query's kind, ascending; their count.
int ListHistoryDays(const CAlarmControlQuery& query, std::vector<FileTime>& days);

// Positions -1 and 0 read from the start. A file that does not open keeps its position and
// gives a zero last-write time.
void ReadHistoryDay(CAlarmControlQuery& query, FileTime day, std::vector<CClientAlarmItem>& rows,
                    std::int64_t& alarmPosition, std::int64_t& eventPosition, FileTime& alarmLastWrite,
                    FileTime& eventLastWrite, int rowLimit, bool keepLast);

// The next accepted line of `block` from `cursor` on, unpacked into `record`: 1, or 0 when the
// block is used up. The text after the block's last line feed is taken as a whole line.
int ParseAlarmLine(CAlarmControlQuery& query, std::u16string_view block, std::size_t& cursor, CAlarmRecord& record,
                   const TimeWindowParts& window);
int ParseEventLine(CAlarmControlQuery& query, std::u16string_view block, std::size_t& cursor, CEventRecord& record,
                   const TimeWindowParts& window);

}  // namespace zorvik
