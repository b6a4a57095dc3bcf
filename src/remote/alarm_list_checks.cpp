/*
 * Guards the two periodic list checks. Each step looks at the alarm flag, takes the client's
 * second lock, leaves if the client has no list of that kind, and otherwise goes through
 * RunLocked, which adds the shared lock on the old panel.
 */
#include "remote/alarm_list_checks.h"

#include <mutex>

#include "platform/win/os_version.h"
#include "platform/win/wait.h"
#include "remote/alarm_control_refresh.h"
#include "remote/alarm_list_requests.h"
#include "remote/client_alarm_lists.h"
#include "tcp/client_socket.h"

namespace zorvik {
namespace {

bool IsLocalThinClient(const CClientSocket& client) { return client.Kind() == ClientKind::ThinViewer && client.IsLocal(); }

}  // namespace

// One permit each makes them act as mutexes, and a long text step does not hold up a control step.
AlarmListChecks::AlarmListChecks() : m_textListLock(1, 1), m_controlListLock(1, 1) {}

template <typename Check>
void AlarmListChecks::RunLocked(CClientSocket& client, Semaphore& lock, Check check) {
  if (!IsOldPanelPlatform() || IsLocalThinClient(client)) return check();
  if (!WaitForAny({&lock}, kOldPanelWaitMs)) return;  // skipped this time
  // Gives the permit back even when the check throws; otherwise later old-panel checks would time
  // out and be skipped.
  struct Release {
    Semaphore& lock;
    ~Release() { lock.Release(); }
  } release{lock};
  check();
}

void AlarmListChecks::CheckAlarmListsLocked(CClientSocket& client) {
  if (!client.AlarmFlag()) return;
  // Taken before the shared lock and held while waiting for it. Both steps keep this order.
  std::lock_guard guard(client.SecondLock());
  if (AlarmListsOf(client).Lists.empty()) return;
  RunLocked(client, m_textListLock, [&] { CheckAllAlarmLists(client); });
}

void AlarmListChecks::CheckAlarmControlListsLocked(CClientSocket& client) {
  if (!client.AlarmFlag()) return;
  std::lock_guard guard(client.SecondLock());
  if (AlarmListsOf(client).Controls.empty()) return;
  RunLocked(client, m_controlListLock, [&] { CheckAllAlarmControlList(client, m_snapshots); });
}

std::shared_ptr<AlarmListChecks> InstallAlarmListChecks(TcpServiceTable& table) {
  auto checks = std::make_shared<AlarmListChecks>();
  table.Set(TcpService::CheckAlarmLists, [checks](const ServiceCall& call) { checks->CheckAlarmListsLocked(call.client); });
  table.Set(TcpService::CheckAlarmControl,
            [checks](const ServiceCall& call) { checks->CheckAlarmControlListsLocked(call.client); });
  return checks;
}

}  // namespace zorvik
