// What OPC UA connections report besides values: statuses into the status tags with the items
// marked bad, server alarms and events into the core library's engines, and the
// acknowledgements of those alarms back to the connection that raised them.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "opc/ua/ua_ack_keys.h"
#include "opc/ua/ua_client_task_test_fixture.h"
#include "platform/corelib/alarm_list.h"
#include "platform/corelib/corelib_remote.h"
#include "util/time_zone_info.h"

namespace zorvik::opcua {
namespace {

using Calls = std::vector<std::string>;

// A connection status with chosen code, text and badness. The three are independent, so a test can
// pair a bad status with an empty text or a nonzero code with a good one.
class TestStatus final : public UaStatus {
 public:
  TestStatus(std::int32_t code, std::u16string text, bool bad) : m_code(code), m_text(std::move(text)), m_bad(bad) {}
  std::int32_t GetText(std::u16string& text, std::u16string_view defaultText) const override {
    // An empty text yields the caller's default. OnConnectionStatus passes an empty default, so
    // such a status reaches the text tag as an empty string.
    text = m_text.empty() ? std::u16string(defaultText) : m_text;
    return m_code;
  }
  bool IsBad() const override { return m_bad; }

 private:
  std::int32_t m_code;
  std::u16string m_text;
  bool m_bad;
};

// A server report whose getters return public fields, so a test changes just the field it is
// about. As constructed it is an active, unacknowledged alarm with a condition and no branch,
// which makes OnEvent keep an acknowledgement target for it.
struct TestEvent final : public UaEvent {
  std::int32_t kind = 1;
  std::u16string text1 = u"Tank level high";
  bool active = true;
  bool acknowledged = false;
  std::u16string text4 = u"HighLevel";
  // Longer than the 16 characters an alarm record keeps of a station: the record ends after
  // "Plant.Area1.Tank", while an event record takes the whole text.
  std::u16string text5 = u"Plant.Area1.Tank.Sensor";  // 23 characters
  std::u16string eventId = u"0A1B";
  std::u16string condition = u"ns=1;s=Tank";
  // Empty means that the identifier is made of the condition alone; a branch would be appended
  // after "@".
  std::u16string branch;
  std::int32_t level = 700;
  FileTime time{133500000000000000ULL};

  std::int32_t GetKind() const override { return kind; }
  void GetText1(std::u16string& text) const override { text = text1; }
  bool GetFlag2() const override { return active; }
  // FillAlarmRecord stores the inverse of this flag: false here sets the record's unacknowledged
  // bit to 1.
  bool GetFlag3() const override { return acknowledged; }
  void GetText4(std::u16string& text) const override { text = text4; }
  void GetText5(std::u16string& text) const override { text = text5; }
  void GetEventId(std::u16string& text) const override { text = eventId; }
  void GetConditionText(std::u16string& text) const override { text = condition; }
  std::int32_t GetLevel() const override { return level; }
  void GetTime(FileTime& out) const override { out = time; }
  void GetBranchText(std::u16string& text) const override { text = branch; }
};

// Puts a recording engine in place of the alarm and event engine, so tests read the records that
// OnEvent hands over. The fixture also supplies a worksheet with a code tag and a text tag for
// status kinds 0, 1 and 2.
class UaClientStatusEventsTest : public UaClientTaskTest {
 protected:
  void SetUp() override {
    UaClientTaskTest::SetUp();
    // The engine is shared by the process, so the one replaced is kept and must be put back, or
    // later tests would report into this fixture's recorder.
    previous_ = SetAlarmEventEngine(engine_);
  }
  void TearDown() override {
    // Undone in the reverse order of SetUp: the engine goes back before the base fixture is taken
    // down.
    SetAlarmEventEngine(previous_);
    UaClientTaskTest::TearDown();
  }
  std::string TagList() const override {
    // Adds just the status tags. Value1 and Value2, which the rows of StatusSheet name, have to
    // come from the base list.
    return std::string(kUaTestTags) +
           "Code0 Integer\r\nText0 String\r\nCode1 Integer\r\nText1 String\r\nCode2 Integer\r\nText2 String\r\n";
  }
  static UaSheetSpec StatusSheet(const std::string& connection = "Plant") {
    UaSheetSpec sheet;
    // The keys are header field numbers. Fields 2 and 3 take the status of kind 0, 12 and 13 that
    // of kind 1, 20 and 21 that of kind 2, matching StatusTagsOfKind.
    sheet.fields = {{1, connection}, {2, "Code0"}, {3, "Text0"}, {12, "Code1"}, {13, "Text1"},
                    {15, "1"},       {20, "Code2"}, {21, "Text2"}};
    sheet.rows = {{"Value1", "ns=2;s=V1", "0", "0", "0", ""}, {"Value2", "ns=2;s=V2", "0", "0", "0", ""}};
    return sheet;
  }
  static std::u16string Text(std::u16string_view name) {
    char16_t text[256] = {};
    // The limit is one less than the zeroed buffer, which leaves room for the terminator that the
    // conversion to a string relies on.
    CVReadString(Key(name), text, 255);
    return text;
  }
  // Gives both items a good quality again. A case that marks the group bad would otherwise leave
  // its mark for the next one, which could then not tell whether it marked anything itself.
  static void GoodItems() {
    CVWriteIntEx(Key(u"Value1"), 5, kQualityGood, FileTime{}, -1);
    CVWriteDoubleEx(Key(u"Value2"), 2.5, kQualityGood, FileTime{}, -1);
  }
  // Clears the six tags so that a write of an earlier case cannot pass for one of the current
  // case. A good status also writes code 0, so in that case it is the text "Good" that proves the
  // write.
  static void ResetStatusTags() {
    for (const char16_t* code : {u"Code0", u"Code1", u"Code2"}) CVWriteInt(Key(code), 0, -1);
    for (const char16_t* text : {u"Text0", u"Text1", u"Text2"}) CVWriteString(Key(text), u"", -1);
  }

  // Shared with the installed engine slot; the fixture's own pointer lets tests read the records
  // while the task writes them.
  std::shared_ptr<RecordingAlarmEventEngine> engine_ = std::make_shared<RecordingAlarmEventEngine>();
  std::shared_ptr<AlarmEventEngine> previous_;
};

// Runs one task through a table of statuses. Kind 0 marks the items bad unless another redundancy
// entry is normal, kind 1 does so when it comes from the active connection, and kinds 2 and 3
// leave the items alone.
TEST_F(UaClientStatusEventsTest, StatusesGoIntoTheTagsOfTheirKindAndFailuresMarkTheItemsBad) {
  Sheet(1, StatusSheet());
  RecordingUaTask& task = Start();
  UaRedundancyGroup redundancy;
  // Entry "a" is the active connection in the cases below and "b" the standby; the case with "A"
  // shows that the comparison ignores case.
  redundancy.SetEntries({UaServerEntry(u"a"), UaServerEntry(u"b")});
  struct Case {
    const char* what;
    std::int32_t kind;
    bool bad;
    const char16_t* connection;
    int redundancyNormal;  // -1: no redundancy group; else whether entry "b" is normal
    // Null where the kind has no tags: all six tags must then stay as reset.
    const char16_t* codeTag;
    const char16_t* textTag;
    bool itemsBad;
    // Whether the failure line is logged. That happens just for a bad kind 0 with no normal entry
    // left, so a bad kind 1 marks the items without this line.
    bool traced;
  };
  const Case cases[] = {
      {"kind 0 good", 0, false, u"Plant", -1, u"Code0", u"Text0", false, false},
      {"kind 0 bad", 0, true, u"Plant", -1, u"Code0", u"Text0", true, true},
      {"kind 1 bad", 1, true, u"Plant", -1, u"Code1", u"Text1", true, false},
      {"kind 2 bad", 2, true, u"Plant", -1, u"Code2", u"Text2", false, false},
      {"kind 3 bad", 3, true, u"Plant", -1, nullptr, nullptr, false, false},
      {"kind 0 bad with another normal entry", 0, true, u"a", 1, u"Code0", u"Text0", false, false},
      {"kind 0 bad with no normal entry left", 0, true, u"a", 0, u"Code0", u"Text0", true, true},
      {"kind 1 bad from the standby", 1, true, u"b", 1, u"Code1", u"Text1", false, false},
      {"kind 1 bad from the active, case ignored", 1, true, u"A", 1, u"Code1", u"Text1", true, false},
  };
  // The line names the group's connection field, not the connection that reported, so it reads
  // 'Plant' even where the status comes from entry "a".
  const std::string failure = "Error: OPC UA Client: Connection 'Plant' => BadNotConnected";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GoodItems();
    ResetStatusTags();
    // Set anew for each case, because the redundancy group keeps its state between them. The state
    // of "a" is not set here: OnServerStatus is told of it during a kind 0 call.
    redundancy.Entries[1].State = c.redundancyNormal == 1 ? UaServerEntry::kNormal : UaServerEntry::kFailed;
    task.Group(0)->m_pRedundancyGroup = c.redundancyNormal < 0 ? nullptr : &redundancy;
    // The log grows over the whole test, so each case compares the count before and after its own
    // call.
    const std::size_t before = LogCount(failure);
    // The code has its top bit set and is therefore negative as a signed 32-bit value; the tag
    // must hold that same negative number.
    TestStatus status(c.bad ? static_cast<std::int32_t>(0x808A0000) : 0, c.bad ? u"BadNotConnected" : u"Good", c.bad);
    task.OnConnectionStatus(c.connection, 0, c.kind, &status);
    // All three code tags are read, not just the expected one, so a status written to the tags of
    // another kind fails too.
    for (const char16_t* code : {u"Code0", u"Code1", u"Code2"})
      EXPECT_EQ(CVReadInt(Key(code)), c.codeTag != nullptr && std::u16string_view(code) == c.codeTag
                                          ? (c.bad ? static_cast<std::int32_t>(0x808A0000) : 0)
                                          : 0);
    for (const char16_t* text : {u"Text0", u"Text1", u"Text2"})
      EXPECT_EQ(Text(text), c.textTag != nullptr && std::u16string_view(text) == c.textTag
                                ? (c.bad ? u"BadNotConnected" : u"Good")
                                : u"");
    // Quality 192 is the good quality that GoodItems wrote and 0 is bad. Marking changes the
    // quality and leaves the value in place.
    EXPECT_EQ(Quality(u"Value1"), c.itemsBad ? 0 : 192);
    EXPECT_EQ(Quality(u"Value2"), c.itemsBad ? 0 : 192);
    EXPECT_EQ(CVReadInt(Key(u"Value1")), 5) << "the value stays";
    EXPECT_EQ(LogCount(failure) - before, c.traced ? 1u : 0u);
  }
  // The redundancy group is a local of this test and the task is torn down later by the fixture,
  // so the record must not keep a pointer to it.
  task.Group(0)->m_pRedundancyGroup = nullptr;
}

// Covers a bad status with an empty text, then statuses for groups that have no record, which must
// not touch the worksheet's tags.
TEST_F(UaClientStatusEventsTest, ABadStatusWithoutTextStillWritesTheCodeAndGroupsWithoutRecordAreLeftAlone) {
  Sheet(1, StatusSheet());
  RecordingUaTask& task = Start();
  TestStatus noText(static_cast<std::int32_t>(0x80000000), u"", true);
  task.OnConnectionStatus(u"Plant", 0, 0, &noText);
  EXPECT_EQ(CVReadInt(Key(u"Code0")), static_cast<std::int32_t>(0x80000000));
  EXPECT_EQ(Text(u"Text0"), u"");
  // The line break right after the arrow shows that the failure is logged with nothing in place of
  // the text.
  EXPECT_EQ(LogCount("Error: OPC UA Client: Connection 'Plant' => \n"), 1u) << "told without a text too";
  EXPECT_EQ(Quality(u"Value1"), 0);
  ResetStatusTags();
  // No group has these numbers, so the lookup finds no record and the call returns after its
  // trace, before it reads a cell.
  for (const int g : {-1, 7}) task.OnConnectionStatus(u"Plant", g, 0, &noText);
  // Leaving the sheet takes away group 0's record. The same status that wrote Code0 above must now
  // write nothing.
  task.ExitSheet(0);
  task.OnConnectionStatus(u"Plant", 0, 0, &noText);
  EXPECT_EQ(CVReadInt(Key(u"Code0")), 0) << "no group record: its worksheet may be reloading";
  // A null status counts as code 0 and not bad; the call has to get through its trace without
  // using the pointer.
  task.OnConnectionStatus(u"Plant", 0, 0, nullptr);
}

// Checks the records field by field: first a fresh alarm, then the same condition inactive and
// acknowledged, then an event, and last the calls that must add nothing.
TEST_F(UaClientStatusEventsTest, AnAlarmFillsTheAlarmRecordAndAnEventTheEventRecord) {
  UaSheetSpec second = StatusSheet();
  // The first group uses another connection, so the expected group 2 and the prefix "Plant-" can
  // only come from the second group, where the alarm is raised.
  Sheet(1, StatusSheet("Other"));
  Sheet(2, second);
  RecordingUaTask& task = Start();
  TestEvent alarm;
  task.OnEvent(1, &alarm);
  ASSERT_EQ(engine_->alarms.size(), 1u);
  // Refers into the engine's own list, so it is read only before the next OnEvent adds an alarm to
  // that list.
  const CAlarmRecord& record = engine_->alarms.front();
  // The expected flags are built with the setters and compared as a whole, so a bit set beyond
  // these five fields fails as well.
  CAlarmFlags flags;
  flags.SetAckRequired(1);
  flags.SetUnacknowledged(1);
  flags.SetActive(1);
  flags.SetTypeBit(2);
  flags.SetPriority(700);
  EXPECT_EQ(record.Flags, flags);
  EXPECT_EQ(record.Group, 2);
  EXPECT_EQ(record.ActivationTime.ticks, alarm.time.ticks);
  EXPECT_EQ(record.Message.view(), u"Tank level high");
  EXPECT_EQ(record.GetStation(), u"Plant.Area1.Tank") << "16 characters";
  EXPECT_EQ(record.Bias, GetCurrentUtcBias());
  EXPECT_EQ(record.KeyText.view(), u"Plant-ns=1;s=Tank");
  EXPECT_EQ(record.Text6.view(), u"HighLevel");
  EXPECT_EQ(record.SourceKind, kAlarmSourceOpc);
  EXPECT_EQ(record.Value, 0) << "untouched fields as constructed";
  EXPECT_EQ(task.AckKeyCount(), 1u);

  // Inactive and acknowledged, a level wider than its field, a long text kept whole.
  alarm.active = false;
  alarm.acknowledged = true;
  // 1029 does not fit the priority field, which keeps the remainder above 1024: the record shows
  // 5.
  alarm.level = 1024 + 5;
  // 100 characters are well below the 1024 at which a message is cut.
  alarm.text1 = std::u16string(100, u'x');
  alarm.text5 = u"";
  // The condition is the same, so the identifier is too, and the acknowledged flag erases the
  // target kept by the first report.
  task.OnEvent(1, &alarm);
  ASSERT_EQ(engine_->alarms.size(), 2u);
  EXPECT_EQ(engine_->alarms[1].Flags.Active(), 0u);
  EXPECT_EQ(engine_->alarms[1].Flags.Unacknowledged(), 0u);
  EXPECT_EQ(engine_->alarms[1].Flags.Priority(), 5u);
  EXPECT_EQ(engine_->alarms[1].Message.view(), std::u16string(100, u'x'));
  EXPECT_EQ(engine_->alarms[1].GetStation(), u"");
  EXPECT_EQ(engine_->alarms[1].KeyText.view(), u"Plant-ns=1;s=Tank");
  EXPECT_EQ(task.AckKeyCount(), 0u) << "acknowledged: nothing left to acknowledge";

  TestEvent event;
  event.kind = 2;
  event.text1 = std::u16string(100, u'e');
  task.OnEvent(0, &event);
  ASSERT_EQ(engine_->events.size(), 1u);
  const CEventRecord& logged = engine_->events.front();
  EXPECT_EQ(logged.EventType, 5);
  EXPECT_EQ(logged.SecondWord, 0) << "the word's high half as constructed";
  EXPECT_EQ(logged.EventTime.ticks, event.time.ticks);
  EXPECT_EQ(logged.Message.view(), std::u16string(100, u'e'));
  // An event's station is cut at 1024 characters, not at 16, so all 23 arrive.
  EXPECT_EQ(logged.Station.view(), u"Plant.Area1.Tank.Sensor");
  EXPECT_EQ(logged.HeaderWord, CEventRecord::kClearedWord);

  // Another kind, a missing or disabled group: nothing.
  event.kind = 3;
  task.OnEvent(0, &event);
  // Back to an alarm, so that in the next call it is the missing group 9 and not the kind that
  // stops it.
  event.kind = 1;
  task.OnEvent(9, &event);
  task.OnEvent(0, nullptr);
  EXPECT_EQ(engine_->alarms.size(), 2u);
  EXPECT_EQ(engine_->events.size(), 1u);
}

// Acknowledgements are queued as an operator's would be and handled in TaskMain. Those that match
// a waiting alarm of a group's connection are sent; the dropped ones leave a warning and no call.
TEST_F(UaClientStatusEventsTest, AcknowledgementsGoToTheGroupsConnectionAndNoOtherNameMakesOne) {
  UaSheetSpec dashed = StatusSheet("A-B");
  Sheet(1, StatusSheet());
  Sheet(2, dashed);
  RecordingUaTask& task = Start();
  task.sendAcknowledgements = true;
  TestEvent alarm;
  task.OnEvent(0, &alarm);
  // Both groups report the same condition, but the connection field in front makes two
  // identifiers, so two targets are kept.
  alarm.eventId = u"77";
  task.OnEvent(1, &alarm);
  ASSERT_EQ(engine_->alarms.size(), 2u);
  EXPECT_EQ(engine_->alarms[1].KeyText.view(), u"A-B-ns=1;s=Tank");
  EXPECT_EQ(task.AckKeyCount(), 2u);
  // The two warnings for a dropped acknowledgement, an unknown connection and an alarm that is not
  // waiting, both begin like this.
  const std::string dropped = "Warning: OPC UA Client: The acknowledgement of alarm '";
  struct Case {
    const char* what;
    std::u16string key;
    Calls calls;
    bool traced;
  };
  // Sending does not erase the target, so the second row sends the same call again. "Plant" has no
  // dash and "-Plant" has nothing before its dash: both give an empty connection field, which is
  // refused.
  const Case cases[] = {
      {"the group's alarm", u"Plant-ns=1;s=Tank", {"AcknowledgeEvent Plant -1 [0A1B] [ns=1;s=Tank] [checked]"}, false},
      {"again, until the server reports it acknowledged", u"Plant-ns=1;s=Tank",
       {"AcknowledgeEvent Plant -1 [0A1B] [ns=1;s=Tank] [checked]"}, false},
      {"an alarm that no report named", u"Plant-ns=1;s=Pump", {}, true},
      {"an unknown connection", u"Elsewhere-ns=1;s=Tank", {}, true},
      {"a field with a dash splits at the first", u"A-B-ns=1;s=Tank", {}, true},
      {"no dash", u"Plant", {}, true},
      {"a leading dash", u"-Plant", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uaLibrary_.ClearCalls();
    const std::size_t before = LogCount(dropped);
    ASSERT_EQ(ALEnqueueOpcAlarmAck(c.key, u"checked"), 1);
    task.TaskMain();
    EXPECT_EQ(GroupCalls(), c.calls);
    EXPECT_EQ(LogCount(dropped) - before, c.traced ? 1u : 0u);
  }
  EXPECT_EQ(task.AckKeyCount(), 2u) << "both wait for the servers' reports";
  // The name is checked against the groups' fields before a connection is looked up; the two that
  // exist belong to the two worksheets.
  EXPECT_EQ(task.ConnectionCount(), 2u) << "no connection made for a name of an acknowledgement";
}

// A server renews the event id with every report: the reports of one condition (and of each of
// its branches) share one identifier, and the acknowledgement names the latest event.
TEST_F(UaClientStatusEventsTest, TheReportsOfAConditionShareOneIdentifierAndTheAckNamesTheLatestEvent) {
  Sheet(1, StatusSheet());
  RecordingUaTask& task = Start();
  task.sendAcknowledgements = true;
  struct Report {
    const char16_t* eventId;
    const char16_t* branch;
    const char16_t* condition;
    bool active;
    const char16_t* key;
    std::size_t waiting;  // identifiers kept for an acknowledgement after the report
  };
  // Report 02 replaces 01 under the same identifier, so one waits. B1 names a branch and adds a
  // second. 03 is inactive but still unacknowledged, so it replaces 02 and the count stays 2. 0C
  // has no condition, so its event id becomes the identifier and three wait.
  const Report reports[] = {
      {u"01", u"", u"ns=1;s=Tank", true, u"Plant-ns=1;s=Tank", 1},
      {u"02", u"", u"ns=1;s=Tank", true, u"Plant-ns=1;s=Tank", 1},
      {u"B1", u"ns=1;i=77", u"ns=1;s=Tank", true, u"Plant-ns=1;s=Tank@ns=1;i=77", 2},
      {u"03", u"", u"ns=1;s=Tank", false, u"Plant-ns=1;s=Tank", 2},
      {u"0C", u"", u"", true, u"Plant-0C", 3},
  };
  for (const Report& r : reports) {
    TestEvent alarm;
    alarm.eventId = r.eventId;
    alarm.branch = r.branch;
    alarm.condition = r.condition;
    alarm.active = r.active;
    task.OnEvent(0, &alarm);
    ASSERT_FALSE(engine_->alarms.empty());
    EXPECT_EQ(engine_->alarms.back().KeyText.view(), r.key) << Utf16ToUtf8(r.eventId);
    EXPECT_EQ(task.AckKeyCount(), r.waiting) << Utf16ToUtf8(r.eventId);
  }
  for (const char16_t* key : {u"Plant-ns=1;s=Tank", u"Plant-ns=1;s=Tank@ns=1;i=77", u"Plant-0C"})
    ALEnqueueOpcAlarmAck(key, u"seen");
  uaLibrary_.ClearCalls();
  task.TaskMain();
  // The calls come in the order of the queue. The branch alarm is sent with its condition alone,
  // as the branch is part of the identifier and not of the kept target, and the last one goes out
  // with an empty condition.
  EXPECT_EQ(GroupCalls(), (Calls{"AcknowledgeEvent Plant -1 [03] [ns=1;s=Tank] [seen]",
                                 "AcknowledgeEvent Plant -1 [B1] [ns=1;s=Tank] [seen]",
                                 "AcknowledgeEvent Plant -1 [0C] [] [seen]"}));
  // The branch reported acknowledged (still active): nothing of it waits any more.
  TestEvent acked;
  // A new event id with the default condition and the same branch gives the identifier of B1, so
  // this report erases that target and leaves the other two.
  acked.eventId = u"B2";
  acked.branch = u"ns=1;i=77";
  acked.acknowledged = true;
  task.OnEvent(0, &acked);
  EXPECT_EQ(task.AckKeyCount(), 2u);
  ALEnqueueOpcAlarmAck(u"Plant-ns=1;s=Tank@ns=1;i=77", u"again");
  uaLibrary_.ClearCalls();
  task.TaskMain();
  EXPECT_EQ(GroupCalls(), Calls{});
  EXPECT_EQ(LogCount("Warning: OPC UA Client: The acknowledgement of alarm 'Plant-ns=1;s=Tank@ns=1;i=77' names no "
                     "alarm that waits for one: it is dropped"),
            1u);
}

// With room for two targets, four alarms drop two. The first drop is logged at once, the total
// once fewer than the bound are waiting.
TEST_F(UaClientStatusEventsTest, TheAckKeyBoundForgetsTheOldestAndSaysSoOncePerBurst) {
  // Written before Start; AckKeysMax below shows that the task took it over.
  Setting(u"OPC", u"UaAckKeysMax", u"2");
  Sheet(1, StatusSheet());
  RecordingUaTask& task = Start();
  task.sendAcknowledgements = true;
  EXPECT_EQ(task.AckKeysMax(), 2);
  const std::string burst = "Warning: OPC UA Client: More than 2 server alarms, or more than 16 MiB of their "
                            "identifiers, wait for their acknowledgement";
  const std::string ended = "Warning: OPC UA Client: 2 server alarms were forgotten before their acknowledgement";
  TestEvent alarm;
  // 01 and 02 fill the map. 03 pushes out c01 and starts the burst with its warning; 04 pushes out
  // c02 within the same burst and logs nothing.
  for (const char16_t* id : {u"01", u"02", u"03", u"04"}) {
    alarm.eventId = id;
    alarm.condition = u"c" + std::u16string(id);
    task.OnEvent(0, &alarm);
  }
  EXPECT_EQ(task.AckKeyCount(), 2u);
  EXPECT_EQ(task.AckKeysDropped(), 2u);
  EXPECT_EQ(LogCount(burst), 1u);
  EXPECT_EQ(LogCount(ended), 0u) << "still full";
  // The acknowledgement of c04 is sent but leaves its target in place, so the map is still full
  // after this TaskMain and the burst goes on.
  for (const char16_t* key : {u"Plant-c01", u"Plant-c04"}) ALEnqueueOpcAlarmAck(key, u"ok");
  uaLibrary_.ClearCalls();
  task.TaskMain();
  EXPECT_EQ(GroupCalls(), (Calls{"AcknowledgeEvent Plant -1 [04] [c04] [ok]"})) << "c01 was forgotten";
  EXPECT_EQ(LogCount(ended), 0u) << "still full";
  // The server reports c03 acknowledged: below the bound again.
  alarm.condition = u"c03";
  // The event id is still 04 from the loop, which does not matter: the identifier is made from the
  // condition, so it is c03 that is erased.
  alarm.acknowledged = true;
  task.OnEvent(0, &alarm);
  // No acknowledgement is queued here. The end of a burst is looked for after the queue is
  // emptied, so it is logged in this cycle as well.
  task.TaskMain();
  EXPECT_EQ(LogCount(ended), 1u);
  // Taking the count of an ended burst clears it, so the line does not come again.
  task.TaskMain();
  EXPECT_EQ(LogCount(ended), 1u);
}

// Alarms whose conditions are 2,000 and 100,000 characters long: their identifiers in the
// alarm list are bounded, and the acknowledgement of each reaches the connection with the
// whole condition. An alarm whose condition is longer than can be kept is refused with a
// warning when it arrives; what waits for acknowledgements stays within its byte bound
// however many such alarms come.
TEST_F(UaClientStatusEventsTest, LongConditionsAreAcknowledgedWholeAndWhatWaitsStaysBounded) {
  Sheet(1, StatusSheet());
  RecordingUaTask& task = Start();
  task.sendAcknowledgements = true;
  for (const std::size_t length : {std::size_t{2000}, std::size_t{100000}}) {
    SCOPED_TRACE(length);
    TestEvent alarm;
    alarm.eventId = u"0A";
    // Seven characters of prefix make conditions of 2007 and 100007 characters, both past the 512
    // that an identifier keeps after the connection field.
    alarm.condition = u"ns=1;s=" + std::u16string(length, u'c');
    alarm.text1 = std::u16string(length, u'm');
    task.OnEvent(0, &alarm);
    const std::vector<CAlarmRecord> alarms = engine_->Alarms();
    ASSERT_FALSE(alarms.empty());
    const std::u16string key(alarms.back().KeyText.view());
    // Such a key is 447 characters of the condition, "#" and 64 hexadecimal digits, 512 in all,
    // after the six characters of "Plant-".
    EXPECT_LE(key.size(), std::u16string(u"Plant-").size() + 512);
    EXPECT_EQ(key.substr(0, 13), u"Plant-ns=1;s=");
    EXPECT_EQ(std::u16string(alarms.back().Message.view()).size(), 1024u);
    // The shortened identifier goes back exactly as the alarm list got it, because it is what the
    // kept target is found by; the target itself holds the whole condition.
    ASSERT_EQ(ALEnqueueOpcAlarmAck(key, u"seen"), 1);
    uaLibrary_.ClearCalls();
    task.TaskMain();
    EXPECT_EQ(GroupCalls(), Calls{"AcknowledgeEvent Plant -1 [0A] [" + Utf16ToUtf8(alarm.condition) + "] [seen]"});
  }

  TestEvent tooLong;
  tooLong.eventId = u"0B";
  // 300007 characters exceed the limit of 262144 (256 * 1024), so OnEvent refuses the alarm before
  // it fills a record.
  tooLong.condition = u"ns=1;s=" + std::u16string(300000, u'h');
  const std::size_t before = engine_->Alarms().size();
  task.OnEvent(0, &tooLong);
  EXPECT_EQ(engine_->Alarms().size(), before);
  EXPECT_EQ(LogCount("cannot be acknowledged: it is refused"), 1u);

  TestEvent many;
  // Each target takes about 200 KB at two bytes a character. 200 of them would need some 40 MB, so
  // the 16 MiB bound leaves roughly the newest 83.
  for (int i = 0; i < 200; ++i) {
    many.eventId = u"0C";
    many.condition = u"ns=1;s=" + Utf8ToUtf16(std::to_string(i)) + std::u16string(100000, u'x');
    task.OnEvent(0, &many);
  }
  EXPECT_LE(task.AckKeyBytes(), UaAckKeyMap::kDefaultByteBound);
  EXPECT_GT(task.AckKeysDropped(), 0u);
  // More than a hundred targets are dropped, yet the map stays near its bound throughout, so it is
  // one burst with one warning.
  EXPECT_EQ(LogCount("wait for their acknowledgement: the oldest are forgotten"), 1u);
}

// Checks the map without a task. Put returns true just when it starts a burst of drops, not at
// each drop.
TEST(UaAckKeyMapTest, PutFindEraseAndTheBound) {
  const auto target = [](std::u16string eventId) { return UaAckTarget{std::move(eventId), u"ns=1;s=Tank"}; };
  UaAckKeyMap keys(0);
  EXPECT_FALSE(keys.Put(u"a", target(u"1"))) << "a bound of 0 holds one";
  EXPECT_TRUE(keys.Put(u"b", target(u"2")));
  EXPECT_FALSE(keys.Put(u"c", target(u"3"))) << "the same burst";
  EXPECT_EQ(keys.Find(u"a"), std::nullopt);
  EXPECT_EQ(keys.Find(u"c"), target(u"3"));
  // One entry fills a bound of one, so the burst that dropped a and b has not ended yet.
  EXPECT_EQ(keys.TakeEndedBurst(), 0u);
  // One entry is now below the bound, which ends the burst and releases its count of 2.
  keys.SetBound(3);
  EXPECT_EQ(keys.TakeEndedBurst(), 2u);
  EXPECT_EQ(keys.TakeEndedBurst(), 0u);
  keys.Put(u"d", target(u"4"));
  keys.Put(u"c", target(u"5"));  // replaced: now the newest
  keys.Put(u"e", target(u"6"));
  // The order is d, c, e when f arrives, so d goes. The previous burst was ended, so this drop
  // starts a new one and returns true.
  EXPECT_TRUE(keys.Put(u"f", target(u"7")));
  EXPECT_EQ(keys.Find(u"d"), std::nullopt) << "the oldest, as c was put again";
  EXPECT_EQ(keys.Find(u"c"), target(u"5"));
  keys.Erase(u"c");
  keys.Erase(u"nothing");
  // Of c, e and f the last two remain; erasing an identifier that is not there changes nothing.
  EXPECT_EQ(keys.Size(), 2u);
  // a, b and d. Unlike the count of a burst, the total is not cleared when it is taken.
  EXPECT_EQ(keys.DroppedTotal(), 3u);

  // By bytes: two bytes a character of the identifier, the event id and the condition.
  UaAckKeyMap bytes(100, 100);
  EXPECT_FALSE(bytes.Put(u"k1", UaAckTarget{u"01", std::u16string(20, u'c')}));
  // (2 + 2 + 20) characters at two bytes each are 48, so two entries take 96 of the 100 bytes and
  // a third pushes out k1.
  EXPECT_EQ(bytes.Bytes(), 48u);
  EXPECT_FALSE(bytes.Put(u"k2", UaAckTarget{u"02", std::u16string(20, u'c')}));
  EXPECT_TRUE(bytes.Put(u"k3", UaAckTarget{u"03", std::u16string(20, u'c')}));
  EXPECT_EQ(bytes.Find(u"k1"), std::nullopt);
  EXPECT_EQ(bytes.Size(), 2u);
  EXPECT_EQ(bytes.Bytes(), 96u);
  // Leaves 48 bytes, just under the 50 that are half the bound, which is enough to end the burst.
  bytes.Erase(u"k2");
  EXPECT_EQ(bytes.TakeEndedBurst(), 1u) << "below half the byte bound again";
}

// Statuses and alarms of the library's threads against reloads of the task thread.
class UaClientStatusEventsConcurrency : public UaClientStatusEventsTest {};

TEST_F(UaClientStatusEventsConcurrency, StatusesAndAlarmsMeetReloadsAndAcknowledgements) {
  Sheet(1, StatusSheet());
  RecordingUaTask& task = Start();
  task.handleMessages = true;
  task.sendAcknowledgements = true;
  // Taken once before the thread starts and used through all reloads and after them, so the
  // callback object has to outlive each reload.
  UaConnectionCallback* callback = uaLibrary_.Live().front()->Callback();
  constexpr int kRounds = 300;
  std::thread library([&] {
    TestStatus bad(static_cast<std::int32_t>(0x808A0000), u"BadNotConnected", true);
    TestStatus good(0, u"Good", false);
    TestEvent alarm;
    for (int i = 0; i < kRounds; ++i) {
      // The kind changes with i % 3 and the status with i % 2, so six rounds cover all pairs of
      // kind and good or bad.
      callback->OnConnectionStatus(0, i % 3, i % 2 == 0 ? static_cast<UaStatus*>(&bad) : &good);
      alarm.eventId = Utf8ToUtf16(std::to_string(i));
      // A condition of its own for each round makes 300 different identifiers, so the map grows
      // while the task thread searches it.
      alarm.condition = alarm.eventId;
      callback->OnEvent(0, &alarm);
    }
  });
  for (int i = 0; i < 30; ++i) {
    task.TaskProc(-1, UM_UA_RELOAD, 0, 0);
    // The alarm with this number may or may not have been reported yet, so the acknowledgement may
    // be sent or dropped and its outcome is not checked.
    ALEnqueueOpcAlarmAck(u"Plant-" + Utf8ToUtf16(std::to_string(i)), u"");
    task.TaskMain();
  }
  // The thread uses locals of this test by reference, and the checks below need a state that
  // nothing changes any more.
  library.join();
  TestStatus last(5, u"Last", false);
  // One status after the last reload: its code and text can reach the tags only if group 0 has its
  // record again.
  callback->OnConnectionStatus(0, 0, &last);
  EXPECT_EQ(CVReadInt(Key(u"Code0")), 5);
  EXPECT_EQ(Text(u"Text0"), u"Last");
  EXPECT_LE(task.AckKeyCount(), static_cast<std::size_t>(kRounds));
}

}  // namespace
}  // namespace zorvik::opcua
