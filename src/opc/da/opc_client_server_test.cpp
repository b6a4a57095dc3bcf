// The task against the fake OPC DA server, which runs in its own apartment on its own thread.
#include <gtest/gtest.h>

#include <array>
#include <functional>

#include "opc/da/opc_client_test_fixture.h"
#include "opc/da/testing/fake_da_server.h"
#include "platform/com/task_memory.h"
#include "platform/win/registry.h"
#include "testing/test_files.h"

namespace zorvik {
namespace {

// Drives the task's single reads and refresh replies through COM interfaces of a fake server that
// is registered in a registry store private to the fixture. A test calls Fake first, because the
// later lookup by ProgID needs the registered server, then Start and Attach, then ConnectByHand.
// The group is wired up by hand, so the test holds the server handles and interfaces that the task
// under test then uses. TearDown gives those interfaces back before the fake server goes, and
// takes the registry away last.
class OpcClientServerConcurrency : public OpcClientSinkTest {
 protected:
  void SetUp() override {
    OpcClientSinkTest::SetUp();
    SetClassesRegistry(&registry_);
    // Category 9 is the one TraceOpc tests; with it off, the lines that go through it would not
    // reach the log that LogHas searches.
    ASSERT_NE(APCorvaneSetStr(u"LogDebug", u"Category9", u"1"), 0);
    Sheet(1, OneItemPerType());
  }
  void TearDown() override {
    // Comes before fake_.reset() because unadvising and releasing are calls into the fake server.
    // Without a task there is no group to take down.
    if (app_->m_opcClientTask != nullptr) DisconnectByHand(Task(), 0);
    fake_.reset();
    OpcClientSinkTest::TearDown();
    SetClassesRegistry(nullptr);
  }
  // The items match the sheet's rows by position: a plain integer, a real whose quality needs more
  // than 8 bits, a value without a type and an array. The last two are the kinds a read must
  // refuse to store.
  test::FakeDaServer& Fake(test::FakeDaScript script = {}) {
    fake_ = std::make_unique<test::FakeDaServer>(
        registry_,
        std::vector<test::FakeDaItem>{{u"Dev.Value1", VT_I4, u"41"},
                                      {u"Dev.Value2", VT_R8, u"2.5", 0x01C0},
                                      {u"Dev.Value3", VT_EMPTY, u""},
                                      {u"Dev.Flag", VT_I4 | VT_ARRAY, u"1"}},
        std::move(script));
    EXPECT_TRUE(fake_->Start());
    return *fake_;
  }

  // Group g on the fake server with every item added and the sink advised.
  void ConnectByHand(RecordingTask& task, int g) {
    CLSID clsid;
    ASSERT_EQ(CLSIDFromProgID(test::FakeDaServer::kProgId, &clsid), kSOk);
    IOPCServer* server = nullptr;
    ASSERT_EQ(CoCreateInstance(clsid, nullptr, kClsctxLocalServer, InterfaceId<IOPCServer>::value,
                               reinterpret_cast<void**>(&server)),
              kSOk);
    // The connection now holds the reference that CoCreateInstance returned; DisconnectByHand
    // releases it.
    Connection().pServer = server;
    OpcClientGroup& group = task.MutableGroup(g);
    std::uint32_t revised = 0;
    // Asks for an active group named "1" with a rate of 500 ms and receives its state interface,
    // from which the other interfaces are queried below.
    ASSERT_EQ(server->AddGroup(u"1", 1, 500, 0, nullptr, nullptr, 0, &group.hServerGroup, &revised,
                               InterfaceId<IOPCGroupStateMgt>::value,
                               reinterpret_cast<IUnknown**>(&group.pGroupStateMgt)),
              kSOk);
    group.groupAdded = true;
    // Each successful query adds a reference of its own, which is why DisconnectByHand releases
    // the pointers one by one.
    const auto ask = [&](const IID& iid, auto** out) {
      ASSERT_EQ(group.pGroupStateMgt->QueryInterface(iid, reinterpret_cast<void**>(out)), kSOk);
    };
    ask(InterfaceId<IOPCItemMgt>::value, &group.pItemMgt);
    ask(InterfaceId<IOPCSyncIO>::value, &group.pSyncIO);
    ask(InterfaceId<IOPCAsyncIO2>::value, &group.pAsyncIO2);
    ask(InterfaceId<IConnectionPointContainer>::value, &group.pConnectionPointContainer);
    ASSERT_EQ(group.pConnectionPointContainer->FindConnectionPoint(InterfaceId<IOPCDataCallback>::value,
                                                                   &group.pConnectionPoint),
              kSOk);
    // The cookie written to adviseConnection is what Unadvise needs later to end this
    // subscription.
    ASSERT_EQ(group.pConnectionPoint->Advise(&Connection().m_xOPCDataCallback, &group.adviseConnection), kSOk);
    std::vector<OpcClientItem>& items = task.MutableGroupItems(g);
    // The definitions start zeroed, so the requested type is VT_EMPTY, which asks the server for
    // each item's canonical type.
    std::vector<OPCITEMDEF> definitions(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
      definitions[i].szItemID = items[i].itemId.data();
      definitions[i].bActive = 1;
      // The handle packs group and item index, so that a data callback can be traced back to its
      // item.
      definitions[i].hClient = OpcClientHandle(g, static_cast<int>(i));
    }
    OPCITEMRESULT* results = nullptr;
    HRESULT* errors = nullptr;
    // Exactly kSOk means that the server accepted each item; a partial success would be S_FALSE.
    // That is why the errors array is freed without being read.
    ASSERT_EQ(group.pItemMgt->AddItems(static_cast<std::uint32_t>(items.size()), definitions.data(), &results, &errors),
              kSOk);
    for (std::size_t i = 0; i < items.size(); ++i) {
      items[i].hServer = results[i].hServer;
      items[i].valid = items[i].added = true;
      items[i].canonicalType = results[i].vtCanonicalDataType;
    }
    // The server allocated both arrays and the caller owns them. Keeping them would leave task
    // memory blocks live.
    CoTaskMemFree(results);
    CoTaskMemFree(errors);
  }
  // Also copes with a connection that was only partly made: null pointers are skipped, and
  // released ones are set to null. Unadvise has to run while the connection point is still held.
  void DisconnectByHand(RecordingTask& task, int g) {
    OpcClientGroup& group = task.MutableGroup(g);
    if (group.pConnectionPoint != nullptr) group.pConnectionPoint->Unadvise(group.adviseConnection);
    for (IUnknown** held : {reinterpret_cast<IUnknown**>(&group.pConnectionPoint),
                            reinterpret_cast<IUnknown**>(&group.pConnectionPointContainer),
                            reinterpret_cast<IUnknown**>(&group.pAsyncIO2), reinterpret_cast<IUnknown**>(&group.pSyncIO),
                            reinterpret_cast<IUnknown**>(&group.pItemMgt),
                            reinterpret_cast<IUnknown**>(&group.pGroupStateMgt)}) {
      if (*held != nullptr) (*held)->Release();
      *held = nullptr;
    }
    if (connection_ != nullptr && connection_->pServer != nullptr) {
      // The group is removed without force once its interfaces are released, and the server
      // pointer goes last because RemoveGroup is called through it.
      connection_->pServer->RemoveGroup(group.hServerGroup, 0);
      connection_->pServer->Release();
      connection_->pServer = nullptr;
    }
  }

  // The order of the members matters: registry_ is built from folder_, and fake_ is built on
  // registry_, so they are destroyed in the reverse order.
  TempFolder folder_;
  RegistryStore registry_{folder_ / "registry.ini"};
  std::unique_ptr<test::FakeDaServer> fake_;
};

// The good read expects quality 0x01C0, which is 256 + 192 = 448; a quality cut to 8 bits would
// give 192. Four failing reads follow, and each must leave its tag bad.
TEST_F(OpcClientServerConcurrency, ASingleReadStoresAllQualityBitsOrMarksTheTagBad) {
  Fake();
  Start();
  RecordingTask& task = Attach();
  ConnectByHand(task, 0);
  // Counted after the connection is made, so that the comparison at the end covers only blocks
  // handed out by the reads.
  const std::size_t blocks = TaskMemoryLiveBlocks();
  const auto read = [&](int i) { task.ReadSingleItem(&task.Item(0, i), 0, i); };

  read(1);
  EXPECT_EQ(TagText(u"Value2"), u"2.5");
  EXPECT_EQ(TagQuality(u"Value2"), 0x01C0);
  EXPECT_TRUE(LogHas("OPCClient: Read single item - Tag Value2 => Value: 2.5, Quality: 448"));

  struct Case {
    const char* what;
    int item;
    std::function<void()> before;
    int status;
    const char* logged;
  };
  // The order matters: the last case stops the server, so no read can follow it. The first spoils
  // the handle of item 0 only, which no later case reads. VT_EMPTY and the array expect status 0,
  // because there the call itself succeeded.
  const Case cases[] = {
      {"an item error", 0, [&] { task.Item(0, 0).hServer = 999; }, static_cast<int>(OPC_E_INVALIDHANDLE),
       "Fail to read single item"},
      {"VT_EMPTY", 2, [] {}, 0, "OPCClient: Fail to read single item, server returned VT_EMPTY"},
      {"an array", 3, [] {}, 0, "OPCClient: Array is not supported (Group: 1, item 4)"},
      {"the call failing", 1, [&] { fake_->Stop(); }, static_cast<int>(MakeHresult(0x80010108u)),
       "Fail to read single item"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Status and all four qualities are set to good values again, so that a result left by an
    // earlier case cannot satisfy this one.
    SetInt(u"Status", 0);
    for (const char16_t* name : {u"Value1", u"Value2", u"Value3", u"Flag"}) CVSetQuality(Key(name), 0xC0, -1);
    c.before();
    read(c.item);
    EXPECT_EQ(TagQuality(std::array{u"Value1", u"Value2", u"Value3", u"Flag"}[static_cast<std::size_t>(c.item)]), 0);
    EXPECT_EQ(Int(u"Status"), c.status);
    EXPECT_TRUE(LogHas(c.logged)) << c.logged;
  }
  // The failed last read changed the quality of Value2 but kept its text.
  EXPECT_EQ(TagText(u"Value2"), u"2.5");
  EXPECT_EQ(TaskMemoryLiveBlocks(), blocks);
}

TEST_F(OpcClientServerConcurrency, ARefreshReplyPassesWhateverCancelIdTheServerChose) {
  test::FakeDaScript script;
  script.firstCancelId = 7;
  test::FakeDaServer& fake = Fake(script);
  Start();
  RecordingTask& task = Attach();
  ConnectByHand(task, 0);
  OpcClientGroup& group = task.MutableGroup(0);

  // Set before the call because the reply is handled by the time Refresh2 returns: the checks
  // below already find the transaction back at 0 and the tags filled.
  group.refreshTransaction = COPCClientTask::kRefreshTransactionId;
  ASSERT_EQ(group.pAsyncIO2->Refresh2(OPC_DS_DEVICE, COPCClientTask::kRefreshTransactionId, &group.refreshCancelId),
            kSOk);
  EXPECT_EQ(group.refreshCancelId, 7u);
  EXPECT_EQ(group.refreshTransaction, 0u);
  EXPECT_EQ(Int(u"Value1"), 41);
  EXPECT_EQ(TagText(u"Value2"), u"2.5");
  // The server's quality is 0x01C0, but the callback path stores only the low byte, 0xC0, unlike a
  // single read.
  EXPECT_EQ(TagQuality(u"Value2"), 0xC0);
  EXPECT_EQ(TagQuality(u"Value3"), 0);

  // A reply that no refresh waits for is dropped whole.
  fake.SetValue(u"Dev.Value1", u"50");
  // refreshTransaction is still 0 from the first reply, so transaction 1 has nobody waiting:
  // Value1 stays 41 although the server now holds 50. The cancel ID moves on from 7 to 8 all the
  // same.
  ASSERT_EQ(group.pAsyncIO2->Refresh2(OPC_DS_DEVICE, COPCClientTask::kRefreshTransactionId, &group.refreshCancelId),
            kSOk);
  EXPECT_EQ(group.refreshCancelId, 8u);
  EXPECT_EQ(Int(u"Value1"), 41);
  EXPECT_TRUE(LogHas("OPCClient: Invalid Transaction ID for data change: 0x1"));
}

}  // namespace
}  // namespace zorvik
