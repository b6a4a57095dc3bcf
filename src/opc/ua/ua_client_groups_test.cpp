// The OPC UA client task's groups: the settings a ".ua" worksheet gives with their fallbacks,
// the groups made from communication URLs, and the scaling of item values.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "opc/ua/ua_client_task_test_fixture.h"
#include "platform/tagintegration/tag_integration.h"

namespace zorvik::opcua {
namespace {

// What LoadGroupSettings left in a group record.
struct Settings {
  // The case tables below fill this record by position, so the member order is part of their
  // meaning. {1, 250, 10, 20, 1, 200, 0} reads as subscribed at 250, at most 10 per read and 20
  // per write, write-enabled, a read max age of 200 and not disabled.
  std::int32_t subscribe, publishRate, maxRead, maxWrite, writeEnabled, readMaxAge, disabled;
  // Lets one EXPECT_EQ compare the whole record instead of seven single fields.
  friend bool operator==(const Settings&, const Settings&) = default;
};

// The order here must follow the members of Settings. They all share one type, so two swapped
// entries would still compile and only show as wrong expectations.
Settings SettingsOf(const UaGroup& group) {
  return {group.m_bSubscribe,    group.m_nPublishRate, group.m_nMaxReadGroup, group.m_nMaxWriteGroup,
          group.m_bWriteEnabled, group.m_nReadMaxAge,  group.m_nDisabled};
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Settings. A failed comparison then prints the seven numbers.
void PrintTo(const Settings& s, std::ostream* out) {
  *out << "{" << s.subscribe << ", " << s.publishRate << ", " << s.maxRead << ", " << s.maxWrite << ", "
       << s.writeEnabled << ", " << s.readMaxAge << ", " << s.disabled << "}";
}

// Each case rewrites worksheet 1, starts the task, compares the group record and the log, and
// stops the task again. The field numbers map as 4 publish rate, 5 disable, 7 subscribe, 8 max
// read, 14 read max age, 15 write enable and 16 max write.
TEST_F(UaClientTaskTest, WorksheetFieldsGiveTheGroupSettingsAndValuesOutOfRangeTheirFallbacks) {
  // The number in each of these four messages is the fallback that the matching member of the
  // expected settings must then hold: 1000, 64, 64 and 500.
  const std::string publish = "Warning: OPC UA Client: Invalid publish rate value. It was set to 1000";
  const std::string maxRead = "Warning: OPC UA Client: Invalid max read group parameter. It was set to 64";
  const std::string maxWrite = "Warning: OPC UA Client: Invalid max write group parameter. It was set to 64";
  const std::string maxAge = "Warning: OPC UA Client: Invalid read max age parameter. It was set to 500";
  // Said once, at the line of field 4, though the set-up evaluates the field more than once.
  const std::string noCompile = "Error: Task OPCUACLIENT: worksheet " + (configFolder() / "UaCl001.ua").string() +
                                ", line 8: the expression \"1 +\" does not compile: ";
  // The warnings list is exact. A message named in it must be logged once by the case, and one of
  // the five left out of it must not be logged.
  struct Case {
    const char* what;
    std::map<int, std::string> fields;
    Settings expected;
    std::vector<std::string> warnings;
  };
  // With Value1 at 33 and Disable at 1, the case naming tags gives 33 * 2 = 66 for the publish
  // rate, 33 > 30 = 1 for subscribe, 33 for both group sizes, 1 - 1 = 0 for write enable and 1 for
  // disabled. Count1 is not written here and gives no usable age, hence 500 and its warning.
  const Case cases[] = {
      {"empty fields", {{1, "Plant"}}, {0, 1000, 64, 64, 0, 500, 0}, {publish, maxRead, maxWrite, maxAge}},
      {"values in range",
       {{1, "Plant"}, {4, "250"}, {5, "0"}, {7, "1"}, {8, "10"}, {14, "200"}, {15, "1"}, {16, "20"}},
       {1, 250, 10, 20, 1, 200, 0},
       {}},
      {"zero and negative values",
       {{1, "Plant"}, {4, "0"}, {7, "0"}, {8, "0"}, {14, "-1"}, {16, "-5"}},
       {0, 1000, 64, 64, 0, 500, 0},
       {publish, maxRead, maxWrite, maxAge}},
      {"expressions and value fields naming tags",
       {{1, "Plant"}, {4, "Value1 * 2"}, {5, "Disable"}, {7, "Value1 > 30"}, {8, "Value1"}, {14, "Count1"},
        {15, "Disable - 1"}, {16, "Value1"}},
       {1, 66, 33, 33, 0, 500, 1},
       {maxAge}},
      {"an expression that does not compile", {{1, "Plant"}, {4, "1 +"}, {8, "8"}, {14, "8"}, {16, "8"}},
       {0, 1000, 8, 8, 0, 8, 0}, {noCompile, publish}},
  };
  // Both tags have to hold their values before Start, because the set-up evaluates the fields.
  // They are written once, and the fourth case still relies on them after three starts and stops.
  CVWriteInt(Key(u"Value1"), 33, -1);
  CVWriteInt(Key(u"Disable"), 1, -1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UaSheetSpec sheet;
    sheet.fields = c.fields;
    Sheet(1, sheet);
    std::map<std::string, std::size_t> before;
    // The counts before the start are kept so that messages logged by earlier cases are not
    // charged to this one.
    for (const std::string& warning : {publish, maxRead, maxWrite, maxAge, noCompile}) before[warning] = LogCount(warning);
    RecordingUaTask& task = Start();
    // Fatal on purpose, since the next line dereferences the group.
    ASSERT_NE(task.Group(0), nullptr);
    EXPECT_EQ(SettingsOf(*task.Group(0)), c.expected);
    for (const std::string& warning : {publish, maxRead, maxWrite, maxAge, noCompile}) {
      const bool expected = std::find(c.warnings.begin(), c.warnings.end(), warning) != c.warnings.end();
      // Expecting exactly one also catches a message repeated by a second evaluation of the same
      // field.
      EXPECT_EQ(LogCount(warning) - before[warning], expected ? 1u : 0u) << warning;
    }
    // The next case writes the same worksheet and starts a new task, so this one has to end first.
    Stop();
  }
}

// One worksheet holds each kind of cell: text with a tag in braces, a value field naming a tag, a
// value field holding a number, and a tag field. The accessors are then asked for cells that
// exist, cells of another kind, and cells that do not exist.
TEST_F(UaClientTaskTest, TheAccessorsReadEveryCellKindOfAWorksheet) {
  UaSheetSpec sheet;
  sheet.fields = {{1, "Plant"}, {6, "ns=2;s={Value1}"}, {8, "Value1"}, {9, "Count1"}, {16, "12"}, {22, "3"}};
  // The cells of a row run tag, node, a flag, Div, Add and name. The second row names no tag, yet
  // it still counts as an item, so the expected count is 2.
  sheet.rows = {{"Value1", "ns=2;s=A{Count2}", "1", "2.5", "-1", "Alpha"}, {"Nothing", "", "0", "0", "0", ""}};
  Sheet(1, sheet);
  // These values show up in the evaluated texts: {Value1} becomes 41, and A{Count2} becomes A7.
  CVWriteInt(Key(u"Value1"), 41, -1);
  CVWriteInt(Key(u"Count2"), 7, -1);
  RecordingUaTask& task = Start();
  EXPECT_EQ(task.GetItemCount(0), 2);
  // GetGroupText returns the cell as written, with its braces. EvaluateGroupText, on the next
  // line, replaces them by the tag's value.
  EXPECT_EQ(task.GetGroupText(0, kUaNotifierField), u"ns=2;s={Value1}");
  EXPECT_EQ(std::u16string(task.EvaluateGroupText(0, kUaNotifierField)), u"ns=2;s=41");
  EXPECT_EQ(std::u16string(task.EvaluateGroupText(0, kUaNodeColumn, 0)), u"ns=2;s=A7");
  EXPECT_EQ(task.GetGroupText(0, kUaNameColumn, 0), u"Alpha");
  EXPECT_EQ(task.GetGroupText(0, kUaTagColumn, 0), u"") << "a tag cell has no text";
  // A row, a field or a group outside the worksheet gives empty text, so callers need no range
  // check of their own before asking.
  EXPECT_EQ(task.GetGroupText(0, kUaNodeColumn, 5), u"") << "no such row";
  EXPECT_EQ(task.GetGroupText(0, 40), u"") << "no such field";
  EXPECT_EQ(task.GetGroupText(3, kUaConnectionField), u"") << "no such group";
  // The following line dereferences this pointer, so a null has to end the test here.
  ASSERT_NE(task.GetGroupTagRef(0, kUaReadTriggerField), nullptr);
  EXPECT_EQ(*task.GetGroupTagRef(0, kUaReadTriggerField), Key(u"Count1"));
  EXPECT_EQ(*task.GetGroupTagRef(0, kUaMaxReadGroupField), Key(u"Value1")) << "a 'V' field naming a tag";
  EXPECT_EQ(task.GetGroupTagRef(0, kUaMaxWriteGroupField), nullptr) << "a 'V' field holding a number";
  EXPECT_EQ(task.GetGroupTagRef(0, kUaTagColumn, 1), nullptr) << "a name of no tag";
  // The same accessor serves both forms of a value field: 41 is read from the tag Value1, while 12
  // is the number written in the cell.
  EXPECT_EQ(task.GetGroupValue(0, kUaMaxReadGroupField), 41);
  EXPECT_EQ(task.GetGroupValue(0, kUaMaxWriteGroupField), 12);
  EXPECT_EQ(task.GetGroupValueCell(0, kUaPublishRateField), nullptr) << "no value field";
  EXPECT_EQ(task.GetItemScale(0, kUaDivColumn, 0), 2.5);
  EXPECT_EQ(task.GetItemScale(0, kUaAddColumn, 0), -1);
  // The node column holds no scale, and the answer for it is 0.
  EXPECT_EQ(task.GetItemScale(0, kUaNodeColumn, 0), 0);
}

// A project whose tags name OPC UA nodes through two tag-integration prefixes.
class UaClientCommUrlTest : public UaClientTaskTest {
 protected:
  // The settings have to be in place before a test calls Start, which builds the groups from them.
  // Value2 is the prefix's publish rate, 250 for Plc and 100 for Line. Value1 is given for Plc
  // alone and comes out as m_bAddressIsName 1 there and 0 for Line.
  void SetUp() override {
    UaClientTaskTest::SetUp();
    RegisterTagIntegrationModule();
    Setting(u"TagIntegration", u"Connections", u"Plc,Line");
    Setting(u"TagIntegration Plc", u"Kind", u"3");
    Setting(u"TagIntegration Plc", u"Value1", u"1");
    Setting(u"TagIntegration Plc", u"Value2", u"250");
    Setting(u"TagIntegration Line", u"Kind", u"3");
    Setting(u"TagIntegration Line", u"Value2", u"100");
  }
  // Each tag covers one rule. Speed carries Div 10 and Add 5 behind its address, and Levels,
  // Integer[3], stands for the four elements 0 to 3. Pump has another driver, Idle is marked
  // unused and Stray has no prefix, so none of these becomes an item. Late names Line in its URL
  // but has the prefix Plc, and the prefix decides its group.
  std::string TagList() const override {
    return std::string(kUaTestTags) +
           "Speed Real integration.prefix=Plc comm.url=OPCUA/Plc/ns=2;s=Speed/10/5\r\n"
           "Levels Integer[3] integration.prefix=Plc comm.url=OPCUA/Plc/ns=2;s=Level%%i%%\r\n"
           "Belt Integer integration.prefix=Line comm.url=OPCUA/Line/ns=3;i=7\r\n"
           "Pump Integer integration.prefix=Plc comm.url=DRIVER/SIM/4\r\n"
           "Idle Integer used=0 integration.prefix=Plc comm.url=OPCUA/Plc/ns=2;s=Idle\r\n"
           "Stray Integer comm.url=OPCUA/Line/ns=1;i=1\r\n"
           "Late Integer integration.prefix=Plc comm.url=OPCUA/Line/ns=2;s=Late\r\n";
  }
};

TEST_F(UaClientCommUrlTest, TagsOfOnePrefixFormOneGroupInDatabaseOrderWithTheFirstTagsSettings) {
  RecordingUaTask& task = Start();
  // With no worksheets the URL groups start at index 0, which is why the cases below can use 0 and
  // 1 for both Group and CommUrlGroup.
  ASSERT_EQ(task.WorksheetGroupCount(), 0);
  ASSERT_EQ(task.GroupCount(), 2);
  struct Case {
    int group;
    std::u16string connection;
    std::int32_t publishRate;
    std::uint8_t addressIsName;
    std::vector<std::u16string> addresses;
    std::vector<std::int16_t> elements;
    std::string addGroup;
  };
  // The elements column holds the index of each item's tag key. A plain tag and array element 0
  // both have 0, while elements 1, 2 and 3 are kept as -1, -2 and -3. The second number in the
  // AddGroup text is the item count, 6 for Plc and 1 for Line.
  const Case cases[] = {
      {0, u".Plc", 250, 1,
       {u"ns=2;s=Speed", u"ns=2;s=Level0", u"ns=2;s=Level1", u"ns=2;s=Level2", u"ns=2;s=Level3", u"ns=2;s=Late"},
       {0, 0, -1, -2, -3, 0},
       "AddGroup 0 6 0 [] 0 1000"},
      {1, u".Line", 100, 0, {u"ns=3;i=7"}, {0}, "AddGroup 1 1 1 [] 0 1000"},
  };
  // A connection whose name starts with a dot is expected to be loaded from the application's
  // settings file, so its path is part of the expected LoadConfiguration call.
  const std::string settings = Utf16ToUtf8(APGetAppIniPath());
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.connection));
    const UaVirtualGroup* group = task.CommUrlGroup(c.group);
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->m_strConnection, c.connection);
    EXPECT_EQ(group->m_nPublishRate, c.publishRate);
    EXPECT_EQ(group->m_bAddressIsName, c.addressIsName);
    EXPECT_EQ(group->m_itemAddresses, c.addresses);
    std::vector<std::int16_t> elements;
    for (const TagAddressKey& key : group->m_itemTags) elements.push_back(key.index);
    EXPECT_EQ(elements, c.elements);
    EXPECT_TRUE(uaLibrary_.Called("LoadConfiguration " + settings + " " + Utf16ToUtf8(c.connection)));
    EXPECT_TRUE(uaLibrary_.Called(c.addGroup)) << ::testing::PrintToString(uaLibrary_.Calls());

    // What a worksheet would hold: never disabled, write-enabled, subscribed, no triggers.
    const UaGroup* record = task.Group(c.group);
    ASSERT_NE(record, nullptr);
    // Only the publish rate comes from the prefix. The sizes 64 and the age 500 equal the
    // fallbacks of an empty worksheet field, but subscribe and write enable are on.
    EXPECT_EQ(SettingsOf(*record), (Settings{1, c.publishRate, 64, 64, 1, 500, 0}));
    EXPECT_EQ(task.GetGroupText(c.group, kUaDisableField), u"");
    EXPECT_EQ(task.GetGroupText(c.group, kUaNotifierField), u"");
    for (const int trigger : {kUaReadTriggerField, kUaReadDeviceTriggerField, kUaWriteTriggerField,
                              kUaWriteDeviceTriggerField, kUaReloadTriggerField, kUaReadCounterField})
      EXPECT_EQ(task.GetGroupTagRef(c.group, trigger), nullptr) << trigger;
    EXPECT_EQ(task.GetGroupValue(c.group, kUaMaxReadGroupField), 64);
    EXPECT_EQ(task.GetGroupValue(c.group, kUaReadMaxAgeField), 500);
    EXPECT_EQ(task.GetGroupValue(c.group, kUaMaxWriteGroupField), 64);
    // The address of an item sits in one of two columns, chosen by m_bAddressIsName, and the other
    // must be empty.
    const int addressColumn = c.addressIsName != 0 ? kUaNameColumn : kUaNodeColumn;
    EXPECT_EQ(task.GetGroupText(c.group, addressColumn, 0), c.addresses.front());
    // The sum of both column numbers minus the one in use gives the other one, whichever way round
    // they are.
    EXPECT_EQ(task.GetGroupText(c.group, kUaNameColumn + kUaNodeColumn - addressColumn, 0), u"");
  }
  // Item 0 is Speed, whose URL ends in /10/5: the first number is Div and the second is Add.
  EXPECT_EQ(task.GetItemScale(0, kUaDivColumn, 0), 10);
  EXPECT_EQ(task.GetItemScale(0, kUaAddColumn, 0), 5);
  // One connection for each prefix, although the tags of Plc come from several lines of the list.
  EXPECT_EQ(task.ConnectionCount(), 2u);
}

// One row per scaling case; the tags decide the type the value ends in.
class UaClientScalingTest : public UaClientTaskTest {
 protected:
  // The Boolean tag is needed for the case in which the scaled value has to end as VT_BOOL.
  std::string TagList() const override { return std::string(kUaTestTags) + "Flag Boolean\r\n"; }
};

// From the server a value becomes value / Div + Add, and to the server (value - Add) * Div, with a
// Div of 0 leaving out the division or multiplication. Row 4 has Div 10 and Add -2: 40 from the
// server gives 40 / 10 - 2 = 2, and 2 to the server gives (2 + 2) * 10 = 40.
TEST_F(UaClientScalingTest, DivAndAddScaleBothWaysAndConvertToTheTagsType) {
  UaSheetSpec sheet;
  // The cases refer to these rows by index, so a new row belongs at the end. The first two rows
  // have nothing to scale, and their values must pass without a change of type.
  sheet.rows = {{"Value1", "n0", "0", "1", "0", ""}, {"Value1", "n1", "0", "0", "0", ""},
                {"Value2", "n2", "0", "0", "5", ""}, {"Flag", "n3", "0", "2", "0", ""},
                {"Value1", "n4", "0", "10", "-2", ""}, {"Value2", "n5", "0", "2", "0", ""}};
  Sheet(1, sheet);
  RecordingUaTask& task = Start();
  // A 16-bit input differs from the VT_I4 of an Integer tag, so the resulting type shows whether a
  // conversion took place.
  const auto i2 = [](std::int16_t v) {
    VARIANT value;
    VariantInit(&value);
    value.vt = VT_I2;
    value.iVal = v;
    return value;
  };
  const auto r8 = [](double v) {
    VARIANT value;
    VariantInit(&value);
    value.vt = VT_R8;
    value.dblVal = v;
    return value;
  };
  struct Case {
    const char* what;
    int row;
    bool toServer;
    VARIANT in;
    VARTYPE vt;
    double out;
  };
  // In the Boolean case 3 / 2 = 1.5 is not zero and so becomes true, which a VARIANT stores as -1.
  const Case cases[] = {
      {"Div 1 Add 0: unchanged, not converted", 0, false, i2(7), VT_I2, 7},
      {"Div 0 Add 0: unchanged, not converted", 1, true, i2(7), VT_I2, 7},
      {"Div 0 Add 5 from the server", 2, false, r8(10), VT_R8, 15},
      {"Div 0 Add 5 to the server", 2, true, r8(10), VT_R8, 5},
      {"a Boolean tag with Div 2", 3, false, i2(3), VT_BOOL, -1},
      {"an Integer tag from the server", 4, false, i2(40), VT_I4, 2},
      {"an Integer tag to the server", 4, true, i2(2), VT_I4, 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Scaling works in place, so it gets a copy. These variants hold plain numbers and need no
    // VariantClear.
    VARIANT value = c.in;
    task.ApplyItemScaling(&value, 0, c.row, c.toServer);
    ASSERT_EQ(value.vt, c.vt);
    VARIANT real;
    VariantInit(&real);
    // Bringing each result to a double lets one column of expected numbers serve VT_I2, VT_I4,
    // VT_R8 and VT_BOOL. The type itself was compared before this step.
    ASSERT_EQ(VariantChangeType(&real, &value, 0, VT_R8), kSOk);
    EXPECT_DOUBLE_EQ(real.dblVal, c.out);
  }

  VARIANT text;
  VariantInit(&text);
  text.vt = VT_BSTR;
  text.bstrVal = SysAllocString(u"not a number");
  task.ApplyItemScaling(&text, 0, 5, false);
  ASSERT_EQ(text.vt, VT_BSTR);
  EXPECT_EQ(std::u16string(text.bstrVal), u"not a number");
  // The string is still owned by this variant after the failed scaling and is freed here.
  VariantClear(&text);
  EXPECT_TRUE(LogHas("Error: OPC UA Client: Div and Add could not be applied (Group: 1, Line: 6)")) << RunLog();
}

}  // namespace
}  // namespace zorvik::opcua
