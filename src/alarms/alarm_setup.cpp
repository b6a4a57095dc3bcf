// CAlarmTask: arming WM_ALR_FIRE on every element with alarms (the start-up scan and the
// rescan after a group is enabled again) and the set-up and tear-down of one worksheet.
#include <array>

#include "alarms/alarm_task.h"
#include "platform/corelib/corelib_project.h"
#include "platform/corelib/corelib_tags.h"
#include "platform/win/file_search.h"
#include "util/diagnostic_log.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

// Every message this task arms or posts to itself goes through MakeOwnMessage, so they share this
// one priority.
constexpr int kMessagePriority = 999;
constexpr int kTagTextSize = 1024;
// Just the first 255 characters of the AlarmsOnStartup text are parsed; the rest is ignored.
constexpr std::size_t kAlarmsOnStartupLength = 255;

// An element whose WM_ALR_FIRE the scans arm: it has alarms of some type and is not left out
// of the scan.
bool IsArmable(const AlarmElementState* alarm, const TagRecord& record) {
  // The type count is a four-bit field of the alarm word, so it is masked with 0xF after the
  // shift; the has-alarms flag alone is not enough when that count is 0.
  return alarm != nullptr && (alarm->Word() & TagAlarmSettings::kHasAlarms) != 0 &&
         ((alarm->Word() >> TagAlarmSettings::kTypeCountShift) & 0xF) != 0 &&
         (record.bits & TagHistorySettings::kNoScanBit) == 0;
}

// The buffer starts zeroed, so a look-up that writes nothing gives an empty name rather than stray
// characters.
std::u16string ElementName(const TagAddressKey& key) {
  std::array<char16_t, 256> name{};
  DBGetVarName(key, name.data(), static_cast<int>(name.size()));
  return name.data();
}

}  // namespace

// The message carries m_senderWindow as it is now. OnThreadStart sets that field before it arms
// anything, and code that arms earlier gets the older value.
TaskMessage CAlarmTask::MakeOwnMessage(std::uint32_t messageId, std::uint16_t wParam, std::intptr_t lParam) const {
  TaskMessage record;
  CVMakeMessage(record, GetTaskId(), messageId, wParam, lParam, kMessagePriority, m_senderWindow);
  return record;
}

// Arming and disarming build the message in the same way, so a caller that disarms must pass the
// same key, id and parameters it armed with.
bool CAlarmTask::PrepareOwnEvent(int arm, const TagAddressKey& key, std::uint32_t messageId, std::uint16_t wParam,
                                 std::intptr_t lParam) {
  return CVPrepareEvent(arm, key, MakeOwnMessage(messageId, wParam, lParam), 0) != 0;
}

// Visits each element that CVFindVar confirms, with a key ready for arming. A plain tag of size 2
// gives three visits (elements 0 to 2); a class tag of size 2 with three members gives nine.
template <typename Visit>
void CAlarmTask::ForEachTagElement(Visit&& visit) {
  const int total = CVGetTotalCount();
  // Tag numbers start at 1; 0 means "no tag" throughout this code.
  for (int number = 1; number <= total; ++number) {
    TagAddressKey key{static_cast<std::uint16_t>(number)};
    const TagDefinition* definition = nullptr;
    TagRecord tagRecord;
    if (CVFindVar(key, &definition, &tagRecord, 0) == 0 || definition == nullptr) continue;
    const int size = DBGetTagSize(number);  // negative: no element
    const bool isClass = definition->IsClass();
    const int members = isClass ? DBClassGetMemberCount(definition->classNumber) : 0;
    for (int element = 0; element <= size; ++element) {
      // Members of a class are numbered from 1, while a plain tag has the single member 0. A class
      // without members is therefore not visited at all.
      for (int member = isClass ? 1 : 0; member <= members; ++member) {
        // The key holds the element negated: element 3 is index -3.
        key.index = static_cast<std::int16_t>(-element);
        key.member = static_cast<std::uint16_t>(member & kMemberMask);
        TagRecord elementRecord;
        if (CVFindVar(key, nullptr, &elementRecord, 0) != 0) visit(key, elementRecord);
      }
    }
  }
}

void CAlarmTask::ScanAlarmTags(int arm) {
  // Without the entry the default "1" applies, so alarms are evaluated during the scan itself.
  const std::u16string onStartupText = APGetStr(u"Options", u"AlarmsOnStartup", u"1");
  const int onStartup = WideAtol(std::u16string_view(onStartupText).substr(0, kAlarmsOnStartupLength));
  ForEachTagElement([&](const TagAddressKey& key, const TagRecord& record) {
    AlarmElementState* alarm = CVGetAlrInfo(record);
    if (!IsArmable(alarm, record)) return;
    // State left from an earlier run is cleared before the evaluation below, which would otherwise
    // start from old active and unacknowledged flags.
    if (arm != 0) {
      alarm->SetActiveSet(0);
      alarm->SetUnacknowledged(false);
    }
    std::uint16_t wParam = 0;
    std::intptr_t lParam = 0;
    CVMakeCVarParam(key, wParam, lParam);
    PrepareOwnEvent(arm, key, WM_ALR_FIRE, wParam, lParam);
    // Called directly instead of through the queue, so a tag already beyond its limit has been
    // evaluated before the scan returns.
    if (onStartup != 0) TaskProc(0, WM_ALR_FIRE, wParam, lParam);
    std::array<char16_t, kTagTextSize> remoteName;
    // The array is not initialised; this terminator makes the test below see "no remote tag" if
    // the call writes nothing.
    remoteName[0] = 0;
    CVGetAlrRemoteAck(record, remoteName.data(), kTagTextSize);
    // The remote tag is armed with the parameters of the alarmed element, not its own, so the
    // acknowledgement message says which element it is for.
    if (remoteName[0] != 0) {
      TagAddressKey remote;
      if (DBGetVar(remote, remoteName.data()) != 0)
        PrepareOwnEvent(arm, remote, WM_ALR_ACK, wParam, lParam);
      else if (arm != 0)
        LogLine(LogLevel::Error, FormatWide(u"Task %s: the remote-acknowledge tag \"%s\" of %s does not exist", m_name,
                                            std::u16string_view(remoteName.data()), ElementName(key)));
    }
    // Cleared last when disarming, after the evaluation above, so nothing that call set stays
    // behind.
    if (arm == 0) {
      alarm->SetActiveSet(0);
      alarm->SetUnacknowledged(false);
    }
  });
}

// Each element is disarmed first and then armed again if it still qualifies, so one that lost its
// alarms does not stay armed. Unlike ScanAlarmTags, this keeps the alarm state, leaves the remote
// tags alone and evaluates whatever AlarmsOnStartup says.
void CAlarmTask::RescanAlarmTags() {
  ForEachTagElement([&](const TagAddressKey& key, const TagRecord& record) {
    std::uint16_t wParam = 0;
    std::intptr_t lParam = 0;
    CVMakeCVarParam(key, wParam, lParam);
    PrepareOwnEvent(0, key, WM_ALR_FIRE, wParam, lParam);
    // Elements left out of the scan stay out, as at start.
    if (!IsArmable(CVGetAlrInfo(record), record)) return;
    PrepareOwnEvent(1, key, WM_ALR_FIRE, wParam, lParam);
    TaskProc(0, WM_ALR_FIRE, wParam, lParam);
  });
}

// --- Worksheet set-up -------------------------------------------------------------------

void CAlarmTask::PrepareGroupTags(int arm, int sheetIndex) {
  // The zero-based sheet index travels as wParam, so group 1 is reported as 0.
  const auto index = static_cast<std::uint16_t>(sheetIndex);
  const auto& ackTag = *static_cast<const TagAddressKey*>(GetHeaderCell(sheetIndex, kFieldAckTag));
  if (ackTag.tag != 0) PrepareOwnEvent(arm, ackTag, WM_ALR_ACK_GROUP, index);
  const auto& disableTag = *static_cast<const TagAddressKey*>(GetHeaderCell(sheetIndex, kFieldDisableTag));
  // The flag is set in OnThreadStart; a sheet set up before that leaves its disable tag unarmed.
  if (m_armGroupDisableTags && disableTag.tag != 0) PrepareOwnEvent(arm, disableTag, WM_ALR_DISABLE, index);
}

// Works from the resolved references, so it must run after InitSheet has resolved them and before
// ExitSheet resets the definition.
void CAlarmTask::PrepareMailTriggers(int arm, int sheetIndex) {
  const auto index = static_cast<std::uint16_t>(sheetIndex);
  const CAlarmGroupDef& definition = m_groupMail[static_cast<std::size_t>(sheetIndex) + 1].Definition;
  if (definition.SendTriggerRef.tag != 0) PrepareOwnEvent(arm, definition.SendTriggerRef, UM_ALR_SEND_MAIL_TRIGGER, index);
  if (definition.ClearTriggerRef.tag != 0)
    PrepareOwnEvent(arm, definition.ClearTriggerRef, UM_ALR_CLEAR_MAIL_BUFFER, index);
}

void CAlarmTask::InitSheet(int sheetIndex) {
  if (sheetIndex < 0 || sheetIndex >= GetSheetCountLoaded()) return;
  const int group = sheetIndex + 1;
  // Slot 0 stays unused so that a group number indexes directly: three sheets need four slots.
  if (m_groupMail.size() < static_cast<std::size_t>(GetSheetCountLoaded()) + 1)
    m_groupMail.resize(static_cast<std::size_t>(GetSheetCountLoaded()) + 1);
  // Armed before the e-mail definition is read, so a group with mail off still has its acknowledge
  // and disable tags.
  PrepareGroupTags(1, sheetIndex);

  CAlarmGroupDef& definition = m_groupMail[static_cast<std::size_t>(group)].Definition;
  std::filesystem::path file = ResolvePathNoCase(APAppConfigPath(FormatWide(u"alarm%03d.aem", group)));
  std::error_code ignored;
  if (!std::filesystem::is_regular_file(file, ignored))
    file = ResolvePathNoCase(APAppConfigPath(FormatWide(u"alarm%03d.eml", group)));
  definition.Load(file);
  if (definition.Enabled == 0) return;
  // The definition is a binary file without lines: it is named with its group.
  const auto resolve = [&](const std::u16string& name, TagAddressKey& reference) {
    // A reference whose tag is 0 counts as absent wherever it is used. It is cleared before the
    // look-up and again after a failed one, so a half-filled key is never armed or written.
    reference = TagAddressKey{};
    std::u16string why;
    if (name.empty() || DBGetVarExplained(reference, name, why) != 0) return;
    reference = TagAddressKey{};
    if (why.empty()) why = FormatWide(u"'%s': no tag list is loaded", name);
    LogLine(LogLevel::Error, FormatWide(u"Task %s: e-mail definition %s of alarm group %d: %s; the tag is not used",
                                        m_name, file.u16string(), group, why));
  };
  resolve(definition.SendTrigger, definition.SendTriggerRef);
  resolve(definition.CountTag, definition.CountTagRef);
  resolve(definition.ClearTrigger, definition.ClearTriggerRef);
  resolve(definition.SuppressionTag, definition.SuppressionTagRef);
  resolve(definition.StatusTag, definition.StatusTagRef);
  resolve(definition.ErrorTag, definition.ErrorTagRef);
  PrepareMailTriggers(1, sheetIndex);
}

void CAlarmTask::ExitSheet(int sheetIndex) {
  if (sheetIndex < 0 || sheetIndex >= GetSheetCountLoaded()) return;
  const int group = sheetIndex + 1;
  PrepareGroupTags(0, sheetIndex);
  // Puts the group record back to its initial state, the name included.
  if (CAlarmGroupRecord* record = ALGetGroup(group)) ALInitAlarmGroup(record);
  if (static_cast<std::size_t>(group) >= m_groupMail.size()) return;
  // The triggers are disarmed first because the reset below wipes the references that name them.
  PrepareMailTriggers(0, sheetIndex);
  m_groupMail[static_cast<std::size_t>(group)].Definition.ResetToDefaults();
}

}  // namespace zorvik
