// The alarm lists one client connection keeps: its text alarm lists and its alarm-control
// lists, in the order they were made (a list is found by its identifier, the first match
// winning).
//
// Contract:
// - Reached through AlarmListsOf with the client's second lock held (client_remote_state.h),
//   by the 'A' requests, the periodic check and the server task's change flags alike.
// - Each kind holds at most the policy's MaxClientObjects lists.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "remote/alarm_control_query.h"
#include "remote/client_alarm_list.h"
#include "tcp/client_remote_state.h"

namespace zorvik {

class CClientSocket;

class ClientAlarmLists final : public ClientRemoteState {
 public:
  void FlagAlarmControlLists(std::uint32_t bit) override;

  CClientAlarmList* FindList(std::int32_t id) const;
  CClientAlarmControl* FindControl(std::int32_t id) const;

  std::vector<std::unique_ptr<CClientAlarmList>> Lists;
  std::vector<std::unique_ptr<CClientAlarmControl>> Controls;
  // A new list past the bound has been logged since a list was last removed.
  bool BoundNoted = false;
  // A refused request has been logged since the last allowed one.
  bool RefusalNoted = false;
};

// The client's lists, made on first use. The caller holds the client's second lock.
ClientAlarmLists& AlarmListsOf(CClientSocket& client);

}  // namespace zorvik
