// One connected client of the TCP server: its socket, its wire, its greeting and negotiation,
// and the queueing of its other frames for the worker pool.
//
// Contract:
// - Reading, the greeting, the negotiation commands and '7', and the close and send
//   notifications run on the server task's thread. The socket gets no read notification: the
//   server reads it through ResumeReading on its own cycle.
// - Each read takes at most the free part of an 8192-byte buffer; bytes behind a completed
//   frame stay in it for the next frame. Reading pauses once MaxReceivedMessageProcessing
//   frames wait in the client's receive job, and the rest stays in the socket.
// - OnClose may run on any thread (a worker whose send failed). It only marks the client and
//   lists it for closing; the task thread retires it and forgets its updates. A client whose
//   peer ended the connection is retired only once every whole frame it sent before its end
//   was read and run (HandlesArrivedFrames): a peer's close never loses a command that
//   arrived, whichever path noticed the close first.
// - A web client, a TCP client or a thin-client viewer that is not local, with protocol 2 or
//   more, that sent nothing for more than KeepAliveTimeServer ms is closed with 10054 at its
//   next read. Viewer clients, RPC clients, local thin-client viewers and protocol-1 clients
//   are never closed for silence.
// - A frame longer than [TCP] MaxFrameSize closes the connection with 10040.
// - The job lock guards the six flags; the last command and the last thread are written by
//   the worker that runs a command and read by the dead-socket trace under the same lock.
// - Commands run one at a time per client (ProcessCommand, command_dispatcher.cpp): the
//   immediate ones on the task thread, the others in the client's receive job. What only
//   commands and jobs use (the wide-text buffer, the remote-function text, the cached
//   environment flags and bias) is therefore the running job's without a lock; the waiting
//   job slots are the server lock's.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "platform/net/async_socket.h"
#include "platform/win/clock.h"
#include "tcp/client_kind.h"
#include "tcp/client_remote_state.h"
#include "tcp/client_text_trace.h"
#include "tcp/client_tag_state.h"
#include "tcp/expression_commands.h"
#include "tcp/tcp_services.h"
#include "tcp/tcp_trace.h"
#include "tcp/server_jobs.h"
#include "tcp/wire_connection.h"
#include "util/byte_buffer.h"
#include "util/client_memory.h"

namespace zorvik {

class CTCPServerTask;

inline constexpr std::size_t kReceiveBufferSize = 8192;
// A tick count for stamps where 0 means "never".
inline std::uint32_t NonZeroTick() {
  const std::uint32_t now = TickCount();
  return now == 0 ? 1 : now;
}
inline constexpr std::uint32_t kTeardownWaitMs = 60000;
inline constexpr std::uint32_t kTeardownPollMs = 20;
inline constexpr std::uint32_t kDeadSocketTraceMs = 300000;
inline constexpr int kFrameTooLong = 10040;
inline constexpr std::size_t kMaxPeerLabel = 255;

enum class ClientFlag { Closing, Busy, TagUpdateJob, TagsAdded, Disconnect, CloseNotified, Count };

class CClientSocket : public CAsyncSocket {
 public:
  explicit CClientSocket(CTCPServerTask& server);
  ~CClientSocket() override;

  // The addresses the platform reported at accept.
  void SetPlatformAddress(std::u16string address);

  // One read: the length of a completed frame (complete set), the bytes fed, 0, or -1 (the
  // close notification ran).
  int ReceiveFrame(bool& complete);
  void OnReceive(int errorCode) override;
  void OnClose(int errorCode) override;
  void OnSend(int errorCode) override;
  // Reads on when fewer than MaxReceivedMessageProcessing frames wait; the frames waiting then.
  int ResumeReading();
  // Task thread, for a client whose close notification ran: true while its peer has ended
  // and frames it sent before are still unread, queued or running. Not for a refused or
  // disconnected client, nor while the peer is still there (the server closes it at once).
  bool HandlesArrivedFrames();
  // Task thread: from the accept until its first frame that is neither the greeting nor a
  // negotiation command, while it is neither refused nor closed: its frames are read as they
  // come, not once a cycle.
  bool InAdmission() const;

  // Retiring: counts lowered, the closing flag set, with `wait` until no job runs (60000 ms)
  // and the waiting ones are released (CTCPServerTask::ReleaseIdleClient).
  void Teardown(bool wait);
  // True when no job runs; a dead socket whose job never ends is traced every 300000 ms. Only
  // the server lock keeps the answer true (a waiting job may be handed to a worker otherwise).
  bool IsDeadSocketFree();

  bool ReadLockedFlag(ClientFlag flag) const;
  void SetLockedFlag(ClientFlag flag, bool value);
  // Dispatch: when no job of the client runs, it is busy from now on with a job of that kind.
  bool MarkBusyFor(JobKind kind);
  // True while a job of that kind runs for the client.
  bool RunsJob(JobKind kind) const;
  // The command a worker is about to run, for the dead-socket trace.
  void RecordCommand(std::span<const std::uint8_t> frame, std::uint32_t threadId);

  // Dispatches one frame through the command table (command_dispatcher.cpp). The frame's
  // cursor is at its end; handlers get it rewound.
  void ProcessCommand(CByteBuffer& frame, std::uint16_t counter);
  // The wide-text buffer holds a copy of the bytes with four zero bytes behind; false when it
  // cannot grow that far (it holds at most a frame of [TCP] MaxFrameSize and the zeros).
  bool LoadWideText(std::span<const std::uint8_t> bytes);
  const CByteBuffer& WideText() const { return m_wideText; }

  // The periodic job's sends: 'Y' to a local thin-client viewer when the log or event-logging
  // state changed, '9' when the time-zone bias changed.
  void SendEnvironmentFlags();
  void SendTimeZoneBiasIfChanged();

  // The client's waiting job of that kind in the server's pending list, or null (server
  // lock). The slot is the list's own index: the list sets and clears it.
  CServerJob*& FindJob(JobKind kind) { return m_waitingJobs[static_cast<int>(kind)]; }

  // The main window has the drivers and the OPC clients read again which tags screens show.
  void PostScreenChanged() const;

  // The command services' own lock over what they keep per client (client_remote_state.h).
  std::recursive_mutex& SecondLock() const { return m_secondLock; }
  // Second lock: the remote services' lists of the client; replacing deletes the old ones.
  ClientRemoteState* RemoteState() const { return m_remoteState.get(); }
  void SetRemoteState(std::unique_ptr<ClientRemoteState> state);
  // Second lock: the database cursors the client keeps open; deleted with the client.
  ClientServiceObjects* DatabaseObjects() const { return m_databaseObjects.get(); }
  void SetDatabaseObjects(std::unique_ptr<ClientServiceObjects> objects);
  // Second lock: the grid requests and trend sources of the client; created on first use.
  ClientServiceObjects* DataObjects() const { return m_dataObjects.get(); }
  void SetDataObjects(std::unique_ptr<ClientServiceObjects> objects);
  // Second lock: what the client's remote calls registered (tasks, alarm watchers); created on
  // first use, ended with the client.
  ClientServiceObjects* CallObjects() const { return m_callObjects.get(); }
  void SetCallObjects(std::unique_ptr<ClientServiceObjects> objects);
  // Set once the client asked for its alarm lists; only then are its lists flagged.
  bool AlarmFlag() const { return m_alarmFlag.load(); }
  void SetAlarmFlag(bool on) { m_alarmFlag = on; }

  CTCPServerTask& Server() const { return m_server; }
  ClientTagState& Tags() { return m_tags; }
  ClientExpressions& Expressions() { return m_expressions; }
  ClientKind Kind() const { return m_kind; }
  bool IsScreenClient() const { return zorvik::IsScreenClient(m_kind); }
  bool IsLocal() const { return m_local; }
  bool IsRefused() const { return m_refused; }
  // The peer address is a label: the greeting or the client's remote function 17 may set it,
  // on another thread than the traces that read it. It is cut at kMaxPeerLabel characters and
  // its control characters become '?', as it goes into every line about the client.
  std::u16string PeerAddress() const;
  void SetPeerAddress(std::u16string address);
  const std::u16string& PlatformAddress() const { return m_platformAddress; }
  // True when the server's allow-list is enabled and holds the platform address.
  bool PlatformAddressAllowListed() const;
  const std::u16string& Identity() const { return m_identity; }
  const std::u16string& UserName() const { return m_userName; }
  void SetUserName(std::u16string name) { m_userName = std::move(name); }
  const std::u16string& RemoteFunctionText() const { return m_remoteFunctionText; }
  // The running command's: its remote-function text, which the function table reads and then
  // reuses for the reply.
  std::u16string& RemoteFunctionText() { return m_remoteFunctionText; }
  // A log line that carries the client's own text (client_text_trace.h).
  void TraceClientText(std::u16string_view text) const { m_textTrace.Write(text, PeerAddress()); }
  // A TCP trace (category 8) that carries what the client sent: through the same limiter.
  template <typename... Args>
  void TraceTcp(std::u16string_view format, const Args&... args) const {
    if (TcpTraceOn()) TraceClientText(FormatWide(format, args...));
  }
  const ClientTextTrace& TextTrace() const { return m_textTrace; }
  ClientTextTrace& TextTrace() { return m_textTrace; }
  std::uint16_t Slot() const { return m_slot; }
  // Never reused, unlike the slot: the mark of the client's commands and jobs (client_scope.h).
  std::uint64_t ClientId() const { return m_clientId; }
  // What the server keeps for the client, under its bounds (util/client_memory.h).
  ClientMemory& Memory() const { return *m_memory; }
  int ClientVersion() const { return m_clientVersion; }
  std::uint32_t ConnectTick() const { return m_connectTick; }
  std::uint32_t LastReceiveTick() const { return m_lastReceiveTick; }
  std::uint32_t TeardownTick() const { return m_teardownTick.load(); }
  WireConnection& Wire() { return m_wire; }

 private:
  void HandleFrame(std::span<const std::uint8_t> frame, std::uint16_t counter, bool& pause);
  void ProcessGreeting(std::span<const std::uint8_t> frame);
  void DispatchAtOnce(std::span<const std::uint8_t> frame, std::uint16_t counter);
  bool SilenceCloses() const;
  void ClearScreenMarks();
  void ReplaceServiceObjects(std::unique_ptr<ClientServiceObjects>& slot, std::unique_ptr<ClientServiceObjects> objects);
  // The command table's parts (command_dispatcher.cpp).
  bool IsClosing() const { return ReadLockedFlag(ClientFlag::Closing); }
  bool BinaryControlMet() const;
  void RunService(TcpService service, CByteBuffer& frame, std::uint16_t counter);
  void RunTextService(TcpService service, CByteBuffer& frame);
  void RunForEachName(TcpService service, CByteBuffer& frame);
  void RunCommand(std::uint8_t command, CByteBuffer& frame, std::uint16_t counter);
  // The payload as text: in place, or copied into the wide-text buffer in wide mode; false
  // when the copy cannot be made.
  bool CommandText(CByteBuffer& frame, std::span<const std::uint8_t>& text);
  const TcpServiceTable& Services() const;

  CTCPServerTask& m_server;
  mutable std::recursive_mutex m_secondLock;
  ClientTagState m_tags;
  ClientExpressions m_expressions;
  WireConnection m_wire;
  CByteBuffer m_lastCommand;  // job lock
  std::atomic<std::uint32_t> m_teardownTick{0};
  std::uint32_t m_lastThread = 0;  // job lock
  std::u16string m_traceLabel;
  std::size_t m_pendingBytes = 0;
  int m_peerGoneError = 0;  // task thread: the peer closed; set once its last bytes are read
  int m_clientVersion = 0;
  std::uint32_t m_lastReceiveTick = 0;
  mutable std::mutex m_labelLock;
  std::u16string m_peerAddress;  // label lock
  std::u16string m_platformAddress;
  std::u16string m_identity;
  std::uint8_t m_receiveBuffer[kReceiveBufferSize];
  std::uint16_t m_slot = 0;
  const std::uint64_t m_clientId;
  const std::shared_ptr<ClientMemory> m_memory;
  ClientKind m_kind = ClientKind::Tcp;
  std::uint32_t m_connectTick = 0;
  bool m_refused = false;
  bool m_local = false;
  bool m_admitted = false;  // task thread: a command frame came after the negotiation
  std::u16string m_userName;
  std::u16string m_remoteFunctionText;
  std::u16string m_nameScratch;
  CByteBuffer m_wideText;
  CByteBuffer m_atOnceFrame;  // task thread
  int m_logState = -1;
  int m_eventLoggingState = -1;
  std::int32_t m_timeZoneBias = 0;
  std::array<CServerJob*, kJobKindSlots> m_waitingJobs{};
  std::unique_ptr<ClientRemoteState> m_remoteState;  // second lock
  std::unique_ptr<ClientServiceObjects> m_databaseObjects;  // second lock
  std::unique_ptr<ClientServiceObjects> m_dataObjects;  // second lock
  std::unique_ptr<ClientServiceObjects> m_callObjects;  // second lock
  std::atomic<bool> m_alarmFlag{false};
  mutable ClientTextTrace m_textTrace;
  mutable std::mutex m_jobLock;
  bool m_flags[static_cast<int>(ClientFlag::Count)] = {};
  // Job lock: the kind of the job the busy flag is for, 0 when not known (or none runs).
  int m_runningKind = 0;
};

}  // namespace zorvik
