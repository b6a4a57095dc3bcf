// One connection's wire: its modes and send counter, its frame reader, and the sending of
// frames and unframed answers into the socket's send queue. The server's client connections
// and our TCP client each own one.
//
// Contract:
// - Any thread may send. A frame is built (its counter taken) and appended to the socket's
//   send queue under one lock per connection, so frames leave in the order of their counters
//   and a frame sent by the task thread never splits another thread's frame.
// - A send answers the frame's length once the frame is queued and flushed without error, or
//   -1: the frame was refused (frame_codec.h), the queue had no room, or the socket failed.
//   Trace 466 says so while trace category 8 is on; the caller decides whether to close.
// - The modes change only through ClearKeepDelimiters, Negotiate (the server's side) and
//   SetModes (our TCP client's link answer and close), under the same lock; the reader (one
//   thread: the connection's reading thread) takes them as they stand at each Feed.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "tcp/client_kind.h"
#include "tcp/frame_codec.h"
#include "tcp/negotiation.h"
#include "tcp/tcp_trace.h"
#include "tcp/tcp_wire_settings.h"
#include "util/byte_buffer.h"

namespace zorvik {

class CAsyncSocket;

class WireConnection {
 public:
  // The send counter starts at `counterStart`, or at a pseudo-random value seeded with the time.
  // `sendFailedTrace` is the trace of a failed send (the server's 466 unless given).
  WireConnection(CAsyncSocket& socket, const TcpWireSettings& settings,
                 std::optional<std::uint16_t> counterStart = std::nullopt,
                 std::uint32_t sendFailedTrace = kTraceSendFailed);
  WireConnection(const WireConnection&) = delete;
  WireConnection& operator=(const WireConnection&) = delete;

  FrameReader& Reader() { return m_reader; }
  FrameReader::FeedResult Feed(std::span<const std::uint8_t> bytes);

  WireModes Modes() const;
  std::uint16_t SendCounter() const;
  // After the greeting: frames are stored without STX and ETX from now on.
  void ClearKeepDelimiters();
  // The send counter runs on.
  void SetModes(const WireModes& modes);

  // A negotiation command ('P', 'V', 'W', '*') of a client of `kind` (negotiation.h): the
  // modes change, the client version is stored, and the version answer or 'I' is sent here
  // (a version answer that cannot be sent leaves trace 452). The close is the caller's.
  NegotiationResult Negotiate(std::uint8_t command, std::span<const std::uint8_t> payload, ClientKind kind,
                              int& clientVersion, std::u16string_view clientAddress);

  int SendData(std::uint8_t command, std::span<const std::uint8_t> payload, std::uint32_t* frameLength = nullptr) {
    return DataFrame(command, payload, frameLength, true);
  }
  int SendText(std::uint8_t command, const char16_t* text, std::uint32_t* frameLength = nullptr) {
    return TextFrame(command, text, frameLength, true);
  }
  // The frame joins the send queue without a write: a sender of several frames queues them
  // all and writes once with FlushQueue. The frame's length, or -1 when it did not fit.
  int QueueData(std::uint8_t command, std::span<const std::uint8_t> payload) {
    return DataFrame(command, payload, nullptr, false);
  }
  int QueueText(std::uint8_t command, const char16_t* text) { return TextFrame(command, text, nullptr, false); }
  // Writes what waits; -1 when the socket failed (trace 466).
  long FlushQueue();
  // A reply that carries its request's counter: the connection's send counter is the same
  // after it as before, and no other frame comes between.
  int SendReply(std::uint8_t command, std::span<const std::uint8_t> payload, std::uint16_t requestCounter);
  // The greeting's answers, which travel without a frame.
  int SendUnframed(std::span<const std::uint8_t> bytes);

 private:
  int DataFrame(std::uint8_t command, std::span<const std::uint8_t> payload, std::uint32_t* frameLength, bool flush);
  int TextFrame(std::uint8_t command, const char16_t* text, std::uint32_t* frameLength, bool flush);
  int SendBuilt(const std::function<std::uint32_t(WireState&, CByteBuffer&)>& build, std::uint32_t* frameLength,
                bool flush = true);
  // Queues and (with `flush`) flushes the bytes; called with m_lock held, flushes after
  // releasing it.
  int QueueAndFlush(std::unique_lock<std::mutex>& lock, std::span<const std::uint8_t> bytes, bool flush = true);

  CAsyncSocket& m_socket;
  const TcpWireSettings m_settings;
  const std::uint32_t m_sendFailedTrace;
  mutable std::mutex m_lock;
  WireState m_state;
  CByteBuffer m_scratch;  // guarded by m_lock
  FrameReader m_reader;
};

}  // namespace zorvik
