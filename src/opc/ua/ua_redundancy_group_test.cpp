// Redundancy groups on their own: the group files, the entry states with their status tags,
// and the switching rules and watchdog on a clock moved by hand.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "opc/ua/ua_client_task_test_fixture.h"
#include "opc/ua/ua_redundancy_group.h"
#include "platform/win/clock.h"

namespace zorvik::opcua {
namespace {

namespace fs = std::filesystem;

class UaRedundancyGroupTest : public UaClientTaskTest {
 protected:
  // Adds the tags that the group tests write and read to the shared list. "NoSuchTag" is left out
  // on purpose, as one test needs a name without a tag.
  std::string TagList() const override {
    return std::string(kUaTestTags) +
           "Station String\r\nCodeA Integer\r\nTextA String\r\nBlock Integer\r\nWatch Real\r\nRetry Real\r\n";
  }

  // The buffer starts as zeros and at most 255 characters are asked for, so the last element
  // remains the terminator.
  static std::string Text(std::u16string_view tag) {
    char16_t text[256] = {};
    CVReadString(Key(tag), text, 255);
    return Utf16ToUtf8(text);
  }

  // A group of the entries `names`, the first active, each normal unless `states` says.
  static void Fill(UaRedundancyGroup& group, const std::vector<std::u16string>& names,
                   const std::vector<std::int32_t>& states = {}) {
    std::vector<UaServerEntry> entries;
    for (const std::u16string& name : names) entries.emplace_back(name);
    group.SetEntries(std::move(entries));
    // States are set directly on the stored entries, not through OnServerStatus, so preparing a
    // group writes no status or message tag. A list of states shorter than the names leaves the
    // remaining entries normal.
    for (std::size_t i = 0; i < group.Entries.size(); ++i)
      group.Entries[i].State = i < states.size() ? states[i] : UaServerEntry::kNormal;
    group.Name = u"Red";
    group.ActiveStationTag = u"Station";
  }

  // Declared before scoped_, so it is built first and destroyed last, and outlives the object that
  // installs it. Time moves when a test calls Advance.
  ManualClock clock_{1000};
  ScopedClock scoped_{clock_};
};

// One line per group: its settings, then each entry's fields between brackets.
std::string Describe(const UaRedundancyGroup& group) {
  // The number beside each text is the parsed constant. For a tag name it stays 0, as the case
  // with "Watch" shows, so the text is what tells the two apart.
  std::string text = Utf16ToUtf8(group.Name) + ": retry " + std::to_string(group.RetryPrimaryEnabled) + " '" +
                     Utf16ToUtf8(group.RetryPrimaryText) + "'=" + std::to_string(group.RetryPrimaryValue.number) +
                     " station '" + Utf16ToUtf8(group.ActiveStationTag) + "' watchdog " +
                     std::to_string(group.WatchdogEnabled) + " '" + Utf16ToUtf8(group.WatchdogText) +
                     "'=" + std::to_string(group.WatchdogValue.number);
  for (const UaServerEntry& entry : group.Entries)
    text += " [" + Utf16ToUtf8(entry.ConnectionName) + "|" + Utf16ToUtf8(entry.StatusTag) + "|" +
            Utf16ToUtf8(entry.MessageTag) + "|" + Utf16ToUtf8(entry.ConditionText) + "]";
  return text;
}

TEST_F(UaRedundancyGroupTest, GroupFilesGiveTheirSettingsAndServerLines) {
  const fs::path folder = configFolder() / "groups";
  struct Case {
    const char* what;
    std::map<std::string, std::string> files;
    std::vector<std::string> groups;
  };
  const Case cases[] = {
      {"no settings lines: the second line is a server",
       {{"Red.UaGroup", "0\r\nPlantA;CodeA;TextA;Block\r\nPlantB\r\n"}},
       {"Red: retry 0 '5'=5.000000 station '' watchdog 0 '60'=60.000000 [PlantA|CodeA|TextA|Block] [PlantB|||]"}},
      {"settings that N does not reach keep their defaults",
       {{"Red.UaGroup", "3\r\nunused\r\n0\r\n2.5\r\nPlantA\r\n"}},
       {"Red: retry 0 '2.5'=2.500000 station '' watchdog 0 '60'=60.000000 [PlantA|||]"}},
      {"every setting; texts other than 0 switch on, the empty one too",
       {{"Red.UaGroup", "7\r\nunused\r\n\r\n0.5\r\n  Station \t\r\nyes\r\nWatch\r\nread, not used\r\nPlantA\r\n"}},
       {"Red: retry 1 '0.5'=0.500000 station 'Station' watchdog 1 'Watch'=0.000000 [PlantA|||]"}},
      {"a quoted field keeps its ';', unquoted ones their inner spaces; extra fields go",
       {{"Red.UaGroup", "0\r\n  \"Plant;A\";Code A ; TextA;1;extra  \r\n"}},
       {"Red: retry 0 '5'=5.000000 station '' watchdog 0 '60'=60.000000 [Plant;A|Code A | TextA|1]"}},
      {"empty lines are skipped",
       {{"Red.UaGroup", "0\r\n\r\nPlantA\r\n \t \r\n\r\nPlantB\r\n"}},
       {"Red: retry 0 '5'=5.000000 station '' watchdog 0 '60'=60.000000 [PlantA|||] [PlantB|||]"}},
      {"one group per file, by name; other files are not groups",
       {{"B.UaGroup", "0\r\nPlantB\r\n"}, {"A.UaGroup", "0\r\nPlantA\r\n"}, {"C.txt", "0\r\nPlantC\r\n"}},
       {"A: retry 0 '5'=5.000000 station '' watchdog 0 '60'=60.000000 [PlantA|||]",
        "B: retry 0 '5'=5.000000 station '' watchdog 0 '60'=60.000000 [PlantB|||]"}},
      {"an empty file is a group without servers", {{"Red.UaGroup", ""}},
       {"Red: retry 0 '5'=5.000000 station '' watchdog 0 '60'=60.000000"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Files of the previous case would otherwise load as further groups.
    fs::remove_all(folder);
    fs::create_directories(folder);
    for (const auto& [name, text] : c.files) WriteFileText(folder / name, text);
    std::map<std::u16string, UaRedundancyGroup> groups;
    UaRedundancyGroup::ReadRedundancyGroupFiles(groups, Utf8ToUtf16(folder.string() + "/"), u".UaGroup", 7);
    std::vector<std::string> described;
    // The map is ordered by name, so the expected texts are in name order whatever order the
    // folder search gives.
    for (const auto& [name, group] : groups) {
      // The key and the name inside the group must agree after the loaded group has been moved
      // into the map.
      EXPECT_EQ(name, group.Name);
      EXPECT_EQ(group.TaskId, 7);
      described.push_back(Describe(group));
    }
    EXPECT_EQ(described, c.groups);
  }
}

TEST_F(UaRedundancyGroupTest, MissingFoldersAndFilesThatDoNotOpenGiveNoGroupAndTheOthersLoad) {
  std::map<std::u16string, UaRedundancyGroup> groups;
  UaRedundancyGroup::ReadRedundancyGroupFiles(groups, Utf8ToUtf16((configFolder() / "none").string() + "/"),
                                              u".UaGroup", 7);
  EXPECT_TRUE(groups.empty());

  const fs::path folder = configFolder() / "groups";
  // A folder whose name matches the pattern must be passed over, not opened as a file.
  fs::create_directories(folder / "Folder.UaGroup");
  // The link points to a path that does not exist, so there is nothing to open; loading must go on
  // to "Red.UaGroup" all the same.
  fs::create_symlink(folder / "gone", folder / "Gone.UaGroup");
  WriteFileText(folder / "Red.UaGroup", "0\r\nPlantA\r\n");
  UaRedundancyGroup::ReadRedundancyGroupFiles(groups, Utf8ToUtf16(folder.string() + "/"), u".UaGroup", 7);
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups.begin()->first, u"Red");

  // Loaded again, a group keeps where it stands; an index its new entries do not reach goes.
  groups.begin()->second.ActiveIndex = 0;
  // The file has one server, so index 3 is out of range after the reload. The pending request must
  // go with it, or the next check would use an entry that does not exist.
  groups.begin()->second.RequestedIndex = 3;
  groups.begin()->second.SwitchRequested = 1;
  UaRedundancyGroup::ReadRedundancyGroupFiles(groups, Utf8ToUtf16(folder.string() + "/"), u".UaGroup", 7);
  EXPECT_EQ(groups.begin()->second.RequestedIndex, 0);
  EXPECT_EQ(groups.begin()->second.SwitchRequested, 0);
}

TEST_F(UaRedundancyGroupTest, EntryStatesFollowReportsWithTheirStatusCodesAndTexts) {
  UaRedundancyGroup group;
  Fill(group, {u"A", u"B"});
  group.Entries[0].StatusTag = u"CodeA";
  group.Entries[0].MessageTag = u"TextA";
  group.Entries[1].StatusTag = u"NoSuchTag";
  using E = UaServerEntry;
  // The cast is needed because the literal does not fit a signed 32-bit number and becomes
  // negative. It is neither 0 nor 1, so it takes the path of the other codes.
  constexpr auto kBad = static_cast<std::int32_t>(0x808A0000);
  struct Case {
    const char* what;
    std::int32_t from;
    bool ok;
    std::int32_t code;
    std::int32_t to;
  };
  // Codes 0 and 1 set the state whatever it was before, while another code moves an entry just
  // between normal and failed. Starting and watchdog failed are therefore held against such
  // reports, although the tags still show them.
  const Case cases[] = {
      {"code 1 ok from any state", E::kWatchdogFailed, true, 1, E::kNormal},
      {"code 1 failed from any state", E::kStarting, false, 1, E::kFailed},
      {"Good is the connection library's connected", E::kStarting, true, 0, E::kNormal},
      {"another code from normal", E::kNormal, false, kBad, E::kFailed},
      {"another code from failed", E::kFailed, true, 7, E::kNormal},
      {"another code leaves watchdog failed", E::kWatchdogFailed, false, kBad, E::kWatchdogFailed},
      {"another code leaves starting", E::kStarting, false, kBad, E::kStarting},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Set for each row, so no row depends on the result of the one before.
    group.Entries[0].State = c.from;
    group.OnServerStatus(u"A", c.ok, c.code, u"reported");
    EXPECT_EQ(group.EntryState(0), c.to);
    // A successful code 0 is shown as 1, the same number as a normal connection reported with code
    // 1. Other codes reach the tag unchanged, so 7 reads back as 7.
    EXPECT_EQ(CVReadInt(Key(u"CodeA")), c.ok && c.code == 0 ? 1 : c.code);
    EXPECT_EQ(Text(u"TextA"), "reported");
  }
  // Connection names are compared exactly: "a" finds no entry, and the text of the last report to
  // "A" stays in the tag.
  group.OnServerStatus(u"a", true, 1, u"letter case counts");
  EXPECT_EQ(Text(u"TextA"), "reported");
  group.OnServerStatus(u"B", true, 1, u"a status tag that names no tag is left");
  EXPECT_EQ(group.EntryState(1), E::kNormal);

  group.Entries[0].State = E::kStarting;
  // The tags leave the last report behind: the code becomes -1 and the text says that the server
  // is starting.
  group.MarkStarting(u"A");
  EXPECT_EQ(group.EntryState(0), E::kStarting);
  EXPECT_EQ(CVReadInt(Key(u"CodeA")), -1);
  EXPECT_EQ(Text(u"TextA"), "Starting the server");

  // The watchdog: 0 -> 2 without data, 2 -> 0 with data.
  group.WatchdogEnabled = 1;
  group.Entries[0].State = E::kNormal;
  // With B failed there is nowhere to switch to, so the check below can return false and still
  // show the watchdog's effect on A.
  group.Entries[1].State = E::kFailed;
  group.FeedWatchdog();
  EXPECT_EQ(Text(u"TextA"), "The connection to the server is established and is working in normal mode");
  // The default time is 60 s, which is 60000 ms; one more millisecond is the first moment past it.
  clock_.Advance(60001);
  // The check also runs the watchdog, so the state and both tags change even though no switch
  // follows.
  EXPECT_FALSE(group.CheckSwitch());
  EXPECT_EQ(group.EntryState(0), E::kWatchdogFailed);
  EXPECT_EQ(CVReadInt(Key(u"CodeA")), -2);
  EXPECT_EQ(Text(u"TextA"),
            "Watchdog failed: The OPC Server stopped reporting changes from the field device (e.g.: PLC)");
  // Data arriving again is enough to clear the failure; no server report is needed.
  group.FeedWatchdog();
  EXPECT_EQ(group.EntryState(0), E::kNormal);
  EXPECT_EQ(CVReadInt(Key(u"CodeA")), 1);
  EXPECT_EQ(Text(u"TextA"), "Watchdog fail has been reset");

  // A standby in watchdog failure is normal again at any switch; the new active is normal.
  group.Entries[0].State = E::kWatchdogFailed;
  group.Entries[1].State = E::kNormal;
  group.ActiveIndex = 1;
  // A is in watchdog failure, so the request is refused and leaves its state alone.
  group.RequestSwitchByName(u"A");
  EXPECT_EQ(group.EntryState(0), E::kWatchdogFailed) << "a request for an entry that is not normal";
  // Now the active B has failed and A is normal, so the ordinary rule makes the switch without a
  // request.
  group.Entries[1].State = E::kFailed;
  group.Entries[0].State = E::kNormal;
  EXPECT_TRUE(group.CheckSwitch());
  EXPECT_EQ(group.ActiveIndex, 0);
  EXPECT_EQ(Text(u"TextA"), "The connection to the server is established and is working in normal mode");
}

TEST_F(UaRedundancyGroupTest, TheWatchdogFiresAfterItsTimeAndNeverInLessThanFiveSeconds) {
  struct Case {
    const char* what;
    std::u16string time;
    std::uint32_t quiet;   // still normal after this many ms
    std::uint32_t fails;   // failed after this many ms (0: never)
  };
  // Each pair brackets the limit by one millisecond. A time of 2 s is raised to 5 s, so 5000 ms
  // pass and 5001 ms fail, while zero and negative times are not raised but turn the watchdog off.
  const Case cases[] = {
      {"2 s becomes 5 s", u"2", 5000, 5001},
      {"10 s", u"10", 10000, 10001},
      {"from a tag", u"Watch", 7000, 7001},
      {"0 is off", u"0", 1000000, 0},
      {"negative is off", u"-3", 1000000, 0},
  };
  // The tag gets its value before the group is made, so the "Watch" row runs with 7 s, that is
  // 7000 ms.
  CVWriteDouble(Key(u"Watch"), 7, -1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UaRedundancyGroup group;
    Fill(group, {u"A"});
    group.WatchdogEnabled = 1;
    CVGetVarCte(group.WatchdogValue, c.time);
    // Starts the quiet time at the current clock. The clock runs on from case to case and is not
    // reset, so the time must be measured from here.
    group.FeedWatchdog();
    clock_.Advance(c.quiet);
    group.CheckSwitch();
    EXPECT_EQ(group.EntryState(0), UaServerEntry::kNormal);
    // Rows with the watchdog off are finished, as no failure is expected from them.
    if (c.fails == 0) continue;
    // Advances just the remainder, for example 5001 - 5000 = 1 ms, because the quiet time has
    // already passed.
    clock_.Advance(c.fails - c.quiet);
    group.CheckSwitch();
    EXPECT_EQ(group.EntryState(0), UaServerEntry::kWatchdogFailed);
  }
  // WatchdogEnabled keeps its default of 0 here, so even 1000 s without data must change nothing.
  UaRedundancyGroup off;
  Fill(off, {u"A"});
  clock_.Advance(1000000);
  off.CheckSwitch();
  EXPECT_EQ(off.EntryState(0), UaServerEntry::kNormal) << "the watchdog switched off";
}

TEST_F(UaRedundancyGroupTest, ANormalSecondaryIsLeftForThePrimaryAfterTheRetryTimeAndOneMinuteAtLeast) {
  UaRedundancyGroup group;
  // The failed primary makes the first check move to S, and the retry time is then counted from
  // that switch.
  Fill(group, {u"P", u"S"}, {UaServerEntry::kFailed, UaServerEntry::kNormal});
  group.RetryPrimaryEnabled = 1;
  // The retry time is in minutes: 0.5 would be 30000 ms, but the minimum of one minute raises it
  // to 60000 ms.
  CVGetVarCte(group.RetryPrimaryValue, u"0.5");
  EXPECT_TRUE(group.CheckSwitch());
  EXPECT_EQ(group.ActiveIndex, 1);
  group.Entries[0].State = UaServerEntry::kNormal;
  // Exactly at the limit the group still stays on S; it goes back one millisecond later.
  clock_.Advance(60000);
  EXPECT_FALSE(group.CheckSwitch()) << "half a minute is a minute";
  clock_.Advance(1);
  EXPECT_TRUE(group.CheckSwitch());
  EXPECT_EQ(group.ActiveIndex, 0);

  // A blocked primary is not gone back to; with retry off a normal secondary stays.
  CVWriteInt(Key(u"Block"), 1, -1);
  group.SetEntries({UaServerEntry(u"P"), UaServerEntry(u"S")});
  // The condition reads the tag "Block", and its value of 1 makes P ineligible although its state
  // is normal.
  CVGetVarCte(group.Entries[0].Condition, u"Block");
  group.Entries[0].State = group.Entries[1].State = UaServerEntry::kNormal;
  group.ActiveIndex = 1;
  // Two minutes are well past the retry time, so the block alone keeps the group on S.
  clock_.Advance(120000);
  EXPECT_FALSE(group.CheckSwitch());
  group.RetryPrimaryEnabled = 0;
  // With the block lifted, P could be chosen again, so this time the switched-off retry is what
  // holds the group on S.
  CVWriteInt(Key(u"Block"), 0, -1);
  clock_.Advance(120000);
  EXPECT_FALSE(group.CheckSwitch());
  EXPECT_EQ(group.ActiveIndex, 1);
}

TEST_F(UaRedundancyGroupTest, AFailedActiveServerIsLeftCyclicallyOrForTheLowestEntryWithRetryPrimary) {
  using E = UaServerEntry;
  for (const bool retry : {false, true}) {
    SCOPED_TRACE(retry ? "retry primary on" : "retry primary off");
    UaRedundancyGroup group;
    // The active entry 2 has failed. The cyclic search goes on from there and finds 3, while with
    // retry on the lowest normal entry, 0, is taken. The two rules thus give different results
    // from the same states.
    Fill(group, {u"E0", u"E1", u"E2", u"E3"}, {E::kNormal, E::kFailed, E::kFailed, E::kNormal});
    group.ActiveIndex = 2;
    group.RetryPrimaryEnabled = retry ? 1 : 0;
    EXPECT_TRUE(group.CheckSwitch());
    EXPECT_EQ(group.ActiveIndex, retry ? 0 : 3);
    // A switch shows the new name with a leading "*", which stays until ShowActiveStation writes
    // the plain name.
    EXPECT_EQ(Text(u"Station"), retry ? "*E0" : "*E3");
    EXPECT_EQ(group.ActiveChanged, 1);
    group.ShowActiveStation();
    EXPECT_EQ(Text(u"Station"), retry ? "E0" : "E3");
  }
  UaRedundancyGroup none;
  // An entry that is starting does not count as normal, so it is no more a target than the failed
  // one.
  Fill(none, {u"E0", u"E1"}, {E::kFailed, E::kStarting});
  EXPECT_FALSE(none.CheckSwitch()) << "no entry is eligible";
}

TEST_F(UaRedundancyGroupTest, RequestsThroughTheActiveStationTag) {
  using E = UaServerEntry;
  UaRedundancyGroup group;
  // A is active, B can be requested, C has failed, and D is normal but gets blocked below, so each
  // reason for refusing a request has its own entry.
  Fill(group, {u"A", u"B", u"C", u"D"}, {E::kNormal, E::kNormal, E::kFailed, E::kNormal});
  CVGetVarCte(group.Entries[3].Condition, u"Block");
  CVWriteInt(Key(u"Block"), 1, -1);
  struct Case {
    const char* what;
    std::u16string name;
    bool requested;
    std::string station;
  };
  // B comes last because its request stays pending after the loop and is carried out by the check
  // that follows.
  const Case cases[] = {
      {"an unknown name sets the tag back", u"X", false, "A"},
      {"a failed entry sets the tag back", u"C", false, "A"},
      {"a blocked entry leaves the requested text", u"D", false, "D"},
      {"the active entry is no switch", u"A", false, "A"},
      {"a normal entry", u"B", true, "B"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Puts the requested name into the tag first, as an operator's entry would. The text left
    // afterwards then shows whether the call set it back to the active station.
    CVWriteString(Key(u"Station"), c.name, -1);
    EXPECT_EQ(group.RequestSwitchByName(c.name), c.requested);
    EXPECT_EQ(Text(u"Station"), c.station);
  }
  // An empty name is refused without dropping the pending request for B, which the next check
  // still carries out.
  EXPECT_FALSE(group.RequestSwitchByName(u""));
  // The request wins at the next check although the rule would keep the normal active entry.
  EXPECT_TRUE(group.CheckSwitch());
  EXPECT_EQ(group.ActiveIndex, 1);
  EXPECT_EQ(group.SwitchRequested, 0);
  // The request has been used up and B is normal, so nothing asks for another switch.
  EXPECT_FALSE(group.CheckSwitch());
}

}  // namespace
}  // namespace zorvik::opcua
