/*
 * Turns the readiness of non-blocking TCP sockets into window messages, so that handlers run from
 * the owning thread's message pump. Each thread has one reactor: the pump polls its epoll set, a
 * ready socket posts a message to a hidden window, and the delivered message ends in one of the
 * On... handlers. Posting a kind switches it off until the matching call switches it on again,
 * such as Receive for FD_READ. The socket object and the reactor share a locked state, which other
 * threads may use to re-enable kinds. Closing or detaching belongs on the thread that adopted the
 * handle, because the reactor is looked up per thread.
 */
#include "platform/net/async_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
#include <utility>
#include <unordered_map>

#include "platform/net/socket_errors.h"
#include "platform/win/window.h"
#include "util/diagnostic_log.h"
#include "util/wide_text.h"

namespace zorvik {

namespace {

// The message that carries a notification: wParam the socket's id, lParam the kind in the low
// word and the error in the high word.
constexpr std::uint32_t kSocketNotifyMessage = 0x0373;
constexpr std::u16string_view kSocketWindowClass = u"ZorvikSocketNotify";
// Sockets beyond the first 64 ready ones are not lost: epoll is level-triggered here and reports
// them on a later poll.
constexpr int kPollBatch = 64;

// Ids are not reused as descriptors are, so a message that outlives its socket cannot reach a
// newer socket with the same descriptor number.
std::atomic<std::uint64_t> g_nextSocketId{1};

// Returns false so that a caller can set the error and leave in one statement; functions returning
// a count write "return Fail(code), -1".
bool Fail(int code) {
  WSASetLastError(code);
  return false;
}

bool FailErrno() { return Fail(SocketErrorFromErrno(errno)); }

// Reading SO_ERROR also clears it, so the caller must keep the result. If the query itself fails,
// that failure is returned instead.
int PendingError(int handle) {
  int error = 0;
  socklen_t length = sizeof(error);
  if (::getsockopt(handle, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return SocketErrorFromErrno(errno);
  return error == 0 ? 0 : SocketErrorFromErrno(error);
}

unsigned long Readable(int handle) {
  int bytes = 0;
  if (::ioctl(handle, FIONREAD, &bytes) != 0 || bytes < 0) return 0;
  return static_cast<unsigned long>(bytes);
}

// An empty result only means "not dotted IPv4": Create refuses such a text, while Connect goes on
// to resolve it as a host name.
std::optional<in_addr> ParseIpv4(std::u16string_view text) {
  in_addr address{};
  if (::inet_pton(AF_INET, Utf16ToUtf8(text).c_str(), &address) != 1) return std::nullopt;
  return address;
}

}  // namespace

std::u16string Ipv4Text(std::uint32_t networkOrderAddress) {
  std::array<char, INET_ADDRSTRLEN> text{};
  in_addr address{};
  address.s_addr = networkOrderAddress;
  ::inet_ntop(AF_INET, &address, text.data(), text.size());
  return Utf8ToUtf16(text.data());
}

// The epoll set of one thread; the sockets keep it alive, so that a worker that re-enables a
// notification never meets a closed descriptor.
struct ReactorCore {
  int epoll = -1;
  ~ReactorCore() {
    if (epoll >= 0) ::close(epoll);
  }
};

// Held by both the CAsyncSocket and the reactor's map. A call that copied the pointer can
// therefore finish after the socket was detached, because the lock and the queue live as long as
// the copy.
struct SocketState {
  std::mutex lock;
  int handle = kInvalidSocket;
  std::uint64_t id = 0;
  long selected = 0;
  long enabled = 0;  // kinds that may post; a posted kind waits for its re-enabling call
  long undelivered = 0;  // kinds posted whose message the owner has not pumped yet
  enum class Phase { Idle, Listening, Connecting, Connected, Closed } phase = Phase::Idle;
  // This flag and interest mirror the last successful epoll_ctl call, which lets an unchanged wish
  // skip the system call.
  bool inEpoll = false;
  std::uint32_t interest = 0;
  int failure = 0;  // the error that ended the connection; reading SO_ERROR cleared it
  bool acceptBurst = false;  // accept is failing for lack of descriptors
  // Counts over the whole life of the socket; a successful accept ends the burst but does not
  // reset this number.
  std::uint64_t acceptFailures = 0;
  std::unique_ptr<SendQueue> queue;
  std::shared_ptr<ReactorCore> core;
  CAsyncSocket* owner = nullptr;  // owner thread only

  bool Wants(long kind) const { return (selected & enabled & kind) != 0; }
  // A kind stays watched until its message is delivered: a handler that re-enables it then
  // costs no change of the epoll set.
  bool Watches(long kind) const { return (selected & (enabled | undelivered) & kind) != 0; }

  // Under the lock: brings the epoll set in line with what may post now.
  void UpdateInterestLocked() {
    // Idle and closed sockets stay out of the set, since epoll reports hang-ups even when they
    // were not asked for.
    if (!core || handle == kInvalidSocket || phase == Phase::Closed || phase == Phase::Idle) return;
    std::uint32_t wanted = 0;
    switch (phase) {
      case Phase::Listening:
        if (Watches(FD_ACCEPT)) wanted |= EPOLLIN;
        break;
      case Phase::Connecting:
        // Watched whether or not FD_CONNECT is selected, because the phase has to move on before
        // reads and writes can be reported.
        wanted |= EPOLLOUT;
        break;
      case Phase::Connected: {
        // True when the owner was told about data but has not called Receive yet. Watching for the
        // peer's close would then wake every poll without anything to post, as the close has to
        // wait for the unread bytes anyway.
        const bool readWaits = (selected & FD_READ) && !Watches(FD_READ);
        if (Watches(FD_READ)) wanted |= EPOLLIN;
        if (Watches(FD_CLOSE) && !readWaits) wanted |= EPOLLRDHUP;
        // Queued bytes need the writable event even if the owner does not want FD_WRITE, since the
        // reactor itself sends them.
        if (Watches(FD_WRITE) || (queue && queue->QueuedBytes() > 0)) wanted |= EPOLLOUT;
        if (Watches(FD_OOB)) wanted |= EPOLLPRI;
        break;
      }
      default:
        break;
    }
    if (inEpoll && wanted == interest) return;
    epoll_event event{};
    event.events = wanted;
    // The id is stored instead of a pointer, so an event is matched through the map and cannot
    // lead to a freed state.
    event.data.u64 = id;
    // After a failure inEpoll and interest keep their old values, so the next call that still
    // needs the change tries it again.
    if (::epoll_ctl(core->epoll, inEpoll ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, handle, &event) == 0) {
      inEpoll = true;
      interest = wanted;
    } else {
      LogLine(LogLevel::Error, FormatWide(u"Socket: cannot watch handle %d (error %d)", handle,
                                          SocketErrorFromErrno(errno)));
    }
  }

  // Under the lock: stops watching for good (the connection ended); epoll would otherwise
  // report its hang-up on every poll.
  void StopWatchingLocked() {
    if (inEpoll && core) ::epoll_ctl(core->epoll, EPOLL_CTL_DEL, handle, nullptr);
    inEpoll = false;
    interest = 0;
  }
};

namespace {

// Under the lock, once the socket of a pending connect turned writable: its outcome (0 or the
// error), the phase moved on accordingly.
int SettleConnectLocked(SocketState& state) {
  const int error = PendingError(state.handle);
  if (error == 0) {
    state.phase = SocketState::Phase::Connected;
    // A new connection starts with all its kinds on, so the first writable poll can post FD_WRITE
    // without a Send having failed before.
    state.enabled = kAllSocketEvents & ~(FD_CONNECT | FD_ACCEPT);
  } else {
    state.phase = SocketState::Phase::Closed;
    state.StopWatchingLocked();
  }
  return error;
}

}  // namespace

// Has no lock of its own: the map, the counter and the window are used on the owning thread only.
// Only the SocketState objects it points to are shared with other threads, under their own locks.
class SocketReactor {
 public:
  static SocketReactor& ForThisThread() {
    thread_local std::unique_ptr<SocketReactor> reactor;
    if (!reactor) reactor.reset(new SocketReactor());
    return *reactor;
  }

  // The poller captured this object's address, so it must be replaced before the object is gone.
  ~SocketReactor() { SetThreadPumpPoller({}); }

  const std::shared_ptr<ReactorCore>& Core() const { return m_core; }
  void Add(const std::shared_ptr<SocketState>& state) { m_sockets[state->id] = state; }
  void Remove(std::uint64_t id) { m_sockets.erase(id); }

 private:
  SocketReactor() : m_core(std::make_shared<ReactorCore>()) {
    m_core->epoll = ::epoll_create1(EPOLL_CLOEXEC);
    // The descriptor stays negative in this case, and Poll then returns at once; sockets can still
    // be created but get no notifications.
    if (m_core->epoll < 0) {
      LogLine(LogLevel::Error, FormatWide(u"Socket: no epoll set for this thread (error %d)", SocketErrorFromErrno(errno)));
    }
    // The window class is registered once for the process, while each thread's reactor creates its
    // own window of that class.
    static std::once_flag registered;
    std::call_once(registered, [] { WindowClass::Register(kSocketWindowClass); });
    m_window = Window::Create(kSocketWindowClass, u"", [this](Window&, std::uint32_t message, std::uintptr_t wParam,
                                                             std::intptr_t lParam) -> std::intptr_t {
      if (message == kSocketNotifyMessage) Deliver(wParam, lParam);
      return 0;
    });
    SetThreadPumpPoller([this] { Poll(); });
  }

  // While posted notifications wait, polling again would find nothing new to post: every
  // kind they carry is off until they are handled.
  void Poll() {
    if (m_sockets.empty() || m_core->epoll < 0 || m_undelivered > 0) return;
    std::array<epoll_event, kPollBatch> events{};
    // The zero timeout keeps the pump from blocking. A failed wait returns -1, and the loop below
    // then does nothing.
    const int count = ::epoll_wait(m_core->epoll, events.data(), kPollBatch, 0);
    for (int i = 0; i < count; ++i) {
      const auto found = m_sockets.find(events[static_cast<std::size_t>(i)].data.u64);
      if (found != m_sockets.end()) Ready(*found->second, events[static_cast<std::size_t>(i)].events);
    }
  }

  // The kind goes off before anything else, so one readiness posts one message. FD_CONNECT arrives
  // here without a Wants check, which is why the selection is tested again.
  void Post(SocketState& state, long kind, int error) {
    state.enabled &= ~kind;
    if ((state.selected & kind) == 0 || !m_window) return;
    // The kind fills the low 16 bits and the error the bits above. Kind 0x20 with error 10054
    // (0x2746) travels as 0x27460020, and Deliver takes it apart into the same two values.
    if (m_window->Post(kSocketNotifyMessage, static_cast<std::uintptr_t>(state.id),
                       static_cast<std::intptr_t>(kind | (static_cast<long>(error) << 16)))) {
      state.undelivered |= kind;
      // Counted only when the message was really posted. Each count needs one Deliver to take it
      // back, or Poll would stay silent.
      ++m_undelivered;
    }
  }

  void Ready(SocketState& state, std::uint32_t events) {
    std::lock_guard guard(state.lock);
    using Phase = SocketState::Phase;
    switch (state.phase) {
      case Phase::Listening:
        if ((events & EPOLLIN) && state.Wants(FD_ACCEPT)) Post(state, FD_ACCEPT, 0);
        break;
      case Phase::Connecting:
        // The argument is evaluated before Post runs, so the phase and the enabled kinds are
        // already set when FD_CONNECT is switched off and posted.
        Post(state, FD_CONNECT, SettleConnectLocked(state));
        break;
      case Phase::Connected:
        ConnectedReady(state, events);
        break;
      default:
        break;
    }
    // One update after all posts covers every kind that went off or on. For a connection that just
    // ended it returns at once, as the phase is Closed.
    state.UpdateInterestLocked();
  }

  // The lock is held by Ready. Errors come first since they end the connection, and the close
  // comes last so that data arriving with it can still be announced.
  void ConnectedReady(SocketState& state, std::uint32_t events) {
    const int error = (events & EPOLLERR) ? PendingError(state.handle) : 0;
    if (error != 0) {
      CloseConnection(state, error);
      return;
    }
    if (events & EPOLLOUT) {
      if (state.queue && state.queue->QueuedBytes() > 0) {
        const SendQueue::FlushResult flushed = state.queue->Flush(state.handle);
        if (flushed.error != 0) {
          CloseConnection(state, flushed.error);
          return;
        }
      }
      // The owner hears that it may write only once the queue is empty, so its new bytes do not
      // overtake queued ones.
      if ((!state.queue || state.queue->QueuedBytes() == 0) && state.Wants(FD_WRITE)) Post(state, FD_WRITE, 0);
    }
    if ((events & EPOLLPRI) && state.Wants(FD_OOB)) Post(state, FD_OOB, 0);
    const bool peerClosed = (events & (EPOLLRDHUP | EPOLLHUP)) != 0;
    // Epoll also reports EPOLLIN at the end of the stream, so the byte count tells data from a
    // bare close. If the peer sends 10 bytes and closes, this poll posts FD_READ and holds the
    // close back; once Receive has taken the 10 bytes, a later poll finds 0 and posts FD_CLOSE.
    const bool bytesWait = Readable(state.handle) > 0;
    if ((events & EPOLLIN) && state.Wants(FD_READ) && (bytesWait || !peerClosed)) Post(state, FD_READ, 0);
    // An orderly close waits until the bytes before it were read (or nobody reads them).
    if (peerClosed && (!bytesWait || (state.selected & FD_READ) == 0)) CloseConnection(state, 0);
  }

  // Ends the connection but leaves the descriptor open for the owner to close. Since Ready ignores
  // the Closed phase, FD_CLOSE is posted at most once, and the stored error lets a later Receive
  // report why the stream ended.
  void CloseConnection(SocketState& state, int error) {
    state.phase = SocketState::Phase::Closed;
    state.failure = error;
    state.StopWatchingLocked();
    if (state.Wants(FD_CLOSE)) Post(state, FD_CLOSE, error);
  }

  void Deliver(std::uintptr_t id, std::intptr_t lParam) {
    // Must come before the early returns: a message for a socket already closed was counted too,
    // and the count has to reach 0 before Poll works again.
    --m_undelivered;
    const auto found = m_sockets.find(id);
    if (found == m_sockets.end()) return;  // closed while its notification waited
    // The copy keeps the state alive if the handler closes or destroys its socket.
    const std::shared_ptr<SocketState> state = found->second;
    const long kind = static_cast<long>(lParam & 0xFFFF);
    const int error = static_cast<int>(lParam >> 16);
    {
      std::lock_guard guard(state->lock);
      state->undelivered &= ~kind;
      if ((state->selected & kind) == 0 || !state->owner) return;  // switched off meanwhile
    }
    // Called without the lock, because handlers call Receive, Send or Close, which take the same
    // non-recursive mutex.
    state->owner->Notify(kind, error);
  }

  std::shared_ptr<ReactorCore> m_core;
  std::shared_ptr<Window> m_window;
  std::unordered_map<std::uint64_t, std::shared_ptr<SocketState>> m_sockets;
  std::size_t m_undelivered = 0;  // notification messages posted and not yet pumped
};

CAsyncSocket::CAsyncSocket() = default;

CAsyncSocket::~CAsyncSocket() { Close(); }

int CAsyncSocket::Handle() const { return m_state ? m_state->handle : kInvalidSocket; }

SendQueue* CAsyncSocket::Queue() const { return m_state ? m_state->queue.get() : nullptr; }

// Takes over the handle and ties the socket to the calling thread's reactor, where its handlers
// will run. A connected handle is watched from here on; an idle one waits for Listen or Connect to
// change its phase.
bool CAsyncSocket::Adopt(int handle, long events, bool connected) {
  SocketReactor& reactor = SocketReactor::ForThisThread();
  auto state = std::make_shared<SocketState>();
  state->handle = handle;
  state->id = g_nextSocketId.fetch_add(1);
  state->selected = events;
  state->enabled = connected ? kAllSocketEvents & ~(FD_CONNECT | FD_ACCEPT) : kAllSocketEvents;
  state->phase = connected ? SocketState::Phase::Connected : SocketState::Phase::Idle;
  state->queue = std::make_unique<SendQueue>(m_queueBound);
  state->core = reactor.Core();
  state->owner = this;
  reactor.Add(state);
  m_state = state;
  std::lock_guard guard(state->lock);
  state->UpdateInterestLocked();
  return true;
}

bool CAsyncSocket::Create(std::uint16_t port, long events, std::u16string_view address) {
  if (IsOpen()) return Fail(kSocketInvalidArgument);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  if (!address.empty()) {
    const std::optional<in_addr> parsed = ParseIpv4(address);
    if (!parsed) {
      LogLine(LogLevel::Error, FormatWide(u"Socket: '%s' is not a dotted IPv4 address to bind to", address));
      return Fail(kSocketInvalidArgument);
    }
    local.sin_addr = *parsed;
  }
  const int handle = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (handle < 0) return FailErrno();
  const int reuse = 1;
  ::setsockopt(handle, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse));
  // With neither port nor address the system chooses both later. An address with port 0 is still
  // bound, and the system picks the port.
  if ((port != 0 || !address.empty()) &&
      ::bind(handle, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
    // Saved before close, which may overwrite errno.
    const int code = SocketErrorFromErrno(errno);
    ::close(handle);
    return Fail(code);
  }
  return Adopt(handle, events, false);
}

bool CAsyncSocket::Listen(int backlog) {
  if (!m_state) return Fail(kSocketNotSocket);
  std::lock_guard guard(m_state->lock);
  if (::listen(m_state->handle, backlog) != 0) return FailErrno();
  m_state->phase = SocketState::Phase::Listening;
  m_state->UpdateInterestLocked();
  return true;
}

// Takes one connection per call. With two clients waiting, the first Accept switches FD_ACCEPT on
// again, and the next poll posts it for the second. The new socket belongs to the calling thread
// and starts with every kind selected, whatever the listener selected.
bool CAsyncSocket::Accept(CAsyncSocket& connected) {
  if (!m_state) return Fail(kSocketNotSocket);
  if (connected.IsOpen()) return Fail(kSocketInvalidArgument);
  int handle;
  {
    std::lock_guard guard(m_state->lock);
    handle = ::accept4(m_state->handle, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    const int code = handle < 0 ? SocketErrorFromErrno(errno) : 0;
    if (code == kSocketTooManyOpen) {
      // The connection stays in the backlog; notifications stay off until the next call, or
      // level-triggered readiness would post it again on every pump.
      ++m_state->acceptFailures;
      if (!m_state->acceptBurst) {
        m_state->acceptBurst = true;
        LogLine(LogLevel::Error, FormatWide(u"Socket: cannot accept a connection, too many open files (%u failures so far)",
                                            m_state->acceptFailures));
      }
      return Fail(code);
    }
    m_state->enabled |= FD_ACCEPT;
    m_state->UpdateInterestLocked();
    if (handle < 0) return Fail(code);
    m_state->acceptBurst = false;
  }
  return connected.Adopt(handle, kAllSocketEvents, true);
}

bool CAsyncSocket::Attach(int handle, long events) {
  if (IsOpen() || handle < 0) return Fail(kSocketInvalidArgument);
  const int flags = ::fcntl(handle, F_GETFL);
  if (flags < 0 || ::fcntl(handle, F_SETFL, flags | O_NONBLOCK) != 0) return FailErrno();
  sockaddr_in peer{};
  socklen_t length = sizeof(peer);
  // The kernel is asked what the handle already is: one with a peer starts as Connected, a
  // listening one is moved to Listening below, and any other starts as Idle. If Attach fails, the
  // handle still belongs to the caller.
  const bool connected = ::getpeername(handle, reinterpret_cast<sockaddr*>(&peer), &length) == 0;
  int listening = 0;
  length = sizeof(listening);
  ::getsockopt(handle, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length);
  if (!Adopt(handle, events, connected)) return false;
  if (listening != 0) {
    std::lock_guard guard(m_state->lock);
    m_state->phase = SocketState::Phase::Listening;
    m_state->UpdateInterestLocked();
  }
  return true;
}

int CAsyncSocket::Detach() {
  if (!m_state) return kInvalidSocket;
  // Declared before the guard, so the mutex is unlocked before the last reference to the state can
  // go.
  const std::shared_ptr<SocketState> state = std::move(m_state);
  // Messages still waiting for this id now find nothing in Deliver and are dropped.
  SocketReactor::ForThisThread().Remove(state->id);
  std::lock_guard guard(state->lock);
  // Has to precede giving up the handle, which it needs for removing the descriptor from the epoll
  // set.
  state->StopWatchingLocked();
  state->owner = nullptr;
  state->phase = SocketState::Phase::Closed;
  return std::exchange(state->handle, kInvalidSocket);
}

void CAsyncSocket::Close() {
  // A second Close gets kInvalidSocket here and does nothing, so the destructor may follow an
  // explicit call.
  const int handle = Detach();
  if (handle != kInvalidSocket) ::close(handle);
}

// Returns false even when the attempt has started; kSocketWouldBlock as the last error marks that
// case, and the outcome follows through OnConnect or TakeConnectOutcome. Resolving a name blocks
// the calling thread, and the first address found is used.
bool CAsyncSocket::Connect(std::u16string_view host, std::uint16_t port) {
  if (!m_state) return Fail(kSocketNotSocket);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(port);
  if (const std::optional<in_addr> parsed = ParseIpv4(host)) {
    remote.sin_addr = *parsed;
  } else {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (host.empty() || ::getaddrinfo(Utf16ToUtf8(host).c_str(), nullptr, &hints, &found) != 0 || !found) {
      LogLine(LogLevel::Error, FormatWide(u"Socket: cannot resolve the host name '%s'", host));
      return Fail(kSocketHostNotFound);
    }
    remote.sin_addr = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
    ::freeaddrinfo(found);
  }
  std::lock_guard guard(m_state->lock);
  const int result = ::connect(m_state->handle, reinterpret_cast<const sockaddr*>(&remote), sizeof(remote));
  const int code = result == 0 ? 0 : SocketErrorFromErrno(errno);
  if (code != 0 && code != kSocketWouldBlock) return Fail(code);
  // Even an at-once success is told through OnConnect, as the callers wait for it.
  m_state->phase = SocketState::Phase::Connecting;
  m_state->UpdateInterestLocked();
  return Fail(kSocketWouldBlock);
}

int CAsyncSocket::Send(const void* data, int size, int flags) {
  const std::shared_ptr<SocketState> state = m_state;
  if (!state) return Fail(kSocketNotSocket), -1;
  if (size < 0) return Fail(kSocketInvalidArgument), -1;
  // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE. The
  // result may be less than size, and only a send that would block switches FD_WRITE on again.
  const ssize_t sent = ::send(state->handle, data, static_cast<std::size_t>(size), flags | MSG_NOSIGNAL | MSG_DONTWAIT);
  if (sent >= 0) return static_cast<int>(sent);
  const int code = SocketErrorFromErrno(errno);
  if (code == kSocketWouldBlock) {
    std::lock_guard guard(state->lock);
    state->enabled |= FD_WRITE;
    state->UpdateInterestLocked();
  }
  return Fail(code), -1;
}

int CAsyncSocket::Receive(void* data, int size, int flags) {
  const std::shared_ptr<SocketState> state = m_state;
  if (!state) return Fail(kSocketNotSocket), -1;
  if (size < 0) return Fail(kSocketInvalidArgument), -1;
  const ssize_t received = ::recv(state->handle, data, static_cast<std::size_t>(size), flags | MSG_DONTWAIT);
  int code = received < 0 ? SocketErrorFromErrno(errno) : 0;
  {
    std::lock_guard guard(state->lock);
    // Done whatever recv returned, so data left over after a short read is announced again by the
    // next poll.
    state->enabled |= FD_READ;
    state->UpdateInterestLocked();
    // The reactor may already have consumed the socket's error, after which recv returns a plain
    // 0. A size of 0 is left out because it gives 0 on a healthy connection too.
    if (received == 0 && size > 0 && state->failure != 0) code = state->failure;  // a reset is no orderly end
  }
  if (code != 0) return Fail(code), -1;
  return static_cast<int>(received);
}

bool CAsyncSocket::AsyncSelect(long events) {
  if (!m_state) return Fail(kSocketNotSocket);
  std::lock_guard guard(m_state->lock);
  // Changes the selection only. A kind that was posted and not re-enabled stays off even when
  // selected again, and a waiting message of a deselected kind is dropped in Deliver.
  m_state->selected = events & kAllSocketEvents;
  m_state->UpdateInterestLocked();
  return true;
}

// getpeername or getsockname of an open socket, as dotted text and port.
static bool AddressOf(const std::shared_ptr<SocketState>& state, int (*query)(int, sockaddr*, socklen_t*),
               std::u16string& address, std::uint16_t& port) {
  if (!state) return Fail(kSocketNotSocket);
  sockaddr_in found{};
  socklen_t length = sizeof(found);
  if (query(state->handle, reinterpret_cast<sockaddr*>(&found), &length) != 0) return FailErrno();
  address = Ipv4Text(found.sin_addr.s_addr);
  port = ntohs(found.sin_port);
  return true;
}

bool CAsyncSocket::GetPeerName(std::u16string& address, std::uint16_t& port) const {
  return AddressOf(m_state, &::getpeername, address, port);
}

bool CAsyncSocket::GetSockName(std::u16string& address, std::uint16_t& port) const {
  return AddressOf(m_state, &::getsockname, address, port);
}

bool CAsyncSocket::ShutDown(int how) {
  if (!m_state) return Fail(kSocketNotSocket);
  // Any value other than the two named ones shuts down both directions.
  const int direction = how == kShutReceives ? SHUT_RD : how == kShutSends ? SHUT_WR : SHUT_RDWR;
  if (::shutdown(m_state->handle, direction) != 0) return FailErrno();
  return true;
}

bool CAsyncSocket::SetKeepAlive(bool on) {
  if (!m_state) return Fail(kSocketNotSocket);
  const int value = on ? 1 : 0;
  if (::setsockopt(m_state->handle, SOL_SOCKET, SO_KEEPALIVE, &value, sizeof(value)) != 0) return FailErrno();
  return true;
}

bool CAsyncSocket::BytesReadable(unsigned long& bytes) const {
  if (!m_state) return Fail(kSocketNotSocket);
  int count = 0;
  if (::ioctl(m_state->handle, FIONREAD, &count) != 0) return FailErrno();
  bytes = static_cast<unsigned long>(count);
  return true;
}

// Lets a caller ask for the outcome instead of waiting for OnConnect. It is empty when no connect
// is pending or none has finished, and 0 means connected. Taking it here means that no FD_CONNECT
// is posted for this attempt.
std::optional<int> CAsyncSocket::TakeConnectOutcome() {
  if (!m_state) return std::nullopt;
  std::lock_guard guard(m_state->lock);
  if (m_state->phase != SocketState::Phase::Connecting) return std::nullopt;
  pollfd probe{m_state->handle, POLLOUT, 0};
  if (::poll(&probe, 1, 0) != 1 || (probe.revents & (POLLOUT | POLLERR | POLLHUP)) == 0) return std::nullopt;
  const int error = SettleConnectLocked(*m_state);
  m_state->UpdateInterestLocked();
  return error;
}

bool CAsyncSocket::IsWritable() const {
  if (!m_state) return Fail(kSocketNotSocket);
  pollfd probe{m_state->handle, POLLOUT, 0};
  // Poll reports errors and hang-ups unasked, possibly together with POLLOUT, so they are ruled
  // out separately.
  return ::poll(&probe, 1, 0) == 1 && (probe.revents & POLLOUT) != 0 && (probe.revents & (POLLERR | POLLHUP)) == 0;
}

bool CAsyncSocket::PeerEnded() const {
  if (!m_state) return true;
  pollfd probe{m_state->handle, POLLRDHUP, 0};
  return ::poll(&probe, 1, 0) == 1 && (probe.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// Only appends: it neither writes nor changes what is watched. Follow it with Flush to get the
// bytes moving.
bool CAsyncSocket::QueueSend(const void* data, std::size_t size) {
  const std::shared_ptr<SocketState> state = m_state;
  if (!state) return Fail(kSocketNotSocket);
  if (!state->queue->Append(data, size)) return Fail(kSocketNoBuffers);
  return true;
}

// Writes what the socket takes now. If 100 bytes are queued and 60 go out, the other 40 make
// UpdateInterestLocked ask for EPOLLOUT, and ConnectedReady sends them later.
long CAsyncSocket::Flush() {
  const std::shared_ptr<SocketState> state = m_state;
  if (!state) return Fail(kSocketNotSocket), -1;
  const SendQueue::FlushResult flushed = state->queue->Flush(state->handle);
  if (flushed.error != 0) return Fail(flushed.error), -1;
  std::lock_guard guard(state->lock);
  state->UpdateInterestLocked();  // the reactor writes what is left once the socket can take it
  return static_cast<long>(flushed.written);
}

void CAsyncSocket::Notify(long kind, int errorCode) {
  switch (kind) {
    case FD_READ: OnReceive(errorCode); break;
    case FD_WRITE: OnSend(errorCode); break;
    case FD_OOB: OnOutOfBandData(errorCode); break;
    case FD_ACCEPT: OnAccept(errorCode); break;
    case FD_CONNECT: OnConnect(errorCode); break;
    case FD_CLOSE: OnClose(errorCode); break;
    default: break;
  }
}

// The empty handlers switch nothing on again: with this OnReceive, FD_READ stays off after its
// first message until something calls Receive.
void CAsyncSocket::OnAccept(int) {}
void CAsyncSocket::OnConnect(int) {}
void CAsyncSocket::OnReceive(int) {}
void CAsyncSocket::OnSend(int) {}
void CAsyncSocket::OnOutOfBandData(int) {}
void CAsyncSocket::OnClose(int) {}

}  // namespace zorvik
