/*
 * Runs one OPC UA client connection over TCP. Open connects and exchanges hello and acknowledge on
 * the caller's thread, then starts the thread of Run(), which reads frames, expires calls, renews
 * the token and sends what is left in m_output. Request blocks its caller on m_changed, while Post
 * leaves a completion; both register in m_pending and send through QueueLocked under m_lock.
 * Answers come back through ReadFrames, HandleFrame and Complete, matched by request id. Fail asks
 * the thread to end, and Close joins it before the socket goes.
 */
#include "opc/ua/ua_channel.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "opc/ua/ua_log.h"
#include "platform/opcua/ua_services.h"

namespace zorvik::opcua {

// Nanoseconds divided by 100 give the protocol's ticks: one second after the Unix epoch is
// 10,000,000 ticks, so the result is 116444736010000000.
DateTime UaNow() {
  // 100 ns intervals between 1601-01-01 and 1970-01-01.
  constexpr DateTime kUnixEpoch = 116444736000000000;
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return kUnixEpoch + std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() / 100;
}

namespace {
// Caps a single poll, so Run() comes round and calls its tick hook about once a second even when
// the connection is silent.
constexpr auto kLongestPoll = std::chrono::milliseconds(1000);
constexpr auto kGoodbyeTime = std::chrono::milliseconds(1000);
constexpr auto kRenewalTime = std::chrono::seconds(10);
constexpr std::size_t kReadSize = 65536;

// Rounds up: with 0.4 ms left it gives 1, where rounding down would give 0 and make the caller
// spin until the deadline. Five seconds left give 1000, so the callers loop and ask again; the cap
// also keeps the value within int.
int MillisecondsUntil(UaClock::time_point deadline, UaClock::time_point now) {
  if (deadline <= now) return 0;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
  return static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), kLongestPoll.count()));
}

}  // namespace

UaChannel::UaChannel(const UaChannelSettings& settings, Hooks hooks)
    : m_settings(settings), m_hooks(std::move(hooks)) {}

UaChannel::~UaChannel() { Close(false); }

// Waits for the socket on the opening thread, before Run() exists. False means the deadline
// passed, poll failed or Fail() was called; the callers report all three as a timeout.
bool UaChannel::WaitFor(short events, UaClock::time_point deadline) {
  for (;;) {
    {
      // Fail() from another thread ends a connect as well as a running channel.
      std::lock_guard lock(m_lock);
      if (m_failure != kGood) return false;
    }
    const auto now = UaClock::now();
    if (now >= deadline) return false;
    pollfd entries[2] = {{m_socket, events, 0}, {m_wake, POLLIN, 0}};
    const int ready = poll(entries, 2, MillisecondsUntil(deadline, now));
    // An error or hang-up counts as ready too: the send, recv or getsockopt that follows then
    // tells what happened.
    if (ready > 0 && entries[0].revents != 0) return true;
    if (ready > 0 && (entries[1].revents & POLLIN) != 0) {
      std::uint64_t count = 0;
      // Reading resets the eventfd. Left unread, it would make each later poll return at once. The
      // loop then looks at m_failure again.
      [[maybe_unused]] const auto ignored = read(m_wake, &count, sizeof(count));
    }
    if (ready < 0 && errno != EINTR) return false;
  }
}

// Returns kGood only once the server has answered the open request and HandleFrame has stored the
// channel and token ids. One deadline covers the socket waits of connect and handshake and the
// wait for that answer. A failed step cleans up through Close(false).
StatusCode UaChannel::Open(const EndpointUrl& url, const std::string& urlText, UaClock::time_point deadline,
                           std::unique_ptr<ChunkSecurity> security) {
  m_security = std::move(security);
  {
    std::lock_guard lock(m_lock);
    m_wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_wake < 0) return kBadCommunicationError;
    // A Fail() made before the eventfd existed had nothing to wake, so its reason is picked up
    // here.
    if (m_failure != kGood) return m_failure;
  }
  StatusCode status = Connect(url, deadline);
  if (status == kGood) status = Handshake(urlText, deadline);
  if (status != kGood) {
    Close(false);
    return status;
  }
  // Built before the thread starts, because HandleFrame uses it without a lock.
  m_assembler = std::make_unique<ChunkAssembler>(m_settings.limits, m_settings.receiveBufferSize,
                                                 m_security ? std::string(m_security->Policy().uri) : kSecurityPolicyNone);
  // Must precede the thread: Run() clears the flag when it ends, and setting it later could undo
  // that. QueueLocked also refuses to send while it is false.
  m_open = true;
  m_thread = std::thread([this] { Run(); });

  auto pending = std::make_shared<Pending>();
  pending->deadline = deadline;
  std::unique_lock lock(m_lock);
  const std::uint32_t requestId = m_nextRequestId++;
  // The lock stays held from here until the wait below, so even an immediate answer finds its
  // entry in Complete.
  m_pending.emplace(requestId, pending);
  if (!QueueLocked(MessageKind::OpenChannel, OpenRequestBody(SecurityTokenRequestType::Issue), requestId)) {
    m_pending.erase(requestId);
    status = kBadConnectionClosed;
  } else {
    if (!m_changed.wait_until(lock, deadline, [&] { return pending->done; })) {
      // With the entry gone, an answer that comes late is dropped by Complete.
      m_pending.erase(requestId);
      status = kBadTimeout;
    } else {
      status = pending->status;
    }
  }
  // A delivered answer is not yet a success: the body can still carry the server's refusal, which
  // decoding turns into the status.
  if (status == kGood) {
    OpenSecureChannelResponse response;
    status = DecodeServiceAnswer(pending->answer, response, m_settings.limits);
  }
  // Close joins the thread, and the thread needs m_lock to finish, so the lock is released first.
  lock.unlock();
  if (status != kGood) {
    UaLog(LogLevel::Warning, "the secure channel to " + urlText + " did not open", status);
    Close(false);
  }
  return status;
}

// Tries the resolved addresses in turn and keeps the first that connects in m_socket. A refused
// address leads to the next one, but a timeout ends the search, since the deadline is shared by
// all of them.
StatusCode UaChannel::Connect(const EndpointUrl& url, UaClock::time_point deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* addresses = nullptr;
  const std::string port = std::to_string(url.port);
  if (getaddrinfo(url.host.c_str(), port.c_str(), &hints, &addresses) != 0 || addresses == nullptr) {
    UaLog(LogLevel::Warning, "cannot find the host " + url.host, kBadCommunicationError);
    return kBadCommunicationError;
  }
  StatusCode status = kBadCommunicationError;
  int error = 0;
  for (addrinfo* address = addresses; address != nullptr && status != kGood; address = address->ai_next) {
    // Non-blocking, so that connect returns at once and the waiting is done in WaitFor, which
    // Fail() can interrupt.
    m_socket = socket(address->ai_family, address->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, address->ai_protocol);
    if (m_socket < 0) continue;
    if (connect(m_socket, address->ai_addr, address->ai_addrlen) == 0) {
      status = kGood;
      break;
    }
    error = errno;
    if (error == EINPROGRESS) {
      if (!WaitFor(POLLOUT, deadline)) {
        status = kBadTimeout;
        break;
      }
      socklen_t size = sizeof(error);
      // A writable socket only says that the attempt is over; SO_ERROR tells whether it worked.
      getsockopt(m_socket, SOL_SOCKET, SO_ERROR, &error, &size);
      if (error == 0) {
        status = kGood;
        break;
      }
    }
    close(m_socket);
    m_socket = -1;
  }
  freeaddrinfo(addresses);
  if (status == kGood) {
    const int on = 1;
    // Sends small requests at once instead of holding them back to be merged with later data.
    setsockopt(m_socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  } else {
    const std::string why = status == kBadTimeout ? "no answer" : std::strerror(error);
    UaLog(LogLevel::Warning, "cannot connect to " + url.host + ":" + port + " (" + why + ")", status);
  }
  return status;
}

// Exchanges hello and acknowledge, which go unprotected even when the channel has security. It
// touches m_peer and m_input without a lock because the channel's thread has not started.
StatusCode UaChannel::Handshake(const std::string& urlText, UaClock::time_point deadline) {
  HelloMessage hello;
  hello.receiveBufferSize = m_settings.receiveBufferSize;
  hello.sendBufferSize = m_settings.receiveBufferSize;
  hello.maxMessageSize = m_settings.limits.maxMessageSize;
  hello.maxChunkCount = m_settings.limits.maxChunkCount;
  hello.endpointUrl = urlText;
  StatusCode status = kGood;
  const std::vector<std::uint8_t> frame = EncodeTransportMessage(hello, status);
  if (status != kGood) return status;
  // Sends first and waits only when the socket takes no more; a partial write goes on from `sent`.
  for (std::size_t sent = 0; sent < frame.size();) {
    const ssize_t written = send(m_socket, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
    if (written > 0) {
      sent += static_cast<std::size_t>(written);
    } else if (errno != EAGAIN && errno != EINTR) {
      return kBadConnectionClosed;
    } else if (!WaitFor(POLLOUT, deadline)) {
      return kBadTimeout;
    }
  }
  std::vector<std::uint8_t> input;
  for (;;) {
    const FrameScan scan = ScanFrame(input, m_settings.receiveBufferSize);
    if (scan.status != kGood) {
      UaLog(LogLevel::Warning, "the server's answer to hello is not a message", scan.status);
      return kBadDecodingError;
    }
    if (scan.complete) {
      const std::span<const std::uint8_t> whole(input.data(), scan.header.messageSize);
      if (scan.header.kind == MessageKind::Error) {
        ErrorMessage error;
        status = DecodeTransportMessage(whole, error);
        if (status != kGood) return kBadDecodingError;
        UaLog(LogLevel::Warning, "the server refused the connection: " + error.reason.value_or(""), error.error);
        // A code that is not bad is replaced, so a refused connection cannot look like a success
        // to Open.
        return IsBad(error.error) ? error.error : kBadConnectionClosed;
      }
      AcknowledgeMessage acknowledge;
      if (DecodeTransportMessage(whole, acknowledge) != kGood || acknowledge.receiveBufferSize < kMinimumBufferSize) {
        UaLog(LogLevel::Warning, "the server's answer to hello is not an acknowledge", kBadDecodingError);
        return kBadDecodingError;
      }
      // The smaller of both sides limits the chunks we send: with 65536 here and 8192
      // acknowledged, they are cut for 8192.
      m_peer.bufferSize = std::min(acknowledge.receiveBufferSize, m_settings.receiveBufferSize);
      m_peer.maxMessageSize = acknowledge.maxMessageSize;
      m_peer.maxChunkCount = acknowledge.maxChunkCount;
      // Bytes that came in behind the acknowledge belong to the next message; ReadFrames goes on
      // from them.
      if (input.size() > scan.header.messageSize) m_input.assign(input.begin() + scan.header.messageSize, input.end());
      return kGood;
    }
    if (!WaitFor(POLLIN, deadline)) return kBadTimeout;
    std::uint8_t buffer[4096];
    const ssize_t got = recv(m_socket, buffer, sizeof(buffer), 0);
    if (got == 0) return kBadConnectionClosed;
    if (got < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return kBadConnectionClosed;
    }
    input.insert(input.end(), buffer, buffer + got);
  }
}

// Also replaces m_clientNonce, which HandleFrame needs to derive the keys when the answer arrives.
// Only one open request may therefore be under way at a time; m_renewing sees to that for
// renewals.
std::vector<std::uint8_t> UaChannel::OpenRequestBody(SecurityTokenRequestType type) {
  OpenSecureChannelRequest request;
  request.requestHeader.timestamp = UaNow();
  request.requestHeader.timeoutHint = 0;
  request.requestType = type;
  request.securityMode = m_security ? m_security->Mode() : MessageSecurityMode::None;
  m_clientNonce = m_security ? RandomNonce(m_security->Policy().nonceLength) : Bytes{};
  request.clientNonce.bytes = std::string(m_clientNonce.begin(), m_clientNonce.end());
  request.requestedLifetime = m_settings.requestedLifetimeMs;
  StatusCode status = kGood;
  return EncodeServiceMessage(request, status, m_settings.limits);
}

// The caller holds m_lock. Numbering the chunks and appending them to m_output under that one lock
// keeps them in sequence on the wire. False means that nothing was queued, because the channel is
// closed or the message could not be split or signed; the caller then removes its pending entry.
bool UaChannel::QueueLocked(MessageKind kind, std::vector<std::uint8_t> body, std::uint32_t requestId) {
  if (!m_open) return false;
  SecureMessage message;
  message.kind = kind;
  message.secureChannelId = m_channelId;
  message.tokenId = m_tokenId;
  message.requestId = requestId;
  message.body = std::move(body);
  if (m_security) message.asymmetricHeader = m_security->Header();
  std::vector<std::vector<std::uint8_t>> chunks;
  const StatusCode status = SplitIntoChunks(message, m_peer, m_sequenceNumber, chunks, m_security.get());
  if (status != kGood) {
    if (m_security) UaLog(LogLevel::Error, "a message could not be signed or sized for the channel", status);
    return false;
  }
  const bool idle = m_output.empty();
  for (const auto& chunk : chunks) m_output.insert(m_output.end(), chunk.begin(), chunk.end());
  // With nothing queued before it, the caller sends at once: waking the channel's thread to
  // do it would cost a thread switch per request.
  if (idle) {
    // A short or failed write is not handled here: what remains stays in m_output, and the wake-up
    // below lets the channel's thread send it or find the error.
    const ssize_t written = send(m_socket, m_output.data(), m_output.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (written > 0) m_output.erase(m_output.begin(), m_output.begin() + written);
  }
  if (!m_output.empty()) Wake();
  return true;
}

// Blocks until the answer, the deadline or the end of the channel. Called from a hook or
// completion on the channel's thread it could only time out, since that thread delivers the
// answers. m_inFlight counts these calls alone, not those of Post.
StatusCode UaChannel::Request(std::vector<std::uint8_t> body, UaClock::time_point deadline,
                              std::vector<std::uint8_t>& answer) {
  std::unique_lock lock(m_lock);
  if (!m_open) return kBadNotConnected;
  if (m_inFlight >= m_settings.maxInFlight) {
    bool placed = false;
    // When maxWaiting callers already wait for a slot, the call is refused at once instead of
    // waiting for its deadline.
    if (m_waiting < m_settings.maxWaiting) {
      ++m_waiting;
      placed = m_changed.wait_until(lock, deadline, [&] { return m_inFlight < m_settings.maxInFlight || !m_open; });
      --m_waiting;
      // The wait also ends when the channel closes, so this must be told apart from a free slot.
      if (!m_open) return kBadConnectionClosed;
    }
    if (!placed) {
      ++m_tooManyOperations;
      // Logs the first refusal only; the next call that gets a slot clears the flag.
      if (!m_inBurst) {
        m_inBurst = true;
        UaLog(LogLevel::Warning,
              "the request pipeline is full: calls give up until it drains (" +
                  std::to_string(m_tooManyOperations.load()) + " so far)",
              kBadTooManyOperations);
      }
      return kBadTooManyOperations;
    }
  }
  m_inBurst = false;
  ++m_inFlight;
  auto pending = std::make_shared<Pending>();
  pending->deadline = deadline;
  const std::uint32_t requestId = m_nextRequestId++;
  m_pending.emplace(requestId, pending);
  StatusCode status = kGood;
  if (!QueueLocked(MessageKind::Message, std::move(body), requestId)) {
    m_pending.erase(requestId);
    // The channel was open at the start, so a refusal while it still is comes from the message
    // itself.
    status = m_open ? kBadRequestTooLarge : kBadConnectionClosed;
  } else if (!m_changed.wait_until(lock, deadline, [&] { return pending->done; })) {
    m_pending.erase(requestId);
    status = kBadTimeout;
  } else {
    status = pending->status;
    answer = std::move(pending->answer);
  }
  --m_inFlight;
  // Wakes callers waiting for the slot just freed. The condition is shared with calls waiting for
  // answers, so all are woken and each checks its own predicate.
  m_changed.notify_all();
  return status;
}

// Returns without waiting. The completion normally runs on the channel's thread, so it must not
// block there; if the message cannot be queued, it runs right here on the caller's thread.
void UaChannel::Post(std::vector<std::uint8_t> body, UaClock::time_point deadline, Completion completion) {
  std::unique_lock lock(m_lock);
  auto pending = std::make_shared<Pending>();
  pending->deadline = deadline;
  pending->completion = std::move(completion);
  const std::uint32_t requestId = m_nextRequestId++;
  m_pending.emplace(requestId, pending);
  if (!QueueLocked(MessageKind::Message, std::move(body), requestId)) {
    m_pending.erase(requestId);
    // The completion runs unlocked, so it may call the channel again.
    lock.unlock();
    pending->completion(m_open ? kBadRequestTooLarge : kBadConnectionClosed, {});
  }
}

// Callable from any thread: it only leaves a reason and wakes the poll, and the thread does the
// closing. The first reason stands, so later failures do not hide the cause.
void UaChannel::Fail(StatusCode reason) {
  std::lock_guard lock(m_lock);
  if (m_failure == kGood) m_failure = reason;
  Wake();
}

// Ends the calls that block a thread, Open's own wait included, and leaves the connection and
// posted requests alone. Callers still waiting for a slot are not in m_pending; they move up as
// the released calls return.
void UaChannel::GiveUpCalls(StatusCode status) {
  std::lock_guard lock(m_lock);
  for (auto entry = m_pending.begin(); entry != m_pending.end();) {
    Pending& pending = *entry->second;
    if (pending.completion) {
      ++entry;
      continue;
    }
    pending.done = true;
    pending.status = status;
    entry = m_pending.erase(entry);
  }
  m_changed.notify_all();
}

std::size_t UaChannel::RequestsInFlight() const {
  std::lock_guard lock(m_lock);
  return m_inFlight;
}

// Writes to the eventfd that sits in the same poll as the socket. A wake-up sent before the poll
// begins is kept by the counter and not lost.
void UaChannel::Wake() {
  const std::uint64_t one = 1;
  if (m_wake >= 0) [[maybe_unused]] const auto ignored = write(m_wake, &one, sizeof(one));
}

int UaChannel::PollTimeout(UaClock::time_point now) const {
  UaClock::time_point next = std::min(now + kLongestPoll, m_renewAt);
  std::lock_guard lock(m_lock);
  for (const auto& [id, pending] : m_pending) {
    // Only posted requests count, as a blocked caller watches its own deadline.
    if (pending->completion) next = std::min(next, pending->deadline);
  }
  return MillisecondsUntil(next, now);
}

// The loop of the channel's thread. Each round reads before it expires calls, so an answer that
// has already arrived beats its deadline. On the way out, m_open goes false first, then the
// pending calls fail, and the closed hook comes last.
void UaChannel::Run() {
  m_threadId = std::this_thread::get_id();
  StatusCode reason = kGood;
  bool failed = false;
  while (!m_stop) {
    bool writing = false;
    {
      std::lock_guard lock(m_lock);
      writing = !m_output.empty();
    }
    pollfd entries[2] = {{m_socket, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0}, {m_wake, POLLIN, 0}};
    poll(entries, 2, PollTimeout(UaClock::now()));
    // Close sets the flag and then wakes the poll, so a stop is noticed before the socket is
    // touched again.
    if (m_stop) break;
    {
      std::lock_guard lock(m_lock);
      if (m_failure != kGood) {
        reason = m_failure;
        failed = true;
      }
    }
    if (failed) break;
    if (entries[1].revents & POLLIN) {
      std::uint64_t count = 0;
      [[maybe_unused]] const auto ignored = read(m_wake, &count, sizeof(count));
    }
    // Hang-ups and errors are read as well: recv returns what is still buffered and then reports
    // the end.
    if ((entries[0].revents & (POLLIN | POLLHUP | POLLERR)) && !ReadFrames(reason)) {
      failed = true;
      break;
    }
    const auto now = UaClock::now();
    ExpireCalls(now);
    RenewTokenIfDue(now);
    if (m_hooks.tick) m_hooks.tick();
    if (!WriteOutput(reason)) {
      failed = true;
      break;
    }
  }
  // Cleared before FailAll: a call registered earlier is failed there, and a later one is refused
  // by QueueLocked, so none is left waiting.
  m_open = false;
  FailAll(failed ? reason : kBadConnectionClosed);
  // A plain Close does not call the hook; it reports failures only.
  if (failed && m_hooks.closed) m_hooks.closed(reason);
}

// Takes in what the socket holds, then hands over the whole frames in it. False ends the channel,
// with the cause in `reason`.
bool UaChannel::ReadFrames(StatusCode& reason) {
  bool closed = false;
  for (;;) {
    const std::size_t size = m_input.size();
    m_input.resize(size + kReadSize);
    const ssize_t got = recv(m_socket, m_input.data() + size, kReadSize, MSG_DONTWAIT);
    // Cuts the buffer back to what was really received; an error of -1 adds nothing.
    m_input.resize(size + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
    if (got > 0) {
      // A message never exceeds the receive buffer, so more than two of them waiting means
      // the server writes faster than we read: handle these first.
      if (m_input.size() >= 2 * static_cast<std::size_t>(m_settings.receiveBufferSize)) break;
      continue;
    }
    // The end is only noted here, so that frames received before it are still handled below.
    if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) closed = true;
    if (got < 0 && errno == EINTR) continue;
    break;
  }
  std::size_t used = 0;
  for (;;) {
    const std::span<const std::uint8_t> rest(m_input.data() + used, m_input.size() - used);
    const FrameScan scan = ScanFrame(rest, m_settings.receiveBufferSize);
    if (scan.status != kGood) {
      UaLog(LogLevel::Warning, "the server sent bytes that are not a message; the connection closes", scan.status);
      reason = kBadDecodingError;
      return false;
    }
    // The start of an unfinished frame stays in m_input and is completed by a later read.
    if (!scan.complete) break;
    if (!HandleFrame(rest.first(scan.header.messageSize), reason)) return false;
    used += scan.header.messageSize;
  }
  m_input.erase(m_input.begin(), m_input.begin() + static_cast<std::ptrdiff_t>(used));
  if (closed) {
    UaLog(LogLevel::Warning, "the server closed the connection", kBadConnectionClosed);
    reason = kBadConnectionClosed;
    return false;
  }
  return true;
}

// Handles one whole frame: transport messages first, then security, then assembly of the chunks,
// then delivery by request id. False means the connection cannot go on.
bool UaChannel::HandleFrame(std::span<const std::uint8_t> frame, StatusCode& reason) {
  const FrameScan scan = ScanFrame(frame, m_settings.receiveBufferSize);
  switch (scan.header.kind) {
    case MessageKind::Error: {
      ErrorMessage error;
      if (DecodeTransportMessage(frame, error) != kGood) {
        reason = kBadDecodingError;
      } else {
        reason = IsBad(error.error) ? error.error : kBadConnectionClosed;
        UaLog(LogLevel::Warning, "the server ended the connection: " + error.reason.value_or(""), error.error);
      }
      return false;
    }
    case MessageKind::Hello:
    case MessageKind::Acknowledge:
      UaLog(LogLevel::Warning, "the server sent a transport message out of turn", kBadTcpMessageTypeInvalid);
      reason = kBadDecodingError;
      return false;
    default: break;
  }
  std::vector<std::uint8_t> plain;
  if (m_security) {
    const StatusCode status = m_security->Unprotect(frame, plain, m_settings.limits);
    if (status != kGood) {
      UaLog(LogLevel::Error, "a chunk from the server failed its security checks; the channel closes", status);
      reason = kBadSecurityChecksFailed;
      return false;
    }
    // `plain` is declared outside the block because the frame now points into it.
    frame = plain;
  }
  ChunkAssembler::Result result = m_assembler->Add(frame);
  if (result.status != kGood) {
    UaLog(LogLevel::Warning, "the server sent a malformed chunk; the connection closes", result.status);
    reason = kBadDecodingError;
    return false;
  }
  if (result.aborted) {
    UaLog(LogLevel::Warning, "the server aborted an answer: " + result.abort.reason.value_or(""), result.abort.error);
    // An abort ends this one request; the connection and the other calls go on.
    Complete(result.message.requestId, IsBad(result.abort.error) ? result.abort.error : kBadUnexpectedError, {});
    return true;
  }
  if (!result.complete) return true;
  if (result.message.kind == MessageKind::CloseChannel) {
    reason = kBadConnectionClosed;
    return false;
  }
  if (result.message.kind == MessageKind::OpenChannel) {
    OpenSecureChannelResponse response;
    if (DecodeServiceMessage(result.message.body, response, m_settings.limits) == kGood &&
        response.responseHeader.serviceResult == kGood) {
      // Token id 0 means that no channel was open yet, so the first answer is not counted as a
      // renewal.
      const bool renewal = m_tokenId != 0;
      {
        // Keys, channel id and token id change under the lock that QueueLocked's callers hold, so
        // no message carries the new token id with the old keys.
        std::lock_guard lock(m_lock);
        const std::string& serverNonce = response.serverNonce.bytes ? *response.serverNonce.bytes : std::string();
        if (m_security &&
            !m_security->SetTokenKeys(response.securityToken.tokenId, m_clientNonce,
                                      std::span(reinterpret_cast<const std::uint8_t*>(serverNonce.data()), serverNonce.size()))) {
          UaLog(LogLevel::Error,
                "the server's nonce has " + std::to_string(serverNonce.size()) + " bytes, not " +
                    std::to_string(m_security->Policy().nonceLength) + "; the channel closes",
                kBadNonceInvalid);
          reason = kBadNonceInvalid;
          return false;
        }
        m_channelId = response.securityToken.channelId;
        m_tokenId = response.securityToken.tokenId;
      }
      const auto lifetime = std::chrono::milliseconds(std::max<std::uint32_t>(response.securityToken.revisedLifetime, 100));
      // Renews at three quarters of the lifetime, leaving the last quarter for the answer:
      // 3,600,000 ms give 2,700,000, or 45 minutes. The floor of 100 ms turns a lifetime of 0 into
      // a renewal after 75 ms.
      m_renewAt = UaClock::now() + lifetime * 3 / 4;
      m_renewing = false;
      if (renewal) ++m_tokensRenewed;
    }
  }
  Complete(result.message.requestId, kGood, std::move(result.message.body));
  return true;
}

// Removes the entry before delivering, so each request is completed once. A blocked caller is
// woken with the answer moved into its entry; a completion is called directly and sees the bytes
// only during the call.
void UaChannel::Complete(std::uint32_t requestId, StatusCode status, std::vector<std::uint8_t> answer) {
  std::unique_lock lock(m_lock);
  const auto found = m_pending.find(requestId);
  if (found == m_pending.end()) return;  // its caller gave up on it
  std::shared_ptr<Pending> pending = found->second;
  m_pending.erase(found);
  if (pending->completion) {
    // Unlocked first, because the completion may post the next request, which takes the same lock.
    lock.unlock();
    pending->completion(status, answer);
    return;
  }
  pending->done = true;
  pending->status = status;
  pending->answer = std::move(answer);
  m_changed.notify_all();
}

// Times out posted requests only; Request and Open remove their own entries when their waits end.
void UaChannel::ExpireCalls(UaClock::time_point now) {
  std::vector<std::shared_ptr<Pending>> expired;
  {
    std::lock_guard lock(m_lock);
    for (auto it = m_pending.begin(); it != m_pending.end();) {
      if (it->second->completion && it->second->deadline <= now) {
        expired.push_back(it->second);
        it = m_pending.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Called after the lock is released and the entries are gone, so completions can post again
  // without disturbing the loop above.
  for (const auto& pending : expired) pending->completion(kBadTimeout, {});
}

void UaChannel::RenewTokenIfDue(UaClock::time_point now) {
  if (m_renewing || now < m_renewAt) return;
  // Stays set until HandleFrame accepts a new token, so the rounds in between do not ask again and
  // overwrite the nonce.
  m_renewing = true;
  std::lock_guard lock(m_lock);
  const std::uint32_t requestId = m_nextRequestId++;
  auto pending = std::make_shared<Pending>();
  pending->deadline = now + kRenewalTime;
  pending->completion = [this](StatusCode status, std::span<const std::uint8_t>) {
    // A refused renewal lets the token run out; the server then closes the channel.
    if (status != kGood) UaLog(LogLevel::Warning, "the security token was not renewed", status);
  };
  m_pending.emplace(requestId, pending);
  QueueLocked(MessageKind::OpenChannel, OpenRequestBody(SecurityTokenRequestType::Renew), requestId);
}

// Sends as much as the socket takes. A full socket is no error: the rest stays queued and Run()
// polls for POLLOUT.
bool UaChannel::WriteOutput(StatusCode& reason) {
  std::lock_guard lock(m_lock);
  while (!m_output.empty()) {
    const ssize_t written = send(m_socket, m_output.data(), m_output.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (written > 0) {
      m_output.erase(m_output.begin(), m_output.begin() + written);
      continue;
    }
    if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
    UaLog(LogLevel::Warning, "the connection broke while sending", kBadConnectionClosed);
    reason = kBadConnectionClosed;
    return false;
  }
  // Close may be waiting for the output to empty so that its goodbye gets out.
  m_changed.notify_all();
  return true;
}

// Empties m_pending with one status for all. Blocked callers are marked and woken under the lock,
// while completions are collected and called after it, as they may call back into the channel.
// Unsent output is dropped too.
void UaChannel::FailAll(StatusCode status) {
  std::vector<std::shared_ptr<Pending>> failed;
  {
    std::lock_guard lock(m_lock);
    for (auto& [id, pending] : m_pending) {
      if (pending->completion) {
        failed.push_back(pending);
      } else {
        pending->done = true;
        pending->status = status;
      }
    }
    m_pending.clear();
    m_output.clear();
    m_changed.notify_all();
  }
  for (const auto& pending : failed) pending->completion(status, {});
}

// May be called again: without a thread, socket or eventfd the steps do nothing. It must not run
// on the channel's thread, which would then join itself.
void UaChannel::Close(bool sayGoodbye) {
  if (m_thread.joinable()) {
    if (sayGoodbye && m_open) {
      CloseSecureChannelRequest request;
      request.requestHeader.timestamp = UaNow();
      StatusCode status = kGood;
      std::unique_lock lock(m_lock);
      QueueLocked(MessageKind::CloseChannel, EncodeServiceMessage(request, status, m_settings.limits), m_nextRequestId++);
      // The goodbye leaves before the thread stops, unless the socket stays full.
      m_changed.wait_until(lock, UaClock::now() + kGoodbyeTime, [&] { return m_output.empty() || !m_open; });
    }
    m_stop = true;
    Wake();
    // After the join nothing else reads the socket or the nonce, so both can go.
    m_thread.join();
  }
  m_open = false;
  // Covers an Open that failed before its thread started, and calls registered after Run() failed
  // the others.
  FailAll(kBadConnectionClosed);
  Cleanse(m_clientNonce);
  if (m_socket >= 0) close(m_socket);
  m_socket = -1;
  // Fail() may still come from another thread and writes to the eventfd under this lock, so it
  // finds either an open descriptor or -1.
  std::lock_guard lock(m_lock);
  if (m_wake >= 0) close(m_wake);
  m_wake = -1;
}

}  // namespace zorvik::opcua
