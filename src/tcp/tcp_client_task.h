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
// - Local changes wait in one queue that holds at most one entry per item and field, so it is
//   bounded by the worksheets' items; a change sends the value current at sending time.
// - Text updates wait for the cycle in a queue of at most kMaxReceivedValues; a value that
//   finds it full is dropped, counted and logged once per burst.
// - A change the task wrote itself (a value received from a server) is not sent back.
#pragma once

#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <unordered_map>
#include <span>
#include <string>
#include <vector>

#include "core/task_factories.h"
#include "platform/corelib/corelib_queues.h"
#include "tcp/tcp_client_sheet.h"
#include "tcp/tcp_client_socket.h"
#include "tcp/tcp_wire_settings.h"
#include "util/byte_buffer.h"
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
inline constexpr std::size_t kMaxReceivedValues = 100000;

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

  // The worksheet's rows (empty for an unknown worksheet).
  std::vector<TCPClientRow>& SheetRows(int sheet);
  // Header field 5: the worksheet only receives.
  bool ReceiveOnly(int sheet) const;
  // After the link answer: the field list and the add-tags requests, or the group registration.
  void SendFieldList(CTCPClientSocket& socket);
  void SendAddTags(CTCPClientSocket& socket);
  // The group release of a request-mode worksheet with rows.
  void SendGroupRelease(CTCPClientSocket& socket);
  // A text update waits for the cycle.
  void QueueReceivedValue(int sheet, std::u16string_view name, std::u16string_view value);
  // The socket's values (all with null), within the cycle's budget unless `noLimit`.
  void ApplyReceivedValues(const CTCPClientSocket* socket, bool noLimit);
  void DiscardQueuedChanges(const CTCPClientSocket& socket);
  void SendPendingWrites();
  void PushAllValues();
  // The remote name of an item for the socket; empty when it does not travel.
  std::u16string RemoteName(const CTCPClientSocket& socket, const TCPClientTagItem& item);
  void ApplyRequestAnswer(int sheet, int status, int row, std::u16string_view value);

  // Tests look at these on the task thread.
  std::size_t QueuedChangeCount() const { return m_changeQueue.size(); }
  std::size_t ReceivedValueCount() const { return m_receivedValues.size(); }
  std::uint64_t DroppedReceivedValues() const { return m_droppedReceivedValues; }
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
  void SetUpSheetRows(int sheet);
  void FreeSheetRows(int sheet);
  TaskMessage ChangeMessage(int sheet, const TCPClientTagItem& item) const;
  void OnTagChanged(int sheet, TCPClientTagItem* item, std::uint32_t field, std::intptr_t source);
  // One frame of queued changes for the first ready socket found in the queue.
  void SendBatch(std::uint32_t budgetStart, std::uint32_t budget, std::size_t total);
  bool AppendWrite(CTCPClientSocket& socket, const TCPClientTagItem& item, std::u16string& text, CByteBuffer& buffer);

  struct ChangeKeyHash {
    std::size_t operator()(const TCPClientTagItem& item) const;
  };
  struct ChangeKeyEqual {
    bool operator()(const TCPClientTagItem& a, const TCPClientTagItem& b) const;
  };
  struct ReceivedValue {
    int sheet = 0;
    std::u16string name;
    std::u16string value;
  };

  TcpClientSettings m_settings;
  std::uint32_t m_lastRetryCheck = 0;
  std::uint32_t m_lastSend = 0;
  bool m_busy = false;
  std::vector<std::unique_ptr<TCPClientConnection>> m_connections;
  std::vector<std::vector<ArmedEvent>> m_armedEvents;
  std::vector<CTCPClientSocket*> m_closedSockets;
  std::uint32_t m_cycleMessageBudget = 0;
  std::vector<std::vector<TCPClientRow>> m_sheetRows;
  std::vector<TCPClientRow> m_noRows;  // what an unknown worksheet has
  std::list<TCPClientTagItem> m_changeQueue;
  std::unordered_map<TCPClientTagItem, std::list<TCPClientTagItem>::iterator, ChangeKeyHash, ChangeKeyEqual>
      m_queuedChanges;
  std::deque<ReceivedValue> m_receivedValues;
  std::uint64_t m_droppedReceivedValues = 0;
  bool m_dropBurst = false;
  bool m_pushDone = false;
};

void InstallTcpClientTask();

}  // namespace zorvik
