// Rows of array and class tags expanded into items.
#include <gtest/gtest.h>

#include "opc/da/opc_client_test_fixture.h"
#include "platform/corelib/tag_list.h"

namespace zorvik {
namespace {

// Checks how worksheet rows become OPC items, by comparing the item table with a reduced form that
// holds item ID, element index, member number and source row. Start runs the set-up, which sizes
// the table with CountSheetItems and fills it through ExpandRow, so the tests also hold the
// row-first-item table against the items written. The ExpandTag setting, the tag list and tags
// used in item IDs must be in place before Start. A test that needs several set-ups ends each with
// Stop.
struct Made {
  std::u16string itemId;
  std::int16_t index;
  std::uint16_t member;
  int row;
  friend bool operator==(const Made&, const Made&) = default;
  friend std::ostream& operator<<(std::ostream& out, const Made& made) {
    return out << Utf16ToUtf8(made.itemId) << " [" << made.index << "] ." << made.member << " row " << made.row;
  }
};

class OpcClientExpansionTest : public OpcClientTaskTest {
 protected:
  // Rows are given as tag and item ID; the remaining cells up to five are filled with "0", so
  // on-screen-only is off.
  static OpcSheetSpec Rows(std::vector<std::vector<std::string>> rows) {
    OpcSheetSpec spec;
    spec.rows = std::move(rows);
    for (auto& row : spec.rows) row.resize(5, "0");
    return spec;
  }
  // ExpandRow carries the upper bits of the row's member field over into the item, so they are
  // masked off here to leave the plain member number.
  std::vector<Made> Items(int g = 0) const {
    std::vector<Made> made;
    for (const OpcClientItem& item : task_->GroupItems(g))
      made.push_back({item.itemId, item.tag.index, static_cast<std::uint16_t>(item.tag.member & kMemberMask), item.row});
    return made;
  }
  // After a set-up the count and the items written agree.
  void ExpectCountMatchesItems(const std::string& what) const {
    // The table has one entry per row and a closing one that equals the total: nine rows with 16
    // items give ten entries, the last being 16.
    const std::vector<std::int32_t>& first = task_->RowFirstItem(0);
    ASSERT_FALSE(first.empty()) << what;
    EXPECT_EQ(first.back(), task_->ItemCount(0)) << what;
    EXPECT_EQ(task_->GroupItems(0).size(), static_cast<std::size_t>(task_->ItemCount(0))) << what;
    // An empty item ID would be a slot that was counted but never filled.
    for (const OpcClientItem& item : task_->GroupItems(0)) EXPECT_FALSE(item.itemId.empty()) << what;
  }
  // Ends the task in the middle of a test so that Start can be called again. OnThreadEnd comes
  // before Finish, and the cleared flag records that it has been called.
  void Stop() {
    task_->OnThreadEnd();
    threadStarted_ = false;
    task_->Finish();
    task_.reset();
  }
};

// One row for each shape: single tag, array, written element 0, element 2, class, array of a
// class, one member with and without an array, and an ID without a dot.
TEST_F(OpcClientExpansionTest, RowsGiveTheirElementsAndMembersInOrder) {
  Setting(u"OPC", u"ExpandTag", u"1");
  Sheet(1, Rows({{"Level", "PLC.Level"},
                 {"Levels", "PLC.Level"},
                 {"Levels[0]", "PLC.Level"},
                 {"Levels[2]", "PLC.Lvl2"},
                 {"Pump", "PLC.Motor"},
                 {"Pumps", "PLC.M"},
                 {"Pumps.Speed", "PLC.M.Speed"},
                 {"Pump.Speed", "PLC.M.Speed"},
                 {"Level", "NoDot"}}));
  Start();
  // An array of size 2 has elements 0 to 2. The element is stored as a negative index, so "Levels"
  // gives 0, -1 and -2. "Levels[0]" has the same key as "Levels" and is told apart by its written
  // text alone.
  EXPECT_EQ(Items(), (std::vector<Made>{{u"PLC.Level", 0, 0, 0},
                                        {u"PLC.Level[0]", 0, 0, 1},
                                        {u"PLC.Level[1]", -1, 0, 1},
                                        {u"PLC.Level[2]", -2, 0, 1},
                                        {u"PLC.Level", 0, 0, 2},
                                        {u"PLC.Lvl2", -2, 0, 3},
                                        {u"PLC.Motor.Speed", 0, 1, 4},
                                        {u"PLC.Motor.Run", 0, 2, 4},
                                        {u"PLC.M[0].Speed", 0, 1, 5},
                                        {u"PLC.M[0].Run", 0, 2, 5},
                                        {u"PLC.M[1].Speed", -1, 1, 5},
                                        {u"PLC.M[1].Run", -1, 2, 5},
                                        {u"PLC.M[0].Speed", 0, 1, 6},
                                        {u"PLC.M[1].Speed", -1, 1, 6},
                                        {u"PLC.M.Speed", 0, 1, 7},
                                        {u"NoDot", 0, 0, 8}}));
  // Running totals of the items per row: 1, 3, 1, 1, 2, 4, 2, 1 and 1.
  EXPECT_EQ(task_->RowFirstItem(0), (std::vector<std::int32_t>{0, 1, 4, 5, 6, 8, 12, 14, 15, 16}));
  EXPECT_EQ(task_->GroupItems(0)[3].tag.tag, Key(u"Levels").tag);
}

// An element or member named in the row is still kept, as -2 and 1 here; only the multiplying
// stops, and the item ID is not rebuilt with brackets or member names.
TEST_F(OpcClientExpansionTest, WithoutExpandTagEachRowGivesOneItemAsWritten) {
  Setting(u"OPC", u"ExpandTag", u"0");
  Sheet(1, Rows({{"Levels", "PLC.Level"}, {"Levels[2]", "PLC.Lvl2"}, {"Pumps", "PLC.M"}, {"Pump.Speed", "PLC.M.Speed"}}));
  Start();
  EXPECT_EQ(Items(), (std::vector<Made>{{u"PLC.Level", 0, 0, 0},
                                        {u"PLC.Lvl2", -2, 0, 1},
                                        {u"PLC.M", 0, 0, 2},
                                        {u"PLC.M.Speed", 0, 1, 3}}));
}

TEST_F(OpcClientExpansionTest, ItemIdsAreCutAt1024Characters) {
  const std::string longId(1500, 'x');
  // With "1" the braces stay as literal text, with "2" they are evaluated. The cut to 1024 comes
  // after that choice and so applies to both.
  for (const char* names : {"1", "2"}) {
    OpcSheetSpec spec = Rows({{"Level", longId}, {"Value1", "Dev.{Suffix}"}});
    spec.itemNames = names;
    Sheet(1, spec);
    // Must be set before Start, because the item IDs are evaluated while the rows are expanded.
    SetText(u"Suffix", u"A");
    Start();
    EXPECT_EQ(task_->GroupItems(0)[0].itemId, std::u16string(1024, u'x')) << names;
    EXPECT_EQ(task_->GroupItems(0)[1].itemId, std::string(names) == "1" ? u"Dev.{Suffix}" : u"Dev.A") << names;
    Stop();
  }
}

TEST_F(OpcClientExpansionTest, AReloadRewritesOnlyItsRowsRange) {
  Setting(u"OPC", u"ExpandTag", u"1");
  OpcSheetSpec spec = Rows({{"Level", "Dev.First"}, {"Levels", "Dev.{Suffix}"}, {"Level", "Dev.Last"}});
  spec.itemNames = "2";
  Sheet(1, spec);
  SetText(u"Suffix", u"A");
  RecordingTask& task = Start();
  task.MutableGroupItems(0)[2].hServer = 77;  // what the server gave is not the expansion's
  SetText(u"Suffix", u"B");
  const std::vector<std::int32_t>& first = task.RowFirstItem(0);
  // The table is {0, 1, 4, 5}, so row 1 owns slots 1 to 3. ExpandRow writes them as B and leaves
  // `next` at 4, the first slot of row 2.
  int next = first[1];
  task.ExpandRow(0, 1, next, first[2] - 1);
  EXPECT_EQ(next, first[2]);
  EXPECT_EQ(Items(), (std::vector<Made>{{u"Dev.First", 0, 0, 0},
                                        {u"Dev.B[0]", 0, 0, 1},
                                        {u"Dev.B[1]", -1, 0, 1},
                                        {u"Dev.B[2]", -2, 0, 1},
                                        {u"Dev.Last", 0, 0, 2}}));
  EXPECT_EQ(task.GroupItems(0)[2].hServer, 77u);

  // A range shorter than the row's expansion is not overrun; neither is the item array.
  SetText(u"Suffix", u"C");
  // Here `last` is 1, the row's first slot: one item is written, `next` stops at 2, and slot 2
  // keeps its earlier text.
  next = first[1];
  task.ExpandRow(0, 1, next, first[1]);
  EXPECT_EQ(next, first[1] + 1);
  EXPECT_EQ(task.GroupItems(0)[1].itemId, u"Dev.C[0]");
  EXPECT_EQ(task.GroupItems(0)[2].itemId, u"Dev.B[1]");
  // A negative `last` means no limit from the caller, so the table's end applies: slot 4 is
  // written and the two remaining elements are dropped.
  next = 4;
  task.ExpandRow(0, 1, next, -1);
  EXPECT_EQ(next, 5);
  EXPECT_EQ(task.GroupItems(0)[4].itemId, u"Dev.C[0]");
  EXPECT_EQ(task.GroupItems(0).size(), 5u);
}

TEST_F(OpcClientExpansionTest, TheCountEqualsTheExpansionForEveryShapeOfTag) {
  // A class that reports no members cannot be written in a tag list; it comes from elsewhere.
  TagListSpec tags = ParseTagList(Utf8ToUtf16(kOpcTestTags));
  tags.classes.push_back({u"Empty", u"", {}});
  // The class just added has the number classes.size(), counted from 1. Box is a single tag of it,
  // and Boxes an array of size 2.
  tags.tags.push_back({u"Box", TagType::Integer, static_cast<int>(tags.classes.size()), 0, u"", {}, false});
  tags.tags.push_back({u"Boxes", TagType::Integer, static_cast<int>(tags.classes.size()), 2, u"", {}, false});
  library_.LoadTagList(tags);
  struct Case {
    const char* what;
    std::vector<std::vector<std::string>> rows;
    int expanded;  // items with ExpandTag on
    int plain;     // and off
  };
  // Expanded, a row gives elements times members: "Pumps" is 2 x 2 = 4, and a class without
  // members is 0. In the last case that makes 0 + 4 + 0 + 3 + 0 = 7 expanded and 1 + 1 + 0 + 1 + 1
  // = 4 plain.
  const Case cases[] = {
      {"plain", {{"Level", "A.B"}}, 1, 1},
      {"array", {{"Levels", "A.B"}}, 3, 1},
      {"element 0", {{"Levels[0]", "A.B"}}, 1, 1},
      {"class", {{"Pump", "A.B"}}, 2, 1},
      {"array of a class", {{"Pumps", "A.B"}}, 4, 1},
      {"member", {{"Pumps.Run", "A.B"}}, 2, 1},
      {"a class without members", {{"Box", "A.B"}}, 0, 1},
      {"an array of a class without members", {{"Boxes", "A.B"}}, 0, 1},
      {"no such tag", {{"Nothing", "A.B"}}, 0, 0},
      {"all of them", {{"Boxes", "A"}, {"Pumps", "A.B"}, {"Nothing", "A"}, {"Levels", "A"}, {"Box", "A"}}, 7, 4},
  };
  for (const Case& c : cases) {
    for (const bool expand : {true, false}) {
      const std::string what = std::string(c.what) + (expand ? " expanded" : " plain");
      // The setting is written before Start so that the new task is set up with it.
      Setting(u"OPC", u"ExpandTag", expand ? u"1" : u"0");
      Sheet(1, Rows(c.rows));
      Start();
      EXPECT_EQ(task_->ItemCount(0), expand ? c.expanded : c.plain) << what;
      // The expected number alone would not reveal a count that differs from the items written, so
      // both are compared for each shape and setting.
      ExpectCountMatchesItems(what);
      Stop();
    }
  }
}

}  // namespace
}  // namespace zorvik
