/*
 * Accepts connections, keeps the list of live clients and takes them down in two steps.
 * CloseClient shuts a socket and puts it on the dead list; PurgeDeadSockets deletes it once the
 * server has released its tags and found it idle. A full dead list holds back new connections
 * until a purge makes room.
 */
#include "tcp/listen_socket.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <optional>

#include "platform/corelib/corelib_log.h"
#include "platform/corelib/corelib_project.h"
#include "platform/win/clock.h"
#include "platform/win/wait.h"
#include "tcp/client_socket.h"
#include "tcp/tcp_server_task.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {
// FD_READ is left out: a client is first put on the list, and ResumeReading is called after that.
constexpr long kClientEvents = FD_WRITE | FD_OOB | FD_ACCEPT | FD_CONNECT | FD_CLOSE;
}  // namespace

CListenSocket::CListenSocket(CTCPServerTask& server) : m_server(server) {
  NoteClientsChanged();
  const std::u16string path = APAppSecurityPath(kAllowedAddressFile);
  if (!path.empty()) m_allowList.Load(Utf16ToUtf8(path));
}

void CListenSocket::NoteClientsChanged() {
  // Shared by all listening sockets, so two of them do not hand out the same version number.
  static std::atomic<std::uint64_t> versions{0};
  m_clientsVersion = ++versions;
}

// Compares addresses without reading through the pointer, so it can be asked about a socket
// already deleted.
bool CListenSocket::HasClient(const void* socket) const {
  return std::find(m_clients.begin(), m_clients.end(), socket) != m_clients.end();
}

bool CListenSocket::MayAccept() const { return m_dead.size() < static_cast<std::size_t>(kMaxDeadSockets); }

void CListenSocket::OnAccept(int errorCode) {
  if (!MayAccept()) {
    m_acceptDeferred = true;
    CVTraceDebug(u"TCPSERVER: Connection rejected, too many dead sockets are waiting in the list");
  } else {
    AcceptWaiting();
  }
  CAsyncSocket::OnAccept(errorCode);
}

void CListenSocket::AcceptWaiting() {
  // The dead list is tested again on each round, and the fixed number of rounds keeps a flood of
  // connections from holding the caller.
  for (int accepted = 0; accepted < kAcceptsPerCall && MayAccept(); ++accepted) {
    if (!Accept(m_acceptSocket)) return;
    // From here until Attach succeeds the handle belongs to no object, hence the explicit close on
    // failure.
    const int handle = m_acceptSocket.Detach();
    auto client = std::make_unique<CClientSocket>(m_server);
    if (!client->Attach(handle, kAllSocketEvents)) {
      ::close(handle);
      continue;
    }
    client->AsyncSelect(kClientEvents);
    client->SetKeepAlive(true);
    std::u16string address;
    std::uint16_t port = 0;
    client->GetPeerName(address, port);
    client->SetPlatformAddress(std::move(address));
    // The list holds plain pointers; deletion falls to the purge or the destructor.
    CClientSocket* added = client.release();
    m_clients.push_back(added);
    NoteClientsChanged();
    added->ResumeReading();
  }
}

// Does not touch m_clients; removing the socket there is up to the caller.
void CListenSocket::Retire(CClientSocket* socket) {
  socket->AsyncSelect(0);
  socket->ShutDown(kShutBoth);
  socket->Teardown(false);
  m_server.ForgetClient(socket);
  m_dead.push_back(socket);
}

void CListenSocket::CloseClient(CClientSocket* socket, bool remove) {
  const auto listed = std::find(m_clients.begin(), m_clients.end(), socket);
  const bool wasListed = listed != m_clients.end();
  if (remove && wasListed) {
    m_clients.erase(listed);
    NoteClientsChanged();
  }
  if (socket == nullptr || (remove && !wasListed)) return;
  // Mended: a socket retired twice would be deleted twice.
  if (std::find(m_dead.begin(), m_dead.end(), socket) != m_dead.end()) return;
  Retire(socket);
  PurgeDeadSockets();
}

void CListenSocket::PurgeDeadSockets(bool unbounded) {
  if (m_dead.empty()) return;
  std::optional<std::uint32_t> deadline;
  if (!unbounded) deadline = TickCount() + kPurgeReleaseSliceMs;
  std::vector<CClientSocket*> kept;
  for (CClientSocket* socket : m_dead) {
    // Tags come first; if some are left at the deadline, the socket stays for a later purge.
    if (m_server.ReleaseClientTags(*socket, deadline) && m_server.ReleaseIdleClient(*socket))
      delete socket;
    else
      kept.push_back(socket);
  }
  m_dead = std::move(kept);
  if (m_acceptDeferred && m_dead.size() < static_cast<std::size_t>(kMaxDeadSockets)) {
    // Cleared before the call because OnAccept may set it again.
    m_acceptDeferred = false;
    OnAccept(0);
  }
}

CListenSocket::~CListenSocket() {
  if (IsOpen()) {
    AsyncSelect(0);
    ShutDown(kShutBoth);
  }
  const std::uint32_t start = TickCount();
  while (!m_clients.empty()) {
    if (TicksBetween(start, TickCount()) > kCloseAllClientsMs) {
      CVTraceDebug(u"TCPSERVER: Error to close sockets, the socket list could not be cleared");
      break;
    }
    CClientSocket* socket = m_clients.front();
    m_clients.erase(m_clients.begin());
    NoteClientsChanged();
    Retire(socket);
    // Keeps the purge from accepting a new client while the server closes.
    m_acceptDeferred = false;
    PurgeDeadSockets(true);
  }
  m_acceptDeferred = false;
  std::uint32_t waitStart = TickCount();
  for (;;) {
    PurgeDeadSockets(true);
    if (m_dead.empty()) break;
    if (TicksBetween(waitStart, TickCount()) >= kDeadSocketWaitTraceMs) {
      CVTraceDebug(u"TCPSERVER: Server closing with dead sockets, sockets are taking too long to respond");
      waitStart = TickCount();
    }
    // Gives running jobs time to end before the next purge; the wait has no time limit, just a
    // repeated trace.
    SleepFor(kDeadSocketPollMs);
  }
  // Clients the time limit left behind are closed all the same (each waits for its job).
  for (CClientSocket* socket : m_clients) {
    socket->AsyncSelect(0);
    delete socket;
  }
  m_clients.clear();
}

}  // namespace zorvik
