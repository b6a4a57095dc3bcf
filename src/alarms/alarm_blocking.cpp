// CAlarmTask: blocking and unblocking a tag's alarms, and taking a tag's or a group's alarms
// out of the active-alarm list.
#include <array>
#include <vector>

#include "alarms/alarm_element_keys.h"
#include "alarms/alarm_task.h"
#include "core/resource_strings.h"
#include "platform/corelib/alarm_event_engine.h"
#include "platform/corelib/corelib_log.h"
#include "platform/corelib/current_time.h"
#include "platform/corelib/regional_settings.h"
#include "platform/corelib/tag_alarm_settings.h"
#include "platform/security/security.h"
#include "util/time_zone_info.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

constexpr std::uint32_t kTagBlockedString = 202;
constexpr std::uint32_t kTagUnblockedString = 203;
// EVIsEnabledEventType is asked about this type before an event is built, so blocking can be
// logged or left out apart from the other event types.
constexpr std::uint16_t kBlockEventType = 6;
constexpr int kBlockTextSize = 1025;
// SaveBlockLine passes one of these two sizes to CVReadString as the limit for the user name,
// depending on whether it writes a block or an unblock line.
constexpr int kBlockUserSize = 255;
constexpr int kUnblockUserSize = 20;
constexpr int kEventTextSize = 1024;
constexpr int kDefaultBlockType = 16;

// An active-list item belongs to a tag by its reference with the field's low byte cleared.
TagAddressKey BlockReference(const TagAddressKey& tag) {
  TagAddressKey key = tag;
  // The mask result is an int, hence the cast back to the field's own width. With a low-byte mask,
  // a field of 0x0305 becomes 0x0300.
  key.field = static_cast<std::uint16_t>(key.field & ~kFieldMask);
  return key;
}

}  // namespace

// Takes at most one alarm of the tag off the list per call and keeps a copy in m_blockedAlarms for
// UnblockTag. An unknown tag ends the call before any event or history line. For a known tag both
// follow even when no listed item matched.
void CAlarmTask::BlockTag(const TagAddressKey& tag) {
  TagRecord tagRecord;
  if (CVFindVar(tag, nullptr, &tagRecord, 1) == 0) return;
  const TagAddressKey reference = BlockReference(tag);
  {
    // The lock covers just the search and the removal. The event and the history line below are
    // produced after it is released.
    AlarmListLock lock;
    // Runs from the end of the list, so the item added last is found first. With two items it
    // looks at position 1, then 0.
    for (int position = ALGetListAlarmSize(); position-- > 0;) {
      const CAlarmRecord* item = ALGetAlarmItem(position);
      if (item == nullptr || item->Key != reference) continue;
      // The counter tags follow the item's own state as it leaves the list.
      m_blockedAlarms.push_back(std::make_unique<CAlarmRecord>(*item));
      // The item belongs to the list, so its copy has to be made before this removal.
      RemoveAlarmItem(position);
      RefreshLastAlarm();
      break;
    }
  }
  GenerateBlockEvent(tag, kTagBlockedString);
  SaveBlockLine(reference, true);
}

// Takes back one blocked alarm per call, the one blocked longest ago, since BlockTag appends at
// the end. The history line and the event are produced even if nothing of the tag was blocked.
void CAlarmTask::UnblockTag(const TagAddressKey& tag) {
  TagRecord tagRecord;
  if (CVFindVar(tag, nullptr, &tagRecord, 1) == 0) return;
  SaveBlockLine(tag, false);
  for (auto blocked = m_blockedAlarms.begin(); blocked != m_blockedAlarms.end(); ++blocked) {
    if ((*blocked)->Key != tag) continue;
    ReturnBlockedAlarm(**blocked);
    // ReturnBlockedAlarm works on the record through a reference, so the entry is erased after
    // that call. Erasing invalidates the iterator, which is why the loop ends right here.
    m_blockedAlarms.erase(blocked);
    break;
  }
  GenerateBlockEvent(tag, kTagUnblockedString);
}

// Decides what becomes of an alarm that leaves the blocked state: dropped because a newer item
// stands for it, closed because its condition ended, or put back on the list. UnblockTag erases
// the stored record in each case.
void CAlarmTask::ReturnBlockedAlarm(CAlarmRecord& record) {
  // Acknowledged while blocked (the element's field 14 was cleared): it comes back so.
  if (record.Flags.Unacknowledged() != 0 && CVReadInt(AlarmTaskField(record.Key, kFieldUnacknowledged)) == 0)
    record.Flags.SetUnacknowledged(0);
  const int type = static_cast<int>(record.Flags.TypeBit());
  bool superseded = false;
  {
    AlarmListLock lock;
    // Looks for a listed item of the same element and type. Relisting the blocked one beside it
    // would show one alarm twice.
    for (int position = 0; position < ALGetListAlarmSize() && !superseded; ++position) {
      const CAlarmRecord* item = ALGetAlarmItem(position);
      superseded = item != nullptr && SameAlarmElement(item->Key, record.Key) &&
                   IsSameAlarmType(static_cast<int>(item->Flags.TypeBit()), type);
    }
  }
  if (superseded) {
    // Normal and active again while blocked: the listed item is the alarm now, the blocked one
    // ended in between, as an activation ends the item it replaces.
    const TagAddressKey key = AlarmElement(record.Key);
    TagRecord tagRecord;
    // A record that is no longer active had its normalization before it was blocked, so a second
    // one is not recorded.
    if (record.Flags.Active() != 0 && CVFindVar(key, nullptr, &tagRecord, 1) != 0) {
      double value = 0;
      CVReadDouble(key, value);
      record.Flags.SetActive(0);
      RecordAlarmEvent(record, kAlarmNormalization, type, value, tagRecord, nullptr);
    }
    return;
  }
  // While blocked, the tag's return to normal found no item to close; it is closed now.
  if (record.Flags.Active() != 0 && !NormalizeIfReleased(record)) return;
  // Ended and acknowledged: nothing is left to show.
  if (record.Flags.Active() == 0 && (record.Flags.Unacknowledged() == 0 || record.Flags.AckRequired() == 0)) return;
  // Reached by an alarm that is still active, or by one that ended but still waits for a required
  // acknowledgement.
  AddAlarmItem(record, true);
  RefreshLastAlarm();
}

// Returns true when the caller should go on with the record, and false when the alarm ended and
// needs no acknowledgement any more. If the tag or its alarm state cannot be found, the record is
// left unchanged and true is returned.
bool CAlarmTask::NormalizeIfReleased(CAlarmRecord& record) {
  const TagAddressKey key = AlarmElement(record.Key);
  TagRecord tagRecord;
  if (CVFindVar(key, nullptr, &tagRecord, 1) == 0) return true;
  const AlarmElementState* alarm = CVGetAlrInfo(tagRecord);
  if (alarm == nullptr) return true;
  const int type = static_cast<int>(record.Flags.TypeBit());
  const int activeSet = alarm->ActiveSet();
  // Tries one type bit at a time up to kAlarmDevMinus. An active set of 12 holds the bits 4 and 8,
  // and the alarm still stands if IsSameAlarmType matches either with the record's type.
  for (int bit = 1; bit <= kAlarmDevMinus; bit <<= 1)
    if ((activeSet & bit) != 0 && IsSameAlarmType(type, bit)) return true;
  double value = 0;
  CVReadDouble(key, value);
  // The flag is kept aside because automatic acknowledgement clears it for the recorded event
  // only. It is put back after RecordAlarmEvent.
  const std::uint32_t unacknowledged = record.Flags.Unacknowledged();
  record.Flags.SetActive(0);
  if (m_settings.AutoAckOnNorm != 0) record.Flags.SetUnacknowledged(0);
  RecordAlarmEvent(record, kAlarmNormalization, type, value, tagRecord, nullptr);
  record.Flags.SetUnacknowledged(unacknowledged);
  // Ended but not acknowledged: the record goes back as inactive, and the caller relists it if its
  // type needs an acknowledgement.
  if (unacknowledged != 0 && m_settings.AutoAckOnNorm == 0) return true;
  if (m_settings.AutoAckOnNorm != 0) ClearTagAckField(key);
  return false;
}

void CAlarmTask::GenerateBlockEvent(const TagAddressKey& tag, std::uint32_t stringId) {
  if (EVIsEnabledEventLogger() == 0 || EVIsEnabledEventType(kBlockEventType) == 0) return;
  CEventRecord event;
  event.EventType = kBlockEventType;
  CVGetCurrentFileTime(event.EventTime);
  event.Message = LoadResourceString(stringId);
  std::array<char16_t, kEventTextSize> text{};
  if (DBGetVarName(tag, text.data(), kEventTextSize) == 0) text[0] = 0;
  event.TagName = std::u16string_view(text.data());
  // The buffer held the tag name until now. Clearing it keeps leftovers of a long name from
  // following a shorter value.
  text.fill(0);
  CVReadString(tag, text.data(), kEventTextSize);
  event.Value = std::u16string_view(text.data());
  EVGenerateEvent(event);
}

// Writes a history line for a block or unblock without touching the active list. Nothing is
// written unless SaveBlockMessages is on, a history format is set and the destination is not 0.
void CAlarmTask::SaveBlockLine(const TagAddressKey& reference, bool block) {
  if (APGetInt(u"Alarm", u"SaveBlockMessages", 0) == 0) return;
  const AlarmHistorySettings& history = HistorySettings();
  if (history.format == kHistoryNone) return;
  CAlarmRecord record;
  record.Key = reference;
  record.Group = static_cast<std::uint16_t>(APGetInt(u"Alarm", u"GroupBlockTag", 1));
  record.Flags.SetPriority(static_cast<std::uint32_t>(APGetInt(u"Alarm", u"PriorityBlockTag", 0)));
  record.Flags.SetTypeBit(static_cast<std::uint32_t>(APGetInt(u"Alarm", u"TypeBlockTag", kDefaultBlockType)));
  CVReadDouble(reference, record.Value);
  CVGetCurrentFileTime(record.ActivationTime);
  // The offset is worked out for the activation time, so that time must be set first.
  record.Bias = GetUtcOffsetMinutes(record.ActivationTime);
  const int userSize = block ? kBlockUserSize : kUnblockUserSize;
  // One element longer than the read limit and filled with zeros, so the text stays terminated
  // when the name uses the whole limit.
  std::vector<char16_t> user(static_cast<std::size_t>(userSize) + 1, 0);
  if (UserNameKey().tag != 0) CVReadString(UserNameKey(), user.data(), userSize);
  record.User = std::u16string_view(user.data());
  GetCurrentUserText(record.User.c_str(), &record.UserText, 0);
  if (!HostStation().empty()) record.SetStation(HostStation());
  std::array<char16_t, kBlockTextSize> message{};
  APGetStr(u"Alarm", block ? u"MessageBlockTag" : u"MessageUnblockTag", block ? u"Tag blocked!" : u"Tag unblocked!",
           message.data(), kBlockTextSize);
  // Translation sees the message with its placeholders still in it. Expansion comes afterwards and
  // turns "Blocked at {Level}" into "Blocked at 42" when Level is 42.
  if (APGetInt(u"Alarm", u"TranslationBlockTag", 0) != 0) {
    std::array<char16_t, kBlockTextSize> translated{};
    CVTranslate(message.data(), translated.data(), kBlockTextSize);
    message = translated;
  }
  // The expansion's result is not checked: the line takes whatever the output holds.
  std::array<char16_t, kBlockTextSize> expanded{};
  ExpandText(message.data(), expanded.data(), kBlockTextSize, m_settings.TranslateBeforeExpansion);
  record.Message = std::u16string_view(expanded.data());
  if (history.destination == 0) return;
  if (history.format == kHistoryDatabase)
    SaveAlarmToDatabase(record);
  else
    AppendHistoryLine(record, kAlarmActivation, false);
}

// Clears the element's active set and rewrites its unacknowledged field. It reads the item's
// flags, so RemoveListedAlarms calls it while the item is still on the list.
void CAlarmTask::ResetRemovedTagFields(const CAlarmRecord& item) {
  TagRecord tagRecord;
  if (CVFindVar(item.Key, nullptr, &tagRecord, 0) == 0) return;
  const AlarmElementState* alarm = CVGetAlrInfo(tagRecord);
  if (alarm == nullptr) return;
  CVWriteInt(AlarmTaskField(item.Key, kFieldActiveSet), 0, GetTaskId());
  // The shift binds before the OR, so bit 10 of the alarm word (1024 >> 9 = 2) lands on bit 1 of
  // the item's flags. Either of them being set is enough.
  const bool unacknowledged = ((item.Flags.word | alarm->Word() >> 9) & 2U) != 0;
  CVWriteInt(AlarmTaskField(item.Key, kFieldUnacknowledged), unacknowledged ? 1 : 0, GetTaskId());
}

// Removes the items that the predicate picks, under one lock. Going from the end keeps the
// positions still to visit valid: removing position 2 of three leaves 0 and 1 where they were.
// With AutoAckOnDisable the items are acknowledged first. Without it, the field of ackTag is
// cleared if one was given.
template <typename Wanted>
void CAlarmTask::RemoveListedAlarms(Wanted&& wanted, const TagAddressKey* ackTag) {
  AlarmListLock lock;
  for (int position = ALGetListAlarmSize(); position-- > 0;) {
    CAlarmRecord* item = ALGetAlarmItem(position);
    if (item == nullptr || !wanted(*item)) continue;
    ResetRemovedTagFields(*item);
    bool gone = false;
    if (m_settings.AutoAckOnDisable != 0)
      gone = AcknowledgeItem(item, position, false);
    else if (ackTag != nullptr)
      CVWriteInt(AlarmTaskField(*ackTag, kFieldUnacknowledged), 0, GetTaskId());
    // The acknowledgement may have taken the item out already.
    if (!gone) RemoveAlarmItem(position);
    RefreshLastAlarm();
  }
}

// Items are matched by the masked reference, while the tag as it was received is passed on for the
// acknowledgement field.
void CAlarmTask::RemoveTagAlarms(std::uint16_t wParam, std::intptr_t lParam) {
  TagAddressKey tag;
  CVGetCVarParam(tag, wParam, lParam);
  const TagAddressKey reference = BlockReference(tag);
  RemoveListedAlarms([&](const CAlarmRecord& item) { return item.Key == reference; }, &tag);
}

// The index counts from 0 and an item's group from 1, so index 0 removes the alarms of group 1.
void CAlarmTask::RemoveGroupAlarms(int groupIndex) {
  RemoveListedAlarms([groupIndex](const CAlarmRecord& item) { return item.Group - 1 == groupIndex; }, nullptr);
}

}  // namespace zorvik
