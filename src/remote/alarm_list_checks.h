// The two steps of a screen client's periodic job that serve its alarm lists: the text alarm
// lists first, then the alarm-control lists.
//
// Contract:
// - A step does nothing unless the client asked for its alarm groups (its alarm flag) and
//   holds at least one list of that kind.
// - On the old panel (os_version.h) each step of a client that is not a local thin-client
//   viewer runs under a lock shared by all clients, one per step, waited for at most 2000 ms on
//   the injectable clock; a step that does not get it is skipped this time. Newer platforms
//   run the steps without it.
// - An exception ends the step; the service table's guard records it.
// - The current-alarm lists of every client share one copy of the alarm engine's list per
//   change (current_alarm_snapshot.h).
#pragma once

#include <memory>

#include "platform/win/semaphore.h"
#include "remote/current_alarm_snapshot.h"
#include "tcp/tcp_services.h"

namespace zorvik {

class CClientSocket;

class AlarmListChecks {
 public:
  static constexpr std::uint32_t kOldPanelWaitMs = 2000;

  AlarmListChecks();
  void CheckAlarmListsLocked(CClientSocket& client);
  void CheckAlarmControlListsLocked(CClientSocket& client);
  CurrentAlarmSnapshots& Snapshots() { return m_snapshots; }
  // Held by a test to show that old-panel checks wait for it.
  Semaphore& TextListLock() { return m_textListLock; }
  Semaphore& ControlListLock() { return m_controlListLock; }

 private:
  template <typename Check>
  void RunLocked(CClientSocket& client, Semaphore& lock, Check check);

  Semaphore m_textListLock;
  Semaphore m_controlListLock;
  CurrentAlarmSnapshots m_snapshots;
};

// Both steps into the table; the checks are the table's for the process. The checks object is
// handed back for tests and benchmarks.
std::shared_ptr<AlarmListChecks> InstallAlarmListChecks(TcpServiceTable& table);

}  // namespace zorvik
