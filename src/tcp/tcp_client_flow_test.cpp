// The TCP client task's data flow against a server the test plays byte by byte: subscriptions,
// answers into the local tags, local changes out, and request mode.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "platform/corelib/corelib_remote.h"
#include "platform/corelib/tag_list.h"
#include "tcp/tcp_client_fixture.h"
#include "util/byte_buffer.h"

namespace zorvik {
namespace {

using test::ByteString;
using test::ClientSheetSpec;
using test::ScriptedServer;
using test::TextBytes;

class TcpClientFlowConcurrency : public test::TcpClientTest {
 protected:
  void SetUp() override {
    TcpClientTest::SetUp();
    library_.LoadTagList(ParseTagList(u"Status Integer\nStatus2 Integer\nR1 Integer\nL2 Integer\nLs String\n"));
  }
  // A protocol-2 frame of the server, unscrambled.
  static ByteString Frame(std::uint8_t command, const CByteBuffer& payload) {
    const std::uint32_t length = payload.GetLength() + 3;
    ByteString bytes = {kStx, '0'};
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
    bytes.insert(bytes.end(), {0, 1, 0, command});
    bytes.insert(bytes.end(), payload.GetData(), payload.GetData() + payload.GetLength());
    bytes.push_back(kEtx);
    return bytes;
  }
  // The answer to the one-row add-tags frame of R1, carrying `value`.
  static ByteString R1Answer(std::int32_t value) {
    CByteBuffer answer;
    answer.WriteInt32(1).WriteInt8(1).WriteString(u"R1", false).WriteInt32(1).WriteInt8(1).WriteInt32(
        static_cast<std::uint32_t>(value));
    return Frame('0', answer);
  }
  // A worksheet with the one row R1 (no remote name), linked with `link` in protocol 2: the
  // frames up to its add-tags frame (38 bytes) are read, the answer carries `value`.
  ::testing::AssertionResult SubscribedR1(ScriptedServer& server, ClientSheetSpec sheet, std::string_view link,
                                          std::int32_t value, ByteString* sent = nullptr) {
    sheet.address = server.Address();
    sheet.rows = {{"R1", ""}};
    Sheet(1, sheet);
    if (!StartClient() || !Linked(server, link)) return ::testing::AssertionFailure() << "not linked";
    const ByteString frames = server.ReadExactly(38);
    if (sent != nullptr) *sent = frames;
    if (frames.size() != 38) return ::testing::AssertionFailure() << "sent " << frames.size() << " bytes";
    if (!server.Write(R1Answer(value)) || !CycleUntil([&] { return Socket()->Ready(); }))
      return ::testing::AssertionFailure() << "not ready";
    return ::testing::AssertionSuccess();
  }
  // The queued changes go after a send period.
  void FlushChanges() {
    Cycle();
    clock_.Advance(150);
    EXPECT_TRUE(CycleUntil([&] { return task_->QueuedChangeCount() == 0; }));
  }
  // The queued changes sent after a send period; the `size` bytes that reached the server.
  ByteString SendChanges(ScriptedServer& server, std::size_t size = 24) {
    FlushChanges();
    return server.ReadExactly(size);
  }
  static ByteString Without(ByteString bytes, std::size_t from, std::size_t count) {
    bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.begin() + static_cast<std::ptrdiff_t>(from + count));
    return bytes;
  }
  static TagAddressKey Key(const char16_t* name) {
    TagAddressKey key;
    EXPECT_NE(DBGetVar(key, name), 0);
    return key;
  }
};

// One scalar row without a remote name: R1 goes as the remote name, the local name empty.
TEST_F(TcpClientFlowConcurrency, TheWorkedExampleSubscribesTakesTheAnswerAndSendsMergedChanges) {
  ScriptedServer server;
  ByteString sent;
  ASSERT_TRUE(SubscribedR1(server, {}, "<1|1|0|2|0|0>", 42, &sent));
  // 'P' "3" in protocol-1 form, 'V' "03" in protocol-2 form, then the add-tags frame.
  const ByteString addTags(sent.begin() + 18, sent.end());
  EXPECT_EQ(Without(addTags, 7, 2), (ByteString{kStx, '0', 12, 0, 0, 0, 0, '0', 1, 0, 0, 0, 2, 2, 'R', '1', 0, kEtx}));
  EXPECT_EQ(TagInt(u"R1"), 42);

  // Ten changes within one send period: one record with the last value.
  for (int value = 100; value < 110; ++value) WriteTag(u"R1", value);
  Cycle();
  EXPECT_EQ(task_->QueuedChangeCount(), 1u);
  const ByteString write = SendChanges(server);
  ASSERT_EQ(write.size(), 24u);
  EXPECT_EQ(Without(write, 7, 2), (ByteString{kStx, '0', 16, 0, 0, 0, 0, '2', 1, 0, 0, 0, 2, 2, 'R', '1', 1, 109, 0,
                                              0, 0, kEtx}));
}

// Without acknowledgements nothing is held back; with them, an update of a tag whose write is
// in flight is dropped until its frame is acknowledged.
TEST_F(TcpClientFlowConcurrency, UpdatesWaitForTheAcknowledgementOfTheirTagsWrite) {
  ScriptedServer server;
  ASSERT_TRUE(SubscribedR1(server, {}, "<1|1|0|2|0|1>", 1));
  WriteTag(u"R1", 5);
  const ByteString write = SendChanges(server);
  ASSERT_EQ(write.size(), 24u);
  const std::uint16_t frame = static_cast<std::uint16_t>(write[7] | (write[8] << 8));
  EXPECT_TRUE(Socket()->Writes().InFlight(Key(u"R1")));

  CByteBuffer update;
  update.WriteInt32(1).WriteInt8(2).WriteString(u"R1", false).WriteInt8(1).WriteInt32(77);
  ASSERT_TRUE(server.Write(Frame('1', update)));
  ASSERT_TRUE(CycleUntil([&] { return LogHas("TCPClient: Received 1 tag(s)"); }));
  EXPECT_EQ(TagInt(u"R1"), 5);
  CByteBuffer ack;
  ack.WriteInt32(1).WriteInt16(frame);
  ASSERT_TRUE(server.Write(Frame('O', ack)));
  ASSERT_TRUE(CycleUntil([&] { return !Socket()->Writes().InFlight(Key(u"R1")); }));
  ASSERT_TRUE(server.Write(Frame('1', update)));
  ASSERT_TRUE(CycleUntil([&] { return TagInt(u"R1") == 77; }));
}

// Records past a quarter of BufferSize go in a new frame with its own count; a last row that
// names no tag here does not keep the rows before it from going out.
TEST_F(TcpClientFlowConcurrency, AddTagsSplitIntoFramesEachWithItsCount) {
  Set(u"BufferSize", "64");
  ScriptedServer server;
  ClientSheetSpec sheet{.address = server.Address()};
  sheet.rows = {{"R1", "Remote_long_name_1"}, {"L2", "Remote_long_name_2"}, {"Nowhere", "X"}};
  Sheet(1, sheet);
  ASSERT_TRUE(StartClient());
  ASSERT_TRUE(Linked(server, "<1|1|0|2|0|0>"));
  const ByteString sent = server.ReadExactly(5 + 13 + 38 + 38);
  ASSERT_EQ(sent.size(), 94u);
  for (const std::size_t at : {18u, 56u}) {
    EXPECT_EQ(sent[at + 9], '0');
    EXPECT_EQ(sent[at + 10], 1) << "count of the frame at " << at;
  }
  EXPECT_EQ(sent[56 + 16], 'R');
  EXPECT_EQ(sent[56 + 33], '2');
  EXPECT_TRUE(server.Read(100).empty());
}

TEST_F(TcpClientFlowConcurrency, AReceiveOnlyWorksheetTakesValuesAndSendsNoChange) {
  ScriptedServer server;
  ASSERT_TRUE(SubscribedR1(server, {.receiveOnly = "1"}, "<1|1|0|2|0|0>", 42));
  EXPECT_EQ(TagInt(u"R1"), 42);
  WriteTag(u"R1", 5);
  FlushChanges();
  EXPECT_TRUE(server.Read(500).empty());
}

// A server that does not acknowledge writes: nothing is recorded, every update is applied.
TEST_F(TcpClientFlowConcurrency, WithoutAcknowledgementsNoWriteIsHeldInFlight) {
  ScriptedServer server;
  ASSERT_TRUE(SubscribedR1(server, {}, "<1|1|0|2|0|0>", 1));
  WriteTag(u"R1", 5);
  ASSERT_EQ(SendChanges(server).size(), 24u);
  EXPECT_EQ(Socket()->Writes().TagCount(), 0u);
  CByteBuffer update;
  update.WriteInt32(1).WriteInt8(2).WriteString(u"R1", false).WriteInt8(1).WriteInt32(77);
  ASSERT_TRUE(server.Write(Frame('1', update)));
  ASSERT_TRUE(CycleUntil([&] { return TagInt(u"R1") == 77; }));
}

// A master worksheet takes none of the server's values and pushes its own after every link.
TEST_F(TcpClientFlowConcurrency, AMasterWorksheetPushesItsValuesAfterEveryLink) {
  ScriptedServer server;
  ClientSheetSpec sheet{.address = server.Address(), .clientIsMaster = "1"};
  sheet.rows = {{"R1", ""}};
  Sheet(1, sheet);
  ASSERT_TRUE(StartClient());
  WriteTag(u"R1", 9);
  for (int link = 0; link < 2; ++link) {
    SCOPED_TRACE(link);
    if (link == 1) {
      server.Reset();
      ASSERT_TRUE(CycleUntil([&] { return Socket() == nullptr; }));
      clock_.Advance(30001);
    }
    ASSERT_TRUE(Linked(server, "<1|1|0|2|0|0>"));
    ASSERT_EQ(server.ReadExactly(38).size(), 38u);
    ASSERT_TRUE(server.Write(R1Answer(42)));
    ASSERT_TRUE(CycleUntil([&] { return Socket()->Ready(); }));
    EXPECT_EQ(TagInt(u"R1"), 9);
    ASSERT_TRUE(CycleUntil([&] { return task_->QueuedChangeCount() == 1; }));
    const ByteString write = SendChanges(server);
    ASSERT_EQ(write.size(), 24u);
    EXPECT_EQ(write[9], '2');
    EXPECT_EQ(write[19], 9);
  }
}

// Changes of two worksheets go out in two frames, each to its own server.
TEST_F(TcpClientFlowConcurrency, ChangesOfTwoWorksheetsGoInOneFrameEach) {
  ScriptedServer first;
  ScriptedServer second;
  ClientSheetSpec one{.address = first.Address()};
  one.rows = {{"R1", ""}};
  ClientSheetSpec two{.statusTag = "Status2", .address = second.Address()};
  two.rows = {{"L2", "R2"}};
  Sheet(1, one);
  Sheet(2, two);
  ASSERT_TRUE(StartClient());
  ASSERT_TRUE(Linked(first, "<1|1|0|2|0|0>", 0));
  ASSERT_TRUE(Linked(second, "<1|1|0|2|0|0>", 1));
  ASSERT_EQ(first.ReadExactly(38).size(), 38u);
  ASSERT_EQ(second.ReadExactly(18 + 22).size(), 40u);
  ASSERT_TRUE(first.Write(R1Answer(1)));
  CByteBuffer answer;
  answer.WriteInt32(1).WriteInt8(1).WriteString(u"L2", false).WriteInt32(1).WriteInt8(1).WriteInt32(2);
  ASSERT_TRUE(second.Write(Frame('0', answer)));
  ASSERT_TRUE(CycleUntil([&] { return Socket(0)->Ready() && Socket(1)->Ready(); }));
  WriteTag(u"L2", 20);
  WriteTag(u"R1", 10);
  Cycle();
  EXPECT_EQ(task_->QueuedChangeCount(), 2u);
  const ByteString toFirst = SendChanges(first);
  const ByteString toSecond = second.ReadExactly(24);
  ASSERT_EQ(toFirst.size(), 24u);
  ASSERT_EQ(toSecond.size(), 24u);
  EXPECT_EQ(toFirst[10], 1);
  EXPECT_EQ(toFirst[19], 10);
  EXPECT_EQ(toSecond[16], 'R');
  EXPECT_EQ(toSecond[17], '2');
  EXPECT_EQ(toSecond[19], 20);
}

TEST_F(TcpClientFlowConcurrency, RequestModeRegistersWritesAndTakesAnswers) {
  Set(u"SetQualityToBadOnError", "1");
  ScriptedServer server;
  ClientSheetSpec sheet{.address = server.Address()};
  sheet.rows = {{"R1", "rem1"}, {"Nowhere", ""}, {"Ls", ""}};
  Sheet(1, sheet);
  ASSERT_TRUE(StartClient());
  ASSERT_TRUE(Linked(server, "<1|2|0|0|0|0>"));
  EXPECT_EQ(server.Read(), TextBytes("<2|1|3|1|0|3|REM1| |LS>"));
  EXPECT_TRUE(Socket()->Ready());

  ASSERT_TRUE(server.Write(TextBytes("<0|5|0|2|0|1|17|3|3|x>")));
  ASSERT_TRUE(CycleUntil([&] { return TagInt(u"R1") == 17; }));
  ASSERT_TRUE(CycleUntil([&] { return CVGetQuality(Key(u"Ls")) == 0; }));
  EXPECT_TRUE(LogHas("TCPClient: Server says that cannot read from remote tag . Status = 3, group = 0, row = 3."));

  WriteTag(u"R1", 5);
  ASSERT_TRUE(CycleUntil([&] { return LogHas("TCPClient: Sending 5 to tag rem1"); }));
  EXPECT_EQ(server.Read(), TextBytes("<3|1|2|1|REM1|5>"));

  ASSERT_TRUE(server.Write(TextBytes("<0|5|4|1|0|1|9>")));
  ASSERT_TRUE(CycleUntil([&] { return LogHas("TCPClient: Invalid group."); }));
  ASSERT_TRUE(server.Write(TextBytes("<0|5|0>")));
  ASSERT_TRUE(CycleUntil([&] { return LogHas("TCPClient: Invalid unsolicited message frame."); }));
  EXPECT_EQ(TagInt(u"R1"), 5);

  // The release goes out when the worksheet ends, numbered on.
  StopClient();
  EXPECT_EQ(server.Read(), TextBytes("<4|1|4|1|0>"));
}

}  // namespace
}  // namespace zorvik
