#include "remote/alarm_filter_symbols.h"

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
constexpr int kTextChars = 1025;
constexpr int kMaxGroups = 4095;
constexpr std::size_t kCustomColumns = 10;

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

constexpr std::array<ColumnSpec, kFirstCustom> kColumns = {{
    {u"Ack Required", kInteger}, {u"Activation Time", kTime}, {u"Tag Name", kText}, {u"Message", kText},
    {u"Ack Time", kTime},        {u"Norm Time", kTime},       {u"Event Time", kTime}, {u"Type", kText},
    {u"Priority", kInteger},     {u"Value", kReal},           {u"User", kText},       {u"Comment", kText},
    {u"Group", kText},           {u"Selection", kText},       {u"Station", kText},    {u"Previous", kReal},
    {u"State", kText},
}};

std::u16string TimeText(FileTime utc) {
  if (utc.ticks == 0) return {};
  FileTime local;
  if (!FileTimeToLocalFileTime(utc, local)) return {};
  char16_t text[kTextChars] = {};
  CVGetStrFromLocalFileTime(local, text, kTextChars, 2);
  return text;
}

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
  int last = 0;
  for (int group = 1; group <= kMaxGroups; ++group)
    if (ALGetGroup(group) != nullptr) last = group;
  std::vector<std::u16string> names;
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
  if (UseMessageAsDefaultComment < 0)
    UseMessageAsDefaultComment = APGetInt(u"AlarmCtrl", u"UseMessageAsDefaultComment", 0);
  GroupNames = ReadGroupNames();
  return Filter.SetExpression(Names, Types, text, u"[]");
}

void CAlarmFilterSymbols::SetCustomFields(std::u16string_view fields) {
  std::vector<std::u16string> columns;
  CVGetColumnsFromLine(fields, columns);
  for (std::size_t i = 0; i < kCustomColumns; ++i)
    Values[kFirstCustom + i] = i < columns.size() ? columns[i] : std::u16string();
}

void CAlarmFilterSymbols::SetComment(std::u16string_view comment, std::u16string_view message) {
  Values[kComment] = comment.empty() && UseMessageAsDefaultComment > 0 ? message : comment;
}

void CAlarmFilterSymbols::UpperCaseValues() {
  for (std::u16string& value : Values) value = ToUpperWide(value);
}

bool CAlarmFilterSymbols::EvaluateAlarm(const CAlarmRecord& alarm) {
  const CAlarmFlags& flags = alarm.Flags;
  Values[kAckRequired] = flags.AckRequired() != 0 && flags.Unacknowledged() != 0 ? u"1" : u"0";
  Values[kActivationTime] = TimeText(alarm.ActivationTime);
  char16_t name[kTextChars] = {};
  DBGetVarName(alarm.Key, name, kTextChars);
  Values[kTagName] = name;
  Values[kMessage] = alarm.Message.view();
  Values[kAckTime] = TimeText(alarm.AckTime);
  Values[kNormTime] = TimeText(alarm.NormTime);
  Values[kEventTime] = TimeText(ALGetEventTimeFromItem(alarm, 0));
  Values[kType] = AlarmTypeName(static_cast<int>(flags.TypeBit()));
  Values[kPriority] = FormatWide(u"%d", flags.Priority());
  Values[kValue] = FormatWide(u"%f", alarm.Value);
  Values[kUser] = alarm.User.view();
  SetComment(alarm.Comment.view(), alarm.Message.view());
  Values[kGroup] = alarm.Group >= 1 && alarm.Group <= GroupNames.size() ? GroupNames[alarm.Group - 1u] : u"";
  Values[kSelection] = alarm.GetSelection();
  Values[kStation] = alarm.GetStation();
  Values[kPrevious] = FormatWide(u"%f", alarm.PreviousValue);
  Values[kState].clear();
  SetCustomFields(alarm.CustomFields.view());
  UpperCaseValues();
  return Filter.Evaluate(Values);
}

bool CAlarmFilterSymbols::EvaluateEvent(const CEventRecord& event) {
  Values[kAckRequired] = u"0";
  Values[kActivationTime] = TimeText(event.EventTime);
  Values[kTagName] = event.TagName.view();
  Values[kMessage] = event.Message.view();
  Values[kAckTime].clear();
  Values[kNormTime].clear();
  Values[kEventTime] = Values[kActivationTime];
  Values[kType] = EventTypeName(event.EventType);
  Values[kPriority] = u"0";
  Values[kValue] = event.Value.view();
  Values[kUser] = event.User.view();
  SetComment(event.Comment.view(), event.Message.view());
  Values[kGroup].clear();
  Values[kSelection].clear();
  Values[kStation] = event.Station.view();
  Values[kPrevious] = event.PreviousValue.view();
  Values[kState].clear();
  SetCustomFields(event.CustomFields.view());
  UpperCaseValues();
  return Filter.Evaluate(Values);
}

void AlarmFilterText::Set(CAlarmFilterSymbols& symbols, std::u16string_view text) {
  text = text.substr(0, std::min(text.size(), kMaxAlarmFilterText));
  if (EqualsNoCase(text, m_text)) return;
  m_text = ToUpperWide(text);
  if (symbols.Prepare(m_text)) return;
  if (m_reported.size() >= kMaxReportedFilters || !m_reported.insert(m_text).second) return;
  CVTrace(FormatWide(u"Error in alarm filter expression.%s", symbols.Filter.GetErrorText()));
}

}  // namespace zorvik
