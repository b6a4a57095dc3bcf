// The OPC UA client task with the built-in connection library against the node-opcua peer: a
// worksheet group's connection made from its configuration file, its subscription serving
// the server's events, and the tags of its notifier text armed for a reload.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <thread>

#include "opc/ua/ua_client_task_test_fixture.h"
#include "opc/ua/ua_library_test_support.h"
#include "opc/ua/ua_test_peer.h"
#include "platform/corelib/alarm_list.h"
#include "platform/corelib/corelib_remote.h"
#include "platform/win/module_loader.h"

namespace zorvik::opcua {
namespace {

using testing::TestPeer;

// One peer process serves the whole suite through the static s_peer, while each test writes its
// own connection file and worksheet and starts its own task. What a test changes at the peer, such
// as Level or the alarm, outlasts it, so a test sets what it relies on.
class UaClientTaskPeerConcurrency : public UaClientTaskTest {
 protected:
  // A peer that does not start leaves s_peer null, which SetUp reports as a failure; a peer that
  // is not available at all only skips the tests.
  static void SetUpTestSuite() {
    if (!TestPeer::Available()) {
      std::printf("%s\n", testing::kPeerMissing);
      return;
    }
    s_peer = std::make_unique<TestPeer>();
    if (!s_peer->Start()) s_peer.reset();
  }
  static void TearDownTestSuite() { s_peer.reset(); }

  // The skip and the peer check return before the base fixture is set up. GoogleTest then leaves
  // out the test body but still runs TearDown.
  void SetUp() override {
    if (!TestPeer::Available()) GTEST_SKIP() << testing::kPeerMissing;
    ASSERT_TRUE(s_peer) << "the OPC UA peer did not start";
    UaClientTaskTest::SetUp();
    InstallOpcUaLibrary();
    // The binding asks for its module at its first call: the built-in library's.
    module_ = LoadModule(kUaConnectionLibraryName);
    ASSERT_NE(module_, nullptr);
  }

  // Polls the run-time log for a generous minute; `poke` runs before each look.
  template <typename Poke>
  bool LogShows(const std::string& text, Poke poke) const {
    // This wait does not run the task's cycle, so the text has to come from another thread or from
    // what `poke` does.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < giveUp) {
      poke();
      if (LogHas(text)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  // The status tags Code0 and Text0 must exist before a sheet can name them in its fields 2 and 3.
  std::string TagList() const override { return std::string(kUaTestTags) + "Code0 Integer\r\nText0 String\r\n"; }

  // Runs the task's cycle until `condition` holds, for a generous minute.
  static bool Eventually(RecordingUaTask& task, const std::function<bool()>& condition) {
    // The condition is looked at before the first cycle and again before giving up. It can run
    // many times, so it must bear repeating.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!condition()) {
      if (std::chrono::steady_clock::now() > giveUp) return false;
      task.TaskMain();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  static inline std::unique_ptr<TestPeer> s_peer;
};

TEST_F(UaClientTaskPeerConcurrency, AWorksheetGroupConnectsSubscribesAndHearsTheServersEvents) {
  testing::WriteConnectionFile(configFolder(), "Plant", s_peer->Url());
  UaSheetSpec sheet;
  sheet.fields = {{1, "Plant"}, {4, "100"}, {6, "ns=0;i={Value1}"}, {7, "1"}, {15, "1"}};
  sheet.rows = {};
  Sheet(1, sheet);
  // The braces in field 6 take the tag's value, so 2253 must be in Value1 before Start for the
  // notifier to read "ns=0;i=2253", the Server object.
  CVWriteInt(Key(u"Value1"), 2253, -1);
  RecordingUaTask& task = Start();
  EXPECT_EQ(task.ConnectionCount(), 1u);
  EXPECT_TRUE(LogShows("OPC UA Client: Connection Plant, group 1: status of kind 0: Connected to " + s_peer->Url(),
                       [] {}))
      << RunLog();
  // The Server object's events reach the event log once the group's subscription stands.
  const auto engine = std::make_shared<RecordingAlarmEventEngine>();
  // The replaced engine is kept so that it can be put back at the end of the test.
  const std::shared_ptr<AlarmEventEngine> previous = SetAlarmEventEngine(engine);
  const auto spoken = [&] {
    for (const CEventRecord& event : engine->Events())
      if (event.Message.view() == u"the peer speaks" && event.EventType == 5 && event.EventTime.ticks != 0) return true;
    return false;
  };
  // An event raised before the subscription stands is not delivered later, so the peer is told to
  // speak again every 100 ms until one arrives.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!spoken() && std::chrono::steady_clock::now() < giveUp) {
    s_peer->Command("event 500 the peer speaks");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  SetAlarmEventEngine(previous);
  EXPECT_TRUE(spoken()) << RunLog();

  // The notifier text would now read "ns=0;i=2254". The message is taken straight after the write,
  // without a cycle in between, and the write of 2253 before Start must not have left one of its
  // own.
  CVWriteInt(Key(u"Value1"), 2254, -1);
  const std::vector<TaskMessage> posted = TakeMessages();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted.front().messageId, UM_UA_RELOAD);
  EXPECT_EQ(posted.front().lParam, 0);
}

TEST_F(UaClientTaskPeerConcurrency, SubscribedValuesReachTheirTagsAndWritesAndReadsGoBothWays) {
  testing::WriteConnectionFile(configFolder(), "Plant", s_peer->Url());
  UaSheetSpec sheet;
  // Field 11 names the tag that counts completed reads and field 19 the one that counts completed
  // writes.
  sheet.fields = {{1, "Plant"}, {4, "100"}, {7, "1"}, {11, "Count1"}, {15, "1"}, {19, "Count2"}};
  sheet.rows = {{"Value1", "nsu=urn:zorvik:test:plant;s=Counter", "0", "0", "0", ""},
                {"Value2", "nsu=urn:zorvik:test:plant;s=Level", "0", "0", "0", ""}};
  Sheet(1, sheet);
  // The peer serves the whole suite: another test may have left its own level there.
  ASSERT_TRUE(s_peer->Command("set Level 42.5"));
  RecordingUaTask& task = Start();
  const auto eventually = [&](const std::function<bool()>& condition) { return Eventually(task, condition); };
  // The peer's counter moves in its tag.
  ASSERT_TRUE(eventually([] { return CVReadInt(Key(u"Value1")) > 0; })) << RunLog();
  // A first value could be the subscription's initial one; only a further rise shows that changes
  // keep coming.
  const int seen = CVReadInt(Key(u"Value1"));
  EXPECT_TRUE(eventually([&] { return CVReadInt(Key(u"Value1")) > seen; })) << RunLog();

  task.PerformReadGroup(0, 1);
  EXPECT_TRUE(eventually([] { return CVReadInt(Key(u"Count1")) > 0; })) << "the read counter";

  // A write of the tag goes to the server and comes back from it, once the server's own value
  // is in.
  double level = 0;
  ASSERT_TRUE(eventually([&] { return CVReadDouble(Key(u"Value2"), level) != 0 && level == 42.5; })) << level;
  // Were this written before the server's first 42.5 had arrived, that value could land over the
  // 12.5.
  CVWriteDouble(Key(u"Value2"), 12.5, -1);
  EXPECT_TRUE(eventually([] { return CVReadInt(Key(u"Count2")) > 0; })) << "the write counter";
  task.PerformReadGroup(0, 1);
  EXPECT_TRUE(eventually([&] {
    CVReadDouble(Key(u"Value2"), level);
    return level == 12.5 && CVGetQuality(Key(u"Value2")) == kQualityGood;
  })) << level;
}

TEST_F(UaClientTaskPeerConcurrency, AStoppedServerIsToldInTheStatusTagsAndItsItemsGoBadUntilItIsBack) {
  testing::WriteConnectionFile(configFolder(), "Plant", s_peer->Url());
  UaSheetSpec sheet;
  sheet.fields = {{1, "Plant"}, {2, "Code0"}, {3, "Text0"}, {4, "100"}, {7, "1"}, {15, "1"}};
  sheet.rows = {{"Value1", "nsu=urn:zorvik:test:plant;s=Counter", "0", "0", "0", ""}};
  Sheet(1, sheet);
  RecordingUaTask& task = Start();
  char16_t text[256] = {};
  const auto statusText = [&] {
    // The limit of 255 leaves the last element of the zeroed buffer as the terminator.
    CVReadString(Key(u"Text0"), text, 255);
    return Utf16ToUtf8(text);
  };
  // Quality 192 is good and 0 is bad; status code 0 means the connection is well.
  ASSERT_TRUE(Eventually(task, [&] { return CVReadInt(Key(u"Value1")) > 0 && Quality(u"Value1") == 192; }))
      << RunLog();
  EXPECT_EQ(CVReadInt(Key(u"Code0")), 0);
  EXPECT_NE(statusText().find("Connected"), std::string::npos) << statusText();

  // The connection file holds the URL with this port, so the peer has to come back on the same one
  // for the client to find it.
  const std::uint16_t port = s_peer->Port();
  s_peer->Kill();
  EXPECT_TRUE(Eventually(task, [&] { return CVReadInt(Key(u"Code0")) != 0 && Quality(u"Value1") == 0; }))
      << RunLog();
  EXPECT_FALSE(statusText().empty());
  EXPECT_TRUE(LogHas("Error: OPC UA Client: Connection 'Plant' => ")) << RunLog();

  ASSERT_TRUE(s_peer->Start(port));
  // A restarted peer need not go on from its old count, so a different value is asked for, not a
  // larger one.
  const int before = CVReadInt(Key(u"Value1"));
  EXPECT_TRUE(Eventually(task, [&] {
    return CVReadInt(Key(u"Code0")) == 0 && Quality(u"Value1") == 192 && CVReadInt(Key(u"Value1")) != before;
  })) << RunLog();
}

TEST_F(UaClientTaskPeerConcurrency, AServerAlarmReachesTheAlarmEngineAndItsAcknowledgementTheServer) {
  testing::WriteConnectionFile(configFolder(), "Plant", s_peer->Url());
  UaSheetSpec sheet;
  sheet.fields = {{1, "Plant"}, {4, "100"}, {6, "i=2253"}, {7, "1"}, {15, "1"}};
  sheet.rows = {{"Value2", "nsu=urn:zorvik:test:plant;s=Level", "0", "0", "0", ""}};
  Sheet(1, sheet);
  ASSERT_TRUE(s_peer->Command("set Level 42.5"));
  const auto engine = std::make_shared<RecordingAlarmEventEngine>();
  const std::shared_ptr<AlarmEventEngine> previous = SetAlarmEventEngine(engine);
  RecordingUaTask& task = Start();
  task.sendAcknowledgements = true;
  double level = 0;
  // The item's value in its tag shows that the subscription stands; an alarm raised earlier could
  // be missed.
  ASSERT_TRUE(Eventually(task, [&] { return CVReadDouble(Key(u"Value2"), level) != 0 && level == 42.5; }));
  CAlarmRecord raised;
  ASSERT_TRUE(s_peer->Command("alarm raise"));
  // The last record that is both active and unacknowledged is kept, and its source must be OPC
  // before the wait ends.
  ASSERT_TRUE(Eventually(task, [&] {
    for (const CAlarmRecord& alarm : engine->Alarms())
      if (alarm.Flags.Active() != 0 && alarm.Flags.Unacknowledged() != 0) raised = alarm;
    return raised.SourceKind == kAlarmSourceOpc;
  })) << RunLog();
  EXPECT_EQ(raised.Group, 1);
  EXPECT_EQ(raised.Flags.Priority(), 800u);
  // The key begins with the connection's name and a hyphen, six characters for "Plant-".
  EXPECT_EQ(raised.KeyText.view().substr(0, 6), u"Plant-");
  EXPECT_GE(task.AckKeyCount(), 1u);

  // This call only queues the acknowledgement under the alarm's key; the cycles that Eventually
  // runs give the task its chance to send it, and the peer is asked until it confirms.
  ASSERT_EQ(ALEnqueueOpcAlarmAck(raised.KeyText.view(), u"seen by the operator"), 1);
  EXPECT_TRUE(Eventually(task, [&] { return s_peer->Command("alarm acked"); })) << RunLog();
  SetAlarmEventEngine(previous);
  // The condition returns to normal here because the peer goes on to serve other tests.
  ASSERT_TRUE(s_peer->Command("alarm clear"));
}

}  // namespace
}  // namespace zorvik::opcua
