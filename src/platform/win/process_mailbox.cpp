/*
 * Carries messages between processes of one user over Unix stream sockets, with one connection per
 * message or probe and a socket and lock file per class name. A sender connects, writes one frame
 * and, for a Send, reads one answer under the same deadline. In the listener, Receive accepts
 * connections and Queue stores them with the sender's pid; handler threads pick them in Handle and
 * run them through Serve. m_lock guards the lists and flags those threads share, and m_changed
 * wakes the handlers. The destructor joins the threads before closing the descriptors they use.
 */
#include "platform/win/process_mailbox.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <utility>

#include "platform/win/object_name.h"
#include "platform/win/process_mailbox_frame.h"
#include "util/diagnostic_log.h"
#include "util/little_endian.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

using Clock = std::chrono::steady_clock;

// How long the receiver waits for the rest of a frame once a peer has connected.
constexpr std::chrono::milliseconds kReceiveTimeout{2000};

using namespace mailbox_frame;

int RemainingMs(Clock::time_point deadline) {
  // Rounded up, so 0.3 ms left becomes a wait of 1 ms instead of an early time-out. A deadline
  // already past gives 0, which lets poll look once without waiting.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits for `events` on `fd` until the deadline; false on time-out or error.
bool WaitFor(int fd, short events, Clock::time_point deadline) {
  pollfd entry{fd, events, 0};
  for (;;) {
    const int ready = poll(&entry, 1, RemainingMs(deadline));
    // An error or hang-up on the descriptor also counts as ready; the send or recv that follows
    // then reports it.
    if (ready > 0) return true;
    // After a signal the loop works out the remaining time afresh, so interruptions do not extend
    // the deadline.
    if (ready == 0 || errno != EINTR) return false;
  }
}

bool WriteAll(int fd, const std::vector<std::uint8_t>& data, Clock::time_point deadline) {
  for (std::size_t done = 0; done < data.size();) {
    // Sending is tried first and waits only when the socket buffer is full. MSG_NOSIGNAL turns a
    // vanished peer into an error return instead of a SIGPIPE that would end the process.
    const ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (!(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) ||
               !WaitFor(fd, POLLOUT, deadline)) {
      return false;
    }
  }
  return true;
}

enum class ReadResult { Complete, Closed, TimedOut, Failed };

// `Closed` only when the peer closed before the first byte.
ReadResult ReadAll(int fd, std::uint8_t* data, std::size_t size, Clock::time_point deadline) {
  for (std::size_t done = 0; done < size;) {
    const ssize_t n = recv(fd, data + done, size - done, 0);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n == 0 || errno == ECONNRESET) {
      // A close after, say, 2 of the 4 header bytes is a failure; only a close before any byte can
      // be a probe.
      return done == 0 ? ReadResult::Closed : ReadResult::Failed;
    } else if (errno == EINTR) {
      continue;
    } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return ReadResult::Failed;
    } else if (!WaitFor(fd, POLLIN, deadline)) {
      return ReadResult::TimedOut;
    }
  }
  return ReadResult::Complete;
}

// Reads one frame's body; empty with `closed` set when the peer left before sending anything.
std::optional<std::vector<std::uint8_t>> ReadFrame(int fd, Clock::time_point deadline, bool& closed,
                                                   const char*& error) {
  std::uint8_t header[4];
  const ReadResult start = ReadAll(fd, header, sizeof header, deadline);
  closed = start == ReadResult::Closed;
  if (start != ReadResult::Complete) {
    // This text is also set when the peer merely closed, so callers look at `closed` before they
    // use `error`.
    error = start == ReadResult::TimedOut ? "nothing arrived in time" : "the connection failed";
    return std::nullopt;
  }
  const std::uint64_t length = GetLittleEndian(header, 4);
  // Checked before the body is allocated, so the peer's number cannot ask for more than
  // kMaxBodySize. Refusing 0 also lets Serve read the first byte of the body without a further
  // test.
  if (length == 0 || length > kMaxBodySize) {
    error = "the frame length is out of range";
    return std::nullopt;
  }
  std::vector<std::uint8_t> body(length);
  // The deadline is the one the header used: a slow header leaves less time for the body.
  const ReadResult rest = ReadAll(fd, body.data(), body.size(), deadline);
  if (rest != ReadResult::Complete) {
    error = rest == ReadResult::TimedOut ? "the frame stalled" : "the frame was cut short";
    return std::nullopt;
  }
  return body;
}

// Sole owner of a descriptor, closing it on every early return. release() hands it on and leaves
// -1, which the destructor ignores.
class Fd {
 public:
  explicit Fd(int fd = -1) : m_fd(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (m_fd >= 0) close(m_fd);
  }
  int get() const { return m_fd; }
  int release() { return std::exchange(m_fd, -1); }

 private:
  int m_fd;
};

std::optional<sockaddr_un> SocketAddress(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  // The terminating zero must fit as well: with the 108 bytes Linux gives sun_path, 107 characters
  // pass and 108 do not.
  if (text.size() >= sizeof address.sun_path) return std::nullopt;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

// A connected socket to the listener of `className`, whose peer is checked to be ours.
// `quiet` leaves "no one listens" out of the log (the question FindProcessWindow asks).
std::optional<Fd> Connect(std::u16string_view className, bool quiet) {
  // A sender does not create the folder; without it there can be no listener.
  const std::optional<std::filesystem::path> path = MailboxSocketPath(className, false);
  std::optional<sockaddr_un> address;
  if (path) address = SocketAddress(*path);
  // Without an address the descriptor stays -1, and the test below stops before it would
  // dereference the empty optional.
  Fd fd(address ? socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0) : -1);
  if (fd.get() < 0 ||
      connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
    // A non-blocking Unix connect either completes or fails at once (EAGAIN: backlog full).
    if (!quiet)
      LogLine(LogLevel::Warning, FormatWide(u"No process listens under class \"%s\" (%hs)",
                                            className, path ? std::strerror(errno) : "no mailbox"));
    return std::nullopt;
  }
  // Both ends check each other: a listener running as another user must not receive the message.
  if (!CheckPeerCredentials(fd.get(), geteuid())) return std::nullopt;
  // Fd cannot be copied or moved, so the result is built in place from the released descriptor.
  return std::optional<Fd>(std::in_place, fd.release());
}

// One deadline covers the writing and the answer; connecting does not wait. A null `result` means
// no answer is read, and true then says only that the whole frame was written, not that a handler
// ran.
bool Deliver(std::u16string_view className, FrameKind kind, const MailboxMessage& message,
             std::chrono::milliseconds timeout, MailboxReply* result) {
  if (message.copyData && message.copyData->bytes.size() > kMaxMailboxPayload) {
    LogLine(LogLevel::Error,
            FormatWide(u"Message %u for class \"%s\": %u data bytes exceed the limit",
                       message.message, className, message.copyData->bytes.size()));
    return false;
  }
  const Clock::time_point deadline = Clock::now() + timeout;
  std::optional<Fd> fd = Connect(className, false);
  if (!fd) return false;
  const char* error = nullptr;
  if (!WriteAll(fd->get(), EncodeMessage(kind, message), deadline)) {
    error = "the listener did not take the message";
  } else if (result) {
    bool closed = false;
    std::optional<std::vector<std::uint8_t>> reply = ReadFrame(fd->get(), deadline, closed, error);
    // Replaces the general connection error from ReadFrame. A listener closes this way when it
    // drops a frame, has too many waiting or is shutting down.
    if (closed) error = "the listener closed without an answer";
    if (reply) {
      if (std::optional<MailboxReply> decoded = DecodeReply(*reply))
        *result = std::move(*decoded);
      else
        error = "the answer is malformed";
    }
  }
  if (error) {
    LogLine(LogLevel::Warning, FormatWide(u"Message %u for class \"%s\" failed: %hs",
                                          message.message, className, error));
    return false;
  }
  return true;
}

}  // namespace

bool CheckPeerCredentials(int socket, uid_t expectedUid) {
  ucred peer{};
  socklen_t size = sizeof peer;
  // The kernel supplies these credentials, recorded when the connection was set up; they are not
  // something the peer writes into its message.
  if (getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
    LogLine(LogLevel::Error,
            FormatWide(u"Mailbox peer refused: its credentials cannot be read (%hs)",
                       std::strerror(errno)));
    return false;
  }
  if (peer.uid != expectedUid) {
    LogLine(LogLevel::Error, FormatWide(u"Mailbox peer refused: process %d runs as user %u, not %u",
                                        static_cast<int>(peer.pid), static_cast<unsigned>(peer.uid),
                                        static_cast<unsigned>(expectedUid)));
    return false;
  }
  return true;
}

std::optional<std::filesystem::path> MailboxSocketPath(std::u16string_view className, bool create) {
  if (className.empty()) {
    LogLine(LogLevel::Error, u"Mailbox: empty class name");
    return std::nullopt;
  }
  std::optional<std::filesystem::path> folder = PrivateFolder(RuntimeFolderPath(), create, u"Mailbox");
  if (!folder) return std::nullopt;
  // Lower case makes both ends meet whatever spelling they use: "MainWnd" and "MAINWND" both give
  // "mainwnd.sock".
  std::filesystem::path path = *folder / (SafeObjectName(ToLowerWide(className)) + ".sock");
  // Testing the length here is what allows Listen to dereference SocketAddress of this path
  // without a check.
  if (!SocketAddress(path)) {
    LogLine(LogLevel::Error, FormatWide(u"Mailbox path for class \"%s\" is too long", className));
    return std::nullopt;
  }
  return path;
}

std::unique_ptr<ProcessMailbox> ProcessMailbox::Listen(std::u16string_view className,
                                                       MailboxHandler handler) {
  // Adapts a handler that returns only a number: the answer's data stays empty.
  return Listen(className, MailboxReplyHandler([handler = std::move(handler)](const MailboxMessage& message) {
                  return MailboxReply{handler(message), {}};
                }));
}

std::unique_ptr<ProcessMailbox> ProcessMailbox::Listen(std::u16string_view className,
                                                       MailboxReplyHandler handler) {
  const std::optional<std::filesystem::path> path = MailboxSocketPath(className, true);
  if (!path) return nullptr;
  // Reads errno, so it has to be called straight after the call that failed, before anything else
  // can change it.
  const auto fail = [&](const char* what) {
    LogLine(LogLevel::Error, FormatWide(u"Mailbox for class \"%s\": %hs (%hs)", className, what,
                                        std::strerror(errno)));
    return nullptr;
  };
  // The lock file makes "one listener per name" race-free: it is held for the listener's
  // life and let go by the kernel when the process dies, so a socket file found while
  // holding it is stale.
  std::filesystem::path lockPath = *path;
  lockPath.replace_extension(".lock");
  // The lock belongs to the open file, so O_CLOEXEC keeps a program started from here from holding
  // it on. The file is left in place at the end: if it were removed, two processes could each lock
  // a different file of the same name.
  Fd lock(open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lock.get() < 0) return fail("the lock file cannot be opened");
  if (flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      LogLine(LogLevel::Warning,
              FormatWide(u"Mailbox for class \"%s\": another process listens already", className));
      return nullptr;
    }
    return fail("the lock file cannot be locked");
  }
  // ENOENT is the usual case after a clean shutdown; a leftover file would make bind fail.
  if (unlink(path->c_str()) != 0 && errno != ENOENT)
    return fail("a stale socket cannot be removed");
  Fd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  const sockaddr_un address = *SocketAddress(*path);
  if (listener.get() < 0 ||
      bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener.get(), SOMAXCONN) != 0)
    return fail("the socket cannot listen");
  Fd stop(eventfd(0, EFD_CLOEXEC));
  if (stop.get() < 0) return fail("no stop event");
  // From here the mailbox owns the descriptors; on every earlier return the Fd objects close them.
  return std::unique_ptr<ProcessMailbox>(new ProcessMailbox(
      *path, lock.release(), listener.release(), stop.release(), std::move(handler)));
}

ProcessMailbox::ProcessMailbox(std::filesystem::path socketPath, int lockFd, int listenFd,
                               int stopFd, MailboxReplyHandler handler)
    : m_socketPath(std::move(socketPath)),
      m_lockFd(lockFd),
      m_listenFd(listenFd),
      m_stopFd(stopFd),
      m_handler(std::move(handler)) {
  // The threads start in the body, after all members are initialised, because they use the
  // handler, the lock and the lists at once.
  m_receiver = std::thread([this] { Receive(); });
  for (int i = 0; i < kMailboxHandlers; ++i) m_handlers.emplace_back([this] { Handle(); });
}

// Must not run on one of the mailbox's own handler threads, since it joins them all. A handler
// call in progress is waited for, however long it takes.
ProcessMailbox::~ProcessMailbox() {
  {
    // Set under the lock so that a handler cannot test the flag, miss the change and then sleep
    // through the notification.
    std::lock_guard guard(m_lock);
    m_stopping = true;
  }
  m_changed.notify_all();
  // Nothing reads the event back, so it stays readable and wakes the receiver even if it was not
  // in poll at this moment.
  const std::uint64_t one = 1;
  while (write(m_stopFd, &one, sizeof one) < 0 && errno == EINTR) {
  }
  // The receiver goes first: after that nothing is added to m_waiting, and once the handlers are
  // joined too the list can be read without the lock.
  m_receiver.join();
  for (std::thread& handler : m_handlers) handler.join();
  // Connections never served are closed, so a sender waiting for an answer learns at once instead
  // of timing out.
  for (const Waiting& waiting : m_waiting) close(waiting.fd);
  // The socket goes before the lock, so a successor's socket is never removed by us.
  unlink(m_socketPath.c_str());
  close(m_listenFd);
  close(m_stopFd);
  close(m_lockFd);
}

void ProcessMailbox::Receive() {
  pollfd watched[2] = {{m_listenFd, POLLIN, 0}, {m_stopFd, POLLIN, 0}};
  for (;;) {
    if (poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      LogLine(LogLevel::Error, FormatWide(u"Mailbox \"%hs\" stopped: %hs", m_socketPath.string(),
                                          std::strerror(errno)));
      return;
    }
    // Looked at before accepting, so no new connection is taken once stopping has begun, even if
    // one is ready.
    if (watched[1].revents) return;
    const int connection = accept4(m_listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (connection >= 0) Queue(connection);
  }
}

void ProcessMailbox::Queue(int connection) {
  // Owns the connection until it is queued; each early return below closes it, which a waiting
  // sender sees as no answer.
  Fd fd(connection);
  if (!CheckPeerCredentials(fd.get(), geteuid())) return;
  ucred peer{};
  socklen_t peerSize = sizeof peer;
  getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &peerSize);  // read once already
  std::lock_guard guard(m_lock);
  if (m_waiting.size() >= kMaxMailboxWaiting) {
    // Only the first drop of a run is logged. The total follows when a connection is next accepted
    // into the queue, and the count starts again at 0.
    if (m_dropped++ == 0)
      LogLine(LogLevel::Error, FormatWide(u"Mailbox \"%hs\": %u messages wait already; more are dropped unanswered",
                                          m_socketPath.string(), m_waiting.size()));
    return;
  }
  if (m_dropped != 0) {
    LogLine(LogLevel::Error, FormatWide(u"Mailbox \"%hs\": %u messages were dropped while too many waited",
                                        m_socketPath.string(), m_dropped));
    m_dropped = 0;
  }
  // Said once per burst; Handle clears the flag when it finishes a message and finds nothing
  // waiting.
  if (m_serving.size() == static_cast<std::size_t>(kMailboxHandlers) && !m_busyLogged) {
    m_busyLogged = true;
    LogLine(LogLevel::Warning, FormatWide(u"Mailbox \"%hs\": all %d handlers are busy; messages wait for one",
                                          m_socketPath.string(), kMailboxHandlers));
  }
  m_waiting.push_back({fd.release(), peer.pid});
  m_changed.notify_all();
}

void ProcessMailbox::Handle() {
  std::unique_lock guard(m_lock);
  for (;;) {
    // The first waiting connection whose sender has none in hand: one sender's messages keep
    // their order.
    auto next = m_waiting.end();
    m_changed.wait(guard, [&] {
      // With 7 in m_serving and senders 7, 7, 9 waiting, this picks 9. Both messages from 7 stay
      // in place until the current one is finished, then go in order.
      next = std::find_if(m_waiting.begin(), m_waiting.end(), [&](const Waiting& waiting) {
        return std::find(m_serving.begin(), m_serving.end(), waiting.sender) == m_serving.end();
      });
      return m_stopping || next != m_waiting.end();
    });
    // Stopping wins over waiting messages; the destructor closes what is left.
    if (m_stopping) return;
    // Copied before the erase. The iterator is still valid because the lock has been held since
    // the predicate set it.
    const Waiting taken = *next;
    m_waiting.erase(next);
    m_serving.push_back(taken.sender);
    // Released while serving, so that a slow handler holds up neither Queue nor the other handler
    // threads.
    guard.unlock();
    Serve(taken.fd, taken.sender);
    guard.lock();
    // The entry is there exactly once, as the predicate above never picks a sender already being
    // served.
    m_serving.erase(std::find(m_serving.begin(), m_serving.end(), taken.sender));
    if (m_waiting.empty()) m_busyLogged = false;  // the burst is over
    // Finishing can make this sender's next waiting message eligible, so sleeping handlers have to
    // look again.
    m_changed.notify_all();
  }
}

void ProcessMailbox::Serve(int connection, pid_t sender) {
  Fd fd(connection);
  bool closed = false;
  const char* error = nullptr;
  std::optional<std::vector<std::uint8_t>> body =
      ReadFrame(fd.get(), Clock::now() + kReceiveTimeout, closed, error);
  if (closed) return;  // a probe: someone asked whether we listen
  std::optional<MailboxMessage> message;
  const bool known = body && ((*body)[0] == static_cast<std::uint8_t>(FrameKind::Send) ||
                              (*body)[0] == static_cast<std::uint8_t>(FrameKind::Post));
  if (known) message = DecodeMessage(*body);
  if (!message) {
    LogLine(LogLevel::Warning,
            FormatWide(u"Mailbox \"%hs\" dropped a frame: %hs", m_socketPath.string(),
                       error ? error : "its fields do not fit the frame"));
    return;
  }
  // Taken from the socket's credentials, so it replaces any value decoded from the frame.
  message->senderPid = sender;
  // Stays at its defaults when the handler throws, so the sender of a Send still gets an answer,
  // one that does not tell of the failure.
  MailboxReply reply;
  try {
    reply = m_handler(*message);
  } catch (const std::exception& exception) {
    LogLine(LogLevel::Error, FormatWide(u"Mailbox handler for message %u failed: %hs",
                                        message->message, exception.what()));
  } catch (...) {
    LogLine(LogLevel::Error,
            FormatWide(u"Mailbox handler for message %u failed", message->message));
  }
  if (reply.data.size() > kMaxMailboxPayload) {
    LogLine(LogLevel::Error, FormatWide(u"Mailbox \"%hs\": the answer to message %u is too long; sent without its data",
                                        m_socketPath.string(), message->message));
    // The result value is still sent; only the data is left out.
    reply.data.clear();
  }
  // A Post gets no answer. The answer has its own time limit, counted from the end of the handler
  // and not from the arrival of the message.
  if ((*body)[0] == static_cast<std::uint8_t>(FrameKind::Send) &&
      !WriteAll(fd.get(), EncodeReply(reply), Clock::now() + kReceiveTimeout))
    LogLine(LogLevel::Warning,
            FormatWide(u"Mailbox \"%hs\": the sender of message %u left before its answer",
                       m_socketPath.string(), message->message));
}

bool FindProcessWindow(std::u16string_view className) {
  // The connection is closed again at once without a byte sent, which Serve recognises as a probe.
  // Until then it takes a place in the listener's queue like any message.
  return Connect(className, true).has_value();
}

std::optional<std::intptr_t> SendProcessMessage(std::u16string_view className,
                                                const MailboxMessage& message,
                                                std::chrono::milliseconds timeout) {
  const std::optional<MailboxReply> reply = SendProcessMessageForReply(className, message, timeout);
  // No value means that no valid answer came; a handler's result of 0 is still a value.
  if (!reply) return std::nullopt;
  return reply->result;
}

std::optional<MailboxReply> SendProcessMessageForReply(std::u16string_view className,
                                                       const MailboxMessage& message,
                                                       std::chrono::milliseconds timeout) {
  MailboxReply reply;
  // On failure the half-built reply is discarded, so callers see either a fully decoded answer or
  // none.
  if (!Deliver(className, FrameKind::Send, message, timeout, &reply)) return std::nullopt;
  return reply;
}

bool PostProcessMessage(std::u16string_view className, const MailboxMessage& message,
                        std::chrono::milliseconds timeout) {
  return Deliver(className, FrameKind::Post, message, timeout, nullptr);
}

}  // namespace zorvik
