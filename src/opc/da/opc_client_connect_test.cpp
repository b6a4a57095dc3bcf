// Group set-up and teardown against the fake OPC DA server, on its own thread and apartment.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "opc/da/opc_client_fake_server_fixture.h"
#include "platform/com/opc_stream.h"

namespace zorvik {
namespace {

// Drives a client task through sheet set-up and teardown and judges the result from four sides:
// the task's group and item records, the fake server's call log, the run log, and the tags that
// the task writes. A test scripts the server with Fake, describes worksheets with Sheet and then
// calls StartConnected, in that order, because the set-up reads both. Worksheet numbers count from
// 1, while group and item indexes count from 0. Values that the server sends reach the tags only
// while messages are pumped, hence the PumpUntil waits.
class OpcClientConnectConcurrency : public OpcClientFakeServerTest {};

TEST_F(OpcClientConnectConcurrency, TwoWorksheetsOfOneServerShareItsConnectionAndHaveAGroupEach) {
  Fake();
  Sheet(1, OneItemPerType());
  Sheet(2, OneItemPerType());
  RecordingTask& task = StartConnected();
  EXPECT_EQ(task.ServerCount(), 1u);
  // The connection is counted, not copied: each group in use holds one reference, so two sheets
  // give 2 while CreateInstance ran once.
  EXPECT_EQ(task.Servers().begin()->second.references, 2);
  EXPECT_EQ(Calls("IClassFactory::CreateInstance").size(), 1u);
  EXPECT_EQ(Calls("IOPCServer::GetStatus").size(), 1u);  // only the first group waits
  EXPECT_EQ(Calls("IOPCServer::AddGroup").size(), 2u);
  for (int g : {0, 1}) {
    const OpcClientGroup& group = task.Group(g);
    EXPECT_TRUE(group.groupAdded) << g;
    EXPECT_EQ(group.specVersion, 2.0F) << g;
    EXPECT_NE(group.pAsyncIO2, nullptr) << g;
    EXPECT_EQ(group.adviseConnection, 1u) << g;
    for (int i = 0; i < 4; ++i) {
      EXPECT_TRUE(task.Item(g, i).valid) << g << "/" << i;
      // Items 0 to 3 take the types the server reports, in row order. VT_R8 has the number 5,
      // which is the "Type is 5" expected in the log for item 2.
      EXPECT_EQ(task.Item(g, i).canonicalType, (std::array<VARTYPE, 4>{VT_I4, VT_R8, VT_BSTR, VT_BOOL}[i]));
    }
  }
  EXPECT_NE(task.Group(0).hServerGroup, task.Group(1).hServerGroup);
  EXPECT_EQ(Int(u"Status"), OPC_STATUS_RUNNING);
  EXPECT_TRUE(LogHas("OPCClient: Connected to Zorvik.FakeDA.1 [](using OPC Specification 2.0)"));
  EXPECT_TRUE(LogHas("OPCClient: Group 1, item 2 (Dev.Value2) => Type is 5"));
  // Items go into an inactive group: deactivated, added, activated again.
  const std::vector<std::string> states = Calls("IOPCGroupStateMgt::SetState");
  EXPECT_EQ(states.size(), 4u);

  // The last group closes the connection.
  task.ExitSheet(0);
  // Leaving sheet 1 gives back one of two references, so the connection has to survive for the
  // other group.
  EXPECT_EQ(task.ServerCount(), 1u);
  task.ExitSheet(1);
  EXPECT_EQ(task.ServerCount(), 0u);
  // The server entry being gone does not prove that the COM objects are. The last releases may
  // need messages to be delivered first, so the test pumps until the fake counts no live object.
  EXPECT_TRUE(PumpUntil([this] { return fake_->LiveObjects() == 0; }));
}

TEST_F(OpcClientConnectConcurrency, SetUpFailuresGiveTheirTextAndLeaveTheGroupOutOfUse) {
  // One way for a set-up to go wrong or to differ: `change` edits the server script or the sheet,
  // and the other fields say what must then be logged, stand in the status tag and become of the
  // group.
  struct Case {
    const char* what;
    std::function<void(FakeDaScript&, OpcSheetSpec&)> change;
    const char* logged;
    int status;  // -1: not checked
    bool inUse;
  };
  const Case cases[] = {
      {"a computer name asks for a remote server", [](auto&, auto& spec) { spec.node = "Panel7"; },
       "OPCClient: Couldn't connect to OPC Server, error: ", static_cast<int>(MakeHresult(0x80040154u)), false},
      {"an unknown ProgID", [](auto&, auto& spec) { spec.progId = "Zorvik.NoSuchServer"; },
       "Zorvik.NoSuchServer => CLSIDFromProgID failed: ", -1, false},
      {"a server that does not run in time",
       [](auto& script, auto&) {
         // A thousand suspended answers outlast the wait for a running server, so the set-up gives
         // up and the status tag is left with the suspended state.
         script.notRunningCalls = 1000;
         script.notRunningState = OPC_STATUS_SUSPENDED;
       },
       "OPCClient: Error group 1: Timeout to connect to OPC Server []", OPC_STATUS_SUSPENDED, false},
      {"a failing GetStatus writes no state", [](auto& script, auto&) { script.getStatusFailures = 1; },
       "OPCClient: Connected to Zorvik.FakeDA.1", 77, true},
      {"a revised rate", [](auto& script, auto&) { script.revisedRate = 250; },
       "OPCClient: Warning: tried 500 ms as update rate, but server returned 250 ms (group 1).", OPC_STATUS_RUNNING,
       true},
      {"a server refusing every interface", [](auto& script, auto&) { script.missingInterfaces = {InterfaceId<IOPCServer>::value}; },
       "CreateInstance failed(2): ", -1, false},
      {"no item management", [](auto& script, auto&) { script.missingInterfaces = {InterfaceId<IOPCItemMgt>::value}; },
       "OPCClient: Couldn't get item interface, error: ", static_cast<int>(kENoInterface), false},
      {"no synchronous IO", [](auto& script, auto&) { script.missingInterfaces = {InterfaceId<IOPCSyncIO>::value}; },
       "OPCClient: Couldn't get Item Sync IO interface, error: ", static_cast<int>(kENoInterface), false},
      {"neither asynchronous IO", [](auto& script, auto&) { script.missingInterfaces = {InterfaceId<IOPCAsyncIO2>::value}; },
       "OPCClient: Couldn't get Item Async IO interface, error: ", static_cast<int>(kENoInterface), false},
      {"DA 2.0 without a connection point container",
       [](auto& script, auto&) { script.missingInterfaces = {InterfaceId<IConnectionPointContainer>::value}; },
       "OPCClient: Couldn't get IConnectionPointContainer interface, error: ", static_cast<int>(kENoInterface),
       false},
      {"DA 1.0 without a data object",
       [](auto& script, auto&) {
         // The data object matters only to a DA 1.0 server, so this case has to switch version 2
         // off as well.
         script.version2 = false;
         script.missingInterfaces = {InterfaceId<IDataObject>::value};
       },
       "OPCClient: Couldn't get IDataObject interface, error: ", static_cast<int>(kENoInterface), false},
      {"AddItems failing whole", [](auto& script, auto&) { script.addItemsFailure = kEFail; },
       "OPCClient: Couldn't add items, error: -2147467259", static_cast<int>(kEFail), false},
  };
  // The cases run in one test body, each with its own script, sheet and fixture state;
  // SCOPED_TRACE names the case in a failure.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeDaScript script;
    OpcSheetSpec spec = OneItemPerType();
    // Row 3 is Flag and cell 2 its on-screen-only column. Flag is on no screen here, which makes
    // it the counterpart to Value1 in the quality checks below.
    spec.rows[3][2] = "1";  // Flag only on screen
    c.change(script, spec);
    Fake(script);
    Sheet(1, spec);
    // 77 is a marker and no server state. Finding it afterwards proves that nothing was written,
    // as the failing GetStatus case expects.
    SetInt(u"Status", 77);
    // Both tags start with good quality (0xC0), so that a change to 0 can be seen.
    for (const char16_t* name : {u"Value1", u"Flag"}) CVSetQuality(Key(name), 0xC0, -1);
    RecordingTask& task = StartConnected();
    EXPECT_TRUE(LogHas(c.logged)) << c.logged;
    if (c.status != -1) {
      EXPECT_EQ(Int(u"Status"), c.status);
    }
    // serverProgId holds a value exactly while a group is in use; ReconnectGroups goes by the same
    // field when it looks for groups to set up again.
    EXPECT_EQ(task.Group(0).serverProgId.has_value(), c.inUse);
    if (!c.inUse) {
      EXPECT_EQ(task.ServerCount(), 0u);
      EXPECT_TRUE(task.GroupItems(0).empty());
      EXPECT_EQ(task.Group(0).pGroupStateMgt, nullptr);
      // The case is picked by the start of its `what` text, so the text and this condition have to
      // change together.
      if (std::string_view(c.what).starts_with("DA 2.0")) {
        EXPECT_FALSE(LogHas("Couldn't get IDataObject")) << "no DA 1.0 attempt";
      }
      // Qualities change only when AddItems refuses, and not for an item off the screens.
      EXPECT_EQ(TagQuality(u"Value1"), script.addItemsFailure != kSOk ? 0 : 0xC0);
      EXPECT_EQ(TagQuality(u"Flag"), 0xC0);
      // AddItems is called on a group the server has already created, so backing out has to remove
      // that group again.
      if (Failed(script.addItemsFailure)) {
        EXPECT_EQ(Calls("IOPCServer::RemoveGroup").size(), 1u);
      }
    }
    // The fixture is renewed by hand between cases. The framework's own SetUp serves the first
    // case and its TearDown matches the SetUp after the last, so the calls stay paired.
    TearDown();
    SetUp();
  }
}

// One refused item does not fail the group: it stays in use with its other items, and the refused
// one is noted for RetryItemsWhenDue.
TEST_F(OpcClientConnectConcurrency, OneRefusedItemWaitsOnTheRetryListWithABadQuality) {
  FakeDaScript script;
  script.refusedItemIds = {u"Dev.Value2"};
  Fake(script);
  Sheet(1, OneItemPerType());
  CVSetQuality(Key(u"Value2"), 0xC0, -1);
  RecordingTask& task = StartConnected();
  EXPECT_TRUE(task.Group(0).serverProgId.has_value());
  // The list holds item indexes counted from 0, so Dev.Value2 is 1 here and "item 2" in the log.
  EXPECT_EQ(*task.Group(0).pRetryItems, std::vector<std::uint16_t>{1});
  EXPECT_FALSE(task.Item(0, 1).valid);
  // The server gave no type for the refused item, so it has VT_I4 and not the VT_R8 that an
  // accepted Dev.Value2 gets.
  EXPECT_EQ(task.Item(0, 1).canonicalType, VT_I4);
  EXPECT_EQ(TagQuality(u"Value2"), 0);
  // The item's own error, 0xC0040007, ends up in the status tag although the group itself was set
  // up.
  EXPECT_EQ(Int(u"Status"), static_cast<int>(OPC_E_UNKNOWNITEMID));
  EXPECT_TRUE(LogHas("OPCClient: Group 1, item 2 could not be added, server returned error 0xC0040007"));
  // An index already on the list is refused with 0 and not entered twice; a new one gives 1. The
  // list therefore grows from one entry to two.
  EXPECT_EQ(task.AddRetryItem(0, 1), 0);
  EXPECT_EQ(task.AddRetryItem(0, 3), 1);
  EXPECT_EQ(task.Group(0).pRetryItems->size(), 2u);
}

TEST_F(OpcClientConnectConcurrency, ADisabledGroupIsAddedInactiveAndStaysSo) {
  Fake();
  OpcSheetSpec spec = OneItemPerType();
  spec.disable = "1";
  Sheet(1, spec);
  RecordingTask& task = StartConnected();
  EXPECT_TRUE(task.Group(0).groupAdded);
  // An enabled group is switched off and on around AddItems. A disabled one is added inactive
  // already, so no state call is made.
  EXPECT_TRUE(Calls("IOPCGroupStateMgt::SetState").empty());
  // Starts as 1, so that the 0 expected below can only come from GetState.
  int active = 1;
  std::uint32_t rate = 0;
  char16_t* name = nullptr;
  std::int32_t bias = 0;
  float deadband = 0;
  LCID locale = 0;
  OPCHANDLE client = 0;
  OPCHANDLE server = 0;
  ASSERT_EQ(task.Group(0).pGroupStateMgt->GetState(&rate, &active, &name, &bias, &deadband, &locale, &client, &server),
            kSOk);
  // GetState hands over a name from the COM allocator, and the caller has to free it.
  CoTaskMemFree(name);
  EXPECT_EQ(active, 0);
  EXPECT_EQ(rate, 500u);
}

TEST_F(OpcClientConnectConcurrency, OneOfTwoGroupsFailingLeavesTheOtherItsConnection) {
  FakeDaServer& fake = Fake();
  Sheet(1, OneItemPerType());
  Sheet(2, OneItemPerType());
  RecordingTask& task = StartConnected();
  // The new script is set after both groups are up, so it meets only the second set-up of group 1
  // and leaves group 0's items alone.
  FakeDaScript failing;
  failing.addItemsFailure = kEFail;
  fake.SetScript(failing);
  task.ExitSheet(1);
  task.InitSheet(1);
  EXPECT_FALSE(task.Group(1).serverProgId.has_value());
  EXPECT_TRUE(task.Group(0).groupAdded);
  // An assertion that stops the test, because the next line dereferences the first entry of the
  // map.
  ASSERT_EQ(task.ServerCount(), 1u);
  // ExitSheet takes the count from 2 to 1, and the failed InitSheet must leave it there: one too
  // many would keep the connection open, one too few would close it under group 0.
  EXPECT_EQ(task.Servers().begin()->second.references, 1);
  // Group 0 still reads through the shared connection.
  fake.SetValue(u"Dev.Value1", u"43");
  // The read is synchronous, so the tag can be checked at once without pumping messages.
  task.ReadSingleItem(&task.Item(0, 0), 0, 0);
  EXPECT_EQ(Int(u"Value1"), 43);
}

TEST_F(OpcClientConnectConcurrency, TheTeardownUnadvisesReleasesAndThenRemovesTheGroup) {
  Fake();
  Sheet(1, OneItemPerType());
  RecordingTask& task = StartConnected();
  task.Item(0, 3).hServer = 999;  // the server will not know this one
  task.ExitSheet(0);
  const std::vector<std::string> log = fake_->CallLog();
  // The order is proved by position in the log: the calls from RemoveItems up to RemoveGroup are
  // cut out and examined on their own.
  const auto removeItems = std::find(log.begin(), log.end(), "IOPCItemMgt::RemoveItems");
  const auto removeGroup = std::find(log.begin(), log.end(), "IOPCServer::RemoveGroup force=0");
  ASSERT_NE(removeItems, log.end());
  ASSERT_NE(removeGroup, log.end());
  const std::vector<std::string> releases(removeItems, removeGroup);
  // Each release is logged with the number of sinks still attached. With sinks=0 the group's
  // interfaces were let go after the unadvise, and sinks=1 in this stretch would mean the reverse.
  EXPECT_GE(std::count(releases.begin(), releases.end(), "FakeGroup::Release sinks=0"), 5);
  EXPECT_EQ(std::count_if(releases.begin(), releases.end(),
                          [](const std::string& call) { return call.starts_with("FakeGroup::Release sinks=1"); }),
            0);
  // The unknown handle 999 belongs to item index 3, hence "item 4". Its error is logged, and the
  // teardown still goes on to the end.
  EXPECT_TRUE(LogHas("OPCClient: Error to remove Item (Group: 1, item 4): 0xC0040001"));
  EXPECT_FALSE(task.Group(0).serverProgId.has_value());
  EXPECT_EQ(task.ServerCount(), 0u);

  // A group that is not in use is left as it is.
  const std::size_t calls = fake_->CallLog().size();
  task.ExitSheet(0);
  EXPECT_EQ(fake_->CallLog().size(), calls);
}

// With every item refused there is no server handle to hand back, so RemoveItems is skipped, yet
// the group itself exists and must be removed.
TEST_F(OpcClientConnectConcurrency, NoRemoveItemsWithoutAValidItem) {
  FakeDaScript script;
  script.refusedItemIds = {u"Dev.Value1", u"Dev.Value2", u"Dev.Value3", u"Dev.Flag"};
  Fake(script);
  Sheet(1, OneItemPerType());
  RecordingTask& task = StartConnected();
  task.ExitSheet(0);
  EXPECT_TRUE(Calls("IOPCItemMgt::RemoveItems").empty());
  EXPECT_EQ(Calls("IOPCServer::RemoveGroup").size(), 1u);
}

TEST_F(OpcClientConnectConcurrency, ASetUpAgainArmsEachMessageOnce) {
  for (const bool driverAndOpc : {false, true}) {
    SCOPED_TRACE(driverAndOpc ? "DriverAndOPC" : "1024");
    Setting(u"Options", u"DriverAndOPC", driverAndOpc ? u"1" : u"0");
    Fake();
    OpcSheetSpec spec = OneItemPerType();
    // Tag names in place of constants: the set-up then has to watch Rate and Band, and a change of
    // either sends the task a message.
    spec.disable = "Rate";
    spec.updateRate = "Band";
    Sheet(1, spec);
    RecordingTask& task = StartConnected();
    // The sheet is torn down and set up once more, so a message left armed from the first time
    // would show up twice in the queue.
    task.ExitSheet(0);
    task.InitSheet(0);
    ASSERT_TRUE(task.Group(0).groupAdded);
    // Empties the task's queue and returns the messages in order. A write-state message carries a
    // heap record in lParam that belongs to whoever takes the message, so it is checked and
    // deleted here.
    const auto drain = [&] {
      std::vector<RecordingTask::Message> queued;
      TaskMessage message;
      while (CVGetMessage(message, task.GetTaskId()) != 0) {
        queued.push_back({message.messageId, message.wParam});
        if (message.messageId == UM_OPC_WRITE_ITEM_STATE) {
          const auto* record = reinterpret_cast<const WriteStateRecord*>(message.lParam);
          EXPECT_EQ(record->identity, OpcClientHandle(0, 0));
          delete record;
        }
      }
      return queued;
    };
    // Throws away what the two set-ups queued, so that only the three tag changes below are
    // counted.
    drain();
    SetInt(u"Value1", 5);
    SetInt(u"Rate", 1);
    SetText(u"Band", u"600");
    // One message for each change, in the order of the writes: Value1, Rate, Band. The 0 is the
    // group index. DriverAndOPC decides whether the item write travels with a state record or
    // without one.
    std::vector<RecordingTask::Message> expected = {{UM_OPC_GROUP_STATE, 0}, {UM_OPC_GROUP_STATE + 1, 0}};
    expected.insert(expected.begin(), driverAndOpc ? RecordingTask::Message{UM_OPC_WRITE_ITEM_STATE, 0}
                                                   : RecordingTask::Message{UM_OPC_WRITE_ITEM, 0});
    const std::vector<RecordingTask::Message> queued = drain();
    EXPECT_EQ(queued, expected);
    TearDown();
    SetUp();
  }
}

TEST_F(OpcClientConnectConcurrency, ValuesFlowFromCallbacksAndStreams) {
  for (const bool version2 : {true, false}) {
    SCOPED_TRACE(version2 ? "DA 2.0" : "DA 1.0");
    FakeDaServer& fake = FakeOfVersion(version2);
    Sheet(1, OneItemPerType());
    RecordingTask& task = StartConnected();
    const OpcClientGroup& group = task.Group(0);
    EXPECT_EQ(group.specVersion, version2 ? 2.0F : 1.0F);
    if (!version2) {
      // A DA 1.0 group has two advises, one for data with time and one for write completion, and
      // with the fake each is known by the clipboard format of its stream.
      EXPECT_EQ(group.adviseConnection, OpcStreamClipboardFormat(OpcStreamFormat::kDataTime));
      EXPECT_EQ(group.writeAdviseConnection, OpcStreamClipboardFormat(OpcStreamFormat::kWriteComplete));
    }
    fake.SetValue(u"Dev.Value3", version2 ? u"sent by callback" : u"sent by stream");
    fake.PostDataChanges();
    // Waits for the beginning that both texts share, so that a value by the wrong route fails the
    // comparison below and does not run into the timeout.
    EXPECT_TRUE(PumpUntil([&] { return TagText(u"Value3").starts_with(u"sent by"); }));
    EXPECT_EQ(TagText(u"Value3"), version2 ? u"sent by callback" : u"sent by stream");
    EXPECT_EQ(TagQuality(u"Value3"), OPC_QUALITY_GOOD);
    std::uint16_t quality = 0;
    FileTime time;
    // The call is made for the time stamp; the text is not looked at, so a short buffer will do.
    char16_t text[4];
    CVReadStringExt(Key(u"Value3"), text, 4, quality, time);
    // The server's own stamp, from the clock of this process.
    EXPECT_EQ(time.ticks, TimePointToFileTime(clock_.WallTime()).value_or(FileTime{}).ticks);
    TearDown();
    SetUp();
  }
}

TEST_F(OpcClientConnectConcurrency, AServerThatGoesAwayIsSetUpAgainWhenItComesBack) {
  Setting(u"OPC", u"TimeRetryConnect", u"3000");
  FakeDaServer& fake = Fake();
  Sheet(1, OneItemPerType());
  RecordingTask& task = StartConnected();
  // Moves the fake clock on and then runs one task cycle, `count` times over, so the intervals
  // pass without waiting.
  const auto cycles = [&](int count, std::uint32_t stepMs) {
    for (int i = 0; i < count; ++i) {
      clock_.Advance(stepMs);
      task.TaskMain();
    }
  };
  // The first cycle only starts the status watch: WatchServerStatus takes the current tick as its
  // beginning and makes no pass yet.
  cycles(1, 200);
  // A stopped fake fails GetStatus and cannot be created again: the set-up ends with 0x80040154,
  // class not registered.
  fake.Stop();
  cycles(1, 5001);
  // The watch wrote RPC_E_DISCONNECTED; the set-up that followed wrote its own failure last.
  EXPECT_TRUE(LogHas("OPCClient: Error getting OPC Server Status"));
  EXPECT_EQ(Int(u"Status"), static_cast<int>(MakeHresult(0x80040154u)));
  // StatusPass tears the group down once. ReconnectGroups calls InitSheet alone, so the later
  // attempts add no entry.
  EXPECT_EQ(task.exitSheets, std::vector<int>{0});
  EXPECT_FALSE(task.Group(0).serverProgId.has_value());
  // Counts the failed set-ups of group 1 in the run log; each search begins one character past the
  // last hit.
  const auto refused = [&] {
    const std::string log = RunLog();
    std::size_t count = 0;
    for (std::size_t at = log.find("OPCClient: Error group 1: "); at != std::string::npos;
         at = log.find("OPCClient: Error group 1: ", at + 1))
      ++count;
    return count;
  };
  // A starting point and not a fixed number, since StatusPass and ReconnectGroups can both try a
  // set-up in the same cycle.
  const std::size_t before = refused();
  EXPECT_GE(before, 1u);
  // ReconnectGroups holds back while the time elapsed is at most 3000 ms, so 3001 gives exactly
  // one more attempt and the 1000 after it gives none.
  cycles(1, 3001);
  EXPECT_EQ(refused(), before + 1);
  cycles(1, 1000);
  EXPECT_EQ(refused(), before + 1);  // not before TimeRetryConnect

  ASSERT_TRUE(fake.Start());
  cycles(1, 3001);
  ASSERT_TRUE(task.Group(0).groupAdded);
  // A value that arrives by itself shows that the new set-up advised the group again, and not
  // merely that it was added.
  fake.SetValue(u"Dev.Value3", u"back again");
  fake.PostDataChanges();
  EXPECT_TRUE(PumpUntil([&] { return TagText(u"Value3") == u"back again"; }));
}

// The name is the index plus 1, cut from the right: 12344 becomes "12345" and then "1234".
TEST(OpcClientGroupName, IsTheGroupNumberCutToFourDigits) {
  EXPECT_EQ(COPCClientTask::GroupName(0), u"1");
  EXPECT_EQ(COPCClientTask::GroupName(998), u"999");
  EXPECT_EQ(COPCClientTask::GroupName(12344), u"1234");
}

}  // namespace
}  // namespace zorvik
