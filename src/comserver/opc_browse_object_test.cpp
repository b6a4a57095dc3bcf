/*
 * Tests browsing through the COM interface of a server object whose library holds a small, known
 * tag list. The fixture obtains the interface after loading the tags, and its helpers move the
 * position, collect a listing and ask for item IDs. The tests depend on the order of steps,
 * because each move changes what later listings and item IDs refer to. They cover the tree and its
 * filters, flat listings, the way from a listed name to an added item, and very long filters.
 */
#include "comserver/opc_browse_object.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "comserver/match_wildcard.h"
#include "comserver/opc_group_test_support.h"
#include "platform/corelib/corelib_settings.h"
#include "testing/captured_log.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

using test::Ask;
using test::OpcGroupTest;

// Each test starts at the root with a new browse interface.
class OpcBrowseTest : public OpcGroupTest {
 protected:
  void SetUp() override {
    OpcGroupTest::SetUp();
    // The list has a case for each rule: shared tags in mixed letter case, a plain tag, a class
    // tag, an array, an array of a class, and a name with a leading underscore that must stay
    // hidden.
    library_.LoadTagList(ParseTagList(u"shared Tank1 Real\nshared tank2 Integer\nshared Tank10 Real\n"
                                      u"class Motor\nMotor.Speed Real\nMotor.On Boolean\nMotor.Name String\n"
                                      u"class Valve\nValve.Open Boolean\nValve.Flow Real\n"
                                      u"Pump Real\nMotor1 Motor\nLevels Integer[2]\nValves Valve[2]\n_Hidden Real\n"));
    browse_ = Ask<IOPCBrowseServerAddressSpace>(server_);
  }
  // The interface is released while the base fixture still has its server.
  void TearDown() override {
    browse_->Release();
    OpcGroupTest::TearDown();
  }

  // The names listed, and the method's result.
  std::pair<HRESULT, std::vector<std::u16string>> Browse(OPCBROWSETYPE type, const char16_t* filter = u"",
                                                          VARTYPE dataType = VT_EMPTY) {
    IEnumString* names = nullptr;
    const HRESULT result = browse_->BrowseOPCItemIDs(type, filter, dataType, 0, &names);
    std::vector<std::u16string> listed;
    if (names != nullptr) {
      char16_t* name = nullptr;
      std::uint32_t fetched = 0;
      // Names are fetched one at a time until Next stops returning kSOk. Each string is a separate
      // allocation that the caller frees once it has been copied.
      while (names->Next(1, &name, &fetched) == kSOk && fetched == 1) {
        listed.emplace_back(name);
        CoTaskMemFree(name);
      }
      names->Release();
    }
    return {result, listed};
  }
  HRESULT Move(OPCBROWSEDIRECTION direction, const char16_t* text = u"") {
    return browse_->ChangeBrowsePosition(direction, text);
  }
  // For names that must be accepted; a refusal is reported with the name, and the text then comes
  // back empty. The cast is needed because the interface takes a non-const pointer, and
  // CoTaskMemFree accepts null.
  std::u16string ItemId(const char16_t* name) {
    char16_t* id = nullptr;
    EXPECT_EQ(browse_->GetItemID(const_cast<char16_t*>(name), &id), kSOk) << Utf16ToUtf8(name);
    std::u16string text = id != nullptr ? id : u"";
    CoTaskMemFree(id);
    return text;
  }

  IOPCBrowseServerAddressSpace* browse_ = nullptr;
};

using Names = std::vector<std::u16string>;

TEST_F(OpcBrowseTest, TheRootHoldsTheBranchesAndEachBranchItsTags) {
  OPCNAMESPACETYPE type = OPC_NS_FLAT;
  EXPECT_EQ(browse_->QueryOrganization(&type), kSOk);
  EXPECT_EQ(type, OPC_NS_HIERARCHIAL);
  EXPECT_EQ(browse_->QueryOrganization(nullptr), kEInvalidArg);

  // The root holds branches and no tags, so a leaf listing is empty and gives kSFalse.
  EXPECT_EQ(Browse(OPC_LEAF), std::make_pair(kSFalse, Names{}));
  // Base Tags is absent because List offers it only while base tags are enabled.
  EXPECT_EQ(Browse(OPC_BRANCH), std::make_pair(kSOk, Names{u"System Tags", u"Shared Tags", u"Application Tags"}));

  ASSERT_EQ(Move(OPC_BROWSE_DOWN, u"Shared Tags"), kSOk);
  EXPECT_EQ(Browse(OPC_BRANCH).second, Names{});
  // The names come in the order of the tag list, not sorted.
  EXPECT_EQ(Browse(OPC_LEAF).second, (Names{u"Tank1", u"tank2", u"Tank10"}));
  // The # stands for a single digit, which leaves Tank10 out, and tank2 shows that case is
  // ignored.
  EXPECT_EQ(Browse(OPC_LEAF, u"T?nk#").second, (Names{u"Tank1", u"tank2"}));
  EXPECT_EQ(Browse(OPC_LEAF, u"*", VT_I4).second, Names{u"tank2"});
  EXPECT_EQ(Move(OPC_BROWSE_DOWN, u"Base Tags"), kEInvalidArg);  // only from the root

  ASSERT_EQ(Move(OPC_BROWSE_UP), kSOk);
  EXPECT_EQ(Move(OPC_BROWSE_UP), kEFail);
  // The lower-case spelling is accepted and must still select the branch in the listings below.
  ASSERT_EQ(Move(OPC_BROWSE_TO, u"application tags"), kSOk);
  // The value 4 is none of the directions handled, so the default case answers it.
  EXPECT_EQ(browse_->ChangeBrowsePosition(static_cast<OPCBROWSEDIRECTION>(4), u""), kEInvalidArg);
  // Elements in order (element 0 under the tag's own name), and within an element its members
  // in order; a class tag itself and "_" names never.
  const Names application = Browse(OPC_LEAF).second;
  // Levels has size 2 and so gives three names. Valves has three elements with two members each,
  // which makes six; with Pump and the three members of Motor1 the total is 13.
  const Names expected = {u"Pump",           u"Motor1.Speed",   u"Motor1.On",      u"Motor1.Name",
                          u"Levels",         u"Levels[1]",      u"Levels[2]",      u"Valves.Open",
                          u"Valves.Flow",    u"Valves[1].Open", u"Valves[1].Flow", u"Valves[2].Open",
                          u"Valves[2].Flow"};
  EXPECT_EQ(application, expected);
  // Only names whose first letter lies outside A to M pass, so Motor1 and Levels drop out.
  EXPECT_EQ(Browse(OPC_LEAF, u"[!A-M]*").second,
            (Names{u"Pump", u"Valves.Open", u"Valves.Flow", u"Valves[1].Open", u"Valves[1].Flow", u"Valves[2].Open",
                   u"Valves[2].Flow"}));
  EXPECT_EQ(Browse(OPC_LEAF, u"*", VT_BOOL).second, (Names{u"Motor1.On", u"Valves.Open", u"Valves[1].Open",
                                                            u"Valves[2].Open"}));
  EXPECT_EQ(Move(OPC_BROWSE_TO, u"Pump"), kEInvalidArg);  // a tag is no branch
  ASSERT_EQ(Move(OPC_BROWSE_TO, u""), kSOk);
  // An empty name asks for the item ID of the position itself, which proves that the move with an
  // empty text led to the root.
  EXPECT_EQ(ItemId(u""), u"*Root*");
}

TEST_F(OpcBrowseTest, FlatListingPrefixesEveryCategorySystemFirst) {
  const Names flat = Browse(OPC_FLAT).second;
  ASSERT_FALSE(flat.empty());
  EXPECT_TRUE(flat.front().starts_with(u"System Tags.")) << Utf16ToUtf8(flat.front());
  // Gives the position of a name, or the size of the list if it is missing, so an absent shared
  // tag would fail the comparison below as well.
  const auto at = [&](const std::u16string& name) { return std::find(flat.begin(), flat.end(), name) - flat.begin(); };
  EXPECT_LT(at(u"Shared Tags.Tank1"), at(u"Application Tags.Pump"));
  // Application tags are listed before base tags, so their last name ends the list only while no
  // base tag is present.
  EXPECT_EQ(at(u"Application Tags.Valves[2].Flow"), static_cast<long>(flat.size()) - 1);
  // The search covers the whole text, since a hidden name would appear here behind its branch.
  for (const std::u16string& name : flat) EXPECT_EQ(name.find(u"_Hidden"), std::u16string::npos);
}

TEST_F(OpcBrowseTest, AListedNameBecomesAnItemIdThatAddItemsTakes) {
  ASSERT_EQ(Move(OPC_BROWSE_DOWN, u"Shared Tags"), kSOk);
  const std::u16string id = ItemId(u"Tank1");
  EXPECT_EQ(id, u"Shared Tags.Tank1");
  IUnknown* group = AddGroup(u"Browsed");
  // The vector keeps the text alive while the item definition points into it.
  std::vector<std::u16string> ids = {id};
  const AddResult added = AddItems(group, {{ids[0].c_str()}});
  EXPECT_EQ(added.errors.at(0), kSOk);
  // The position is still Shared Tags, yet a branch or root name gets no prefix.
  EXPECT_EQ(ItemId(u"Shared Tags"), u"Shared Tags");
  EXPECT_EQ(ItemId(u"*Root*"), u"*Root*");
  // GetItemID reads the setting at each call, so the change shows at once on the same interface.
  // Setting it back to FALSE must bring the prefix back.
  APCorvaneSetStr(u"Compatibility", u"HideOPCRootName", u"TRUE");
  EXPECT_EQ(ItemId(u"Tank1"), u"Tank1");
  APCorvaneSetStr(u"Compatibility", u"HideOPCRootName", u"FALSE");
  EXPECT_EQ(ItemId(u"Tank1"), u"Shared Tags.Tank1");

  // A refused name must leave the output null, so a client has nothing to free.
  char16_t* out = nullptr;
  EXPECT_EQ(browse_->GetItemID(const_cast<char16_t*>(u"Nothing"), &out), kEInvalidArg);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(browse_->GetItemID(const_cast<char16_t*>(u"Tank1"), nullptr), kEInvalidArg);
  EXPECT_EQ(browse_->BrowseOPCItemIDs(OPC_LEAF, u"", VT_EMPTY, 0, nullptr), kEInvalidArg);
  IEnumString* paths = nullptr;
  EXPECT_EQ(browse_->BrowseAccessPaths(u"Tank1", &paths), kENotImpl);
}

// A client's filter of tens of thousands of wildcards is compiled once for the listing: a
// listing of two thousand tags with it ends well within a bound that a filter compiled again
// for every name (or not collapsing its stars) would take minutes to reach. One longer than
// the bound matches nothing, with a line in the log.
TEST_F(OpcBrowseTest, LongWildcardFiltersListInBoundedTime) {
  std::u16string tags;
  for (int i = 0; i < 2000; ++i) tags += u"shared Level" + Utf8ToUtf16(std::to_string(i)) + u" Real\n";
  // This list takes the place of the fixture's: the first row expects exactly 2000 shared names,
  // without the three tanks.
  library_.LoadTagList(ParseTagList(tags));
  struct Row {
    std::u16string filter;
    std::size_t listed;
  };
  // The first row is all stars and matches every name. The second needs at least 20000 characters,
  // while the longest name, Level1999, has 9. The third is one character over the limit.
  const Row rows[] = {
      {std::u16string(20000, u'*'), 2000},
      {std::u16string(20000, u'?') + u"*", 0},
      {std::u16string(kMaxWildcardPattern + 1, u'*'), 0},
  };
  ASSERT_EQ(Move(OPC_BROWSE_DOWN, u"Shared Tags"), kSOk);
  for (const Row& row : rows) {
    // A new capture for each row, so a line logged for one filter is not counted for another.
    test::CapturedLog log;
    const auto start = std::chrono::steady_clock::now();
    const auto [result, names] = Browse(OPC_LEAF, row.filter.c_str());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << row.filter.size();
    EXPECT_EQ(names.size(), row.listed) << row.filter.size();
    EXPECT_EQ(result, row.listed > 0 ? kSOk : kSFalse);
    // The warning must appear for the filter over the limit and for no other, which tells the
    // refused filter apart from the one that merely matches nothing.
    EXPECT_EQ(log.Contains(u"it matches nothing"), row.filter.size() > kMaxWildcardPattern);
  }
}

}  // namespace
}  // namespace zorvik
