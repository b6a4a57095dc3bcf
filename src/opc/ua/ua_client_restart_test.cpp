// The client across a restart of its server: the peer killed and started again on its port.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "opc/ua/ua_client.h"
#include "opc/ua/ua_client_test_support.h"
#include "opc/ua/ua_test_peer.h"

namespace zorvik::opcua {
namespace {

using testing::RecordingListener;
using testing::TestPeer;

TEST(UaClientRestartConcurrencyTest, AKilledServerComesBackWithANewSessionAndSubscription) {
  if (!TestPeer::Available()) GTEST_SKIP() << testing::kPeerMissing;
  TestPeer peer;
  ASSERT_TRUE(peer.Start());
  RecordingListener listener;
  UaClientSettings settings = testing::TestSettings(peer.Url());
  settings.statusInterval = std::chrono::milliseconds(200);
  UaClient client(settings, &listener);
  ASSERT_EQ(client.Connect(), kGood);

  NodeId counter;
  ASSERT_EQ(client.ResolveNodeId("nsu=urn:zorvik:test:plant;s=Counter", counter), kGood);
  std::uint32_t subscription = 0;
  SubscriptionSettings fast;
  fast.publishingInterval = 50;
  ASSERT_EQ(client.CreateSubscription(fast, subscription), kGood);
  MonitoredItemCreateRequest item;
  item.itemToMonitor = testing::ValueOfNode(counter);
  item.requestedParameters.clientHandle = 3;
  item.requestedParameters.samplingInterval = 50;
  std::vector<MonitoredItemCreateResult> results;
  ASSERT_EQ(client.CreateMonitoredItems(subscription, {item}, results), kGood);
  ASSERT_TRUE(listener.WaitFor([&] { return listener.changes[3].size() >= 2; }));

  // Callers on several threads go on reading through the restart: each call ends with a
  // status, good or bad, and none hangs.
  std::atomic<bool> stop{false};
  std::atomic<int> goodReads{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        std::vector<DataValue> values;
        if (client.Read({testing::ValueOfNode(counter)}, values, std::chrono::seconds(5)) == kGood) {
          ++goodReads;
        } else {
          // Down: wait for up rather than spin beside the starting server.
          listener.WaitFor([&] { return listener.statuses.back().first; });
        }
      }
    });
  }

  peer.Kill();
  ASSERT_TRUE(listener.WaitFor([&] { return listener.statuses.size() >= 2; }));
  listener.Locked([&] { EXPECT_FALSE(listener.statuses.back().first); });
  EXPECT_FALSE(client.IsConnected());

  ASSERT_TRUE(peer.Start(peer.Port()));
  ASSERT_TRUE(testing::Eventually([&] { return client.Reconnect() == kGood; }));
  const std::size_t before = listener.ChangeCount(3);
  // The counter of the new server starts again from zero.
  EXPECT_TRUE(listener.WaitFor([&] {
    const auto& changes = listener.changes[3];
    return changes.size() >= before + 3 && std::get<std::uint32_t>(changes.back().value->elements.at(0)) < 1000;
  }));
  const int readsBefore = goodReads;
  EXPECT_TRUE(testing::Eventually([&] { return goodReads > readsBefore; }));
  stop = true;
  for (auto& reader : readers) reader.join();

  listener.Locked([&] { EXPECT_EQ(listener.statuses.back(), std::make_pair(true, kGood)); });
  const UaClientCounters counters = client.Counters();
  EXPECT_EQ(counters.sessionsCreated, 2u);
  EXPECT_EQ(counters.subscriptionsRecreated, 1u);
  const std::vector<std::string> namespaces = client.NamespaceArray();
  EXPECT_NE(std::find(namespaces.begin(), namespaces.end(), "urn:zorvik:test:plant"), namespaces.end());
}

}  // namespace
}  // namespace zorvik::opcua
