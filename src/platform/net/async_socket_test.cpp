/*
 * Checks CAsyncSocket, the errno table and the address lookup, using real TCP connections over
 * loopback. RecordingSocket turns each notification into a Note, and PumpUntil delivers them by
 * pumping the thread that created the sockets, so most tests act, pump until a condition holds,
 * then compare the recorded notes. LoopbackPair supplies an already connected client and server.
 * Checks that nothing arrives pump a fixed number of times instead, because there is no condition
 * to wait for.
 */
#include "platform/net/async_socket.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/net/local_addresses.h"
#include "platform/net/socket_errors.h"
#include "platform/win/clock.h"
#include "platform/win/window.h"
#include "testing/captured_log.h"
#include "testing/eventually.h"

namespace zorvik {
namespace {

// One recorded notification. The defaulted equality lets a test compare a whole vector of notes,
// which checks order, error codes and the absence of extra notifications in one step.
struct Note {
  long kind;
  int error;
  friend bool operator==(const Note&, const Note&) = default;
};

// Records every notification; `onNote` may act on it (accept, read) as a real owner would.
class RecordingSocket : public CAsyncSocket {
 public:
  std::vector<Note> notes;
  // May stay empty. It receives only the kind; a handler that needs the error finds it in the last
  // note, which is stored before the call.
  std::function<void(long kind)> onNote;

  // OnOutOfBandData has no override here, so an out-of-band notification would leave no note.
  void OnAccept(int error) override { Record(FD_ACCEPT, error); }
  void OnConnect(int error) override { Record(FD_CONNECT, error); }
  void OnReceive(int error) override { Record(FD_READ, error); }
  void OnSend(int error) override { Record(FD_WRITE, error); }
  void OnClose(int error) override { Record(FD_CLOSE, error); }

  bool Saw(long kind) const {
    for (const Note& note : notes) {
      if (note.kind == kind) return true;
    }
    return false;
  }
  // Each comparison adds 0 or 1, so the sum is the number of notes of that kind.
  std::size_t CountOf(long kind) const {
    std::size_t count = 0;
    for (const Note& note : notes) count += note.kind == kind;
    return count;
  }

 private:
  // The note goes in before the handler runs, so a handler that accepts, reads or quits the loop
  // already finds its own notification recorded.
  void Record(long kind, int error) {
    notes.push_back({kind, error});
    if (onNote) onNote(kind);
  }
};

// Pumps the calling thread one message at a time until `done`; false when it never came.
bool PumpUntil(const std::function<bool()>& done) {
  // The condition is tested before each pump and once more after the run, so pumping stops right
  // after the message that fulfilled it and later ones stay queued. The condition is therefore
  // called many times and must tolerate that.
  return test::Eventually([&] {
    // What waits, one message at a time (a bounded run of them), before a pause.
    for (int pumped = 0; pumped < 1000 && !done(); ++pumped)
      if (!PumpOneMessage()) break;
    return done();
  });
}

// Tests bind to port 0 so that the system picks a free port, and read the choice back here. A
// function that returns a value cannot use ASSERT_TRUE, so a failure is recorded and the port
// stays 0.
std::uint16_t PortOf(const CAsyncSocket& socket) {
  std::u16string address;
  std::uint16_t port = 0;
  EXPECT_TRUE(socket.GetSockName(address, port));
  return port;
}

// A listening socket on loopback with one client connected and accepted.
struct LoopbackPair {
  RecordingSocket listener;
  RecordingSocket client;
  RecordingSocket server;

  LoopbackPair() {
    EXPECT_TRUE(listener.Create(0, kAllSocketEvents, u"127.0.0.1"));
    EXPECT_TRUE(listener.Listen());
    // The handler captures this, so the pair must stay where it was built; the deleted copy
    // operations of its sockets ensure that. It is set before the client connects, and the accept
    // itself runs inside PumpUntil below.
    listener.onNote = [this](long kind) {
      if (kind == FD_ACCEPT) {
        EXPECT_TRUE(listener.Accept(server));
      }
    };
    EXPECT_TRUE(client.Create());
    // False with would-block is the normal start of a non-blocking connect, not a failure of the
    // setup.
    EXPECT_FALSE(client.Connect(u"127.0.0.1", PortOf(listener)));
    EXPECT_EQ(WSAGetLastError(), kSocketWouldBlock);
    // Accept and connect may be delivered in either order, so both are awaited. The send
    // notifications of the two ends may still be pending when the constructor returns; a test that
    // counts them has to wait for the first one itself.
    EXPECT_TRUE(PumpUntil([&] { return server.IsOpen() && client.Saw(FD_CONNECT); }));
  }
};

TEST(Socket, NotificationsArriveOnlyWhenTheOwnerPumpsOneAtATime) {
  RecordingSocket listener;
  ASSERT_TRUE(listener.Create(0, kAllSocketEvents, u"127.0.0.1"));
  ASSERT_TRUE(listener.Listen());
  RecordingSocket client;
  ASSERT_TRUE(client.Create());
  EXPECT_FALSE(client.Connect(u"127.0.0.1", PortOf(listener)));
  // Gives the loopback connection time to complete while nothing pumps, so the empty lists below
  // show that finished network events alone deliver nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(listener.notes.empty());
  EXPECT_TRUE(client.notes.empty());

  // A window message posted before the sockets were polled comes first.
  WindowClass::Register(u"SocketTestWindow");
  std::vector<std::u16string> order;
  auto window = Window::Create(u"SocketTestWindow", u"", [&](Window&, std::uint32_t message, std::uintptr_t, std::intptr_t) {
    if (message == WM_USER) order.push_back(u"window");
    return std::intptr_t{0};
  });
  ASSERT_TRUE(window);
  window->Post(WM_USER);
  // Setting the handlers only now loses nothing, because no message has been pumped since the
  // sockets were created.
  listener.onNote = [&](long) { order.push_back(u"accept"); };
  client.onNote = [&](long kind) { order.push_back(kind == FD_CONNECT ? u"connect" : u"write"); };

  // Holds the length of `order` at the previous check. Since PumpUntil checks around every single
  // pump, the length may grow by at most one between two checks, for example from 1 to 2 but not
  // from 1 to 3.
  std::size_t before = 0;
  ASSERT_TRUE(PumpUntil([&] {
    const std::size_t now = order.size();
    EXPECT_LE(now - before, 1u) << "one pump delivered more than one notification";
    before = now;
    return listener.Saw(FD_ACCEPT) && client.Saw(FD_WRITE);
  }));
  ASSERT_FALSE(order.empty());
  EXPECT_EQ(order.front(), u"window");
  // Comparing whole lists also proves that the listener got nothing but one accept and that the
  // client's send notification came after its connect.
  EXPECT_EQ(listener.notes, (std::vector<Note>{{FD_ACCEPT, 0}}));
  EXPECT_EQ(client.notes, (std::vector<Note>{{FD_CONNECT, 0}, {FD_WRITE, 0}}));

  // Accept was not called: the waiting connection posts nothing more.
  for (int i = 0; i < 20; ++i) PumpOneMessage();
  EXPECT_EQ(listener.CountOf(FD_ACCEPT), 1u);
  // Handed to another object, the listener goes on notifying.
  RecordingSocket moved;
  // Detach gives up the handle and Attach makes `moved` its owner, so the descriptor stays open
  // throughout and the connection waiting in its backlog survives.
  ASSERT_TRUE(moved.Attach(listener.Detach()));
  RecordingSocket second;
  ASSERT_TRUE(second.Create());
  second.Connect(u"127.0.0.1", PortOf(moved));
  ASSERT_TRUE(PumpUntil([&] { return moved.Saw(FD_ACCEPT); }));
  RecordingSocket accepted;
  // The backlog is served in order of arrival, so this takes the connection of `client`, not that
  // of `second`. The peer port compared below tells the two apart.
  ASSERT_TRUE(moved.Accept(accepted));
  std::u16string peer;
  std::uint16_t peerPort = 0;
  ASSERT_TRUE(accepted.GetPeerName(peer, peerPort));
  EXPECT_EQ(peer, u"127.0.0.1");
  EXPECT_EQ(peerPort, PortOf(client));
  window->Destroy();
  WindowClass::Unregister(u"SocketTestWindow");
}

TEST(Socket, ReceiveIsPostedOnceUntilTheOwnerReads) {
  LoopbackPair pair;
  ASSERT_EQ(pair.client.Send("abc", 3), 3);
  ASSERT_TRUE(PumpUntil([&] { return pair.server.Saw(FD_READ); }));
  unsigned long waiting = 0;
  ASSERT_TRUE(pair.server.BytesReadable(waiting));
  EXPECT_EQ(waiting, 3u);
  // More data arrives while the first notification is still unanswered by a Receive, so the count
  // has to stay at 1.
  ASSERT_EQ(pair.client.Send("de", 2), 2);
  for (int i = 0; i < 20; ++i) PumpOneMessage();
  EXPECT_EQ(pair.server.CountOf(FD_READ), 1u);
  char bytes[2];
  // Takes 2 of the 5 waiting bytes. The call re-enables the notification and 3 bytes are left, so
  // a second one follows without any new data from the client.
  ASSERT_EQ(pair.server.Receive(bytes, 2), 2);
  ASSERT_TRUE(PumpUntil([&] { return pair.server.CountOf(FD_READ) == 2; }));
}

// Each case sits in its own block, so its sockets are gone before the next case opens new ones.
TEST(Socket, CloseResetAndRefusedConnectCarryTheirCodes) {
  {
    LoopbackPair pair;  // orderly: the bytes before the close are read first
    ASSERT_EQ(pair.client.Send("x", 1), 1);
    pair.client.Close();
    pair.server.onNote = [&](long kind) {
      char byte;
      if (kind == FD_READ) {
        // Reading the byte is what lets the close through: the orderly close is reported only
        // after the bytes before it have been taken.
        EXPECT_EQ(pair.server.Receive(&byte, 1), 1);
      }
    };
    ASSERT_TRUE(PumpUntil([&] { return pair.server.Saw(FD_CLOSE); }));
    EXPECT_EQ(pair.server.notes.back(), (Note{FD_CLOSE, 0}));
    EXPECT_TRUE(pair.server.Saw(FD_READ));
  }
  {
    LoopbackPair pair;  // reset
    // Lingering switched on with a timeout of 0 seconds makes close abort the connection with a
    // reset instead of ending it in order.
    const linger abort{1, 0};
    ASSERT_EQ(::setsockopt(pair.client.Handle(), SOL_SOCKET, SO_LINGER, &abort, sizeof(abort)), 0);
    pair.client.Close();
    ASSERT_TRUE(PumpUntil([&] { return pair.server.Saw(FD_CLOSE); }));
    EXPECT_EQ(pair.server.notes.back(), (Note{FD_CLOSE, kSocketConnectionReset}));
    char byte;
    EXPECT_EQ(pair.server.Receive(&byte, 1), -1);
  }
  {
    // Binding to port 0 yields a port that was free a moment ago. It is never listened on, and
    // after Close a connect to it is refused.
    RecordingSocket probe;  // a port that nobody listens on any more
    ASSERT_TRUE(probe.Create(0, kAllSocketEvents, u"127.0.0.1"));
    const std::uint16_t closedPort = PortOf(probe);
    probe.Close();
    RecordingSocket client;
    ASSERT_TRUE(client.Create());
    EXPECT_FALSE(client.Connect(u"127.0.0.1", closedPort));
    ASSERT_TRUE(PumpUntil([&] { return client.Saw(FD_CONNECT); }));
    // The list holds the connect alone: a refused connect is not followed by a send notification.
    EXPECT_EQ(client.notes, (std::vector<Note>{{FD_CONNECT, kSocketConnectionRefused}}));
  }
}

TEST(Socket, AsyncSelectNarrowsTheNotifications) {
  LoopbackPair pair;
  ASSERT_TRUE(pair.server.AsyncSelect(0));
  // Drops what the connection setup recorded, so that the list shows only what comes after the
  // switch-off.
  pair.server.notes.clear();
  EXPECT_FALSE(pair.server.PeerEnded());
  ASSERT_EQ(pair.client.Send("abc", 3), 3);
  pair.client.Close();
  // Fifty rounds with a pause of 1 ms each leave the data and the close at least 50 ms to produce
  // a notification that should not come.
  for (int i = 0; i < 50; ++i) {
    PumpOneMessage();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(pair.server.notes.empty());
  // The close happened while its kind was off. Selecting it now still reports it, and does so
  // although 3 bytes are unread, because FD_READ is not selected.
  ASSERT_TRUE(pair.server.AsyncSelect(FD_CLOSE));  // no read: the server reads when it wants
  ASSERT_TRUE(PumpUntil([&] { return pair.server.Saw(FD_CLOSE); }));
  EXPECT_EQ(pair.server.notes, (std::vector<Note>{{FD_CLOSE, 0}}));
  // The owner reads what came before the close when it wants, and knows nothing more comes.
  EXPECT_TRUE(pair.server.PeerEnded());
  // Zeroed and one byte longer than the data, so the 3 received bytes end in a terminator for the
  // string comparison. The next Receive answers 0, which marks the end of the stream.
  char bytes[4] = {};
  EXPECT_EQ(pair.server.Receive(bytes, 4), 3);
  EXPECT_STREQ(bytes, "abc");
  EXPECT_EQ(pair.server.Receive(bytes, 4), 0);
  EXPECT_TRUE(pair.server.PeerEnded());
}

TEST(Socket, AFullSocketGivesWouldBlockThenASendNotification) {
  LoopbackPair pair;
  // Uses up the send notification that follows the accept, so a count of 2 further down can only
  // come from the send that would block.
  ASSERT_TRUE(PumpUntil([&] { return pair.server.Saw(FD_WRITE); }));
  const std::vector<char> chunk(65536, 'z');
  int sent = 0;
  // The client reads nothing meanwhile, so the buffers on both sides fill until a send answers -1.
  while ((sent = pair.server.Send(chunk.data(), static_cast<int>(chunk.size()))) > 0) {
  }
  EXPECT_EQ(sent, -1);
  EXPECT_EQ(WSAGetLastError(), kSocketWouldBlock);
  EXPECT_FALSE(pair.server.IsWritable());
  std::vector<char> sink(1 << 20);
  // Empties the client's side until a Receive finds nothing, which makes room for the server's
  // socket to turn writable again.
  while (pair.client.Receive(sink.data(), static_cast<int>(sink.size())) > 0) {
  }
  ASSERT_TRUE(PumpUntil([&] { return pair.server.CountOf(FD_WRITE) == 2; }));
  EXPECT_TRUE(pair.server.IsWritable());
}

TEST(Socket, BadInputFailsClearly) {
  test::CapturedLog log;
  CAsyncSocket closed;
  EXPECT_EQ(closed.Send("x", 1), -1);
  EXPECT_EQ(WSAGetLastError(), kSocketNotSocket);
  EXPECT_EQ(closed.Receive(nullptr, 0), -1);
  EXPECT_FALSE(closed.QueueSend("x", 1));

  CAsyncSocket named;
  ASSERT_TRUE(named.Create());
  // The top-level name `invalid` is reserved and never resolves, so the lookup fails on any
  // network.
  EXPECT_FALSE(named.Connect(u"no-such-host.invalid", 1234));
  EXPECT_EQ(WSAGetLastError(), kSocketHostNotFound);
  EXPECT_TRUE(log.Contains(u"cannot resolve the host name 'no-such-host.invalid'"));

  CAsyncSocket badBind;
  // 300 does not fit in one part of an IPv4 address, whose limit is 255, so the text is rejected.
  EXPECT_FALSE(badBind.Create(0, kAllSocketEvents, u"300.1.2.3"));
  EXPECT_EQ(WSAGetLastError(), kSocketInvalidArgument);

  // A peer that has gone: an error code, never a signal that ends the process.
  LoopbackPair pair;
  const linger abort{1, 0};
  ASSERT_EQ(::setsockopt(pair.client.Handle(), SOL_SOCKET, SO_LINGER, &abort, sizeof(abort)), 0);
  pair.client.Close();
  ASSERT_TRUE(PumpUntil([&] { return pair.server.Saw(FD_CLOSE); }));
  int result = 0;
  // Stops at the first failing send and tries three times at most, so an earlier send that still
  // succeeds does not fail the test. Either error code below is accepted.
  for (int i = 0; i < 3 && result >= 0; ++i) result = pair.server.Send("y", 1);
  EXPECT_EQ(result, -1);
  EXPECT_TRUE(WSAGetLastError() == kSocketConnectionReset || WSAGetLastError() == kSocketNotConnected);
}

TEST(Socket, AcceptOutOfDescriptorsLogsOncePerBurstAndDoesNotSpin) {
  test::CapturedLog log;
  RecordingSocket listener;
  ASSERT_TRUE(listener.Create(0, kAllSocketEvents, u"127.0.0.1"));
  ASSERT_TRUE(listener.Listen());
  RecordingSocket client;
  ASSERT_TRUE(client.Create());
  // Connects while descriptors are still free; the finished connection then waits in the backlog,
  // where it needs no descriptor of this process until it is accepted.
  client.Connect(u"127.0.0.1", PortOf(listener));

  // The sanitizers' first check of an object's type opens a pipe, which fails without free
  // descriptors: let them check these types while descriptors are still free.
  {
    RecordingSocket warm;
    CAsyncSocket& base = warm;
    EXPECT_FALSE(base.IsOpen());
    EXPECT_FALSE(warm.Saw(FD_ACCEPT));
    base.OnAccept(0);
  }

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // dup returns the lowest free descriptor number. If that is 12, then 0 to 11 are in use, and a
  // limit of 12 permits no number above 11, so every new descriptor fails while the open ones go
  // on working.
  const int lowestFree = ::dup(0);
  ASSERT_GE(lowestFree, 0);
  ::close(lowestFree);
  // Only the soft limit changes. The hard limit keeps its value, so the process may raise the soft
  // one again afterwards.
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowestFree);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  RecordingSocket accepted;
  int failures = 0;
  listener.onNote = [&](long kind) {
    if (kind == FD_ACCEPT && !listener.Accept(accepted)) {
      EXPECT_EQ(WSAGetLastError(), kSocketTooManyOpen);
      ++failures;
    }
  };
  // The result is kept rather than asserted here, because an early return would leave the tight
  // limit in force for the tests that follow.
  const bool notified = PumpUntil([&] { return listener.Saw(FD_ACCEPT); });
  for (int i = 0; i < 50; ++i) PumpOneMessage();
  EXPECT_FALSE(listener.Accept(accepted));  // the once-a-second retry of the server
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(notified);
  EXPECT_EQ(listener.CountOf(FD_ACCEPT), 1u);
  // Counts only the failure inside the handler; the direct Accept call after the pumping failed
  // too. The single log line therefore covers two failures of one burst.
  EXPECT_EQ(failures, 1);
  std::size_t lines = 0;
  for (const auto& line : log.Lines()) lines += line.find(u"too many open files") != std::u16string::npos;
  EXPECT_EQ(lines, 1u);
  // With the limit restored, the same connection is still in the backlog and can be taken.
  ASSERT_TRUE(listener.Accept(accepted));
  EXPECT_TRUE(accepted.IsOpen());
}

TEST(Socket, ShutDownAndKeepAlive) {
  LoopbackPair pair;
  ASSERT_TRUE(pair.server.SetKeepAlive(true));
  int keepAlive = 0;
  socklen_t length = sizeof(keepAlive);
  ASSERT_EQ(::getsockopt(pair.server.Handle(), SOL_SOCKET, SO_KEEPALIVE, &keepAlive, &length), 0);
  EXPECT_EQ(keepAlive, 1);
  // Ends only the client's sending direction. The server sees that as an orderly close with code
  // 0, although the client can still receive.
  ASSERT_TRUE(pair.client.ShutDown(kShutSends));
  ASSERT_TRUE(PumpUntil([&] { return pair.server.Saw(FD_CLOSE); }));
  EXPECT_EQ(pair.server.notes.back(), (Note{FD_CLOSE, 0}));
  // Half closed: the other direction still carries bytes.
  ASSERT_EQ(pair.server.Send("late", 4), 4);
  char bytes[8];
  // Asks for the byte count repeatedly, because the 4 bytes need a moment to cross and may not be
  // there at the first query.
  ASSERT_TRUE(PumpUntil([&] {
    unsigned long waiting = 0;
    return pair.client.BytesReadable(waiting) && waiting == 4;
  }));
  EXPECT_EQ(pair.client.Receive(bytes, 8), 4);
}

TEST(SocketConcurrency, AnOwnerWaitingInItsMessageLoopGetsItsNotifications) {
  // Also serves as the ready signal: it turns nonzero only once the listener is listening, and the
  // main thread does not connect before that.
  std::atomic<std::uint16_t> port{0};
  std::atomic<bool> accepted{false};
  // All sockets of this thread are created, notified and destroyed on it, as their ownership
  // demands. RunMessageLoop does the pumping, so the accept must reach a loop that the test does
  // not drive.
  std::thread owner([&] {
    RecordingSocket listener;
    ASSERT_TRUE(listener.Create(0, kAllSocketEvents, u"127.0.0.1"));
    ASSERT_TRUE(listener.Listen());
    RecordingSocket server;
    listener.onNote = [&](long kind) {
      if (kind == FD_ACCEPT && listener.Accept(server)) {
        accepted = true;
        // Ends RunMessageLoop with the code 0 that is checked below; without it the thread would
        // not finish and join would wait forever.
        PostQuit(0);
      }
    };
    port = PortOf(listener);
    EXPECT_EQ(RunMessageLoop(), 0);
  });
  while (port == 0) std::this_thread::yield();
  CAsyncSocket client;
  ASSERT_TRUE(client.Create());
  client.Connect(u"127.0.0.1", port);
  owner.join();
  EXPECT_TRUE(accepted);
}

TEST(Socket, ErrnoTableAndLocalAddresses) {
  // The last row stands for errors without an entry of their own: EDOM has nothing to do with
  // sockets and gets the general failure code.
  const std::pair<int, int> cases[] = {
      {EAGAIN, kSocketWouldBlock},         {EINPROGRESS, kSocketWouldBlock},
      {ECONNRESET, kSocketConnectionReset}, {EPIPE, kSocketConnectionReset},
      {ECONNREFUSED, kSocketConnectionRefused}, {EACCES, kSocketAccessDenied},
      {EMFILE, kSocketTooManyOpen},        {ETIMEDOUT, kSocketTimedOut},
      {EDOM, kSocketSysCallFailure},
  };
  for (const auto& [error, code] : cases) EXPECT_EQ(SocketErrorFromErrno(error), code) << error;

  const auto system = EthernetIpv4Addresses();
  ASSERT_TRUE(system.has_value());
  for (const auto& address : *system) EXPECT_NE(address, u"127.0.0.1");
  {
    // The replacements nest: `failing` covers `fixed`, and leaving the block removes them in
    // reverse order, so the system's own list answers again at the end.
    ScopedLocalAddresses fixed([] { return std::optional<std::vector<std::u16string>>({u"10.1.2.3"}); });
    EXPECT_EQ(EthernetIpv4Addresses(), (std::optional<std::vector<std::u16string>>({u"10.1.2.3"})));
    ScopedLocalAddresses failing([] { return std::optional<std::vector<std::u16string>>(); });
    EXPECT_FALSE(EthernetIpv4Addresses().has_value());
  }
  EXPECT_EQ(EthernetIpv4Addresses(), system);
}

}  // namespace
}  // namespace zorvik
