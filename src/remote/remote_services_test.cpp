// Command 'D' through the loopback test client against the real server task.
#include "remote/remote_services.h"

#include <gtest/gtest.h>

#include "platform/corelib/corelib_settings.h"
#include "platform/corelib/tag_list.h"
#include "remote/remote_call_test_support.h"
#include "tcp/tcp_server_fixture.h"

namespace zorvik {
namespace {

using test::Bytes;
using test::LoopbackClient;
using test::LoopbackFrame;
using test::RemoteRequest;

// A row whose handler does nothing but throw, to show what the server does when a remote call
// fails midway.
const RemoteCallRow kThrowingRow{7777, RemoteAccess::Read, {}, [](RemoteCallContext&) {
                                   throw std::runtime_error("handler failed");
                                 }};

// Adds the throwing row and leaves other ids to the regular lookup, so real calls work beside it.
const RemoteCallRow* LookupWithThrowingRow(std::int64_t id) {
  return id == kThrowingRow.id ? &kThrowingRow : FindRemoteCallRow(id);
}

class RemoteServicesConcurrency : public test::TcpServerTest {
 protected:
  bool Start() {
    if (!StartServer()) return false;
    // Goes into the running server's own table, because a change to the installed table would no
    // longer reach a server that has copied it.
    InstallRemoteServices(server_->Services(), LookupWithThrowingRow);
    return true;
  }
  // Gives nullopt when the frame cannot be sent or no reply becomes readable, so a missing answer
  // fails the caller's assertion instead of blocking in ReadFrame.
  std::optional<LoopbackFrame> Ask(LoopbackClient& client, const RemoteRequest& request) {
    if (!client.SendFrame('D', request.Payload()) || !AwaitReadable(client)) return std::nullopt;
    return client.ReadFrame();
  }
};

TEST_F(RemoteServicesConcurrency, RepliesCarryTheRequestCounterAndLeaveTheRunningOne) {
  ASSERT_TRUE(Start());
  LoopbackClient client;
  CClientSocket* socket = ReadyTcpClient(client);
  ASSERT_NE(socket, nullptr);
  // Taken before the request; both later counter checks are measured against it.
  const std::uint16_t running = socket->Wire().SendCounter();

  WireState request;
  request.protocolVersion = 2;
  request.keepDelimiters = false;
  // Set by hand so that the reply's counter, 500, can be told apart from the one the connection
  // keeps for its own frames.
  request.sendCounter = 499;
  CByteBuffer frame;
  const Bytes payload = RemoteRequest(1000, 0x1234).Payload();
  const std::uint32_t length = BuildFrame(request, 'D', payload, frame);
  ASSERT_TRUE(client.SendRaw({frame.GetData(), length}));
  ASSERT_TRUE(AwaitReadable(client));
  const std::optional<LoopbackFrame> reply = client.ReadFrame();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->command, 'D');
  EXPECT_EQ(reply->counter, 500);
  EXPECT_EQ(reply->payload, (Bytes{1, 0, 4, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(socket->Wire().SendCounter(), running);

  // The connection's next frame carries the counter it would have carried without the reply.
  ASSERT_TRUE(client.SendFrame('V', "25"));
  ASSERT_TRUE(AwaitReadable(client));
  const std::optional<LoopbackFrame> next = client.ReadFrame();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->command, 'V');
  EXPECT_EQ(next->counter, static_cast<std::uint16_t>(running + 1));
}

TEST_F(RemoteServicesConcurrency, TheEdgeListAndBadRequestsOverTheWire) {
  ASSERT_TRUE(Start());
  LoopbackClient client;
  ASSERT_NE(ReadyTcpClient(client), nullptr);
  // The expected replies start with a 16-bit 1, then hold the size and bytes of each output, then
  // the size and bytes of the result. For the second case that is size 2 with 5, 6, followed by a
  // result of size 0; the input-only argument does not appear.
  struct Case {
    const char* name;
    RemoteRequest request;
    Bytes reply;
  } cases[] = {
      {"5000 with one output of 8", RemoteRequest(5000).Out(8), {1, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"direction 2 echoed, direction 0 never", RemoteRequest(5000, 0xFFFF).In({4}).InOut({5, 6}),
       {1, 0, 2, 0, 0, 0, 5, 6, 0, 0, 0, 0}},
      {"a size beyond the payload", RemoteRequest(105).Arg(0, {1, 2, 3, 4}, 4000), {1, 0, 0, 0, 0, 0}},
      {"an unterminated text", RemoteRequest(112).In({'L', 0}).Out(10),
       {1, 0, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<LoopbackFrame> reply = Ask(client, c.request);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->payload, c.reply);
  }
  // A handler that throws answers nothing; the connection goes on with its next frame.
  ASSERT_TRUE(client.SendFrame('D', RemoteRequest(7777).Out(16).Payload()));
  // Nothing may arrive for 7777, so the first frame read here must be the answer to 1000. A reply
  // to the failed call would be read in its place and break the comparison below.
  const std::optional<LoopbackFrame> after = Ask(client, RemoteRequest(1000));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->payload, (Bytes{1, 0, 4, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(LogHas("Exception: TCPServer => ExecuteRemoteProcedureCall() function :: ID: 7777"));
}

TEST_F(RemoteServicesConcurrency, SettingsWritesFromAnotherMachineAreRefusedUnlessOpened) {
  ASSERT_TRUE(Start());
  LoopbackClient local;
  LoopbackClient other;
  ASSERT_NE(ReadyTcpClient(local), nullptr);
  CClientSocket* otherSocket = ReadyTcpClient(other, "127.0.0.2");
  ASSERT_NE(otherSocket, nullptr);
  ASSERT_EQ(ClassifyPeer(*otherSocket), RemotePeer::Other);
  const auto write = [&](LoopbackClient& client, std::uint32_t id, std::u16string_view value) {
    const std::optional<LoopbackFrame> reply =
        Ask(client, RemoteRequest(id).Text(u"Remote").Text(u"Key").Text(value));
    return reply ? reply->payload : Bytes{};
  };
  // A result of four bytes with the value 1; a refusal is a result of size 0.
  const Bytes done = {1, 0, 4, 0, 0, 0, 1, 0, 0, 0};
  const Bytes refused = {1, 0, 0, 0, 0, 0};
  // The local client writes first and the other one second, so a refused write that took effect
  // after all would leave "other" in the key.
  for (const std::uint32_t id : {2u, 3u, 13u}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(write(local, id, u"local"), done);
    EXPECT_EQ(write(other, id, u"other"), refused);
    EXPECT_TRUE(LogHas("peer 127.0.0.2, command 'D', id " + std::to_string(id)));
  }
  EXPECT_EQ(APGetStr(u"Remote", u"Key", u""), u"local");
  // Changed while the server runs and without installing again: the next request already has to
  // follow the new setting.
  APSetStr(u"TCP", u"RemoteControl", u"3");
  EXPECT_EQ(write(other, 3, u"opened"), done);
  EXPECT_EQ(APGetStr(u"Remote", u"Key", u""), u"opened");
}

}  // namespace
}  // namespace zorvik
