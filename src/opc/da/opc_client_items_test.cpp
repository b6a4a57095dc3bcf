// Items kept in step with the screens, the retry of refused items and the reload of a row,
// against the fake server.
#include <gtest/gtest.h>

#include <functional>

#include "opc/da/opc_client_fake_server_fixture.h"

namespace zorvik {
namespace {

// Runs the client task against the fake server and compares the calls its groups received, the
// task's own item flags and the retry list with what each change should cause. StartWithScreens
// brings the task up, Show marks a tag as shown or hidden, and a message or a cycle then makes the
// task act on it. CallsSince returns the calls logged from a remembered index on, so a step is
// compared with its own calls alone. The two tests that start a server in a loop call TearDown and
// SetUp themselves between passes.
class OpcClientItemsConcurrency : public OpcClientFakeServerTest {
 protected:
  // Rows 0 and 2 on screen only, row 1 always.
  static OpcSheetSpec ScreenSheet() {
    OpcSheetSpec spec;
    spec.rows = {{"Value1", "Dev.Value1", "1", "0", "0"},
                 {"Value2", "Dev.Value2", "0", "0", "0"},
                 {"Value3", "Dev.Value3", "1", "0", "0"}};
    return spec;
  }
  // Does the work of StartConnected, but sets realItemStates before the task starts, because the
  // start itself already removes items that no screen shows. With false, on-screen-only items stay
  // added. threadStarted_ makes TearDown end the task properly.
  RecordingTask& StartWithScreens(bool itemStates = true) {
    task_ = std::make_unique<RecordingTask>();
    task_->realConnections = true;
    task_->realItemStates = itemStates;
    EXPECT_TRUE(task_->StartTask(false));
    EXPECT_TRUE(task_->OnThreadStart());
    threadStarted_ = true;
    return Attach(false);
  }
  static void Show(std::u16string_view tag, bool shown) { CVSetVarOnScreen(Key(tag), shown ? 1 : 0); }
  // The calls the groups got since `from` (an index into the server's call log).
  std::vector<std::string> CallsSince(std::size_t from) const {
    // Works on a copy of the log, so calls recorded meanwhile by the server's thread cannot
    // disturb the loop. Release and GetStatus entries are left out, which keeps them from having
    // to appear in the expected lists.
    const std::vector<std::string> log = fake_->CallLog();
    std::vector<std::string> calls;
    for (std::size_t at = from; at < log.size(); ++at)
      if (!log[at].starts_with("FakeGroup::Release") && !log[at].starts_with("IOPCServer::GetStatus"))
        calls.push_back(log[at]);
    return calls;
  }
  // Returns a copy, and needs a group that has a list: the pointer is dereferenced unchecked.
  std::vector<std::uint16_t> RetryList(int g = 0) const { return *Task().Group(g).pRetryItems; }
};

TEST_F(OpcClientItemsConcurrency, OnScreenOnlyItemsFollowTheScreensAndRefusalsWaitForTheRetry) {
  // With the retry time at 0, TaskMain offers the list again in the next cycle without the test
  // having to move its clock.
  Setting(u"OPC", u"TimeRetryAddItems", u"0");
  FakeDaServer& fake = Fake();
  Sheet(1, ScreenSheet());
  RecordingTask& task = StartWithScreens();
  // The start offered every item, then took out those that no screen shows.
  EXPECT_FALSE(task.Item(0, 0).added);
  EXPECT_TRUE(task.Item(0, 1).added);
  EXPECT_FALSE(task.Item(0, 2).added);
  // Compared after every step: a new handle would mean that the item that is not bound to the
  // screens had been taken out and added again.
  const OPCHANDLE always = task.Item(0, 1).hServer;

  // The steps build on each other: each starts with the items, screens, server script and retry
  // list that the one before left. `calls` must match exactly and in order, while an empty
  // `logged` means that no text is looked for.
  struct Case {
    const char* what;
    std::function<void()> change;
    std::vector<std::string> calls;
    std::vector<bool> added;
    std::vector<std::uint16_t> retry;
    int status;  // -1: not checked
    std::string logged;
  };
  const auto screenUpdate = [&] { task.TaskProc(-1, UM_OPC_SCREEN_ITEMS_UPDATE, 0, 0); };
  // With nothing to remove, ExchangeItems reads the state, switches the group off, adds, and
  // switches it on again.
  const std::vector<std::string> exchangeAdd = {"IOPCGroupStateMgt::GetState", "IOPCGroupStateMgt::SetState",
                                                "IOPCItemMgt::AddItems", "IOPCGroupStateMgt::SetState"};
  const Case cases[] = {
      {"a tag comes onto a screen",
       [&] {
         Show(u"Value1", true);
         screenUpdate();
       },
       exchangeAdd, {true, true, false}, {}, -1, "OPC Client activated/deactivated items in "},
      {"nothing changed: no call", screenUpdate, {}, {true, true, false}, {}, -1, ""},
      {"its screen closes",
       [&] {
         Show(u"Value1", false);
         screenUpdate();
       },
       {"IOPCGroupStateMgt::GetState", "IOPCGroupStateMgt::SetState", "IOPCItemMgt::RemoveItems",
        "IOPCGroupStateMgt::SetState"},
       {false, true, false}, {}, -1, ""},
      {"one of the offered items is refused",
       [&] {
         FakeDaScript script;
         // Both tags are offered in one AddItems call, which succeeds with S_FALSE, hence the
         // status 1. Only item 2 is refused, and the trace counts from one, so it says item 3.
         script.refusedItemIds = {u"Dev.Value3"};
         fake.SetScript(script);
         Show(u"Value1", true);
         Show(u"Value3", true);
         screenUpdate();
       },
       exchangeAdd, {true, true, false}, {2}, 1,
       "OPCClient: Group 1, item 3 could not be added, server returned error 0xC0040007"},
      {"the retry offers it again while it is refused", [&] { task.TaskMain(); }, {"IOPCItemMgt::AddItems"},
       {true, true, false}, {2}, 1, ""},
      {"a refused item whose tag left the screens leaves the retry list",
       [&] {
         Show(u"Value3", false);
         // The update makes no call, since the item is neither shown nor added. The retry in
         // TaskMain offers it once more, is refused, and only then drops it, which accounts for
         // the single AddItems.
         screenUpdate();
         task.TaskMain();
       },
       {"IOPCItemMgt::AddItems"}, {true, true, false}, {}, 1, ""},
      {"AddItems failing whole puts every offered item on the list",
       [&] {
         FakeDaScript script;
         // One tag leaves the screens as another arrives, so the exchange removes first and then
         // adds. The removal stands although AddItems fails, and the group is still switched on
         // again. E_FAIL, 0x80004005, is traced as the signed number -2147467259.
         script.addItemsFailure = kEFail;
         fake.SetScript(script);
         Show(u"Value3", true);
         Show(u"Value1", false);
         screenUpdate();
       },
       {"IOPCGroupStateMgt::GetState", "IOPCGroupStateMgt::SetState", "IOPCItemMgt::RemoveItems",
        "IOPCItemMgt::AddItems", "IOPCGroupStateMgt::SetState"},
       {false, true, false}, {2}, static_cast<int>(kEFail), "OPCClient: Couldn't add items, Group: 1, error: -2147467259"},
      {"the retry, refused whole, keeps it listed", [&] { task.TaskMain(); }, {"IOPCItemMgt::AddItems"},
       {false, true, false}, {2}, static_cast<int>(kEFail), ""},
      {"the retry, accepted, takes it off the list",
       [&] {
         // An empty script refuses nothing, and Value3 is still shown from the step before, so the
         // retry alone brings it in.
         fake.SetScript({});
         task.TaskMain();
       },
       {"IOPCItemMgt::AddItems"}, {false, true, true}, {}, -1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Cleared before each step, so that a status left by the step before cannot satisfy the check.
    SetInt(u"Status", 0);
    const std::size_t from = fake.CallLog().size();
    c.change();
    EXPECT_EQ(CallsSince(from), c.calls);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(task.Item(0, i).added, c.added[static_cast<std::size_t>(i)]) << i;
    EXPECT_EQ(RetryList(), c.retry);
    if (c.status != -1) {
      EXPECT_EQ(Int(u"Status"), c.status);
    }
    if (!c.logged.empty()) {
      EXPECT_TRUE(LogHas(c.logged)) << c.logged;
    }
    // The item shown on no screen and never refused keeps its server handle.
    EXPECT_EQ(task.Item(0, 1).hServer, always);
  }
  // A removed item is reset.
  EXPECT_FALSE(task.Item(0, 0).valid);
  EXPECT_EQ(task.Item(0, 0).canonicalType, VT_I4);
  EXPECT_TRUE(task.Item(0, 2).valid);
  Show(u"Value3", false);
}

TEST_F(OpcClientItemsConcurrency, TheQualityOfARemovedItemIsLeftAndAnInactiveGroupKeepsItsState) {
  for (const bool disabled : {false, true}) {
    SCOPED_TRACE(disabled ? "inactive" : "active");
    Fake();
    OpcSheetSpec spec = ScreenSheet();
    spec.disable = disabled ? "1" : "0";
    Sheet(1, spec);
    Show(u"Value1", true);
    RecordingTask& task = StartWithScreens();
    ASSERT_TRUE(task.Item(0, 0).added);
    // Set after the start, so that it would be overwritten if taking an item out wrote quality 0
    // in the way a refusal does.
    CVSetQuality(Key(u"Value1"), 0x18, -1);
    const std::size_t from = fake_->CallLog().size();
    Show(u"Value1", false);
    task.TaskProc(-1, UM_OPC_SCREEN_ITEMS_UPDATE, 0, 0);
    EXPECT_FALSE(task.Item(0, 0).added);
    EXPECT_EQ(TagQuality(u"Value1"), 0x18);
    const std::vector<std::string> calls = CallsSince(from);
    // Two calls are the switch off and the switch on around the removal. A disabled group is read
    // as inactive, so neither is made, yet the item is still removed.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "IOPCGroupStateMgt::SetState"), disabled ? 0 : 2);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "IOPCItemMgt::RemoveItems"), 1);
    // Each pass needs a new server and task. The SetUp after the last pass leaves a complete
    // fixture for the TearDown that the test framework runs itself.
    TearDown();
    SetUp();
  }
}

TEST_F(OpcClientItemsConcurrency, TheRetryListKeepsEachIndexOnceInOrder) {
  Setting(u"OPC", u"TimeRetryAddItems", u"0");
  Fake();
  Sheet(1, ScreenSheet());
  RecordingTask& task = StartWithScreens();
  // The result is the position in the list, which grows {2}, {2, 7}, {2, 7, 1}. The second 7 finds
  // its old place, 1, and adds nothing.
  EXPECT_EQ(task.AddRetryItem(0, 2), 0);
  EXPECT_EQ(task.AddRetryItem(0, 7), 1);
  EXPECT_EQ(task.AddRetryItem(0, 1), 2);
  EXPECT_EQ(task.AddRetryItem(0, 7), 1);
  task.RemoveRetryItem(0, 7);
  // 5 was never listed, so this must change nothing.
  task.RemoveRetryItem(0, 5);
  EXPECT_EQ(RetryList(), (std::vector<std::uint16_t>{2, 1}));
  // An entry past the items stays listed and is never offered.
  task.AddRetryItem(0, 9);
  Show(u"Value3", true);
  const std::size_t from = fake_->CallLog().size();
  // One call carries items 2 and 1, and both are accepted. Index 9 is not below the item count of
  // 3, so it is all that remains.
  task.TaskMain();
  EXPECT_EQ(CallsSince(from), std::vector<std::string>{"IOPCItemMgt::AddItems"});
  EXPECT_EQ(RetryList(), std::vector<std::uint16_t>{9});
  Show(u"Value3", false);
}

TEST_F(OpcClientItemsConcurrency, VirtualGroupItemsAreNeverTouchedByScreensOrRetried) {
  Setting(u"OPC", u"TimeRetryAddItems", u"0");
  Fake();
  Sheet(1, ScreenSheet());
  task_ = std::make_unique<RecordingTask>();
  task_->realConnections = true;
  task_->realItemStates = true;
  task_->virtualGroups = 1;
  ASSERT_TRUE(task_->StartTask(false));
  ASSERT_TRUE(task_->OnThreadStart());
  threadStarted_ = true;
  RecordingTask& task = Attach(false);
  // The virtual group as if set up on the same server, with an on-screen-only item added.
  OpcClientGroup& group = task.MutableGroup(1);
  group.serverProgId = task.Group(0).serverProgId;
  group.serverKey = task.Group(0).serverKey;
  group.pItemMgt = task.Group(0).pItemMgt;
  // Two groups now hold the same interface, so the second needs a reference of its own; the server
  // entry's count below is raised for the same reason.
  group.pItemMgt->AddRef();
  // The arguments are count and value: one entry, item 0.
  group.pRetryItems = std::make_unique<std::vector<std::uint16_t>>(1, 0);
  task.Servers()[group.serverKey].references++;
  task.MutableItemCount(1) = 1;
  OpcClientItem& item = task.MutableGroupItems(1)[0];
  item.tag = Key(u"Value1");
  item.onScreenOnly = 1;
  // Added, on-screen-only and not shown: in a sheet's group this is just what the screen update
  // would remove.
  item.added = item.valid = true;
  item.hServer = 55;

  const std::size_t from = fake_->CallLog().size();
  task.TaskProc(-1, UM_OPC_SCREEN_ITEMS_UPDATE, 0, 0);
  task.TaskMain();
  EXPECT_TRUE(CallsSince(from).empty());
  EXPECT_EQ(RetryList(1), std::vector<std::uint16_t>{0});
  EXPECT_TRUE(item.added);
  EXPECT_EQ(item.hServer, 55u);
}

TEST_F(OpcClientItemsConcurrency, ARowWhoseItemIdChangesSwapsItsItems) {
  std::vector<test::FakeDaItem> items;
  // Gives each of A and B five items: two elements with two members, such as Dev.A[0].Speed, and
  // one plain item, such as Dev.A1.
  for (const char16_t* set : {u"A", u"B"}) {
    for (const char16_t* element : {u"[0]", u"[1]"})
      for (const char16_t* member : {u".Speed", u".Run"})
        items.push_back({std::u16string(u"Dev.") + set + element + member, VT_R8, u"1"});
    items.push_back({std::u16string(u"Dev.") + set + u"1", VT_I4, u"1"});
  }
  struct Case {
    const char* what;
    bool itemStates;  // false: the on-screen-only row stays added from the start
    std::vector<std::string> calls;
    std::vector<std::u16string> ids;  // the items of both rows afterwards
    std::vector<bool> added;
  };
  // The last ID keeps its A because a row that no screen shows is not expanded again, whether or
  // not it had to be taken out.
  const std::vector<std::u16string> swapped = {u"Dev.B[0].Speed", u"Dev.B[0].Run", u"Dev.B[1].Speed", u"Dev.B[1].Run",
                                               u"Dev.A1"};
  const Case cases[] = {
      {"the row of four is offered whole; the row nobody shows is left",
       true,
       {"IOPCGroupStateMgt::GetState", "IOPCGroupStateMgt::SetState", "IOPCItemMgt::RemoveItems",
        "IOPCItemMgt::AddItems", "IOPCGroupStateMgt::SetState"},
       swapped,
       {true, true, true, true, false}},
      {"a row shown nowhere but added is taken out and not offered",
       false,
       {"IOPCGroupStateMgt::GetState", "IOPCGroupStateMgt::SetState", "IOPCItemMgt::RemoveItems",
        "IOPCItemMgt::AddItems", "IOPCGroupStateMgt::SetState", "IOPCGroupStateMgt::GetState",
        "IOPCGroupStateMgt::SetState", "IOPCItemMgt::RemoveItems", "IOPCGroupStateMgt::SetState"},
       swapped,
       {true, true, true, true, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Setting(u"OPC", u"ExpandTag", u"1");
    Fake({}, items);
    OpcSheetSpec spec;
    spec.itemNames = "2";
    spec.rows = {{"Pumps", "Dev.{Suffix}", "0", "0", "0"}, {"Value1", "Dev.{Suffix}1", "1", "0", "0"}};
    Sheet(1, spec);
    SetText(u"Suffix", u"A");
    RecordingTask& task = StartWithScreens(c.itemStates);
    // Two elements of two members from the first row make four items, and the second row gives the
    // fifth.
    ASSERT_EQ(task.ItemCount(0), 5);
    ASSERT_TRUE(task.Item(0, 3).added);
    EXPECT_EQ(task.Item(0, 4).added, !c.itemStates);
    const std::size_t from = fake_->CallLog().size();
    // The change posts 1032 for both rows; the cycle reloads them.
    SetText(u"Suffix", u"B");
    // The limit of ten cycles ends the test if messages should keep coming.
    for (int cycle = 0; cycle < 10 && CVGetNumMessages(task.GetTaskId()) > 0; ++cycle) task.TaskMain();
    EXPECT_EQ(CallsSince(from), c.calls);
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(task.Item(0, i).itemId, c.ids[static_cast<std::size_t>(i)]) << i;
      EXPECT_EQ(task.Item(0, i).added, c.added[static_cast<std::size_t>(i)]) << i;
    }
    EXPECT_TRUE(RetryList().empty());
    TearDown();
    SetUp();
  }
}

}  // namespace
}  // namespace zorvik
