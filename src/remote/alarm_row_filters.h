// The fixed filters and the filter expression of an alarm-control list applied to one alarm
// or event row.
//
// Contract:
// - An alarm row passes, in this order: the time window (history lists with a window only),
//   the groups, the selection, the priority range, the type, the state, the tag-name, message
//   and user patterns, then the expression; an event row the window, the type, the three
//   patterns and the expression. The first test that fails rejects the row.
// - Texts are upper-cased (and cut at kMaxAlarmPattern characters) before a pattern meets
//   them; the window is tested in local time (alarm_control_query.h).
// - Not locked: the list's query is its caller's.
#pragma once

#include "platform/records/alarm_event_records.h"
#include "remote/alarm_control_query.h"
#include "util/file_time.h"

namespace zorvik {

// A daily window split into dates and clock times (SplitFileTime), and whether its clock
// times cross midnight (the start's clock later than the end's).
struct TimeWindowParts {
  int crossesMidnight = 0;
  FileTime startDate{};
  FileTime startTime{};
  FileTime endDate{};
  FileTime endTime{};
};

// The parts of the query's window when it uses a daily window; all zero otherwise.
TimeWindowParts SplitTimeWindow(const CAlarmControlQuery& query);

// 1 when the row passes. Without `window` the query's window is split here.
int FilterAlarmRow(CAlarmControlQuery& query, const CAlarmRecord& alarm, const TimeWindowParts* window = nullptr);
int FilterEventRow(CAlarmControlQuery& query, const CEventRecord& event, const TimeWindowParts* window = nullptr);

}  // namespace zorvik
