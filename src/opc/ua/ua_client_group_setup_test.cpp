// The start and stop of OPC UA groups against the recording test library: the connection
// calls in order with their arguments, and the tag-change events armed and disarmed.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "opc/ua/ua_client_task_test_fixture.h"

namespace zorvik::opcua {
namespace {

using Calls = std::vector<std::string>;

// Runs each case through a full start and stop and compares the connection calls word for word.
// When AddGroup fails, the item, subscription and enable calls must be absent; when EnableGroup
// fails, all calls are made but the item tags still end at quality 0.
TEST_F(UaClientTaskTest, InitSheetRegistersTheGroupAndExitSheetRemovesIt) {
  const std::string load = "LoadConfiguration " + Utf16ToUtf8(APGetAppConfigPath()) + " Plant";
  UaSheetSpec full;
  // The 2 in field 24 comes out as 1 in the expected AddGroup call, because InitSheet reduces the
  // read-after-connect flag to 0 or 1.
  full.fields = {{1, "Plant"}, {4, "500"}, {6, "ns=0;i={Value1}"}, {7, "1"}, {15, "1"}, {22, "1"}, {24, "2"}};
  full.rows = {{"Value1", "n1", "0", "0", "0", ""}, {"Value2", "n2", "0", "0", "0", ""}};
  UaSheetSpec empty;
  // With no publish rate given, the expected SetSubscription shows the fallback of 1000.
  empty.fields = {{1, "Plant"}, {5, "1"}};
  empty.rows = {};
  struct Case {
    const char* what;
    UaSheetSpec sheet;
    std::int32_t addGroupResult, enableResult;
    Calls setUp;
    int quality;  // of the item tags afterwards
  };
  const Case cases[] = {
      {"a group with two items", full, 1, 1,
       {"CreateUaConnection", load, "AddGroup 0 2 1 [ns=0;i=2253] 1 1000", "AddItem 0 0 [n1] [] 1",
        "AddItem 0 1 [n2] [] 1", "SetSubscription 0 1 500 500 0", "EnableGroup 0 1"},
       192},
      {"a disabled group without items", empty, 1, 1,
       {"CreateUaConnection", load, "AddGroup 0 0 0 [] 0 1000", "SetSubscription 0 0 1000 500 0", "EnableGroup 0 0"},
       192},
      {"AddGroup failing", full, 0, 1, {"CreateUaConnection", load, "AddGroup 0 2 1 [ns=0;i=2253] 1 1000"}, 0},
      {"EnableGroup failing", full, 1, 0,
       {"CreateUaConnection", load, "AddGroup 0 2 1 [ns=0;i=2253] 1 1000", "AddItem 0 0 [n1] [] 1",
        "AddItem 0 1 [n2] [] 1", "SetSubscription 0 1 500 500 0", "EnableGroup 0 1"},
       0},
  };
  // The notifier text "ns=0;i={Value1}" expands with this value to "ns=0;i=2253", the text
  // expected in the AddGroup calls.
  CVWriteInt(Key(u"Value1"), 2253, -1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Quality is put back to 192 for each case, so a 0 left by a failing case cannot decide the
    // next one.
    for (const char16_t* tag : {u"Value1", u"Value2"}) CVSetQuality(Key(tag), 192, -1);
    Sheet(1, c.sheet);
    // Set before Start, since the group is registered during it.
    uaLibrary_.addGroupResult = c.addGroupResult;
    uaLibrary_.enableResult = c.enableResult;
    uaLibrary_.ClearCalls();
    RecordingUaTask& task = Start();
    EXPECT_EQ(GroupCalls(), c.setUp);
    EXPECT_EQ(Quality(u"Value1"), c.quality);
    EXPECT_EQ(Quality(u"Value2"), c.quality);
    uaLibrary_.ClearCalls();
    task.OnThreadEnd();
    threadStarted_ = false;
    // The same for every case: a group whose AddGroup or EnableGroup failed still has its record
    // and connection, so it is removed too, before the connection is destroyed.
    EXPECT_EQ(GroupCalls(), (Calls{"RemoveGroup 0", "DestroyUaConnection Plant"}));
    task.Finish();
    task_.reset();
  }
}

// Tags T1 .. T61 for the fields and expressions of the sheets.
class UaClientEventsTest : public UaClientTaskTest {
 protected:
  // 61 tags are one more than a single expression can arm.
  std::string TagList() const override {
    std::string tags = kUaTestTags;
    for (int i = 1; i <= 61; ++i) tags += "T" + std::to_string(i) + " Integer\r\n";
    return tags;
  }
  // Writes the current value plus one, so the tag's value differs after every call.
  static void Change(const std::string& tag) {
    const TagAddressKey key = Key(Utf8ToUtf16(tag));
    CVWriteInt(key, CVReadInt(key) + 1, -1);
  }
  // (id, lParam) of every message waiting for the task.
  std::vector<std::pair<std::uint32_t, std::intptr_t>> Posted() const {
    std::vector<std::pair<std::uint32_t, std::intptr_t>> posted;
    for (const TaskMessage& message : TakeMessages()) posted.emplace_back(message.messageId, message.lParam);
    return posted;
  }
};

TEST_F(UaClientEventsTest, EachFieldArmsItsMessageOnceAndExitSheetDisarmsEveryOne) {
  // Sheet 1 becomes group 0 and sheet 2 group 1, so a message for the wrong group shows in its
  // lParam.
  Sheet(1, UaSheetSpec());
  UaSheetSpec sheet;
  // Each field reads a tag of its own, so one change points to one field. "T1 * 0" depends on T1
  // yet stays 0, which keeps the group enabled.
  sheet.fields = {{1, "Plant"},     {4, "T3 + 500"}, {5, "T1 * 0"}, {6, "x{T11}"}, {7, "T2 + 1"}, {8, "T9"},
                  {9, "T5"},        {10, "T6"},      {15, "T4 + 1"}, {16, "T10"},  {17, "T7"},     {18, "T8"},
                  {23, "T12"}};
  sheet.rows = {{"Value1", "n1", "0", "0", "0", ""}, {"Value2", "n2", "0", "0", "0", ""}};
  Sheet(2, sheet);
  RecordingUaTask& task = Start();
  // Arming alone must post nothing.
  ASSERT_EQ(Posted().size(), 0u);
  constexpr std::intptr_t g = 1 << 16;
  // Header fields post the bare group value 65536; Value2 is row 1 and posts 65537.
  const std::pair<const char*, std::pair<std::uint32_t, std::intptr_t>> cases[] = {
      {"T1", {UM_UA_DISABLE_CHANGED, g}},
      {"T2", {UM_UA_SUBSCRIPTION_CHANGED, g}},
      {"T3", {UM_UA_SUBSCRIPTION_CHANGED, g}},
      {"T4", {UM_UA_WRITE_ENABLE_CHANGED, g}},
      {"T5", {UM_UA_READ, g}},
      {"T6", {UM_UA_READ_DEVICE, g}},
      {"T7", {UM_UA_WRITE, g}},
      {"T8", {UM_UA_WRITE_DEVICE, g}},
      {"T9", {UM_UA_VALUE_PARAMETER_CHANGED, g}},
      {"T10", {UM_UA_VALUE_PARAMETER_CHANGED, g}},
      {"T11", {UM_UA_RELOAD, g}},
      {"T12", {UM_UA_RELOAD_BY_TAG, g}},
      {"Value2", {UM_UA_WRITE_ITEM, g | 1}},
  };
  for (const auto& [tag, message] : cases) {
    SCOPED_TRACE(tag);
    Change(tag);
    EXPECT_EQ(Posted(), (std::vector<std::pair<std::uint32_t, std::intptr_t>>{message}));
  }
  // Value1 is an item of both sheets.
  Change("Value1");
  EXPECT_EQ(Posted(), (std::vector<std::pair<std::uint32_t, std::intptr_t>>{{UM_UA_WRITE_ITEM, 0}, {UM_UA_WRITE_ITEM, g}}));

  task.ExitSheet(1);
  EXPECT_EQ(task.Group(1), nullptr);
  // Value1 is not among the cases, since group 0 still has it as an item and would post for it.
  for (const auto& [tag, message] : cases) Change(tag);
  EXPECT_TRUE(Posted().empty()) << "group 0 arms none of these tags";
}

TEST_F(UaClientEventsTest, AnExpressionReadingSixtyOneTagsArmsSixty) {
  std::string sum = "T1";
  for (int i = 2; i <= 61; ++i) sum += " + T" + std::to_string(i);
  UaSheetSpec sheet;
  // Subtracting the sum from itself gives 0, so the group is not disabled. Every tag is named
  // twice but changed once below, so 60 messages mean that 60 tags post once each and one posts
  // nothing.
  sheet.fields[5] = sum + " - " + sum;
  Sheet(1, sheet);
  Start();
  for (int i = 1; i <= 61; ++i) Change("T" + std::to_string(i));
  EXPECT_EQ(Posted().size(), 60u);
}

TEST_F(UaClientEventsTest, WithDriverAndOpcEachItemWritesThroughItsOwnRecord) {
  Setting(u"Options", u"DriverAndOPC", u"1");
  UaSheetSpec sheet;
  sheet.rows = {{"T1", "n1", "0", "0", "0", ""}, {"T2", "n2", "0", "0", "0", ""}, {"T3", "n3", "0", "0", "0", ""}};
  Sheet(1, sheet);
  RecordingUaTask& task = Start();
  ASSERT_TRUE(task.DriverAndOpc());
  // One record per sheet row, made when the events were armed.
  ASSERT_EQ(task.Group(0)->m_writeRecords.size(), 3u);
  Change("T2");
  TaskMessage message;
  ASSERT_EQ(CVGetMessage(message, task.GetTaskId()), 1);
  ASSERT_EQ(message.messageId, UM_UA_WRITE_RECORD);
  const UaWriteRecord* record = WriteStateOf(message.messageId, message.lParam);
  ASSERT_NE(record, nullptr);
  EXPECT_NE(record, &task.Group(0)->m_writeRecords[1]) << "a copy of the armed record";
  // Group 0 and row 1 pack to (0 << 16) | 1 = 1.
  EXPECT_EQ(record->identity, 1u);
  EXPECT_EQ(record->value.value.integer, 1);
  // The record that came with the message is released by its receiver, here the test.
  FreeWriteRecord(message);

  // Disarming drops the records as well as the events, so no armed message is left pointing into
  // the vector.
  task.ArmGroupEvents(0, false);
  EXPECT_TRUE(task.Group(0)->m_writeRecords.empty());
  Change("T2");
  EXPECT_EQ(Posted().size(), 0u);
}

}  // namespace
}  // namespace zorvik::opcua
