/*
 * Drives WireConnection over a connected pair of local stream sockets: the tests send through the
 * connection and check what arrives at the other end. Greeting answers, the version answer and the
 * incompatible reply are compared with expected bytes, and one test covers a refused frame and a
 * closed socket. The last test lets four threads send at once while a fifth reads, and checks that
 * frames arrive whole and in counter order. Fixed start counters make the expected numbers
 * predictable.
 */
#include "tcp/wire_connection.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/async_socket.h"
#include "tcp/greeting_process.h"
#include "testing/captured_log.h"
#include "testing/test_files.h"

namespace zorvik {
namespace {

using test::Bytes;

// A connected pair: `socket` owned by the test thread (no notifications), `peer` a plain
// descriptor read with a generous time-out.
struct SocketPair {
  CAsyncSocket socket;
  int peer = -1;

  SocketPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    EXPECT_TRUE(socket.Attach(fds[0], 0));
    peer = fds[1];
    // Thirty seconds: a missing byte ends in a short read and a failed comparison, not in a
    // hanging test.
    timeval timeout{30, 0};
    ::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  // Closes the peer end only; the other descriptor was handed to `socket` by Attach.
  ~SocketPair() { ::close(peer); }

  Bytes Read(std::size_t count) {
    Bytes bytes(count);
    std::size_t got = 0;
    // A stream may deliver the bytes in pieces, so the loop collects them until `count` is
    // reached. The end of the stream, an error or the time-out returns what came so far.
    while (got < count) {
      const ssize_t n = ::recv(peer, bytes.data() + got, count - got, 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    return bytes;
  }
  // What has arrived, at least one byte (empty at the time-out or the end).
  Bytes ReadSome() {
    Bytes bytes(4096);
    const ssize_t n = ::recv(peer, bytes.data(), bytes.size(), 0);
    bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return bytes;
  }
};

// STX, five one-character fields with DLE (0x10) between them, and ETX.
Bytes TcpGreeting() { return {0x02, '1', 0x10, '1', 0x10, '8', 0x10, '1', 0x10, '1', 0x03}; }

GreetingChecks RemoteChecks(bool listAllows) {
  GreetingChecks checks;
  checks.platformAddress = u"10.0.0.9";
  checks.isLocal = [](std::u16string_view) { return false; };
  // Captured by value, because the function is called after RemoteChecks has returned and its
  // parameter is gone.
  checks.isAllowed = [listAllows](std::u16string_view) { return listAllows; };
  return checks;
}

// A view without a copy or a terminating zero; the callers pass literals, which outlive it.
std::span<const std::uint8_t> Text(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(WireConnectionTest, GreetingAnswersLeaveUnframed) {
  SocketPair pair;
  WireConnection wire(pair.socket, TcpWireSettings{}, 100);
  ClientCounts counts;
  const Bytes frame = TcpGreeting();
  GreetingOutcome outcome = ProcessGreeting(wire, frame, RemoteChecks(true), counts, TcpWireSettings{});
  EXPECT_EQ(outcome.decision.action, GreetingAction::Answer);
  EXPECT_FALSE(outcome.answerFailed);
  EXPECT_FALSE(wire.Modes().keepDelimiters);
  EXPECT_EQ(pair.Read(13), (Bytes{0x02, '1', 0x10, '1', 0x10, '2', 0x10, '2', 0x10, '0', 0x10, '0', 0x03}));

  // The same connection is greeted again, this time with '2' as the first field and a list that
  // refuses. Its answer is ten bytes long where the accepted one had thirteen.
  const Bytes web = {0x02, '2', 0x10, '1', 0x10, '8', 0x10, '1', 0x10, '1', 0x03};
  outcome = ProcessGreeting(wire, web, RemoteChecks(false), counts, TcpWireSettings{});
  EXPECT_EQ(outcome.decision.action, GreetingAction::Refuse);
  EXPECT_EQ(pair.Read(10), (Bytes{0x02, '1', '3', '1', '0', '7', '3', 0x10, '1', 0x03}));
  EXPECT_EQ(wire.SendCounter(), 100);  // unframed answers take no counter
}

TEST(WireConnectionTest, NegotiatedVersionAnswerIsAScrambledProtocol3Frame) {
  SocketPair pair;
  TcpWireSettings settings;
  settings.enableBinaryControl = 1;
  // The highest start value makes the first frame wrap the counter, which the last check of this
  // test reads as 0.
  WireConnection wire(pair.socket, settings, 0xFFFF);
  wire.ClearKeepDelimiters();
  int version = 0;
  // 'P' and '*' come before 'V' because the version answer is framed in the modes in force when it
  // is sent.
  EXPECT_FALSE(wire.Negotiate('P', Text("3"), ClientKind::Tcp, version, u"peer").closeError);
  EXPECT_FALSE(wire.Negotiate('*', {}, ClientKind::Tcp, version, u"peer").closeError);
  const NegotiationResult result = wire.Negotiate('V', Text("25"), ClientKind::Tcp, version, u"peer");
  EXPECT_EQ(result.reply, NegotiationResult::Reply::VersionAnswer);
  EXPECT_EQ(version, 25);

  const Bytes frame = pair.Read(24);  // body 2 + 1 + 2 padded to 16
  ASSERT_EQ(frame.size(), 24u);
  // 16 is the padded body length, low byte first, and 11 is the padding: 16 less the 5 bytes of
  // the body. The scrambled rest is left to the reader below, which gets the connection's own
  // modes.
  EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 7), (Bytes{0x02, '0', 16, 0, 0, 0, 11}));
  FrameReader reader(1024);
  const auto read = reader.Feed(frame, wire.Modes());
  EXPECT_EQ(read.status, FrameStatus::Complete);
  const auto bytes = reader.FrameBytes();
  EXPECT_EQ(Bytes(bytes.begin(), bytes.end()), (Bytes{'V', '2', '5'}));
  EXPECT_EQ(reader.ReceivedCounter(), 0);  // the start value 65535, plus one
}

TEST(WireConnectionTest, OldScreenClientGetsIncompatible) {
  SocketPair pair;
  WireConnection wire(pair.socket, TcpWireSettings{}, 0);
  int version = 0;
  const NegotiationResult result = wire.Negotiate('V', Text("13"), ClientKind::Web, version, u"peer");
  // The error is only returned: Negotiate does not close the socket, so the peer can still read
  // the 'I'. No protocol was negotiated, and the frame is just STX, command and ETX.
  EXPECT_EQ(result.closeError, 10013);
  EXPECT_EQ(pair.Read(3), (Bytes{0x02, 'I', 0x03}));
}

TEST(WireConnectionTest, RefusedFrameAndClosedSocketFailTheSend) {
  test::CapturedLog log;
  SocketPair pair;
  WireConnection wire(pair.socket, TcpWireSettings{}, 0);
  int version = 0;
  wire.Negotiate('*', {}, ClientKind::Tcp, version, u"peer");
  const std::uint8_t cutting[] = {0xCF};
  // Starts at a value the refused send must overwrite with 0.
  std::uint32_t length = 99;
  EXPECT_EQ(wire.SendData('x', cutting, &length), -1);
  EXPECT_EQ(length, 0u);
  // The same command without the payload goes out, so a refused frame leaves the connection
  // usable.
  EXPECT_GT(wire.SendData('x', {}), 0);
  pair.socket.Close();
  EXPECT_EQ(wire.SendText('x', u"late"), -1);
}

TEST(WireConnectionConcurrency, FramesOfManyThreadsLeaveWholeInCounterOrder) {
  SocketPair pair;
  WireConnection wire(pair.socket, TcpWireSettings{}, 40000);
  wire.ClearKeepDelimiters();
  int version = 0;
  // Negotiated before any thread starts, since the reader below takes one copy of the modes for
  // the whole stream.
  wire.Negotiate('P', Text("2"), ClientKind::Tcp, version, u"peer");
  constexpr int kWorkers = 3;
  constexpr int kFrames = 150;
  std::vector<std::thread> threads;
  for (int worker = 0; worker < kWorkers; ++worker) {
    threads.emplace_back([&wire, worker] {
      for (int i = 0; i < kFrames; ++i) {
        // Lengths vary from 1 to 200, for example 1 for i = 0, 38 for i = 1 and 23 for i = 6. Each
        // worker fills its payloads with its own letter, so bytes mixed in from another worker's
        // frame would show.
        const Bytes payload(static_cast<std::size_t>(1 + (i * 37) % 200), static_cast<std::uint8_t>('a' + worker));
        EXPECT_GT(wire.SendData(static_cast<std::uint8_t>('0' + worker), payload), 0);
      }
    });
  }
  // The task thread's version answers among the workers' frames.
  threads.emplace_back([&wire] {
    // Negotiate stores the version through this reference, so the thread keeps its own variable.
    int clientVersion = 0;
    for (int i = 0; i < kFrames; ++i) wire.Negotiate('V', Text("25"), ClientKind::Tcp, clientVersion, u"peer");
  });

  // The peer reads on its own thread; once the senders are done, this thread (the socket's
  // owner, whose reactor would write what a full socket left queued) flushes the rest.
  FrameReader reader(1 << 16);
  const WireModes modes = wire.Modes();
  std::map<std::uint8_t, int> byCommand;
  std::uint16_t expectedCounter = 40001;
  int frames = 0;
  // This thread alone touches the reader, the map and both counts until it is joined; the final
  // checks read them after that.
  std::thread peer([&] {
    while (frames < (kWorkers + 1) * kFrames) {
      const Bytes chunk = pair.ReadSome();
      if (chunk.empty()) break;  // the time-out: a frame went missing
      // A chunk may hold several frames or end inside one. Feed reports how much it consumed, the
      // remainder is fed again, and a partial frame waits in the reader for the next chunk.
      for (std::span<const std::uint8_t> rest(chunk); !rest.empty();) {
        const auto result = reader.Feed(rest, modes);
        rest = rest.subspan(result.consumed);
        EXPECT_NE(result.status, FrameStatus::Oversize);
        if (result.status != FrameStatus::Complete) continue;
        const auto frame = reader.FrameBytes();
        // One sequence covers all senders, so a frame queued out of the order of its counter fails
        // here.
        EXPECT_EQ(reader.ReceivedCounter(), expectedCounter++);
        const std::uint8_t command = frame[0];
        if (command == 'V') {
          EXPECT_EQ(Bytes(frame.begin(), frame.end()), (Bytes{'V', '2', '5'}));
        } else {
          // Byte 0 is the command and gives the expected letter: '1' stands for worker 1, whose
          // payload is all 'b'.
          for (std::size_t i = 1; i < frame.size(); ++i) EXPECT_EQ(frame[i], 'a' + (command - '0'));
        }
        ++byCommand[command];
        ++frames;
      }
    }
  });
  for (std::thread& thread : threads) thread.join();
  // A full socket empties only as the peer thread reads, so the flush repeats until nothing is
  // queued or the socket fails.
  while (pair.socket.Queue()->QueuedBytes() > 0 && pair.socket.Flush() >= 0) {
  }
  // Joined after the flush: before it, the peer could wait for frames still sitting in the queue
  // until its time-out.
  peer.join();
  EXPECT_EQ(frames, (kWorkers + 1) * kFrames);
  EXPECT_EQ(byCommand['V'], kFrames);
  for (int worker = 0; worker < kWorkers; ++worker) EXPECT_EQ(byCommand[static_cast<std::uint8_t>('0' + worker)], kFrames);
}

}  // namespace
}  // namespace zorvik
