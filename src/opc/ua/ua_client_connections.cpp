// The OPC UA client task's connections by name: one library connection per name, made and
// configured on first use, and the set of connections that a group's connection field names.
#include "opc/ua/ua_client_connection_callback.h"
#include "opc/ua/ua_client_task.h"
#include "platform/corelib/corelib.h"
#include "util/wide_text.h"

namespace zorvik::opcua {

UaConnection* COpcUaClientTask::GetOrCreateConnection(const std::u16string& name) {
  if (name.empty()) return nullptr;
  if (const auto found = m_mapConnections.find(name); found != m_mapConnections.end()) return found->second;
  UaConnection* connection = m_library.CreateUaConnection();
  if (connection == nullptr) return nullptr;
  // A name beginning with "." is configured in the project's settings file.
  const std::u16string path = name.front() == u'.' ? APGetAppIniPath() : APGetAppConfigPath();
  auto callback = std::make_unique<UaClientConnectionCallback>(*this, name);
  UaConnectionCallback* const handed = callback.get();
  m_mapCallbacks[connection] = std::move(callback);
  if (connection->LoadConfiguration(path.c_str(), name.c_str(), handed) != 0) {
    m_mapConnections[name] = connection;
    return connection;
  }
  Trace(0, 0, u"Error to load server config");
  // Nothing stays registered: the next lookup of the name tries again.
  m_library.DestroyUaConnection(connection);
  m_mapCallbacks.erase(connection);
  return nullptr;
}

UaConnectionSet* COpcUaClientTask::GetConnectionByName(const std::u16string& field) {
  if (field.empty()) return nullptr;
  const std::size_t slash = field.find(u'/');
  if (slash != std::u16string::npos && slash > 0) {
    SelectRedundancyGroup(field.substr(slash + 1));
    return &m_connectionSet;
  }
  UaConnection* connection = GetOrCreateConnection(field);
  if (connection == nullptr) return nullptr;
  m_connectionSet.SetSingleConnection(connection);
  return &m_connectionSet;
}

UaConnectionSet* COpcUaClientTask::GetConnectionForGroup(int g) {
  if (Group(g) == nullptr) {
    Trace(3, 0, FormatWide(u"Invalid write group: %d", g + 1));
    return nullptr;
  }
  return GetConnectionByName(GetGroupText(g, kUaConnectionField));
}

void COpcUaClientTask::SelectRedundancyGroup(const std::u16string& name) {
  m_connectionSet.connections.clear();
  m_connectionSet.current = nullptr;
  m_connectionSet.selectedGroup = FindRedundancyGroup(name);
  m_connectionSet.redundancyGroupName = name;
  if (m_connectionSet.selectedGroup == nullptr) return;
  const std::vector<std::u16string> names = m_connectionSet.selectedGroup->GetConnectionNames();
  m_connectionSet.connections.reserve(names.size());
  const std::u16string active = m_connectionSet.selectedGroup->ActiveConnectionName();
  for (const std::u16string& entry : names) {
    const auto found = m_mapConnections.find(entry);
    if (found == m_mapConnections.end()) continue;
    m_connectionSet.connections.push_back(found->second);
    if (entry == active) m_connectionSet.current = found->second;
  }
}

}  // namespace zorvik::opcua
