#include "tcp/server_jobs.h"

#include "core/exception_record.h"
#include "platform/corelib/corelib_remote.h"
#include "platform/win/clock.h"
#include "platform/win/wait.h"
#include "tcp/client_socket.h"
#include "tcp/tcp_server_task.h"
#include "util/client_scope.h"

namespace zorvik {
namespace {

constexpr int kRunOnWorker = 0;

void RecordJobException() {
  if (!RecordCaughtException(kWorkerGuard, kGuardBufferSize)) throw;
}

}  // namespace

void CServerJob::Init(CTCPServerTask* server, CClientSocket* client) {
  m_server = server;
  m_argument = client;
  m_prev = m_next = nullptr;
  m_deferredSince.reset();
  m_dispatched = false;
}

void CServerJob::MarkDispatched() {
  m_dispatched = true;
  m_server->JobHanded();
}

void CServerJob::DoWork(std::int32_t /*worker*/) {
  CTCPServerTask* server = m_server;
  const bool dispatched = m_dispatched;
  try {
    // What a job does, it does for its client, as the client's commands do.
    const ClientScope scope(Client()->ClientId(), &Client()->Memory());
    // Worker 1 once read as "run inline by a caller": its tag-update jobs kept their client's
    // job flag, and that client got no change again.
    Work(kRunOnWorker);
  } catch (...) {
    RecordJobException();
  }
  End(true);
  // The client's frames that came meanwhile wait in a job of their own, which may go now.
  server->DispatchJobs();
  if (dispatched) server->JobEnded();
}

void CServerJob::Release() {
  CTCPServerTask* server = m_server;
  const bool dispatched = m_dispatched;
  End(dispatched);
  if (dispatched) server->JobEnded();
}

// The client may be deleted as soon as its busy flag is clear: nothing touches it afterwards.
void CServerJob::End(bool clearBusy) {
  Clear();
  CClientSocket* client = Client();
  m_argument = nullptr;
  m_dispatched = false;
  if (clearBusy) client->SetLockedFlag(ClientFlag::Busy, false);
  GiveBack();
}

void CReceiveJob::Work(int /*context*/) {
  std::uint32_t sliceStart = TickCount();
  while (CReceivedMessage* message = m_messages.PopFront()) {
    CVTraceTcpServerThreadBuffer(message->frame);
    try {
      Client()->ProcessCommand(message->frame, message->counter);
    } catch (...) {
      // The next frame still runs.
      RecordCaughtException(kWorkerGuard, kGuardBufferSize);
    }
    m_server->JobPools().messages.Release(message);
    if (!m_messages.Empty() && TicksBetween(sliceStart, TickCount()) > kReceiveJobSliceMs) {
      SleepFor(kReceiveJobYieldMs);
      sliceStart = TickCount();
    }
  }
}

void CReceiveJob::Clear() {
  while (CReceivedMessage* message = m_messages.PopFront()) m_server->JobPools().messages.Release(message);
}

void CReceiveJob::GiveBack() { m_server->JobPools().receiveJobs.Release(this); }

void CTagUpdateJob::Work(int context) {
  m_server->Services().Run(TcpService::SendTagUpdates, {.client = *Client(), .job = this, .context = context});
}

void CTagUpdateJob::GiveBack() { m_server->JobPools().updateJobs.Release(this); }

void CPeriodicClientJob::Work(int /*context*/) {
  CClientSocket& client = *Client();
  const TcpServiceTable& services = m_server->Services();
  services.Run(TcpService::CheckAlarmLists, {.client = client, .job = this});
  services.Run(TcpService::CheckAlarmControl, {.client = client, .job = this});
  if (client.ReadLockedFlag(ClientFlag::TagsAdded)) client.SendEnvironmentFlags();
  client.SendTimeZoneBiasIfChanged();
}

void CPeriodicClientJob::GiveBack() { m_server->JobPools().periodicJobs.Release(this); }

void CWriteAckJob::Work(int context) {
  m_server->Services().Run(TcpService::SendWriteAcks, {.client = *Client(), .job = this, .context = context});
}

void CWriteAckJob::Clear() {
  while (CWriteAckEntry* entry = m_entries.PopFront()) m_server->JobPools().ackEntries.Release(entry);
}

void CWriteAckJob::GiveBack() { m_server->JobPools().ackJobs.Release(this); }

}  // namespace zorvik
