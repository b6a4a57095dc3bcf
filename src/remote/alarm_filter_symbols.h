// The columns that filter expressions of alarm-control lists name ([Tag Name], [Priority] ...),
// their values taken from an alarm or an event row, and the setting of the filter text.
//
// Contract:
// - 27 columns in a fixed order; every value is upper-cased, so a filter text (upper-cased
//   when set) compares as the list's rows are shown.
// - Only the columns the compiled filter names are set by an evaluation; the others keep
//   what they held.
// - Time columns hold the local time text (format 2) of the record's UTC time; empty for a
//   zero time.
// - A filter that does not parse rejects every row; an empty one passes every row.
// - Not locked: one list's query owns it.
#pragma once

#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/records/alarm_event_records.h"
#include "datasources/filter_expression.h"

namespace zorvik {

inline constexpr std::size_t kAlarmFilterColumns = 27;
inline constexpr std::size_t kMaxAlarmFilterText = 2050;
inline constexpr std::size_t kMaxAlarmPattern = 1025;

class CAlarmFilterSymbols {
 public:
  CAlarmFilterSymbols();
  virtual ~CAlarmFilterSymbols() = default;

  // Reads [AlarmCtrl] UseMessageAsDefaultComment on the first call, names the groups again and
  // compiles the text; true when it parses.
  bool Prepare(std::u16string_view text);
  bool EvaluateAlarm(const CAlarmRecord& alarm);
  bool EvaluateEvent(const CEventRecord& event);

  CFilterExpression Filter;
  std::vector<std::u16string> Names;
  std::vector<std::uint16_t> Types;
  std::vector<std::u16string> Values;
  std::int32_t UseMessageAsDefaultComment = -1;
  std::vector<std::u16string> GroupNames;

 private:
  void NoteUsedColumns();
  void SetCustomFields(std::u16string_view fields);
  std::u16string Comment(std::u16string_view comment, std::u16string_view message) const;
  std::u16string AlarmColumn(const CAlarmRecord& alarm, std::size_t column) const;
  std::u16string EventColumn(const CEventRecord& event, std::size_t column) const;
  void UpperCaseUsedValues();

  std::vector<std::size_t> m_usedColumns;
  bool m_usesCustomFields = false;
};

// The filter text of one list: stored and compiled when it differs (case ignored), cut at
// kMaxAlarmFilterText characters and upper-cased. A text that does not parse is traced
// ("Error in alarm filter expression.<error>"), once per distinct text for the list (the first
// kMaxReportedFilters of them), so a client repeating bad filters cannot flood the log.
class AlarmFilterText {
 public:
  static constexpr std::size_t kMaxReportedFilters = 64;

  void Set(CAlarmFilterSymbols& symbols, std::u16string_view text);
  const std::u16string& Text() const { return m_text; }

 private:
  std::u16string m_text;
  std::set<std::u16string> m_reported;
};

}  // namespace zorvik
