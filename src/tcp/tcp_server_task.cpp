/*
 * Runs a TCP server as a task thread that reads client frames, turns them into jobs for a pool of
 * workers and sends changed tag values back. TaskMain is one cycle: it waits for frames, runs text
 * writes and queued messages, retires closed sockets, flushes updates, and queues and dispatches
 * jobs. Jobs wait in one linked list and in a slot per client and kind; m_serverLock guards both,
 * and workers may dispatch from it too. It must be a recursive lock, because some methods call
 * others that take it again. Closing clients and armed expressions have locks of their own.
 * Stopping goes workers first, then sockets, then queues.
 */
#include "tcp/tcp_server_task.h"

#include <poll.h>

#include <algorithm>
#include <array>
#include <unordered_set>
#include <utility>

#include "core/exception_record.h"
#include "core/main_frame.h"
#include "datasources/gateway_bindings.h"
#include "core/message_parameters.h"
#include "core/resource_strings.h"
#include "core/zorvik_app.h"
#include "platform/corelib/corelib.h"
#include "platform/corelib/corelib_queue_batch.h"
#include "platform/corelib/corelib_remote.h"
#include "platform/corelib/corelib_settings.h"
#include "platform/net/socket_errors.h"
#include "platform/win/clock.h"
#include "platform/win/thread.h"
#include "platform/win/window.h"
#include "tcp/client_socket.h"
#include "tcp/expression_commands.h"
#include "tcp/listen_socket.h"
#include "tcp/local_address.h"
#include "tcp/tag_subscriptions.h"
#include "tcp/tag_writes.h"
#include "tcp/tcp_trace.h"
#include "tcp/text_tag_commands.h"
#include "util/client_memory.h"
#include "util/diagnostic_log.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

constexpr char16_t kTaskName[] = u"TCPServer";
constexpr char16_t kManagerName[] = u"TCPSERVER";
constexpr std::uint32_t kTraceFinishing = 123;
constexpr std::uint32_t kTraceCannotCreate = 443;
constexpr std::uint32_t kTraceCannotListen = 444;
constexpr std::uint32_t kTraceStarted = 445;
constexpr std::uint32_t kTraceFinished = 446;
// A second message id for a tag change: TaskProc sends it down the same path as
// UM_TCP_TAG_CHANGED, but passes true as the forced argument.
constexpr std::uint32_t kForcedTagChange = 0x80000400;
constexpr const char16_t* kGuardTextWrites = u"TCPServer::Exception::TaskMain::1";
constexpr const char16_t* kGuardMessage = u"TCPServer::Exception::TaskMain::2";
constexpr const char16_t* kGuardClient = u"TCPServer::Exception::TaskMain::4";
constexpr std::uint32_t kPeriodicJobIntervalMs = 1000;
// The two database flags are separate bits, 2 and 1, and FlagAlarmControlLists passes one of them
// to each client's state.
constexpr std::uint32_t kAlarmDatabaseChanged = 2;
constexpr std::uint32_t kEventDatabaseChanged = 1;
// The most messages taken from the queue at one go; RunMessages looks at its time budget between
// such batches, not inside them.
constexpr std::size_t kMessageBatch = 64;

}  // namespace

// Collects the settings that are fixed once the task object is built. The port, bind address and
// pool size are read in OnThreadStart instead, and the wait budget and send period in StartTask.
// The three client limits fall back to the values the settings structure starts with.
TcpServerSettings ReadTcpServerSettings() {
  TcpServerSettings settings;
  settings.messageBudgetMs = APCorvaneGetInt(u"TimeSlice", kTaskName, 200);
  settings.prioritizeFirstViewer = APGetInt(u"Options", u"PrioritizeFirstViewer", 1);
  settings.keepAliveTimeServer = static_cast<std::uint32_t>(APGetInt(u"TCP", u"KeepAliveTimeServer", 600000));
  // Just the value 1 turns this on; 2 or -1 counts as off.
  settings.writeForce = APGetInt(u"TCP", u"WriteForceEnabled", 1) == 1;
  // The text TRUE in upper or lower case turns this on, while "1" or "yes" leaves it off. The
  // value is cut to 255 characters before the comparison.
  settings.debug = EqualsNoCase(APGetStr(u"TCP", u"EnableDebug", u"FALSE").substr(0, 255), u"TRUE");
  settings.maxReceivedMessageProcessing = APGetInt(u"TCP", u"MaxReceivedMessageProcessing", 16);
  settings.maxTagsBySend = APGetInt(u"TCP", u"MaxTagsBySend", 100);
  settings.maxClientExpressions = APGetInt(u"TCP", u"MaxClientExpressions", settings.maxClientExpressions);
  settings.maxClientMegabytes = APGetInt(u"TCP", u"MaxClientMegabytes", settings.maxClientMegabytes);
  settings.maxAllClientsMegabytes = APGetInt(u"TCP", u"MaxAllClientsMegabytes", settings.maxAllClientsMegabytes);
  settings.wire = ReadTcpWireSettings();
  return settings;
}

std::unique_ptr<CTCPServerTaskBase> CTCPServerTask::Make() { return std::make_unique<CTCPServerTask>(); }

// The services are installed before the factory is set, so that a task the factory builds finds
// them when its constructor asks for InstalledTcpServices.
void InstallTcpServerTask() {
  InstallTagSubscriptionServices(InstalledTcpServices());
  InstallTagWriteServices(InstalledTcpServices());
  InstallTextTagServices(InstalledTcpServices());
  InstallExpressionCommandServices(InstalledTcpServices());
  SetTcpServerTaskFactory(&CTCPServerTask::Make);
}

CTCPServerTask::CTCPServerTask() : m_settings(ReadTcpServerSettings()), m_services(InstalledTcpServices()) {
  constexpr std::size_t kMegabyte = std::size_t{1} << 20;
  // Each bound is at least one megabyte, so a setting of 0 or below gives 1048576 bytes rather
  // than refusing all memory. The cast to size_t comes before the multiplication: 4096 megabytes
  // are 4294967296 bytes, which a 32-bit int cannot hold.
  SetClientMemoryBounds(static_cast<std::size_t>(std::max(m_settings.maxClientMegabytes, 1)) * kMegabyte,
                        static_cast<std::size_t>(std::max(m_settings.maxAllClientsMegabytes, 1)) * kMegabyte);
  m_name = kTaskName;
  m_fanOut = std::make_unique<TagUpdateFanOut>(*this);
  CVSetTCPServer(APGetInt(u"StartupTasks", u"AllowTCPServerRemote", 1));
}

// The workers go first, since their jobs point at clients. The listening socket goes while
// m_fanOut still exists, because a client that is deleted calls ForgetClient, which uses it.
CTCPServerTask::~CTCPServerTask() {
  StopWorkers();
  m_listenSocket.reset();
  EmptyUpdateQueues();
}

// Runs one piece of work so that a failure in it need not end the cycle. An exception that
// RecordCaughtException accepts is swallowed here and any other is thrown on. Results the work
// writes to captured variables keep their earlier value when it throws, so callers set a sensible
// default first.
template <typename Work>
void CTCPServerTask::Guarded(const char16_t* text, Work&& work) {
  try {
    work();
  } catch (...) {
    if (!RecordCaughtException(text, kGuardBufferSize)) throw;
  }
}

bool CTCPServerTask::StartTask(bool ownThread) {
  m_settings.waitBudgetMs = APCorvaneGetInt(u"Period", kTaskName, 20);
  m_period = m_settings.waitBudgetMs;
  // Starts the interval that RunTagUpdateJobNow measures, so with the default Period of 20 an
  // immediate update asked for in the first 20 ms is skipped.
  m_lastImmediateUpdateTick = TickCount();
  if (ownThread && !CreateTaskThread()) return false;
  const bool registered = RegisterTask(static_cast<std::intptr_t>(CZorvikApp::MainWindowHandle()));
  // The thread sleeps 1 ms between cycles; the wait phase of each cycle uses the Period.
  m_period = 1;
  // The gateway library is loaded and its names looked up before the first client asks.
  ResolveGatewayBindings();
  // Events are armed after a successful registration, because the messages they post are addressed
  // with GetTaskId.
  if (!registered) return false;
  ArmEvents(true);
  m_settings.sendPeriod = static_cast<std::uint32_t>(APGetInt(u"TCP", u"SendPeriod", 100));
  TcpTrace(kTraceStarted);
  return true;
}

// Arms or disarms the tag events that post messages to this task. The message and key of each
// armed event are kept at the same index of two vectors, since disarming hands CVPrepareEvent the
// same pair again.
void CTCPServerTask::ArmEvents(bool on) {
  if (!on) {
    // The flag is not stored but worked out from the message id: 0 for UM_TCP_ACCEPT and 1 for the
    // database updates. It must match what the arming calls below pass.
    for (std::size_t i = 0; i < m_armedEvents.size(); ++i)
      CVPrepareEvent(0, m_armedKeys[i], m_armedEvents[i], m_armedEvents[i].messageId == UM_TCP_ACCEPT ? 0 : 1);
    m_armedEvents.clear();
    m_armedKeys.clear();
    return;
  }
  const auto arm = [this](const TagAddressKey& key, std::uint32_t id, std::uint16_t wParam, std::intptr_t lParam,
                          int priority, int flag) {
    TaskMessage message;
    CVMakeMessage(message, GetTaskId(), id, wParam, lParam, priority,
                  static_cast<std::intptr_t>(CZorvikApp::MainWindowHandle()));
    // An event that could not be armed is left out of both vectors, so the later disarm does not
    // touch it.
    if (CVPrepareEvent(1, key, message, flag) == 0) return;
    m_armedEvents.push_back(message);
    m_armedKeys.push_back(key);
  };
  TagAddressKey keys[kMaxUpdateTags];
  const auto self = reinterpret_cast<std::intptr_t>(this);
  // The clamp keeps the loop inside the array whatever count comes back: a negative one becomes 0
  // and a larger one stops at kMaxUpdateTags. The array is filled again for the event tags, which
  // is fine as the alarm keys have been copied by then.
  const int alarmTags = std::clamp(ALDBGetUpdateTags(keys, kMaxUpdateTags), 0, kMaxUpdateTags);
  for (int i = 0; i < alarmTags; ++i) arm(keys[i], UM_TCP_ALARM_DB_UPDATE, 1, self, kTcpMessagePriority, 1);
  const int eventTags = std::clamp(EVDBGetUpdateTags(keys, kMaxUpdateTags), 0, kMaxUpdateTags);
  for (int i = 0; i < eventTags; ++i) arm(keys[i], UM_TCP_EVENT_DB_UPDATE, 1, self, kTcpMessagePriority, 1);
  TagAddressKey second;
  // A change of this tag leads to OnAccept(0) through TaskProc, so accepting does not hang on
  // socket notifications alone. Without such a tag the event is simply not armed.
  if (DBGetVar(second, u"Second") != 0) arm(second, UM_TCP_ACCEPT, 0, 0, 1, 0);
}

// Asks for a task to be started or stopped, through the m_manageTask callback when there is one
// and otherwise by posting to the main window.
void CTCPServerTask::RequestManageTask(std::uintptr_t wParam, std::u16string_view task) {
  if (m_manageTask) {
    m_manageTask(wParam, task);
    return;
  }
  if (const auto window = Window::FromHandle(CZorvikApp::MainWindowHandle())) {
    // The text must outlive this call because the post is handled later, so ownership goes with
    // the message. When the post fails nobody will collect it, and TakeHandedText takes it back.
    const std::intptr_t handed = HandOverText(task);
    if (window->Post(UM_MAIN_MANAGE_TASK, wParam, handed)) return;
    TakeHandedText(handed);
  }
  LogLine(LogLevel::Error, FormatWide(u"TCPServer: no main window to ask for task %s", task));
}

bool CTCPServerTask::OnThreadStart() {
  if (!KTTaskExt::OnThreadStart()) return false;
  m_settings.threadPoolSize = APGetInt(u"TCP", u"ThreadPoolSize", 8);
  m_settings.port = APGetInt(u"TCP", u"Port", 1234);
  m_settings.bindAddress = APGetStr(u"TCP", u"BindAddress");
  // A pool size of 0 or less still gives one worker. The pool is created before the socket
  // listens, so the first client's jobs have somewhere to go.
  m_workerPoolCreated = m_workerPool.Create(std::max(m_settings.threadPoolSize, 1), &CVFreeThreadData) != 0;
  m_listenSocket = std::make_unique<CListenSocket>(*this);
  if (CreateListeningSocket()) return true;
  // The null pointer is what TaskMain and the client loops test to know that there is no server.
  // The pool is left to StopWorkers.
  m_listenSocket.reset();
  return false;
}

// Opens the port and starts listening. On either failure it logs the socket error and asks for the
// whole task to be stopped, then leaves the cleanup of the socket to OnThreadStart.
bool CTCPServerTask::CreateListeningSocket() {
  const auto port = static_cast<std::uint16_t>(m_settings.port);
  if (!m_listenSocket->Create(port, kAllSocketEvents, m_settings.bindAddress)) {
    LogLine(LogLevel::Error, FormatWide(LoadResourceString(kTraceCannotCreate), m_settings.port, WSAGetLastError()));
    RequestManageTask(kManageTaskStop, kManagerName);
    return false;
  }
  if (!m_listenSocket->Listen(kListenBacklog)) {
    LogLine(LogLevel::Error, FormatWide(LoadResourceString(kTraceCannotListen), m_settings.port, WSAGetLastError()));
    RequestManageTask(kManageTaskStop, kManagerName);
    return false;
  }
  TcpTraceText(u"TCPServer: listening on port %d (%s)", m_settings.port,
               m_settings.bindAddress.empty() ? std::u16string(u"every interface") : m_settings.bindAddress);
  WarnWhenOthersMayWrite();
  // The exchange clears the flag as it reads it, so the viewer is requested once even if the
  // listening socket is created again. It is requested after Listen has succeeded, when the viewer
  // can connect.
  if (CZorvikApp* app = CZorvikApp::Current(); app != nullptr && app->m_startViewer.exchange(false))
    RequestManageTask(kManageTaskStart, u"VIEWER");
  return true;
}

// Warns when three things hold together: the bind address is not a loopback one, remote clients
// are allowed, and the services say others may write. An empty bind address means every interface,
// so it does not count as loopback.
void CTCPServerTask::WarnWhenOthersMayWrite() const {
  const std::u16string_view bind = m_settings.bindAddress;
  const bool loopbackOnly = bind.starts_with(u"127.") || EqualsNoCase(bind, u"localhost") || bind == u"::1";
  if (loopbackOnly || APGetInt(u"StartupTasks", u"AllowTCPServerRemote", 1) == 0 || !m_services.OthersMayWrite())
    return;
  LogLine(LogLevel::Warning,
          FormatWide(u"TCPServer: port %d listens on %s and clients of other machines may write tags: [TCP] "
                     u"BindAddress=127.0.0.1 keeps the server to this machine, [TCP] RemoteWrite=1 keeps writes to it",
                     m_settings.port, bind.empty() ? std::u16string(u"every interface") : std::u16string(bind)));
}

// Workers stop before the sockets are deleted, as running jobs still use their clients.
void CTCPServerTask::OnThreadEnd() {
  StopWorkers();
  m_listenSocket.reset();
  KTTaskExt::OnThreadEnd();
}

// Ends the pool and returns once no handed job is left running. Both OnThreadEnd and the
// destructor call it; the second call finds the flag already cleared and returns.
void CTCPServerTask::StopWorkers() {
  bool created = false;
  {
    // Workers dispatch too: none may queue a job once the pool is going.
    std::lock_guard server(m_serverLock);
    created = std::exchange(m_workerPoolCreated, false);
  }
  if (!created) return;
  // Called without m_serverLock, because jobs that are still finishing may need that lock.
  m_workerPool.Destroy();
  int running = 0;
  {
    std::lock_guard jobs(m_jobsLock);
    running = m_handedJobs;
  }
  if (running == 0) return;
  // Logged without m_jobsLock, so jobs can end meanwhile; the wait below tests the count first and
  // returns at once if it has reached zero.
  LogLine(LogLevel::Warning, FormatWide(u"TCPServer: the stop waits for %d job(s) still running", running));
  std::unique_lock jobs(m_jobsLock);
  m_jobsEnded.wait(jobs, [&] { return m_handedJobs == 0; });
}

// Counts a job as handed over. Each call needs its JobEnded, or StopWorkers would wait for ever.
void CTCPServerTask::JobHanded() {
  std::lock_guard jobs(m_jobsLock);
  ++m_handedJobs;
}

void CTCPServerTask::JobEnded() {
  // Notified under the lock: the stop cannot see the count reach zero, and free the server,
  // before this is done with it.
  std::lock_guard jobs(m_jobsLock);
  if (--m_handedJobs == 0) m_jobsEnded.notify_all();
}

// The thread is stopped before the queues are emptied, since the cycle is what fills and runs
// them.
void CTCPServerTask::Finish() {
  TcpTrace(kTraceFinishing);
  StopThread(false);
  m_textWrites.Clear();
  EmptyUpdateQueues();
  // Disarmed before the registration ends, which would drop the records anyway.
  ArmEvents(false);
  FinishTask();
  TcpTrace(kTraceFinished);
}

void CTCPServerTask::EmptyUpdateQueues() { m_fanOut->Clear(); }

// --- The cycle ------------------------------------------------------------------------

void CTCPServerTask::TaskMain() {
  WaitForClientFrames();
  // Cleared before the work of this cycle is looked at. Work flagged from here on ends the next
  // wait at once; clearing it later could wipe out a flag set for something this cycle had already
  // passed.
  m_workPending = false;
  // The text writes run first, and what they return is the time left for messages.
  RunMessages(RunTextWrites());
  if (m_listenSocket == nullptr) {
    PumpOneMessage();
    return;
  }
  // Checked in each cycle, so turning remote access off also drops remote clients that are already
  // connected.
  if (CVIsTCPServerEnabled() == 0) DropRemoteClients();
  m_listenSocket->PurgeDeadSockets();
  RetireClosedSockets();
  m_fanOut->NoteTagListReload();
  FlushUpdateQueues();
  // Reading resumes when the backlog of text writes is below the limit, which keeps clients from
  // adding writes faster than they are run.
  if (m_textWrites.Count() < kReadingPauseTextWrites) ResumeClients();
  QueuePeriodicJobs();
  // Comes after the flush and the periodic checks so that jobs queued in this cycle can start in
  // it.
  DispatchJobs();
  // Every socket notification that waits: the sockets post no more while one waits, so one a
  // cycle left a burst of connections queued behind their own send notifications.
  for (int pumped = 0; pumped < kNotificationsPerCycle && PumpOneMessage(); ++pumped) {
  }
}

// Shortens the wait so that it ends when the next send is due. With a budget of 20 and a send
// period of 100, 30 ms after the last send gives min(20, 71) = 20, 95 ms gives 6, and 150 ms gives
// the minimum of 1. A send period below the budget does not shorten it.
std::uint32_t CTCPServerTask::FrameWaitBudget() const {
  const auto budget = static_cast<std::uint32_t>(std::max(m_settings.waitBudgetMs, 0));
  if (m_settings.sendPeriod < budget) return budget;
  const std::uint32_t since = TicksBetween(m_lastSendTick, TickCount());
  // The extra 1 matches FlushUpdateQueues, which sends when more than the period has passed, not
  // exactly the period.
  const std::uint32_t due = since <= m_settings.sendPeriod ? m_settings.sendPeriod + 1 - since : 0;
  return std::min(budget, std::max(due, 1u));
}

// Reads, dispatches and admits in a loop until other work is flagged or the budget is used up. The
// checks come after the reading, so clients are read once even with a budget of 0.
void CTCPServerTask::WaitForClientFrames() {
  const std::uint32_t start = TickCount();
  const std::uint32_t budget = FrameWaitBudget();
  for (;;) {
    if (PollScreenClients()) DispatchJobs();
    AdmitClients();
    if (m_workPending.load()) return;
    const std::uint32_t waited = TicksBetween(start, TickCount());
    if (waited >= budget) return;
    // Here waited is below the budget, so the unsigned subtraction cannot wrap.
    m_frameWait.Wait(WatchedClientHandles(), budget - waited);
  }
}

// Visits the clients that are not of the plain Tcp kind. With PrioritizeFirstViewer on, which is
// the default, it stops after the first such client; the others are still read by ResumeClients.
// The index and the fresh size keep the loop valid if a visit changes the list.
template <typename Visit>
void CTCPServerTask::ForEachScannedClient(Visit&& visit) {
  if (m_listenSocket == nullptr) return;
  const std::vector<CClientSocket*>& clients = m_listenSocket->Clients();
  for (std::size_t i = 0; i < clients.size(); ++i) {
    if (clients[i]->Kind() == ClientKind::Tcp) continue;
    visit(*clients[i]);
    if (m_settings.prioritizeFirstViewer != 0) return;
  }
}

bool CTCPServerTask::PollScreenClients() {
  bool framesWait = false;
  ForEachScannedClient([&](CClientSocket& client) {
    // Stays 0 when reading throws, so a failing client does not report waiting frames.
    int queued = 0;
    Guarded(kGuardClient, [&] { queued = client.ResumeReading(); });
    framesWait = framesWait || queued > 0;
  });
  return framesWait;
}

void CTCPServerTask::AdmitClients() {
  if (m_listenSocket == nullptr) return;
  // Accepting comes before the list is gathered, so a connection taken now can be polled in the
  // same pass.
  Guarded(kGuardClient, [&] { m_listenSocket->AcceptWaiting(); });
  // One poll tells which of them have bytes: reading each in turn cost a burst of hundreds of
  // clients two system calls per client at every wake.
  m_admissionPoll.clear();
  m_admissionClients.clear();
  for (CClientSocket* client : m_listenSocket->Clients()) {
    if (!client->InAdmission()) continue;
    // The two vectors share their indexes: the poll entry at i belongs to the client at i.
    m_admissionPoll.push_back(pollfd{client->Handle(), POLLIN | POLLRDHUP, 0});
    m_admissionClients.push_back(client);
  }
  // The timeout of 0 makes this a look, not a wait; the waiting is done by m_frameWait. An error
  // is treated like no bytes, and the next wake tries again.
  if (m_admissionPoll.empty() || ::poll(m_admissionPoll.data(), m_admissionPoll.size(), 0) <= 0) return;
  // A client's reading may close it, which only lists it for the cycle to retire.
  for (std::size_t i = 0; i < m_admissionPoll.size(); ++i) {
    // Hang-ups and errors set revents as well, so a client that went away is also read and its end
    // noticed.
    if (m_admissionPoll[i].revents == 0) continue;
    CClientSocket* client = m_admissionClients[i];
    Guarded(kGuardClient, [&] { client->ResumeReading(); });
  }
}

// A paused client is left out until its frames go to a worker (DispatchJobs wakes the wait
// then), and a closing one for good: their readable sockets would end every wait at once.
// Connections that wait for their accept and clients greeting and negotiating are watched as
// well, so that admission answers as the bytes come.
std::span<const int> CTCPServerTask::WatchedClientHandles() {
  // The returned span points into this member, so it holds until the next call.
  m_watchedHandles.clear();
  ForEachScannedClient([&](CClientSocket& client) {
    // With the default limit of 16, a client with 15 waiting frames is watched and one with 16 is
    // not.
    if (QueuedFrames(client) < m_settings.maxReceivedMessageProcessing &&
        !client.ReadLockedFlag(ClientFlag::CloseNotified))
      m_watchedHandles.push_back(client.Handle());
  });
  if (m_listenSocket != nullptr) {
    if (m_listenSocket->MayAccept()) m_watchedHandles.push_back(m_listenSocket->Handle());
    for (CClientSocket* client : m_listenSocket->Clients())
      if (client->InAdmission()) m_watchedHandles.push_back(client->Handle());
  }
  return m_watchedHandles;
}

// Runs waiting text writes and returns the message budget. With the default of 200 ms and nothing
// waiting, messages get all 200. With a few writes waiting, each side gets 100. From
// kBusyTextWriteCount on, the writes get their own busy budget while messages still get 100.
std::uint32_t CTCPServerTask::RunTextWrites() {
  std::uint32_t messageBudget = static_cast<std::uint32_t>(std::max(m_settings.messageBudgetMs, 0));
  const int waiting = m_textWrites.Count();
  m_cycleTextWriteBudget = 0;
  if (waiting == 0) return messageBudget;
  m_cycleTextWriteBudget = waiting >= kBusyTextWriteCount ? kBusyTextWriteBudgetMs : messageBudget / 2;
  Guarded(kGuardTextWrites,
          [&] { RunPendingTextWrites(nullptr, static_cast<int>(m_cycleTextWriteBudget)); });
  return messageBudget / 2;
}

void CTCPServerTask::RunPendingTextWrites(const CClientSocket* client, int budgetMs) {
  m_textWrites.Run(client, budgetMs, GetTaskId());
}

// Takes queued messages and handles them until the queue is empty or the time is up. A long queue
// replaces the given budget with the busy one.
void CTCPServerTask::RunMessages(std::uint32_t budget) {
  const int taskId = GetTaskId();
  if (taskId < 0) return;
  if (CVGetNumMessages(taskId) >= kBusyMessageCount) budget = kBusyMessageBudgetMs;
  m_cycleMessageBudget = budget;
  const std::uint32_t start = TickCount();
  // Taken in batches: every subscribed change of every client comes through here, and one
  // lock a message left the task thread fighting the posters for the queue. Each handler
  // checks the entry or client its message names, so one taken before a purge is harmless.
  std::array<TaskMessage, kMessageBatch> batch;
  // The time is checked between batches: messages in a batch have already left the queue, so
  // stopping halfway would lose them. The budget can therefore be exceeded by up to 64 handlers.
  while (TicksBetween(start, TickCount()) < budget) {
    const int taken = CVGetMessages(batch.data(), static_cast<int>(batch.size()), taskId);
    if (taken == 0) break;
    for (int i = 0; i < taken; ++i) {
      const TaskMessage& message = batch[static_cast<std::size_t>(i)];
      // Guarded one by one, so a recorded failure in one handler does not cost the rest of the
      // batch.
      Guarded(kGuardMessage, [&] {
        TaskProc(message.sourceTask, message.messageId, message.wParam, message.lParam, message.detail);
      });
    }
  }
}

// Handles the messages that RunMessages takes. An lParam naming a client or expression may be
// stale by now, so it is looked up by address before anything is read through it.
std::intptr_t CTCPServerTask::TaskProc(std::intptr_t /*window*/, std::uint32_t messageId, std::uint16_t /*wParam*/,
                                       std::intptr_t lParam, std::uint32_t extra) {
  switch (messageId) {
    case UM_TCP_TAG_CHANGED:
    case kForcedTagChange:
      m_fanOut->OnTagChanged(lParam, extra, messageId == kForcedTagChange);
      break;
    case UM_TCP_TAGS_ADDED:
      QueueTagsAdded(lParam);
      break;
    case UM_TCP_ACCEPT:
      if (m_listenSocket != nullptr) m_listenSocket->OnAccept(0);
      break;
    case UM_TCP_ALARM_DB_UPDATE:
      FlagAlarmControlLists(kAlarmDatabaseChanged);
      break;
    case UM_TCP_EVENT_DB_UPDATE:
      FlagAlarmControlLists(kEventDatabaseChanged);
      break;
    case UM_TCP_EXPRESSION_CHANGED:
      NoteChangedExpression(reinterpret_cast<const CClientExpression*>(lParam));
      break;
    case UM_TCP_TREND_REFRESH:
      // Trend sources have nothing to refresh.
    default:
      break;
  }
  return 1;
}

std::intptr_t CTCPServerTask::TaskProc(std::intptr_t /*window*/, std::uint32_t /*messageId*/, std::uint16_t /*wParam*/,
                                       std::intptr_t /*lParam*/) {
  return 1;
}

bool CTCPServerTask::IsListedClient(const CClientSocket* client) const {
  return client != nullptr && ListedClient(reinterpret_cast<std::intptr_t>(client)) != nullptr;
}

// Compares addresses without following the one given, so a message about a deleted client yields
// null instead of a read of freed memory.
CClientSocket* CTCPServerTask::ListedClient(std::intptr_t lParam) const {
  if (m_listenSocket == nullptr) return nullptr;
  for (CClientSocket* client : m_listenSocket->Clients())
    if (reinterpret_cast<std::intptr_t>(client) == lParam) return client;
  return nullptr;
}

void CTCPServerTask::QueueTagsAdded(std::intptr_t lParam) {
  CClientSocket* client = ListedClient(lParam);
  if (client == nullptr) return;
  client->SetLockedFlag(ClientFlag::TagsAdded, true);
  m_fanOut->QueueFullRefresh(*client);
  // Makes the next flush due. At a tick of 5000000 the difference to 0 is far above the send
  // period, and once ticks pass 2^31 it turns negative, which FlushUpdateQueues also accepts.
  m_lastSendTick = 0;
}

// Runs one kind of flush in each cycle and the other once per send period. With a period of 100, a
// difference of 100 ms does not send and 101 does.
void CTCPServerTask::FlushUpdateQueues() {
  Guarded(kGuardClient, [&] { m_fanOut->Flush(true); });
  const std::uint32_t now = TickCount();
  const auto since = static_cast<std::int32_t>(now - m_lastSendTick);
  // A negative difference means the last send tick lies ahead or far back, and sending then resets
  // it instead of stalling the updates.
  if (since > static_cast<std::int32_t>(m_settings.sendPeriod) || since < 0) {
    Guarded(kGuardClient, [&] { m_fanOut->Flush(false); });
    m_lastSendTick = now;
  }
}

// Ends a client's part in the tag updates: its subscriptions are released at once or, with later
// set, just detached. Forget comes last in both cases.
void CTCPServerTask::ForgetClientTags(CClientSocket& client, bool later) {
  if (later) {
    m_fanOut->DetachSubscriptions(client);
  } else {
    m_fanOut->ReleaseSubscriptions(client);
  }
  m_fanOut->Forget(client);
}

bool CTCPServerTask::ReleaseClientTags(CClientSocket& client, std::optional<std::uint32_t> deadline) {
  return m_fanOut->ReleaseSomeSubscriptions(client, deadline);
}

// Sends a client's updates without waiting for the cycle, but limits how often this happens. One
// timestamp serves all clients, so a send for one can put off another's; put-off updates are left
// for the ordinary flush.
void CTCPServerTask::RunTagUpdateJobNow(CClientSocket& client) {
  const std::uint32_t now = TickCount();
  const auto since = static_cast<std::int32_t>(now - m_lastImmediateUpdateTick.load());
  if (since <= m_settings.waitBudgetMs && since > 0) return;
  // Set before the check for updates, so a call that finds nothing to send also starts a new
  // interval.
  m_lastImmediateUpdateTick = now;
  if (m_fanOut->HasUpdates(client)) m_fanOut->SendUpdates(client, true);
}

void CTCPServerTask::DropRemoteClients() {
  if (m_listenSocket == nullptr) return;
  // A copy, since CloseClient may change the list being walked.
  const std::vector<CClientSocket*> clients = m_listenSocket->Clients();
  for (CClientSocket* client : clients) {
    const std::u16string& address = client->PlatformAddress();
    // The address is cut at its first colon: "host:4000" is checked as "host". Without a colon,
    // find gives npos and the whole text is used.
    if (!IsLocalAddress(std::u16string_view(address).substr(0, address.find(u':'))))
      m_listenSocket->CloseClient(client, true);
  }
}

void CTCPServerTask::FlagAlarmControlLists(std::uint32_t bit) {
  if (m_listenSocket == nullptr) return;
  for (CClientSocket* client : m_listenSocket->Clients()) {
    // Clients without the flag are skipped before their lock is taken.
    if (!client->AlarmFlag()) continue;
    std::lock_guard guard(client->SecondLock());
    if (ClientRemoteState* state = client->RemoteState()) state->FlagAlarmControlLists(bit);
  }
}

// Closes the clients listed by ListToClose, except those whose last frames still have to be
// handled; these go back on the list for the next cycle. CancelClientJobs takes m_serverLock while
// m_closeLock is held here, so the two locks are taken in that order.
void CTCPServerTask::RetireClosedSockets() {
  std::lock_guard close(m_closeLock);
  // A socket deleted meanwhile leaves the list itself (ForgetClient), so no stale pointer is
  // looked up after its address was given to a new client.
  std::vector<CClientSocket*> draining;
  while (!m_toClose.empty()) {
    CClientSocket* client = m_toClose.front();
    // Removed before the close is tried, so each pass shortens the list and a client whose close
    // throws cannot keep the loop going.
    m_toClose.erase(m_toClose.begin());
    // Its reading and its receive job go on as long as its peer's last frames wait for them.
    bool drains = false;
    Guarded(kGuardClient, [&] {
      drains = client->HandlesArrivedFrames();
      if (!drains) m_listenSocket->CloseClient(client, true);
    });
    if (!drains) continue;
    // What would only go to the client (updates, acknowledgements, checks) goes nowhere.
    CancelClientJobs(client, true);
    draining.push_back(client);
  }
  // The loop leaves m_toClose empty under the lock, so this overwrites no entry.
  m_toClose = std::move(draining);
}

// Reads from all clients, including those the wait leaves out.
void CTCPServerTask::ResumeClients() {
  const std::vector<CClientSocket*>& clients = m_listenSocket->Clients();
  for (std::size_t i = 0; i < clients.size(); ++i) {
    CClientSocket* client = clients[i];
    Guarded(kGuardClient, [&] { client->ResumeReading(); });
  }
}

// --- Frames and jobs ---------------------------------------------------------------------

void CTCPServerTask::ListToClose(CClientSocket* client) {
  std::lock_guard close(m_closeLock);
  m_toClose.push_back(client);
}

void CTCPServerTask::ForgetClient(CClientSocket* client) {
  {
    std::lock_guard close(m_closeLock);
    // Removes each copy of the pointer, as ListToClose does not look for duplicates. The lock is
    // let go before the fan-out is called.
    std::erase(m_toClose, client);
  }
  m_fanOut->Forget(*client);
}

// Adds a frame to the client's waiting receive job, creating the job if there is none, and returns
// how many frames wait in it. It returns -1, with nothing queued, when the memory bounds refuse
// the frame.
int CTCPServerTask::QueueFrame(CClientSocket& client, std::span<const std::uint8_t> frame, std::uint16_t counter) {
  ClientMemoryHold hold;
  if (!hold.Resize(frame.size() + 4)) return -1;
  std::lock_guard server(m_serverLock);
  // A reference to the client's slot, not a copy: AddPendingJob stores the new job in that slot,
  // so waiting names it afterwards.
  CServerJob*& waiting = client.FindJob(JobKind::Receive);
  if (waiting == nullptr) {
    CReceiveJob* job = m_pools.receiveJobs.Get();
    job->Init(this, &client);
    AddPendingJob(job);
  }
  auto* job = static_cast<CReceiveJob*>(waiting);
  CReceivedMessage* message = m_pools.messages.Get();
  // Four zero bytes stay behind the frame, as behind every frame read.
  message->frame.Reserve(frame.size() + 4);
  message->frame.Write(frame.data(), frame.size());
  message->counter = counter;
  // The memory charge travels with the message, so it lasts as long as the stored frame.
  message->hold = std::move(hold);
  job->m_messages.PushBack(message);
  return job->m_messages.Count();
}

// Counts the frames no worker has taken yet. Dispatch empties the slot, so frames in a running job
// are not included; HasReceivedFrames covers those too.
int CTCPServerTask::QueuedFrames(const CClientSocket& client) {
  std::lock_guard server(m_serverLock);
  const auto* job = static_cast<const CReceiveJob*>(const_cast<CClientSocket&>(client).FindJob(JobKind::Receive));
  return job != nullptr ? job->m_messages.Count() : 0;
}

bool CTCPServerTask::HasReceivedFrames(CClientSocket& client) {
  std::lock_guard server(m_serverLock);
  return client.FindJob(JobKind::Receive) != nullptr || client.RunsJob(JobKind::Receive);
}

// One waiting job per client is enough, so a repeated request changes nothing and also returns
// true.
bool CTCPServerTask::QueueTagUpdateJob(CClientSocket& client) {
  std::lock_guard server(m_serverLock);
  if (client.FindJob(JobKind::TagUpdate) != nullptr) return true;
  CTagUpdateJob* job = m_pools.updateJobs.Get();
  job->Init(this, &client);
  AddPendingJob(job);
  return true;
}

// Arms or disarms one tag of an expression. An expression may depend on several tags, so a count
// is kept: with two armed, disarming one leaves 1 and its changes are still noted.
void CTCPServerTask::SetExpressionEvent(const TagAddressKey& key, const CClientExpression& entry, bool on) {
  TaskMessage message;
  CVMakeMessage(message, GetTaskId(), UM_TCP_EXPRESSION_CHANGED, 0, reinterpret_cast<std::intptr_t>(&entry),
                kTcpMessagePriority, static_cast<std::intptr_t>(CZorvikApp::MainWindowHandle()));
  if (on) {
    {
      std::lock_guard lock(m_expressionLock);
      // Counted before the event is armed, because a change may post its message at once and
      // NoteChangedExpression ignores entries that are not in the map.
      ++m_armedExpressions[&entry];
    }
    CVPrepareEvent(1, key, message, 0);
    return;
  }
  CVPrepareEvent(0, key, message, 0);
  std::lock_guard lock(m_expressionLock);
  if (const auto armed = m_armedExpressions.find(&entry); armed != m_armedExpressions.end() && --armed->second <= 0)
    m_armedExpressions.erase(armed);
  std::erase(m_changedExpressions, &entry);
}

// Drops the entry whatever its count, so messages still queued for it are ignored afterwards.
void CTCPServerTask::ForgetChangedExpression(const CClientExpression* entry) {
  std::lock_guard lock(m_expressionLock);
  m_armedExpressions.erase(entry);
  std::erase(m_changedExpressions, entry);
}

void CTCPServerTask::NoteChangedExpression(const CClientExpression* entry) {
  std::lock_guard lock(m_expressionLock);
  // The pointer is compared and not followed, so a late message about a deleted expression does no
  // harm.
  if (!m_armedExpressions.contains(entry)) return;
  if (std::find(m_changedExpressions.begin(), m_changedExpressions.end(), entry) == m_changedExpressions.end())
    m_changedExpressions.push_back(entry);
}

bool CTCPServerTask::IsChangedExpression(const CClientExpression* entry) const {
  std::lock_guard lock(m_expressionLock);
  return std::find(m_changedExpressions.begin(), m_changedExpressions.end(), entry) != m_changedExpressions.end();
}

// Adds an acknowledgement to the client's waiting job or creates one. The deferral applies to a
// new job; an entry that joins a waiting job goes out with it.
void CTCPServerTask::QueueWriteAcknowledgement(CClientSocket& client, std::uint16_t counter, bool deferred) {
  std::lock_guard server(m_serverLock);
  CWriteAckEntry* entry = m_pools.ackEntries.Get();
  entry->counter = counter;
  auto* job = static_cast<CWriteAckJob*>(client.FindJob(JobKind::WriteAck));
  if (job == nullptr) {
    job = m_pools.ackJobs.Get();
    job->Init(this, &client);
    // DispatchJobs holds this job, and the client's later ones, until kDeferredJobRetryMs has
    // passed since this tick.
    if (deferred) job->m_deferredSince = TickCount();
    // The acknowledgement reaches the client before the updates that follow its writes.
    AddPendingJob(job, client.FindJob(JobKind::TagUpdate));
  }
  job->m_entries.PushBack(entry);
}

// Links a job in front of another, or at the end when before is null, and enters it in its
// client's slot. With A and B waiting, X placed before B gives A, X, B; on an empty list X becomes
// both head and tail. The caller holds m_serverLock and has found the slot empty.
void CTCPServerTask::AddPendingJob(CServerJob* job, CServerJob* before) {
  job->Client()->FindJob(job->Kind()) = job;
  job->m_next = before;
  job->m_prev = before != nullptr ? before->m_prev : m_pendingTail;
  (job->m_prev != nullptr ? job->m_prev->m_next : m_pendingHead) = job;
  (before != nullptr ? before->m_prev : m_pendingTail) = job;
}

// Unlinks a job and empties its slot but does not release it: the caller passes it to the pool or
// releases it.
void CTCPServerTask::RemovePendingJob(CServerJob* job) {
  (job->m_prev != nullptr ? job->m_prev->m_next : m_pendingHead) = job->m_next;
  (job->m_next != nullptr ? job->m_next->m_prev : m_pendingTail) = job->m_prev;
  job->m_prev = job->m_next = nullptr;
  job->Client()->FindJob(job->Kind()) = nullptr;
}

// Releases the client's waiting jobs, optionally sparing received frames. Jobs already with a
// worker are not in the slots and run on.
void CTCPServerTask::CancelClientJobs(CClientSocket* client, bool keepReceived) {
  std::lock_guard server(m_serverLock);
  for (int kind = 1; kind < kJobKindSlots; ++kind) {
    CServerJob* job = client->FindJob(static_cast<JobKind>(kind));
    if (job == nullptr || (keepReceived && job->Kind() == JobKind::Receive)) continue;
    // Unlinked first, since Release gives the job up and its links must not be used after that.
    RemovePendingJob(job);
    job->Release();
  }
}

// Tells whether a closed client can be let go, and releases its waiting jobs. It asks and cancels
// under one hold of m_serverLock, so no job can be queued between the two.
bool CTCPServerTask::ReleaseIdleClient(CClientSocket& client) {
  std::lock_guard server(m_serverLock);
  if (!client.IsDeadSocketFree()) return false;
  // Frames that arrived before the close still run (a closing client runs only its writes and
  // the like): the dispatch hands them to a worker while the pool is there. What would only
  // go to the client (updates, acknowledgements, periodic checks) is released now.
  if (m_workerPoolCreated && client.FindJob(JobKind::Receive) != nullptr) {
    CancelClientJobs(&client, true);
    return false;
  }
  CancelClientJobs(&client);
  return true;
}

// Returns a copy of the waiting kinds in list order, for one client or, with null, for all.
std::vector<JobKind> CTCPServerTask::PendingJobKinds(const CClientSocket* client) const {
  std::lock_guard server(m_serverLock);
  std::vector<JobKind> kinds;
  for (const CServerJob* job = m_pendingHead; job != nullptr; job = job->m_next)
    if (client == nullptr || job->Client() == client) kinds.push_back(job->Kind());
  return kinds;
}

// Every screen client gets its periodic checks once a second; one waiting job is enough.
void CTCPServerTask::QueuePeriodicJobs() {
  // The first call goes through whatever the tick is, because m_periodicPassed is still false.
  // After that, 1000 ms since the last round returns and 1001 queues.
  const std::uint32_t now = TickCount();
  // A tick that ran backwards is more than the interval away as well.
  if (m_periodicPassed && TicksBetween(m_lastPeriodicTick, now) <= kPeriodicJobIntervalMs) return;
  std::lock_guard server(m_serverLock);
  for (CClientSocket* client : m_listenSocket->Clients()) {
    if (!client->IsScreenClient() || client->FindJob(JobKind::Periodic) != nullptr ||
        client->ReadLockedFlag(ClientFlag::CloseNotified))
      continue;
    CPeriodicClientJob* job = m_pools.periodicJobs.Get();
    job->Init(this, client);
    AddPendingJob(job);
  }
  m_lastPeriodicTick = now;
  m_periodicPassed = true;
}

// Walks the waiting jobs and hands a worker each one whose client is free. If A is busy and A1,
// B1, A2 wait, A1 stays, B1 goes and A2 stays behind A1.
void CTCPServerTask::DispatchJobs() {
  std::lock_guard server(m_serverLock);
  // The lock lets the same thread in again, so this flag is what stops a nested call from changing
  // the list while it is being walked.
  if (!m_workerPoolCreated || m_dispatching) return;
  m_dispatching = true;
  bool readingResumes = false;
  const std::uint32_t now = TickCount();
  // A client's jobs run in the order they wait: once one of them stays, its later ones stay
  // too, even should the client's running job end while the walk goes on.
  std::unordered_set<const CClientSocket*> held;
  for (CServerJob* job = m_pendingHead; job != nullptr;) {
    // Read now, because RemovePendingJob clears the links and the job may be gone once it is
    // queued.
    CServerJob* next = job->m_next;
    CClientSocket* client = job->Client();
    const bool waits = held.contains(client) ||
                       (job->m_deferredSince && TicksBetween(*job->m_deferredSince, now) < kDeferredJobRetryMs);
    if (waits || !client->MarkBusyFor(job->Kind())) {
      held.insert(client);
    } else {
      // The count is taken before the job is queued, since a worker may start emptying it at once.
      // A job at the limit means its client was left out of the wait.
      readingResumes = readingResumes || (job->Kind() == JobKind::Receive &&
                                          static_cast<CReceiveJob*>(job)->m_messages.Count() >=
                                              m_settings.maxReceivedMessageProcessing);
      RemovePendingJob(job);
      job->MarkDispatched();
      // A job the pool refuses is released here; an accepted one must not be touched again.
      if (!m_workerPool.QueueJob(job)) job->Release();
    }
    job = next;
  }
  m_dispatching = false;
  // Makes the waiting task thread gather its handles anew, so the client that was paused is
  // watched again.
  if (readingResumes) m_frameWait.Wake();
}

// Like the dead socket count below, 0 while there is no listening socket, before the thread starts
// or after it ends.
std::size_t CTCPServerTask::ClientCount() const {
  return m_listenSocket != nullptr ? m_listenSocket->Clients().size() : 0;
}
std::size_t CTCPServerTask::DeadSocketCount() const {
  return m_listenSocket != nullptr ? m_listenSocket->DeadSocketCount() : 0;
}
std::size_t CTCPServerTask::QueuedUpdateCount() const { return m_fanOut->Waiting(); }

}  // namespace zorvik
