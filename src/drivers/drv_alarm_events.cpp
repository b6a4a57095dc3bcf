// The alarm and event interface a host hands its driver: the driver's alarm and event objects
// are asked in a fixed order and their answers copied into the core library's records.
#include <algorithm>

#include "drivers/drv_dll.h"
#include "platform/corelib/alarm_event_records.h"
#include "platform/corelib/corelib.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

constexpr std::size_t kText7Chars = 7;
constexpr std::size_t kText15Chars = 15;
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
  const std::uint32_t field6 = static_cast<std::uint32_t>(t.GetFlagField6(alarm)) & 0xFFu;
  record.flags |= field6 << CAlarmRecord::kField6Shift;
  DBGetVar(record.tag, Text(t.GetTagName(alarm)));

  const std::u16string_view identifier = Text(t.GetIdentifier(alarm));
  if (identifier.empty())
    record.identifier = FormatWide(u"%d:%d:%d:%d", static_cast<int>(record.tag.tag), -static_cast<int>(record.tag.index),
                                   static_cast<int>(record.tag.member & kMemberMask), static_cast<int>(field6));
  else
    record.identifier = identifier;

  record.time1 = FileTime{};
  DrvFileTime local{};
  t.GetTimeStamp(alarm, &local);
  record.time1 = UtcOf(local);
  record.value2 = 0;
  record.time2 = FileTime{};

  if (t.GetFlagBit2(alarm) & 1) record.flags |= CAlarmRecord::kFlagBit2;
  record.text3 = Text(t.GetText3(alarm));
  record.text1 = Text(t.GetText1(alarm));
  CopyLimited(record.text15, kText15Chars, [&] { return t.GetText15(alarm); });
  CopyLimited(record.text7, kText7Chars, [&] { return t.GetText7(alarm); });
  record.text2 = Text(t.GetText2(alarm));
  record.text4 = Text(t.GetText4(alarm));
  record.value1 = t.GetValue1(alarm);
  record.value3 = t.GetValue2(alarm);
  record.flags |= (static_cast<std::uint32_t>(t.GetFlagField14(alarm)) & 0x3FFu) << CAlarmRecord::kField14Shift;
  if (t.GetFlagBit0(alarm) == 1) record.flags |= CAlarmRecord::kFlagBit0;
  if (form) record.flags |= CAlarmRecord::kFlagBit1;

  record.origin = CAlarmRecord::kOriginDriver;
  record.field16 = static_cast<std::uint16_t>(t.GetShortField(alarm));
  JoinExtras(record.extras, t.GetExtraCount(alarm), [&](std::int32_t i) { return t.GetExtraText(alarm, i); });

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
  auto& texts = record.texts;
  record.field1 = static_cast<std::uint16_t>(t.GetShortField(event));
  texts[7] = Text(t.GetText8(event));
  texts[0] = Text(t.GetText1(event));
  DrvFileTime local{};
  t.GetTimeStamp(event, &local);
  record.time = UtcOf(local);
  texts[3] = Text(t.GetText1(event));
  texts[5] = FormatWide(u"%f", t.GetNumber6(event));
  texts[8] = Text(t.GetText9(event));
  texts[6] = Text(t.GetText7(event));
  texts[1] = Text(t.GetText2(event));
  texts[2] = Text(t.GetText3(event));
  t.GetNumber5(event);
  texts[4] = FormatWide(u"%f", t.GetNumber5(event));
  std::u16string sixth = FormatWide(u"%f", t.GetNumber6(event));
  sixth.resize(std::min(sixth.size(), kEventNumberChars));
  texts[5] = sixth;
  JoinExtras(texts[9], t.GetExtraCount(event), [&](std::int32_t i) { return t.GetExtraText(event, i); });
  EVGenerateEvent(record);
  return 1;
}

}  // namespace zorvik
