// TCP sockets whose notifications reach the thread that owns them.
//
// Contract:
// - A socket belongs to the thread that created (or accepted, or attached) it. Its
//   notifications (OnAccept, OnConnect, OnReceive, OnSend, OnOutOfBandData, OnClose) run only
//   on that thread, when it pumps its window messages (window.h): each thread has one
//   level-triggered epoll reactor, polled without blocking at the start of every pump, which
//   posts one window message per notification; a pump therefore delivers at most one
//   notification, in order with the thread's other posted messages.
// - A notification kind is posted once and then waits for the call that re-enables it, so a
//   slow handler never floods the queue: Accept re-enables accept, Receive re-enables receive,
//   a Send that would block re-enables send; connect and close come once. A send notification
//   follows the connect (or the accept) once. AsyncSelect chooses the kinds (0: none); a
//   kind switched off posts nothing until switched on again.
// - A failed non-blocking connect reaches OnConnect with its error (read from SO_ERROR):
//   10061 for a closed port. A peer that resets reaches OnClose with 10054; an orderly close
//   with 0, once the bytes that came before it have been read. A socket whose reading its
//   owner drives (no FD_READ selected) hears of the close at once; what came before it stays
//   readable until the socket is closed, and PeerEnded tells the owner that no more will come.
// - Accept failing for too many open files writes one log line per burst (until an accept
//   succeeds) and leaves accept notifications off until the next Accept call: no busy loop
//   while the pending connection waits in the backlog.
// - Send and Receive never block and never raise SIGPIPE; they, the queue (QueueSend, Flush)
//   and the queries may be called from any thread while the socket is open; Close, Attach,
//   Detach and AsyncSelect only from the owner, once no other thread uses the socket.
// - Failures answer false or -1 and set the thread's last error (socket_errors.h); a call on
//   a closed socket fails with 10038.
// - Bytes queued with QueueSend leave with Flush in one send call; what the socket did not
//   take is written by the owner's reactor when the socket turns writable (send_queue.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/net/send_queue.h"

namespace zorvik {

// Notification kinds, as AsyncSelect takes them.
inline constexpr long FD_READ = 0x01;
inline constexpr long FD_WRITE = 0x02;
inline constexpr long FD_OOB = 0x04;
inline constexpr long FD_ACCEPT = 0x08;
inline constexpr long FD_CONNECT = 0x10;
inline constexpr long FD_CLOSE = 0x20;
inline constexpr long kAllSocketEvents = FD_READ | FD_WRITE | FD_OOB | FD_ACCEPT | FD_CONNECT | FD_CLOSE;

inline constexpr int kDefaultListenBacklog = 5;
// ShutDown directions.
inline constexpr int kShutReceives = 0;
inline constexpr int kShutSends = 1;
inline constexpr int kShutBoth = 2;

inline constexpr int kInvalidSocket = -1;

class SocketReactor;
struct SocketState;

class CAsyncSocket {
 public:
  CAsyncSocket();
  virtual ~CAsyncSocket();
  CAsyncSocket(const CAsyncSocket&) = delete;
  CAsyncSocket& operator=(const CAsyncSocket&) = delete;

  // A non-blocking TCP socket, bound to `port` (0: any) on `address` (empty: all
  // interfaces; else a dotted IPv4 address) when either is given.
  bool Create(std::uint16_t port = 0, long events = kAllSocketEvents, std::u16string_view address = {});
  bool Listen(int backlog = kDefaultListenBacklog);
  // Takes one waiting connection into `connected`, owned by the calling thread with every
  // notification kind selected.
  bool Accept(CAsyncSocket& connected);
  // Takes over an open socket handle.
  bool Attach(int handle, long events = kAllSocketEvents);
  // Gives the handle away: the socket no longer has one and posts nothing.
  int Detach();
  // `host` is a dotted IPv4 address or a name. Connecting takes time: false with 10035, and
  // OnConnect tells the outcome. An unknown name fails at once with 11001 and a log line.
  bool Connect(std::u16string_view host, std::uint16_t port);
  int Send(const void* data, int size, int flags = 0);
  int Receive(void* data, int size, int flags = 0);
  bool AsyncSelect(long events);
  // Dotted IPv4 address and port of the peer.
  bool GetPeerName(std::u16string& address, std::uint16_t& port) const;
  bool GetSockName(std::u16string& address, std::uint16_t& port) const;
  bool ShutDown(int how = kShutSends);
  bool SetKeepAlive(bool on);
  // FIONREAD: bytes that a Receive would take now.
  bool BytesReadable(unsigned long& bytes) const;
  // The outcome of a pending connect, taken here instead of through OnConnect: nullopt while
  // it is pending (or was already told); else 0 or the error (read from SO_ERROR: a refused
  // connect also turns writable), and no OnConnect follows for it.
  std::optional<int> TakeConnectOutcome();
  // True when a send would take at least one byte now.
  bool IsWritable() const;
  // True once the peer closed or reset the connection: nothing more arrives than what a
  // Receive can still take.
  bool PeerEnded() const;
  void Close();

  // Queues one frame whole (see send_queue.h); false when it does not fit or the socket is
  // closed.
  bool QueueSend(const void* data, std::size_t size);
  // Writes the queue; the bytes written, -1 (last error set) when the socket failed.
  long Flush();
  // Null while the socket is closed.
  SendQueue* Queue() const;
  void SetSendQueueBound(std::size_t bytes) { m_queueBound = bytes; }

  int Handle() const;
  bool IsOpen() const { return Handle() != kInvalidSocket; }

  virtual void OnAccept(int errorCode);
  virtual void OnConnect(int errorCode);
  virtual void OnReceive(int errorCode);
  virtual void OnSend(int errorCode);
  virtual void OnOutOfBandData(int errorCode);
  virtual void OnClose(int errorCode);

 private:
  friend class SocketReactor;
  bool Adopt(int handle, long events, bool connected);
  void Notify(long kind, int errorCode);

  std::shared_ptr<SocketState> m_state;
  std::size_t m_queueBound = kDefaultSendQueueBound;
};

// Dotted IPv4 text of an address in network order.
std::u16string Ipv4Text(std::uint32_t networkOrderAddress);

}  // namespace zorvik
