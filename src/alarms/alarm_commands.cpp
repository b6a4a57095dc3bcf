// CAlarmTask: the task messages (acknowledgement, group disable, day change, e-mail and
// database messages), the task window and the acknowledgement by request text.
#include <array>
#include <vector>

#include "alarms/alarm_element_keys.h"
#include "alarms/alarm_task.h"
#include "core/message_parameters.h"
#include "platform/corelib/alarm_message_text.h"
#include "util/diagnostic_log.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

// As the key of an acknowledgement request, this word stands for the alarm remembered last and is
// not looked up as a tag.
constexpr std::u16string_view kLastAlarmKey = u"Alarm";

// Returns views into the given text, so that text must outlive them. Empty parts are kept and
// there is at least one part: "a,,b" gives "a", "" and "b", and an empty text gives one empty
// part.
std::vector<std::u16string_view> SplitAtCommas(std::u16string_view text) {
  std::vector<std::u16string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t comma = text.find(u',', start);
    parts.push_back(text.substr(start, comma == std::u16string_view::npos ? std::u16string_view::npos : comma - start));
    if (comma == std::u16string_view::npos) return parts;
    start = comma + 1;
  }
}

}  // namespace

// Routes a task message to its handler and returns 0 for those it knows. Others go to
// CVDefaultTaskProc. For the group messages wParam is a worksheet index that counts from 0, and
// the handlers check it themselves.
std::intptr_t CAlarmTask::TaskProc(std::intptr_t window, std::uint32_t messageId, std::uint16_t wParam,
                                   std::intptr_t lParam) {
  TraceDataLog(u"TaskProc CE 1", 0);
  switch (messageId) {
    case WM_ALR_FIRE: {
      TagAddressKey key;
      CVGetCVarParam(key, wParam, lParam);
      EvaluateTag(key);
      return 0;
    }
    case WM_ALR_ACK_ALL:
      AcknowledgeAll();
      return 0;
    case WM_ALR_ACK: {
      TagAddressKey key;
      CVGetCVarParam(key, wParam, lParam);
      AcknowledgeTag(key);
      return 0;
    }
    case WM_ALR_ACK_GROUP:
      AcknowledgeGroup(wParam);
      return 0;
    case WM_ALR_ACK_LAST:
      AcknowledgeLast();
      return 0;
    case WM_ALR_DISABLE:
      OnGroupDisable(wParam);
      return 0;
    case WM_ALR_NEW_DAY:
      OnNewDay();
      return 0;
    case UM_ALR_SEND_MAIL_TRIGGER:
      TraceDataLog(u"TaskProc UM_ALR_SEND_MAIL_TRIGGER CE 1", 0);
      // The index is checked here because SendGroupMail takes the group number, which is one
      // higher.
      if (CheckedSheetIndex(wParam, u"UM_ALR_SEND_MAIL_TRIGGER") >= 0) SendGroupMail(wParam + 1);
      return 0;
    case UM_ALR_CLEAR_MAIL_BUFFER:
      ClearMailBuffer(wParam);
      return 0;
    case UM_ALR_RESET_ALDB_CONNECTION:
      TraceDataLog(u"TaskProc UM_ALR_RESET_ALDB_CONNECTION CE 1", 0);
      ALDBResetSave();
      return 0;
    case UM_ALR_RESET_EVDB_CONNECTION:
      TraceDataLog(u"TaskProc UM_ALR_RESET_EVDB_CONNECTION CE 1", 0);
      EVDBResetSave();
      return 0;
    default:
      TraceDataLog(u"TaskProc CE 2", 0);
      return CVDefaultTaskProc(window, messageId, wParam, lParam);
  }
}

// Returns the index if the group has a worksheet and a mail slot, otherwise logs the message and
// returns -1. wParam is unsigned, so there is no lower bound to test. Mail slots are addressed by
// group number, index + 1: with a vector of 3 the indexes 0 and 1 pass and 2 is refused.
int CAlarmTask::CheckedSheetIndex(std::uint16_t wParam, std::u16string_view messageName) const {
  const int index = wParam;
  if (index < GetSheetCountLoaded() && static_cast<std::size_t>(index) + 1 < m_groupMail.size()) return index;
  LogLine(LogLevel::Error, FormatWide(u"Task %s: %s for alarm group %d, which has no worksheet: ignored", m_name,
                                      messageName, index + 1));
  return -1;
}

// --- Acknowledgement messages -----------------------------------------------------------

bool CAlarmTask::AcknowledgeOrHandOn(CAlarmRecord* item, int position, bool fromTag, const char16_t* comment,
                                     const char16_t* user, const char16_t* station) {
  // An OPC item is its server's to acknowledge: it changes when the server reports it so.
  if (item->SourceKind == kAlarmSourceOpc) {
    ALEnqueueOpcAlarmAck(item->KeyText.view(), comment != nullptr ? comment : u"");
    // False means that nothing was acknowledged here yet, so the callers do not count the item.
    return false;
  }
  AcknowledgeItem(item, position, fromTag, comment, user, station);
  return true;
}

// Acknowledges the waiting items that the predicate accepts and returns how many were handled
// locally. An acknowledgement may take an item out, so the loop runs from the end, where a removal
// does not shift the positions still to come. The last alarm is not refreshed here; that is left
// to the callers.
template <typename Wanted>
int CAlarmTask::AcknowledgeFromLast(Wanted&& wanted, bool fromTag) {
  AlarmListLock lock;
  int acknowledged = 0;
  for (int position = ALGetListAlarmSize(); position-- > 0;) {
    CAlarmRecord* item = ALGetAlarmItem(position);
    if (item == nullptr || item->Flags.Unacknowledged() == 0 || !wanted(*item)) continue;
    if (AcknowledgeOrHandOn(item, position, fromTag)) ++acknowledged;
  }
  return acknowledged;
}

void CAlarmTask::AcknowledgeAll() {
  TraceDataLog(u"TaskProc WM_ALR_ACK_ALL CE 1", 0);
  AcknowledgeFromLast([](const CAlarmRecord&) { return true; }, false);
  TraceDataLog(u"TaskProc WM_ALR_ACK_ALL CE 2", 0);
  RefreshLastAlarm();
  TraceDataLog(u"TaskProc WM_ALR_ACK_ALL CE 3", 0);
}

// Acknowledges the waiting alarms of one element. The element must exist, otherwise the request is
// logged and dropped.
void CAlarmTask::AcknowledgeTag(const TagAddressKey& key) {
  TraceDataLog(u"TaskProc WM_ALR_ACK CE 1", 0);
  TagRecord record;
  if (CVFindVar(AlarmElement(key), nullptr, &record, 0) == 0) {
    LogLine(LogLevel::Error, FormatWide(u"Task %s: WM_ALR_ACK names tag %d, element %d, member %d, which does not "
                                        u"exist: ignored",
                                        m_name, static_cast<int>(key.tag), -static_cast<int>(key.index),
                                        static_cast<int>(key.member & kMemberMask)));
    return;
  }
  TraceDataLog(u"TaskProc WM_ALR_ACK CE 2", 0);
  AcknowledgeFromLast([&](const CAlarmRecord& item) { return SameAlarmElement(item.Key, key); }, true);
  // A tag's request leaves the element's field 14 as it is; it is brought back in line with the
  // list here, as any other acknowledgement does.
  TraceDataLog(u"TaskProc WM_ALR_ACK CE 3", 0);
  // Runs even if no listed item matched. That is how an acknowledgement reaches a blocked alarm:
  // ReturnBlockedAlarm later reads this field and clears the flag of its record.
  ClearTagAckField(key);
  TraceDataLog(u"TaskProc WM_ALR_ACK CE 4", 0);
  RefreshLastAlarm();
  TraceDataLog(u"TaskProc WM_ALR_ACK CE 5", 0);
}

void CAlarmTask::AcknowledgeGroup(int sheetIndex) {
  TraceDataLog(u"TaskProc WM_ALR_ACK_GROUP CE 1", 0);
  if (CheckedSheetIndex(static_cast<std::uint16_t>(sheetIndex), u"WM_ALR_ACK_GROUP") < 0) return;
  // Items carry the group number counted from 1, so sheet index 0 stands for group 1.
  const int group = sheetIndex + 1;
  AcknowledgeFromLast([group](const CAlarmRecord& item) { return item.Group == group; }, false);
  TraceDataLog(u"TaskProc WM_ALR_ACK_GROUP CE 2", 0);
  RefreshLastAlarm();
  TraceDataLog(u"TaskProc WM_ALR_ACK_GROUP CE 3", 0);
}

// Acknowledges a single alarm. If none is waiting, the list stays as it is.
void CAlarmTask::AcknowledgeLast() {
  TraceDataLog(u"TaskProc WM_ALR_ACK_LAST CE 1", 0);
  {
    AlarmListLock lock;
    const int count = ALGetListAlarmSize();
    if (count == 0) return;
    // The remembered item unless it went or was acknowledged since; else the newest waiting.
    int position = -1;
    // The remembered index may be out of date, because items can have left since. It is checked
    // against the current size before it is used.
    if (m_lastAlarmIndex >= 0 && m_lastAlarmIndex < count &&
        ALGetAlarmItem(m_lastAlarmIndex)->Flags.Unacknowledged() != 0) {
      position = m_lastAlarmIndex;
    } else {
      // If no item waits, the loop ends with position at -1, since the decrement also happens on
      // the failing test. The check below then skips the acknowledgement.
      for (position = count; position-- > 0;)
        if (ALGetAlarmItem(position)->Flags.Unacknowledged() != 0) break;
    }
    TraceDataLog(u"TaskProc WM_ALR_ACK_LAST CE 2", 0);
    if (position >= 0) AcknowledgeOrHandOn(ALGetAlarmItem(position), position, false);
  }
  TraceDataLog(u"TaskProc WM_ALR_ACK_LAST CE 3", 0);
  RefreshLastAlarm();
  TraceDataLog(u"TaskProc WM_ALR_ACK_LAST CE 4", 0);
}

// --- Group disable, day change, e-mail buffer -------------------------------------------

void CAlarmTask::OnGroupDisable(int sheetIndex) {
  TraceDataLog(u"TaskProc WM_ALR_DISABLE CE 1", 0);
  if (CheckedSheetIndex(static_cast<std::uint16_t>(sheetIndex), u"WM_ALR_DISABLE") < 0) return;
  const auto& disableTag = *static_cast<const TagAddressKey*>(GetHeaderCell(sheetIndex, kFieldDisableTag));
  // A group without a disable tag (tag number 0) counts as enabled.
  const bool disabled = disableTag.tag != 0 && CVReadBool(disableTag) != 0;
  TraceDataLog(u"TaskProc WM_ALR_DISABLE CE 2", 0);
  if (!disabled && m_settings.InsertOnAlarmEnable != 0) RescanAlarmTags();
  if (disabled && m_settings.RemoveOnAlarmDisable != 0) RemoveGroupAlarms(sheetIndex);
  TraceDataLog(u"TaskProc WM_ALR_DISABLE CE 3", 0);
}

void CAlarmTask::OnNewDay() {
  TraceDataLog(u"TaskProc WM_ALR_NEW_DAY CE 1", 0);
  // With the database format both stores are trimmed. With files, the event files are purged only
  // if the purge of the alarm files returned true.
  if (ALEVGetFormat() == kHistoryDatabase) {
    ALDBDeleteOld();
    EVDBDeleteOld();
  } else if (PurgeHistoryFiles(u"AL??????.ALH")) {
    PurgeHistoryFiles(u"EV??????.EVT");
  }
  TraceDataLog(u"TaskProc WM_ALR_NEW_DAY CE 2", 0);
}

void CAlarmTask::ClearMailBuffer(int sheetIndex) {
  TraceDataLog(u"TaskProc UM_ALR_CLEAR_MAIL_BUFFER CE 1", 0);
  if (CheckedSheetIndex(static_cast<std::uint16_t>(sheetIndex), u"UM_ALR_CLEAR_MAIL_BUFFER") < 0) return;
  // The slot is index + 1, which CheckedSheetIndex has already compared with the size of the
  // vector.
  CAlarmGroupMail& mail = m_groupMail[static_cast<std::size_t>(sheetIndex) + 1];
  mail.ClearQueue();
  // The count tag is optional. Where there is one, it must follow the queue that was just emptied.
  if (mail.Definition.CountTagRef.tag != 0) CVWriteInt(mail.Definition.CountTagRef, 0, GetTaskId());
  TraceDataLog(u"TaskProc UM_ALR_CLEAR_MAIL_BUFFER CE 2", 0);
}

// --- The task window --------------------------------------------------------------------

bool CAlarmTask::TaskWindowProc(std::uint32_t message, std::uint16_t wParam, std::intptr_t lParam) {
  if (message == UM_ALR_WND_ACK_BY_TEXT) {
    // Taken in every case, so that a handed-over text is always freed.
    const std::optional<std::u16string> request = TakeHandedText(lParam);
    // A negative task id rejects the request, but only after the text was taken over.
    if (GetTaskId() < 0) return false;
    if (request)
      AcknowledgeByText(*request);
    else if (lParam != 0)
      LogLine(LogLevel::Error, FormatWide(u"Task %s: an acknowledgement request that this process did not hand over: "
                                          u"ignored",
                                          m_name));
    return false;
  }
  if (GetTaskId() < 0) return false;
  switch (message) {
    case UM_ALR_WND_QUEUE_ACK:
      // Queued for the task and not carried out at once, unlike the evaluation below, which calls
      // TaskProc directly.
      CVGenerateMessage(MakeOwnMessage(WM_ALR_ACK, wParam, lParam), GetTaskId());
      return true;
    case UM_ALR_WND_REMOVE_TAG_ALARMS:
      RemoveTagAlarms(wParam, lParam);
      return false;
    case UM_ALR_WND_EVALUATE:
      TaskProc(0, WM_ALR_FIRE, wParam, lParam);
      return false;
    case UM_ALR_WND_BLOCK_TAG:
    case UM_ALR_WND_UNBLOCK_TAG: {
      TagAddressKey tag;
      CVGetCVarParam(tag, wParam, lParam);
      if (message == UM_ALR_WND_BLOCK_TAG)
        BlockTag(tag);
      else
        UnblockTag(tag);
      // True is returned whether or not the tag existed or had an alarm to move.
      return true;
    }
    default:
      return false;
  }
}

// --- Acknowledgement by request text ----------------------------------------------------

int CAlarmTask::AcknowledgeByText(std::u16string_view request) {
  TraceDataLog(u"AcknowledgeByText CE 1", 0);
  std::vector<std::u16string> columns;
  CVGetColumnsFromLine(request, columns);
  if (columns.size() < 5) {
    LogLine(LogLevel::Error, FormatWide(u"Task %s: an acknowledgement request of %d columns (5 needed): ignored", m_name,
                                        static_cast<int>(columns.size())));
    return 0;
  }
  // The parts are views into the columns, so the vector of columns must stay unchanged until the
  // loop is done.
  const std::vector<std::u16string_view> keys = SplitAtCommas(columns[0]);
  const std::vector<std::u16string_view> types = SplitAtCommas(columns[1]);
  int acknowledged = 0;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // A key without a partner in the type list accepts any type. With the keys "A,B" and a single
    // type, that type applies to A alone.
    const std::u16string_view typeName = i < types.size() ? types[i] : std::u16string_view();
    // A type or tag that does not exist ends the request at that key. What was acknowledged for
    // earlier keys stays so and is counted.
    if (!AcknowledgeKey(keys[i], typeName, columns[2].c_str(), columns[3].c_str(), columns[4].c_str(), acknowledged))
      break;
  }
  TraceDataLog(u"AcknowledgeByText CE 2", 0);
  if (acknowledged > 0) RefreshLastAlarm();
  return acknowledged;
}

// Handles one key of a request. An empty key means the whole list, the last-alarm word the
// remembered item, and other text a tag name. Returns false only for an unknown type or tag, which
// ends the request.
bool CAlarmTask::AcknowledgeKey(std::u16string_view key, std::u16string_view typeName, const char16_t* comment,
                                const char16_t* user, const char16_t* station, int& acknowledged) {
  AlarmListLock lock;
  // Tested before the type and tag lookups, so a key that names an OPC item is handed on without
  // having to pass them.
  if (const CAlarmRecord* item = ALGetAlarmItemByKey(key, 0); item != nullptr && item->SourceKind == kAlarmSourceOpc) {
    ALEnqueueOpcAlarmAck(key, comment);
    return true;
  }
  int type = 0;
  // The type number is fetched only if a name was given. Otherwise type stays 0, which the
  // predicate below reads as any type.
  if (!typeName.empty() && (type = ALGetTypeNumber(typeName)) == 0) {
    LogLine(LogLevel::Error, FormatWide(u"Task %s: an acknowledgement request names the alarm type \"%s\", which does "
                                        u"not exist: the request ends there",
                                        m_name, typeName));
    return false;
  }
  const bool every = key.empty();
  const bool last = key == kLastAlarmKey;
  TagAddressKey tag;
  if (!every && !last && DBGetVar(tag, key) == 0) {
    LogLine(LogLevel::Error, FormatWide(u"Task %s: an acknowledgement request names the tag \"%s\", which does not "
                                        u"exist: the request ends there",
                                        m_name, key));
    return false;
  }
  const auto wanted = [type](const CAlarmRecord& item) {
    return item.Flags.Unacknowledged() != 0 && (type == 0 || static_cast<int>(item.Flags.TypeBit()) == type);
  };
  const auto acknowledge = [&](CAlarmRecord* item, int position) {
    if (AcknowledgeOrHandOn(item, position, false, comment, user, station)) ++acknowledged;
  };
  if (last) {
    // Only the remembered item is considered. Unlike AcknowledgeLast, this does not go on to
    // search for another waiting alarm.
    if (CAlarmRecord* item = ALGetAlarmItem(m_lastAlarmIndex); item != nullptr && wanted(*item))
      acknowledge(item, m_lastAlarmIndex);
    return true;
  }
  for (int position = ALGetListAlarmSize(); position-- > 0;) {
    CAlarmRecord* item = ALGetAlarmItem(position);
    if (item == nullptr || (!every && !SameAlarmElement(item->Key, tag)) || !wanted(*item)) continue;
    acknowledge(item, position);
    // With a type given, one match is enough and it is the newest, as the loop starts at the end.
    // Without a type, the loop goes on through the remaining matches.
    if (type != 0) break;
  }
  return true;
}

}  // namespace zorvik
