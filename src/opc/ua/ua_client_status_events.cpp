// What OPC UA connections report besides values: their status into the group's status tags
// (and the group's items bad when the connection fails), server alarms into the alarm engine,
// server events into the event log, and the acknowledgements of those alarms back to the
// servers.
#include <algorithm>
#include <array>
#include <optional>

#include "core/resource_strings.h"
#include "opc/ua/ua_client_task.h"
#include "platform/opcua/ua_crypto.h"
#include "platform/corelib/alarm_event_engine.h"
#include "platform/corelib/alarm_list.h"
#include "platform/corelib/corelib.h"
#include "util/time_zone_info.h"
#include "util/wide_text.h"

namespace zorvik::opcua {
namespace {

constexpr std::uint32_t kServerAlarmType = 2;
constexpr std::uint16_t kServerEventType = 5;
constexpr std::size_t kServerStationChars = 16;
// What the task keeps of a server's texts: a message or name is cut to this many characters.
constexpr std::size_t kMaxServerTextChars = 1024;
// The part of an alarm identifier after the connection field: a longer condition (and branch)
// is kept as its beginning and a digest of the whole, so that every identifier fits the alarm
// list and comes back whole with its acknowledgement.
constexpr std::size_t kMaxAlarmKeyChars = 512;
// An event id or condition longer than this cannot be kept for an acknowledgement: such an
// alarm is refused when it arrives.
constexpr std::size_t kMaxAckIdentifierChars = 256 * 1024;

std::u16string Cut(std::u16string text) {
  if (text.size() > kMaxServerTextChars) text.resize(kMaxServerTextChars);
  return text;
}

// The text itself, or its beginning, "#" and the hexadecimal SHA-256 digest of the whole.
std::u16string BoundedKey(std::u16string key) {
  if (key.size() <= kMaxAlarmKeyChars) return key;
  const std::string bytes = Utf16ToUtf8(key);
  static constexpr std::uint8_t kDigestKey[] = {'a', 'l', 'a', 'r', 'm', ' ', 'k', 'e', 'y'};
  const Bytes digest =
      HmacSha256(kDigestKey, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  std::u16string hex;
  static constexpr char16_t kDigits[] = u"0123456789ABCDEF";
  for (const std::uint8_t byte : digest) {
    hex.push_back(kDigits[byte >> 4]);
    hex.push_back(kDigits[byte & 0x0F]);
  }
  key.resize(kMaxAlarmKeyChars - hex.size() - 1);
  return key + u"#" + hex;
}

// The part of an alarm's identifier after the connection field: the condition, and its branch
// where the event names one, so every report of a condition or branch updates one alarm item
// (a server renews the event id with every report). An alarm without a condition keeps its
// event id.
std::u16string AlarmKeyOf(const UaEvent& event) {
  std::u16string condition;
  event.GetConditionText(condition);
  if (condition.empty()) {
    event.GetEventId(condition);
    return BoundedKey(condition);
  }
  std::u16string branch;
  event.GetBranchText(branch);
  return BoundedKey(branch.empty() ? condition : condition + u"@" + branch);
}

struct StatusTagFields {
  int code;
  int text;
};

// The header fields of the status tags of each status kind.
std::optional<StatusTagFields> StatusTagsOfKind(std::int32_t kind) {
  switch (kind) {
    case 0:
      return StatusTagFields{kUaStatusCodeField, kUaStatusTextField};
    case 1:
      return StatusTagFields{kUaReadStatusCodeField, kUaReadStatusTextField};
    case 2:
      return StatusTagFields{kUaWriteStatusCodeField, kUaWriteStatusTextField};
    default:
      return std::nullopt;
  }
}

}  // namespace

void COpcUaClientTask::OnConnectionStatus(const std::u16string& connection, std::int32_t g, std::int32_t kind,
                                          UaStatus* status) {
  // Disabled groups too: their status tags still tell the connection's state.
  UaGroup* group = nullptr;
  {
    const std::lock_guard lock(m_lock);
    const auto found = m_mapGroups.find(g);
    if (found != m_mapGroups.end()) group = found->second.get();
    ++m_nCallbacksInFlight;
  }
  struct Leave {
    COpcUaClientTask& task;
    ~Leave() { task.LeaveGroupCallback(); }
  } leave{*this};

  std::u16string text;
  const std::int32_t code = status != nullptr ? status->GetText(text, u"") : 0;
  const bool bad = status != nullptr && status->IsBad();
  Trace(bad ? 1 : 2, bad ? 1 : 2,
        FormatWide(u"Connection %s, group %d: status of kind %d: %s (0x%08X)", connection, g + 1, kind, text,
                   static_cast<std::uint32_t>(code)));
  // Without its record the group's worksheet may be reloading: its cells are not to be read.
  if (group == nullptr) return;
  UaRedundancyGroup* redundancy = group->m_pRedundancyGroup;
  bool anyNormal = false;
  bool isActive = true;
  if (kind == 0 && redundancy != nullptr) {
    redundancy->OnServerStatus(connection, !bad, code, text);
    anyNormal = redundancy->AnyEntryNormal();
  }
  if (kind == 1 && redundancy != nullptr) isActive = EqualsNoCase(connection, redundancy->ActiveConnectionName());
  if (bad && kind == 0 && !anyNormal) {
    TraceConnectionFailure(g, text);
    MarkGroupBad(g);
  }
  if (bad && kind == 1 && isActive) MarkGroupBad(g);

  const std::optional<StatusTagFields> fields = StatusTagsOfKind(kind);
  if (!fields || !IsWorksheetGroup(g)) return;
  if (const TagAddressKey* codeTag = GetGroupTagRef(g, fields->code)) CVWriteInt(*codeTag, code, GetTaskId());
  if (const TagAddressKey* textTag = GetGroupTagRef(g, fields->text)) CVWriteString(*textTag, text, GetTaskId());
}

void COpcUaClientTask::TraceConnectionFailure(std::int32_t g, std::u16string_view text) {
  Trace(0, 0, u"Connection '" + GetGroupText(g, kUaConnectionField) + u"' => " + std::u16string(text));
}

void COpcUaClientTask::OnEvent(std::int32_t g, UaEvent* event) {
  const GroupCallbackScope inside(*this, g);
  if (!inside || event == nullptr) return;
  Guarded(u"OnEvent", [&] {
    std::u16string text;
    switch (event->GetKind()) {
      case 1: {
        UaAckTarget target;
        event->GetEventId(target.eventId);
        event->GetConditionText(target.conditionText);
        if (target.eventId.size() > kMaxAckIdentifierChars || target.conditionText.size() > kMaxAckIdentifierChars) {
          Trace(0, 1,
                FormatWide(u"Group %d: a server alarm whose event id (%u characters) or condition (%u characters) is "
                           u"longer than %u characters cannot be acknowledged: it is refused",
                           g + 1, static_cast<std::uint32_t>(target.eventId.size()),
                           static_cast<std::uint32_t>(target.conditionText.size()),
                           static_cast<std::uint32_t>(kMaxAckIdentifierChars)));
          break;
        }
        CAlarmRecord alarm;
        FillAlarmRecord(g, *event, alarm);
        const std::u16string key(alarm.KeyText.view());
        // An acknowledgement names the condition's latest event: kept until the server reports
        // the condition acknowledged.
        if (alarm.Flags.Unacknowledged() == 0) {
          m_ackKeys.Erase(key);
        } else {
          if (m_ackKeys.Put(key, target)) {
            Trace(1, 1,
                  FormatWide(u"More than %d server alarms, or more than %u MiB of their identifiers, wait for their "
                             u"acknowledgement: the oldest are forgotten",
                             m_nAckKeysMax, static_cast<std::uint32_t>(UaAckKeyMap::kDefaultByteBound >> 20)));
          }
        }
        ALEnqueueExternalAlarm(alarm);
        break;
      }
      case 2: {
        CEventRecord record;
        event->GetText1(text);
        record.Message = Cut(text);
        event->GetText5(text);
        record.Station = Cut(text);
        event->GetTime(record.EventTime);
        // The word's high half stays as the record was made.
        record.EventType = kServerEventType;
        EVGenerateEvent(record);
        break;
      }
      default:
        break;
    }
  });
}

void COpcUaClientTask::FillAlarmRecord(std::int32_t g, const UaEvent& event, CAlarmRecord& alarm) const {
  std::u16string text;
  alarm.SourceKind = kAlarmSourceOpc;
  event.GetText1(text);
  alarm.Message = Cut(text);
  alarm.Flags.SetActive(event.GetFlag2() ? 1 : 0);
  alarm.Flags.SetUnacknowledged(event.GetFlag3() ? 0 : 1);
  alarm.Flags.SetAckRequired(1);
  event.GetTime(alarm.ActivationTime);
  alarm.Flags.SetTypeBit(kServerAlarmType);
  alarm.Bias = GetCurrentUtcBias();
  alarm.KeyText = GetGroupText(g, kUaConnectionField) + u"-" + AlarmKeyOf(event);
  event.GetText4(text);
  alarm.Text6 = Cut(text);
  // The server's station keeps 16 characters, one more than a tag alarm's.
  event.GetText5(text);
  const std::size_t kept = std::min(text.size(), kServerStationChars);
  std::fill(std::begin(alarm.Station), std::end(alarm.Station), u'\0');
  std::copy_n(text.begin(), kept, alarm.Station);
  alarm.Group = static_cast<std::uint16_t>(g + 1);
  alarm.Flags.SetPriority(static_cast<std::uint32_t>(event.GetLevel()));
}

void COpcUaClientTask::ProcessAlarmAcknowledgements() {
  std::u16string key;
  std::u16string comment;
  // Whole: an identifier is as long as its connection field and the bounded key make it.
  while (ALDequeueOpcAlarmAck(key, comment) != 0) {
    const std::size_t dash = key.find(u'-');
    std::u16string field;
    if (dash != std::u16string::npos && dash >= 1) field = key.substr(0, dash);
    // Identifiers come from operators and remote clients: only a connection this task's
    // groups use is asked, so no name they send makes a connection.
    if (!IsGroupConnectionField(field)) {
      Trace(1, 1, FormatWide(u"The acknowledgement of alarm '%s' names no connection of a group: it is dropped", key));
      continue;
    }
    const UaConnectionSet* connections = GetConnectionByName(field);
    if (connections == nullptr || connections->current == nullptr) continue;
    const std::optional<UaAckTarget> target = m_ackKeys.Find(key);
    if (!target) {
      Trace(1, 1,
            FormatWide(u"The acknowledgement of alarm '%s' names no alarm that waits for one: it is dropped", key));
      continue;
    }
    connections->current->AcknowledgeEvent(-1, target->eventId.c_str(), target->conditionText.c_str(),
                                           comment.c_str());
  }
  if (const std::uint64_t dropped = m_ackKeys.TakeEndedBurst())
    Trace(1, 1, FormatWide(u"%u server alarms were forgotten before their acknowledgement", dropped));
}

bool COpcUaClientTask::IsGroupConnectionField(const std::u16string& field) const {
  if (field.empty()) return false;
  for (const auto& [g, group] : m_mapGroups)
    if (GetGroupText(g, kUaConnectionField) == field) return true;
  return false;
}

}  // namespace zorvik::opcua
