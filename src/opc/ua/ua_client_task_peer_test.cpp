// The OPC UA client task with the built-in connection library against the node-opcua peer: a
// worksheet group's connection made from its configuration file, its subscription serving
// the server's events, and the tags of its notifier text armed for a reload.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "opc/ua/ua_client_task_test_fixture.h"
#include "opc/ua/ua_library_test_support.h"
#include "opc/ua/ua_test_peer.h"
#include "platform/win/module_loader.h"

namespace zorvik::opcua {
namespace {

using testing::TestPeer;

class UaClientTaskPeerConcurrency : public UaClientTaskTest {
 protected:
  static void SetUpTestSuite() {
    if (!TestPeer::Available()) {
      std::printf("%s\n", testing::kPeerMissing);
      return;
    }
    s_peer = std::make_unique<TestPeer>();
    if (!s_peer->Start()) s_peer.reset();
  }
  static void TearDownTestSuite() { s_peer.reset(); }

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
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < giveUp) {
      poke();
      if (LogHas(text)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  static inline std::unique_ptr<TestPeer> s_peer;
};

TEST_F(UaClientTaskPeerConcurrency, AWorksheetGroupConnectsSubscribesAndHearsTheServersEvents) {
  testing::WriteConnectionFile(configFolder(), "Plant", s_peer->Url());
  UaSheetSpec sheet;
  sheet.fields = {{1, "Plant"}, {4, "100"}, {6, "ns=0;i={Value1}"}, {7, "1"}, {15, "1"}};
  sheet.rows = {};
  Sheet(1, sheet);
  CVWriteInt(Key(u"Value1"), 2253, -1);
  RecordingUaTask& task = Start();
  EXPECT_EQ(task.ConnectionCount(), 1u);
  EXPECT_TRUE(LogShows("OPC UA Client: Connection Plant, group 1: status of kind 0: Connected to " + s_peer->Url(),
                       [] {}))
      << RunLog();
  // The Server object's events reach the group once its subscription stands.
  EXPECT_TRUE(LogShows("arrived: the peer speaks", [&] { s_peer->Command("event 500 the peer speaks"); }))
      << RunLog();

  CVWriteInt(Key(u"Value1"), 2254, -1);
  const std::vector<TaskMessage> posted = TakeMessages();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted.front().messageId, UM_UA_RELOAD);
  EXPECT_EQ(posted.front().lParam, 0);
}

}  // namespace
}  // namespace zorvik::opcua
