/*
 * Exercises a CAsyncSocket's send queue over real loopback connections: two threads appending at
 * once, many appends behind one flush, and a peer that stops reading. Each test builds a
 * Connection, puts frames in with QueueSend, pushes them out with Flush, then checks the bytes the
 * reader gets or the queue's own counters. What a flush leaves behind goes out while the thread
 * that owns the sender pumps messages, so tests that wait for a drain pump and read the peer in
 * the same loop.
 */
#include "platform/net/send_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/net/async_socket.h"
#include "platform/net/socket_errors.h"
#include "platform/win/clock.h"
#include "platform/win/window.h"
#include "testing/captured_log.h"
#include "testing/eventually.h"

namespace zorvik {
namespace {

// A loopback connection: `sender` owned by the calling thread, `reader` its peer.
struct Connection {
  CAsyncSocket listener;
  CAsyncSocket sender;
  CAsyncSocket reader;

  explicit Connection(std::size_t bound = kDefaultSendQueueBound) {
    EXPECT_TRUE(listener.Create(0, 0, u"127.0.0.1"));
    EXPECT_TRUE(listener.Listen());
    std::u16string address;
    std::uint16_t port = 0;
    EXPECT_TRUE(listener.GetSockName(address, port));
    EXPECT_TRUE(reader.Create(0, 0));
    // The result is not looked at, because the Accept below shows whether the connection came
    // about.
    reader.Connect(u"127.0.0.1", port);
    // Set before the accept, so the bound is in place before anything can be queued.
    sender.SetSendQueueBound(bound);
    // The connection may not have reached the listener yet, so the accept is tried again; the
    // IsOpen check reports a failure.
    test::Eventually([&] { return listener.Accept(sender); });
    EXPECT_TRUE(sender.IsOpen());
    EXPECT_TRUE(sender.AsyncSelect(0));
  }

  // Reads what has arrived (without waiting) into `into`.
  void ReadAvailable(std::vector<std::uint8_t>& into) {
    std::vector<std::uint8_t> chunk(1 << 16);
    int got;
    // The loop ends on 0 (the peer closed) as well as on an error such as would-block, so the
    // caller cannot tell these apart.
    while ((got = reader.Receive(chunk.data(), static_cast<int>(chunk.size()))) > 0) {
      into.insert(into.end(), chunk.begin(), chunk.begin() + got);
    }
  }
};

// A frame: its writer's byte, a 16-bit length, then the writer's byte repeated.
std::vector<std::uint8_t> Frame(std::uint8_t writer, std::uint16_t length) {
  // The length goes low byte first: 300 is 0x012C, so the header is the writer, 0x2C, 0x01, and
  // the frame has 303 bytes.
  std::vector<std::uint8_t> frame{writer, static_cast<std::uint8_t>(length & 0xFF), static_cast<std::uint8_t>(length >> 8)};
  frame.insert(frame.end(), length, writer);
  return frame;
}

TEST(SendQueueConcurrency, TwoAppendersNeverInterleaveFrames) {
  Connection connection;
  constexpr int kFramesEach = 2000;
  auto appender = [&](std::uint8_t writer) {
    for (int i = 0; i < kFramesEach; ++i) {
      // Lengths run from 1 to 1500 and jump about (i = 0 gives 1, i = 1 gives 38, i = 41 gives
      // 18), so frames end at uneven places in the stream.
      const auto frame = Frame(writer, static_cast<std::uint16_t>(1 + (i * 37) % 1500));
      while (!connection.sender.QueueSend(frame.data(), frame.size())) std::this_thread::yield();
      // Both threads flush, so one may send the other's frames; 0 is a good result, as the queue
      // may already be empty.
      EXPECT_GE(connection.sender.Flush(), 0);
    }
  };
  std::thread first(appender, std::uint8_t{'A'});
  std::thread second(appender, std::uint8_t{'B'});
  std::vector<std::uint8_t> received;
  // The owner pumps (its reactor drains what a flush left) while reading the peer.
  std::size_t framesSeen[2] = {0, 0};
  // Offset of the first unchecked byte; it stays on a frame's first byte, because it moves by
  // whole frames.
  std::size_t at = 0;
  const auto giveUp = std::chrono::steady_clock::now() + test::kEventuallyGiveUp;
  while (framesSeen[0] + framesSeen[1] < 2 * kFramesEach && std::chrono::steady_clock::now() < giveUp) {
    PumpOneMessage();
    connection.ReadAvailable(received);
    while (received.size() - at >= 3) {
      const std::uint8_t writer = received[at];
      ASSERT_TRUE(writer == 'A' || writer == 'B') << "frame boundary lost at byte " << at;
      const std::size_t length = received[at + 1] | (received[at + 2] << 8);
      // The rest of this frame has not arrived: `at` stays on its header, and the next pass parses
      // it again.
      if (received.size() - at - 3 < length) break;
      for (std::size_t k = 0; k < length; ++k) ASSERT_EQ(received[at + 3 + k], writer) << "frames interleaved";
      ++framesSeen[writer - 'A'];
      at += 3 + length;
    }
  }
  first.join();
  second.join();
  EXPECT_EQ(framesSeen[0], static_cast<std::size_t>(kFramesEach));
  EXPECT_EQ(framesSeen[1], static_cast<std::size_t>(kFramesEach));
}

TEST(SendQueue, ManyAppendsLeaveInOneWrite) {
  Connection connection;
  std::size_t total = 0;
  for (int i = 0; i < 100; ++i) {
    const auto frame = Frame('C', 100);
    ASSERT_TRUE(connection.sender.QueueSend(frame.data(), frame.size()));
    total += frame.size();
  }
  // 100 frames of 3 + 100 bytes make 10300 bytes, all handed over by this one call.
  EXPECT_EQ(connection.sender.Flush(), static_cast<long>(total));
  EXPECT_EQ(connection.sender.Queue()->Writes(), 1u);
  EXPECT_EQ(connection.sender.Queue()->QueuedBytes(), 0u);
  EXPECT_EQ(connection.sender.Flush(), 0);
  EXPECT_EQ(connection.sender.Queue()->Writes(), 1u);  // nothing queued, no call
}

TEST(SendQueue, APeerThatDoesNotReadHoldsTheQueueAtItsBound) {
  // With a clock moved by hand, the over-bound times below are exact numbers and not ranges.
  ManualClock clock(1000);
  ScopedClock installed(clock);
  test::CapturedLog log;
  constexpr std::size_t kBound = 64 * 1024;
  Connection connection(kBound);
  SendQueue& queue = *connection.sender.Queue();
  queue.SetName(u"peer 127.0.0.1");
  const auto frame = Frame('D', 4000);
  int refused = 0;
  // Flush until the socket takes no more; then nothing makes room, and frames are refused.
  while (refused < 5) {
    // After the first refusal the loop neither flushes nor pumps, so no room appears and the same
    // frame is refused five times running.
    if (!connection.sender.QueueSend(frame.data(), frame.size())) {
      EXPECT_EQ(WSAGetLastError(), kSocketNoBuffers);
      ++refused;
      continue;
    }
    EXPECT_GE(connection.sender.Flush(), 0);
    EXPECT_LE(queue.QueuedBytes(), kBound);
  }
  // A refused frame of 4003 bytes did not fit under 65536, so more than 61533 bytes must be
  // queued.
  EXPECT_GT(queue.QueuedBytes(), kBound - frame.size());
  EXPECT_EQ(queue.OverBoundMs(), 0u);
  clock.Advance(2500);
  EXPECT_EQ(queue.OverBoundMs(), 2500u);
  // This refusal falls inside the same full spell: the time goes on to 3000 and does not start
  // again.
  EXPECT_FALSE(connection.sender.QueueSend(frame.data(), frame.size()));
  clock.Advance(500);
  EXPECT_EQ(queue.OverBoundMs(), 3000u);
  // Five refusals from the loop and one after the clock moved.
  EXPECT_EQ(queue.Refused(), 6u);
  std::size_t lines = 0;
  for (const auto& line : log.Lines()) lines += line.find(u"send queue full") != std::u16string::npos;
  EXPECT_EQ(lines, 1u);
  // The single line may carry the count at the first refusal or at the sixth.
  EXPECT_TRUE(log.Has({u"peer 127.0.0.1", u"6 refused"}) || log.Has({u"peer 127.0.0.1", u"1 refused"}));

  // The peer reads: the owner's reactor drains the queue without anyone flushing.
  std::vector<std::uint8_t> received;
  // Reading makes room in the connection and pumping lets the reactor use it; the queue needs both
  // to empty.
  test::Eventually([&] {
    connection.ReadAvailable(received);
    PumpOneMessage();
    return queue.QueuedBytes() == 0;
  });
  EXPECT_EQ(queue.QueuedBytes(), 0u);
  EXPECT_EQ(queue.OverBoundMs(), 0u);
  EXPECT_TRUE(connection.sender.QueueSend(frame.data(), frame.size()));
}

}  // namespace
}  // namespace zorvik
