/*
 * Frames commands and payloads and appends them to the socket's send queue, so that several
 * threads can share one connection. The framed sends all pass through SendBuilt, which builds into
 * one scratch buffer under m_lock, and then QueueAndFlush, which queues under the same lock and
 * writes after releasing it. A negotiation changes the modes under that lock and answers with an
 * ordinary frame. Received bytes go through Feed to the frame reader, with a copy of the current
 * modes.
 */
#include "tcp/wire_connection.h"

#include <chrono>
#include <random>

#include "platform/net/async_socket.h"
#include "platform/net/socket_errors.h"
#include "tcp/tcp_trace.h"

namespace zorvik {
namespace {

std::uint16_t RandomCounterStart() {
  std::minstd_rand generator(static_cast<std::minstd_rand::result_type>(
      std::chrono::system_clock::now().time_since_epoch().count()));
  return static_cast<std::uint16_t>(generator());
}

}  // namespace

WireConnection::WireConnection(CAsyncSocket& socket, const TcpWireSettings& settings,
                               std::optional<std::uint16_t> counterStart, std::uint32_t sendFailedTrace)
    : m_socket(socket), m_settings(settings), m_sendFailedTrace(sendFailedTrace), m_reader(settings.maxFrameSize) {
  // A frame carries the counter after this one: a start of 40000 gives 40001 first, and 65535
  // wraps to 0.
  m_state.sendCounter = counterStart.value_or(RandomCounterStart());
}

FrameReader::FeedResult WireConnection::Feed(std::span<const std::uint8_t> bytes) {
  // Modes() releases the lock before the parse begins, so a long chunk does not hold up senders.
  return m_reader.Feed(bytes, Modes());
}

WireModes WireConnection::Modes() const {
  std::lock_guard guard(m_lock);
  return m_state;
}

std::uint16_t WireConnection::SendCounter() const {
  std::lock_guard guard(m_lock);
  return m_state.sendCounter;
}

void WireConnection::ClearKeepDelimiters() {
  std::lock_guard guard(m_lock);
  m_state.keepDelimiters = false;
}

void WireConnection::SetModes(const WireModes& modes) {
  std::lock_guard guard(m_lock);
  // The cast assigns only the WireModes part of the state, which leaves the send counter
  // untouched.
  static_cast<WireModes&>(m_state) = modes;
}

NegotiationResult WireConnection::Negotiate(std::uint8_t command, std::span<const std::uint8_t> payload,
                                            ClientKind kind, int& clientVersion, std::u16string_view clientAddress) {
  NegotiationResult result;
  {
    // The lock must end with this block: SendData below takes m_lock again, and std::mutex is not
    // recursive.
    std::lock_guard guard(m_lock);
    WireModes& modes = m_state;
    result = ApplyNegotiation(command, payload, modes, kind, clientVersion, m_settings, clientAddress);
  }
  if (result.reply == NegotiationResult::Reply::VersionAnswer) {
    if (SendData(kCommandVersion, kServerVersionAnswer) < 0) TcpTrace(kTraceVersionNotSent);
  } else if (result.reply == NegotiationResult::Reply::Incompatible) {
    SendData(kCommandIncompatible, {});
  }
  return result;
}

int WireConnection::QueueAndFlush(std::unique_lock<std::mutex>& lock, std::span<const std::uint8_t> bytes,
                                  bool flush) {
  const bool queued = m_socket.QueueSend(bytes.data(), bytes.size());
  // Read at once, before the reset and the unlock can change the last error.
  const int error = queued ? 0 : WSAGetLastError();
  // `bytes` may view m_scratch, so after this reset only its size is used.
  ResetPooledObject(m_scratch);
  // The queue already fixes the order, so a slow write need not block other senders.
  lock.unlock();
  if (!queued || (flush && m_socket.Flush() < 0)) {
    TcpTrace(m_sendFailedTrace, queued ? WSAGetLastError() : (error != 0 ? error : kSocketNoBuffers));
    return -1;
  }
  return static_cast<int>(bytes.size());
}

int WireConnection::SendBuilt(const std::function<std::uint32_t(WireState&, CByteBuffer&)>& build,
                              std::uint32_t* frameLength, bool flush) {
  std::unique_lock lock(m_lock);
  const std::uint32_t length = build(m_state, m_scratch);
  if (frameLength) *frameLength = length;
  // Both failures answer -1, but only a refused frame leaves *frameLength at 0.
  if (length == 0) {
    ResetPooledObject(m_scratch);
    return -1;
  }
  return QueueAndFlush(lock, {m_scratch.GetData(), length}, flush);
}

int WireConnection::DataFrame(std::uint8_t command, std::span<const std::uint8_t> payload, std::uint32_t* frameLength,
                              bool flush) {
  return SendBuilt([&](WireState& state, CByteBuffer& buffer) { return BuildFrame(state, command, payload, buffer); },
                   frameLength, flush);
}

int WireConnection::SendReply(std::uint8_t command, std::span<const std::uint8_t> payload,
                              std::uint16_t requestCounter) {
  return SendBuilt(
      [&](WireState& state, CByteBuffer& buffer) {
        const std::uint16_t running = state.sendCounter;
        // BuildFrame counts up before it writes, hence the minus one: request 7 sets 6 and sends
        // 7, request 0 sets 65535 and wraps to 0. The running value is restored under the same
        // lock.
        state.sendCounter = static_cast<std::uint16_t>(requestCounter - 1);
        const std::uint32_t length = BuildFrame(state, command, payload, buffer);
        state.sendCounter = running;
        return length;
      },
      nullptr, true);
}

int WireConnection::TextFrame(std::uint8_t command, const char16_t* text, std::uint32_t* frameLength, bool flush) {
  return SendBuilt([&](WireState& state, CByteBuffer& buffer) { return BuildTextFrame(state, command, text, buffer); },
                   frameLength, flush);
}

long WireConnection::FlushQueue() {
  const long written = m_socket.Flush();
  if (written < 0) TcpTrace(m_sendFailedTrace, WSAGetLastError());
  return written;
}

int WireConnection::SendUnframed(std::span<const std::uint8_t> bytes) {
  std::unique_lock lock(m_lock);
  return QueueAndFlush(lock, bytes);
}

}  // namespace zorvik
