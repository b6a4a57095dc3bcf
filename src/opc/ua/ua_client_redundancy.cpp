// The OPC UA client task's redundancy groups: loaded with their connections at thread start,
// their active-station tags watched, and checked every [OPC] TimeCheckRedundancy ms, where a
// switch is told to the alarm module and re-applies the subscriptions of the member groups.
#include <algorithm>

#include "core/resource_strings.h"
#include "opc/ua/ua_client_task.h"
#include "platform/corelib/corelib.h"
#include "util/wide_text.h"

namespace zorvik::opcua {
namespace {

constexpr std::uint32_t kSwitchingText = 712;
constexpr std::uint32_t kSwitchedText = 716;
constexpr std::uint32_t kAlarmSwitchMessage = 1999;
constexpr int kGroupMessagePriority = 999;
constexpr char16_t kGroupFileExtension[] = u".UaGroup";

}  // namespace

void COpcUaClientTask::LoadRedundancyGroups() {
  UaRedundancyGroup::ReadRedundancyGroupFiles(m_mapRedundancyGroups, APGetAppConfigPath(), kGroupFileExtension,
                                              GetTaskId(), m_name);
  for (auto& [name, group] : m_mapRedundancyGroups) {
    for (const std::u16string& connection : group.GetConnectionNames()) {
      GetOrCreateConnection(connection);
      group.MarkStarting(connection);
    }
  }
}

UaRedundancyGroup* COpcUaClientTask::FindRedundancyGroup(const std::u16string& name) {
  const auto found = m_mapRedundancyGroups.find(name);
  return found == m_mapRedundancyGroups.end() ? nullptr : &found->second;
}

void COpcUaClientTask::ArmActiveStationEvents(bool arm) {
  for (auto& [name, group] : m_mapRedundancyGroups) {
    TagAddressKey tag;
    // A name that names no tag was said when the group file was read, with its line.
    std::u16string unused;
    if (DBGetVarExplained(tag, group.ActiveStationTag, unused) == 0 || tag.tag == 0) continue;
    TaskMessage message;
    CVMakeMessage(message, GetTaskId(), UM_UA_ACTIVE_STATION_CHANGED, 0, reinterpret_cast<std::intptr_t>(&group),
                  kGroupMessagePriority, MainWindow());
    CVPrepareEvent(arm ? 1 : 0, tag, message, 1);
  }
}

void COpcUaClientTask::AddRedundancyMember(const std::u16string& name, int g) {
  m_mapRedundancyMembers[name].push_back(g);
}

void COpcUaClientTask::RemoveRedundancyMember(int g) {
  for (auto& [name, members] : m_mapRedundancyMembers) std::erase(members, g);
  std::erase_if(m_mapRedundancyMembers, [](const auto& entry) { return entry.second.empty(); });
}

void COpcUaClientTask::CheckRedundancyGroups() {
  if (m_mapRedundancyMembers.empty()) return;
  for (auto& [name, group] : m_mapRedundancyGroups) {
    const auto listed = m_mapRedundancyMembers.find(name);
    const std::vector<int> members = listed != m_mapRedundancyMembers.end() ? listed->second : std::vector<int>{};
    const std::u16string from = group.ActiveConnectionName();
    if (group.CheckSwitch()) {
      const std::u16string to = group.ActiveConnectionName();
      Trace(0, 2, FormatWide(LoadResourceString(kSwitchingText), group.Name, from, to));
      CVExeSendMessage(u"ALARM", kAlarmSwitchMessage, 0, 0);
      for (const int g : members) {
        ReapplyGroupSettings(g);
        if (!IsWorksheetGroup(g)) continue;
        // A group that reads after connecting reloads its worksheet on the new server.
        const auto* readAfterConnect = static_cast<const std::int32_t*>(GetHeaderCell(g, kUaReadAfterConnectField));
        if (readAfterConnect == nullptr || *readAfterConnect == 0) continue;
        TaskMessage message;
        CVMakeMessage(message, GetTaskId(), UM_UA_RELOAD, 0, static_cast<std::intptr_t>(g) << 16, kGroupMessagePriority,
                      MainWindow());
        CVGenerateMessage(message, GetTaskId());
      }
      group.ShowActiveStation();
      Trace(0, 2, FormatWide(LoadResourceString(kSwitchedText), group.Name, from, to));
    } else if (!group.AnyEntryNormal()) {
      for (const int g : members) MarkGroupBad(g);
    }
  }
}

}  // namespace zorvik::opcua
