/*
 * Takes a client connection from accept to retirement: socket bytes become frames, and a frame is
 * handled as the greeting, run at once or queued for the workers. ResumeReading enters OnReceive,
 * which loops over ReceiveFrame and HandleFrame until nothing is left to read, the client is
 * refused or enough frames wait. OnClose only marks the client and lists it; Teardown then gives
 * back its counts, tags and screen marks, and the destructor its slot and socket.
 */
#include "tcp/client_socket.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "core/resource_strings.h"
#include "platform/corelib/corelib_log.h"
#include "platform/net/socket_errors.h"
#include "platform/win/clock.h"
#include "platform/win/wait.h"
#include "tcp/client_slots.h"
#include "tcp/greeting_process.h"
#include "tcp/listen_socket.h"
#include "tcp/local_address.h"
#include "tcp/negotiation.h"
#include "tcp/tcp_server_task.h"
#include "tcp/tcp_trace.h"
#include "util/byte_buffer_hex.h"
#include "util/client_memory.h"
#include "util/client_scope.h"
#include "util/diagnostic_log.h"
#include "util/time_zone_info.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

constexpr std::uint32_t kTraceDisconnected = 464;
constexpr std::uint32_t kTraceSendError = 465;
constexpr std::uint32_t kTraceReceiveError = 473;
constexpr std::uint8_t kCommandTrendImmediate = '7';
constexpr std::uint32_t kStringUndefinedUser = 180;
constexpr std::size_t kWideTextStartSize = 16384;
constexpr int kLogCategoryEnvironment = 4;
constexpr int kEventTypeEnvironment = 2;
constexpr std::uint8_t kCommandEnvironment = 'Y';
constexpr std::uint8_t kCommandTimeZoneBias = '9';

// UTC minus local time now: the zone's bias with its standard or daylight bias in force. The
// offset cache answers it cheaply every second for every screen client.
std::int32_t BiasInForce() { return GetUtcOffsetMinutes(GetSystemTimeAsFileTime()); }

}  // namespace

// The slot is 0 when the table is full, so m_clientId is what tells clients apart for certain. No
// '9' is sent while the bias stored here stays in force.
CClientSocket::CClientSocket(CTCPServerTask& server)
    : m_server(server),
      m_wire(*this, server.Settings().wire),
      m_slot(ClientSlots().Take()),
      m_clientId(NewClientId()),
      m_memory(std::make_shared<ClientMemory>()),
      m_userName(LoadResourceString(kStringUndefinedUser)),
      m_timeZoneBias(GetCurrentUtcBias()) {
  m_wideText.Reserve(kWideTextStartSize);
}

// Teardown(true) comes first: it waits for a running job, up to 60000 ms, before the members a job
// uses are taken away.
CClientSocket::~CClientSocket() {
  Teardown(true);
  m_server.CancelClientJobs(this);
  SetRemoteState(nullptr);
  SetDatabaseObjects(nullptr);
  SetDataObjects(nullptr);
  SetCallObjects(nullptr);
  // The client's text writes still happen after it left.
  m_server.RunPendingTextWrites(this, -1);
  m_server.ForgetClient(this);
  m_expressions.Release(*this);
  const std::uint64_t merged = m_tags.merged.load();
  const std::uint64_t skipped = m_tags.skippedPasses.load();
  const std::uint64_t dropped = m_tags.dropped.load();
  if (skipped != 0 || dropped != 0)
    CVTrace(FormatWide(u"TCPServer: client %s (%d) gone: %llu change(s) merged, %llu pass(es) skipped for want of room, "
                       u"%llu change(s) dropped",
                       PeerAddress(), static_cast<int>(m_slot), merged, skipped, dropped));
  // Freed only after the pending text writes ran: Take may hand the slot to a new client at once,
  // whose writer ids then carry the same high 16 bits.
  ClientSlots().Free(m_slot);
  Close();
}

// The old state is destroyed under the lock, unlike in ReplaceServiceObjects. The mutex is
// recursive, so a destructor that takes it again on this thread does not deadlock.
void CClientSocket::SetRemoteState(std::unique_ptr<ClientRemoteState> state) {
  std::lock_guard guard(m_secondLock);
  m_remoteState = std::move(state);
}

void CClientSocket::SetDatabaseObjects(std::unique_ptr<ClientServiceObjects> objects) {
  ReplaceServiceObjects(m_databaseObjects, std::move(objects));
}

void CClientSocket::SetDataObjects(std::unique_ptr<ClientServiceObjects> objects) {
  ReplaceServiceObjects(m_dataObjects, std::move(objects));
}

void CClientSocket::SetCallObjects(std::unique_ptr<ClientServiceObjects> objects) {
  ReplaceServiceObjects(m_callObjects, std::move(objects));
}

void CClientSocket::ReplaceServiceObjects(std::unique_ptr<ClientServiceObjects>& slot,
                                          std::unique_ptr<ClientServiceObjects> objects) {
  // The old objects close what they hold outside the lock: that may wait for a server.
  std::unique_ptr<ClientServiceObjects> old;
  {
    // The guard ends with this block, while `old` lives until the function returns. If the caller
    // already holds this recursive mutex, the destructors still run under the caller's lock.
    std::lock_guard guard(m_secondLock);
    old = std::exchange(slot, std::move(objects));
  }
}

// The platform's address is the label until a greeting names another. PlatformAddressAllowListed
// tests m_platformAddress, so a label set later cannot change its answer.
void CClientSocket::SetPlatformAddress(std::u16string address) {
  SetPeerAddress(address);
  m_wire.Reader().SetLabel(u"server, client " + address);
  m_platformAddress = std::move(address);
}

std::u16string CClientSocket::PeerAddress() const {
  std::lock_guard guard(m_labelLock);
  return m_peerAddress;
}

// Cut and cleaned before the lock is taken, which then covers just the move. 300 characters become
// 255, and a line feed (0x0A) becomes '?'.
void CClientSocket::SetPeerAddress(std::u16string address) {
  if (address.size() > kMaxPeerLabel) address.resize(kMaxPeerLabel);
  for (char16_t& ch : address)
    if (ch < 0x20 || ch == 0x7F) ch = u'?';
  std::lock_guard guard(m_labelLock);
  m_peerAddress = std::move(address);
}

bool CClientSocket::ReadLockedFlag(ClientFlag flag) const {
  std::lock_guard guard(m_jobLock);
  return m_flags[static_cast<int>(flag)];
}

void CClientSocket::SetLockedFlag(ClientFlag flag, bool value) {
  std::lock_guard guard(m_jobLock);
  m_flags[static_cast<int>(flag)] = value;
  if (flag == ClientFlag::Busy) m_runningKind = 0;
}

bool CClientSocket::MarkBusyFor(JobKind kind) {
  std::lock_guard guard(m_jobLock);
  bool& busy = m_flags[static_cast<int>(ClientFlag::Busy)];
  if (busy) return false;
  busy = true;
  // Written for every kind, so the flag of a tag-update job does not outlive it into a job of
  // another kind.
  m_flags[static_cast<int>(ClientFlag::TagUpdateJob)] = kind == JobKind::TagUpdate;
  m_runningKind = static_cast<int>(kind);
  return true;
}

bool CClientSocket::RunsJob(JobKind kind) const {
  std::lock_guard guard(m_jobLock);
  return m_flags[static_cast<int>(ClientFlag::Busy)] && m_runningKind == static_cast<int>(kind);
}

void CClientSocket::RecordCommand(std::span<const std::uint8_t> frame, std::uint32_t threadId) {
  std::lock_guard guard(m_jobLock);
  m_lastCommand.Reset();
  m_lastCommand.Write(frame.data(), frame.size());
  m_lastThread = threadId;
}

// False without a listening socket, whereas the check in ProcessGreeting lets an address pass
// then: being let in is not the same as being listed.
bool CClientSocket::PlatformAddressAllowListed() const {
  const CListenSocket* listen = m_server.ListenSocket();
  return listen != nullptr && listen->AllowList().Enabled() && listen->IsAddressAllowed(m_platformAddress);
}

// An overlong input returns before the Reset, so the buffer keeps its former text. The zeros end
// odd lengths too: after 5 bytes, one completes the third 16-bit unit and two more make a zero
// unit.
bool CClientSocket::LoadWideText(std::span<const std::uint8_t> bytes) {
  static constexpr std::uint8_t kZeros[4] = {};
  if (bytes.size() > m_wire.Reader().MaxFrameSize()) return false;
  m_wideText.Reset();
  m_wideText.Write(bytes.data(), bytes.size()).Write(kZeros, sizeof kZeros);
  return !m_wideText.WriteFailed();
}

// Both cached states start at -1, so the first call for a local thin-client viewer sends both. A
// state is stored before its send, so a failed send is not repeated until the state changes again.
void CClientSocket::SendEnvironmentFlags() {
  if (m_kind != ClientKind::ThinViewer || !m_local) return;
  const int logState = CVGetLogDebug(kLogCategoryEnvironment) != 0 ? 1 : 0;
  if (m_logState != logState) {
    m_logState = logState;
    const std::uint8_t payload[2] = {'S', static_cast<std::uint8_t>(logState != 0 ? '1' : '0')};
    if (m_wire.SendData(kCommandEnvironment, payload) < 0)
      TcpTraceText(u"TCPServer: Couldn't environment variables Command => S");
  }
  const int eventState = EVIsEnabledEventLogger() != 0 && EVIsEnabledEventType(kEventTypeEnvironment) != 0 ? 1 : 0;
  if (m_eventLoggingState != eventState) {
    m_eventLoggingState = eventState;
    const std::uint8_t payload[2] = {'E', static_cast<std::uint8_t>(eventState != 0 ? '1' : '0')};
    if (m_wire.SendData(kCommandEnvironment, payload) < 0)
      TcpTraceText(u"TCPServer: Couldn't environment variables Command => E");
  }
}

void CClientSocket::SendTimeZoneBiasIfChanged() {
  if (BiasInForce() == m_timeZoneBias) return;
  m_timeZoneBias = GetCurrentUtcBias();
  // Unsigned, so shifting a negative bias is plain bit work. The low byte goes first: -120 is
  // 0xFFFFFF88 and is sent as 88 FF FF FF.
  const auto bias = static_cast<std::uint32_t>(m_timeZoneBias);
  const std::uint8_t payload[4] = {static_cast<std::uint8_t>(bias), static_cast<std::uint8_t>(bias >> 8),
                                   static_cast<std::uint8_t>(bias >> 16), static_cast<std::uint8_t>(bias >> 24)};
  m_wire.SendData(kCommandTimeZoneBias, payload);
}

bool CClientSocket::SilenceCloses() const {
  if (m_wire.Modes().protocolVersion < 2) return false;
  return m_kind == ClientKind::Web || m_kind == ClientKind::Tcp || (m_kind == ClientKind::ThinViewer && !m_local);
}

// Makes at most one Receive and returns at the first completed frame. Bytes kept from the last
// call lie at the front of the buffer, and new ones are put behind them.
int CClientSocket::ReceiveFrame(bool& complete) {
  complete = false;
  unsigned long available = 0;
  if (!BytesReadable(available)) return -1;
  if (available == 0) {
    if (SilenceCloses() && TicksBetween(m_lastReceiveTick, TickCount()) > m_server.Settings().keepAliveTimeServer) {
      OnClose(kSocketConnectionReset);
      return -1;
    }
  } else {
    m_lastReceiveTick = TickCount();
  }
  std::size_t room = kReceiveBufferSize - m_pendingBytes;
  // With nothing readable, one byte is still asked for: the answer tells a closed peer (0) from a
  // quiet one (would block). A full buffer skips the read, since a read of 0 bytes also answers 0
  // and would pass for a close.
  if (available == 0) room = std::min<std::size_t>(room, 1);
  std::size_t total = m_pendingBytes;
  // A peer that sent and closed at once left whole frames in the buffer: they are fed before
  // the close, so its last writes are not lost.
  if (room > 0 && m_peerGoneError == 0) {
    const int read = Receive(m_receiveBuffer + m_pendingBytes, static_cast<int>(room));
    if (read == 0) {
      m_peerGoneError = kSocketConnectionReset;
    } else if (read < 0) {
      const int error = WSAGetLastError();
      if (error != kSocketWouldBlock) m_peerGoneError = error;
    } else {
      total += static_cast<std::size_t>(read);
    }
  }
  std::size_t fed = 0;
  while (fed < total) {
    const FrameReader::FeedResult result = m_wire.Feed({m_receiveBuffer + fed, total - fed});
    fed += result.consumed;
    if (result.status == FrameStatus::Oversize) {
      // Nothing after it can be read as frames.
      m_pendingBytes = 0;
      m_peerGoneError = kFrameTooLong;
      OnClose(kFrameTooLong);
      return -1;
    }
    if (result.status == FrameStatus::Complete) {
      // The bytes behind the frame move to the front for the next call. With 100 kept and 300
      // read, total is 400; a frame ending at 250 leaves 150, and the next call has room for 8042.
      // The regions may overlap, hence memmove.
      m_pendingBytes = total - fed;
      std::memmove(m_receiveBuffer, m_receiveBuffer + fed, m_pendingBytes);
      complete = true;
      return static_cast<int>(m_wire.Reader().Frame().GetLength());
    }
  }
  // The reader has taken all the bytes and holds the unfinished frame itself, so a frame may be
  // longer than this buffer.
  m_pendingBytes = 0;
  if (m_peerGoneError != 0) {
    OnClose(m_peerGoneError);
    return -1;
  }
  return static_cast<int>(total);
}

void CClientSocket::OnReceive(int errorCode) {
  const ClientScope scope(m_clientId, m_memory.get());
  if (errorCode == 0) {
    bool pause = false;
    while (!pause) {
      bool complete = false;
      const int result = ReceiveFrame(complete);
      if (result <= 0) break;
      if (!complete) continue;
      if (m_refused) break;
      if (m_traceLabel.empty())
        m_traceLabel = FormatWide(u"[Client: %s, Socket: 0x%x]", GetClientKindName(m_kind),
                                  static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(this)));
      const CByteBuffer& frame = m_wire.Reader().Frame();
      CVTraceDataLogTask(m_server.GetTaskId(), m_traceLabel, frame);
      HandleFrame({frame.GetData(), frame.GetLength()}, m_wire.Reader().ReceivedCounter(), pause);
    }
  } else {
    TcpTrace(kTraceReceiveError, errorCode);
  }
  CAsyncSocket::OnReceive(errorCode);
}

void CClientSocket::HandleFrame(std::span<const std::uint8_t> frame, std::uint16_t counter, bool& pause) {
  if (frame.empty()) return;
  const std::uint8_t command = frame[0];
  // Only the first frame, read with its delimiters, is a greeting: a command byte 0x02 later
  // must not change who the client is nor admit it twice.
  if (command == kStx && m_wire.Modes().keepDelimiters) {
    ProcessGreeting(frame);
    return;
  }
  // These go ahead of the version check, as the negotiation is what raises the version: held back,
  // a web client could never get past that check.
  if (IsNegotiationCommand(command) || command == kCommandTrendImmediate) {
    DispatchAtOnce(frame, counter);
    return;
  }
  // Web clients, viewer clients and thin-client viewers negotiate protocol 2 before anything else.
  if (m_wire.Modes().protocolVersion < 2 && m_kind != ClientKind::Tcp && m_kind != ClientKind::Rpc) return;
  m_admitted = true;
  const int queued = m_server.QueueFrame(*this, frame, counter);
  if (queued >= 0) {
    if (queued >= m_server.Settings().maxReceivedMessageProcessing) pause = true;
    return;
  }
  // Frames that arrived but wait to run count against the client's bounds as well: a client
  // that sends faster than its frames run is closed as one whose frame is too long.
  LogLine(LogLevel::Warning, FormatWide(u"TCPServer: a frame of %u bytes of client %s is refused: %s; the connection "
                                        u"is closed",
                                        static_cast<unsigned>(frame.size()), PeerAddress(), kClientMemoryRefusal));
  m_pendingBytes = 0;
  m_peerGoneError = kFrameTooLong;
  // A refused client makes HandlesArrivedFrames false, so frames still queued do not delay its
  // retirement.
  m_refused = true;
  pause = true;
  OnClose(kFrameTooLong);
}

void CClientSocket::ProcessGreeting(std::span<const std::uint8_t> frame) {
  GreetingChecks checks;
  checks.platformAddress = m_platformAddress;
  checks.serverEnabled = CVIsTCPServerEnabled() != 0;
  checks.useWebIpSecurity = ReadUseWebIpSecurity();
  checks.isLocal = [](std::u16string_view address) { return IsLocalAddress(address); };
  CListenSocket* listen = m_server.ListenSocket();
  checks.isAllowed = [listen](std::u16string_view address) {
    return listen == nullptr || listen->IsAddressAllowed(address);
  };
  // The qualified name picks the free function; the bare one would find this member.
  const GreetingOutcome outcome =
      zorvik::ProcessGreeting(m_wire, frame, checks, m_server.Counts(), m_server.Settings().wire);
  const GreetingDecision& decision = outcome.decision;
  SetPeerAddress(decision.address.empty() ? m_platformAddress : decision.address);
  m_identity = decision.identity;
  switch (decision.action) {
    case GreetingAction::Answer:
    case GreetingAction::Continue:
      // Teardown hands kind, local and identity back to the counts, so they have to stay as the
      // greeting set them.
      m_kind = decision.kind;
      m_local = decision.local;
      m_connectTick = TickCount();
      break;
    // No close here: the later frames are ignored, and OnClose runs below only if the answer could
    // not be sent.
    case GreetingAction::Refuse:
      m_refused = true;
      break;
    case GreetingAction::Close:
      m_refused = true;
      OnClose(kCloseRefused);
      return;
  }
  if (outcome.answerFailed) OnClose(WSAGetLastError());
}

// The reader's frame is reused by the next read: the command runs on a copy of it.
void CClientSocket::DispatchAtOnce(std::span<const std::uint8_t> frame, std::uint16_t counter) {
  m_atOnceFrame.Reset();
  m_atOnceFrame.Write(frame.data(), frame.size());
  ProcessCommand(m_atOnceFrame, counter);
}

int CClientSocket::ResumeReading() {
  if (m_server.QueuedFrames(*this) < m_server.Settings().maxReceivedMessageProcessing) OnReceive(0);
  return m_server.QueuedFrames(*this);
}

bool CClientSocket::InAdmission() const {
  return !m_admitted && !m_refused && !ReadLockedFlag(ClientFlag::Disconnect) &&
         !ReadLockedFlag(ClientFlag::CloseNotified);
}

bool CClientSocket::HandlesArrivedFrames() {
  if (m_refused || ReadLockedFlag(ClientFlag::Disconnect) || !PeerEnded()) return false;
  if (m_pendingBytes > 0) return true;
  unsigned long available = 0;
  // Once m_peerGoneError is set, ReceiveFrame reads no more. Bytes left in the socket are then not
  // asked about, as they would keep this true for good.
  if (m_peerGoneError == 0 && BytesReadable(available) && available > 0) return true;
  return m_server.HasReceivedFrames(*this);
}

void CClientSocket::OnClose(int errorCode) {
  {
    // A failed send on a worker and a read on the task thread may both get here; the first to set
    // the flag lists the client. The block ends before ListToClose, so no lock taken there nests
    // inside the job lock.
    std::lock_guard guard(m_jobLock);
    bool& notified = m_flags[static_cast<int>(ClientFlag::CloseNotified)];
    if (notified) return;
    notified = true;
  }
  m_server.ListToClose(this);
  CAsyncSocket::OnClose(errorCode);
  TcpTrace(kTraceDisconnected, PeerAddress(), static_cast<int>(m_slot));
}

void CClientSocket::OnSend(int errorCode) {
  if (errorCode != 0) TcpTrace(kTraceSendError, errorCode);
  CAsyncSocket::OnSend(errorCode);
}

void CClientSocket::Teardown(bool wait) {
  // The tick is 0 only before the first teardown, so the counts go down once although the
  // destructor runs Teardown again. A stored 0 would release them twice, hence NonZeroTick.
  if (m_teardownTick.load() == 0) m_server.Counts().Release(m_kind, m_local, m_identity);
  m_teardownTick = NonZeroTick();
  SetLockedFlag(ClientFlag::Closing, true);
  // Disarming takes the fan-out's lock, which comes before a client's job lock: so not under it.
  // Without waiting (the task thread retiring it), a client with many subscriptions would
  // hold up every other: they are given back a slice at a time by the dead-socket purge.
  m_server.ForgetClientTags(*this, !wait);
  ClearScreenMarks();
  m_expressions.DisarmAll(*this);
  if (!wait) return;
  std::uint32_t start = TickCount();
  while (!m_server.ReleaseIdleClient(*this)) {
    const std::uint32_t now = TickCount();
    if (TicksBetween(start, now) >= kTeardownWaitMs) break;
    SleepFor(kTeardownPollMs);
  }
  // A command that was still subscribing when the teardown began has finished now.
  m_server.ForgetClientTags(*this);
  ClearScreenMarks();
}

// The tags the client's screens showed are on no screen of it any more. The marks leave the
// map as they are cleared, so a second teardown cannot clear other screens' marks.
void CClientSocket::ClearScreenMarks() {
  CTagAddressMap& marks = m_tags.screenMarks;
  // The marks are copied under the lock and undone after it, so the calls below do not hold up
  // subscriptions.
  std::vector<std::pair<TagAddressKey, std::int32_t>> cleared;
  {
    std::lock_guard guard(m_tags.subscriptionLock);
    if (marks.GetCount() == 0) return;
    marks.ForEach([&](const TagAddressKey& key, std::int32_t count) { cleared.emplace_back(key, count); });
    marks.RemoveAll();
  }
  if (IsScreenClient()) PostScreenChanged();
  // One call per mark: a tag with count 3 gets three.
  for (const auto& [key, count] : cleared)
    for (std::int32_t i = 0; i < count; ++i) CVSetVarOnScreen(key, 0);
}

bool CClientSocket::IsDeadSocketFree() {
  std::lock_guard guard(m_jobLock);
  if (!m_flags[static_cast<int>(ClientFlag::Busy)]) return true;
  const std::uint32_t now = TickCount();
  // Teardown stamps without this lock, so its tick can be later than `now`: stamp 5000 and now
  // 4000 give 4294966296, above 0x80000000, which must not count as a long wait.
  const std::uint32_t since = TicksBetween(m_teardownTick.load(), now);
  // A tick in the future (more than half the counter away) is renewed first.
  if (since > 0x8000'0000u) m_teardownTick = NonZeroTick();
  if (since <= 0x8000'0000u && since > kDeadSocketTraceMs) {
    // The new stamp starts the wait afresh, so a stuck job is traced once per 300000 ms, not at
    // each call.
    m_teardownTick = NonZeroTick();
    CVTraceDebug(FormatWide(u"TCPSERVER: Dead Socket Error \\n Last Thread: 0x%X, Last Message: %s", m_lastThread,
                            ByteBufferToHex(m_lastCommand)));
  }
  return false;
}

}  // namespace zorvik
