// The TCP client task on the test's thread against scripted loopback servers and our own
// server task: sockets, so these are concurrency tests.
#include "tcp/tcp_client_task.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/corelib/corelib_queues.h"
#include "platform/net/socket_errors.h"
#include "tcp/client_socket.h"
#include "tcp/listen_socket.h"
#include "tcp/tcp_client_fixture.h"
#include "tcp/tcp_server_task.h"
#include "testing/loopback_listener.h"

namespace zorvik {
namespace {

using test::ByteString;
using test::ClientSheetSpec;
using test::ScriptedServer;
using test::TcpClientTest;
using test::TextBytes;

using TcpClientConcurrency = TcpClientTest;

// The link answer for tests that only need a standing link. Its second number picks the mode: 1
// gives kModeTags, 2 gives kModeRequest and 3 is refused. After this answer, frames are read with
// default WireModes.
constexpr char kPlainLink[] = "<1|1|1|1|0|0>";

// The frames in `bytes`, read in `modes`: command and payload of each.
std::vector<std::pair<std::uint8_t, ByteString>> FramesOf(const ByteString& bytes, WireModes modes) {
  // Changes only this function's copy. Without the delimiters, the first byte of a frame is its
  // command, which the split below relies on.
  modes.keepDelimiters = false;
  FrameReader reader(1 << 20);
  std::vector<std::pair<std::uint8_t, ByteString>> frames;
  // Each pass feeds what is left and skips the bytes the reader consumed, so several frames in one
  // buffer come out in order. A status other than Complete adds no entry, so a cut-off tail shows
  // up as a missing frame in the caller's count.
  for (std::span<const std::uint8_t> rest(bytes); !rest.empty();) {
    const FrameReader::FeedResult fed = reader.Feed(rest, modes);
    rest = rest.subspan(fed.consumed);
    if (fed.status != FrameStatus::Complete) continue;
    const std::span<const std::uint8_t> frame = reader.FrameBytes();
    // The payload is copied out because the reader that holds the frame is fed again in the next
    // pass.
    frames.emplace_back(frame[0], ByteString(frame.begin() + 1, frame.end()));
  }
  return frames;
}

// Waits up to 30 seconds of real time, whatever the test clock says. The peer's close also makes a
// socket readable, so this can wait for a close as well as for data.
bool AwaitReadable(int fd) {
  pollfd waiting{fd, POLLIN, 0};
  return ::poll(&waiting, 1, 30000) == 1;
}

enum class AddressForm { WithPort, WithoutPort, Empty };
struct AddressCase {
  const char* name;
  AddressForm form;
};

class TcpClientAddressConcurrency : public TcpClientTest, public ::testing::WithParamInterface<AddressCase> {};

// The server listens on one port only, so where the connection arrives shows which source of the
// port was used.
TEST_P(TcpClientAddressConcurrency, ThePortAfterTheColonOrTheSettingAndNoConnectWithoutAddress) {
  ScriptedServer server;
  const std::uint16_t closedPort = test::FreeLoopbackPort();
  ClientSheetSpec sheet;
  switch (GetParam().form) {
    case AddressForm::WithPort:
      // The setting names a port nobody listens on. A connection that reaches the server can only
      // have used the port in the address.
      Set(u"Port", std::to_string(closedPort));
      sheet.address = server.Address();
      break;
    case AddressForm::WithoutPort:
      Set(u"Port", std::to_string(server.Port()));
      sheet.address = "127.0.0.1";
      break;
    case AddressForm::Empty:
      // The setting names a live port on purpose: a client that filled in a default host would be
      // seen by TryAccept.
      Set(u"Port", std::to_string(server.Port()));
      break;
  }
  Set(u"ConnectRetryTimeout", "1");
  Sheet(1, sheet);
  // A value the client would not write here, so the 0 read after the start proves that starting
  // resets the status tag.
  WriteTag(u"Status", 77);
  ASSERT_TRUE(StartClient());
  EXPECT_EQ(TagInt(u"Status"), 0);
  if (GetParam().form == AddressForm::Empty) {
    // Each pass moves the clock 1500 ms, beyond the retry time of 1 second, so three retries fall
    // due and none may connect.
    for (int pass = 0; pass < 3; ++pass) {
      clock_.Advance(1500);
      for (int i = 0; i < 50; ++i) Cycle();
    }
    EXPECT_FALSE(server.TryAccept());
    EXPECT_EQ(TagInt(u"Status"), 0);
    return;
  }
  ASSERT_TRUE(AcceptGreeting(server));
  EXPECT_EQ(TagInt(u"Status"), 0);
  EXPECT_TRUE(LogHas("TCPClient: Connected to server " + sheet.address));
}

INSTANTIATE_TEST_SUITE_P(Cases, TcpClientAddressConcurrency,
                         ::testing::Values(AddressCase{"ColonOverridesThePortSetting", AddressForm::WithPort},
                                           AddressCase{"WithoutColonThePortSetting", AddressForm::WithoutPort},
                                           AddressCase{"EmptyNeverConnects", AddressForm::Empty}),
                         [](const auto& info) { return std::string(info.param.name); });

// A refused connect keeps the socket object. The retry gives it a new handle, which
// HandleGeneration counts.
TEST_F(TcpClientConcurrency, AClosedPortGives10061AndTheRetryConnectsTheSameSocketAgain) {
  const std::string address = "127.0.0.1:" + std::to_string(test::FreeLoopbackPort());
  Sheet(1, ClientSheetSpec{.address = address});
  Set(u"ConnectRetryTimeout", "1");
  ASSERT_TRUE(StartClient());
  ASSERT_TRUE(CycleUntil([&] { return TagInt(u"Status") == kSocketConnectionRefused; }));
  EXPECT_TRUE(LogHas("TCPClient: Error connecting to server " + address + ": 10061"));
  CTCPClientSocket* socket = Socket();
  ASSERT_NE(socket, nullptr);
  const std::uint32_t generation = socket->HandleGeneration();
  // One millisecond past the retry time of 1 second, so the single cycle that follows must do the
  // retry.
  clock_.Advance(1001);
  Cycle();
  // Both checks are needed: the same pointer shows the object was kept, and the generation one
  // higher shows that its handle was replaced exactly once.
  EXPECT_EQ(Socket(), socket);
  EXPECT_EQ(socket->HandleGeneration(), generation + 1);
}

// The server accepts and takes the greeting but never sends a link answer. An orderly close
// carries no socket error, so the status becomes 1 and not an error code.
TEST_F(TcpClientConcurrency, ACloseWithoutErrorBeforeTheLinkGivesOne) {
  ScriptedServer server;
  Sheet(1, ClientSheetSpec{.address = server.Address()});
  ASSERT_TRUE(StartClient());
  ASSERT_TRUE(AcceptGreeting(server));
  // The notifications of the connect are delivered before the close comes.
  for (int i = 0; i < 10; ++i) Cycle();
  server.Close();
  // The close must have reached the client's handle before the cycles are counted on to see it.
  ASSERT_TRUE(AwaitReadable(Socket()->Handle()));
  // Either state will do: the socket may be closed and still waiting for deletion, or already
  // gone. The extra cycle below completes the deletion.
  ASSERT_TRUE(CycleUntil([&] { return task_->ClosedSocketCount() > 0 || Socket() == nullptr; }));
  EXPECT_EQ(TagInt(u"Status"), 1);
  Cycle();
  EXPECT_EQ(Socket(), nullptr);
  EXPECT_TRUE(LogHas("TCPClient: Disconnected from server " + server.Address()));
}

// With reset false the server closes in order, with true it resets the connection. Both must end
// in the same status.
struct LostLinkCase {
  const char* name;
  bool reset;
};

class TcpClientLostLinkConcurrency : public TcpClientTest, public ::testing::WithParamInterface<LostLinkCase> {};

// Once linked, even an orderly close counts as a reset, unlike a close before the link, which
// gives 1. Two links are open to show that the loss of one leaves the other's socket and status
// alone.
TEST_P(TcpClientLostLinkConcurrency, AReadThatFindsTheLinkGoneGives10054AndTheOtherLinkGoesOn) {
  ScriptedServer first;
  ScriptedServer second;
  Sheet(1, ClientSheetSpec{.address = first.Address()});
  Sheet(2, ClientSheetSpec{.statusTag = "Status2", .address = second.Address()});
  Set(u"ConnectRetryTimeout", "1");
  ASSERT_TRUE(StartClient());
  ASSERT_TRUE(Linked(first, kPlainLink, 0));
  ASSERT_TRUE(Linked(second, kPlainLink, 1));
  // Half a frame, then the end.
  ASSERT_TRUE(first.Write(TextBytes("<V2")));
  // The frame begun above has no ETX, so the link ends with an incomplete frame still in the
  // reader.
  if (GetParam().reset) {
    first.Reset();
  } else {
    first.Close();
  }
  ASSERT_TRUE(CycleUntil([&] { return Socket(0) == nullptr; }));
  EXPECT_EQ(TagInt(u"Status"), kSocketConnectionReset);
  EXPECT_TRUE(Link(1).linked);
  EXPECT_EQ(TagInt(u"Status2"), 0);
  // The retry pass links it again.
  clock_.Advance(1001);
  // Linked runs the whole exchange again on a new connection to the same listener, hence two
  // accepted connections in all.
  ASSERT_TRUE(Linked(first, kPlainLink, 0));
  EXPECT_EQ(first.Accepted(), 2);
}

INSTANTIATE_TEST_SUITE_P(Cases, TcpClientLostLinkConcurrency,
                         ::testing::Values(LostLinkCase{"OrderlyClose", false}, LostLinkCase{"Reset", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The answer switches the link to protocol 2. 'W' and 'P' still go out in plain framing, and 'V'
// is the first frame in the new one.
TEST_F(TcpClientConcurrency, LinkAnswerInProtocolTwoWideUnscrambled) {
  ScriptedServer server;
  Sheet(1, ClientSheetSpec{.address = server.Address()});
  ASSERT_TRUE(StartClient());
  ASSERT_TRUE(Linked(server, "<1|1|2|2|0|0>"));
  // 3 bytes of 'W', 5 of 'P' and 13 of 'V'. The last is 8 bytes around a body of 5: a counter of
  // 2, the command and the two digits.
  const ByteString sent = server.ReadExactly(3 + 5 + 13);
  const ByteString plainW = {kStx, 'W', kEtx};
  const ByteString plainP = {kStx, 'P', '3', 0, kEtx};
  ASSERT_GE(sent.size(), plainW.size() + plainP.size());
  EXPECT_EQ(ByteString(sent.begin(), sent.begin() + 3), plainW);
  EXPECT_EQ(ByteString(sent.begin() + 3, sent.begin() + 8), plainP);
  // Reading starts at byte 8, behind the two plain frames, because a protocol 2 reader would not
  // understand those.
  const auto frames = FramesOf(ByteString(sent.begin() + 8, sent.end()), WireModes{.protocolVersion = 2});
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].first, 'V');
  EXPECT_EQ(frames[0].second, (ByteString{'0', '3'}));
  const WireModes modes = Socket()->Modes();
  EXPECT_EQ(Socket()->Mode(), kModeTags);
  EXPECT_EQ(modes.protocolVersion, 2);
  EXPECT_TRUE(modes.wide);
  EXPECT_FALSE(modes.scrambled);
  EXPECT_FALSE(Socket()->ServerWaitsResponse());
  // In tags mode the link alone does not make the socket ready; an 'E' frame with 1 from the
  // server does that.
  EXPECT_FALSE(Socket()->Ready());
  EXPECT_FALSE(Socket()->Connecting());
}

// With protection on, a '*' frame comes between 'P' and 'V'. It is sent unscrambled, and
// scrambling begins with the frame after it.
TEST_F(TcpClientConcurrency, LinkAnswerWithProtectionScramblesEveryLaterFrame) {
  ScriptedServer server;
  Sheet(1, ClientSheetSpec{.address = server.Address()});
  ASSERT_TRUE(StartClient());
  ASSERT_TRUE(Linked(server, "<1|1|2|2|2|1>"));
  // 'W' and 'P' as before, then 11 bytes of '*' (8 around a body of 3) and 24 of 'V' (8 around a
  // padded body of 16).
  const ByteString sent = server.ReadExactly(3 + 5 + 11 + 24);
  ASSERT_GT(sent.size(), 8u);
  const ByteString protocol2(sent.begin() + 8, sent.end());
  // '*' itself goes out plain: a body of counter and command.
  ASSERT_GE(protocol2.size(), 11u);
  const auto star = FramesOf(ByteString(protocol2.begin(), protocol2.begin() + 11), WireModes{.protocolVersion = 2});
  ASSERT_EQ(star.size(), 1u);
  EXPECT_EQ(star[0].first, '*');
  // 'V' "03": a body of 5 bytes padded to 16 and scrambled.
  const ByteString version(protocol2.begin() + 11, protocol2.end());
  ASSERT_EQ(version.size(), 8u + 16u);
  // The body of 5 bytes is filled up to 16, so 16 - 5 = 11 bytes are padding.
  EXPECT_EQ(version[6], 11);  // pad count
  // The reader must be told of the scrambling. Getting 'V' and "03" back shows that both the
  // padding and the scrambling were undone.
  const auto frames = FramesOf(version, WireModes{.protocolVersion = 2, .scrambled = true});
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].first, 'V');
  EXPECT_EQ(frames[0].second, (ByteString{'0', '3'}));
  EXPECT_TRUE(Socket()->Modes().scrambled);
  EXPECT_TRUE(Socket()->ServerWaitsResponse());
}

// The second number of the answer is 2 here. Such a link needs no 'E' frame to be ready, and it
// stays narrow although the rest of the answer is the one that made the tags link wide.
TEST_F(TcpClientConcurrency, RequestModeIsReadyAtOnceAndSendsNoVersion) {
  ScriptedServer server;
  Sheet(1, ClientSheetSpec{.address = server.Address()});
  ASSERT_TRUE(StartClient());
  ASSERT_TRUE(Linked(server, "<1|2|2|2|0|0>"));
  EXPECT_EQ(Socket()->Mode(), kModeRequest);
  EXPECT_TRUE(Socket()->Ready());
  EXPECT_FALSE(Socket()->Modes().wide);
  // An exact comparison: 'P' is all that was sent, with neither 'W' before it nor 'V' after it.
  EXPECT_EQ(server.Read(), (ByteString{kStx, 'P', '3', 0, kEtx}));
}

// One bad link answer and what it leaves behind. The socket has three possible fates: kept as it
// is, kept with a new handle, or deleted.
struct RefusedLinkCase {
  const char* name;
  const char* answer;
  // A part of the log line. The test also waits for it, so it must be text that appears only once
  // the answer has been handled.
  const char* trace;
  int status;           // the status tag afterwards
  bool newHandle;       // the socket's handle was made again
  bool closed;          // the socket is deleted in the next cycle
};

class TcpClientRefusedLinkConcurrency : public TcpClientTest,
                                        public ::testing::WithParamInterface<RefusedLinkCase> {};

TEST_P(TcpClientRefusedLinkConcurrency, NoLinkAndTheRead_sEndIsTraced) {
  const RefusedLinkCase& c = GetParam();
  ScriptedServer server;
  Sheet(1, ClientSheetSpec{.address = server.Address()});
  ASSERT_TRUE(StartClient());
  ASSERT_TRUE(AcceptGreeting(server));
  CTCPClientSocket* socket = Socket();
  const std::uint32_t generation = socket->HandleGeneration();
  ASSERT_TRUE(server.Write(TextBytes(c.answer)));
  ASSERT_TRUE(CycleUntil([&] { return LogHas(c.trace); })) << c.trace;
  // Some more cycles after the trace, so that a deletion left for the next cycle has happened, and
  // a wrongly made link would show.
  for (int i = 0; i < 5; ++i) Cycle();
  EXPECT_FALSE(Link().linked);
  EXPECT_EQ(TagInt(u"Status"), c.status);
  if (c.closed) {
    EXPECT_EQ(Socket(), nullptr);
    return;
  }
  ASSERT_EQ(Socket(), socket);
  // For cases without a new handle the generation must be unchanged, so an unwanted reconnect
  // fails the test too.
  EXPECT_EQ(socket->HandleGeneration(), generation + (c.newHandle ? 1 : 0));
}

// Only the incompatible server costs the socket and sets -1. A wrong link ID renews the handle,
// and malformed answers leave it alone. The huge ID does not fit in 32 bits and is reported as 0.
// In "<0|0>x>" the first frame is well formed and the second starts with x where STX belongs.
INSTANTIATE_TEST_SUITE_P(
    Cases, TcpClientRefusedLinkConcurrency,
    ::testing::Values(
        RefusedLinkCase{"IncompatibleServer", "<1|1|2|2|1|0>", "TCPClient: Server not compatible.", -1, false, true},
        RefusedLinkCase{"LinkIdThree", "<1|3|2|2|0|0>", "TCPClient: Server returned invalid ID: 3", 0, true, false},
        RefusedLinkCase{"HugeLinkId", "<1|99999999999|2>", "TCPClient: Server returned invalid ID: 0", 0, true, false},
        RefusedLinkCase{"SecondFrameWithoutStx", "<0|0>x>", "TCPClient: invalid start of message", 0, false, false},
        RefusedLinkCase{"NoFrameNumber", "<>", "TCPClient: invalid frame number", 0, false, false},
        RefusedLinkCase{"ErrorFrame", "<2|7>", "TCPClient: Frame 2 returned error 7", 0, false, false},
        RefusedLinkCase{"NoEtx", "<1|1|2|2", "bytes from server 127.0.0.1", 0, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TcpClientConcurrency, BytesAfterTheLastEtxAreDroppedAndTheLinkStands) {
  ScriptedServer server;
  Sheet(1, ClientSheetSpec{.address = server.Address()});
  ASSERT_TRUE(StartClient());
  // The answer has five numbers instead of six and still links. The three bytes "xyz" after the
  // ETX are counted in the log and thrown away.
  ASSERT_TRUE(Linked(server, "<1|1|1|0|0>xyz"));
  EXPECT_TRUE(LogHas("TCPClient: 3 bytes from server " + server.Address() + " without ETX dropped"));
}

TEST_F(TcpClientConcurrency, DispatchOfVersionErrorAndUnknownCommands) {
  ScriptedServer server;
  Sheet(1, ClientSheetSpec{.address = server.Address()});
  ASSERT_TRUE(StartClient());
  ASSERT_TRUE(Linked(server, kPlainLink));
  // A version comes in two forms, both two bytes long here: binary with the high byte first, 1 *
  // 256 + 2 = 258, or digits, where "25" is 25.
  const struct {
    ByteString frame;
    int version;
  } versions[] = {{{kStx, 'V', 0x01, 0x02, kEtx}, 258}, {TextBytes("<V25>"), 25}};
  for (const auto& v : versions) {
    ASSERT_TRUE(server.Write(v.frame));
    EXPECT_TRUE(CycleUntil([&] { return Socket()->ServerVersion() == v.version; })) << v.version;
  }
  // Knowing the server's version is not enough to be ready. 'E' with 2 does not change that, and
  // 'E' with 1 does.
  EXPECT_FALSE(Socket()->Ready());
  ASSERT_TRUE(server.Write(TextBytes("<E2>")));
  for (int i = 0; i < 5; ++i) Cycle();
  EXPECT_FALSE(Socket()->Ready());
  ASSERT_TRUE(server.Write(TextBytes("<E1>")));
  ASSERT_TRUE(CycleUntil([&] { return Socket()->Ready(); }));
  EXPECT_TRUE(LogHas("Event 6: TCPClient: Error message size. Split array elements and/or class members on the "
                     "TCPIP worksheet. ( Server: " +
                     server.Address() + " )"));
  ASSERT_TRUE(server.Write(TextBytes("<I><Z>")));
  EXPECT_TRUE(CycleUntil([&] { return LogHas("TCPClient: Received invalid command (Z)."); }));
  EXPECT_TRUE(LogHas("TCPClient: Received invalid command (I)."));
  EXPECT_TRUE(Link().linked);
}

// The frame has no ETX, so the limit must act while the frame is still growing and not when it is
// complete.
TEST_F(TcpClientConcurrency, AFrameOverTheLimitClosesTheLink) {
  ScriptedServer server;
  Sheet(1, ClientSheetSpec{.address = server.Address()});
  Set(u"MaxFrameSize", "64");
  ASSERT_TRUE(StartClient());
  ASSERT_TRUE(Linked(server, kPlainLink));
  ByteString longFrame = {kStx, 'V'};
  // 100 payload bytes against a limit of 64.
  longFrame.insert(longFrame.end(), 100, '7');
  ASSERT_TRUE(server.Write(longFrame));
  ASSERT_TRUE(CycleUntil([&] { return Socket() == nullptr; }));
  EXPECT_EQ(TagInt(u"Status"), kSocketMessageTooLong);
}

// The TCP connection stands but no link answer comes. That wait has its own limit of a minute, and
// running out of it is reported like a refused connect.
TEST_F(TcpClientConcurrency, ASilentServerFailsWith10061AfterAMinuteAndIsConnectedAgain) {
  ScriptedServer server;
  Sheet(1, ClientSheetSpec{.address = server.Address()});
  Set(u"ConnectRetryTimeout", "1");
  ASSERT_TRUE(StartClient());
  ASSERT_TRUE(AcceptGreeting(server));
  EXPECT_EQ(TagInt(u"Status"), 0);
  CTCPClientSocket* socket = Socket();
  const std::uint32_t generation = socket->HandleGeneration();
  clock_.Advance(30000);
  for (int i = 0; i < 5; ++i) Cycle();
  // Half a minute is far beyond the retry time of 1 second, yet nothing may be retried while the
  // client still waits for the answer.
  EXPECT_FALSE(LogHas("TCPClient: Error connecting to server"));
  EXPECT_EQ(socket->HandleGeneration(), generation);
  // 30000 + 30001 = 60001 ms since the greeting, just over the minute.
  clock_.Advance(30001);
  Cycle();
  EXPECT_TRUE(LogHas("TCPClient: Error connecting to server " + server.Address() + ": 10061"));
  EXPECT_EQ(Socket(), socket);
  EXPECT_EQ(socket->HandleGeneration(), generation + 1);
  ASSERT_TRUE(AcceptGreeting(server));
  EXPECT_EQ(server.Accepted(), 2);
  EXPECT_EQ(TagInt(u"Status"), 0);
}

// A socket whose connect is still pending is not deleted when its link is disabled. It stays until
// the connect completes and is closed then.
TEST_F(TcpClientConcurrency, DisablingWhileConnectingClosesOnceTheConnectCompletes) {
  // A listener whose one place is taken: the client's connect stays pending until it is free.
  ScriptedServer server(0);
  test::LoopbackClient filler;
  // Takes the only place in the queue of the listener and is not accepted yet, which holds back
  // the client's handshake.
  ASSERT_TRUE(filler.Connect(server.Port()));
  Sheet(1, ClientSheetSpec{.address = server.Address(), .disable = "Off"});
  ASSERT_TRUE(StartClient());
  for (int i = 0; i < 20; ++i) Cycle();
  ASSERT_NE(Socket(), nullptr);
  ASSERT_TRUE(Socket()->Connecting());
  ASSERT_FALSE(Socket()->TcpConnected());
  WriteTag(u"Off", 1);
  for (int i = 0; i < 20; ++i) Cycle();
  // Twenty cycles after the disabling the socket must still exist, although the link already
  // counts as disabled.
  ASSERT_NE(Socket(), nullptr);
  EXPECT_TRUE(Link().disabled);
  // Accepts the filler, not the client, and so frees the place that the client's connect waits
  // for.
  ASSERT_TRUE(server.TryAccept());
  // Real time, because the system repeats the held-back handshake on its own timer, which
  // advancing the test clock would not hurry.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (Socket() != nullptr && std::chrono::steady_clock::now() < deadline) {
    Cycle();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(Socket(), nullptr);
  // Enabled again: a new socket connects.
  WriteTag(u"Off", 0);
  ASSERT_TRUE(CycleUntil([&] { return server.TryAccept(); }));
}

TEST_F(TcpClientConcurrency, DisablingALinkDeletesItsSocketAndEnablingConnectsAgain) {
  ScriptedServer server;
  Sheet(1, ClientSheetSpec{.address = server.Address(), .disable = "Off"});
  ASSERT_TRUE(StartClient());
  ASSERT_TRUE(Linked(server, kPlainLink));
  WriteTag(u"Off", 1);
  // This link is established, so nothing has to be waited for and the socket goes away, unlike in
  // the pending case above.
  ASSERT_TRUE(CycleUntil([&] { return Socket() == nullptr; }));
  EXPECT_FALSE(Link().linked);
  WriteTag(u"Off", 0);
  ASSERT_TRUE(Linked(server, kPlainLink));
  EXPECT_EQ(server.Accepted(), 2);
}

// The braces in the sheet's address name a tag. Its value is followed while the client runs, so
// writing the tag is enough to move the link.
TEST_F(TcpClientConcurrency, ANewAddressInTheAddressTagDropsTheLinkAndConnectsThere) {
  ScriptedServer first;
  ScriptedServer second;
  TagAddressKey host;
  ASSERT_NE(DBGetVar(host, u"Host"), 0);
  CVWriteString(host, Utf8ToUtf16(first.Address()).c_str(), -1);
  Sheet(1, ClientSheetSpec{.address = "{Host}"});
  ASSERT_TRUE(StartClient());
  ASSERT_TRUE(Linked(first, kPlainLink));
  EXPECT_EQ(Link().serverAddress, Utf8ToUtf16(first.Address()));
  CVWriteString(host, Utf8ToUtf16(second.Address()).c_str(), -1);
  ASSERT_TRUE(Linked(second, kPlainLink));
  EXPECT_EQ(Link().serverAddress, Utf8ToUtf16(second.Address()));
  // The first server saw one connection only: after the change the client did not go back to the
  // old address.
  EXPECT_EQ(first.Accepted(), 1);
}

// A full send path on one link must not block the shared thread. The stalled link gets a minute's
// grace, measured on the test clock, and is then dropped.
TEST_F(TcpClientConcurrency, AServerThatStopsReadingLeavesTheOtherLinksSendingAndIsDroppedAfterAMinute) {
  ScriptedServer stalled;
  ScriptedServer reading;
  Set(u"BufferSize", "1024");
  Sheet(1, ClientSheetSpec{.address = stalled.Address()});
  Sheet(2, ClientSheetSpec{.statusTag = "Status2", .address = reading.Address()});
  ASSERT_TRUE(StartClient());
  ASSERT_TRUE(Linked(stalled, kPlainLink, 0));
  ASSERT_TRUE(Linked(reading, kPlainLink, 1));
  // Takes away what linking had sent, so that the next read holds only the 'Y' frame.
  reading.Read();
  const ByteString payload(1000, 'x');
  // Counts frames until a send no longer returns a positive number. The cap of 200000 ends the
  // loop if sending never stalls, and the assertion below then fails.
  int sends = 0;
  while (sends < 200000 && Socket(0)->SendData('X', payload) > 0) ++sends;
  ASSERT_LT(sends, 200000);
  ASSERT_GT(Socket(1)->SendData('Y', TextBytes("abc")), 0);
  const auto frames = FramesOf(reading.Read(), WireModes{});
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].first, 'Y');
  for (int i = 0; i < 5; ++i) Cycle();
  // No time has passed on the test clock yet, so a blocked link must still have its socket.
  ASSERT_NE(Socket(0), nullptr);
  clock_.Advance(kBlockedLinkMs + 1);
  Cycle();
  EXPECT_EQ(Socket(0), nullptr);
  EXPECT_TRUE(LogHas("TCPClient: Disconnected from server " + stalled.Address()));
  EXPECT_TRUE(Link(1).linked);
  ASSERT_GT(Socket(1)->SendData('Y', TextBytes("def")), 0);
  EXPECT_EQ(FramesOf(reading.Read(), WireModes{}).size(), 1u);
}

// Records how deep each message is handled, and tries to run the cycle again from inside.
class NestingClientTask : public CTCPClientTask {
 public:
  using CTCPClientTask::TaskProc;
  // Probe messages are recorded with their number and depth; other messages go to the real task.
  std::intptr_t TaskProc(std::intptr_t window, std::uint32_t messageId, std::uint16_t wParam, std::intptr_t lParam,
                         std::uint32_t extra) override {
    if (messageId != kProbe) return CTCPClientTask::TaskProc(window, messageId, wParam, lParam, extra);
    ++depth;
    handled.emplace_back(static_cast<int>(lParam), depth);
    // The nested call under test. More probes are waiting in the queue at this point, so a cycle
    // that really ran here would handle them one level deeper.
    TaskMain();
    --depth;
    return 1;
  }
  static constexpr std::uint32_t kProbe = 2000;
  int depth = 0;
  std::vector<std::pair<int, int>> handled;
};

TEST_F(TcpClientConcurrency, ACycleEnteredFromInsideDoesNothing) {
  Sheet(1, ClientSheetSpec{});
  auto task = std::make_unique<NestingClientTask>();
  NestingClientTask& nesting = *task;
  // The fixture's own task is replaced before the start, so that Cycle drives the recording one.
  task_ = std::move(task);
  ASSERT_TRUE(task_->StartTask(false));
  started_ = task_->OnThreadStart();
  // All three are queued before the single cycle, otherwise the nested call would find nothing to
  // handle.
  for (int i = 1; i <= 3; ++i) {
    TaskMessage message;
    CVMakeMessage(message, task_->GetTaskId(), NestingClientTask::kProbe, 0, i, 0, 0);
    ASSERT_NE(CVGenerateMessage(message, -1), 0);
  }
  Cycle();
  // Depth 1 throughout. If nested cycles ran, the record would be {1, 1}, {2, 2}, {3, 3}.
  EXPECT_EQ(nesting.handled, (std::vector<std::pair<int, int>>{{1, 1}, {2, 1}, {3, 1}}));
}

struct BudgetCase {
  const char* name;
  int messages;
  std::uint32_t budget;
};

class TcpClientBudgetConcurrency : public TcpClientTest, public ::testing::WithParamInterface<BudgetCase> {};

// The slice is set to 90, so the normal budget is 90 / 3 = 30 ms. With 10000 messages waiting it
// is the fixed 500 ms instead.
TEST_P(TcpClientBudgetConcurrency, AThirdOfTheSliceOr500MsFrom10000Messages) {
  APCorvaneSetStr(u"TimeSlice", u"TCPClient", u"90");
  Sheet(1, ClientSheetSpec{});
  ASSERT_TRUE(StartClient());
  // The messages must be waiting before the cycle starts, since their number decides its budget.
  for (int i = 0; i < GetParam().messages; ++i) {
    TaskMessage message;
    CVMakeMessage(message, task_->GetTaskId(), 2000, 0, i, 0, 0);
    ASSERT_NE(CVGenerateMessage(message, -1), 0);
  }
  Cycle();
  EXPECT_EQ(task_->CycleMessageBudget(), GetParam().budget);
  // The one cycle also has to empty the queue, in the busy case as well.
  EXPECT_EQ(CVGetNumMessages(task_->GetTaskId()), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, TcpClientBudgetConcurrency,
                         ::testing::Values(BudgetCase{"FewMessages", 5, 30},
                                           BudgetCase{"TenThousandMessages", kClientBusyMessageCount,
                                                      kClientBusyMessageBudgetMs}),
                         [](const auto& info) { return std::string(info.param.name); });

struct OwnServerCase {
  const char* name;
  int binaryControl;
};

class TcpClientOwnServerConcurrency : public TcpClientTest, public ::testing::WithParamInterface<OwnServerCase> {
 protected:
  // The client is stopped while the server still exists, then the server ends its thread part
  // before Finish. The server is null if the test failed before making it.
  void TearDown() override {
    StopClient();
    if (server_ != nullptr) {
      server_->OnThreadEnd();
      server_->Finish();
      server_.reset();
    }
    TcpClientTest::TearDown();
  }
  std::unique_ptr<CTCPServerTask> server_;
};

// Both real tasks talk to each other here, with no scripted bytes, so the two sides have to agree
// on the modes by themselves.
TEST_P(TcpClientOwnServerConcurrency, LinksInProtocolTwoWithWideText) {
  const std::uint16_t port = test::FreeLoopbackPort();
  Set(u"Port", std::to_string(port));
  Set(u"BindAddress", "127.0.0.1");
  Set(u"EnableBinaryControl", std::to_string(GetParam().binaryControl));
  APCorvaneSetStr(u"Period", u"TCPServer", u"1");
  server_ = std::make_unique<CTCPServerTask>();
  // Requests to manage tasks are swallowed, as only these two tasks run.
  server_->SetManageTaskRequest([](std::uintptr_t, std::u16string_view) {});
  ASSERT_TRUE(server_->StartTask(false));
  ASSERT_TRUE(server_->OnThreadStart());
  Sheet(1, ClientSheetSpec{.address = "127.0.0.1:" + std::to_string(port)});
  ASSERT_TRUE(StartClient());
  // Both tasks share this thread, so each gets a turn in every round, or one would wait for the
  // other forever. The rounds are limited, and the condition is checked once more after the last.
  const auto both = [&](auto condition) {
    for (int i = 0; i < 20000; ++i) {
      if (condition()) return true;
      server_->TaskMain();
      Cycle();
    }
    return condition();
  };
  // Waits for the server's version and not just for the link, so that the opening exchange has got
  // that far before the modes are compared.
  ASSERT_TRUE(both([&] { return Socket() != nullptr && Socket()->ServerVersion() == 25; }));
  EXPECT_TRUE(Link().linked);
  EXPECT_EQ(TagInt(u"Status"), 0);
  const WireModes modes = Socket()->Modes();
  EXPECT_EQ(modes.protocolVersion, 2);
  EXPECT_TRUE(modes.wide);
  EXPECT_EQ(modes.scrambled, GetParam().binaryControl != 0);
  ASSERT_EQ(server_->ListenSocket()->Clients().size(), 1u);
  CClientSocket* peer = server_->ListenSocket()->Clients().front();
  EXPECT_EQ(peer->Kind(), ClientKind::Tcp);
  // The 3 matches the "03" that the client sends in its 'V' frame.
  EXPECT_EQ(peer->ClientVersion(), 3);
  // The server's side of the wire must agree with the client's, or neither could read the other's
  // frames.
  EXPECT_EQ(peer->Wire().Modes().scrambled, GetParam().binaryControl != 0);
  EXPECT_TRUE(peer->Wire().Modes().wide);
}

INSTANTIATE_TEST_SUITE_P(Cases, TcpClientOwnServerConcurrency,
                         ::testing::Values(OwnServerCase{"Plain", 0}, OwnServerCase{"BinaryControl", 1}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zorvik
