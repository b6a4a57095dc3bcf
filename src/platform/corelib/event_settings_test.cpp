/*
 * Checks the tag list, its round trip through the project settings and the event-type switches.
 * The fixture loads three integer tags, A, B and C, so that names resolve to keys, and the tests
 * then call the public functions and read the list back through Texts. The list outlives a single
 * test, so each test has to leave it empty.
 */
#include "platform/corelib/event_settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/corelib/core_library.h"
#include "platform/corelib/corelib_log.h"
#include "platform/corelib/corelib_settings.h"
#include "platform/corelib/corelib_tags.h"
#include "platform/corelib/corelib_test_fixture.h"
#include "platform/corelib/tag_list.h"
#include "testing/captured_log.h"

namespace zorvik {
namespace {

class EventSettingsTest : public CoreLibProjectTest {
 protected:
  void SetUp() override {
    CoreLibProjectTest::SetUp();
    library_.LoadTagList(ParseTagList(u"A Integer\nB Integer\nC Integer\n"));
  }
  // The tag list is one static object for the whole process; without this call, entries would leak
  // into the next test.
  void TearDown() override {
    EVRemoveTags(0);
    CoreLibProjectTest::TearDown();
  }
  // Uses EXPECT because a function that returns a value cannot use ASSERT; an unknown name fails
  // the test but still returns a key.
  static TagAddressKey Key(std::u16string_view name) {
    TagAddressKey key;
    EXPECT_NE(DBGetVar(key, name), 0);
    return key;
  }
  // Reads at most 8 texts. The call returns the number of matches, which may be larger, so the
  // loop is limited to the buffers that exist.
  static std::vector<std::u16string> Texts(int group, int onOnly = 0) {
    std::vector<std::u16string> buffers(8, std::u16string(kEventTagTextChars + 1, u'\0'));
    std::vector<char16_t*> texts;
    for (auto& buffer : buffers) texts.push_back(buffer.data());
    const int n = EVGetTagList(group, nullptr, onOnly, texts.data(), 8);
    std::vector<std::u16string> result;
    // Going through c_str() cuts the 1025-character buffer at the terminator the call wrote.
    for (int i = 0; i < std::min(n, 8); ++i) result.emplace_back(buffers[static_cast<std::size_t>(i)].c_str());
    return result;
  }

  CoreLibrary library_;
};

TEST_F(EventSettingsTest, ATagIsListedOnceAndItsGroupAndSwitchDecideWhoSeesIt) {
  EXPECT_EQ(EVSetTag(Key(u"A"), 1, 1, 0, u"a"), 1);
  EXPECT_EQ(EVSetTag(Key(u"B"), 2, 0, 0, u"b"), 1);
  EXPECT_EQ(EVSetTag(Key(u"A"), 1, 1, 1, u"a again"), 1) << "replaced, not added";
  EXPECT_EQ(Texts(0), (std::vector<std::u16string>{u"a again", u"b"}));
  EXPECT_EQ(Texts(2), std::vector<std::u16string>{u"b"});
  EXPECT_EQ(Texts(0, 1), std::vector<std::u16string>{u"a again"});
  EXPECT_EQ(EVIsEnabledTag(Key(u"A")), 1);
  EXPECT_EQ(EVIsEnabledTag(Key(u"B")), 0);
  EXPECT_EQ(EVIsEnabledTag(Key(u"C")), 0);
  // 3000 characters go in and 1024 come back. C is the last entry of group 1, hence back().
  EXPECT_EQ(EVSetTag(Key(u"C"), 1, 1, 0, std::u16string(3000, u'c')), 1);
  EXPECT_EQ(Texts(1).back().size(), static_cast<std::size_t>(kEventTagTextChars));

  // The list now holds A and C in group 1 and B in group 2. Replacing group 1 drops A and C,
  // overwrites B where it stands and appends C again, with a null text read as empty.
  const TagAddressKey keys[] = {Key(u"B"), Key(u"C")};
  const char16_t* texts[] = {u"new b", nullptr};
  EXPECT_EQ(EVSetTagList(keys, 1, 1, texts, 2), 2);
  EXPECT_EQ(Texts(1), (std::vector<std::u16string>{u"new b", u""})) << "the group's list was replaced";
  EXPECT_EQ(Texts(2), std::vector<std::u16string>{}) << "B moved to group 1";
  EXPECT_EQ(EVGetTagList(1, nullptr, 0, nullptr, 0), 2) << "the count beyond the maximum";
  EXPECT_EQ(EVRemoveTags(1), 2);
  EXPECT_EQ(EVRemoveTags(0), 0);
}

TEST_F(EventSettingsTest, TheListIsSavedWithTheProjectAndReadBack) {
  EXPECT_EQ(EVLoadEventSettings(), -1) << "no section yet";
  EVSetTag(Key(u"A"), 1, 1, 1, u"first\ttab kept");
  EVSetTag(Key(u"C"), 3, 0, 0, u"");
  ASSERT_NE(EVSaveEventSettings(0), 0);
  EXPECT_EQ(APGetStr(u"EventTags", u"Count"), u"2");
  EVRemoveTags(0);
  // B is put after the save, so it must vanish when the load replaces the list.
  EVSetTag(Key(u"B"), 1, 1, 0, u"dropped by the load");
  EXPECT_EQ(EVLoadEventSettings(), 2);
  EXPECT_EQ(Texts(0), (std::vector<std::u16string>{u"first\ttab kept", u""}));
  EXPECT_EQ(EVIsEnabledTag(Key(u"A")), 1);

  // Overwrites the second saved line with a name the tags database does not know; Count stays 2,
  // but one tag is read.
  ASSERT_NE(APSetStr(u"EventTags", u"Tag2", u"NoSuchTag\t1\t1\t0\tx"), 0);
  test::CapturedLog log;
  EXPECT_EQ(EVLoadEventSettings(), 1);
  EXPECT_NE(log.Text().find(u"Tag2 names no tag"), std::u16string::npos);
}

TEST_F(EventSettingsTest, SwitchesAndTheDisabledTypesText) {
  EVSetEventLogger(1);
  EXPECT_EQ(EVIsEnabledEventLogger(), 1);
  EVSetEventType(2, 0);
  EVSetEventType(5, 0);
  EXPECT_EQ(EVIsEnabledEventType(2), 0);
  EXPECT_EQ(EVIsEnabledEventType(3), 1);
  char16_t text[64];
  // "Display" and "Custom Messages" have 7 and 15 characters; with a tab after each that makes 24.
  EXPECT_EQ(EVGetDisable(text, 64), 24);
  EXPECT_EQ(std::u16string(text), u"Display\tCustom Messages\t");
  EXPECT_EQ(EVGetDisable(text, 5), 4);
  EXPECT_EQ(std::u16string(text), u"Disp");

  struct Case {
    const char16_t* names;
    std::uint32_t mask;
    int unknown;
  };
  // 0xC0 is bits 6 and 7, so types 7 and 8. In the last case the empty fields are ignored and only
  // "nothing" counts as unknown.
  for (const Case& c : {Case{u"", 0, 0}, Case{u"recipe\t", 1U << 2, 0}, Case{u"Database\tTags Change", 0xC0, 0},
                        Case{u"\t\tnothing\tReport\t", 1U << 3, 1}}) {
    // Starts at -1 so that a call that leaves it unwritten is noticed.
    int unknown = -1;
    EXPECT_EQ(DisabledEventTypes(c.names, &unknown), c.mask) << Utf16ToUtf8(c.names);
    EXPECT_EQ(unknown, c.unknown);
  }
  // Type 20 lies beyond the 8 named types, so EVSetDisable below must leave it off.
  EVSetEventType(20, 0);
  EXPECT_EQ(EVSetDisable(u"Recipe"), 1U << 2);
  EXPECT_EQ(EVIsEnabledEventType(2), 1) << "types not named are switched on";
  EXPECT_EQ(EVIsEnabledEventType(3), 0);
  EXPECT_EQ(EVIsEnabledEventType(20), 0) << "types beyond the named ones keep their switch";
  test::CapturedLog log;
  EVSetEventType(40, 1);
  EXPECT_NE(log.Text().find(u"event type 40 does not exist"), std::u16string::npos);
}

}  // namespace
}  // namespace zorvik
