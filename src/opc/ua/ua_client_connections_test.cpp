// The OPC UA client task's connections by name: what a group's connection field makes, the
// set a lookup fills, a configuration that does not load, and the broadcasts over a set.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "opc/ua/ua_client_task_test_fixture.h"

namespace zorvik::opcua {
namespace {

using Calls = std::vector<std::string>;

// Restarts the task once per connection field and compares the library calls and the log. A slash
// separates a redundancy group only when something stands before it, so "/Plant" is an ordinary
// connection name while "Plant/" names a group with an empty name.
TEST_F(UaClientTaskTest, AConnectionFieldNamesAConnectionOrARedundancyGroup) {
  const std::string folder = Utf16ToUtf8(APGetAppConfigPath());
  const std::string settings = Utf16ToUtf8(APGetAppIniPath());
  struct Case {
    std::string field;
    std::string loaded;  // the LoadConfiguration call, "" for none
    bool added;
    std::string logLine;
  };
  const Case cases[] = {
      {"Plant", "LoadConfiguration " + folder + " Plant", true, ""},
      {"/Plant", "LoadConfiguration " + folder + " /Plant", true, ""},
      {".Plant", "LoadConfiguration " + settings + " .Plant", true, ""},
      {"Plant/Pair", "", false,
       "Error: OPC UA Client: Group 1: the redundancy group 'Pair' of its connection 'Plant/Pair' is not defined; the "
       "group is not set up"},
      {"Plant/", "", false, "Error: OPC UA Client: Group 1: the redundancy group '' of its connection 'Plant/'"},
      {"", "", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    UaSheetSpec sheet;
    sheet.fields[1] = c.field;
    Sheet(1, sheet);
    // Clearing before Start limits the checks below to the calls of this case's run.
    uaLibrary_.ClearCalls();
    Start();
    const Calls calls = GroupCalls();
    std::vector<std::string> loads;
    for (const std::string& call : calls)
      if (call.starts_with("LoadConfiguration")) loads.push_back(call);
    EXPECT_EQ(loads, c.loaded.empty() ? Calls{} : Calls{c.loaded});
    EXPECT_EQ(uaLibrary_.Called("AddGroup 0 1 0 [] 0 1000"), c.added) << ::testing::PrintToString(calls);
    // An empty logLine means that the log is not checked for this case, not that it must be empty.
    if (!c.logLine.empty()) {
      EXPECT_EQ(LogCount(c.logLine), 1u) << RunLog();
    }
    Stop();
  }
}

// Connection names are compared exactly, so "Plant" and "plant" each get a connection of their
// own.
TEST_F(UaClientTaskTest, NamesThatDifferInLetterCaseAreTwoConnections) {
  UaSheetSpec upper;
  Sheet(1, upper);
  UaSheetSpec lower;
  lower.fields[1] = "plant";
  Sheet(2, lower);
  // The third sheet has the same default field as the first and must reuse its connection: three
  // groups, two connections.
  UaSheetSpec again;
  Sheet(3, again);
  RecordingUaTask& task = Start();
  EXPECT_EQ(task.ConnectionCount(), 2u);
  EXPECT_EQ(uaLibrary_.CountOf("CreateUaConnection"), 2u);
  EXPECT_EQ(uaLibrary_.Live().size(), 2u);
  EXPECT_TRUE(uaLibrary_.Called("AddGroup 2 1 0 [] 0 1000"));
}

// GetConnectionByName hands out the address of one member set and refills it at each call, so a
// caller must finish with a result before the next lookup.
TEST_F(UaClientTaskTest, ALookupRefillsTheTasksOneSet) {
  Sheet(1, UaSheetSpec());
  RecordingUaTask& task = Start();
  struct Case {
    std::u16string field;
    bool found;
    std::size_t connections;
    bool current;
    std::u16string groupName;
  };
  // An undefined redundancy group still returns a set, but one with no connections, no current one
  // and no selected group. Only the empty field returns null here, so a non-null result does not
  // prove that there is a connection to call.
  const Case cases[] = {
      {u"Plant", true, 1, true, u""},       {u"Plant/Pair", true, 0, false, u"Pair"},
      {u"Plant/", true, 0, false, u""},     {u"/Pair", true, 1, true, u""},
      {u"", false, 0, false, u""},
  };
  const UaConnectionSet* first = nullptr;
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.field));
    const UaConnectionSet* set = task.GetConnectionByName(c.field);
    ASSERT_EQ(set != nullptr, c.found);
    if (set == nullptr) continue;
    if (first == nullptr) first = set;
    EXPECT_EQ(set, first) << "one set per task";
    EXPECT_EQ(set->connections.size(), c.connections);
    EXPECT_EQ(set->current != nullptr, c.current);
    if (c.current) {
      EXPECT_EQ(set->connections.front(), set->current);
    }
    EXPECT_EQ(set->redundancyGroupName, c.groupName);
    EXPECT_EQ(set->selectedGroup, nullptr);
  }
  // Start already made Plant, and the first lookup finds it in the map; the other creation belongs
  // to the "/Pair" lookup.
  EXPECT_EQ(uaLibrary_.CountOf("CreateUaConnection"), 2u) << "Plant once, /Pair once";
  // Group numbers count from 0 in the code and from 1 in the log, so index 4 is reported as group
  // 5.
  EXPECT_EQ(task.GetConnectionForGroup(4), nullptr);
  EXPECT_TRUE(LogHas("Error: OPC UA Client: Invalid write group: 5")) << RunLog();
}

// Follows one name through a failed load, a failed creation and a success, to show that a failure
// leaves nothing in the map that would block a later attempt.
TEST_F(UaClientTaskTest, AConfigurationThatDoesNotLoadIsTracedAndTriedAgainAtTheNextLookup) {
  const std::string failed = "Error: OPC UA Client: Error to load server config";
  uaLibrary_.loadResult = false;
  Sheet(1, UaSheetSpec());
  RecordingUaTask& task = Start();
  EXPECT_EQ(LogCount(failed), 1u);
  EXPECT_EQ(task.ConnectionCount(), 0u);
  EXPECT_TRUE(uaLibrary_.Called("DestroyUaConnection Plant"));
  EXPECT_TRUE(uaLibrary_.Live().empty());
  EXPECT_FALSE(uaLibrary_.Called("AddGroup 0 1 0 [] 0 1000")) << "the group stays without set-up";
  // The group object itself exists even though its connection could not be configured.
  ASSERT_NE(task.Group(0), nullptr);

  EXPECT_EQ(task.GetOrCreateConnection(u"Plant"), nullptr);
  // One creation came from Start and one from the lookup just made, each with its own trace.
  EXPECT_EQ(uaLibrary_.CountOf("CreateUaConnection"), 2u);
  EXPECT_EQ(LogCount(failed), 2u);

  // With creation failing, the lookup returns before it reaches the load and its trace, so the
  // count stays at 2.
  uaLibrary_.createFails = true;
  EXPECT_EQ(task.GetOrCreateConnection(u"Plant"), nullptr);
  EXPECT_EQ(LogCount(failed), 2u) << "a connection the library does not make is not traced";

  uaLibrary_.createFails = false;
  uaLibrary_.loadResult = true;
  UaConnection* made = task.GetOrCreateConnection(u"Plant");
  ASSERT_NE(made, nullptr);
  // Once loaded, the connection is found by name and the same pointer comes back without another
  // creation.
  EXPECT_EQ(task.GetOrCreateConnection(u"Plant"), made);
  EXPECT_EQ(task.ConnectionCount(), 1u);
  EXPECT_EQ(task.GetOrCreateConnection(u""), nullptr);
}

// A broadcast over a set calls each connection even after one has refused, and reports the
// combined result.
TEST_F(UaClientTaskTest, ABroadcastSucceedsOnlyWhenEveryConnectionDoes) {
  testing::TestUaConnection a(uaLibrary_);
  testing::TestUaConnection b(uaLibrary_);
  // The loads give the two connections the names by which the refusing set picks them out.
  a.LoadConfiguration(u"", u"A", nullptr);
  b.LoadConfiguration(u"", u"B", nullptr);
  struct Case {
    const char* what;
    std::vector<UaConnection*> connections;
    std::set<std::u16string> refusing;
    bool result;
    std::size_t calls;
  };
  // The empty set succeeds with no calls, although both names are listed as refusing: nothing in
  // it could fail.
  const Case cases[] = {
      {"both succeed", {&a, &b}, {}, true, 2},
      {"the first refuses, the second is still called", {&a, &b}, {u"A"}, false, 2},
      {"the last refuses", {&a, &b}, {u"B"}, false, 2},
      {"an empty set", {}, {u"A", u"B"}, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uaLibrary_.refusing = c.refusing;
    UaConnectionSet set;
    set.connections = c.connections;
    uaLibrary_.ClearCalls();
    EXPECT_EQ(set.AddGroup(3, 2, 1, u"n", 0, 1000), c.result);
    EXPECT_EQ(set.EnableGroup(3, 1), c.result);
    EXPECT_EQ(uaLibrary_.CountOf("AddGroup 3 2 1 [n] 0 1000"), c.calls);
    EXPECT_EQ(uaLibrary_.CountOf("EnableGroup 3 1"), c.calls);
  }

  uaLibrary_.refusing.clear();
  // With b as the current connection, a is sent 0 and b is sent 1 as the second argument, while
  // the intervals are the same for both.
  UaConnectionSet pair;
  pair.connections = {&a, &b};
  pair.current = &b;
  uaLibrary_.ClearCalls();
  EXPECT_TRUE(pair.SetSubscription(3, 1, 500, 250, 0));
  EXPECT_EQ(uaLibrary_.Calls(), (Calls{"SetSubscription 3 0 500 250 0", "SetSubscription 3 1 500 250 0"}))
      << "only the current connection publishes";
  // Without a current connection both are sent 0, so neither publishes, and the broadcast still
  // succeeds.
  pair.current = nullptr;
  uaLibrary_.ClearCalls();
  EXPECT_TRUE(pair.SetSubscription(3, 1, 500, 250, 0));
  EXPECT_EQ(uaLibrary_.Calls(), (Calls{"SetSubscription 3 0 500 250 0", "SetSubscription 3 0 500 250 0"}));
}

}  // namespace
}  // namespace zorvik::opcua
