// The OPC UA client task's messages: each id's effect on a standing, disabled or missing
// group, the reloads, the screen items and a switch asked through an active-station tag.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "opc/ua/ua_client_task_test_fixture.h"

namespace zorvik::opcua {
namespace {

using Calls = std::vector<std::string>;

class UaClientMessagesTest : public UaClientTaskTest {
 protected:
  // Reload drives the reload message, Station names the active station of the redundancy group,
  // and WriteOn feeds the write enable field.
  std::string TagList() const override {
    return std::string(kUaTestTags) + "Reload Integer\r\nStation String\r\nWriteOn Integer\r\n";
  }
  // Group 0: "Plant", subscribed at 100 ms, disabled by the tag Disable, write-enabled by
  // WriteOn, reloaded by the tag Reload.
  static UaSheetSpec PlantSheet() {
    UaSheetSpec sheet;
    // The fields for max read, read max age and max write stay empty, so the expected calls below
    // carry the fallbacks 64, 500 and 64.
    sheet.fields = {{1, "Plant"}, {4, "100"}, {5, "Disable"}, {7, "1"}, {15, "WriteOn"}, {23, "Reload"}};
    return sheet;
  }
  // The calls of the set-up are cleared, so a test compares just what its own messages cause.
  RecordingUaTask& StartHandling() {
    RecordingUaTask& task = Start();
    task.handleMessages = true;
    uaLibrary_.ClearCalls();
    return task;
  }
  // The counterpart of GroupOfMessage. Shifting an unsigned value keeps a negative index well
  // defined: -1 becomes 0xFFFF0000, which is read back as group -1.
  static std::intptr_t Param(int g) { return static_cast<std::intptr_t>(static_cast<std::uint32_t>(g) << 16); }
};

TEST_F(UaClientMessagesTest, EachMessageActsOnAStandingGroupAndADisabledGroupHearsOnly1026) {
  const std::string invalid = "OPC UA Client: Invalid message to group 6";
  Sheet(1, PlantSheet());
  // Set before the start so that the group comes up write-enabled. The 7 in Value1 is the value
  // seen in the expected "0=7" of the write calls.
  CVWriteInt(Key(u"WriteOn"), 1, -1);
  CVWriteInt(Key(u"Value1"), 7, -1);
  RecordingUaTask& task = StartHandling();
  struct Case {
    const char* what;
    int disable;  // the Disable tag before the message
    std::uint32_t id;
    std::intptr_t lParam;
    Calls calls;
  };
  // In order: the group's state carries from one case to the next.
  const Case cases[] = {
      {"1031 applies the subscription without EnableGroup", 0, UM_UA_SUBSCRIPTION_CHANGED, Param(0),
       {"SetSubscription 0 1 100 500 0"}},
      {"1032 reads", 0, UM_UA_READ, Param(0), {"ReadGroup 0 64 500 0"}},
      {"1034 reads from the device", 0, UM_UA_READ_DEVICE, Param(0), {"ReadGroup 0 64 500 1"}},
      {"1033 writes", 0, UM_UA_WRITE, Param(0), {"WriteItems 0 64 0 0=7"}},
      {"1035 writes to the device", 0, UM_UA_WRITE_DEVICE, Param(0), {"WriteItems 0 64 1 0=7"}},
      {"1036 does nothing", 0, UM_UA_VALUE_PARAMETER_CHANGED, Param(0), {}},
      {"1027 does nothing", 0, 1027, Param(0), {}},
      {"1028 does nothing", 0, 1028, Param(0), {}},
      {"1030 does nothing", 0, 1030, Param(0), {}},
      {"a group beyond the groups", 0, UM_UA_READ, Param(5), {}},
      {"a negative group", 0, UM_UA_READ, Param(-1), {}},
      {"1026 with the disable expression nonzero disables", 1, UM_UA_DISABLE_CHANGED, Param(0),
       {"SetSubscription 0 1 100 500 0", "EnableGroup 0 0"}},
      {"1032 to the disabled group", 1, UM_UA_READ, Param(0), {}},
      {"1031 to the disabled group", 1, UM_UA_SUBSCRIPTION_CHANGED, Param(0), {}},
      {"1026 enables it again", 0, UM_UA_DISABLE_CHANGED, Param(0),
       {"SetSubscription 0 1 100 500 0", "EnableGroup 0 1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CVWriteInt(Key(u"Disable"), c.disable, -1);
    // Cleared after the tag is written and right before the message, so the comparison sees the
    // effect of this one TaskProc call.
    uaLibrary_.ClearCalls();
    task.TaskProc(-1, c.id, 0, c.lParam);
    EXPECT_EQ(GroupCalls(), c.calls);
  }
  // Groups 5 and -1 fail the range check, which returns before the trace is reached. Group 5 would
  // have been reported as 6.
  EXPECT_EQ(LogCount(invalid), 0u) << "a group index beyond the groups is no group message";
}

// Both ways of failing the check are covered: group 1 has an empty connection field from the
// start, and group 0 is taken down by ExitSheet afterwards. The trace counts groups from 1, hence
// 2 and 1 in the texts.
TEST_F(UaClientMessagesTest, AMessageToAGroupWithoutRecordOrConnectionIsTraced718) {
  UaSheetSpec noConnection = PlantSheet();
  noConnection.fields[1] = "";
  Sheet(1, PlantSheet());
  Sheet(2, noConnection);
  RecordingUaTask& task = StartHandling();
  ASSERT_EQ(task.GroupCount(), 2);
  task.TaskProc(-1, UM_UA_READ, 0, Param(1));
  EXPECT_EQ(LogCount("Error: OPC UA Client: Invalid message to group 2"), 1u) << RunLog();
  task.ExitSheet(0);
  task.TaskProc(-1, UM_UA_WRITE, 0, Param(0));
  EXPECT_EQ(LogCount("Error: OPC UA Client: Invalid message to group 1"), 1u);
  EXPECT_EQ(GroupCalls(), Calls{"RemoveGroup 0"}) << "nothing but the ExitSheet";
}

TEST_F(UaClientMessagesTest, WriteEnableFollowsItsExpression) {
  Sheet(1, PlantSheet());
  RecordingUaTask& task = StartHandling();
  // The 5 shows that the flag is stored as 1 for any nonzero value and not as the value itself.
  for (const int on : {1, 0, 5}) {
    CVWriteInt(Key(u"WriteOn"), on, -1);
    task.TaskProc(-1, UM_UA_WRITE_ENABLE_CHANGED, 0, Param(0));
    EXPECT_EQ(task.Group(0)->m_bWriteEnabled, on != 0 ? 1 : 0) << on;
  }
}

TEST_F(UaClientMessagesTest, AReloadReadsTheWorksheetAgainInOrderAndAReloadTagIsResetWithoutReloadingAgain) {
  Sheet(1, PlantSheet());
  RecordingUaTask& task = StartHandling();
  // Drops what the start has posted, so the message counts further down are exact.
  TakeMessages();
  UaSheetSpec grown = PlantSheet();
  // The second row makes the reload visible: the group is added with 2 items and a second AddItem
  // follows.
  grown.rows.push_back({"Value2", "ns=2;s=V2", "0", "0", "0", ""});
  Sheet(1, grown);
  // The order matters here: the old group goes first, the items are added before the subscription
  // is set, and the group is enabled last.
  const Calls reload = {"RemoveGroup 0",
                        "AddGroup 0 2 0 [] 0 1000",
                        "AddItem 0 0 [ns=2;s=V1] [] 1",
                        "AddItem 0 1 [ns=2;s=V2] [] 1",
                        "SetSubscription 0 1 100 500 0",
                        "EnableGroup 0 1"};

  task.TaskProc(-1, UM_UA_RELOAD, 0, Param(0));
  EXPECT_EQ(GroupCalls(), reload);
  EXPECT_EQ(task.GetItemCount(0), 2);
  std::vector<TaskMessage> posted = TakeMessages();
  ASSERT_EQ(posted.size(), 1u);
  // The reload does not update the screen items itself but posts a message for it, which stays in
  // the queue because the test calls TaskProc directly.
  EXPECT_EQ(posted.front().messageId, UM_UA_SCREEN_ITEMS);

  // 1039 from the task's own write of 0 is ignored; from another writer it reloads and resets.
  uaLibrary_.ClearCalls();
  CVWriteInt(Key(u"Reload"), 3, task.GetTaskId());
  task.TaskProc(task.GetTaskId(), UM_UA_RELOAD_BY_TAG, 0, Param(0));
  EXPECT_TRUE(GroupCalls().empty());
  // Empties the queue again, since the write of 3 above may have left a message that would spoil
  // the count of two below.
  TakeMessages();
  task.TaskProc(-1, UM_UA_RELOAD_BY_TAG, 0, Param(0));
  EXPECT_EQ(GroupCalls(), reload);
  EXPECT_EQ(CVReadInt(Key(u"Reload")), 0);
  posted = TakeMessages();
  // The reload asks for the screen items first and the tag is reset after it, so the messages are
  // expected in that order.
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[0].messageId, UM_UA_SCREEN_ITEMS);
  EXPECT_EQ(posted[1].messageId, UM_UA_RELOAD_BY_TAG);
  EXPECT_EQ(posted[1].sourceTask, task.GetTaskId()) << "the reset carries the task as its writer";

  // A group that is no worksheet group is not reloaded.
  uaLibrary_.ClearCalls();
  // There is one worksheet, so index 3 is no worksheet group and ReloadGroup returns at once.
  task.TaskProc(-1, UM_UA_RELOAD, 0, Param(3));
  EXPECT_TRUE(GroupCalls().empty());
}

TEST_F(UaClientMessagesTest, ScreenItemsGoOnlyToGroupsThatHaveThem) {
  Sheet(1, PlantSheet());
  UaSheetSpec screens = PlantSheet();
  screens.fields[1] = "Screens";
  // Two of the three rows carry a 1 in the third cell, which makes them screen items. The expected
  // "SetScreenItems 1 2" is group 1 with two items.
  screens.rows = {{"Value1", "ns=2;s=V1", "1", "0", "0", ""},
                  {"Value2", "ns=2;s=V2", "0", "0", "0", ""},
                  {"Count1", "ns=2;s=C1", "1", "0", "0", ""}};
  for (const bool withScreens : {false, true}) {
    SCOPED_TRACE(withScreens ? "a group with screen-only items" : "none");
    if (withScreens) Sheet(2, screens);
    RecordingUaTask& task = StartHandling();
    // This message speaks to the groups as a whole. Its lParam of -1 would be rejected as a group
    // index, but it is handled before that check.
    task.TaskProc(-1, UM_UA_SCREEN_ITEMS, 0, -1);
    EXPECT_EQ(GroupCalls(), withScreens ? Calls{"SetScreenItems 1 2"} : Calls{});
    Stop();
  }
}

// The redundancy group is put straight into the task's map, with A and B normal and C failed. The
// cases expect A to be the active entry at the start.
TEST_F(UaClientMessagesTest, AnActiveStationChangedByAnotherTaskRequestsASwitch) {
  Sheet(1, PlantSheet());
  RecordingUaTask& task = StartHandling();
  UaRedundancyGroup& group = task.m_mapRedundancyGroups[u"Red"];
  group.Name = u"Red";
  group.ActiveStationTag = u"Station";
  group.TaskId = task.GetTaskId();
  group.SetEntries({UaServerEntry(u"A"), UaServerEntry(u"B"), UaServerEntry(u"C")});
  group.Entries[0].State = UaServerEntry::kNormal;
  group.Entries[1].State = UaServerEntry::kNormal;
  group.Entries[2].State = UaServerEntry::kFailed;
  // The message identifies the group by the address of the object in the map, so this has to be
  // taken from the map's own entry and not from a copy.
  const auto param = reinterpret_cast<std::intptr_t>(&group);
  const std::string changed = "OPC UA Client: Redundancy group Red, active station changed by another Vantor task";
  struct Case {
    const char* what;
    std::intptr_t sender;
    std::u16string station;
    bool switched;
    std::u16string stationAfter;
  };
  // The name "**A*" is trimmed to A and equals the active one, so the tag keeps its stars. X and C
  // are refused, and the tag goes back to A. The accepted case stands last because its request
  // stays set, while the others expect SwitchRequested to be 0.
  const Case cases[] = {
      {"the current active name with stars", -1, u"**A*", false, u"**A*"},
      {"the task's own write", task.GetTaskId(), u"B", false, u"B"},
      {"an unknown name sets the tag back", -1, u"X", false, u"A"},
      {"a failed entry sets the tag back", -1, u"C", false, u"A"},
      {"a normal entry", -1, u"*B", true, u"B"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t before = LogCount(changed);
    CVWriteString(Key(u"Station"), c.station, -1);
    task.TaskProc(c.sender, UM_UA_ACTIVE_STATION_CHANGED, 0, param);
    EXPECT_EQ(group.SwitchRequested, c.switched ? 1 : 0);
    EXPECT_EQ(LogCount(changed) - before, c.switched ? 1u : 0u);
    char16_t text[64] = {};
    CVReadString(Key(u"Station"), text, 63);
    EXPECT_EQ(std::u16string(text), c.stationAfter);
  }
  // Index 1 is B, the station accepted in the last case.
  EXPECT_EQ(group.RequestedIndex, 1);
  EXPECT_EQ(group.ActiveIndex, 0) << "the switch itself waits for the next check";

  // No group lies at this address, so the message ends in the error trace with the value printed
  // in hexadecimal.
  task.TaskProc(-1, UM_UA_ACTIVE_STATION_CHANGED, 0, 0x1234);
  EXPECT_EQ(LogCount("Error: OPC UA Client: Failed to change active connection (Error Code: 0x1234)"), 1u) << RunLog();
}

}  // namespace
}  // namespace zorvik::opcua
