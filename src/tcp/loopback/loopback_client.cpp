/*
 * Plays the client's end of the server's protocol over one blocking TCP socket. Connect starts
 * with fresh codec state; the caller then sends a greeting or frames, and Negotiate switches the
 * modes in m_state that later frames are built and read with. Received bytes pass from the socket
 * through m_pending into m_reader, which keeps a partial frame between reads. The greeting answer
 * and the wait for a close read the socket directly, past that buffer.
 */
#include "tcp/loopback/loopback_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/byte_buffer.h"

namespace zorvik::test {

// Without text, digit '1' gives eleven bytes: STX 1 DLE 1 DLE 8 DLE 1 DLE 1 ETX. A text adds one
// more DLE and itself before the ETX.
ByteString GreetingBytes(char digit, std::string_view text) {
  ByteString bytes = {kStx, static_cast<std::uint8_t>(digit), kDle, '1', kDle, '8', kDle, '1', kDle, '1'};
  if (text.empty()) {
    bytes.push_back(kEtx);
    return bytes;
  }
  bytes.push_back(kDle);
  bytes.insert(bytes.end(), text.begin(), text.end());
  bytes.push_back(kEtx);
  return bytes;
}

LoopbackClient::~LoopbackClient() { Close(); }

std::optional<std::pair<std::string, std::uint16_t>> LoopbackClient::OwnEnd() const {
  sockaddr_in own{};
  socklen_t length = sizeof own;
  if (m_fd < 0 || ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&own), &length) != 0) return std::nullopt;
  char text[INET_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET, &own.sin_addr, text, sizeof text) == nullptr) return std::nullopt;
  return std::pair<std::string, std::uint16_t>(text, ntohs(own.sin_port));
}

bool LoopbackClient::Connect(std::uint16_t port, const char* host, const char* source) {
  Close();
  m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (m_fd < 0) return false;
  const int on = 1;
  ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (m_receiveBufferBytes > 0)
    ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &m_receiveBufferBytes, sizeof m_receiveBufferBytes);
  // The port stays zero, so the system picks a free one and only the address is fixed.
  if (source != nullptr) {
    sockaddr_in own{};
    own.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &own.sin_addr);
    if (::bind(m_fd, reinterpret_cast<sockaddr*>(&own), sizeof own) != 0) {
      Close();
      return false;
    }
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  ::inet_pton(AF_INET, host, &address.sin_addr);
  if (::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    Close();
    return false;
  }
  // Modes, counters and a half-read frame belong to one connection; kept over a reconnect, they
  // would garble the first frames of the next.
  m_state = WireState{};
  m_reader = std::make_unique<FrameReader>(kMaxLoopbackFrame);
  m_pending.clear();
  m_pendingAt = 0;
  return true;
}

// One send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a closed
// connection into an error return instead of a SIGPIPE that would end the process.
bool LoopbackClient::SendRaw(std::span<const std::uint8_t> bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(m_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

long LoopbackClient::ReadSome(std::uint8_t* data, std::size_t size) {
  if (m_fd < 0) return -1;
  pollfd waiting{m_fd, POLLIN, 0};
  const int ready = ::poll(&waiting, 1, m_timeoutMs);
  if (ready <= 0) return -1;
  for (;;) {
    const ssize_t n = ::recv(m_fd, data, size, 0);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

std::string LoopbackClient::ReadGreetingAnswer() {
  std::string answer;
  std::uint8_t byte = 0;
  // Reads byte by byte so that nothing after the ETX is taken from the socket: a frame following
  // at once is left for ReadFrame. Bytes ahead of the STX are dropped.
  while (ReadSome(&byte, 1) == 1) {
    if (answer.empty() && byte != kStx) continue;
    answer.push_back(static_cast<char>(byte));
    if (byte == kEtx) return answer;
  }
  return {};
}

ByteString LoopbackClient::BuildFrame(std::uint8_t command, std::span<const std::uint8_t> payload) {
  CByteBuffer buffer;
  const std::uint32_t length = zorvik::BuildFrame(m_state, command, payload, buffer);
  return ByteString(buffer.GetData(), buffer.GetData() + length);
}

bool LoopbackClient::SendFrame(std::uint8_t command, std::span<const std::uint8_t> payload) {
  const ByteString frame = BuildFrame(command, payload);
  // SendRaw succeeds on an empty span, so a frame that came out empty has to be refused here.
  return !frame.empty() && SendRaw(frame);
}

std::optional<LoopbackFrame> LoopbackClient::ReadFrame() {
  WireModes modes = m_state;
  modes.keepDelimiters = false;
  for (;;) {
    // One read can bring several frames. Those behind the first stay in m_pending, and the next
    // call serves them before it touches the socket.
    while (m_pendingAt < m_pending.size()) {
      const FrameReader::FeedResult result =
          m_reader->Feed({m_pending.data() + m_pendingAt, m_pending.size() - m_pendingAt}, modes);
      m_pendingAt += result.consumed;
      if (result.status == FrameStatus::Complete) {
        const std::span<const std::uint8_t> bytes = m_reader->FrameBytes();
        LoopbackFrame frame;
        if (!bytes.empty()) {
          frame.command = bytes[0];
          frame.payload.assign(bytes.begin() + 1, bytes.end());
        }
        frame.counter = m_reader->ReceivedCounter();
        return frame;
      }
      if (result.status == FrameStatus::Oversize) return std::nullopt;
    }
    m_pending.resize(65536);
    m_pendingAt = 0;
    const long n = ReadSome(m_pending.data(), m_pending.size());
    if (n <= 0) {
      // The buffer was just enlarged to 65536 bytes for the read; left so, HasBufferedBytes would
      // report them as received.
      m_pending.clear();
      return std::nullopt;
    }
    m_pending.resize(static_cast<std::size_t>(n));
  }
}

// Each mode is switched only after its command went out, so the command itself still travels in
// the previous form: '*' is sent unscrambled, while a 'W' after it is already scrambled.
bool LoopbackClient::Negotiate(int protocol, bool scrambled, bool wide, int clientVersion) {
  if (!SendFrame('P', std::to_string(protocol))) return false;
  m_state.protocolVersion = static_cast<std::uint16_t>(protocol);
  if (scrambled) {
    if (!SendFrame('*')) return false;
    m_state.scrambled = true;
  }
  if (wide) {
    if (!SendFrame('W')) return false;
    m_state.wide = true;
  }
  // Always two digits: 7 becomes "07", and of 125 only "25" remains.
  char version[3] = {static_cast<char>('0' + clientVersion / 10 % 10), static_cast<char>('0' + clientVersion % 10), 0};
  if (!SendFrame('V', std::string_view(version, 2))) return false;
  const std::optional<LoopbackFrame> answer = ReadFrame();
  return answer && answer->command == 'V' && answer->payload == ByteString{'2', '5'};
}

void LoopbackClient::Close() {
  if (m_fd >= 0) ::close(m_fd);
  // Makes a second Close, such as the destructor's, do nothing rather than close a descriptor
  // number that may have been reused.
  m_fd = -1;
}

void LoopbackClient::Reset() {
  if (m_fd < 0) return;
  // Lingering for zero seconds makes close drop unsent data and send a reset instead of the
  // orderly end.
  const linger abort{1, 0};
  ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  Close();
}

bool LoopbackClient::WaitClosedByServer() {
  std::uint8_t buffer[4096];
  for (;;) {
    const long n = ReadSome(buffer, sizeof buffer);
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET;
  }
}

}  // namespace zorvik::test
