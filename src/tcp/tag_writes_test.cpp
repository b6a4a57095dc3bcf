// Tag writes through loopback clients of a running server: the items of '2' by key and by
// name with their optional fields, the force rule, what the write log says, and the
// acknowledgements 'O'.
#include "tcp/tag_writes.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/corelib/corelib_remote.h"
#include "platform/corelib/tag_list.h"
#include "platform/win/clock.h"
#include "tcp/client_text_trace.h"
#include "tcp/tag_subscriptions.h"
#include "tcp/tag_service_fixture.h"

namespace zorvik {
namespace {

using namespace std::chrono_literals;
using test::ByteString;
using test::ClientPayload;
using test::KeyOf;
using test::LoopbackClient;
using test::LoopbackFrame;

double Real(std::u16string_view name) {
  double value = 0;
  CVReadDouble(KeyOf(name), value);
  return value;
}

class TagWriteConcurrency : public test::TagServiceTest {
 protected:
  TagWriteConcurrency() : TagServiceTest(u"Level Real\nCount Integer\nLabel String\nSpare Real\n") {}
  // A TCP client with little room to receive that subscribed to Label.
  CClientSocket* SmallLabelReader(LoopbackClient& tcp) {
    tcp.SetReceiveBufferBytes(4096);
    CClientSocket* socket = Join(tcp, '1', 20);
    if (socket == nullptr || !SmallSendBuffer(*socket) ||
        !Command(tcp, socket, '0', ClientPayload().U32(1).U8(2).Str("Label").Str("").Get()) || !Next(tcp))
      return nullptr;
    return socket;
  }
  // A client without room that then wrote Count: the write ran, its acknowledgement waits.
  CClientSocket* FilledClientThatWrote(LoopbackClient& tcp, std::uint32_t count) {
    CClientSocket* socket = SmallLabelReader(tcp);
    if (socket == nullptr || !FillSocket(socket) ||
        !tcp.SendFrame('2', ClientPayload().U32(1).U8(2).Str("Count").U8(1).U32(count).Get()) ||
        !CycleUntil([&] { return CVReadInt(KeyOf(u"Count")) == static_cast<std::int32_t>(count); }))
      return nullptr;
    return socket;
  }
  // Once it stopped reading: string changes until updates wait in the send queue, then none,
  // so no change waits for the fan-out. The queue keeps the socket full whatever the kernel
  // still moves; the window is closed for good once the kernel probes it and finds it shut.
  bool FillSocket(CClientSocket* socket) {
    const std::u16string text(8000, u'x');
    int round = 0;
    const bool backlog = CycleUntil([&] {
      if (socket->Queue()->QueuedBytes() > 64 * 1024) return true;
      CVWriteString(KeyOf(u"Label"), text + Utf8ToUtf16(std::to_string(++round)), -1);
      return false;
    });
    return backlog && CycleUntil([&] {
             return server_->QueuedUpdateCount() == 0 && ZeroWindowProbed(socket->Handle()) &&
                    socket->Queue()->QueuedBytes() > 0 && !socket->IsWritable();
           });
  }
  // A zero-window probe went out and the window has not opened since.
  static bool ZeroWindowProbed(int handle) {
    tcp_info info{};
    socklen_t size = sizeof info;
    return ::getsockopt(handle, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 && info.tcpi_backoff > 0;
  }
  // Counts the acknowledgement jobs that found their client without room.
  void CountRefusedAcknowledgements() {
    const ServiceHandler send = server_->Services().Handler(TcpService::SendWriteAcks);
    server_->Services().Set(TcpService::SendWriteAcks, [this, send](const ServiceCall& call) {
      const bool refused = !call.client.IsWritable();
      send(call);
      if (refused) ++refusedAcks_;
    });
  }
  // Written by the workers, which may still run while the test ends.
  std::atomic<int> refusedAcks_{0};
};

// A client that writes to unknown names and keys by the thousand, with control bytes in the
// names, and subscribes keys that name nothing: the log takes at most twenty of its lines a
// second of the server's clock, each with its control bytes replaced, and the rest are
// counted. (The test clock moves on with every sleep, so the seconds are the ones the server
// saw, not a fixed number.)
TEST_F(TagWriteConcurrency, UnknownNamesAndKeysOfAClientCannotFloodTheLog) {
  ASSERT_TRUE(Start());
  ServerStopper stopper(*this);
  LoopbackClient tcp;
  CClientSocket* socket = Greeted(tcp, '1', nullptr);
  ASSERT_NE(socket, nullptr);
  ASSERT_TRUE(SendProtocol(tcp, socket, "2"));
  tcp.Modes().protocolVersion = 2;
  const std::size_t before = RunLog().size();
  std::string name(200, 'n');
  name[5] = '\x01';
  name[6] = '\n';
  constexpr std::uint32_t kItems = 500;
  constexpr std::uint32_t kFrames = 20;
  const TagAddressKey noTag{.tag = 9999};
  TagAddressKey pastArray = KeyOf(u"Level");
  pastArray.index = -7;
  ClientPayload byName;
  ClientPayload byKey;
  ClientPayload subscribe;
  byName.U32(kItems);
  byKey.U32(kItems);
  subscribe.U32(kItems);
  for (std::uint32_t i = 0; i < kItems; ++i) {
    byName.U8(2).Str(name).U8(1).U32(i);
    byKey.U8(1).Key(i % 2 == 0 ? noTag : pastArray).U8(1).U32(i);
    subscribe.U8(1).Key(i % 2 == 0 ? noTag : pastArray);
  }
  const std::uint32_t started = TickCount();
  for (std::uint32_t frame = 0; frame < kFrames; ++frame) {
    ASSERT_TRUE(Command(tcp, socket, '2', byName.Get()));
    ASSERT_TRUE(Command(tcp, socket, '2', byKey.Get()));
  }
  ASSERT_TRUE(Command(tcp, socket, '0', subscribe.Get()));
  ASSERT_TRUE(Next(tcp));
  const std::uint32_t windows = TicksBetween(started, TickCount()) / kClientTextTraceWindowMs + 2;
  const std::string log = RunLog().substr(before);
  std::uint64_t lines = 0;
  for (const char* line : {"wrote to unknown tag", "wrote to an invalid tag", "sent request for invalid tag"})
    for (std::size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++lines;
  EXPECT_LE(lines, windows * kClientTextTraceLines) << windows << " windows";
  EXPECT_GE(socket->TextTrace().Dropped(), std::uint64_t{kItems} * (2 * kFrames + 1) - windows * kClientTextTraceLines);
  // No line of the core library's own for each name or key either.
  for (const char* own : {"no such tag", "does not exist", "has no element"})
    EXPECT_EQ(log.find(own), std::string::npos) << own << "\n" << log.substr(0, 2000);
  EXPECT_NE(log.find("not traced: at most 20 a second"), std::string::npos);
  EXPECT_EQ(log.find('\x01'), std::string::npos);
  EXPECT_NE(log.find("nnnnn??nnn"), std::string::npos);
  EXPECT_NE(log.find("wrote to an invalid tag (tag id: 9999"), std::string::npos);
  // The keys wrote nothing: Level keeps its value.
  EXPECT_EQ(Real(u"Level"), 0.0);
}

TEST_F(TagWriteConcurrency, ItemsByKeyAndNameWriteWithTheirFieldsAndSkipUnknownNames) {
  ASSERT_TRUE(Start());
  ServerStopper stopper(*this);
  LoopbackClient tcp;
  CClientSocket* socket = Join(tcp, '1', 20);
  ASSERT_NE(socket, nullptr);
  ASSERT_TRUE(Command(tcp, socket, 'F', ClientPayload().U16(2).Str("25").Str("24").Get()));
  const FileTime stamp{0x01DB'1111'2222'3333};
  // With 24 and 25 listed a TCP client sends quality and stamp for a value, none for a field;
  // the unknown name is read past and the items behind it still write.
  ASSERT_TRUE(Command(tcp, socket, '2',
                      ClientPayload()
                          .U32(4)
                          .U8(1).Key(KeyOf(u"Level")).U16(64).U64(stamp.ticks).U8(2).F64(2.5)
                          .U8(2).Str("Nope").U16(1).U64(1).U8(1).U32(9)
                          .U8(2).Str("Label").U16(192).U64(stamp.ticks).U8(3).Str("text")
                          .U8(2).Str("Count->24").U8(1).U32(8)
                          .Get()));
  EXPECT_EQ(Real(u"Level"), 2.5);
  EXPECT_EQ(CVGetQuality(KeyOf(u"Level")), 64);
  EXPECT_EQ(CVGetTimeStamp(KeyOf(u"Level")).ticks, stamp.ticks);
  std::array<char16_t, 16> label{};
  CVReadString(KeyOf(u"Label"), label.data(), 16);
  EXPECT_EQ(std::u16string(label.data()), u"text");
  EXPECT_EQ(CVGetQuality(KeyOf(u"Count")), 8);
  EXPECT_TRUE(LogHas("wrote to unknown tag Nope"));
  // The write log names the writer (task id and slot), the station and the kind.
  const std::string writer = Utf16ToUtf8(FormatWide(u"0x%08X", static_cast<std::uint32_t>(WriterIdentity(*socket))));
  EXPECT_TRUE(LogHas("Remote write: Level by writer " + writer + " from 127.0.0.1 (TCP Client)")) << RunLog();
  EXPECT_EQ(WriterIdentity(*socket) >> 16, socket->Slot());
  EXPECT_EQ(WriterIdentity(*socket) & 0xFFFF, server_->GetTaskId());

  // Under a station label that the client set (remote function 17) the real peer is logged too.
  socket->SetPeerAddress(u"Panel-7");
  ASSERT_TRUE(Command(tcp, socket, '2', ClientPayload().U32(1).U8(2).Str("Count").U16(192).U64(stamp.ticks).U8(1).U32(5).Get()));
  EXPECT_EQ(CVReadInt(KeyOf(u"Count")), 5);
  EXPECT_TRUE(LogHas("Remote write: Count by writer " + writer + " from Panel-7 (TCP Client)")) << RunLog();
  EXPECT_TRUE(LogHas("write of station 'Panel-7' came from peer 127.0.0.1")) << RunLog();
}

TEST_F(TagWriteConcurrency, AFrameCutInsideAValueWritesNothingForThatItem) {
  ASSERT_TRUE(Start());
  ServerStopper stopper(*this);
  LoopbackClient tcp;
  CClientSocket* socket = Join(tcp, '1', 20);
  ASSERT_NE(socket, nullptr);
  ByteString cut = ClientPayload().U32(2).U8(2).Str("Count").U8(1).U32(5).U8(2).Str("Level").U8(2).F64(7).Get();
  cut.resize(cut.size() - 3);
  ASSERT_TRUE(Command(tcp, socket, '2', cut));
  EXPECT_EQ(CVReadInt(KeyOf(u"Count")), 5);
  EXPECT_EQ(Real(u"Level"), 0);
  EXPECT_TRUE(LogHas("ends inside item 1"));
}

TEST_F(TagWriteConcurrency, ForceCountsOnlyWhenAllowedOrLocal) {
  Set(u"WriteForceEnabled", u"0");
  ASSERT_TRUE(Start());
  ServerStopper stopper(*this);
  // An unchanged value written with force posts a forced change; without force nothing.
  const TagAddressKey spare = KeyOf(u"Spare");
  const int listener = CVTaskInit(u"ForceListener", 0, 0);
  TaskMessage record;
  CVMakeMessage(record, listener, 1024, 0, 0, 999, 0);
  ASSERT_NE(CVPrepareEvent(1, spare, record, 0), 0);
  struct Case {
    char digit;
    bool forced;
  };
  // A viewer from anywhere is not local; a thin-client viewer on this machine is.
  for (const Case& c : {Case{'3', false}, Case{'5', true}}) {
    SCOPED_TRACE(c.digit);
    LoopbackClient client;
    CClientSocket* socket = Join(client, c.digit, 20);
    ASSERT_NE(socket, nullptr);
    ASSERT_TRUE(Command(client, socket, '2', ClientPayload().U32(1).U8(1).Key(spare).U8(1).U8(2).F64(0).Get()));
    TaskMessage posted;
    EXPECT_EQ(CVGetMessage(posted, listener) != 0, c.forced);
    client.Close();
    ASSERT_TRUE(CycleUntil([&] { return server_->ClientCount() == 0; }));
  }
  CVTaskEnd(listener);
}

TEST_F(TagWriteConcurrency, AcknowledgementsGatherFramesInOrderAheadOfTheUpdates) {
  Set(u"ClientWaitResponse", u"1");
  ASSERT_TRUE(Start());
  ServerStopper stopper(*this);
  LoopbackClient tcp;
  CClientSocket* socket = Join(tcp, '1', 20);
  ASSERT_NE(socket, nullptr);
  ASSERT_TRUE(Command(tcp, socket, '0', ClientPayload().U32(1).U8(2).Str("Level").Str("").Get()));
  ASSERT_TRUE(Next(tcp).has_value());
  // A frame with no items is not acknowledged.
  ASSERT_TRUE(Command(tcp, socket, '2', ClientPayload().U32(0).Get()));
  // Two write frames read in one go run in one receive job: one 'O' for both, then the update.
  const ByteString first = tcp.BuildFrame('2', ClientPayload().U32(1).U8(2).Str("Level").U8(2).F64(1).Get());
  const ByteString second = tcp.BuildFrame('2', ClientPayload().U32(1).U8(2).Str("Level").U8(2).F64(2).Get());
  ByteString both = first;
  both.insert(both.end(), second.begin(), second.end());
  ASSERT_TRUE(tcp.SendRaw(both));
  std::optional<LoopbackFrame> frame = Next(tcp);
  ASSERT_TRUE(frame.has_value());
  ASSERT_EQ(frame->command, 'O');
  ASSERT_EQ(frame->payload.size(), 4u + 2u * 2u);
  std::uint32_t count = 0;
  std::memcpy(&count, frame->payload.data(), 4);
  std::uint16_t counters[2] = {};
  std::memcpy(counters, frame->payload.data() + 4, 4);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(static_cast<std::uint16_t>(counters[1] - counters[0]), 1);
  frame = Next(tcp);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->command, '1');
}

TEST_F(TagWriteConcurrency, AnUnwritableClientsAcknowledgementWaitsThenGoesOnceItReads) {
  Set(u"ClientWaitResponse", u"1");
  ASSERT_TRUE(Start());
  CountRefusedAcknowledgements();
  ServerStopper stopper(*this);
  LoopbackClient tcp;
  CClientSocket* socket = FilledClientThatWrote(tcp, 7);
  ASSERT_NE(socket, nullptr);
  // The acknowledgement keeps coming back while the client cannot take it.
  ASSERT_TRUE(CycleUntil([&] { return refusedAcks_.load() >= 2; }));
  for (int i = 0; i < 50; ++i) Cycle();
  EXPECT_EQ(server_->ClientCount(), 1u);
  EXPECT_TRUE(CycleUntil([&] {
    const std::vector<JobKind> waiting = server_->PendingJobKinds(socket);
    return std::find(waiting.begin(), waiting.end(), JobKind::WriteAck) != waiting.end();
  }));
  // Reading makes room: the 'O' follows the updates that filled the socket.
  std::optional<LoopbackFrame> frame;
  do {
    frame = Next(tcp);
    ASSERT_TRUE(frame.has_value());
  } while (frame->command == '1');
  ASSERT_EQ(frame->command, 'O');
  std::uint32_t count = 0;
  std::memcpy(&count, frame->payload.data(), 4);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(frame->payload.size(), 4u + 2u);
}

TEST_F(TagWriteConcurrency, AClientWithoutRoomForItsAcknowledgementIsClosedAfterSixtySeconds) {
  Set(u"ClientWaitResponse", u"1");
  ASSERT_TRUE(Start());
  CountRefusedAcknowledgements();
  ServerStopper stopper(*this);
  LoopbackClient tcp;
  CClientSocket* socket = FilledClientThatWrote(tcp, 8);
  ASSERT_NE(socket, nullptr);
  // The acknowledgement found no room: its time runs from here.
  ASSERT_TRUE(CycleUntil([&] { return refusedAcks_.load() > 0; }));
  ASSERT_EQ(server_->ClientCount(), 1u);
  ASSERT_FALSE(socket->IsWritable());
  // No change waits, so the fan-out has no pass to skip: what closes it is the acknowledgement.
  EXPECT_EQ(socket->Tags().skippedPasses.load(), 0u);
  // A refused one waits in the pending list for a later cycle: the worker that ran it does not
  // take it again at once, over and over, for the whole minute.
  int seen = refusedAcks_.load();
  std::this_thread::sleep_for(200ms);
  EXPECT_LE(refusedAcks_.load(), seen + 1) << "the acknowledgement runs again and again";
  clock_.Advance(kUnwritableCloseMs - 1000);
  seen = refusedAcks_.load();
  ASSERT_TRUE(CycleUntil([&] { return refusedAcks_.load() >= seen + 2; }));
  EXPECT_FALSE(socket->ReadLockedFlag(ClientFlag::CloseNotified));
  EXPECT_EQ(server_->ClientCount(), 1u);
  clock_.Advance(1001);
  EXPECT_TRUE(CycleUntil([&] { return server_->ClientCount() == 0; }));
}

TEST_F(TagWriteConcurrency, NoAcknowledgementWithoutClientWaitResponse) {
  ASSERT_TRUE(Start());
  ServerStopper stopper(*this);
  LoopbackClient tcp;
  CClientSocket* socket = Join(tcp, '1', 20);
  ASSERT_NE(socket, nullptr);
  ASSERT_TRUE(Command(tcp, socket, '2', ClientPayload().U32(1).U8(2).Str("Count").U8(1).U32(3).Get()));
  for (int i = 0; i < 100; ++i) Cycle();
  EXPECT_TRUE(server_->PendingJobKinds(socket).empty());
  EXPECT_FALSE(Readable(tcp));
  EXPECT_EQ(CVReadInt(KeyOf(u"Count")), 3);
}

}  // namespace
}  // namespace zorvik
