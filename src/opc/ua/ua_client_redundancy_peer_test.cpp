// A redundancy group of two node-opcua peers served by the OPC UA client task with the built-in
// connection library: values from the primary, a switch to the secondary when the primary
// stops, back once it is there again, and bad items while neither is.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <thread>

#include "opc/ua/ua_client_task_test_fixture.h"
#include "opc/ua/ua_library_test_support.h"
#include "opc/ua/ua_test_peer.h"
#include "platform/win/clock.h"
#include "platform/win/module_loader.h"

namespace zorvik::opcua {
namespace {

using testing::TestPeer;

constexpr std::uint32_t kPastRetryTimeMs = 61000;

class UaClientRedundancyPeerConcurrency : public UaClientTaskTest {
 protected:
  void SetUp() override {
    if (!TestPeer::Available()) GTEST_SKIP() << testing::kPeerMissing;
    ASSERT_TRUE(primary_.Start()) << "the primary OPC UA peer did not start";
    ASSERT_TRUE(secondary_.Start()) << "the secondary OPC UA peer did not start";
    UaClientTaskTest::SetUp();
    InstallOpcUaLibrary();
    module_ = LoadModule(kUaConnectionLibraryName);
    ASSERT_NE(module_, nullptr);
  }

  // Runs the task's cycle until `condition` holds, for a generous `minutes`; `poke` runs first
  // each time.
  static bool Eventually(RecordingUaTask& task, const std::function<bool()>& condition,
                         const std::function<void()>& poke = [] {}, int minutes = 1) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(minutes);
    for (;;) {
      poke();
      task.TaskMain();
      if (condition()) return true;
      if (std::chrono::steady_clock::now() > giveUp) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  static double Level() {
    double level = 0;
    CVReadDouble(Key(u"Value2"), level);
    return level;
  }
  // Runs the cycle until the counter tag moved on three times: values kept flowing meanwhile.
  static bool CounterMovesOn(RecordingUaTask& task) {
    int seen = CVReadInt(Key(u"Value1"));
    int moves = 0;
    return Eventually(task, [&] {
      const int now = CVReadInt(Key(u"Value1"));
      if (now != seen) ++moves;
      seen = now;
      return moves >= 3;
    });
  }

  TestPeer primary_;
  TestPeer secondary_;
};

TEST_F(UaClientRedundancyPeerConcurrency, TheGroupFollowsTheServerThatIsThereAndOnlyTheActiveOnePublishes) {
  testing::WriteConnectionFile(configFolder(), "Primary", primary_.Url());
  testing::WriteConnectionFile(configFolder(), "Secondary", secondary_.Url());
  // Retry primary on: a normal secondary is left for the primary once the retry time is over.
  WriteFileText(configFolder() / "Pair.UaGroup", "4\r\n\r\n1\r\n0.5\r\n\r\nPrimary\r\nSecondary\r\n");
  UaSheetSpec sheet;
  sheet.fields = {{1, "Plant/Pair"}, {4, "100"}, {7, "1"}, {15, "1"}};
  sheet.rows = {{"Value1", "nsu=urn:zorvik:test:plant;s=Counter", "0", "0", "0", ""},
                {"Value2", "nsu=urn:zorvik:test:plant;s=Level", "0", "0", "0", ""}};
  Sheet(1, sheet);
  Setting(u"OPC", u"TimeCheckRedundancy", u"100");
  ASSERT_TRUE(primary_.Command("set Level 111"));
  ASSERT_TRUE(secondary_.Command("set Level 222"));
  RecordingUaTask& task = Start();
  task.checkRedundancy = true;
  UaRedundancyGroup& pair = *task.FindRedundancyGroup(u"Pair");
  // Should the secondary have connected first, the group is taken back to the primary. On a
  // loaded machine the primary's first connects can time out, and its reconnect back-off
  // (doubling to a minute) then outlasts one minute of waiting.
  const auto backToPrimary = [&] {
    if (pair.EntryState(0) == UaServerEntry::kNormal && pair.ActiveIndex != 0)
      pair.LastCheckTick = TickCount() - kPastRetryTimeMs;
  };
  ASSERT_TRUE(Eventually(task, [&] { return pair.ActiveConnectionName() == u"Primary" && Level() == 111; },
                         backToPrimary, 4))
      << RunLog();
  ASSERT_TRUE(CounterMovesOn(task)) << RunLog();
  EXPECT_EQ(Level(), 111) << "the secondary does not publish";

  // The primary stops: the secondary serves, with its own values.
  const std::uint16_t primaryPort = primary_.Port();
  primary_.Kill();
  int poke = 0;
  const auto moveSecondary = [&] { secondary_.Command(++poke % 2 == 0 ? "set Level 222" : "set Level 223"); };
  EXPECT_TRUE(Eventually(
      task, [&] { return pair.ActiveConnectionName() == u"Secondary" && Level() >= 222 && Level() <= 223; },
      moveSecondary))
      << RunLog();
  EXPECT_TRUE(LogHas("Redundancy group Pair, switched from connection Primary to connection Secondary")) << RunLog();

  // The primary is there again: after the retry time the group goes back to it.
  ASSERT_TRUE(primary_.Start(primaryPort));
  ASSERT_TRUE(primary_.Command("set Level 333"));
  EXPECT_TRUE(Eventually(task, [&] { return pair.EntryState(0) == UaServerEntry::kNormal; })) << RunLog();
  EXPECT_EQ(pair.ActiveConnectionName(), u"Secondary") << "not before the retry time";
  pair.LastCheckTick = TickCount() - kPastRetryTimeMs;
  EXPECT_TRUE(Eventually(task, [&] { return pair.ActiveConnectionName() == u"Primary" && Level() == 333; }))
      << RunLog();
  ASSERT_TRUE(secondary_.Command("set Level 444"));
  ASSERT_TRUE(CounterMovesOn(task)) << RunLog();
  EXPECT_EQ(Level(), 333) << "the secondary publishes no more";

  // Neither server: the items go bad at every check.
  primary_.Kill();
  secondary_.Kill();
  EXPECT_TRUE(Eventually(task, [&] { return !pair.AnyEntryNormal() && Quality(u"Value1") == 0; })) << RunLog();
  CVWriteIntEx(Key(u"Value1"), 7, kQualityGood, FileTime{}, -1);
  EXPECT_TRUE(Eventually(task, [&] { return Quality(u"Value1") == 0; })) << "marked bad again";
  EXPECT_EQ(CVReadInt(Key(u"Value1")), 7) << "the value stays";
}

}  // namespace
}  // namespace zorvik::opcua
