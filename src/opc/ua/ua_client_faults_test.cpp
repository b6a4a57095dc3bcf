// The client against servers that fail it, and against texts that name no server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>

#include "opc/ua/ua_client.h"
#include "opc/ua/ua_client_test_support.h"
#include "opc/ua/ua_fake_server.h"
#include "opc/ua/ua_test_peer.h"
#include "platform/win/clock.h"
#include "testing/captured_log.h"
#include "util/wide_text.h"

namespace zorvik::opcua {
namespace {

using testing::FakeBehaviour;
using testing::FakeServer;
using testing::RecordingListener;
using testing::TestSettings;

// A call time-out short enough to wait out in a test; only where the test expects it to pass,
// since a loaded machine can take longer than that to connect.
UaClientSettings SettingsTimingOutAfter(std::string url, std::chrono::milliseconds callTimeout) {
  UaClientSettings settings = TestSettings(std::move(url));
  settings.callTimeout = callTimeout;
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
      {FakeBehaviour::RefuseChannel, kBadSecurityChecksFailed, u"did not open (0x80130000)"},
  };
  for (const Row& row : table) {
    test::CapturedLog log;
    FakeServer server(row.behaviour);
    RecordingListener listener;
    const bool silent = row.behaviour == FakeBehaviour::Silent;
    UaClient client(silent ? SettingsTimingOutAfter(server.Url(), std::chrono::milliseconds(300)) : TestSettings(server.Url()),
                    &listener);
    EXPECT_EQ(client.Connect(), row.expected) << static_cast<int>(row.behaviour);
    EXPECT_FALSE(client.IsConnected());
    EXPECT_TRUE(log.Contains(row.logged)) << Utf16ToUtf8(log.Text());
    EXPECT_TRUE(listener.statuses.empty());
    std::vector<DataValue> values;
    EXPECT_EQ(client.Read({testing::ValueOfNode(NodeId::Numeric(0, 2259))}, values), kBadNotConnected);
  }
}

TEST(UaClientFaultsConcurrencyTest, AReplyOfNestedArraysFailsTheConnectionInBoundedMemory) {
  test::CapturedLog log;
  FakeServer server(FakeBehaviour::NestedNamespaces);
  RecordingListener listener;
  UaClient client(TestSettings(server.Url()), &listener);
  const bool reset = testing::ResetResidentPeak(getpid());
  const std::int64_t start = testing::ResidentPeakOf(getpid());
  EXPECT_EQ(client.Connect(), kBadEncodingLimitsExceeded);
  EXPECT_FALSE(client.IsConnected());
  EXPECT_TRUE(log.Contains(u"the namespace array could not be read")) << Utf16ToUtf8(log.Text());
  if (reset) {
    EXPECT_LT(testing::ResidentPeakOf(getpid()) - start, testing::kResidentPerHeapByte * (std::int64_t{64} << 20));
  }
}

TEST(UaClientFaultsConcurrencyTest, UrlsThatNameNoServerFail) {
  const std::string closedPort = "opc.tcp://127.0.0.1:" + std::to_string(test::FreeLoopbackPort());
  const std::vector<std::pair<std::string, StatusCode>> table{
      {closedPort, kBadCommunicationError},
      {"opc.tcp://127.0.0.1", kBadTcpEndpointUrlInvalid},
      {"opc.tcp://:4840", kBadTcpEndpointUrlInvalid},
      {"http://127.0.0.1:4840", kBadTcpEndpointUrlInvalid},
  };
  for (const auto& [url, expected] : table) {
    test::CapturedLog log;
    UaClient client(TestSettings(url), nullptr);
    EXPECT_EQ(client.Connect(), expected) << url;
    EXPECT_GT(log.Count(), 0u) << url;
  }
}

// A server that is down is asked again no sooner than an interval that starts at the least
// and doubles with every failure up to the most; its failure is logged once, not per attempt.
TEST(UaClientFaultsConcurrencyTest, AServerThatIsDownIsRetriedWithGrowingSpacingAndLoggedOnce) {
  using std::chrono::milliseconds;
  using Clock = std::chrono::steady_clock;
  test::CapturedLog log;
  UaClientSettings settings = TestSettings("opc.tcp://127.0.0.1:" + std::to_string(test::FreeLoopbackPort()));
  settings.minReconnectInterval = milliseconds(40);
  settings.maxReconnectInterval = milliseconds(160);
  UaClient client(settings, nullptr);
  // The client counts from the end of an attempt, which lies between the start of the call
  // that made it and the return of the next call that is let through.
  Clock::time_point previousCall = Clock::now();
  ASSERT_EQ(client.Connect(), kBadCommunicationError);
  const std::vector<milliseconds> spacings{milliseconds(40), milliseconds(80), milliseconds(160), milliseconds(160)};
  for (const milliseconds least : spacings) {
    StatusCode status = kBadInvalidState;
    Clock::time_point call;
    // As the task asks, only more often: sooner than the interval the attempt is refused.
    for (int ask = 0; ask < 10000 && status == kBadInvalidState; ++ask) {
      std::this_thread::sleep_for(milliseconds(2));
      call = Clock::now();
      status = client.Reconnect();
    }
    ASSERT_EQ(status, kBadCommunicationError);
    // The client's clock counts whole milliseconds: both of its readings are cut down, so
    // the interval it counted may be up to one millisecond longer than the real one.
    EXPECT_GE(Clock::now() - previousCall, least - milliseconds(1));
    previousCall = call;
  }
  std::size_t failures = 0;
  for (const auto& line : log.Lines()) failures += line.find(u"no connection to") != std::u16string::npos;
  EXPECT_EQ(failures, 1u) << Utf16ToUtf8(log.Text());
}

// A server that lets every session open and drops it at once: each connect counts as an
// attempt, so the spacing doubles as for a server that is down, and only the first of the row
// logs its success and its loss above the debug level. Once a connection stayed up for the
// longest interval, the spacing starts again from the least. Time is the process's clock,
// moved by hand in steps of 100 ms, as often as the task would ask.
TEST(UaClientFaultsConcurrencyTest, AServerThatDropsEachSessionAtOnceIsAskedAtMostSixTimesInThirtySeconds) {
  using std::chrono::milliseconds;
  ManualClock clock(5000);
  const ScopedClock installed(clock);
  std::mutex lock;
  std::vector<std::pair<LogLevel, std::u16string>> lines;
  struct Restore {
    LogSink previous;
    ~Restore() { SetLogSink(previous); }
  } const restore{SetLogSink([&](LogLevel level, std::u16string_view line) {
    std::lock_guard guard(lock);
    lines.emplace_back(level, line);
  })};
  FakeServer server(FakeBehaviour::DropAfterConnect);
  UaClientSettings settings = TestSettings(server.Url());
  settings.minReconnectInterval = milliseconds(1000);
  settings.maxReconnectInterval = milliseconds(60000);
  settings.statusInterval = std::chrono::hours(1);
  UaClient client(settings, nullptr);
  const std::vector<ReadValueId> state{testing::ValueOfNode(NodeId::Numeric(0, 2259))};
  // What the connection library does: a retry while down, a read of the server's state once up.
  const auto ask = [&](bool first) {
    const StatusCode status = first ? client.Connect() : client.Reconnect();
    if (status == kGood) {
      std::vector<DataValue> values;
      client.Read(state, values, milliseconds(100));
    }
    return status;
  };
  std::uint32_t attempts = 0;
  for (int step = 0; step < 300; ++step) {
    ASSERT_TRUE(testing::Eventually([&] { return !client.IsConnected(); }));
    if (ask(step == 0) != kBadInvalidState) ++attempts;
    clock.Advance(100);
  }
  EXPECT_LE(attempts, 6u);
  EXPECT_GE(attempts, 4u);
  EXPECT_EQ(server.Requests().connections, attempts);
  {
    std::lock_guard guard(lock);
    std::size_t connected = 0;
    std::size_t down = 0;
    for (const auto& [level, line] : lines) {
      if (level == LogLevel::Debug) continue;
      connected += line.find(u"connected to") != std::u16string::npos;
      down += line.find(u"is down") != std::u16string::npos;
    }
    EXPECT_EQ(connected, 1u);
    EXPECT_EQ(down, 1u);
  }

  // A connection that stays up for the longest interval: after its loss the least spacing.
  server.Steady();
  clock.Advance(60000);
  ASSERT_EQ(client.Reconnect(), kGood);
  clock.Advance(60000);
  server.DropConnection();
  ASSERT_TRUE(testing::Eventually([&] { return !client.IsConnected(); }));
  EXPECT_EQ(client.Reconnect(), kGood);
  server.DropConnection();
  ASSERT_TRUE(testing::Eventually([&] { return !client.IsConnected(); }));
  clock.Advance(500);
  EXPECT_EQ(client.Reconnect(), kBadInvalidState);
  clock.Advance(500);
  EXPECT_EQ(client.Reconnect(), kGood);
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
    UaClient client(TestSettings(server.Url()), &listener);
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
  // The status read times out after the call time-out, which must also let the connect finish.
  UaClientSettings settings = SettingsTimingOutAfter(server.Url(), std::chrono::seconds(5));
  settings.statusInterval = std::chrono::milliseconds(10);
  UaClient client(settings, &listener);
  ASSERT_EQ(client.Connect(), kGood);
  std::vector<DataValue> values;
  EXPECT_EQ(client.Read({testing::ValueOfNode(NodeId::Numeric(0, 2259))}, values, std::chrono::milliseconds(300)),
            kBadTimeout);
  ASSERT_TRUE(listener.WaitFor([&] { return listener.statuses.size() == 2; }));
  EXPECT_EQ(listener.statuses[1], std::make_pair(false, kBadTimeout));
}

TEST(UaClientFaultsConcurrencyTest, AFullPipelineAnswersTooManyOperationsAndLogsOncePerBurst) {
  test::CapturedLog log;
  FakeServer server(FakeBehaviour::StallAfterConnect);
  RecordingListener listener;
  UaClientSettings settings = TestSettings(server.Url());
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

namespace zorvik::opcua {
namespace {

// A new subscription with one item of the client handle `handle`.
StatusCode MonitorOneItem(UaClient& client, std::uint32_t handle, std::uint32_t& subscription,
                          std::vector<MonitoredItemCreateResult>& results) {
  const StatusCode status = client.CreateSubscription({}, subscription);
  if (status != kGood) return status;
  MonitoredItemCreateRequest item;
  item.itemToMonitor = testing::ValueOfNode(NodeId::Numeric(2, 1));
  item.requestedParameters.clientHandle = handle;
  return client.CreateMonitoredItems(subscription, {item}, results);
}

TEST(UaClientPublishConcurrencyTest, AGapIsRepublishedOnceAndALostSubscriptionIsCreatedAgain) {
  struct Row {
    FakeBehaviour behaviour;
    std::vector<std::uint32_t> delivered;
    std::uint64_t republished;
    std::uint64_t lost;
  };
  const std::vector<Row> table{
      {FakeBehaviour::Publishing, {1, 2, 3}, 1, 0},
      {FakeBehaviour::PublishingWithoutRepublish, {1, 3}, 0, 1},
  };
  for (const Row& row : table) {
    test::CapturedLog log;
    FakeServer server(row.behaviour);
    RecordingListener listener;
    UaClient client(TestSettings(server.Url()), &listener);
    ASSERT_EQ(client.Connect(), kGood);
    std::uint32_t subscription = 0;
    std::vector<MonitoredItemCreateResult> results;
    ASSERT_EQ(MonitorOneItem(client, 1, subscription, results), kGood);

    // The lost subscription is created again with its item, on the connection it was lost on.
    ASSERT_TRUE(testing::Eventually([&] { return server.Requests().itemsCreated == 2; })) << Utf16ToUtf8(log.Text());
    ASSERT_TRUE(testing::Eventually([&] {
      const UaClientCounters counters = client.Counters();
      return counters.subscriptionsRecreated == 1 && counters.republished + counters.lostMessages == 1;
    }));
    ASSERT_TRUE(listener.WaitFor([&] { return listener.changes[1].size() == row.delivered.size(); }));
    listener.Locked([&] {
      std::vector<std::uint32_t> values;
      for (const DataValue& change : listener.changes[1]) values.push_back(std::get<std::uint32_t>(change.value->elements[0]));
      std::sort(values.begin(), values.end());
      EXPECT_EQ(values, row.delivered);
    });
    const UaClientCounters counters = client.Counters();
    EXPECT_EQ(counters.republished, row.republished);
    EXPECT_EQ(counters.lostMessages, row.lost);
    EXPECT_EQ(server.Requests().subscriptionsCreated, 2u);
    EXPECT_EQ(log.Contains(u"notification message 2 of subscription"), row.lost == 1) << Utf16ToUtf8(log.Text());
    EXPECT_TRUE(log.Contains(u"lost subscription"));
    EXPECT_TRUE(client.IsConnected());
  }
}

TEST(UaClientPublishConcurrencyTest, ItemsAnsweredAfterTheirSubscriptionWasLostAreMadeOnItsNewOne) {
  test::CapturedLog log;
  FakeServer server(FakeBehaviour::LoseSubscriptionWhileItemsAreMade);
  RecordingListener listener;
  UaClient client(TestSettings(server.Url()), &listener);
  ASSERT_EQ(client.Connect(), kGood);
  std::uint32_t subscription = 0;
  std::vector<MonitoredItemCreateResult> results;
  // The server answers the item only once it has reported subscription 1 lost and made it
  // again as 2.
  ASSERT_EQ(MonitorOneItem(client, 7, subscription, results), kGood);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].statusCode, kGood);
  const auto askedOn = [&](std::uint32_t serverSubscription) {
    const auto asked = server.Requests().itemsAsked;
    return std::count(asked.begin(), asked.end(), std::make_pair(serverSubscription, 7u));
  };
  EXPECT_TRUE(testing::Eventually([&] { return askedOn(2) == 1; })) << Utf16ToUtf8(log.Text());
  EXPECT_EQ(client.ServerSubscriptionId(subscription), 2u);
  EXPECT_EQ(askedOn(1), 1);
  EXPECT_EQ(client.Counters().subscriptionsRecreated, 1u);
  client.Disconnect();
  EXPECT_EQ(askedOn(2), 1);
}

TEST(UaClientPublishConcurrencyTest, NotificationMessagesAreAcknowledged) {
  FakeServer server(FakeBehaviour::Publishing);
  UaClient client(TestSettings(server.Url()), nullptr);
  ASSERT_EQ(client.Connect(), kGood);
  std::uint32_t subscription = 0;
  ASSERT_EQ(client.CreateSubscription({}, subscription), kGood);
  // Messages 1, 3 and the republished 2 are acknowledged with the next Publish requests; the
  // report of the loss (4) is acknowledged too.
  ASSERT_TRUE(testing::Eventually([&] { return server.Requests().acknowledgements.size() >= 4; }));
  std::vector<std::uint32_t> sequences;
  for (const auto& acknowledgement : server.Requests().acknowledgements) {
    EXPECT_EQ(acknowledgement.subscriptionId, 1u);
    sequences.push_back(acknowledgement.sequenceNumber);
  }
  std::sort(sequences.begin(), sequences.end());
  EXPECT_EQ(sequences, (std::vector<std::uint32_t>{1, 2, 3, 4}));
}

}  // namespace
}  // namespace zorvik::opcua
