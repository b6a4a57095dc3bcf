// The alarm and event interface a host hands its driver: the driver's alarm and event objects
// are asked in a fixed order and their answers copied into the core library's records.
#include <algorithm>
#include <bit>

#include "drivers/drv_dll.h"
#include "platform/corelib/alarm_event_engine.h"
#include "platform/corelib/corelib.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

constexpr std::size_t kEventNumberChars = 63;

// A driver's null text reads as the empty text.
std::u16string_view Text(const char16_t* text) { return text ? std::u16string_view(text) : std::u16string_view(); }

FileTime UtcOf(const DrvFileTime& local) {
  FileTime utc;
  LocalFileTimeToFileTime(FileTime::FromParts(local.lowDateTime, local.highDateTime), utc);
  return utc;
}

// Copies at most `limit` characters of what `ask` answers into a fixed text; the text is
// measured and then copied, each time with a fresh answer.
template <std::size_t N, typename Ask>
void CopyLimited(char16_t (&target)[N], std::size_t limit, Ask ask) {
  std::fill(target, target + N, u'\0');
  if (!ask()) return;
  const std::size_t n = std::min(Text(ask()).size(), limit);
  const std::u16string_view text = Text(ask());
  std::copy_n(text.data(), std::min(n, text.size()), target);
}

// The extra texts joined by tabs; a null answer adds nothing but its tab.
template <typename Ask>
void JoinExtras(CWideStringHolder<64>& target, std::int32_t count, Ask ask) {
  for (std::int32_t i = 0; i < count; ++i) {
    if (i != 0) target.AppendChar(u'\t');
    if (ask(i)) target.Append(Text(ask(i)));
  }
}

}  // namespace

void CDrvDLL::AddExternalAlarmForm(IDrvAlarmItem* alarm, bool form) {
  const IDrvAlarmItemTable& t = *alarm->table;
  CAlarmRecord record;
  record.Flags.SetTypeBit(static_cast<std::uint32_t>(t.GetFlagField6(alarm)));
  const std::uint32_t type = record.Flags.TypeBit();
  DBGetVar(record.Key, Text(t.GetTagName(alarm)));

  const std::u16string_view identifier = Text(t.GetIdentifier(alarm));
  if (identifier.empty())
    record.KeyText = FormatWide(u"%d:%d:%d:%d", static_cast<int>(record.Key.tag), -static_cast<int>(record.Key.index),
                                static_cast<int>(record.Key.member & kMemberMask), static_cast<int>(type));
  else
    record.KeyText = identifier;

  record.ActivationTime = FileTime{};
  DrvFileTime local{};
  t.GetTimeStamp(alarm, &local);
  record.ActivationTime = UtcOf(local);
  record.AckTime = FileTime{};
  record.NormTime = FileTime{};

  record.Flags.SetActive(static_cast<std::uint32_t>(t.GetFlagBit2(alarm)));
  record.Comment = Text(t.GetText3(alarm));
  record.Message = Text(t.GetText1(alarm));
  CopyLimited(record.Station, CAlarmRecord::kStationMaxLength, [&] { return t.GetText15(alarm); });
  CopyLimited(record.Selection, CAlarmRecord::kSelectionSize - 1, [&] { return t.GetText7(alarm); });
  record.User = Text(t.GetText2(alarm));
  record.UserText = Text(t.GetText4(alarm));
  // The driver's 64-bit answers keep their bytes.
  record.Value = std::bit_cast<double>(t.GetValue1(alarm));
  record.PreviousValue = std::bit_cast<double>(t.GetValue2(alarm));
  record.Flags.SetPriority(static_cast<std::uint32_t>(t.GetFlagField14(alarm)));
  record.Flags.SetAckRequired(t.GetFlagBit0(alarm) == 1 ? 1 : 0);
  record.Flags.SetUnacknowledged(form ? 1 : 0);

  record.SourceKind = kAlarmSourceDriver;
  record.Group = static_cast<std::uint16_t>(t.GetShortField(alarm));
  JoinExtras(record.CustomFields, t.GetExtraCount(alarm), [&](std::int32_t i) { return t.GetExtraText(alarm, i); });

  ALEnqueueExternalAlarm(record);
}

std::int32_t CDrvDLL::AddExternalAlarm(IDrvAlarmItem* alarm) {
  if (alarm) AddExternalAlarmForm(alarm, true);
  return 1;
}

std::int32_t CDrvDLL::AddExternalAlarmEx(IDrvAlarmItem* alarm) {
  if (alarm) AddExternalAlarmForm(alarm, false);
  return 1;
}

std::int32_t CDrvDLL::GenerateEvent(IDrvEventItem* event) {
  if (!event) return 1;
  const IDrvEventItemTable& t = *event->table;
  CEventRecord record;
  record.EventType = static_cast<std::uint16_t>(t.GetShortField(event));
  record.Comment = Text(t.GetText8(event));
  record.TagName = Text(t.GetText1(event));
  DrvFileTime local{};
  t.GetTimeStamp(event, &local);
  record.EventTime = UtcOf(local);
  record.Message = Text(t.GetText1(event));
  record.PreviousValue = FormatWide(u"%f", t.GetNumber6(event));
  record.Text9 = Text(t.GetText9(event));
  record.Station = Text(t.GetText7(event));
  record.User = Text(t.GetText2(event));
  record.Text3 = Text(t.GetText3(event));
  t.GetNumber5(event);
  record.Value = FormatWide(u"%f", t.GetNumber5(event));
  std::u16string sixth = FormatWide(u"%f", t.GetNumber6(event));
  sixth.resize(std::min(sixth.size(), kEventNumberChars));
  record.PreviousValue = sixth;
  JoinExtras(record.CustomFields, t.GetExtraCount(event), [&](std::int32_t i) { return t.GetExtraText(event, i); });
  EVGenerateEvent(record);
  return 1;
}

}  // namespace zorvik
