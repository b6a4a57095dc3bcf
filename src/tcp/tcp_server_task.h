// The TCP server task: its settings, its cycle on the task thread (waiting for client frames,
// task messages, retiring closed clients, reading the clients, one socket notification), its
// listening socket and worker pool, and its orderly finish.
//
// Lock order (outermost first), the one order of every path of the server:
//   close lock -> server lock -> a client's job lock -> the worker pool's queue lock;
//   each object pool's lock is taken last and alone.
// Retiring a closed socket can delete it, and its destructor takes the server lock: so the
// close lock comes first.
//
// Contract:
// - Sockets are created, read, retired and deleted on the task thread only; the client list
//   and the dead-socket list are the task thread's. Workers and other threads reach a client
//   only through a job, and OnClose only lists it (client_socket.h).
// - A message's lParam that names a client (1029) is looked up by value in the client list
//   first; a pointer that is not listed is never dereferenced.
// - Every time-out is measured on the process clock, right across its wrap.
// - Frames are queued in pooled received-message records; nothing grows without bound: a
//   client's reading pauses at MaxReceivedMessageProcessing frames.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "core/least_form_tasks.h"
#include "core/thread_pool.h"
#include "platform/corelib/corelib_queues.h"
#include "tcp/client_counts.h"
#include "tcp/received_frames.h"
#include "tcp/tcp_wire_settings.h"
#include "util/object_pool.h"
#include "util/tag_address_key.h"

namespace zorvik {

class CClientSocket;
class CListenSocket;

// Task messages of the server.
inline constexpr std::uint32_t UM_TCP_TAG_CHANGED = 1024;
inline constexpr std::uint32_t UM_TCP_EXPRESSION_CHANGED = 1025;
inline constexpr std::uint32_t UM_TCP_ALARM_DB_UPDATE = 1026;
inline constexpr std::uint32_t UM_TCP_EVENT_DB_UPDATE = 1027;
inline constexpr std::uint32_t UM_TCP_TREND_REFRESH = 1028;
inline constexpr std::uint32_t UM_TCP_TAGS_ADDED = 1029;
inline constexpr std::uint32_t UM_TCP_ACCEPT = 1030;

inline constexpr int kMaxDeadSockets = 32;
inline constexpr int kBusyMessageCount = 10000;
inline constexpr std::uint32_t kBusyMessageBudgetMs = 500;
inline constexpr int kMaxUpdateTags = 64;

struct TcpServerSettings {
  int messageBudgetMs = 200;        // core ini [TimeSlice] TCPServer
  int prioritizeFirstViewer = 1;    // [Options] PrioritizeFirstViewer
  std::uint32_t keepAliveTimeServer = 600000;
  bool writeForce = true;           // [TCP] WriteForceEnabled equals 1
  bool debug = false;               // [TCP] EnableDebug is "TRUE"
  int maxReceivedMessageProcessing = 16;
  int maxTagsBySend = 100;
  int waitBudgetMs = 20;            // core ini [Period] TCPServer, read at Start
  std::uint32_t sendPeriod = 100;   // read at Start
  int threadPoolSize = 8;           // read at OnThreadStart
  int port = 1234;
  // [TCP] BindAddress: the dotted address to listen on; empty for every interface.
  std::u16string bindAddress;
  TcpWireSettings wire;
};

// The constructor's settings (project and core ini).
TcpServerSettings ReadTcpServerSettings();

class CTCPServerTask : public CTCPServerTaskBase {
 public:
  // The task-manager factory: the task of the process.
  static std::unique_ptr<CTCPServerTaskBase> Make();

  CTCPServerTask();
  ~CTCPServerTask() override;

  bool StartTask(bool ownThread) override;
  bool OnThreadStart() override;
  void OnThreadEnd() override;
  void TaskMain() override;
  std::intptr_t TaskProc(std::intptr_t window, std::uint32_t messageId, std::uint16_t wParam, std::intptr_t lParam,
                         std::uint32_t extra) override;
  std::intptr_t TaskProc(std::intptr_t window, std::uint32_t messageId, std::uint16_t wParam,
                         std::intptr_t lParam) override;
  void Finish() override;

  void DropRemoteClients();
  // The wait phase's scan: resumes the reading of the screen and RPC clients; true as soon as
  // one has frames waiting. With PrioritizeFirstViewer it ends at the first client without.
  bool ResumeScan();

  // For the clients.
  const TcpServerSettings& Settings() const { return m_settings; }
  ClientCounts& Counts() { return m_counts; }
  CListenSocket* ListenSocket() const { return m_listenSocket.get(); }
  // Under the server lock: the frame goes into the client's receive job; the frames it then holds.
  int QueueFrame(CClientSocket& client, std::span<const std::uint8_t> frame, std::uint16_t counter);
  int QueuedFrames(const CClientSocket& client);
  // Under the close lock.
  void ListToClose(CClientSocket* client);
  // The task thread forgets a retired client: its updates, its place in the to-close list.
  void ForgetClient(CClientSocket* client);
  // A client being deleted: its receive job and frames go back to their pools.
  void ReleaseClientFrames(CClientSocket* client);

  // What runs a queued frame on a worker (the command dispatcher installs itself here); by
  // default a frame is dropped and the first of each client logged.
  using FrameHandler = std::function<void(CClientSocket& client, CReceivedMessage& message)>;
  void SetFrameHandler(FrameHandler handler) { m_frameHandler = std::move(handler); }
  // Where the start failure and the viewer request go (the main window unless replaced).
  using ManageTaskRequest = std::function<void(std::uintptr_t wParam, std::u16string_view task)>;
  void SetManageTaskRequest(ManageTaskRequest request) { m_manageTask = std::move(request); }

  // The next frame of a client that a worker runs, or null; the worker gives it back.
  CReceivedMessage* TakeQueuedFrame(CClientSocket& client);
  void ReleaseFrame(CReceivedMessage* message);

  // Tests and the soak look at these on the task thread.
  std::size_t ClientCount() const;
  std::size_t DeadSocketCount() const;
  std::size_t QueuedUpdateCount() const;
  std::uint32_t CycleMessageBudget() const { return m_cycleMessageBudget; }

 private:
  // A client's receive job on a worker: its queued frames in order, then the client is free.
  class CReceiveJobRunner final : public CMyThreadPoolJob {
   public:
    CReceiveJobRunner() : CMyThreadPoolJob(nullptr, 1) {}
    void Set(CTCPServerTask* server, CClientSocket* client);
    void DoWork(std::int32_t workerIndex) override;
    void Release() override;

   private:
    void End();
    CTCPServerTask* m_server = nullptr;
  };
  struct PendingUpdate {
    CClientSocket* client = nullptr;
    std::uint32_t flags = 0;
  };

  void ArmEvents(bool on);
  void RequestManageTask(std::uintptr_t wParam, std::u16string_view task);
  bool CreateListeningSocket();
  void RunMessages();
  void RetireClosedSockets();
  void ResumeClients();
  void DispatchReceiveJobs();
  void RunReceiveJob(CClientSocket& client);
  void QueueTagsAdded(std::intptr_t lParam);
  CClientSocket* ListedClient(std::intptr_t lParam) const;
  void EmptyUpdateQueues();
  template <typename Work>
  void Guarded(const char16_t* text, Work&& work);

  TcpServerSettings m_settings;
  CMyThreadPool m_workerPool;
  bool m_workerPoolCreated = false;
  std::unique_ptr<CListenSocket> m_listenSocket;
  ClientCounts m_counts;
  std::recursive_mutex m_closeLock;
  std::vector<CClientSocket*> m_toClose;  // close lock
  mutable std::recursive_mutex m_serverLock;
  CObjectPool<CReceivedMessage> m_messagePool;
  CObjectPool<CReceiveJob> m_receiveJobPool;
  CObjectPool<CReceiveJobRunner> m_runnerPool;
  std::vector<CReceiveJob*> m_receiveJobs;  // server lock
  bool m_workPending = false;
  std::deque<PendingUpdate> m_normalUpdates;
  std::deque<PendingUpdate> m_priorityUpdates;
  std::uint32_t m_lastSendTick = 0;
  std::uint32_t m_cycleMessageBudget = 0;
  std::vector<TaskMessage> m_armedEvents;
  std::vector<TagAddressKey> m_armedKeys;
  FrameHandler m_frameHandler;
  ManageTaskRequest m_manageTask;
};

void InstallTcpServerTask();

}  // namespace zorvik
