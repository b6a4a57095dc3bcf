/*
 * Runs the OPC client task on the test's own thread, from StartTask and OnThreadStart through
 * TaskMain cycles to OnThreadEnd and Finish. The tests write worksheets and settings first,
 * because the start reads them, and then compare what the task exposes or what RecordingTask
 * noted: set-ups, exits, handled messages and retries. The cycle fixtures add a manual clock, so
 * that polls, retries and status passes fall on exact milliseconds. A test that starts several
 * tasks through the fixture ends each one before starting the next.
 */
#include "opc/da/opc_client_task.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "opc/da/opc_client_test_fixture.h"
#include "platform/com/task_memory.h"
#include "platform/win/clock.h"
#include "platform/win/window.h"

namespace zorvik {
namespace {

using Messages = std::vector<RecordingTask::Message>;

// --- Settings -------------------------------------------------------------------------------

TEST_F(OpcClientTaskTest, SettingsAreReadAsNumbersWithTheirDefaults) {
  // A case sets at most one key, so the other expected columns also prove that the key has no
  // effect on its neighbours.
  struct Case {
    const char16_t* key;
    const char16_t* value;  // null: the key is absent
    bool expandTag;
    std::uint32_t timePolling;
    std::uint32_t retryAddItems;
    std::uint32_t retryConnect;
  };
  // The defaults stand in only for an absent key. Text that is no number reads as 0: "soon" gives
  // a connect retry of 0, not 10000. For ExpandTag the leading digits count, so "0abc" is off just
  // like "0".
  const Case cases[] = {
      {nullptr, nullptr, false, 0, 10000, 10000},  // no [OPC] section: the defaults
      {u"ExpandTag", u"", true, 0, 10000, 10000},
      {u"ExpandTag", u"0", false, 0, 10000, 10000},
      {u"ExpandTag", u"0abc", false, 0, 10000, 10000},
      {u"ExpandTag", u"1", true, 0, 10000, 10000},
      {u"TimePolling", u"500", false, 500, 10000, 10000},
      {u"TimePolling", u"fast", false, 0, 10000, 10000},
      {u"TimeRetryAddItems", u"0", false, 0, 0, 10000},
      {u"TimeRetryConnect", u"0", false, 0, 10000, 0},
      {u"TimeRetryConnect", u"soon", false, 0, 10000, 0},
  };
  Sheet(1, OpcSheetSpec());
  for (const Case& c : cases) {
    // The project file is written anew for each case, so that a key set by the case before is
    // gone. Otherwise the 500 of one TimePolling row could still be there in the rows after it.
    WriteFileText(projectFile(), "[Options]\r\nCorvaneVersion=1\r\n");
    ASSERT_TRUE(OpenProject(Wide(projectFile())));
    if (c.key != nullptr) Setting(u"OPC", c.key, c.value);
    COPCClientTask task;
    ASSERT_TRUE(task.StartTask(false));
    const std::string label = c.key == nullptr ? "none" : Utf16ToUtf8(c.key) + "=" + Utf16ToUtf8(c.value);
    EXPECT_EQ(task.ExpandTag(), c.expandTag) << label;
    EXPECT_EQ(task.TimePolling(), c.timePolling) << label;
    EXPECT_EQ(task.TimeRetryAddItems(), c.retryAddItems) << label;
    EXPECT_EQ(task.TimeRetryConnect(), c.retryConnect) << label;
    EXPECT_EQ(task.ConnectTimeout(), 10000u) << label;
    EXPECT_FALSE(task.DriverAndOpc()) << label;
    // No case touches the time slice or the period, so these are the defaults of 100 and 200 ms
    // for a task without core settings.
    EXPECT_EQ(task.GetTimeSlice(), 100) << label;
    EXPECT_EQ(task.GetPeriod(), 200) << label;
    task.Finish();
  }
}

TEST_F(OpcClientTaskTest, CycleSettingsComeFromTheCoreSettingsUnderTheTaskName) {
  // The values in this test all differ from the defaults (100, 200, false and 10000), so a setting
  // that was not read can't pass unnoticed.
  ASSERT_NE(APCorvaneSetStr(u"TimeSlice", u"OPCClient", u"40"), 0);
  ASSERT_NE(APCorvaneSetStr(u"Period", u"OPCClient", u"25"), 0);
  Setting(u"Options", u"DriverAndOPC", u"1");
  Setting(u"OPC", u"ConnectTimeout", u"3000");
  Sheet(1, OpcSheetSpec());
  RecordingTask& task = Start(false);
  EXPECT_EQ(task.GetTimeSlice(), 40);
  EXPECT_EQ(task.GetPeriod(), 25);
  EXPECT_TRUE(task.DriverAndOpc());
  EXPECT_EQ(task.ConnectTimeout(), 3000u);
}

// --- Start ----------------------------------------------------------------------------------

TEST_F(OpcClientTaskTest, WithoutWorksheetsOrVirtualGroupsTheStartFails) {
  COPCClientTask task;
  EXPECT_FALSE(task.StartTask(false));
  // A failed start must leave the task without an id; a negative id means that there is none.
  EXPECT_LT(task.GetTaskId(), 0);
  EXPECT_TRUE(LogHas("OPCClient: no worksheet OpcCl001.opc could be read"));
}

TEST_F(OpcClientTaskTest, WithoutATaskIdTheStartFails) {
  Sheet(1, OpcSheetSpec());
  std::vector<int> fillers;
  // Takes ids until CVTaskInit answers with a negative one. The worksheet above is valid, so the
  // lack of an id is the one thing left that can make the start fail.
  for (int id = CVTaskInit(u"FILLER", 0, 3); id >= 0; id = CVTaskInit(u"FILLER", 0, 3)) fillers.push_back(id);
  COPCClientTask task;
  EXPECT_FALSE(task.StartTask(false));
  EXPECT_LT(task.GetTaskId(), 0);
  // The ids go back so that later tests in the same process can start their tasks.
  for (int id : fillers) CVTaskEnd(id);
}

TEST_F(OpcClientTaskTest, VirtualGroupsAloneStartTheTask) {
  RecordingTask& task = Start(true, 2);
  EXPECT_EQ(task.GetSheetCountLoaded(), 0);
  EXPECT_EQ(task.TotalGroupCount(), 2);
  // Without worksheets the virtual groups take the indexes from 0 on; their numbers are offset by
  // the count of loaded worksheets, which is zero here.
  EXPECT_EQ(task.builtVirtualGroups, (std::vector<int>{0, 1}));
  EXPECT_TRUE(task.initSheets.empty());
}

TEST_F(OpcClientTaskTest, WorksheetGroupsComeFirstThenTheVirtualGroups) {
  Sheet(1, OpcSheetSpec());
  Sheet(2, OpcSheetSpec());
  RecordingTask& task = Start(true, 3);
  EXPECT_EQ(task.GetSheetCountLoaded(), 2);
  EXPECT_EQ(task.VirtualGroupCount(), 3);
  EXPECT_EQ(task.TotalGroupCount(), 5);
  EXPECT_EQ(task.GroupCount(), 5);
  EXPECT_EQ(task.initSheets, (std::vector<int>{0, 1}));
  // The first virtual group has the index of the worksheet count: with 2 worksheets and 3 virtual
  // groups, indexes 0 and 1 are worksheets and 2 to 4 are virtual.
  EXPECT_EQ(task.builtVirtualGroups, (std::vector<int>{2, 3, 4}));
  // The item states are updated once for the whole start, not once per group.
  EXPECT_EQ(task.itemStateUpdates, 1);
  for (int g : {0, 1}) EXPECT_EQ(task.Group(g).serverProgId, u"Zorvik.FakeDA.1") << g;
  for (int g : {2, 3, 4}) EXPECT_FALSE(task.Group(g).serverProgId.has_value()) << g;
}

TEST_F(OpcClientTaskTest, ABadWorksheetIsNotLoadedAndSaysWhere) {
  struct Case {
    const char* what;
    OpcSheetSpec spec;
  };
  // Each spec changes a single header part, so the rejection can be put down to that part alone.
  OpcSheetSpec prefix;
  prefix.prefix = "Math";
  OpcSheetSpec version;
  version.version = "3";
  OpcSheetSpec letter;
  letter.columnLetters = "TSRFS";
  const Case cases[] = {{"prefix", prefix}, {"version", version}, {"letter", letter}};
  for (const Case& c : cases) {
    // Every case overwrites worksheet 1. As it is the sole worksheet, rejecting it also makes the
    // start fail.
    Sheet(1, c.spec);
    COPCClientTask task;
    EXPECT_FALSE(task.StartTask(false)) << c.what;
    const std::string log = RunLog();
    EXPECT_NE(log.find("OpcCl001.opc"), std::string::npos) << c.what << "\n" << log;
    EXPECT_NE(log.find("line"), std::string::npos) << c.what << "\n" << log;
    EXPECT_NE(log.find("the worksheet is rejected"), std::string::npos) << c.what << "\n" << log;
  }
}

// --- Worksheets -----------------------------------------------------------------------------

TEST_F(OpcClientTaskTest, HeaderFieldsFillTheGroupRecord) {
  struct Case {
    const char* what;
    OpcSheetSpec spec;
    std::int32_t disableKind;
    double updateRate;
    bool evaluateItemNames;
    std::u16string nodeName;
    std::int32_t readBeforeWrite;
  };
  // Builds a row's spec from a shared base and applies one change to it. The base has a tag in the
  // node name and a nonzero readBeforeWrite, so both show when the early marker cuts them off.
  const auto with = [](auto change) {
    OpcSheetSpec spec;
    spec.node = "Panel{Suffix}";
    spec.readBeforeWrite = "1";
    change(spec);
    return spec;
  };
  const Case cases[] = {
      {"numbers", with([](OpcSheetSpec&) {}), kCellKindNumber, 500, false, u"PanelA", 1},
      {"tag", with([](OpcSheetSpec& s) { s.disable = "Level"; }), kCellKindTag, 500, false, u"PanelA", 1},
      {"empty V", with([](OpcSheetSpec& s) { s.updateRate = ""; }), kCellKindNumber, 0, false, u"PanelA", 1},
      {"names empty", with([](OpcSheetSpec& s) { s.itemNames = ""; }), kCellKindNumber, 500, true, u"PanelA", 1},
      {"names 0", with([](OpcSheetSpec& s) { s.itemNames = "0"; }), kCellKindNumber, 500, true, u"PanelA", 1},
      {"names 2", with([](OpcSheetSpec& s) { s.itemNames = "2"; }), kCellKindNumber, 500, true, u"PanelA", 1},
      // The marker before field 6: the node and everything after it are empty.
      {"early marker", with([](OpcSheetSpec& s) { s.fieldsBeforeMarker = 5; }), kCellKindNumber, 500, true, u"", 0},
  };
  // The tag needs its value before the groups are set up, since the node name is resolved then:
  // "Panel{Suffix}" becomes "PanelA".
  SetText(u"Suffix", u"A");
  for (const Case& c : cases) {
    Sheet(1, c.spec);
    RecordingTask& task = Start();
    const OpcClientGroup& group = task.Group(0);
    EXPECT_EQ(group.serverProgId, u"Zorvik.FakeDA.1") << c.what;
    EXPECT_EQ(group.disable.kind, c.disableKind) << c.what;
    EXPECT_EQ(group.disable.IsTag(), c.disableKind == kCellKindTag) << c.what;
    EXPECT_EQ(group.updateRate.number, c.updateRate) << c.what;
    EXPECT_EQ(group.evaluateItemNames, c.evaluateItemNames) << c.what;
    EXPECT_EQ(group.nodeName, c.nodeName) << c.what;
    // The key is the ProgID followed directly by the resolved node, such as
    // "Zorvik.FakeDA.1PanelA". Groups with the same server on different nodes therefore get
    // different keys.
    EXPECT_EQ(group.serverKey, u"Zorvik.FakeDA.1" + c.nodeName) << c.what;
    EXPECT_EQ(group.readBeforeWrite, c.readBeforeWrite) << c.what;
    // Five fields before the marker are enough for the status tag, so even the early marker case
    // has one.
    EXPECT_EQ(group.HasStatusTag(), c.spec.fieldsBeforeMarker >= 5) << c.what;
    EXPECT_NE(group.pRetryItems, nullptr) << c.what;
    // The task is ended in the order thread end, Finish, destruction before the next case starts
    // its own. The flag is cleared by hand because OnThreadEnd was called here directly.
    task.OnThreadEnd();
    threadStarted_ = false;
    task.Finish();
    task_.reset();
  }
}

TEST_F(OpcClientTaskTest, RowsGiveItemsAndRowFirstItemEndsAtTheItemCount) {
  OpcSheetSpec spec;
  spec.rows.push_back({"Value3", "Dev.Text", "0", "2", "1"});
  Sheet(1, spec);
  RecordingTask& task = Start();
  ASSERT_EQ(task.ItemCount(0), 3);
  const std::vector<OpcClientItem>& items = task.GroupItems(0);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[1].tag.tag, Key(u"Value2").tag);
  EXPECT_EQ(items[1].itemId, u"Dev.Value2");
  EXPECT_EQ(items[1].onScreenOnly, 1);
  EXPECT_EQ(items[1].scaleFactor, 10);
  EXPECT_EQ(items[1].scaleOffset, 5);
  EXPECT_EQ(items[2].row, 2);
  // The table has one entry more than there are rows. The items of row r run from entry r up to,
  // but not including, entry r + 1, and the closing 3 equals the item count, so the last row needs
  // no special case.
  EXPECT_EQ(task.RowFirstItem(0), (std::vector<std::int32_t>{0, 1, 2, 3}));
}

TEST_F(OpcClientTaskTest, AnEmptyWorksheetOrProgIdLeavesTheGroupWithoutItems) {
  OpcSheetSpec empty;
  empty.rows.clear();
  Sheet(1, empty);
  OpcSheetSpec noServer;
  noServer.progId = "";
  Sheet(2, noServer);
  RecordingTask& task = Start();
  EXPECT_FALSE(task.Group(0).serverProgId.has_value());
  // The two worksheets end differently: the one without rows leaves the ProgID unset, while this
  // one has a ProgID set and still gets no items. Code that tests only has_value() would treat
  // them as different.
  EXPECT_EQ(task.Group(1).serverProgId, u"");
  EXPECT_EQ(task.ItemCount(1), 0);
  EXPECT_TRUE(task.GroupItems(1).empty());
}

TEST_F(OpcClientTaskTest, NodeAndItemNameTagsPostTheirMessagesOncePerChange) {
  OpcSheetSpec first;
  first.node = "{Node}";
  first.itemNames = "2";
  first.rows = {{"Value1", "Dev.{Suffix}", "0", "0", "0"}, {"Value2", "Dev.B", "0", "0", "0"}};
  Sheet(1, first);
  OpcSheetSpec second;
  second.node = "Host{Node}";
  Sheet(2, second);
  RecordingTask& task = Start();
  // Only the first row of the first worksheet uses this tag, so the change concerns a single item
  // name.
  SetText(u"Suffix", u"C");
  TaskMessage message;
  ASSERT_NE(CVGetMessage(message, task.GetTaskId()), 0);
  EXPECT_EQ(message.messageId, UM_OPC_ITEM_NAME_CHANGED);
  EXPECT_EQ(message.wParam, 0);
  EXPECT_EQ(message.lParam, 0);
  // The queue is empty after one message, which shows that one change is not posted twice.
  EXPECT_EQ(Queued(), Messages{});

  // Set up again: the old node messages go before the new ones come.
  task.InitSheet(0);
  task.InitSheet(1);
  // Empties the queue, so that what the set-ups posted doesn't mix with the messages of the change
  // below.
  Queued();
  SetText(u"Node", u"Host2");
  // One tag serves both groups and each gets its own message, carrying the group index + 1: groups
  // 0 and 1 post 1 and 2. Node watches left over from the first set-up would show as duplicates
  // here.
  EXPECT_EQ(Queued(), (Messages{{UM_OPC_REINIT_GROUP, 1}, {UM_OPC_REINIT_GROUP, 2}}));
}

TEST_F(OpcClientTaskTest, GroupIndexesOutsideTheTablesThrowAndARescanGrowsThem) {
  Sheet(1, OpcSheetSpec());
  RecordingTask& task = Start(true, 1);
  // One worksheet and one virtual group make two groups, so 0 and 1 are the valid indexes; -1 and
  // 2 lie just outside on either side.
  EXPECT_THROW(task.InitSheet(-1), CInvalidArgException);
  EXPECT_THROW(task.InitSheet(2), CInvalidArgException);
  EXPECT_THROW(task.Group(7), CInvalidArgException);

  // The rescan finds three groups where the start made room for one.
  task.virtualGroups = 3;
  task.RestartVirtualGroups();
  EXPECT_EQ(task.VirtualGroupCount(), 3);
  EXPECT_EQ(task.builtVirtualGroups, (std::vector<int>{1, 1, 2, 3}));
  // The rescan raises the number of known virtual groups to 3, but the group table still has its
  // two entries. It grows only when a group beyond its end is set up.
  EXPECT_EQ(task.GroupCount(), 2);
  // Index 3 is valid now, because 1 worksheet + 3 virtual groups make 4. The set-up grows the
  // table to 4 entries, and the new group starts out empty.
  task.InitSheet(3);
  EXPECT_EQ(task.GroupCount(), 4);
  EXPECT_EQ(task.ItemCount(3), 0);
  EXPECT_FALSE(task.Group(3).serverProgId.has_value());
  // One message for each of the three virtual groups built again.
  EXPECT_EQ(Queued(), (Messages{{UM_OPC_SCREEN_ITEMS_UPDATE, 0},
                                {UM_OPC_SCREEN_ITEMS_UPDATE, 0},
                                {UM_OPC_SCREEN_ITEMS_UPDATE, 0}}));
}

// --- The apartment ------------------------------------------------------------------------

HRESULT RefuseEveryModel(void*, std::uint32_t) { return kEFail; }

TEST_F(OpcClientTaskTest, TheThreadStartFallsBackToTheMultithreadedApartmentAndFailsWithout) {
  ASSERT_NE(APCorvaneSetStr(u"LogDebug", u"Category9", u"1"), 0);
  Sheet(1, OpcSheetSpec());
  Ole32Functions fallback = Ole32();
  // Only the function that enters the apartment is replaced; the other entries remain those of
  // Ole32().
  fallback.CoInitializeEx = &RefuseTheApartment;
  RecordingTask& task = Start(true, 0, fallback);
  EXPECT_TRUE(task.IsMultithreaded());
  EXPECT_EQ(task.initSheets, std::vector<int>{0});
  EXPECT_TRUE(LogHas("OPCClient: Fail to initialize apartment thread, trying to initialize Multithread Model..."));
  task.OnThreadEnd();
  threadStarted_ = false;
  task.Finish();
  task_.reset();

  Ole32Functions refusing = Ole32();
  refusing.CoInitializeEx = &RefuseEveryModel;
  RecordingTask refused(refusing);
  // StartTask still succeeds, because the apartment is entered in OnThreadStart. A caller must
  // check both results.
  ASSERT_TRUE(refused.StartTask(false));
  EXPECT_FALSE(refused.OnThreadStart());
  EXPECT_TRUE(refused.initSheets.empty());
  EXPECT_TRUE(LogHas("CEMessageBox (0) - OLE initialization failed. Make sure that the OLE libraries are the "
                     "correct version."));
  // The thread start failed, so OnThreadEnd is not called; only StartTask has to be undone.
  refused.Finish();
}

// --- The cycle ------------------------------------------------------------------------------

class OpcClientCycleTest : public OpcClientTaskTest {
 protected:
  // Two worksheets for every cycle test: groups 0 and 1 are worksheet groups, and virtual groups
  // begin at index 2.
  void SetUp() override {
    OpcClientTaskTest::SetUp();
    Sheet(1, OpcSheetSpec());
    Sheet(2, OpcSheetSpec());
  }
  // Runs `cycles` cycles, the clock moving `stepMs` before each.
  void Cycles(int cycles, std::uint32_t stepMs = 200) {
    for (int i = 0; i < cycles; ++i) {
      // The clock moves first, so the first cycle already sees a time `stepMs` after the start of
      // the task.
      clock_.Advance(stepMs);
      task_->TaskMain();
    }
  }
  // Picks one kind of message out of all those handled, in the order of handling, so that a test
  // isn't disturbed by other messages in the same cycles.
  Messages Handled(std::uint32_t id) const {
    Messages found;
    for (const RecordingTask::Message& message : task_->handled)
      if (message.id == id) found.push_back(message);
    return found;
  }

  // The clock starts far from zero, so an interval counted from a zero tick has long run out. The
  // item retry in the very first cycle depends on this.
  ManualClock clock_{0x7FFF0000u};
  // Declared after the clock it refers to: members are destroyed in reverse order, so the clock
  // outlives this object.
  ScopedClock scoped_{clock_};
};

TEST_F(OpcClientCycleTest, PollingPostsARefreshPerWorksheetGroupRoundedToCycles) {
  Setting(u"OPC", u"TimePolling", u"500");
  Start(true, 3);
  Cycles(1);
  // Posted in the first cycle, handled in the next.
  Cycles(1);
  EXPECT_EQ(Handled(UM_OPC_REFRESH_GROUP), (Messages{{UM_OPC_REFRESH_GROUP, 0}, {UM_OPC_REFRESH_GROUP, 1}}));
  task_->handled.clear();
  // Handling the refresh sets the poll tick again, so the next posts come 600 ms after it:
  // every fourth 200 ms cycle.
  Cycles(8);
  // The refresh was last handled in cycle 2. Posts follow in cycles 5 and 9 and are handled in
  // cycles 6 and 10, all within the eight cycles 3 to 10: two rounds for two groups make 4.
  EXPECT_EQ(Handled(UM_OPC_REFRESH_GROUP).size(), 4u);
}

TEST_F(OpcClientCycleTest, WithoutPollingNoRefreshIsEverPosted) {
  Start();
  // Fifty seconds of clock time, with TimePolling left at its default of 0, which turns polling
  // off instead of polling in every cycle.
  Cycles(50, 1000);
  EXPECT_TRUE(Handled(UM_OPC_REFRESH_GROUP).empty());
}

TEST_F(OpcClientCycleTest, TheItemRetryRunsByItsSetting) {
  const std::pair<const char16_t*, int> cases[] = {{u"0", 12}, {u"10000", 2}};
  for (const auto& [setting, retries] : cases) {
    Setting(u"OPC", u"TimeRetryAddItems", setting);
    Start();
    // Long after the tick count passed the interval: the first cycle retries at once.
    Cycles(12, 1000);
    // With 0 the retry runs in each of the 12 cycles. With 10000 it runs in the first and once
    // more after ten seconds; a third would need about twenty, and the run covers only twelve.
    EXPECT_EQ(task_->retries, retries) << Utf16ToUtf8(setting);
    task_->OnThreadEnd();
    threadStarted_ = false;
    task_->Finish();
    task_.reset();
  }
}

TEST_F(OpcClientCycleTest, MessagesAreTakenForTheTimeSliceOnly) {
  ASSERT_NE(APCorvaneSetStr(u"TimeSlice", u"OPCClient", u"100"), 0);
  RecordingTask& task = Start();
  // Makes every message cost 60 ms of clock time, as a slow handler would.
  task.onMessage = [this](std::uint32_t, std::uint16_t) { clock_.Advance(60); };
  for (int i = 0; i < 5; ++i) task.RequestScreenItemsUpdate();
  task.TaskMain();
  // At 0 and 60 ms a message is taken; at 120 ms the slice is spent.
  EXPECT_EQ(task.handled.size(), 2u);
  // The rest of the five stay queued for later cycles and are not dropped. The slice is checked
  // between messages, so the second one may run past its end.
  EXPECT_EQ(CVGetNumMessages(task.GetTaskId()), 3);
}

TEST_F(OpcClientCycleTest, EachTaskMessageAndTheCycleEndPumpOneWindowMessage) {
  RecordingTask& task = Start();
  int dispatched = 0;
  WindowClass::Register(u"OpcPumpTest");
  const std::shared_ptr<Window> window =
      Window::Create(u"OpcPumpTest", u"", [&](Window&, std::uint32_t message, std::uintptr_t, std::intptr_t) -> std::intptr_t {
        // Other window messages, such as those sent while the window is created, must not be
        // counted.
        if (message != WM_USER + 1) return 0;
        ++dispatched;
        return 0;
      });
  ASSERT_NE(window, nullptr);
  for (int i = 0; i < 10; ++i) window->Post(WM_USER + 1);
  for (int i = 0; i < 3; ++i) task.RequestScreenItemsUpdate();
  task.TaskMain();
  // Three task messages and the end of the cycle pump one window message each: 3 + 1 = 4. The next
  // cycle has no task messages and adds only the one at its end.
  EXPECT_EQ(dispatched, 4);
  task.TaskMain();
  EXPECT_EQ(dispatched, 5);
  // The window procedure holds a reference to the local counter, so the window is destroyed while
  // the counter still exists.
  window->Destroy();
}

TEST_F(OpcClientCycleTest, AnExceptionIsReportedWithItsCheckpointAndTheNextCycleRuns) {
  // With 0 the retry step runs in every cycle that gets that far, so the retry count shows whether
  // a cycle ran through.
  Setting(u"OPC", u"TimeRetryAddItems", u"0");
  RecordingTask& task = Start();
  bool throwOnce = true;
  // Throws on the first retry only; std::exchange clears the flag before the throw, so later
  // cycles pass this step.
  task.onRetry = [&] {
    if (std::exchange(throwOnce, false)) throw std::runtime_error("retry broke");
  };
  // Message 1025 as its handler reads it: group number + 1, here outside the table.
  task.onMessage = [&](std::uint32_t id, std::uint16_t wParam) {
    if (id == UM_OPC_REINIT_GROUP) task.InitSheet(wParam - 1);
  };
  Cycles(1);
  EXPECT_TRUE(LogHas("OPCClient::Exception::TaskMain::4a"));
  TaskMessage message;
  // The handler above turns 40 into index 39. The task has only two groups, so InitSheet throws in
  // the message step, which is checkpoint 1, while the retry failed at 4a.
  CVMakeMessage(message, task.GetTaskId(), UM_OPC_REINIT_GROUP, 40, 0, 999, 0);
  CVGenerateMessage(message, -1);
  task.RequestScreenItemsUpdate();
  Cycles(1);
  EXPECT_TRUE(LogHas("OPCClient::Exception::TaskMain::1"));
  EXPECT_TRUE(LogHas("Event 6: OPCClient::Exception::TaskMain::1"));
  // The message behind the bad one waits for the next cycle, which runs whole.
  const int retries = task.retries;
  Cycles(1);
  // The exception ended the message step before this message was taken, and it was neither lost
  // nor handled twice.
  EXPECT_EQ(Handled(UM_OPC_SCREEN_ITEMS_UPDATE).size(), 1u);
  EXPECT_EQ(task.retries, retries + 1);
}

TEST_F(OpcClientCycleTest, ANewTagsDatabaseRebuildsTheVirtualGroupsBeforeTheCycle) {
  RecordingTask& task = Start(true, 2);
  Cycles(1);
  EXPECT_EQ(task.builtVirtualGroups, (std::vector<int>{2, 3}));
  ASSERT_TRUE(library_.LoadTagList(projectFolder() / "Database" / "tagl.txt"));
  Cycles(1);
  // The old virtual groups are exited before they are built again under the same indexes; the
  // worksheet groups 0 and 1 are left alone.
  EXPECT_EQ(task.exitSheets, (std::vector<int>{2, 3}));
  EXPECT_EQ(task.builtVirtualGroups, (std::vector<int>{2, 3, 2, 3}));
  // The screen items of the new groups are asked for, and handled in the same cycle.
  EXPECT_EQ(Handled(UM_OPC_SCREEN_ITEMS_UPDATE).size(), 2u);
  Cycles(1);
  // One load causes one rebuild: the next cycle finds no newer database and adds nothing to the
  // four builds.
  EXPECT_EQ(task.builtVirtualGroups.size(), 4u);
}

TEST_F(OpcClientTaskTest, ServerBlocksAreFreedWithTheTaskAllocator) {
  Sheet(1, OpcSheetSpec());
  RecordingTask& task = Start(false);
  // The count is compared with this starting value, since the task itself may already hold blocks.
  const std::size_t blocks = TaskMemoryLiveBlocks();
  void* block = CoTaskMemAlloc(64);
  ASSERT_EQ(TaskMemoryLiveBlocks(), blocks + 1);
  task.FreeTaskMemory(block);
  // Null is accepted and must leave the count of live blocks unchanged.
  task.FreeTaskMemory(nullptr);
  EXPECT_EQ(TaskMemoryLiveBlocks(), blocks);
}

// A server whose GetStatus answers as told, on the test's thread.
class StatusServer final : public ComObject, public ComPart<IOPCServer> {
 public:
  StatusServer() : ComPart<IOPCServer>(this) { AddInterface(InterfaceId<IOPCServer>::value, this); }
  HRESULT AddGroup(const char16_t*, int, std::uint32_t, OPCHANDLE, std::int32_t*, float*, LCID, OPCHANDLE*,
                   std::uint32_t*, const IID&, IUnknown**) override {
    return kENotImpl;
  }
  HRESULT GetErrorString(HRESULT, LCID, char16_t**) override { return kENotImpl; }
  HRESULT GetGroupByName(const char16_t*, const IID&, IUnknown**) override { return kENotImpl; }
  // Counts every call, failing ones too. On success the status and its vendor text are two
  // separate task memory blocks, and the caller has to free both.
  HRESULT GetStatus(OPCSERVERSTATUS** status) override {
    ++calls;
    // A failure returns before anything is allocated, so the caller gets no block to free.
    if (Failed(answer)) return answer;
    *status = static_cast<OPCSERVERSTATUS*>(CoTaskMemAlloc(sizeof(OPCSERVERSTATUS)));
    // CoTaskMemAlloc returns raw memory; the placement new gives the fields not set below their
    // initial values.
    new (*status) OPCSERVERSTATUS();
    (*status)->dwServerState = OPC_STATUS_SUSPENDED;
    (*status)->szVendorInfo = static_cast<char16_t*>(CoTaskMemAlloc(8 * sizeof(char16_t)));
    return kSOk;
  }
  HRESULT RemoveGroup(OPCHANDLE, int) override { return kENotImpl; }
  HRESULT CreateGroupEnumerator(OPCENUMSCOPE, const IID&, IUnknown**) override { return kENotImpl; }

  int calls = 0;
  HRESULT answer = kSOk;
};

class OpcClientStatusTest : public OpcClientCycleTest {
 protected:
  // Every group of the task added on `server`, under its own key.
  void AddAll(RecordingTask& task) {
    // The task must be started first, because the loop fills groups that already exist. Virtual
    // groups are included on purpose: they look connected too, so a test can tell that the status
    // pass skips them.
    for (int g = 0; g < task.TotalGroupCount(); ++g) {
      OpcClientGroup& group = task.MutableGroup(g);
      group.groupAdded = true;
      group.serverProgId = u"Zorvik.Status";
      // A key per group gives each its own connection, so the number of GetStatus calls can be
      // read as the number of groups watched.
      group.serverKey = u"key" + Utf8ToUtf16(std::to_string(g));
      auto* connection = new COPCCmdTarget(u"Zorvik.Status", u"");
      // All connections share one server object, so each gets a reference of its own.
      server_->AddRefObject();
      connection->pServer = server_;
      task.Servers().emplace(group.serverKey, OpcServerEntry(connection));
    }
  }
  void TearDown() override {
    OpcClientCycleTest::TearDown();
    // The fixture gives up its own reference last, so the server stays alive throughout the base
    // teardown.
    server_->ReleaseObject();
  }

  // The reference taken here belongs to the fixture and is balanced by the ReleaseObject in
  // TearDown.
  StatusServer* server_ = [] {
    auto* server = new StatusServer();
    server->AddRefObject();
    return server;
  }();
};

TEST_F(OpcClientStatusTest, TheFirstPassComesFiveSecondsAfterTheFirstCycle) {
  RecordingTask& task = Start(true, 3);
  AddAll(task);
  const std::size_t blocks = TaskMemoryLiveBlocks();
  Cycles(1);
  Cycles(5, 1000);
  // Exactly 5000 ms after the first cycle is still too early. The single millisecond added next
  // starts the pass, so the interval must be exceeded, not just reached.
  EXPECT_EQ(server_->calls, 0);
  Cycles(1, 1);
  // Only the worksheet groups are watched.
  EXPECT_EQ(server_->calls, 2);
  EXPECT_EQ(Int(u"Status"), OPC_STATUS_SUSPENDED);
  // The block count is back at its starting value only if the status block and the vendor text
  // were both freed.
  EXPECT_EQ(TaskMemoryLiveBlocks(), blocks);
  // A suspended server still answers successfully, so its groups are kept; only a failing call
  // leads to a new set-up.
  EXPECT_TRUE(task.exitSheets.empty());
}

TEST_F(OpcClientStatusTest, AFailingServerIsReportedAndItsGroupSetUpAgain) {
  ASSERT_NE(APCorvaneSetStr(u"LogDebug", u"Category9", u"1"), 0);
  RecordingTask& task = Start(true, 3);
  AddAll(task);
  server_->answer = MakeHresult(0x80010108u);
  task.initSheets.clear();
  Cycles(1);
  Cycles(1, 5001);
  // On failure the status tag receives the error code itself in place of a server state.
  EXPECT_EQ(Int(u"Status"), static_cast<int>(MakeHresult(0x80010108u)));
  EXPECT_EQ(task.exitSheets, (std::vector<int>{0, 1}));
  // The list was cleared after the start, so these set-ups come from the status pass alone.
  EXPECT_EQ(task.initSheets, (std::vector<int>{0, 1}));
  EXPECT_EQ(Queued(), (Messages{{UM_OPC_SCREEN_ITEMS_UPDATE, 0}, {UM_OPC_SCREEN_ITEMS_UPDATE, 0}}));
  EXPECT_TRUE(LogHas("OPCClient: Error getting OPC Server Status"));
}

TEST_F(OpcClientCycleTest, EmptyWorksheetGroupsAreSetUpAgainByTheirSetting) {
  const std::pair<const char16_t*, std::vector<int>> cases[] = {
      {u"0", {}},
      {u"3000", {0, 1, 0, 1}},
  };
  for (const auto& [setting, setUps] : cases) {
    Setting(u"OPC", u"TimeRetryConnect", setting);
    // The task is built by hand because both fields below must be set before the start: the group
    // count is taken there, and the connections fail during the first set-up.
    task_ = std::make_unique<RecordingTask>();
    task_->virtualGroups = 3;
    task_->failConnections = true;
    ASSERT_TRUE(task_->StartTask(false));
    ASSERT_TRUE(task_->OnThreadStart());
    threadStarted_ = true;
    task_->initSheets.clear();
    // 7 s: passes at 3.2 s and 6.4 s; the virtual groups are never set up again.
    Cycles(35);
    // A setting of 0 turns this retry off, whereas 0 for TimeRetryAddItems means every cycle. With
    // 3000, two passes over groups 0 and 1 give 0, 1, 0, 1; a third would come only after 9 s.
    EXPECT_EQ(task_->initSheets, setUps) << Utf16ToUtf8(setting);
    // The one update is that of the start. As every connection keeps failing, the later passes
    // must not cause another.
    EXPECT_EQ(task_->itemStateUpdates, 1) << "no group came back";
    task_->OnThreadEnd();
    threadStarted_ = false;
    task_->Finish();
    task_.reset();
  }
}

}  // namespace
}  // namespace zorvik
