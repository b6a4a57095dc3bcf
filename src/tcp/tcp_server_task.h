// The TCP server task: its settings, its cycle on the task thread (waiting for client frames,
// task messages, retiring closed clients, reading the clients, one socket notification), its
// listening socket and worker pool, and its orderly finish.
//
// Lock order (outermost first), the one order of every path of the server:
//   close lock -> server lock -> a client's job lock -> the worker pool's queue lock;
//   each object pool's lock and the count of handed jobs' lock are taken last and alone.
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
// - The wait phase sleeps on the scanned clients' sockets, not on a tick: a frame goes to a
//   worker as soon as its bytes arrive, and an idle server sleeps out its Period.
// - Jobs (server_jobs.h) wait in one pending list, at most one of each kind per client, and
//   are handed to the workers in list order, only for clients with no job running: one
//   client's work is strictly sequential, different clients run in parallel.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/task_factories.h"
#include "core/thread_pool.h"
#include "platform/corelib/corelib_queues.h"
#include "platform/net/socket_wait.h"
#include "tcp/client_counts.h"
#include "tcp/pending_text_write.h"
#include "tcp/server_jobs.h"
#include "tcp/tag_update_fan_out.h"
#include "tcp/tcp_services.h"
#include "tcp/tcp_wire_settings.h"
#include "util/object_pool.h"
#include "util/tag_address_key.h"

namespace zorvik {

class CClientSocket;
struct CClientExpression;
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
// Socket notifications handled at the end of a cycle at most.
inline constexpr int kNotificationsPerCycle = 256;
inline constexpr int kBusyMessageCount = 10000;
inline constexpr std::uint32_t kBusyMessageBudgetMs = 500;
inline constexpr int kMaxUpdateTags = 64;
inline constexpr int kBusyTextWriteCount = 1000;
inline constexpr std::uint32_t kBusyTextWriteBudgetMs = 500;
// Reading of the clients pauses while this many text writes wait.
inline constexpr int kReadingPauseTextWrites = 1024;

struct TcpServerSettings {
  int messageBudgetMs = 200;        // core ini [TimeSlice] TCPServer
  int prioritizeFirstViewer = 1;    // [Options] PrioritizeFirstViewer
  std::uint32_t keepAliveTimeServer = 600000;
  bool writeForce = true;           // [TCP] WriteForceEnabled equals 1
  bool debug = false;               // [TCP] EnableDebug is "TRUE"
  int maxReceivedMessageProcessing = 16;
  int maxTagsBySend = 100;
  int maxClientExpressions = 4096;  // [TCP] MaxClientExpressions: the '3' texts a client keeps
  // [TCP] MaxClientMegabytes and MaxAllClientsMegabytes: what the server keeps for one client
  // (cursor rows, trend sources and pens, a frame still arriving) and for all (client_memory.h).
  int maxClientMegabytes = 64;
  int maxAllClientsMegabytes = 512;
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
  // The alarm-control lists of every client whose alarm flag is set get the bit (2: the
  // alarm database changed, 1: the event database).
  void FlagAlarmControlLists(std::uint32_t bit);
  // The wait phase's scan: resumes the reading of the screen and RPC clients, with
  // PrioritizeFirstViewer of the first one only; true when one has frames waiting.
  bool PollScreenClients();

  // For the clients.
  const TcpServerSettings& Settings() const { return m_settings; }
  ClientCounts& Counts() { return m_counts; }
  CListenSocket* ListenSocket() const { return m_listenSocket.get(); }
  // Under the server lock: the frame goes into the client's waiting receive job; the frames
  // it then holds, or -1 (nothing queued) when the frame passes the memory bounds of the
  // client the thread works for (util/client_memory.h).
  int QueueFrame(CClientSocket& client, std::span<const std::uint8_t> frame, std::uint16_t counter);
  // The frames of the client's waiting receive job.
  int QueuedFrames(const CClientSocket& client);
  // True while the client's received frames wait for a worker or run on one.
  bool HasReceivedFrames(CClientSocket& client);
  // Under the close lock.
  void ListToClose(CClientSocket* client);
  // The task thread forgets a retired client: its updates, its place in the to-close list.
  void ForgetClient(CClientSocket* client);
  // A closing client's subscriptions are unregistered and its waiting changes dropped; with
  // `later` they only leave the client now and are given back by the dead-socket purge.
  void ForgetClientTags(CClientSocket& client, bool later = false);
  // Task thread: gives back what ForgetClientTags left for later until the tick passes
  // `deadline` (none: all); true when nothing is left.
  bool ReleaseClientTags(CClientSocket& client, std::optional<std::uint32_t> deadline);
  // True when the pointer is a client of the listening socket (task thread).
  bool IsListedClient(const CClientSocket* client) const;
  TagUpdateFanOut& FanOut() { return *m_fanOut; }
  // The writes of protocol-1 clients, waiting for the task thread.
  PendingTextWrites& TextWrites() { return m_textWrites; }
  // Task thread: writes the waiting text writes, only the client's when given, within the
  // budget (none when negative).
  void RunPendingTextWrites(const CClientSocket* client, int budgetMs);
  // Sends the client's waiting changes at once in the calling job, at most once per
  // [Period] TCPServer ms (grid and trend replies send pending values first).
  void RunTagUpdateJobNow(CClientSocket& client);

  // Arms or disarms UM_TCP_EXPRESSION_CHANGED for a tag that a kept expression reads;
  // disarming also takes the entry out of the changed list. Only armed entries join it, so
  // a change message taken just before a disarm cannot bring a freed entry back.
  void SetExpressionEvent(const TagAddressKey& key, const CClientExpression& entry, bool on);
  void ForgetChangedExpression(const CClientExpression* entry);
  // The kept expressions whose tags changed, each once. Nothing reads them further: a client
  // asks again with '3'.
  bool IsChangedExpression(const CClientExpression* entry) const;

  // Ends the cycle's wait for client frames: work was queued for this cycle (any thread).
  void SetWorkPending() {
    m_workPending.store(true);
    m_frameWait.Wake();
  }
  // Hands the waiting jobs whose clients are free to the workers (any thread): the task's cycle,
  // and a worker whose job ended, so that a client's next frames do not wait for a cycle.
  void DispatchJobs();
  // A job is handed to the workers; it ended or was given back unrun: its last touch of the
  // server. The stop waits for every handed job to end.
  void JobHanded();
  void JobEnded();

  // The client's tag-update job, unless one waits. True when one waits now.
  bool QueueTagUpdateJob(CClientSocket& client);
  // The frame number joins the client's waiting acknowledgement job, which goes right
  // before the client's waiting tag-update job when it is new; `deferred`: a new job waits
  // kDeferredJobRetryMs before it runs (its client took no bytes).
  void QueueWriteAcknowledgement(CClientSocket& client, std::uint16_t counter, bool deferred = false);
  // Every waiting job of the client is released unrun (its connection is being destroyed);
  // with `keepReceived`, all but the one that holds its received frames.
  void CancelClientJobs(CClientSocket* client, bool keepReceived = false);
  // A closed client no job runs for, and whose received frames wait for no worker, has its
  // waiting jobs released unrun, and true comes back:
  // no worker can reach it any more, so it may be deleted. Checked and released under the
  // server lock, which the dispatch takes too: a job waiting while its client's last one ends
  // cannot be handed to a worker in between.
  bool ReleaseIdleClient(CClientSocket& client);
  // The kinds of the waiting jobs in list order, of one client or of all (null).
  std::vector<JobKind> PendingJobKinds(const CClientSocket* client) const;

  // The handlers of the commands and jobs: the installed ones, as the server was built.
  TcpServiceTable& Services() { return m_services; }
  const TcpServiceTable& Services() const { return m_services; }
  struct Pools {
    CObjectPool<CReceivedMessage> messages;
    CObjectPool<CReceiveJob> receiveJobs;
    CObjectPool<CTagUpdateJob> updateJobs;
    CObjectPool<CPeriodicClientJob> periodicJobs;
    CObjectPool<CWriteAckEntry> ackEntries;
    CObjectPool<CWriteAckJob> ackJobs;
  };
  Pools& JobPools() { return m_pools; }
  // Where the start failure and the viewer request go (the main window unless replaced).
  using ManageTaskRequest = std::function<void(std::uintptr_t wParam, std::u16string_view task)>;
  void SetManageTaskRequest(ManageTaskRequest request) { m_manageTask = std::move(request); }

  // Tests and the soak look at these on the task thread.
  std::size_t ClientCount() const;
  std::size_t DeadSocketCount() const;
  std::size_t QueuedUpdateCount() const;
  std::uint32_t CycleMessageBudget() const { return m_cycleMessageBudget; }
  std::uint32_t CycleTextWriteBudget() const { return m_cycleTextWriteBudget; }

 private:
  void ArmEvents(bool on);
  // The wait phase: the scanned clients are read as their bytes arrive and their frames
  // handed to the workers at once, until the Period passes or work is queued for the cycle.
  void WaitForClientFrames();
  // The Period, cut short where the clients' flush falls due sooner: a change then waits for
  // it no longer than SendPeriod. A SendPeriod shorter than the Period keeps the Period.
  std::uint32_t FrameWaitBudget() const;
  template <typename Visit>
  void ForEachScannedClient(Visit&& visit);
  // The sockets of the scanned clients whose reading can go on now: neither paused nor
  // closing.
  std::span<const int> WatchedClientHandles();
  // The wait phase's admission: connections that wait are accepted and the clients still
  // greeting or negotiating read.
  void AdmitClients();
  // Stops the worker pool and waits for every job it was handed, however long: a worker the
  // pool gave up on still uses the server and its clients.
  void StopWorkers();
  void RequestManageTask(std::uintptr_t wParam, std::u16string_view task);
  bool CreateListeningSocket();
  // One warning when the server listens beyond this machine and clients there may write.
  void WarnWhenOthersMayWrite() const;
  // Writes the waiting text writes; the message budget of the cycle.
  std::uint32_t RunTextWrites();
  void RunMessages(std::uint32_t budget);
  void RetireClosedSockets();
  void ResumeClients();
  void QueuePeriodicJobs();
  // The pending list (server lock): at the tail, or right before `before`.
  void AddPendingJob(CServerJob* job, CServerJob* before = nullptr);
  void RemovePendingJob(CServerJob* job);
  void QueueTagsAdded(std::intptr_t lParam);
  void NoteChangedExpression(const CClientExpression* entry);
  void FlushUpdateQueues();
  CClientSocket* ListedClient(std::intptr_t lParam) const;
  void EmptyUpdateQueues();
  template <typename Work>
  void Guarded(const char16_t* text, Work&& work);

  TcpServerSettings m_settings;
  // Before the pool: its workers wake the task thread through it.
  SocketWait m_frameWait;
  std::vector<int> m_watchedHandles;  // task thread
  std::vector<pollfd> m_admissionPoll;  // task thread
  std::vector<CClientSocket*> m_admissionClients;  // task thread
  CMyThreadPool m_workerPool;
  bool m_workerPoolCreated = false;
  // The jobs handed to the workers that have not ended (m_jobsLock).
  std::mutex m_jobsLock;
  std::condition_variable m_jobsEnded;
  int m_handedJobs = 0;
  std::unique_ptr<CListenSocket> m_listenSocket;
  ClientCounts m_counts;
  std::recursive_mutex m_closeLock;
  std::vector<CClientSocket*> m_toClose;  // close lock
  mutable std::recursive_mutex m_serverLock;
  Pools m_pools;
  CServerJob* m_pendingHead = nullptr;  // server lock
  CServerJob* m_pendingTail = nullptr;  // server lock
  bool m_dispatching = false;           // server lock
  std::uint32_t m_lastPeriodicTick = 0;
  bool m_periodicPassed = false;
  std::atomic<bool> m_workPending{false};
  std::unique_ptr<TagUpdateFanOut> m_fanOut;
  mutable std::mutex m_expressionLock;
  // Per entry, the tags armed for it; an entry is listed as changed only while armed.
  std::map<const CClientExpression*, int> m_armedExpressions;
  std::vector<const CClientExpression*> m_changedExpressions;
  std::uint32_t m_lastSendTick = 0;
  std::atomic<std::uint32_t> m_lastImmediateUpdateTick{0};
  std::uint32_t m_cycleMessageBudget = 0;
  std::uint32_t m_cycleTextWriteBudget = 0;
  PendingTextWrites m_textWrites;
  std::vector<TaskMessage> m_armedEvents;
  std::vector<TagAddressKey> m_armedKeys;
  TcpServiceTable m_services;
  ManageTaskRequest m_manageTask;
};

void InstallTcpServerTask();

}  // namespace zorvik
