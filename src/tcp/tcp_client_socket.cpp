/*
 * Drives one worksheet's link from connect to close. A finished connect sends the greeting, and
 * the server's answer fixes the mode, text width, protocol and protection before the fields and
 * tags are sent. OnReceive then reads one frame or raw block at a time and hands it to Dispatch,
 * which picks the handler by the first byte. The mode chooses between framed and raw reading,
 * while the closed flag and the handle generation tell the read loop when its handle is gone.
 * Closing resets the wire and lists the socket with the task.
 */
#include "tcp/tcp_client_socket.h"

#include <algorithm>
#include <array>

#include "core/exception_record.h"
#include "platform/corelib/corelib_log.h"
#include "platform/corelib/corelib_settings.h"
#include "platform/corelib/corelib_tags.h"
#include "platform/net/socket_errors.h"
#include "platform/win/clock.h"
#include "tcp/tcp_client_task.h"
#include "tcp/tag_text.h"
#include "tcp/tcp_trace.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

// Passed as the default when the port is looked up in the settings, which happens only for an
// address without a colon.
constexpr int kDefaultPort = 1234;
constexpr int kGeneralEventType = 6;
// The greeting of a TCP client: kind "1", then the four numbers the server expects of one.
constexpr std::array<std::uint8_t, 11> kGreeting = {kStx, '1', kDle, '1', kDle, '8', kDle, '1', kDle, '1', kEtx};
// Payload of the 'P' frame, sent only when the link answer offers protocol 2 or higher.
constexpr std::array<std::uint8_t, 2> kProtocolRequest = {'3', 0};
constexpr std::array<std::uint8_t, 2> kClientVersion = {'0', '3'};
constexpr const char16_t* kGuardLinkAnswer = u"TCPClient::Exception in CTCPClientSocket::ProcessLinkAnswer()";
constexpr const char16_t* kGuardWriteCommand = u"TCPClient::Exception in CTCPClientSocket::ProcessWriteCommand()";
constexpr const char16_t* kGuardResponse =
    u"TCPClient::Exception in CTCPClientSocket::ProcessResponseFromTCPServer()";

// A failure inside one frame's reader is recorded (dump, trace, event) and the socket goes on
// with its next frame.
template <typename Read>
void RunGuarded(const char16_t* text, Read&& read) {
  try {
    read();
  } catch (...) {
    // When the exception could not be recorded, it is passed on to the caller instead of being
    // swallowed.
    if (!RecordCaughtException(text, kGuardBufferSize)) throw;
  }
}

// "host:port" at the first colon; the port a decimal number of 1 to 65535, else 0.
struct ServerEndpoint {
  std::u16string host;
  int port = 0;
};

// An address "host:502" gives "host" and 502, and "host:" or "host:5x" gives port 0. The upper
// limit is not applied here: "host:70000" returns 70000, and ConnectToServer refuses it by its own
// range check.
ServerEndpoint EndpointOf(const std::u16string& address) {
  const std::size_t colon = address.find(u':');
  if (colon == std::u16string::npos) return {address, APGetInt(u"TCP", u"Port", kDefaultPort)};
  ServerEndpoint endpoint{address.substr(0, colon), 0};
  const std::u16string_view digits = std::u16string_view(address).substr(colon + 1);
  // Five digits at most keep the sum below at 99999 or less, so it cannot overflow an int.
  if (digits.empty() || digits.size() > 5) return endpoint;
  int port = 0;
  for (const char16_t c : digits) {
    if (c < u'0' || c > u'9') return endpoint;
    port = port * 10 + (c - u'0');
  }
  endpoint.port = port;
  return endpoint;
}

}  // namespace

CTCPClientSocket::CTCPClientSocket(CTCPClientTask& task, int sheet, TCPClientConnection& connection)
    : m_task(task), m_sheet(sheet), m_connection(connection), m_receiveBuffer(kReceiveBufferSize) {
  // Room for four of the largest frames the server reads; a minute without room ends the link.
  SetSendQueueBound(static_cast<std::size_t>(task.WireSettings().bufferSize) * 4);
  // The wire must exist from construction on, because Modes and NextFrameCounter use it without a
  // check, even before the first connect.
  ResetWire();
}

CTCPClientSocket::~CTCPClientSocket() {
  Close();
  m_pendingWrites.Clear();
  // What this link received is written before it goes.
  m_task.ApplyReceivedValues(this, true);
  m_task.DiscardQueuedChanges(*this);
  m_task.ForgetSocket(this);
  // The worksheet's entry is cleared only while it still names this socket, so a socket that has
  // taken its place is left alone.
  if (m_connection.socket == this) {
    m_connection.socket = nullptr;
    m_connection.linked = false;
  }
}

// Replacing the wire also drops a half-read frame and the bytes not yet fed to the reader. Spans
// taken from the old reader are invalid after this.
void CTCPClientSocket::ResetWire() {
  m_wire = std::make_unique<WireConnection>(*this, m_task.WireSettings(), std::nullopt, kTraceClientSendFailed);
  m_wire->Reader().SetLabel(m_connection.serverAddress);
  m_receiveUsed = 0;
}

bool CTCPClientSocket::CreateHandle() {
  m_handleUsed = false;
  // The count goes up even when Create fails, so a read loop begun on the former handle stops in
  // either case.
  ++m_generation;
  return Create(0, kAllSocketEvents);
}

bool CTCPClientSocket::RenewHandle() {
  Close();
  ResetWire();
  // Without this reset, PollConnect and OnConnect would take the new connect for one already
  // finished and ignore its outcome.
  m_tcpConnected = false;
  return CreateHandle();
}

void CTCPClientSocket::Close() {
  if (!IsOpen()) return;
  // Notifications go off before the shutdown, so that closing the link does not call back into
  // this object.
  AsyncSelect(0);
  ShutDown(kShutBoth);
  // The base class is named because a plain Close() would call this method again.
  CAsyncSocket::Close();
}

void CTCPClientSocket::WriteStatus(std::int32_t value) const {
  if (m_connection.statusTag.tag != 0) CVWriteInt(m_connection.statusTag, value, m_task.GetTaskId());
}

// Begins one connect attempt and returns without waiting. It ends in one of three ways: finished
// at once, pending until OnConnect or PollConnect brings the outcome, or failed. Two of them go
// through CompleteConnect, which may delete this socket, so nothing may follow that call here.
void CTCPClientSocket::ConnectToServer() {
  m_connecting = false;
  if (m_connection.serverAddress.empty()) {
    WriteStatus(0);
    m_connection.linked = false;
    return;
  }
  const ServerEndpoint endpoint = EndpointOf(m_connection.serverAddress);
  // A fresh handle from CreateHandle is used as it is. One that has already served an attempt, or
  // is closed, is replaced first.
  if ((m_handleUsed || !IsOpen()) && !RenewHandle()) {
    const int error = WSAGetLastError();
    TcpTrace(kTraceClientNoSocket, static_cast<long>(error));
    WriteStatus(error);
    m_connection.linked = false;
    return;
  }
  // Set before the attempt, so that a failed connect also makes the next one take a new handle.
  m_handleUsed = true;
  m_connectStart = TickCount();
  const bool portValid = endpoint.port >= 1 && endpoint.port <= 65535;
  if (!portValid) {
    TcpTraceText(u"TCPClient: the server address %s names no port of 1 to 65535", m_connection.serverAddress);
    // A bad port takes the same path as a refused connect: the error set here is the one read back
    // below. It is set after the trace, so that the trace cannot overwrite it.
    WSASetLastError(kSocketAddressNotAvailable);
  }
  if (portValid && Connect(endpoint.host, static_cast<std::uint16_t>(endpoint.port))) {
    m_connecting = true;
    CompleteConnect(0);
    return;
  }
  const int error = WSAGetLastError();
  // The connect is under way and its result comes later, so the status tag is not written yet.
  if (error == kSocketWouldBlock) {
    m_connecting = true;
    TcpTrace(kTraceClientConnecting, m_connection.serverAddress);
    return;
  }
  WriteStatus(error);
  m_connection.linked = false;
  CompleteConnect(error);
}

void CTCPClientSocket::PollConnect() {
  if (!m_connecting || m_tcpConnected) return;
  // No outcome yet leaves the connect pending for the next poll.
  if (const std::optional<int> outcome = TakeConnectOutcome()) CompleteConnect(*outcome);
}

void CTCPClientSocket::OnConnect(int error) {
  // PollConnect may have taken the outcome already.
  if (m_connecting && !m_tcpConnected) CompleteConnect(error);
}

// On success m_connecting stays true until the link answer arrives, so it also covers the wait for
// the server's greeting. A failure clears it at once, which lets a later attempt start from the
// beginning.
void CTCPClientSocket::CompleteConnect(int error) {
  WriteStatus(error);
  if (error == 0) {
    TcpTrace(kTraceClientConnected, m_connection.serverAddress);
    SetKeepAlive(true);
    SendRaw(kGreeting);
    m_tcpConnected = true;
  } else {
    TcpTrace(kTraceClientConnectError, m_connection.serverAddress, error);
    m_connection.linked = false;
    m_connecting = false;
  }
  // This has to stay the last statement, because no member may be touched once the object is gone.
  if (m_connection.disabled) delete this;
}

void CTCPClientSocket::OnSend(int error) {
  if (error != 0) TcpTrace(kTraceClientSendError, error);
}

// Runs for the close notification and is also called directly by the readers and the link answer
// when they give up a link. An orderly close arrives as 0 and is written to the status tag as 1,
// since 0 there means connected.
void CTCPClientSocket::OnClose(int error) {
  WriteStatus(error != 0 ? error : 1);
  // The flag keeps the socket from being listed twice when a second close follows, and it ends the
  // loop in OnReceive.
  if (!m_closed) {
    m_closed = true;
    m_task.ListClosed(this);
  }
  m_connection.linked = false;
  m_mode = kModeNone;
  m_connectStart = 0;
  m_ready = false;
  m_serverWaitsResponse = false;
  m_lastSendTime = 0;
  m_pendingLinkReplies = 0;
  ResetWire();
  m_task.DiscardQueuedChanges(*this);
  TcpTrace(kTraceClientDisconnected, m_connection.serverAddress);
  Close();
}

int CTCPClientSocket::SendData(std::uint8_t command, std::span<const std::uint8_t> payload, std::uint32_t* frameSize) {
  // The time is taken before the send, so a frame that cannot be queued also counts as a send
  // attempt.
  m_lastSendTime = TickCount();
  return m_wire->SendData(command, payload, frameSize);
}

int CTCPClientSocket::SendText(std::uint8_t command, const char16_t* text, std::uint32_t* frameSize) {
  m_lastSendTime = TickCount();
  return m_wire->SendText(command, text, frameSize);
}

int CTCPClientSocket::SendRaw(std::span<const std::uint8_t> bytes) {
  m_lastSendTime = TickCount();
  return m_wire->SendUnframed(bytes);
}

void CTCPClientSocket::OnReceive(int error) {
  if (error != 0) {
    TcpTrace(kTraceClientReceiveError, error);
    return;
  }
  // What was read on a handle that is gone (closed, or renewed for a new connect) ends here.
  const std::uint32_t generation = m_generation;
  while (!m_closed && generation == m_generation) {
    bool complete = false;
    const int read = ReadAvailable(complete);
    if (read <= 0) break;
    // Part of a frame has been read, so the loop goes on until the frame is complete or nothing
    // more is waiting.
    if (!complete) continue;
    // The mode is looked at on every pass, because dispatching the link answer can switch the link
    // from raw to framed reading.
    if (m_mode == kModeTags) {
      const std::span<const std::uint8_t> frame = m_wire->Reader().FrameBytes();
      Dispatch(frame);
    } else {
      Dispatch(m_rawFrame);
    }
  }
}

int CTCPClientSocket::ReadAvailable(bool& complete) {
  complete = false;
  if (m_mode == kModeTags) return ReadFramed(complete);
  return ReadRaw(complete);
}

// Returns at most one frame per call. Bytes received beyond it stay at the front of
// m_receiveBuffer, with their number in m_receiveUsed, and are fed to the reader first on the next
// call.
int CTCPClientSocket::ReadFramed(bool& complete) {
  unsigned long waiting = 0;
  if (!BytesReadable(waiting)) {
    m_receiveUsed = 0;
    return 0;
  }
  const std::size_t room = kReceiveBufferSize - m_receiveUsed;
  // At least one byte is asked for even when none is waiting, because only a receive can show that
  // the server has closed. When held bytes fill the whole buffer, wanted is 0 and just those are
  // parsed.
  const std::size_t wanted = std::min<std::size_t>(std::max<unsigned long>(waiting, 1), room);
  int received = 0;
  if (wanted > 0) {
    received = Receive(m_receiveBuffer.data() + m_receiveUsed, static_cast<int>(wanted));
    if (received == 0) {
      OnClose(kSocketConnectionReset);
      return -1;
    }
    if (received < 0) {
      const int error = WSAGetLastError();
      if (error != kSocketWouldBlock && error != 0) {
        OnClose(error);
        return -1;
      }
      // Nothing new has arrived, but bytes held from the last call may still contain a whole
      // frame, so parsing goes on.
      received = 0;
    }
  }
  const std::size_t held = m_receiveUsed + static_cast<std::size_t>(received);
  std::size_t taken = 0;
  while (taken < held) {
    const FrameReader::FeedResult fed = m_wire->Feed({m_receiveBuffer.data() + taken, held - taken});
    taken += fed.consumed;
    if (fed.status == FrameStatus::Oversize) {
      OnClose(kSocketMessageTooLong);
      return -1;
    }
    if (fed.status == FrameStatus::Complete) {
      // Moves the unread rest to the front: with 100 bytes held and 60 taken, 40 move and
      // m_receiveUsed becomes 40. A forward copy is correct for this overlap because the target
      // lies before the source.
      std::copy(m_receiveBuffer.begin() + static_cast<std::ptrdiff_t>(taken),
                m_receiveBuffer.begin() + static_cast<std::ptrdiff_t>(held), m_receiveBuffer.begin());
      m_receiveUsed = held - taken;
      complete = true;
      // An empty frame still counts as read.
      return std::max<int>(1, static_cast<int>(m_wire->Reader().FrameBytes().size()));
    }
  }
  // The reader has taken all the bytes and keeps the unfinished frame itself. Returning 0 when
  // nothing new arrived ends the loop in OnReceive.
  m_receiveUsed = 0;
  return received;
}

// Collects one block without framing. It stops when the block begins with STX, when its last byte
// is zero, when the buffer is full or when nothing more is waiting. An empty read is also marked
// complete, but its return value of 0 ends the caller's loop before any dispatch.
int CTCPClientSocket::ReadRaw(bool& complete) {
  const std::size_t capacity =
      m_mode == kModeRequest ? std::max<std::size_t>(m_task.WireSettings().bufferSize, kReceiveBufferSize)
                             : kReceiveBufferSize;
  m_rawFrame.resize(capacity);
  std::size_t filled = 0;
  while (filled < capacity) {
    const int received = Receive(m_rawFrame.data() + filled, static_cast<int>(capacity - filled));
    if (received == 0) {
      m_rawFrame.clear();
      OnClose(kSocketConnectionReset);
      return -1;
    }
    if (received < 0) {
      const int error = WSAGetLastError();
      if (error == kSocketWouldBlock) break;
      m_rawFrame.clear();
      OnClose(error);
      return -1;
    }
    filled += static_cast<std::size_t>(received);
    // At least one byte has been received at this point, so both positions are valid.
    if (m_rawFrame[0] == kStx || m_rawFrame[filled - 1] == 0) break;
  }
  m_rawFrame.resize(filled);
  complete = true;
  return static_cast<int>(filled);
}

void CTCPClientSocket::Dispatch(std::span<const std::uint8_t> frame) {
  if (frame.empty()) return;
  switch (frame[0]) {
    case 'E':
      ProcessErrorMessage(frame);
      break;
    case 'V':
      m_serverVersion = ServerVersionOf(frame);
      break;
    case '0':
      ProcessLinkAnswerFrame(frame);
      break;
    case '1':
      ProcessUpdateFrame(frame);
      break;
    case '2':
      ProcessTextWriteAnswer(frame);
      break;
    case 'O':
      ProcessResponseFromTCPServer(frame);
      break;
    case kStx:
      ProcessServerGreeting(frame);
      // A refused server has closed the link by now, and such a socket must not be marked ready.
      if (m_closed) break;
      m_wire->ClearKeepDelimiters();
      // A tag link becomes ready only when its link replies are in, which ProcessLinkAnswerFrame
      // decides. Other modes are ready right after the greeting.
      if (m_mode != kModeTags) m_ready = true;
      break;
    default:
      TcpTrace(kTraceClientInvalidCommand, static_cast<char16_t>(frame[0]));
      break;
  }
}

void CTCPClientSocket::ProcessErrorMessage(std::span<const std::uint8_t> frame) {
  // Only message number 1 is acted on. It is reported as an event, and the socket is made ready so
  // that the task can go on.
  if (ErrorMessageNumber(frame) != 1) return;
  const std::u16string text = FormatWide(LoadResourceString(kTraceClientMessageSize), m_connection.serverAddress);
  EVGenerateGeneralEvent(kGeneralEventType, text);
  if (TcpTraceOn()) CVTrace(text);
  m_ready = true;
}

void CTCPClientSocket::ProcessServerGreeting(std::span<const std::uint8_t> data) {
  const ServerTextFrames read = SplitServerTextFrames(data);
  const std::uint32_t generation = m_generation;
  for (const ServerTextFrame& frame : read.frames) {
    switch (frame.kind) {
      case ServerTextFrame::Kind::InvalidStart:
        TcpTrace(kTraceClientInvalidStart);
        return;
      case ServerTextFrame::Kind::InvalidNumber:
        TcpTrace(kTraceClientInvalidNumber);
        return;
      case ServerTextFrame::Kind::LinkAnswer: {
        bool goOn = false;
        // If the handler throws, goOn stays false and the rest of this read is dropped.
        RunGuarded(kGuardLinkAnswer, [&] { goOn = ProcessLinkAnswer(frame.link); });
        if (!goOn) return;
        break;
      }
      case ServerTextFrame::Kind::RequestAnswer:
        ProcessRequestAnswer(frame.rest);
        break;
      case ServerTextFrame::Kind::Error:
        if (frame.errorCode != 0) TcpTrace(kTraceClientFrameError, frame.number, frame.errorCode);
        break;
    }
    if (m_closed) return;
  }
  // A renewed handle has already discarded this data, so the leftover is reported only while the
  // same handle is in use.
  if (read.trailing > 0 && generation == m_generation) {
    TcpTraceText(u"TCPClient: %u bytes from server %s without ETX dropped", static_cast<unsigned>(read.trailing),
                 m_connection.serverAddress);
  }
}

// Negotiates the link step by step. Each switch is announced in a frame that still uses the old
// modes, and only then is the mode changed on this side, so the order of sends and SetModes calls
// must stay.
bool CTCPClientSocket::ProcessLinkAnswer(const LinkAnswer& answer) {
  m_mode = answer.linkId;
  m_connecting = false;
  if (m_mode != kModeTags && m_mode != kModeRequest) {
    TcpTrace(kTraceClientInvalidId, answer.linkId);
    m_mode = kModeNone;
    // An unknown link id starts over on a new handle. The changed generation then ends the read
    // loop, and the socket itself is not closed.
    if (!RenewHandle()) TcpTrace(kTraceClientNoSocket, static_cast<long>(WSAGetLastError()));
    return true;
  }
  m_connection.linked = true;
  // From here the task polls the socket.
  AsyncSelect(0);
  WireModes modes = m_wire->Modes();
  if (m_mode == kModeTags && answer.textWidth == 2) {
    SendData('W', {});
    modes.wide = true;
  }
  modes.protocolVersion = 1;
  m_wire->SetModes(modes);
  // The request goes out as protocol 1. An offer of 3 gives version 3, and the cap at 0xFFFF keeps
  // a larger number from wrapping in the 16-bit field.
  if (answer.protocol.value_or(0) >= 2) {
    SendData('P', kProtocolRequest);
    modes.protocolVersion = static_cast<std::uint16_t>(std::min(*answer.protocol, 0xFFFF));
  }
  modes.scrambled = false;
  m_wire->SetModes(modes);
  if (answer.protection.value_or(0) >= 1) {
    // Protection 1 is refused and closes the link. From 2 upwards the '*' frame is sent
    // unscrambled, and scrambling applies to the frames after it.
    if (*answer.protection == 1) {
      TcpTrace(kTraceClientNotCompatible);
      OnClose(-1);
      return false;
    }
    SendData('*', {});
    modes.scrambled = true;
    m_wire->SetModes(modes);
  }
  // Has to be known before the tags are sent, because ValueContext and the acknowledgement reader
  // depend on it.
  m_serverWaitsResponse = answer.acknowledges.value_or(0) >= 1;
  if (m_mode == kModeTags) {
    SendClientVersion();
    m_task.SendFieldList(*this);
  }
  m_task.SendAddTags(*this);
  return true;
}

void CTCPClientSocket::SendClientVersion() {
  if (SendData('V', kClientVersion) < 0) TcpTrace(kTraceClientVersionNotSent);
}

// The callbacks hold a pointer to this socket, so the context must not outlive it. Pending writes
// are consulted only when the server acknowledges frames, since ReadAcknowledgements ignores them
// otherwise.
ClientValueContext CTCPClientSocket::ValueContext() {
  ClientValueContext context;
  context.fieldIds = m_fieldIds;
  context.serverVersion = m_serverVersion;
  context.clientIsMaster = m_clientIsMaster;
  context.writerId = m_task.WriterId(m_sheet);
  if (m_serverWaitsResponse)
    context.writeInFlight = [this](const TagAddressKey& key) { return m_pendingWrites.InFlight(key); };
  context.goOn = [this] { return !m_task.IsStopRequested(); };
  return context;
}

bool CTCPClientSocket::Writable() const {
  const SendQueue* queue = Queue();
  // A socket without a queue counts as not writable, and so does one whose queue is over its
  // bound.
  return queue != nullptr && queue->OverBoundMs() == 0;
}

std::u16string CTCPClientSocket::FrameText(std::span<const std::uint8_t> frame) const {
  // Skips the command byte. The minimum keeps the call valid for an empty frame, which then gives
  // empty text.
  return CommandText(frame.subspan(std::min<std::size_t>(1, frame.size())), m_wire->Modes().wide);
}

void CTCPClientSocket::ProcessLinkAnswerFrame(std::span<const std::uint8_t> frame) {
  const std::uint32_t started = TickCount();
  const ClientValueContext context = ValueContext();
  ClientFrameResult result;
  // Below protocol 2 the frame is text, otherwise it is binary and read under the guard. A
  // recorded failure leaves the result at its defaults, and the trace and ready check below still
  // run.
  if (m_wire->Modes().protocolVersion < 2) {
    result = ApplyTextLinkAnswer(FrameText(frame), context, m_pendingLinkReplies);
  } else {
    RunGuarded(kGuardLinkAnswer, [&] {
      CByteBuffer buffer;
      buffer.Write(frame.data(), frame.size());
      buffer.Rewind();
      result = ApplyBinaryLinkAnswer(buffer, context, m_pendingLinkReplies);
    });
  }
  TcpTrace(kTraceClientReceived, result.records, m_connection.serverAddress,
           static_cast<long>(TicksBetween(started, TickCount())));
  // Both readers receive the counter by reference. The socket becomes ready once no link reply is
  // outstanding.
  if (m_pendingLinkReplies < 1) m_ready = true;
}

// Text updates are queued with the task by worksheet and name, while binary ones are applied here
// through the value context. If the binary reader throws, the traced count stays 0.
void CTCPClientSocket::ProcessUpdateFrame(std::span<const std::uint8_t> frame) {
  const std::uint32_t started = TickCount();
  int records = 0;
  if (m_wire->Modes().protocolVersion < 2) {
    ForEachTextUpdate(FrameText(frame), [&](std::u16string_view name, std::u16string_view value) {
      m_task.QueueReceivedValue(m_sheet, name, value);
      ++records;
    });
  } else {
    RunGuarded(kGuardWriteCommand, [&] {
      CByteBuffer buffer;
      buffer.Write(frame.data(), frame.size());
      buffer.Rewind();
      records = ApplyBinaryUpdates(buffer, ValueContext()).records;
    });
  }
  TcpTrace(kTraceClientReceived, records, m_connection.serverAddress,
           static_cast<long>(TicksBetween(started, TickCount())));
}

void CTCPClientSocket::ProcessTextWriteAnswer(std::span<const std::uint8_t> frame) {
  ForEachTextLine(FrameText(frame), false, [](std::u16string_view line) {
    // A line that starts with '0' reports a failed write, and what follows is traced. Other lines
    // need no action.
    if (!line.empty() && line[0] == u'0') TcpTrace(kTraceClientWriteError, line.substr(1));
  });
}

void CTCPClientSocket::ProcessResponseFromTCPServer(std::span<const std::uint8_t> frame) {
  if (!m_serverWaitsResponse) return;
  RunGuarded(kGuardResponse, [&] { ReadAcknowledgements(frame); });
}

// The frame is a command byte, a 32-bit count and that many 16-bit frame numbers, so three
// acknowledgements take 1 + 4 + 6 = 11 bytes. A count larger than the frame ends at the first
// number that cannot be read, and those acknowledged before it stay so.
void CTCPClientSocket::ReadAcknowledgements(std::span<const std::uint8_t> frame) {
  CByteBuffer buffer;
  buffer.Write(frame.data(), frame.size());
  buffer.Rewind();
  std::uint8_t command = 0;
  std::uint32_t count = 0;
  if (!buffer.ReadInt8(command) || !buffer.ReadInt32(count)) return;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint16_t number = 0;
    if (!buffer.ReadInt16(number)) {
      TcpTraceText(u"TCPClient: an acknowledgement frame of %s ends inside its number %d", m_connection.serverAddress,
                   static_cast<int>(i));
      return;
    }
    m_pendingWrites.Acknowledge(number);
  }
  TcpTraceText(u"TCPClient: %d write frame(s) acknowledged by %s", static_cast<int>(count), m_connection.serverAddress);
}

void CTCPClientSocket::ProcessRequestAnswer(std::span<const std::uint8_t> rest) {
  std::vector<RequestAnswerItem> items;
  const RequestAnswerFault fault = ParseRequestAnswer(rest, m_sheet, items);
  // Items read before a fault are still applied, and the fault is traced afterwards.
  for (const RequestAnswerItem& item : items) m_task.ApplyRequestAnswer(m_sheet, item.status, item.row, item.value);
  if (fault == RequestAnswerFault::MissingDle) TcpTrace(kTraceClientInvalidFrame);
  if (fault == RequestAnswerFault::WrongGroup) TcpTrace(kTraceClientInvalidGroup);
}

void CTCPClientSocket::SendValueRequest(std::u16string_view name, std::u16string_view value) {
  TcpTrace(kTraceClientSendingValue, value, name, static_cast<unsigned long>(TickCount()));
  // The request number is used up even if the send fails, so a later request does not carry it
  // again at once.
  const std::string frame = ValueRequestFrame(m_requestCounter.Take(), name, value);
  SendRaw({reinterpret_cast<const std::uint8_t*>(frame.data()), frame.size()});
}

}  // namespace zorvik
