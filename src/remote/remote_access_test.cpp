// The access policy on every path of a real server socket: a peer the project does not let
// write changes no tag, whichever command carries the write, and a permitted one writes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/corelib/corelib_settings.h"
#include "platform/corelib/tag_database_calls.h"
#include "remote/remote_call_test_support.h"
#include "remote/remote_data_test_support.h"
#include "tcp/text_tag_commands.h"

namespace zorvik {
namespace {

using test::ByteString;
using test::ClientPayload;
using test::LoopbackClient;
using test::LoopbackFrame;

class RemoteAccessConcurrency : public test::RemoteDataTest {
 protected:
  RemoteAccessConcurrency() : RemoteDataTest(u"Level Real\n") {}
  double Level() const {
    double value = 0;
    CVReadDouble(test::KeyOf(u"Level"), value);
    return value;
  }
  std::size_t Occurrences(const std::string& text) const {
    const std::string log = RunLog();
    std::size_t count = 0;
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
    return count;
  }
};

struct WriteCase {
  const char* what;
  bool protocol1;
  std::uint8_t command;
  ByteString payload;
};

ByteString Text(std::string_view text) { return {text.begin(), text.end()}; }

TEST_F(RemoteAccessConcurrency, EveryTagWritePathAsksThePolicy) {
  Set(u"RemoteWrite", u"1");
  ASSERT_TRUE(StartRemote());
  InstallTextTagServices(server_->Services());
  ServerStopper stopper(*this);
  const std::vector<WriteCase> cases = {
      {"binary write", false, '2', ClientPayload().U32(1).U8(2).Str("Level").U8(2).F64(4.5).Get()},
      {"add tags with a value", false, '0', ClientPayload().U32(1).U8(3).Str("Level").Str("").U64(0).U8(2).F64(4.5).Get()},
      {"text write", true, '2', Text("Level\t4.5\n")},
  };
  for (const WriteCase& c : cases) {
    for (const char* source : {"127.0.0.2", "127.0.0.1"}) {
      SCOPED_TRACE(std::string(c.what) + " from " + source);
      CVWriteDouble(test::KeyOf(u"Level"), 1.0, -1);
      LoopbackClient client;
      CClientSocket* socket = c.protocol1 ? Greeted(client, '1', source) : JoinAs(client, false, source);
      ASSERT_NE(socket, nullptr);
      const std::string refusal = std::string("Remote write request refused: peer 127.0.0.2, command '") +
                                  static_cast<char>(c.command) + "'";
      const std::size_t refusals = Occurrences(refusal);
      // A frame of the text protocol carries no counter to wait for: the refusal line or the
      // value tells that it ran.
      if (c.protocol1) {
        ASSERT_TRUE(client.SendFrame(c.command, c.payload));
      } else {
        ASSERT_TRUE(Command(client, socket, c.command, c.payload));
      }
      const bool permitted = std::string(source) == "127.0.0.1";
      if (permitted) {
        EXPECT_TRUE(CycleUntil([&] { return Level() == 4.5; }));
      } else {
        EXPECT_TRUE(CycleUntil([&] { return Occurrences(refusal) > refusals; }));
        for (int i = 0; i < 50; ++i) Cycle();
        EXPECT_EQ(Level(), 1.0);
      }
      // Gone before the next connects: a new client is told by the count of clients.
      client.Close();
      ASSERT_TRUE(CycleUntil([&] { return server_->ClientCount() == 0 && server_->DeadSocketCount() == 0; }));
    }
  }
}

// A settings read of a secret answers empty to every peer, the one with the control right
// too, logs the refusal and changes nothing; plain keys read for all.
TEST_F(RemoteAccessConcurrency, SecretSettingsReachNoPeerWhateverItsRights) {
  Set(u"RemoteControl", u"1");
  ASSERT_TRUE(StartRemote());
  ServerStopper stopper(*this);
  APSetStr(u"CNP", u"SMTP_Password", u"secret");
  APSetStr(u"CNP", u"SMTP_Server", u"mail.plant");
  struct Case {
    const char* source;
    const char16_t* key;
    const char16_t* value;
  } cases[] = {{"127.0.0.2", u"SMTP_Password", u""},
               {"127.0.0.2", u"SMTP_Server", u"mail.plant"},
               {"127.0.0.1", u"SMTP_Password", u""},
               {"127.0.0.1", u"SMTP_Server", u"mail.plant"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.source) + " " + Utf16ToUtf8(c.key));
    LoopbackClient client;
    ASSERT_NE(JoinAs(client, false, c.source), nullptr);
    ASSERT_TRUE(client.SendFrame('D', test::RemoteRequest(4).Text(u"CNP").Text(c.key).Text(u"").Out(0).Int(64).Payload()));
    const std::vector<LoopbackFrame> frames = ReadUntil(client, 'D', [](const LoopbackFrame&) { return true; });
    ASSERT_EQ(frames.size(), 1u);
    const std::optional<test::RemoteReply> reply = test::ParseRemoteReply(frames[0].payload, 1);
    ASSERT_TRUE(reply);
    EXPECT_EQ(test::TextOf(reply->outputs[0]), c.value);
    client.Close();
    ASSERT_TRUE(CycleUntil([&] { return server_->ClientCount() == 0 && server_->DeadSocketCount() == 0; }));
  }
  EXPECT_TRUE(LogHas("TCPServer: client 127.0.0.2 asked 'D' 4 for the secret setting [CNP] SMTP_Password: not served"));
  EXPECT_TRUE(LogHas("TCPServer: client 127.0.0.1 asked 'D' 4 for the secret setting [CNP] SMTP_Password: not served"));
  EXPECT_EQ(APGetStr(u"CNP", u"SMTP_Password", u""), u"secret");
}

// Every kind of settings read asks the one list of secrets, for a peer without rights and for
// one with the control right alike: texts answer empty, numbers their default, never the
// numeric start of a secret; plain keys still read.
TEST_F(RemoteAccessConcurrency, SecretsAreHiddenFromEverySettingsReadKind) {
  Set(u"RemoteControl", u"1");
  ASSERT_TRUE(StartRemote());
  ServerStopper stopper(*this);
  const std::pair<const char16_t*, const char16_t*> secrets[] = {
      {u"CNP", u"SMTP_Password"}, {u"CNP", u"Data"}, {u"Options", u"ConfigurationFlags"}, {u"Security", u"Key"}};
  for (const auto& [section, key] : secrets) {
    APSetStr(section, key, u"4711secret");
    APCorvaneSetStr(section, key, u"4711secret");
    APCorvaneSetStrLocal(section, key, u"4711secret");
  }
  APSetStr(u"CNP", u"SMTP_Port", u"25");
  APCorvaneSetStr(u"CNP", u"SMTP_Port", u"25");
  APCorvaneSetStrLocal(u"CNP", u"SMTP_Port", u"25");
  // Text kinds: section, key, default, text out, count; number kinds: section, key, default.
  const std::uint32_t textKinds[] = {4, 9, 12, 321};
  const std::uint32_t numberKinds[] = {5, 8, 14, 320};
  // Without rights, and with the control right (the local peer, RemoteControl 1).
  for (const char* source : {"127.0.0.2", "127.0.0.1"}) {
    SCOPED_TRACE(source);
    LoopbackClient client;
    ASSERT_NE(JoinAs(client, false, source), nullptr);
    const auto ask = [&](const test::RemoteRequest& request, std::size_t outputs) {
      EXPECT_TRUE(client.SendFrame('D', request.Payload()));
      const std::vector<LoopbackFrame> frames = ReadUntil(client, 'D', [](const LoopbackFrame&) { return true; });
      EXPECT_EQ(frames.size(), 1u);
      std::optional<test::RemoteReply> reply = test::ParseRemoteReply(frames.at(0).payload, outputs);
      EXPECT_TRUE(reply);
      return reply.value_or(test::RemoteReply{});
    };
    for (const auto& [section, key] : secrets) {
      for (const std::uint32_t id : textKinds) {
        SCOPED_TRACE(Utf16ToUtf8(key) + " id " + std::to_string(id));
        const test::RemoteReply reply = ask(test::RemoteRequest(id).Text(section).Text(key).Text(u"").Out(0).Int(64), 1);
        ASSERT_EQ(reply.outputs.size(), 1u);
        EXPECT_EQ(test::TextOf(reply.outputs[0]), u"");
      }
      for (const std::uint32_t id : numberKinds) {
        SCOPED_TRACE(Utf16ToUtf8(key) + " id " + std::to_string(id));
        EXPECT_EQ(test::IntOf(ask(test::RemoteRequest(id).Text(section).Text(key).Int(-5), 0).result), -5);
      }
    }
    for (const std::uint32_t id : numberKinds) {
      SCOPED_TRACE("plain key, id " + std::to_string(id));
      EXPECT_EQ(test::IntOf(ask(test::RemoteRequest(id).Text(u"CNP").Text(u"SMTP_Port").Int(-5), 0).result), 25);
    }
    for (const std::uint32_t id : {4u, 321u}) {
      SCOPED_TRACE("plain key, id " + std::to_string(id));
      const test::RemoteReply reply =
          ask(test::RemoteRequest(id).Text(u"CNP").Text(u"SMTP_Port").Text(u"").Out(0).Int(64), 1);
      ASSERT_EQ(reply.outputs.size(), 1u);
      EXPECT_EQ(test::TextOf(reply.outputs[0]), u"25");
    }
    client.Close();
    ASSERT_TRUE(CycleUntil([&] { return server_->ClientCount() == 0 && server_->DeadSocketCount() == 0; }));
  }
  EXPECT_TRUE(LogHas("TCPServer: client 127.0.0.2 asked 'D' 320 for the secret setting [CNP] SMTP_Password: not served"));
  EXPECT_TRUE(LogHas("TCPServer: client 127.0.0.1 asked 'D' 14 for the secret setting [CNP] SMTP_Password: not served"));
}

}  // namespace
}  // namespace zorvik
