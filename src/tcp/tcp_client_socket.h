// The connection of one TCP client worksheet to another run-time's TCP server: the connect,
// the greeting, the link answer and its negotiation, the framed reading and the dispatch of
// what arrives, the sending of frames.
//
// Contract:
// - Only the task thread touches a socket (its notifications arrive there through the
//   thread's reactor until the link switches them off; from then on the task polls it).
// - Nothing waits for the server: every frame joins the socket's bounded send queue and the
//   thread goes on. A frame the queue cannot take fails its send (trace 500); the task
//   disconnects a link whose queue has had no room for a minute.
// - Received frames are bounded by [TCP] MaxFrameSize: a longer one closes the link with
//   10040 (and a log line); a protocol-2 frame is read by its length, never past it.
// - A socket whose handle was connected, or failed to connect, connects again on a new
//   handle: the object, and the worksheet's place, stay.
// - OnClose lists the socket with the task, which deletes it in its next cycle. A socket is
//   only deleted by the task, except when its connect completes while the worksheet is
//   disabled: it then deletes itself, and the caller of CompleteConnect must not touch it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/net/async_socket.h"
#include "tcp/client_tag_state.h"
#include "tcp/tcp_client_link_answer.h"
#include "tcp/tcp_client_pending_writes.h"
#include "tcp/tcp_client_request_mode.h"
#include "tcp/tcp_client_values.h"
#include "tcp/wire_connection.h"
#include "util/tag_address_key.h"

namespace zorvik {

class CTCPClientSocket;
class CTCPClientTask;

inline constexpr std::size_t kServerAddressChars = 256;

// One worksheet's link, zeroed when the table is built.
struct TCPClientConnection {
  TagAddressKey statusTag{};    // tag number 0: none
  std::u16string serverAddress;  // host or address, optionally ":" and a port
  bool linked = false;
  bool rowsReady = false;
  bool disabled = false;
  std::int32_t allFields = 0;
  bool clientIsMaster = false;
  CTCPClientSocket* socket = nullptr;
};

// Link ids of the server's answer.
inline constexpr int kModeNone = -1;
inline constexpr int kModeTags = 1;
inline constexpr int kModeRequest = 2;

class CTCPClientSocket : public CAsyncSocket {
 public:
  static constexpr std::size_t kReceiveBufferSize = 8192;

  CTCPClientSocket(CTCPClientTask& task, int sheet, TCPClientConnection& connection);
  ~CTCPClientSocket() override;

  // A stream socket with every notification; false (last error set) when none can be had.
  bool CreateHandle();
  void ConnectToServer();
  // While the connect is pending: its outcome, when there is one, goes to CompleteConnect.
  void PollConnect();
  // The outcome of the connect (0 or the error), from the reactor, PollConnect or the task's
  // retry pass. The socket may be gone afterwards (see the contract).
  void CompleteConnect(int error);
  // Stops notifications, shuts the connection down both ways, closes the handle.
  void Close();

  void OnConnect(int error) override;
  void OnReceive(int error) override;
  void OnSend(int error) override;
  void OnClose(int error) override;

  // One framed command; the frame's size, or -1 when it could not be queued.
  int SendData(std::uint8_t command, std::span<const std::uint8_t> payload, std::uint32_t* frameSize = nullptr);
  int SendText(std::uint8_t command, const char16_t* text, std::uint32_t* frameSize = nullptr);
  // Bytes without a frame (the greeting, request-mode frames).
  int SendRaw(std::span<const std::uint8_t> bytes);

  int Sheet() const { return m_sheet; }
  TCPClientConnection& Connection() { return m_connection; }
  int Mode() const { return m_mode; }
  bool Connecting() const { return m_connecting; }
  bool TcpConnected() const { return m_tcpConnected; }
  std::uint32_t ConnectStart() const { return m_connectStart; }
  std::uint32_t LastSendTime() const { return m_lastSendTime; }
  bool Ready() const { return m_ready; }
  void SetReady(bool ready) { m_ready = ready; }
  bool ServerWaitsResponse() const { return m_serverWaitsResponse; }
  int ServerVersion() const { return m_serverVersion; }
  bool ClientIsMaster() const { return m_clientIsMaster; }
  void SetClientIsMaster(bool master) { m_clientIsMaster = master; }
  WireModes Modes() const { return m_wire->Modes(); }
  const FieldCodes& FieldIds() const { return m_fieldIds; }
  void SetFieldIds(const FieldCodes& ids) { m_fieldIds = ids; }
  int& PendingLinkReplies() { return m_pendingLinkReplies; }
  PendingWrites& Writes() { return m_pendingWrites; }
  // The counter the next frame will carry.
  std::uint16_t NextFrameCounter() const { return static_cast<std::uint16_t>(m_wire->SendCounter() + 1); }
  RequestCounter& Requests() { return m_requestCounter; }
  // What the values read for this worksheet are written with.
  ClientValueContext ValueContext();
  // Writable: the send queue has room.
  bool Writable() const;
  // Request mode: one value for the remote tag, at once.
  void SendValueRequest(std::u16string_view name, std::u16string_view value);
  // Times a new handle was made for this socket.
  std::uint32_t HandleGeneration() const { return m_generation; }

 private:
  void WriteStatus(std::int32_t value) const;
  // A fresh wire: default modes, an empty reader.
  void ResetWire();
  // A closed handle and a new one, for a connect on the same socket.
  bool RenewHandle();
  // Frames in Mode 1; one raw read otherwise. Returns what the dispatch loop goes on with:
  // > 0 something was read, 0 nothing, -1 the socket closed.
  int ReadAvailable(bool& complete);
  int ReadFramed(bool& complete);
  int ReadRaw(bool& complete);
  void Dispatch(std::span<const std::uint8_t> frame);
  void ProcessServerGreeting(std::span<const std::uint8_t> data);
  // False when the processing of the read stops (the server is not compatible).
  bool ProcessLinkAnswer(const LinkAnswer& answer);
  void SendClientVersion();
  void ProcessErrorMessage(std::span<const std::uint8_t> frame);
  void ProcessLinkAnswerFrame(std::span<const std::uint8_t> frame);
  void ProcessUpdateFrame(std::span<const std::uint8_t> frame);
  void ProcessTextWriteAnswer(std::span<const std::uint8_t> frame);
  void ProcessResponseFromTCPServer(std::span<const std::uint8_t> frame);
  void ReadAcknowledgements(std::span<const std::uint8_t> frame);
  void ProcessRequestAnswer(std::span<const std::uint8_t> rest);
  std::u16string FrameText(std::span<const std::uint8_t> frame) const;

  CTCPClientTask& m_task;
  const int m_sheet;
  TCPClientConnection& m_connection;
  std::unique_ptr<WireConnection> m_wire;
  std::vector<std::uint8_t> m_receiveBuffer;
  std::size_t m_receiveUsed = 0;
  std::vector<std::uint8_t> m_rawFrame;
  bool m_ready = false;
  int m_serverVersion = 0;
  bool m_serverWaitsResponse = false;
  int m_mode = kModeNone;
  bool m_connecting = false;
  std::uint32_t m_connectStart = 0;
  bool m_tcpConnected = false;
  bool m_handleUsed = false;
  bool m_closed = false;  // listed with the task for deletion
  std::uint32_t m_generation = 0;
  std::uint32_t m_lastSendTime = 0;
  bool m_clientIsMaster = false;
  FieldCodes m_fieldIds;
  int m_pendingLinkReplies = 0;
  PendingWrites m_pendingWrites;
  RequestCounter m_requestCounter;
};

}  // namespace zorvik
