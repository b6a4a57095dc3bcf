/*
 * Turns alarm and event records into text cells that a compiled filter expression can test.
 * Prepare compiles the text and notes which columns it names; each evaluation then refills those
 * cells in Values, upper-cases them and runs the filter, so Prepare has to come first. Alarms and
 * events share the same cells, which is why one object serves one row at a time. AlarmFilterText
 * stands in front of Prepare, skips texts that have not changed and limits the tracing of bad
 * ones.
 */
#include "remote/alarm_filter_symbols.h"

#include <charconv>
#include <iterator>

#include "platform/corelib/alarm_list.h"
#include "platform/corelib/alarm_message_text.h"
#include "platform/corelib/corelib_log.h"
#include "platform/corelib/corelib_settings.h"
#include "platform/corelib/corelib_tags.h"
#include "platform/expr/expression_engine.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

constexpr std::uint16_t kText = 1;
constexpr std::uint16_t kReal = 2;
constexpr std::uint16_t kInteger = 4;
constexpr std::uint16_t kTime = 8;
// Size in characters, terminator included, of the stack buffers handed to the time and tag name
// calls.
constexpr int kTextChars = 1025;
constexpr int kMaxGroups = 4095;
constexpr std::size_t kCustomColumns = 10;

// The values index Names, Types and Values, so their order must match kColumns. The custom columns
// follow at 17 to 26, which fills the 27 of kAlarmFilterColumns.
enum Column : std::size_t {
  kAckRequired,
  kActivationTime,
  kTagName,
  kMessage,
  kAckTime,
  kNormTime,
  kEventTime,
  kType,
  kPriority,
  kValue,
  kUser,
  kComment,
  kGroup,
  kSelection,
  kStation,
  kPrevious,
  kState,
  kFirstCustom,
};

struct ColumnSpec {
  std::u16string_view name;
  std::uint16_t type;
};

// Row i describes Column i. A row left out at the end would still compile and leave a column with
// an empty name and type 0.
constexpr std::array<ColumnSpec, kFirstCustom> kColumns = {{
    {u"Ack Required", kInteger}, {u"Activation Time", kTime}, {u"Tag Name", kText}, {u"Message", kText},
    {u"Ack Time", kTime},        {u"Norm Time", kTime},       {u"Event Time", kTime}, {u"Type", kText},
    {u"Priority", kInteger},     {u"Value", kReal},           {u"User", kText},       {u"Comment", kText},
    {u"Group", kText},           {u"Selection", kText},       {u"Station", kText},    {u"Previous", kReal},
    {u"State", kText},
}};

// A zero time and a failed conversion both give an empty text. The buffer starts zeroed, so it
// reads as empty if nothing is written to it.
std::u16string TimeText(FileTime utc) {
  if (utc.ticks == 0) return {};
  FileTime local;
  if (!FileTimeToLocalFileTime(utc, local)) return {};
  char16_t text[kTextChars] = {};
  CVGetStrFromLocalFileTime(local, text, kTextChars, 2);
  return text;
}

// "%d" without the formatter: the priority column is made for every row a filter reads.
std::u16string IntegerText(std::int64_t value) {
  // The longest 64-bit value takes 20 characters with its minus sign, so the conversion cannot run
  // out of room.
  char digits[24];
  const std::to_chars_result end = std::to_chars(std::begin(digits), std::end(digits), value);
  return std::u16string(digits, end.ptr);
}

// A group without a record gives an empty name, while a record without a name gets one from its
// number: group 7 becomes "GROUP 007". Trailing blanks are cut so that a filter need not repeat
// them.
std::u16string GroupName(int group) {
  const CAlarmGroupRecord* record = ALGetGroup(group);
  if (record == nullptr) return {};
  std::u16string name = record->Name();
  if (name.empty()) name = FormatWide(u"Group %03d", group);
  while (!name.empty() && name.back() == u' ') name.pop_back();
  return ToUpperWide(name);
}

// Groups have records from 1 upwards; the names end after the last one that has.
std::vector<std::u16string> ReadGroupNames() {
  // A missing group does not end the scan, because later numbers may still have records.
  int last = 0;
  for (int group = 1; group <= kMaxGroups; ++group)
    if (ALGetGroup(group) != nullptr) last = group;
  std::vector<std::u16string> names;
  // Gaps are kept as empty names so that group n stays at index n - 1. With records for 1 and 7
  // alone the list has seven entries, and 2 to 6 are empty.
  for (int group = 1; group <= last; ++group) names.push_back(GroupName(group));
  return names;
}

}  // namespace

CAlarmFilterSymbols::CAlarmFilterSymbols() : Names(kAlarmFilterColumns), Types(kAlarmFilterColumns), Values(kAlarmFilterColumns) {
  for (std::size_t i = 0; i < kColumns.size(); ++i) {
    Names[i] = kColumns[i].name;
    Types[i] = kColumns[i].type;
  }
  for (std::size_t i = 0; i < kCustomColumns; ++i) {
    Names[kFirstCustom + i] = FormatWide(u"Custom %02d", i + 1);
    Types[kFirstCustom + i] = kText;
  }
}

bool CAlarmFilterSymbols::Prepare(std::u16string_view text) {
  // Negative means not read yet. Once a value of 0 or more is held, a later change of the setting
  // is not seen by this object.
  if (UseMessageAsDefaultComment < 0)
    UseMessageAsDefaultComment = APGetInt(u"AlarmCtrl", u"UseMessageAsDefaultComment", 0);
  // A snapshot: a group renamed afterwards keeps its old name in evaluations until the next
  // Prepare.
  GroupNames = ReadGroupNames();
  const bool parsed = Filter.SetExpression(Names, Types, text, u"[]");
  // Must follow SetExpression, whose operands it reads. It runs after a failed parse too, so the
  // columns of the previous filter are not kept by mistake.
  NoteUsedColumns();
  return parsed;
}

void CAlarmFilterSymbols::NoteUsedColumns() {
  m_usedColumns.clear();
  // Flags first, list second: a column named twice is filled once, and the list comes out in
  // ascending order.
  std::vector<bool> used(kAlarmFilterColumns, false);
  for (const CFilterExpression::Operand& operand : Filter.GetOperands())
    if (operand.kind == CFilterExpression::OperandKind::Field && operand.field >= 0 &&
        static_cast<std::size_t>(operand.field) < kAlarmFilterColumns)
      used[static_cast<std::size_t>(operand.field)] = true;
  for (std::size_t column = 0; column < kAlarmFilterColumns; ++column)
    if (used[column]) m_usedColumns.push_back(column);
  // Relies on the ascending order, where the last entry is the largest. A filter on [Priority] and
  // [Custom 03] gives {8, 19}, and 19 >= 17 means custom fields are used.
  m_usesCustomFields = !m_usedColumns.empty() && m_usedColumns.back() >= kFirstCustom;
}

// Splits the line only when the filter names a custom column, and then sets all ten. Fields the
// row lacks become empty; otherwise they would keep the text of the row before.
void CAlarmFilterSymbols::SetCustomFields(std::u16string_view fields) {
  if (!m_usesCustomFields) return;
  std::vector<std::u16string> columns;
  CVGetColumnsFromLine(fields, columns);
  for (std::size_t i = 0; i < kCustomColumns; ++i)
    Values[kFirstCustom + i] = i < columns.size() ? columns[i] : std::u16string();
}

std::u16string CAlarmFilterSymbols::Comment(std::u16string_view comment, std::u16string_view message) const {
  return std::u16string(comment.empty() && UseMessageAsDefaultComment > 0 ? message : comment);
}

std::u16string CAlarmFilterSymbols::AlarmColumn(const CAlarmRecord& alarm, std::size_t column) const {
  const CAlarmFlags& flags = alarm.Flags;
  switch (column) {
    // Both flags are needed, so an alarm that has been acknowledged reads "0" even though its kind
    // requires it.
    case kAckRequired: return flags.AckRequired() != 0 && flags.Unacknowledged() != 0 ? u"1" : u"0";
    case kActivationTime: return TimeText(alarm.ActivationTime);
    case kTagName: {
      // Not initialised, so it may be read only after the call reports success.
      char16_t name[kTextChars];
      return DBGetVarName(alarm.Key, name, kTextChars) != 0 ? std::u16string(name) : std::u16string();
    }
    case kMessage: return std::u16string(alarm.Message.view());
    case kAckTime: return TimeText(alarm.AckTime);
    case kNormTime: return TimeText(alarm.NormTime);
    case kEventTime: return TimeText(ALGetEventTimeFromItem(alarm, 0));
    case kType: return std::u16string(AlarmTypeName(static_cast<int>(flags.TypeBit())));
    case kPriority: return IntegerText(flags.Priority());
    case kValue: return FormatWide(u"%f", alarm.Value);
    case kUser: return std::u16string(alarm.User.view());
    case kComment: return Comment(alarm.Comment.view(), alarm.Message.view());
    // Groups count from 1: group 7 reads GroupNames[6]. Group 0 and numbers past the list give an
    // empty text.
    case kGroup: return alarm.Group >= 1 && alarm.Group <= GroupNames.size() ? GroupNames[alarm.Group - 1u] : u"";
    case kSelection: return std::u16string(alarm.GetSelection());
    case kStation: return std::u16string(alarm.GetStation());
    case kPrevious: return FormatWide(u"%f", alarm.PreviousValue);
    default: return {};
  }
}

// An event has one time, which serves as both activation and event time, and its values are
// already text. Columns it has no source for, such as [Group] or [Ack Time], come out empty, so a
// filter asking for a group name does not match it.
std::u16string CAlarmFilterSymbols::EventColumn(const CEventRecord& event, std::size_t column) const {
  switch (column) {
    case kAckRequired: return u"0";
    case kActivationTime:
    case kEventTime: return TimeText(event.EventTime);
    case kTagName: return std::u16string(event.TagName.view());
    case kMessage: return std::u16string(event.Message.view());
    case kType: return std::u16string(EventTypeName(event.EventType));
    case kPriority: return u"0";
    case kValue: return std::u16string(event.Value.view());
    case kUser: return std::u16string(event.User.view());
    case kComment: return Comment(event.Comment.view(), event.Message.view());
    case kStation: return std::u16string(event.Station.view());
    case kPrevious: return std::u16string(event.PreviousValue.view());
    default: return {};
  }
}

// Only the columns the filter names are made: formatting times and numbers for every column
// of every row of a history day costs far more than the filter itself.
bool CAlarmFilterSymbols::EvaluateAlarm(const CAlarmRecord& alarm) {
  // Custom columns are filled here, and the loop below skips them because AlarmColumn would return
  // an empty text for them.
  SetCustomFields(alarm.CustomFields.view());
  for (std::size_t column : m_usedColumns)
    if (column < kFirstCustom) Values[column] = AlarmColumn(alarm, column);
  UpperCaseUsedValues();
  return Filter.Evaluate(Values);
}

bool CAlarmFilterSymbols::EvaluateEvent(const CEventRecord& event) {
  SetCustomFields(event.CustomFields.view());
  for (std::size_t column : m_usedColumns)
    if (column < kFirstCustom) Values[column] = EventColumn(event, column);
  UpperCaseUsedValues();
  return Filter.Evaluate(Values);
}

// Has to run after every used cell is filled and before Evaluate, since the filter text it is
// compared with is upper case.
void CAlarmFilterSymbols::UpperCaseUsedValues() {
  for (std::size_t column : m_usedColumns)
    for (char16_t& ch : Values[column]) ch = ToUpperWide(ch);
}

// The stored text stands for what the symbols object has compiled, so every call must pass the
// same object; another one would be left unprepared when the text is unchanged.
void AlarmFilterText::Set(CAlarmFilterSymbols& symbols, std::u16string_view text) {
  // Cut before comparing, so long texts that differ only past the limit count as the same.
  text = text.substr(0, std::min(text.size(), kMaxAlarmFilterText));
  if (EqualsNoCase(text, m_text)) return;
  m_text = ToUpperWide(text);
  if (symbols.Prepare(m_text)) return;
  // The size test comes first and keeps the set from growing past its limit. A failed insert means
  // this text was traced before.
  if (m_reported.size() >= kMaxReportedFilters || !m_reported.insert(m_text).second) return;
  CVTrace(FormatWide(u"Error in alarm filter expression.%s", symbols.Filter.GetErrorText()));
}

}  // namespace zorvik
