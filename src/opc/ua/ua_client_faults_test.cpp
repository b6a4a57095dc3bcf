// The client against servers that fail it, and against texts that name no server.
#include <gtest/gtest.h>

#include <thread>

#include "opc/ua/ua_client.h"
#include "opc/ua/ua_client_test_support.h"
#include "opc/ua/ua_fake_server.h"
#include "opc/ua/ua_test_peer.h"
#include "testing/captured_log.h"
#include "util/wide_text.h"

namespace zorvik::opcua {
namespace {

using testing::FakeBehaviour;
using testing::FakeServer;
using testing::RecordingListener;
using testing::TestSettings;

UaClientSettings QuickSettings(std::string url) {
  UaClientSettings settings = TestSettings(std::move(url));
  settings.callTimeout = std::chrono::milliseconds(300);
  return settings;
}

TEST(UaClientFaultsConcurrencyTest, ConnectFailsWithTheServersFault) {
  struct Row {
    FakeBehaviour behaviour;
    StatusCode expected;
    std::u16string logged;
  };
  const std::vector<Row> table{
      {FakeBehaviour::Silent, kBadTimeout, u"no connection"},
      {FakeBehaviour::Garbage, kBadDecodingError, u"not a message"},
      {FakeBehaviour::RefuseHello, testing::kBadTcpServerTooBusy, u"too busy"},
      {FakeBehaviour::NoAnonymous, kBadIdentityTokenRejected, u"no anonymous user token policy"},
  };
  for (const Row& row : table) {
    test::CapturedLog log;
    FakeServer server(row.behaviour);
    RecordingListener listener;
    UaClient client(QuickSettings(server.Url()), &listener);
    EXPECT_EQ(client.Connect(), row.expected) << static_cast<int>(row.behaviour);
    EXPECT_FALSE(client.IsConnected());
    EXPECT_TRUE(log.Contains(row.logged)) << Utf16ToUtf8(log.Text());
    EXPECT_TRUE(listener.statuses.empty());
    std::vector<DataValue> values;
    EXPECT_EQ(client.Read({testing::ValueOfNode(NodeId::Numeric(0, 2259))}, values), kBadNotConnected);
  }
}

TEST(UaClientFaultsConcurrencyTest, UrlsThatNameNoServerFail) {
  const std::string closedPort = "opc.tcp://127.0.0.1:" + std::to_string(testing::FreeLoopbackPort());
  const std::vector<std::pair<std::string, StatusCode>> table{
      {closedPort, kBadCommunicationError},
      {"opc.tcp://127.0.0.1", kBadTcpEndpointUrlInvalid},
      {"opc.tcp://:4840", kBadTcpEndpointUrlInvalid},
      {"http://127.0.0.1:4840", kBadTcpEndpointUrlInvalid},
  };
  for (const auto& [url, expected] : table) {
    test::CapturedLog log;
    UaClient client(QuickSettings(url), nullptr);
    EXPECT_EQ(client.Connect(), expected) << url;
    EXPECT_GT(log.Count(), 0u) << url;
  }
}

TEST(UaClientFaultsConcurrencyTest, TheServerEndingTheSessionOrTheConnectionIsReportedDown) {
  const std::vector<std::pair<FakeBehaviour, StatusCode>> table{
      {FakeBehaviour::CloseSessionAfterConnect, kBadSessionClosed},
      {FakeBehaviour::ErrorAfterConnect, testing::kBadTcpServerTooBusy},
  };
  for (const auto& [behaviour, expected] : table) {
    test::CapturedLog log;
    FakeServer server(behaviour);
    RecordingListener listener;
    UaClient client(QuickSettings(server.Url()), &listener);
    ASSERT_EQ(client.Connect(), kGood);
    std::vector<DataValue> values;
    EXPECT_EQ(client.Read({testing::ValueOfNode(NodeId::Numeric(0, 2259))}, values), expected);
    ASSERT_TRUE(listener.WaitFor([&] { return listener.statuses.size() == 2; }));
    EXPECT_EQ(listener.statuses[0], std::make_pair(true, kGood));
    EXPECT_EQ(listener.statuses[1], std::make_pair(false, expected));
    EXPECT_TRUE(log.Contains(u"is down")) << Utf16ToUtf8(log.Text());
    EXPECT_FALSE(client.IsConnected());
  }
}

TEST(UaClientFaultsConcurrencyTest, AStalledServerTimesOutCallsAndItsStatusReadMarksItDown) {
  FakeServer server(FakeBehaviour::StallAfterConnect);
  RecordingListener listener;
  UaClientSettings settings = QuickSettings(server.Url());
  settings.statusInterval = std::chrono::milliseconds(10);
  UaClient client(settings, &listener);
  ASSERT_EQ(client.Connect(), kGood);
  std::vector<DataValue> values;
  EXPECT_EQ(client.Read({testing::ValueOfNode(NodeId::Numeric(0, 2259))}, values), kBadTimeout);
  ASSERT_TRUE(listener.WaitFor([&] { return listener.statuses.size() == 2; }));
  EXPECT_EQ(listener.statuses[1], std::make_pair(false, kBadTimeout));
}

TEST(UaClientFaultsConcurrencyTest, AFullPipelineAnswersTooManyOperationsAndLogsOncePerBurst) {
  test::CapturedLog log;
  FakeServer server(FakeBehaviour::StallAfterConnect);
  RecordingListener listener;
  UaClientSettings settings = QuickSettings(server.Url());
  settings.channel.maxInFlight = 1;
  settings.channel.maxWaiting = 1;
  settings.statusInterval = std::chrono::hours(1);
  UaClient client(settings, &listener);
  ASSERT_EQ(client.Connect(), kGood);
  const std::vector<ReadValueId> state{testing::ValueOfNode(NodeId::Numeric(0, 2259))};
  StatusCode blocked = kGood;
  std::thread first([&] {
    std::vector<DataValue> values;
    blocked = client.Read(state, values, std::chrono::minutes(1));
  });
  // The first call holds the only place until the server drops the connection.
  ASSERT_TRUE(testing::Eventually([&] { return client.RequestsInFlight() == 1; }));
  std::vector<DataValue> values;
  EXPECT_EQ(client.Read(state, values, std::chrono::milliseconds(50)), kBadTooManyOperations);
  EXPECT_EQ(client.Read(state, values, std::chrono::milliseconds(50)), kBadTooManyOperations);
  EXPECT_EQ(client.Counters().tooManyOperations, 2u);
  std::size_t lines = 0;
  for (const auto& line : log.Lines()) lines += line.find(u"pipeline is full") != std::u16string::npos;
  EXPECT_EQ(lines, 1u);
  server.DropConnection();
  first.join();
  EXPECT_EQ(blocked, kBadConnectionClosed);
}

}  // namespace
}  // namespace zorvik::opcua
