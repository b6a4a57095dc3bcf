// The OPC UA client task with redundancy groups from their files: the connection sets of the
// member groups, what a switch does, and a silent active server under the watchdog.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "opc/ua/ua_client_task_test_fixture.h"
#include "platform/corelib/corelib_process.h"
#include "platform/win/clock.h"
#include "platform/win/thread.h"
#include "platform/win/window.h"
#include "testing/sleep_skipping_clock.h"

namespace zorvik::opcua {
namespace {

using Calls = std::vector<std::string>;

// The status code lies above the largest std::int32_t, so the cast makes it negative, the signed
// form that OnServerStatus is given.
constexpr auto kBadNotConnected = static_cast<std::int32_t>(0x808A0000);
constexpr std::u16string_view kAlarmWindowClass = u"ZorvikUaRedundancyAlarmClass";

// Runs the client task against the recording library of the base class. The tests report
// connection states and values themselves, through OnServerStatus and OnDataChange, and call
// CheckRedundancyGroups by hand, so that each step happens at a known point.
class UaClientRedundancyTest : public UaClientTaskTest {
 protected:
  std::string TagList() const override {
    return std::string(kUaTestTags) + "Station String\r\nCodeA Integer\r\nTextA String\r\n";
  }
  // The name becomes the group's name, which a worksheet gives after the slash of its connection:
  // Red.UaGroup serves both x/Red and y/Red. The tests write the file before Start.
  void GroupFile(const std::string& name, const std::string& text) const {
    WriteFileText(configFolder() / (name + ".UaGroup"), text);
  }
  // With "1" for readAfterConnect, a switch of the redundancy group also makes the worksheet
  // reload; the default "0" leaves that out.
  static UaSheetSpec MemberSheet(const std::string& connection, const std::string& readAfterConnect = "0") {
    UaSheetSpec sheet;
    sheet.fields = {{1, connection}, {4, "100"}, {7, "1"}, {15, "1"}, {24, readAfterConnect}};
    return sheet;
  }
  static std::string Text(std::u16string_view tag) {
    char16_t text[256] = {};
    CVReadString(Key(tag), text, 255);
    return Utf16ToUtf8(text);
  }
  // "SetSubscription group flag" of each call, in order.
  Calls Subscriptions() const {
    Calls made;
    // The group digit stands at index 16 and the flag at 18, so the search from 18 finds the blank
    // after the flag and "SetSubscription 0 1 ..." is cut to "SetSubscription 0 1". This holds for
    // group numbers of one digit only; a second digit would move the flag out of the result.
    for (const std::string& call : GroupCalls())
      if (call.rfind("SetSubscription", 0) == 0) made.push_back(call.substr(0, call.find(' ', 18)));
    return made;
  }
  // The cast is unchecked, so the connection must be one that the test library made. A null
  // pointer, as for a set without a current connection, gives "none".
  static std::string NameOf(const UaConnection* connection) {
    return connection == nullptr ? "none"
                                 : Utf16ToUtf8(static_cast<const testing::TestUaConnection*>(connection)->Name());
  }
};

TEST_F(UaClientRedundancyTest, ASetHoldsTheLoadedEntriesAndOnlyTheActiveOnePublishes) {
  struct Case {
    const char* what;
    std::string servers;
    Calls connections;
    std::string current;
    Calls subscriptions;
    bool reads;
  };
  // In the second case the active entry is Gone. The set then holds only B, but B does not take
  // over as current: it gets flag 0, and a read of the group reaches no connection.
  const Case cases[] = {
      {"every connection loads", "A\r\nB\r\nC\r\n", {"A", "B", "C"}, "A",
       {"SetSubscription 0 1", "SetSubscription 0 0", "SetSubscription 0 0"}, true},
      {"the active entry's connection does not load", "Gone\r\nB\r\n", {"B"}, "none", {"SetSubscription 0 0"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Set before Start, since the connections are loaded while the task starts.
    uaLibrary_.unloadable = {u"Gone"};
    GroupFile("Red", "0\r\n" + c.servers);
    Sheet(1, MemberSheet("x/Red"));
    RecordingUaTask& task = Start();
    EXPECT_EQ(Subscriptions(), c.subscriptions);
    const UaConnectionSet* set = task.GetConnectionByName(u"x/Red");
    ASSERT_NE(set, nullptr);
    Calls names;
    for (const UaConnection* connection : set->connections) names.push_back(NameOf(connection));
    EXPECT_EQ(names, c.connections);
    EXPECT_EQ(NameOf(set->current), c.current);
    EXPECT_EQ(set->selectedGroup, task.FindRedundancyGroup(u"Red"));
    // Drops the calls of the start, so that the count below covers this one read.
    uaLibrary_.ClearCalls();
    task.PerformReadGroup(0, 0);
    EXPECT_EQ(uaLibrary_.CountOf("ReadGroup 0 64 500 0"), c.reads ? 1u : 0u);
    EXPECT_EQ(task.m_mapRedundancyMembers, (std::map<std::u16string, std::vector<int>>{{u"Red", {0}}}));
    Stop();
    // The calls of this case, those of Stop included, must not show up in the next case's
    // subscriptions.
    uaLibrary_.ClearCalls();
  }
}

TEST_F(UaClientRedundancyTest, BadGroupsAndLinesLeaveTheOtherGroupsRunning) {
  // Unknown tags in a server line, a connection that does not load, a group that is not there.
  GroupFile("Bad", "0\r\nGone;NoCode;NoText;NoCondition\r\n");
  // NoStation is not in the tag list either, yet this group has to switch all the same. The first
  // number matches the count of setting lines before the servers: here four, one of them empty,
  // then A and B.
  GroupFile("Red", "4\r\n\r\n0\r\n5\r\nNoStation\r\nA\r\nB\r\n");
  uaLibrary_.unloadable = {u"Gone"};
  Sheet(1, MemberSheet("x/Red"));
  Sheet(2, MemberSheet("x/Bad"));
  Sheet(3, MemberSheet("x/Missing"));
  RecordingUaTask& task = Start();
  task.checkRedundancy = true;
  // The log counts worksheets from 1, as Sheet does, while the library calls and the member map
  // count groups from 0.
  EXPECT_TRUE(LogHas("Group 3: the redundancy group 'Missing' of its connection 'x/Missing' is not defined")) << RunLog();
  UaRedundancyGroup* red = task.FindRedundancyGroup(u"Red");
  ASSERT_NE(red, nullptr);
  red->OnServerStatus(u"B", true, 0, u"Connected");
  task.CheckRedundancyGroups();
  EXPECT_EQ(red->ActiveConnectionName(), u"B");
  // The only entry stays the active one by name, even though its connection never loaded.
  EXPECT_EQ(task.FindRedundancyGroup(u"Bad")->ActiveConnectionName(), u"Gone");
  EXPECT_EQ(task.FindRedundancyGroup(u"Missing"), nullptr);
}

// The alarm module's window: what it was sent and what the active-station tag showed then.
struct AlarmModule {
  // The window's callback captures this object, so it must stay where it was built. The class is
  // registered once for the process and found again by a later instance.
  AlarmModule() {
    if (!WindowClass::IsRegistered(kAlarmWindowClass)) WindowClass::Register(kAlarmWindowClass);
    window = Window::Create(kAlarmWindowClass, u"Alarm",
                            [this](Window&, std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam) {
                              // Messages below WM_USER are the window's ordinary ones and would
                              // only clutter the record.
                              if (message >= WM_USER) {
                                char16_t text[64] = {};
                                TagAddressKey station;
                                if (DBGetVar(station, u"Station") != 0) CVReadString(station, text, 63);
                                // The station is read while the message is handled, which catches
                                // a value that lasts only that long: "*B" during the announcement,
                                // "B" once the check is over.
                                received.push_back(std::to_string(message) + " " + std::to_string(wParam) + " " +
                                                   std::to_string(lParam) + " " + Utf16ToUtf8(text));
                              }
                              return std::intptr_t{0};
                            });
    registered = window != nullptr && CVExeInit(u"ALARM", window->Handle(), CurrentThreadId(), 2) == 1;
  }
  ~AlarmModule() {
    // Signs off first, so that no handle of a destroyed window stays registered.
    if (registered) CVExeEnd(u"ALARM");
    if (window) window->Destroy();
  }
  std::shared_ptr<Window> window;
  bool registered = false;
  Calls received;
};

TEST_F(UaClientRedundancyTest, ASwitchIsAnnouncedAndReappliesTheMembersSubscriptions) {
  GroupFile("Red", "4\r\n\r\n0\r\n5\r\nStation\r\nA\r\nB\r\n");
  Sheet(1, MemberSheet("x/Red", "1"));
  Sheet(2, MemberSheet("y/Red"));
  AlarmModule alarm;
  ASSERT_TRUE(alarm.registered);
  RecordingUaTask& task = Start();
  task.checkRedundancy = true;
  task.handleMessages = true;
  UaRedundancyGroup& red = *task.FindRedundancyGroup(u"Red");
  EXPECT_EQ(Text(u"Station"), "A");
  red.OnServerStatus(u"A", false, kBadNotConnected, u"BadNotConnected");
  red.OnServerStatus(u"B", true, 0, u"Connected");
  EXPECT_EQ(Text(u"Station"), "B") << "the starting active entry gives way to a normal one";
  // Clears what the start and the two status reports left behind; what follows then belongs to the
  // check alone.
  TakeMessages();
  uaLibrary_.ClearCalls();

  task.CheckRedundancyGroups();
  EXPECT_EQ(alarm.received, Calls{"1999 0 0 *B"});
  EXPECT_EQ(Text(u"Station"), "B");
  EXPECT_EQ(red.ActiveChanged, 0);
  EXPECT_TRUE(LogHas("OPC UA Client: Redundancy group Red, switching from connection A to connection B")) << RunLog();
  EXPECT_TRUE(LogHas("OPC UA Client: Redundancy group Red, switched from connection A to connection B")) << RunLog();
  // Both member groups are gone through, and in each the connections in the order of the set: A
  // gets 0, B gets 1.
  EXPECT_EQ(Subscriptions(), (Calls{"SetSubscription 0 0", "SetSubscription 0 1", "SetSubscription 1 0",
                                    "SetSubscription 1 1"}));
  // Group 1 reads after connecting: its worksheet reloads. The task's own station writes ask
  // for no switch.
  std::vector<std::intptr_t> reloads;
  for (const TaskMessage& message : TakeMessages()) {
    if (message.messageId == UM_UA_RELOAD) reloads.push_back(message.lParam);
    if (message.messageId != UM_UA_ACTIVE_STATION_CHANGED) continue;
    EXPECT_EQ(message.sourceTask, task.GetTaskId());
    // Stands in for the task's message loop. The source is the task itself, which is what keeps
    // SwitchRequested at 0 below.
    task.TaskProc(message.sourceTask, message.messageId, message.wParam, message.lParam);
  }
  EXPECT_EQ(reloads, std::vector<std::intptr_t>{0});
  EXPECT_EQ(red.SwitchRequested, 0);

  // Another task asks for A once it is normal; the next check switches.
  red.OnServerStatus(u"A", true, 0, u"Connected");
  CVWriteString(Key(u"Station"), u"A", -1);
  for (const TaskMessage& message : TakeMessages())
    task.TaskProc(message.sourceTask, message.messageId, message.wParam, message.lParam);
  // The message only notes the request; the switch itself waits for CheckRedundancyGroups.
  EXPECT_EQ(red.SwitchRequested, 1);
  EXPECT_TRUE(LogHas("Redundancy group Red, active station changed by another Vantor task")) << RunLog();
  task.CheckRedundancyGroups();
  EXPECT_EQ(red.ActiveConnectionName(), u"A");
  EXPECT_EQ(alarm.received, (Calls{"1999 0 0 *B", "1999 0 0 *A"}));
  EXPECT_EQ(Text(u"Station"), "A");
}

TEST_F(UaClientRedundancyTest, ASilentActiveServerStaysFailedWhileItsGroupsAreMarkedBad) {
  // The task's short sleeps pass at once; the test moves time on.
  test::SleepSkippingClock clock(1000);
  // In place before Start, so that the task and its watchdog take their times from the test's
  // clock.
  ScopedClock scoped(clock);
  GroupFile("Red", "7\r\n\r\n0\r\n5\r\nStation\r\n1\r\n2\r\n\r\nA;CodeA;TextA\r\n");
  UaSheetSpec sheet = MemberSheet("x/Red");
  sheet.rows = {{"Value1", "ns=2;s=V1", "0", "0", "0", ""}};
  Sheet(1, sheet);
  RecordingUaTask& task = Start();
  task.checkRedundancy = true;
  UaRedundancyGroup& red = *task.FindRedundancyGroup(u"Red");
  ASSERT_EQ(red.WatchdogEnabled, 1);
  red.OnServerStatus(u"A", true, 0, u"Connected");
  UaDataValue value;
  value.value.vt = VT_I4;
  value.value.lVal = 5;
  value.quality = kQualityGood;
  // This value is the last sign of life: the clock then moves 5001 ms on without another, and the
  // check fails the entry.
  task.OnDataChange(0, 0, &value, 0);
  clock.Advance(5001);
  task.CheckRedundancyGroups();
  EXPECT_EQ(red.EntryState(0), UaServerEntry::kWatchdogFailed);
  for (int check = 0; check < 3; ++check) {
    SCOPED_TRACE(check);
    // Makes the item good again in each round, so a quality of 0 afterwards can only come from
    // that round's check and not from an earlier one.
    CVWriteIntEx(Key(u"Value1"), 5, kQualityGood, FileTime{}, -1);
    clock.Advance(1000);
    task.CheckRedundancyGroups();
    EXPECT_EQ(Quality(u"Value1"), 0);
    EXPECT_EQ(CVReadInt(Key(u"Value1")), 5);
    EXPECT_EQ(red.EntryState(0), UaServerEntry::kWatchdogFailed);
    EXPECT_EQ(CVReadInt(Key(u"CodeA")), -2);
  }
  // The server delivers again.
  task.OnDataChange(0, 0, &value, 0);
  // The new value alone clears the failure; no check runs in between.
  EXPECT_EQ(red.EntryState(0), UaServerEntry::kNormal);
  EXPECT_EQ(CVReadInt(Key(u"CodeA")), 1);
  EXPECT_EQ(Text(u"TextA"), "Watchdog fail has been reset");
  EXPECT_EQ(Quality(u"Value1"), kQualityGood);
}

}  // namespace
}  // namespace zorvik::opcua
