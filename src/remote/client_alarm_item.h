// One row of a remote alarm or event list, and the record operations the list builders share:
// comparison of the two record kinds, the time of an alarm row, and the split of a time into
// its date and its clock time.
//
// Contract:
// - A row owns deep copies of its record and its texts; copying a row copies them whole.
// - An alarm record's tag is named by its KeyText when its last word (SourceKind) is nonzero
//   (an external alarm), else by the name of its Key.
// - Not locked: a row belongs to its list.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/records/alarm_event_records.h"
#include "util/file_time.h"
#include "util/wide_string_holder.h"

namespace zorvik {

class CClientAlarmItem {
 public:
  CClientAlarmItem() = default;
  virtual ~CClientAlarmItem() = default;
  CClientAlarmItem(const CClientAlarmItem&) = default;
  CClientAlarmItem& operator=(const CClientAlarmItem&) = default;

  CAlarmRecord Alarm;  // cleared when the row is an event
  CEventRecord Event;  // cleared when the row is an alarm
  std::int32_t IsAlarm = 0;
  CWideStringHolder<17> SourceFile;  // the day file the row was read from; empty otherwise
};

// 1 when every field but the word before the last (SourceDefinition) is equal.
int IsSameAlarmRecord(const CAlarmRecord& a, const CAlarmRecord& b);
// 1 when every field but the second 16-bit word (and the trailing block) is equal.
int IsSameEventRecord(const CEventRecord& a, const CEventRecord& b);

// A row holding a copy of the record is stored at index rowCount of rows (which grows as
// needed) and rowCount goes up by one; 1.
int AddAlarmRow(std::int32_t& rowCount, const CAlarmRecord& alarm, std::u16string_view fileName,
                std::vector<CClientAlarmItem>& rows);
int AddEventRow(std::int32_t& rowCount, const CEventRecord& event, std::u16string_view fileName,
                std::vector<CClientAlarmItem>& rows);

// The time that orders alarm rows and meets time windows: the activation, or the later of
// the acknowledgement and the return to normal that are set (the acknowledgement when equal).
FileTime GetAlarmRowTime(const CAlarmRecord& alarm);
// The date at 00:00:00.000 and the clock time on 1601-01-01, so that clock times compare
// whatever their day. A time that does not convert gives zeros.
void SplitFileTime(FileTime time, FileTime& date, FileTime& timeOfDay);
// -1, 0 or 1.
int CompareFileTimes(FileTime a, FileTime b);

// The alarm's tag name (see the contract) of at most kMaxAlarmTagName characters; false when
// a tag alarm's key names no tag.
bool AlarmTagName(const CAlarmRecord& alarm, std::u16string& name);
inline constexpr int kMaxAlarmTagName = 1024;

}  // namespace zorvik
