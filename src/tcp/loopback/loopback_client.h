// A client of the TCP server over the loopback, for the tests, the soak and the benchmarks:
// one blocking socket, the greeting of any kind, the negotiation commands, and frames built
// and read with the server's own codec.
//
// Contract:
// - Every read waits at most the client's time-out (30000 ms unless set) and then fails, so a
//   caller never hangs on a server that does not answer.
// - The client's modes follow what it negotiated: frames after '*' are scrambled, after 'P'
//   "2" or more they use the protocol-2 layout, after 'W' texts are wide.
// - Not locked: one thread uses a client.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tcp/frame_codec.h"

namespace zorvik::test {

using ByteString = std::vector<std::uint8_t>;

inline constexpr std::uint32_t kMaxLoopbackFrame = 64 * 1024 * 1024;

// The greeting of kind digit 1..5, with the optional text of digits 2, 4 and 5.
ByteString GreetingBytes(char digit, std::string_view text = {});

struct LoopbackFrame {
  std::uint8_t command = 0;
  ByteString payload;
  std::uint16_t counter = 0;
};

class LoopbackClient {
 public:
  LoopbackClient() = default;
  ~LoopbackClient();
  LoopbackClient(const LoopbackClient&) = delete;
  LoopbackClient& operator=(const LoopbackClient&) = delete;

  // `source` binds the client's own end first (another loopback address, 127.0.0.2, makes
  // a peer that is not this machine's address).
  bool Connect(std::uint16_t port, const char* host = "127.0.0.1", const char* source = nullptr);
  void SetTimeoutMs(int ms) { m_timeoutMs = ms; }
  // Set before Connect so that the window the client offers stays that small.
  void SetReceiveBufferBytes(int bytes) { m_receiveBufferBytes = bytes; }

  bool SendRaw(std::span<const std::uint8_t> bytes);
  bool SendGreeting(char digit, std::string_view text = {}) { return SendRaw(GreetingBytes(digit, text)); }
  // The unframed answer of a greeting, STX to ETX; empty when none came.
  std::string ReadGreetingAnswer();

  // A frame in the client's modes (its counter taken as the server's writer does).
  bool SendFrame(std::uint8_t command, std::span<const std::uint8_t> payload = {});
  bool SendFrame(std::uint8_t command, std::string_view payload) {
    return SendFrame(command, {reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()});
  }
  // The frame built in the client's modes without sending it (benchmarks, the soak's cut frames).
  ByteString BuildFrame(std::uint8_t command, std::span<const std::uint8_t> payload);
  std::optional<LoopbackFrame> ReadFrame();
  // Bytes already read from the socket that ReadFrame has not handed out yet: a poll of the
  // socket does not see them.
  bool HasBufferedBytes() const { return m_pendingAt < m_pending.size(); }

  // 'P' with the protocol, then '*' when scrambled, 'W' when wide, and 'V' with the client
  // version; true when the version answer 'V' "25" came back.
  bool Negotiate(int protocol, bool scrambled, bool wide, int clientVersion);
  // Switches the client's own modes without telling the server.
  WireModes& Modes() { return m_state; }

  // An orderly close, or a reset (the peer then sees 10054).
  void Close();
  void Reset();
  // True once the server closed the connection (a read finds the end or a reset).
  bool WaitClosedByServer();
  bool IsOpen() const { return m_fd >= 0; }
  // The client's own address and port, as the server sees them as its peer; nullopt when closed.
  std::optional<std::pair<std::string, std::uint16_t>> OwnEnd() const;
  int Handle() const { return m_fd; }

 private:
  // Up to `size` bytes within the time-out; 0 at the end, -1 on an error or the time-out.
  long ReadSome(std::uint8_t* data, std::size_t size);

  int m_fd = -1;
  int m_timeoutMs = 30000;
  int m_receiveBufferBytes = 0;
  WireState m_state{};
  std::unique_ptr<FrameReader> m_reader = std::make_unique<FrameReader>(kMaxLoopbackFrame);
  ByteString m_pending;
  std::size_t m_pendingAt = 0;
};


}  // namespace zorvik::test
