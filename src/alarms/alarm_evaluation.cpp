// CAlarmTask: the evaluation of a tag's alarm types, activation and normalization with their
// delays, and the acknowledgement of listed items.
#include <array>
#include <cmath>
#include <optional>
#include <utility>

#include "alarms/alarm_element_keys.h"
#include "alarms/alarm_task.h"
#include "alarms/round_six_decimals.h"
#include "platform/corelib/alarm_list.h"
#include "platform/corelib/alarm_message_text.h"
#include "platform/corelib/current_time.h"
#include "platform/expr/expression_engine.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

// Types are single bits, so these masks test membership in a family. UnifyLimitAlarms makes the
// first family share one alarm per element, UseDevMinorAndMajor the second.
constexpr int kLimitTypes = kAlarmHiHi | kAlarmHi | kAlarmLo | kAlarmLoLo;
constexpr int kDeviationTypes = kAlarmDevPlus | kAlarmDevMinus;
constexpr std::uint16_t kLastAlarmTag = 16;
constexpr int kLastAlarmTextSize = 1025;
// File time counts in steps of 100 nanoseconds.
constexpr std::uint64_t kTicksPerSecond = 10'000'000;

bool IsHighType(int type) { return type == kAlarmHiHi || type == kAlarmHi; }

// Bits of the field outside kFieldMask are carried over. The value starts at 0, which is the
// result if the read leaves it untouched.
double ReadField(const TagAddressKey& key, std::uint32_t field) {
  TagAddressKey target = key;
  target.field = static_cast<std::uint16_t>((key.field & ~kFieldMask) | field);
  double value = 0;
  CVReadDouble(target, value);
  return value;
}

// Whole seconds are all the rate evaluation works with, so two changes within one second have no
// time between them.
std::int64_t NowSeconds() {
  FileTime now;
  CVGetCurrentFileTime(now);
  return static_cast<std::int64_t>(FileTimeToTimeT(now));
}

FileTime NowFileTime() {
  FileTime now;
  CVGetCurrentFileTime(now);
  return now;
}

}  // namespace

// Decides whether two types share one pending delay and one list item. With UnifyLimitAlarms, Hi
// and HiHi of an element are the same alarm here; Hi and DevPlus are not under any setting.
bool CAlarmTask::IsSameAlarmType(int a, int b) const {
  if (a == b) return true;
  if (m_settings.UnifyLimitAlarms != 0 && (a & kLimitTypes) != 0 && (b & kLimitTypes) != 0) return true;
  return m_settings.UseDevMinorAndMajor != 0 && (a & kDeviationTypes) != 0 && (b & kDeviationTypes) != 0;
}

// --- Pending changes --------------------------------------------------------------------

CAlarmDelay* CAlarmTask::FindAlarmDelay(const TagAddressKey& key, int type) {
  // DelayElapsed() adds an entry only when this search finds none, which keeps one entry per
  // element and family.
  for (CAlarmDelay* delay : m_alarmDelays)
    if (SameAlarmElement(delay->Key, key) && IsSameAlarmType(static_cast<int>(delay->Type), type)) return delay;
  return nullptr;
}

// The wait counts from the time stamp of the tag, not from the moment the task gets to it. The
// group index is counted from 0, so callers pass the group number less one.
CAlarmDelay& CAlarmTask::AddAlarmDelay(int groupIndex, const TagAddressKey& key, const TagRecord& tagRecord,
                                       int type) {
  CAlarmDelay& delay = AddAlarmDelay();
  delay.Key = AlarmElement(key);
  delay.FirstSeen = tagRecord.timeStamp;
  CVReadDouble(delay.Key, delay.Value);
  if (const AlarmElementState* alarm = CVGetAlrInfo(tagRecord)) delay.PreviousValue = alarm->PreviousValue();
  delay.Group = groupIndex;
  delay.Type = static_cast<std::uint32_t>(type);
  return delay;
}

void CAlarmTask::RemoveAlarmDelay(const TagAddressKey& key, int type) {
  for (auto at = m_alarmDelays.begin(); at != m_alarmDelays.end(); ++at) {
    if (!SameAlarmElement((*at)->Key, key) || !IsSameAlarmType(static_cast<int>((*at)->Type), type)) continue;
    // The pointer is copied before the erase, which invalidates the iterator. The entry is then
    // reset and goes back to the pool, so callers must be finished with their pointer by now.
    CAlarmDelay* delay = *at;
    m_alarmDelays.erase(at);
    *delay = CAlarmDelay{};
    m_delayPool.Release(delay);
    return;
  }
}

// Groups count from 1, and a number without a worksheet means no delay. The cell holds a number or
// a tag; the tag is read at each call, so a changed delay also applies to a wait that is already
// running.
double CAlarmTask::GroupDelay(int group, int field) const {
  if (group < 1 || group > GetSheetCountLoaded()) return 0;
  const auto* cell = static_cast<const CSheetCellValue*>(GetHeaderCell(group - 1, field));
  if (!cell->IsTag()) return cell->number;
  TagConstant constant;
  constant.kind = TagConstant::kTag;
  constant.tag = cell->tag;
  double seconds = 0;
  CVGetCteVC(constant, seconds);
  return seconds;
}

// A question with a side effect: the first call starts the wait by adding the entry. A time stamp
// 7 seconds old meets a delay of 5 seconds at once, since 70,000,000 ticks exceed 50,000,000. On
// return delay points to the entry, whatever the answer.
bool CAlarmTask::DelayElapsed(const TagAddressKey& key, const TagRecord& tagRecord, int type, int group,
                              double seconds, CAlarmDelay*& delay) {
  delay = FindAlarmDelay(key, type);
  if (delay == nullptr) delay = &AddAlarmDelay(group - 1, key, tagRecord, type);
  const FileTime now = NowFileTime();
  // Ticks are unsigned. A time stamp ahead of the clock would wrap to an enormous wait, so it
  // counts as no time waited.
  const double waited = now.ticks >= delay->FirstSeen.ticks ? static_cast<double>(now.ticks - delay->FirstSeen.ticks) : 0;
  return waited >= seconds * static_cast<double>(kTicksPerSecond);
}

// --- Acknowledge field, last alarm, acknowledgement -------------------------------------

void CAlarmTask::ClearTagAckField(const TagAddressKey& key) {
  // The field speaks for the whole element. With Hi and HiHi both waiting, acknowledging HiHi must
  // leave it at 1, so it is cleared when no item of the element waits any more.
  // UseLegacyPriorityAck clears it without looking.
  if (m_settings.UseLegacyPriorityAck == 0) {
    AlarmListLock lock;
    for (int position = 0; position < ALGetListAlarmSize(); ++position) {
      const CAlarmRecord* item = ALGetAlarmItem(position);
      if (SameAlarmElement(item->Key, key) && item->Flags.Unacknowledged() != 0) return;
    }
  }
  CVWriteBool(AlarmTaskField(key, kFieldUnacknowledged), 0, GetTaskId());
}

void CAlarmTask::RefreshLastAlarm() {
  // The chosen position and the item pointer hold only while the list does not change, so one lock
  // spans the choice, the text and the stored index.
  AlarmListLock lock;
  // The list keeps its items ranked: the choice of a walk from the first item to the last,
  // without the walk.
  const int chosen = ALChooseLastAlarm();
  if (chosen < 0) {
    CVWriteString(TagAddressKey{kLastAlarmTag}, u"", GetTaskId());
    m_soundingUnacked = 0;
    m_lastAlarmIndex = -1;
    return;
  }
  const CAlarmRecord* item = ALGetAlarmItem(chosen);
  std::array<char16_t, kLastAlarmTextSize> text{};
  ALPrepareTagAlarmMessage(*item, text.data(), kLastAlarmTextSize);
  CVWriteString(TagAddressKey{kLastAlarmTag}, text.data(), GetTaskId());
  m_lastAlarmIndex = chosen;
  // An acknowledged item is chosen when none is waiting, so nothing is left that should sound.
  if (item->Flags.Unacknowledged() == 0) m_soundingUnacked = 0;
}

// True means that the item was removed: the pointer is dead and later items have moved down by
// one. False covers both an item left as it was and one acknowledged but still listed. With
// fromTag the acknowledgement came through the tag's field, which is then not written again.
bool CAlarmTask::AcknowledgeItem(CAlarmRecord* item, int position, bool fromTag, const char16_t* comment,
                                 const char16_t* user, const char16_t* station) {
  AlarmListLock lock;
  if (item == nullptr || item->Flags.Unacknowledged() == 0 || IsTagAlarmWithoutSheet(*item)) return false;
  // Cleared first because later steps read it: the history line must show the item as
  // acknowledged, and ClearTagAckField() would otherwise find this item still waiting and leave
  // the field set.
  item->Flags.SetUnacknowledged(0);
  // Lists of the current alarms show the change.
  ALSetAlarmChanged();
  if (item->Flags.Beep() != 0 && m_soundingUnacked > 0) --m_soundingUnacked;
  double value = 0;
  CVReadDouble(item->Key, value);
  TagRecord tagRecord;
  if (CVFindVar(item->Key, nullptr, &tagRecord, 1) == 0) return false;
  const int type = static_cast<int>(item->Flags.TypeBit());
  if (CVGetAlrType(tagRecord, type) != nullptr) {
    // UseAlarmValue records the value the item was raised with; otherwise the line gets the value
    // the tag has now.
    RecordAlarmEvent(*item, kAlarmAcknowledgement, type, m_settings.UseAlarmValue != 0 ? item->Value : value,
                     tagRecord, nullptr, comment, user, station);
    if (tagRecord.alarm != nullptr && !fromTag) {
      if (m_settings.UseLegacyPriorityAck == 0) ClearTagAckField(item->Key);
      if (item->SourceDefinition != 0) ALMarkSourceDefinitionAcknowledged(item->SourceDefinition);
    }
  }
  // Must precede the removal, because RemoveAlarmItem() uncounts an item by the state it finds.
  CountAcknowledgedItem(*item);
  // An active item stays until it normalizes. A rate alarm under NormRateOnAck is the exception:
  // acknowledgement is its end, although the bit in the active set remains for the next evaluation
  // to clear.
  if (item->Flags.Active() != 0 && !(type == kAlarmRate && m_settings.NormRateOnAck != 0)) return false;
  RemoveAlarmItem(position);
  return true;
}

// --- Activation and normalization -------------------------------------------------------

void CAlarmTask::ActivateAlarm(const TagAddressKey& key, const AlarmTypeSettings& settings, int& activeSet,
                               double alarmValue, const TagRecord& tagRecord, bool& unacknowledged) {
  const int type = settings.TypeBit();
  const int group = settings.Group();
  // The range check protects the header accesses below, which use group - 1 as an index. Returning
  // for a type that is already active also lets the combined modes call this at every evaluation.
  if ((activeSet & type) != 0 || group < 1 || group > GetSheetCountLoaded()) return;
  TraceDataLog(u"TaskProc WM_ALR_FIRE CE 30", 0);
  // Header cells come as untyped pointers whose real type depends on the field. This reader suits
  // integer cells; delays and the disable tag have types of their own.
  const auto header = [&](int field) { return *static_cast<const std::int32_t*>(GetHeaderCell(group - 1, field)); };
  const bool ackRequired = header(kFieldList) != 0 && header(kFieldAckRequired) != 0;
  // Only an acknowledgement would end it.
  if (type == kAlarmRate && !ackRequired && m_settings.NormRateOnAck != 0) return;
  CAlarmDelay* delay = nullptr;
  // While the delay runs, activeSet stays unchanged, so the next evaluation finds the type
  // inactive and asks again. Without a delay the pointer stays null, which later steps test.
  if (const double seconds = GroupDelay(group, kFieldActivationDelay); seconds != 0) {
    TraceDataLog(u"TaskProc WM_ALR_FIRE CE 31", 0);
    if (!DelayElapsed(key, tagRecord, type, group, seconds, delay)) return;
  }
  const bool together = (m_settings.UnifyLimitAlarms != 0 && (type & kLimitTypes) != 0) ||
                        (m_settings.UseDevMinorAndMajor != 0 && (type & kDeviationTypes) != 0);
  {
    TraceDataLog(u"TaskProc WM_ALR_FIRE CE 32", 0);
    AlarmListLock lock;
    // The new alarm replaces the previous item of the same element and family. With
    // UnifyLimitAlarms, a rise from Hi to HiHi removes the Hi item without a normalization line,
    // since the alarm goes on at another level.
    for (int position = ALGetListAlarmSize(); position-- > 0;) {
      CAlarmRecord* item = ALGetAlarmItem(position);
      if (!SameAlarmElement(item->Key, key) || !IsSameAlarmType(static_cast<int>(item->Flags.TypeBit()), type)) continue;
      if (item->Flags.Active() != 0) {
        item->Flags.SetActive(0);
        ALSetAlarmChanged();
        if (!together)
          RecordAlarmEvent(*item, kAlarmNormalization, static_cast<int>(item->Flags.TypeBit()), alarmValue, tagRecord);
      }
      // Uncounted by its own state, whatever the new alarm needs.
      RemoveAlarmItem(position);
      break;
    }
  }
  // In a combined mode one bit of the family is set at a time: Hi gives way to HiHi. The set is
  // the caller's working copy, which EvaluateTag() writes to the tag at the end.
  if (m_settings.UnifyLimitAlarms != 0 && (type & kLimitTypes) != 0) activeSet &= ~kLimitTypes;
  if (m_settings.UseDevMinorAndMajor != 0 && (type & kDeviationTypes) != 0) activeSet &= ~kDeviationTypes;
  activeSet |= type;

  CAlarmRecord record;
  record.Key = AlarmElement(key);
  record.Flags.SetAckRequired(ackRequired ? 1 : 0);
  record.Flags.SetUnacknowledged(ackRequired ? 1 : 0);
  record.Flags.SetActive(1);
  record.Flags.SetTypeBit(static_cast<std::uint32_t>(type));
  record.Flags.SetPriority(static_cast<std::uint32_t>(settings.Priority()));
  record.Flags.SetActiveHiBits(static_cast<std::uint32_t>(activeSet & 3));
  record.Group = static_cast<std::uint16_t>(group);
  record.Value = alarmValue;
  if (ackRequired) unacknowledged = true;
  if (m_settings.UseLegacyPriorityAck != 0 && ackRequired) {
    TraceDataLog(u"TaskProc WM_ALR_FIRE CE 33", 0);
    AlarmListLock lock;
    // Runs before the new alarm is recorded, which would otherwise match its own element and
    // priority. The walk goes backwards because AcknowledgeItem() may remove the item at this
    // position.
    for (int position = ALGetListAlarmSize(); position-- > 0;) {
      CAlarmRecord* item = ALGetAlarmItem(position);
      if (SameAlarmElement(item->Key, key) && item->Flags.Unacknowledged() != 0 &&
          item->Flags.Priority() <= record.Flags.Priority())
        AcknowledgeItem(item, position, false);
    }
  }
  if (m_newAlarmTag.tag != 0) CVWriteBool(m_newAlarmTag, 1, GetTaskId());
  TraceDataLog(u"TaskProc WM_ALR_FIRE CE 34", 0);
  // The pending entry is handed to the recording, so it may be released only afterwards.
  RecordAlarmEvent(record, kAlarmActivation, type, alarmValue, tagRecord, delay);
  if (delay != nullptr) RemoveAlarmDelay(key, type);
  ALFreeMessageAndSelection(record);
}

void CAlarmTask::NormalizeAlarm(const TagAddressKey& key, const AlarmTypeSettings& settings, int& activeSet,
                                double alarmValue, const TagRecord& tagRecord) {
  const int type = settings.TypeBit();
  // The two checks mirror ActivateAlarm(): a type that is not active has nothing to end, and a
  // running delay leaves the bit set so that the next evaluation asks again.
  if ((activeSet & type) == 0) return;
  TraceDataLog(u"TaskProc WM_ALR_FIRE CE 40", 0);
  CAlarmDelay* delay = nullptr;
  if (const double seconds = GroupDelay(settings.Group(), kFieldNormalizationDelay); seconds != 0) {
    TraceDataLog(u"TaskProc WM_ALR_FIRE CE 41", 0);
    if (!DelayElapsed(key, tagRecord, type, settings.Group(), seconds, delay)) return;
  }
  activeSet &= ~type;
  AlarmListLock lock;
  // The bit can outlive its item, as with a rate alarm that left the list on acknowledgement. Then
  // there is no line to record, and just the pending entry is dropped.
  if (ALGetListAlarmSize() == 0) {
    if (delay != nullptr) RemoveAlarmDelay(key, type);
    return;
  }
  TraceDataLog(u"TaskProc WM_ALR_FIRE CE 42", 0);
  for (int position = ALGetListAlarmSize(); position-- > 0;) {
    CAlarmRecord* item = ALGetAlarmItem(position);
    if (!SameAlarmElement(item->Key, key) || !IsSameAlarmType(static_cast<int>(item->Flags.TypeBit()), type)) continue;
    // With AutoAckOnNorm the flag is 0 only while the history line is recorded. It is restored
    // before the removal so that the item also comes off the count of waiting ones.
    const std::uint32_t unacknowledged = item->Flags.Unacknowledged();
    item->Flags.SetActive(0);
    ALSetAlarmChanged();
    if (m_settings.AutoAckOnNorm != 0) item->Flags.SetUnacknowledged(0);
    RecordAlarmEvent(*item, kAlarmNormalization, type, alarmValue, tagRecord, delay);
    item->Flags.SetUnacknowledged(unacknowledged);
    if (unacknowledged == 0 || m_settings.AutoAckOnNorm != 0) {
      // Uncounted by its state before the automatic acknowledgement: both counters move.
      RemoveAlarmItem(position);
      // Follows the removal, because the restored flag would make the item look as if it were
      // still waiting.
      if (m_settings.AutoAckOnNorm != 0) ClearTagAckField(key);
    }
    break;
  }
  TraceDataLog(u"TaskProc WM_ALR_FIRE CE 43", 0);
  if (delay != nullptr) RemoveAlarmDelay(key, type);
  // The whole list is searched, not just this element: the new-alarm tag goes back to 0 when no
  // active item remains in it.
  bool anyActive = false;
  for (int position = 0; position < ALGetListAlarmSize() && !anyActive; ++position)
    anyActive = ALGetAlarmItem(position)->Flags.Active() != 0;
  if (!anyActive && m_newAlarmTag.tag != 0) CVWriteBool(m_newAlarmTag, 0, GetTaskId());
}

// The set point is configured as text that names a tag or gives a number. Without a text, or with
// one that cannot be parsed, deviations are measured from 0.
double CAlarmTask::SetPointOf(const TagRecord& tagRecord) {
  std::array<char16_t, 1024> text;
  text[0] = 0;
  CVGetAlrDeviationSetpoint(tagRecord, text.data(), static_cast<int>(text.size()));
  if (text[0] == 0) return 0;
  const std::u16string_view given(text.data());
  // A text that does not parse is reported once, not at every change of the tag.
  if (!m_badSetPoints.empty() && m_badSetPoints.contains(std::u16string(given))) return 0;
  double setPoint = 0;
  TagConstant constant;
  if (CVGetVarCte(constant, given, u"Task Alarm: the alarm set point") == 0) {
    // The text is remembered, not the tag. A corrected text is a new entry and gets parsed, while
    // another tag with the same bad text is not reported again.
    m_badSetPoints.emplace(given);
    return 0;
  }
  if (constant.IsTag())
    CVReadDouble(constant.tag, setPoint);
  else
    setPoint = constant.number;
  return RoundSixDecimals(setPoint);
}

// --- Modes that evaluate several types together -----------------------------------------

const AlarmTypeSettings* CAlarmTask::EvaluateLimitsTogether(const TagRecord& tagRecord, int activeSet, int tagType,
                                                            double value, double deadband) const {
  const bool boolean = tagType == static_cast<int>(TagType::Boolean);
  const bool real = tagType == static_cast<int>(TagType::Real);
  // For tags other than Real, limits are narrowed to single precision before the comparison:
  // 16,777,217 is held as 16,777,216.
  const auto held = [&](double limit) {
    const double rounded = RoundSixDecimals(limit);
    return real ? rounded : static_cast<double>(static_cast<float>(rounded));
  };
  // The outer limits come before the inner ones. With limits of 80 and 100, a value of 101 is
  // beyond both and has to yield HiHi.
  for (const int type : {kAlarmHiHi, kAlarmHi, kAlarmLoLo, kAlarmLo}) {
    const AlarmTypeSettings* settings = CVGetAlrType(tagRecord, type);
    if (settings == nullptr) continue;  // its threshold would never match
    const bool high = IsHighType(type);
    const double limit = held(settings->limit);
    const double releasing = held(high ? settings->limit - deadband : settings->limit + deadband);
    // Except for Booleans the limit itself is not beyond: 80 against a limit of 80 gives no match
    // here, whereas the separate evaluation in EvaluateTag() accepts equality.
    const auto beyond = [&](double threshold) {
      if (high) return boolean ? value >= threshold : value > threshold;
      return boolean ? value <= threshold : value < threshold;
    };
    // With Hi at 80 and a deadband of 5, the alarm starts above 80 and, once active, holds while
    // the value stays above 75.
    if (beyond(limit) || ((activeSet & type) != 0 && beyond(releasing))) return settings;
  }
  return nullptr;
}

const AlarmTypeSettings* CAlarmTask::EvaluateDeviationsTogether(const TagRecord& tagRecord, int activeSet,
                                                                double /*setPoint*/, double rangeLow,
                                                                double rangeHigh, double deviation,
                                                                double deviationDeadband) const {
  // With a proper range the deviation becomes a percentage of it: 10 in a range from 0 to 200
  // gives 5. An empty or inverted range leaves the deviation in units of the tag.
  const double x = rangeLow < rangeHigh ? deviation * 100 / (rangeHigh - rangeLow) : deviation;
  for (const int type : {kAlarmDevPlus, kAlarmDevMinus}) {
    const AlarmTypeSettings* settings = CVGetAlrType(tagRecord, type);
    // -1 stands for a type that is not configured, and a negative limit is skipped in the same
    // way.
    const double limit = settings != nullptr ? RoundSixDecimals(settings->limit) : -1;
    if (limit < 0) continue;
    if (x > limit || ((activeSet & type) != 0 && x > limit - deviationDeadband)) return settings;
  }
  return nullptr;
}

// --- The evaluation ---------------------------------------------------------------------

void CAlarmTask::EvaluateTag(const TagAddressKey& reference) {
  TraceDataLog(u"TaskProc WM_ALR_FIRE CE 1", 0);
  // The reference may name a field of the tag, as a write to one does. Evaluation, delays and list
  // entries concern the element, so the field is dropped first.
  const TagAddressKey key = AlarmElement(reference);
  TagRecord tagRecord;
  if (CVFindVar(key, nullptr, &tagRecord, 1) == 0 || (tagRecord.bits & TagHistorySettings::kNoEvaluationBit) != 0)
    return;
  AlarmElementState* alarm = CVGetAlrInfo(tagRecord);
  if (alarm == nullptr) return;
  const std::uint32_t word = alarm->Word();
  if ((word & TagAlarmSettings::kAlarmsOff) != 0 || (word & TagAlarmSettings::kHasAlarms) == 0) return;
  TraceDataLog(u"TaskProc WM_ALR_FIRE CE 2", 0);
  // Activation and normalization work on copies. Comparing them with the old state at the end
  // yields at most one write per field, however many types change.
  const int oldSet = alarm->ActiveSet();
  int activeSet = oldSet;
  const bool oldUnacknowledged = alarm->Unacknowledged();
  bool unacknowledged = oldUnacknowledged;
  double raw = 0;
  CVReadDouble(key, raw);
  const int tagType = CVTypeVar(key);
  const bool real = tagType == static_cast<int>(TagType::Real);
  const bool boolean = tagType == static_cast<int>(TagType::Boolean);
  const double value = real ? RoundSixDecimals(raw) : raw;
  const std::int64_t now = NowSeconds();
  TraceDataLog(u"TaskProc WM_ALR_FIRE CE 3", 0);
  // The range (fields 11 and 12), read when a type needs it.
  std::optional<std::pair<double, double>> range;
  const auto rangeOf = [&]() -> const std::pair<double, double>& {
    if (!range)
      range.emplace(RoundSixDecimals(ReadField(key, kFieldRangeLow)), RoundSixDecimals(ReadField(key, kFieldRangeHigh)));
    return *range;
  };
  const double setPoint = SetPointOf(tagRecord);
  TraceDataLog(u"TaskProc WM_ALR_FIRE CE 4", 0);
  const auto limitOf = [&](double limit) { return real ? RoundSixDecimals(limit) : limit; };

  // Hi stands before HiHi and Lo before LoLo, so a jump past both limits lists the inner alarm
  // first. Hi must also stay at the front, because the combined limits are handled at step 0.
  constexpr std::array<int, 7> kOrder = {kAlarmHi, kAlarmHiHi, kAlarmLo, kAlarmLoLo, kAlarmRate, kAlarmDevPlus,
                                         kAlarmDevMinus};
  for (std::size_t step = 0; step < kOrder.size(); ++step) {
    const int type = kOrder[step];
    if (m_settings.UnifyLimitAlarms != 0 && (type & kLimitTypes) != 0) {
      if (step != 0) continue;
      TraceDataLog(u"TaskProc WM_ALR_FIRE CE 10", 0);
      // A match that is already active passes through ActivateAlarm() without effect. With no
      // match, whichever limit types are set are normalized.
      if (const AlarmTypeSettings* match =
              EvaluateLimitsTogether(tagRecord, activeSet, tagType, value, alarm->Deadband())) {
        ActivateAlarm(key, *match, activeSet, value, tagRecord, unacknowledged);
      } else {
        for (const int limitType : {kAlarmHiHi, kAlarmHi, kAlarmLoLo, kAlarmLo})
          if (const AlarmTypeSettings* settings = CVGetAlrType(tagRecord, limitType);
              settings != nullptr && (activeSet & limitType) != 0)
            NormalizeAlarm(key, *settings, activeSet, value, tagRecord);
      }
      continue;
    }
    if (m_settings.UseDevMinorAndMajor != 0 && (type & kDeviationTypes) != 0) {
      if (type != kAlarmDevPlus) continue;
      TraceDataLog(u"TaskProc WM_ALR_FIRE CE 11", 0);
      const double deviation = std::fabs(value - setPoint);
      if (const AlarmTypeSettings* match =
              EvaluateDeviationsTogether(tagRecord, activeSet, setPoint, rangeOf().first, rangeOf().second, deviation,
                                         alarm->DevDeadband())) {
        ActivateAlarm(key, *match, activeSet, deviation, tagRecord, unacknowledged);
      } else {
        for (const int deviationType : {kAlarmDevPlus, kAlarmDevMinus})
          if (const AlarmTypeSettings* settings = CVGetAlrType(tagRecord, deviationType);
              settings != nullptr && (activeSet & deviationType) != 0)
            NormalizeAlarm(key, *settings, activeSet, deviation, tagRecord);
      }
      continue;
    }
    if (boolean && type != kAlarmHi && type != kAlarmLo && type != kAlarmRate) continue;
    const AlarmTypeSettings* settings = CVGetAlrType(tagRecord, type);
    if (settings == nullptr) continue;
    TraceDataLog(u"TaskProc WM_ALR_FIRE CE 20", 0);
    const bool active = (activeSet & type) != 0;
    const int group = settings->Group();
    if (!active) {
      if (group < 1 || group > GetSheetCountLoaded()) continue;
      // The disable tag is consulted before a new activation only; an active type goes on to its
      // release check.
      const TagAddressKey& disable =
          *static_cast<const TagAddressKey*>(GetHeaderCell(group - 1, kFieldDisableTag));
      if (disable.tag != 0 && CVReadBool(disable) != 0) break;
    }
    double alarmValue = value;
    // Only the limit that applies is rounded: the releasing one while the type is active.
    const auto limit = [&] { return limitOf(settings->limit); };
    // A Hi alarm with limit 80 and deadband 5 starts at 80 and, once active, holds down to and
    // including 75. Low types add the deadband instead.
    const auto threshold = [&] {
      if (!active) return limit();
      const bool low = type == kAlarmLo || type == kAlarmLoLo;
      return limitOf(low ? settings->limit + alarm->Deadband() : settings->limit - alarm->Deadband());
    };
    bool condition = false;
    switch (type) {
      case kAlarmHiHi: condition = value >= threshold(); break;
      case kAlarmHi: condition = boolean ? value > 0 : value >= threshold(); break;
      case kAlarmLo: condition = boolean ? value == 0 : value <= threshold(); break;
      case kAlarmLoLo: condition = value <= threshold(); break;
      case kAlarmRate: {
        const double previous = RoundSixDecimals(alarm->PreviousValue());
        const std::uint32_t previousTime = alarm->PreviousTime();
        if (boolean) {
          condition = value != previous;
        } else if (previousTime == 0 || value == previous) {
          condition = false;
        } else if (previousTime == static_cast<std::uint32_t>(now)) {
          // There are no elapsed seconds to divide by, so the limit is not consulted.
          condition = true;  // a change within the same second
        } else {
          // A change from 10 to 40 over 5 seconds is a rate of 6 per second. In percent mode with
          // a range from 0 to 200, one percent is 2, so the rate compared is 3.
          const double rate = std::fabs(previous - value) /
                              static_cast<double>(static_cast<std::uint32_t>(now) - previousTime);
          const double scale = m_settings.UseRatePerc != 0 && rangeOf().second > rangeOf().first
                                   ? (rangeOf().second - rangeOf().first) * 0.01
                                   : 1.0;
          double rateLimit = RoundSixDecimals(settings->limit);
          const int unit = settings->Unit();
          // The limit is brought to seconds: with unit 1, a limit of 120 becomes 2 when
          // UseRateTimeUnit is set and 7200 otherwise. Unit 2 does the same with 3600.
          if (unit == 1) rateLimit = m_settings.UseRateTimeUnit != 0 ? rateLimit / 60 : rateLimit * 60;
          if (unit == 2) rateLimit = m_settings.UseRateTimeUnit != 0 ? rateLimit / 3600 : rateLimit * 3600;
          condition = m_settings.UseRatePerc != 0 ? rate / scale > rateLimit : rate / scale >= rateLimit;
          if (m_settings.UseAlarmValue != 0) alarmValue = rate;
        }
        break;
      }
      case kAlarmDevPlus:
      case kAlarmDevMinus: {
        // Deviations have their own deadband, so limit() is used here and not threshold(). With
        // set point 50, limit 10 and deadband 2, DevPlus starts at 60 and holds down to 58.
        const double band = active ? RoundSixDecimals(limit() - alarm->DevDeadband()) : limit();
        condition = type == kAlarmDevPlus ? value >= setPoint + band : value <= setPoint - band;
        if (m_settings.UseAlarmValue != 0) alarmValue = std::fabs(value - setPoint);
        break;
      }
      default: break;
    }
    TraceDataLog(u"TaskProc WM_ALR_FIRE CE 21", 0);
    if (condition && !active) {
      ActivateAlarm(key, *settings, activeSet, alarmValue, tagRecord, unacknowledged);
    } else if (!condition && active) {
      NormalizeAlarm(key, *settings, activeSet, alarmValue, tagRecord);
    } else if (!m_alarmDelays.empty() &&
               (GroupDelay(group, kFieldActivationDelay) != 0 || GroupDelay(group, kFieldNormalizationDelay) != 0)) {
      // Condition and state agree again, so a wait that was running is void. A later excursion
      // starts anew and has to last the full delay.
      RemoveAlarmDelay(key, type);
    }
  }
  TraceDataLog(u"TaskProc WM_ALR_FIRE CE 50", 0);
  // The last alarm depends on the items listed, so it is refreshed after all types are done.
  if (activeSet != oldSet) {
    RefreshLastAlarm();
    CVWriteInt(AlarmTaskField(key, kFieldActiveSet), activeSet, GetTaskId());
  }
  // ActivateAlarm() can set this copy but nothing here clears it, so a difference means that a
  // waiting alarm was added. Clearing the field is left to ClearTagAckField().
  if (unacknowledged != oldUnacknowledged)
    CVWriteInt(AlarmTaskField(key, kFieldUnacknowledged), unacknowledged ? 1 : 0, GetTaskId());
  // Comes last, because the rate evaluation and new delay entries read the previous value. Stored
  // earlier, the value would be compared with itself. The unrounded value is kept, and rounding
  // happens on reading.
  alarm->SetPrevious(raw, static_cast<std::uint32_t>(now));
  TraceDataLog(u"TaskProc WM_ALR_FIRE CE 51", 0);
}

}  // namespace zorvik
