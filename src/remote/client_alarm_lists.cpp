/*
 * Finds the alarm lists of one client connection by identifier, flags changes on its controls and,
 * on first use, attaches the object that holds them to the socket.
 */
#include "remote/client_alarm_lists.h"

#include <algorithm>

#include "tcp/client_socket.h"

namespace zorvik {

void ClientAlarmLists::FlagAlarmControlLists(std::uint32_t bit) {
  // Bits are only added, so a change flagged earlier is not lost.
  for (const auto& control : Controls) control->ChangeMask |= static_cast<std::int32_t>(bit);
}

CClientAlarmList* ClientAlarmLists::FindList(std::int32_t id) const {
  const auto found = std::find_if(Lists.begin(), Lists.end(), [&](const auto& list) { return list->ListId == id; });
  return found != Lists.end() ? found->get() : nullptr;
}

CClientAlarmControl* ClientAlarmLists::FindControl(std::int32_t id) const {
  const auto found =
      std::find_if(Controls.begin(), Controls.end(), [&](const auto& control) { return control->ListId == id; });
  return found != Controls.end() ? found->get() : nullptr;
}

ClientAlarmLists& AlarmListsOf(CClientSocket& client) {
  // The cast gives null both for no state and for one of another type.
  if (auto* lists = dynamic_cast<ClientAlarmLists*>(client.RemoteState())) return *lists;
  client.SetRemoteState(std::make_unique<ClientAlarmLists>());
  return static_cast<ClientAlarmLists&>(*client.RemoteState());
}

}  // namespace zorvik
