// The TCP client task: one link per worksheet ("TCPCl*.tcp") to another run-time's TCP
// server, connected, greeted and negotiated on the task's own thread, retried when lost.
//
// Contract:
// - Everything of the client runs on the task thread: the cycle, the messages, the sockets'
//   notifications (pumped once per cycle) and the polling of linked sockets. TaskMain entered
//   again from inside one of them returns at once.
// - Every time-out is measured on the process clock, right across its wrap.
// - A socket is deleted only here (or by itself, see tcp_client_socket.h): a closed one in the
//   cycle after its close, a blocked one (its send queue without room for more than
//   kBlockedLinkMs) at once with trace 481. Either way the worksheet's retry pass connects
//   it again.
// - A worksheet's connection record keeps its place for the task's life: a socket holds it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/least_form_tasks.h"
#include "platform/corelib/corelib_queues.h"
#include "tcp/tcp_client_socket.h"
#include "tcp/tcp_wire_settings.h"
#include "util/tag_address_key.h"

namespace zorvik {

// Task messages of the client (wParam: the worksheet).
inline constexpr std::uint32_t UM_TCPC_TAG_CHANGED = 1024;
inline constexpr std::uint32_t UM_TCPC_ADDRESS_CHANGED = 1026;
inline constexpr std::uint32_t UM_TCPC_DISABLE_CHANGED = 1027;

inline constexpr std::uint32_t kConnectPendingLimitMs = 60001;
inline constexpr std::uint32_t kBlockedLinkMs = 60000;
inline constexpr std::uint32_t kClientBusyMessageBudgetMs = 500;
inline constexpr int kClientBusyMessageCount = 10000;

struct TcpClientSettings {
  int cycleSlice = 200;                    // core ini [TimeSlice] TCPClient
  std::uint32_t keepAliveTimeClient = 60000;
  bool setQualityToBadOnError = false;
  bool enableDebug = false;
  std::uint32_t sendPeriod = 100;          // read at Start
  std::uint32_t connectRetryTimeout = 30;  // s, read at Start
  TcpWireSettings wire;
};

// The constructor's settings (project and core ini).
TcpClientSettings ReadTcpClientSettings();

class CTCPClientTask : public CTCPClientTaskBase {
 public:
  // The task-manager factory: the task of the process.
  static std::unique_ptr<CTCPClientTaskBase> Make();

  CTCPClientTask();
  ~CTCPClientTask() override;

  bool StartTask(bool ownThread) override;
  bool OnThreadStart() override;
  void OnThreadEnd() override;
  void TaskMain() override;
  std::intptr_t TaskProc(std::intptr_t window, std::uint32_t messageId, std::uint16_t wParam, std::intptr_t lParam,
                         std::uint32_t extra) override;
  std::intptr_t TaskProc(std::intptr_t window, std::uint32_t messageId, std::uint16_t wParam,
                         std::intptr_t lParam) override;
  void InitSheet(int sheet) override;
  void ExitSheet(int sheet) override;
  void Finish() override;

  // A socket for the worksheet when it has none, and its connect unless it is disabled.
  void ConnectSheet(int sheet);

  // For the sockets.
  const TcpClientSettings& Settings() const { return m_settings; }
  const TcpWireSettings& WireSettings() const { return m_settings.wire; }
  // The socket is deleted in the next cycle.
  void ListClosed(CTCPClientSocket* socket);
  // A socket being deleted leaves the list of closed ones.
  void ForgetSocket(CTCPClientSocket* socket);
  // Who writes a worksheet's values: the task id, the worksheet number in the high word.
  std::int32_t WriterId(int sheet) const;

  // Tests look at these on the task thread.
  int ConnectionCount() const { return static_cast<int>(m_connections.size()); }
  TCPClientConnection& Connection(int sheet) { return *m_connections[static_cast<std::size_t>(sheet)]; }
  std::size_t ClosedSocketCount() const { return m_closedSockets.size(); }
  std::uint32_t CycleMessageBudget() const { return m_cycleMessageBudget; }

 private:
  struct ArmedEvent {
    TagAddressKey key;
    TaskMessage message;
  };
  std::intptr_t MainWindow() const;
  std::u16string HeaderText(int sheet, int field) const;
  void GrowConnections(int count);
  // The disable expression's value; its tags are armed when `arm`.
  bool EvaluateDisabled(int sheet, bool arm);
  void EvaluateServerAddress(int sheet);
  void ArmServerAddress(int sheet);
  void DeleteSocket(int sheet);
  void RunMessages();
  void RetryConnections();
  void DeleteClosedSockets();
  void PollSockets();
  void PollLinkedSocket(CTCPClientSocket& socket);

  TcpClientSettings m_settings;
  std::uint32_t m_lastRetryCheck = 0;
  std::uint32_t m_lastSend = 0;
  bool m_busy = false;
  std::vector<std::unique_ptr<TCPClientConnection>> m_connections;
  std::vector<std::vector<ArmedEvent>> m_armedEvents;
  std::vector<CTCPClientSocket*> m_closedSockets;
  std::uint32_t m_cycleMessageBudget = 0;
};

void InstallTcpClientTask();

}  // namespace zorvik
