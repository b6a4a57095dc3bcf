// How the legacy driver task binds a driver library's entry points: the families it needs,
// the message of each one missing, the pairs, the wide names only and the built-in stand-ins.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "drivers/drv_entry_points.h"
#include "drivers/legacy/legacy_entry_points.h"

namespace zorvik {
namespace {

// A library exporting `names` (and the "A" form of each); remembers every name asked for.
struct FakeLibrary {
  // The "A" names go into a copy, so the loop does not visit the names it adds. With them
  // exported, a binding that asked for an "A" form would find it, and the record of names asked
  // would show it.
  explicit FakeLibrary(std::set<std::string> exported) : names(std::move(exported)) {
    std::set<std::string> withA = names;
    for (const std::string& name : names) withA.insert(name + "A");
    names = withA;
  }
  // The lookup holds a pointer to this object, so the library must outlive it.
  EntryLookup Lookup() {
    return [this](std::string_view name) -> void* {
      // Recorded before the answer is known, so names the library lacks are listed too, in the
      // order of asking.
      asked.emplace_back(name);
      // Each exported name gets the same non-null address. It points at a char, not at a function,
      // so a test may compare such an entry with null but must not call it.
      return names.count(std::string(name)) != 0 ? static_cast<void*>(&marker) : nullptr;
    };
  }
  bool Asked(const std::string& name) const { return std::find(asked.begin(), asked.end(), name) != asked.end(); }

  std::set<std::string> names;
  std::vector<std::string> asked;
  char marker = 0;
};

// The smallest set that binds with 0: one form of each required family. It has no write-group
// start, so no write-group finish is needed either.
const std::set<std::string> kBasic = {"QDrvOpen",           "QDrvClose",          "QDrvReadGroupStart",
                                      "QDrvReadGroupFinish", "QDrvWriteItemStart", "QDrvWriteItemFinish"};

// Each case starts from kBasic, takes names away, adds others and expects the resulting message.
// Cases with a second form in place of a removed first one show that either form satisfies the
// family.
TEST(LegacyEntryPoints, EachMissingFamilyGivesItsMessage) {
  struct Case {
    std::vector<std::string> removed;
    std::vector<std::string> added;
    std::uint32_t message;
  };
  const std::vector<Case> cases = {
      {{}, {}, 0},
      {{"QDrvOpen"}, {}, 161},
      {{"QDrvOpen"}, {"QDrvPortOpen"}, 0},
      {{"QDrvClose"}, {}, 162},
      {{"QDrvReadGroupStart"}, {}, 163},
      {{"QDrvReadGroupStart"}, {"QDrvReadGroupStartEx"}, 0},
      // The "Ex2" read start alone reads no worksheet.
      {{"QDrvReadGroupStart"}, {"QDrvReadGroupStartEx2"}, 163},
      {{"QDrvReadGroupFinish"}, {}, 164},
      {{"QDrvReadGroupFinish"}, {"QDrvReadGroupFinishExt"}, 0},
      {{"QDrvWriteItemStart"}, {}, 165},
      {{"QDrvWriteItemStart"}, {"QDrvWriteItemStartExt"}, 0},
      {{"QDrvWriteItemFinish"}, {}, 166},
      {{}, {"QDrvWriteGroupStart"}, 167},
      {{}, {"QDrvWriteGroupStartExt2"}, 167},
      {{}, {"QDrvWriteGroupStartExt", "QDrvWriteGroupFinish"}, 0},
      // A write-group finish alone is not looked up and harms nothing.
      {{}, {"QDrvWriteGroupFinish"}, 0},
  };
  for (const Case& c : cases) {
    std::set<std::string> names = kBasic;
    // Removing comes before adding, so a case can swap one form of a pair for the other.
    for (const std::string& name : c.removed) names.erase(name);
    names.insert(c.added.begin(), c.added.end());
    FakeLibrary library(names);
    LegacyEntryPoints entries;
    SCOPED_TRACE(::testing::PrintToString(c.removed) + " + " + ::testing::PrintToString(c.added));
    EXPECT_EQ(BindLegacyEntryPoints(library.Lookup(), entries), c.message);
    // Wide names only.
    for (const std::string& asked : library.asked) EXPECT_NE(asked.back(), 'A') << asked;
  }
}

// Here the library exports both forms of the pairs under test, so an empty second slot can only
// come from the binding's own choice.
TEST(LegacyEntryPoints, TheSecondOfAPairIsNotAskedForWhenTheFirstIsThere) {
  std::set<std::string> names = kBasic;
  names.insert({"QDrvPortOpen", "QDrvReadGroupStartEx", "QDrvReadGroupFinishExt", "QDrvWriteItemStartExt",
                "QDrvWriteGroupStart", "QDrvWriteGroupStartExt", "QDrvWriteGroupStartExt2", "QDrvWriteGroupFinish",
                "QDrvProcessUnsolicitedReadMessage", "QDrvProcessUnsolicitedReadMessageExt"});
  FakeLibrary library(names);
  LegacyEntryPoints e;
  ASSERT_EQ(BindLegacyEntryPoints(library.Lookup(), e), 0u);
  // Checks the requests themselves, since a null member alone would not tell a skipped lookup from
  // a dropped result.
  for (const char* second : {"QDrvOpen", "QDrvReadGroupStartEx", "QDrvReadGroupFinishExt", "QDrvWriteItemStartExt",
                             "QDrvWriteGroupStartExt", "QDrvWriteGroupStartExt2",
                             "QDrvProcessUnsolicitedReadMessageExt"})
    EXPECT_FALSE(library.Asked(second)) << second;
  EXPECT_TRUE(e.QDrvPortOpen && !e.QDrvOpen && e.QDrvReadGroupStart && !e.QDrvReadGroupStartEx);
  EXPECT_TRUE(e.QDrvWriteGroupStart && !e.QDrvWriteGroupStartExt && !e.QDrvWriteGroupStartExt2);
  EXPECT_TRUE(e.QDrvProcessUnsolicitedReadMessage && !e.QDrvProcessUnsolicitedReadMessageExt);
  // A family the task needs stops the binding: nothing after it is asked for.
  FakeLibrary noClose({"QDrvOpen"});
  // The entries of the successful binding above are reused, which works because the binding clears
  // them first. QDrvPortOpen is missing, QDrvOpen is found, and the close then fails with 162.
  EXPECT_EQ(BindLegacyEntryPoints(noClose.Lookup(), e), 162u);
  EXPECT_FALSE(noClose.Asked("QDrvReadGroupStart"));
}

TEST(LegacyEntryPoints, OptionalFamiliesGetTheBuiltInStandIns) {
  FakeLibrary library(kBasic);
  LegacyEntryPoints e;
  ASSERT_EQ(BindLegacyEntryPoints(library.Lookup(), e), 0u);
  for (auto* absent : {reinterpret_cast<void*>(e.QDrvLoadCommunicationParameters),
                       reinterpret_cast<void*>(e.QDrvSetGroupHeaders), reinterpret_cast<void*>(e.QDrvGetHeaderAddress),
                       reinterpret_cast<void*>(e.QDrvAddGroup), reinterpret_cast<void*>(e.QDrvRemoveGroup),
                       reinterpret_cast<void*>(e.QDrvRemoveAllGroups), reinterpret_cast<void*>(e.QDrvReadGroupStartEx2),
                       reinterpret_cast<void*>(e.QDrvCompareAddress), reinterpret_cast<void*>(e.QDrvWriteGroupFinish)})
    EXPECT_EQ(absent, nullptr);
  EXPECT_EQ(e.QDrvGetType(u"H", u"any"), kDrvTypeInteger);
  e.QDrvOnIdle();
  EXPECT_EQ(e.QDrvExecuteMessage(1100, 1, 2), 0);
  std::int32_t status = 0;
  EXPECT_EQ(e.QDrvProcessUnsolicitedReadMessage, nullptr);
  EXPECT_EQ(e.QDrvProcessUnsolicitedReadMessageExt(0, u"H", u"", nullptr, nullptr, nullptr, 0, &status), 0);
  EXPECT_EQ(status, -1);
  // Set back to 0, or the -1 of the read call would satisfy the write check.
  status = 0;
  EXPECT_EQ(e.QDrvProcessUnsolicitedWriteMessageExt(0, u"H", u"", nullptr, nullptr, 0, &status), 0);
  EXPECT_EQ(status, -1);
  EXPECT_EQ(e.QDrvGetType, &drv_defaults::GetType);
}

}  // namespace
}  // namespace zorvik
