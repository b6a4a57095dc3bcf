// Messages between processes of the same user: a process's main window is found by its class
// name through a local mailbox (a Unix-domain socket in a per-user folder), and messages are
// sent or posted to it. This carries what crosses between processes: task commands and
// WM_COPYDATA contents.
//
// Contract:
// - Data crosses by value, never as pointers: a message is its number, wParam, lParam and an
//   optional WM_COPYDATA block (dwData and bytes, at most kMaxMailboxPayload bytes).
// - Only peers of our own user are accepted, on both ends of a connection; any other peer is
//   refused with a log line and gets no answer.
// - The handler runs on one of the mailbox's kMailboxHandlers handler threads, so a handler
//   that waits long holds up no other sender. Messages of one sender process are handled one
//   at a time in the order they arrive; those of different senders may be handled at once, and
//   the handler must allow that. A handler that must run on another thread forwards the
//   message there.
// - When every handler thread is busy, a connection waits (logged once while they stay busy);
//   at most kMaxMailboxWaiting wait, and one more is closed unanswered (the drops of a burst
//   are counted and logged).
// - The receiver tells the handler which process sent the message (`senderPid`, from the
//   socket's credentials, never from the frame). A handler may answer a send with data.
// - SendProcessMessage waits for the handler's result at most `timeout`; PostProcessMessage
//   only delivers. A listener that is gone, hangs or answers with a malformed frame gives a
//   failure and a log line, never a hang past the time-out. The receiving side likewise
//   drops a malformed, oversized or stalled frame with a log line and carries on.
// - The mailbox folder is RuntimeFolderPath() (object_name.h), made with mode 0700 where it or
//   a folder above it is missing; a folder that is not ours, not a folder or open to others
//   is refused with a log line naming it.
// - One listener per class name per user: a second Listen fails while the first lives; a
//   socket file left by a listener that died is replaced.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

namespace zorvik {

struct CopyData {
  std::uint64_t dwData = 0;
  std::vector<std::uint8_t> bytes;

  friend bool operator==(const CopyData&, const CopyData&) = default;
};

struct MailboxMessage {
  std::uint32_t message = 0;
  std::uint64_t wParam = 0;
  std::int64_t lParam = 0;
  std::optional<CopyData> copyData;
  // Set by the receiving side only; not part of what a sender says.
  pid_t senderPid = 0;

  friend bool operator==(const MailboxMessage& a, const MailboxMessage& b) {
    return a.message == b.message && a.wParam == b.wParam && a.lParam == b.lParam && a.copyData == b.copyData;
  }
};

// The answer to a sent message: the handler's result and, when it has one, data.
struct MailboxReply {
  std::intptr_t result = 0;
  std::vector<std::uint8_t> data;
};

inline constexpr std::size_t kMaxMailboxPayload = 1 << 20;
inline constexpr std::chrono::milliseconds kDefaultMailboxTimeout{5000};
inline constexpr int kMailboxHandlers = 8;
inline constexpr std::size_t kMaxMailboxWaiting = 64;

using MailboxHandler = std::function<std::intptr_t(const MailboxMessage& message)>;
using MailboxReplyHandler = std::function<MailboxReply(const MailboxMessage& message)>;

class ProcessMailbox {
 public:
  // Null, with a log line, when a live process of ours already listens under `className` or
  // the mailbox cannot be set up.
  static std::unique_ptr<ProcessMailbox> Listen(std::u16string_view className,
                                                MailboxHandler handler);
  // The same with a handler that may answer with data (at most kMaxMailboxPayload bytes).
  static std::unique_ptr<ProcessMailbox> Listen(std::u16string_view className,
                                                MailboxReplyHandler handler);
  ProcessMailbox(const ProcessMailbox&) = delete;
  ProcessMailbox& operator=(const ProcessMailbox&) = delete;
  // Stops the receiving thread and every handler thread (each after the message in hand), drops
  // the connections that still wait, and removes the socket.
  ~ProcessMailbox();

 private:
  struct Waiting {
    int fd;
    pid_t sender;
  };

  ProcessMailbox(std::filesystem::path socketPath, int lockFd, int listenFd, int stopFd,
                 MailboxReplyHandler handler);
  void Receive();
  void Queue(int connection);
  void Handle();
  void Serve(int connection, pid_t sender);

  std::filesystem::path m_socketPath;
  int m_lockFd;
  int m_listenFd;
  int m_stopFd;
  MailboxReplyHandler m_handler;
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::deque<Waiting> m_waiting;   // in arrival order
  std::vector<pid_t> m_serving;    // one entry per busy handler thread
  bool m_stopping = false;
  bool m_busyLogged = false;       // "all handlers busy" said for this burst
  std::size_t m_dropped = 0;       // of this burst, not yet logged
  std::thread m_receiver;
  std::vector<std::thread> m_handlers;
};

// Whether a process of ours listens under `className` (the FindWindow of a second instance).
bool FindProcessWindow(std::u16string_view className);

// The handler's result, or empty when the message could not be delivered or answered in time.
std::optional<std::intptr_t> SendProcessMessage(
    std::u16string_view className, const MailboxMessage& message,
    std::chrono::milliseconds timeout = kDefaultMailboxTimeout);

// The handler's result with its data, or empty as SendProcessMessage.
std::optional<MailboxReply> SendProcessMessageForReply(
    std::u16string_view className, const MailboxMessage& message,
    std::chrono::milliseconds timeout = kDefaultMailboxTimeout);

// True once the message is handed to the listener; does not wait for the handler.
bool PostProcessMessage(std::u16string_view className, const MailboxMessage& message,
                        std::chrono::milliseconds timeout = kDefaultMailboxTimeout);

// True when the peer of the connected Unix socket runs as `expectedUid`; otherwise (or when
// the credentials cannot be read) logs the refusal and returns false.
bool CheckPeerCredentials(int socket, uid_t expectedUid);

// The socket path for `className` (class names ignore case, as window classes do). `create`
// makes the mailbox folder when missing. Empty when the folder is missing (no one listens),
// and, with a log line, when it is unsafe or the path too long.
std::optional<std::filesystem::path> MailboxSocketPath(std::u16string_view className, bool create);

}  // namespace zorvik
