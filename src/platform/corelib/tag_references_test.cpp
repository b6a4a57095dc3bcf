/*
 * Resolves names and keys against one small project and compares the results with keys looked up
 * by their full names. The fixture loads the tag list before each test, and the tests fill output
 * keys with recognisable values beforehand to show that a failed call leaves them alone.
 */
#include "platform/corelib/tag_references.h"

#include <gtest/gtest.h>

#include "platform/corelib/core_library.h"
#include "platform/corelib/corelib_tags.h"
#include "platform/corelib/corelib_test_fixture.h"
#include "testing/captured_log.h"

namespace zorvik {
namespace {

class TagReferencesTest : public CoreLibProjectTest {
 protected:
  // The base set-up runs first, then the list gives one class array, one plain array, a string to
  // hold names and a scalar.
  void SetUp() override {
    CoreLibProjectTest::SetUp();
    library.LoadTagList(ParseTagList(
        u"class Pump\nPump.Speed Real\nPumps Pump[3]\nLevel Real[4]\nPointer String\nPlain Integer\n"));
  }
  // Looks up the expected key by its full name; an unknown name fails the test here instead of
  // passing as an empty key.
  static TagAddressKey Key(std::u16string_view name) {
    TagAddressKey key;
    EXPECT_NE(DBGetVar(key, name), 0);
    return key;
  }

  CoreLibrary library;
};

TEST_F(TagReferencesTest, NamesInAContext) {
  struct Case {
    const char16_t* name;
    const char16_t* context;
    const char16_t* resolved;  // null: no tag
  };
  for (const Case& c : {Case{u"Level[2]", u"", u"Level[2]"}, Case{u"#.Speed", u"Pumps[2]", u"Pumps[2].Speed"},
                        Case{u"  #[3]", u"Level", u"Level[3]"}, Case{u"#.Speed", u"", nullptr},
                        Case{u"#.Nothing", u"Pumps[1]", nullptr}}) {
    SCOPED_TRACE(Utf16ToUtf8(c.name));
    // Tag 77 is a filler value: it must still be there after a failed lookup and be replaced after
    // a successful one.
    TagAddressKey key{77, 0, 0, 0, 0};
    EXPECT_EQ(DBGetVarExt(key, c.name, c.context) != 0, c.resolved != nullptr);
    EXPECT_EQ(key, (c.resolved != nullptr ? Key(c.resolved) : TagAddressKey{77, 0, 0, 0, 0}));
  }
}

TEST_F(TagReferencesTest, IndirectReferencesAndArrayTags) {
  // The pointer holds its target as text, so the same `indirect` key resolves differently once the
  // text is rewritten further down.
  CVWriteString(Key(u"Pointer"), u"Level[3]", -1);
  TagAddressKey indirect;
  ASSERT_NE(DBGetVar(indirect, u"@Pointer"), 0);
  TagAddressKey target;
  ASSERT_EQ(CVGetIndirectVar(indirect, 0, target), 1);
  EXPECT_EQ(target, Key(u"Level[3]"));
  ASSERT_EQ(CVGetIndirectVar(Key(u"Plain"), 0, target), 1);
  EXPECT_EQ(target, Key(u"Plain"));
  // A pointer to no tag resolves to nothing and leaves the output alone.
  CVWriteString(Key(u"Pointer"), u"Nothing", -1);
  target = TagAddressKey{9, 0, 0, 0, 0};
  EXPECT_EQ(CVGetIndirectVar(indirect, 0, target), 0);
  EXPECT_EQ(target, (TagAddressKey{9, 0, 0, 0, 0}));
  TagAddressKey element;
  TagAddressKey arrayTag;
  ASSERT_EQ(CVGetArrayVar(Key(u"Pumps[2].Speed"), element, arrayTag), 1);
  EXPECT_EQ(element, Key(u"Pumps[2].Speed"));
  EXPECT_EQ(arrayTag.tag, element.tag);
  EXPECT_EQ(arrayTag.index, 0);
  EXPECT_EQ(arrayTag.member, element.member);
  // Number 999 is beyond the few tags of this project, so the key names no element.
  EXPECT_EQ(CVGetArrayVar(TagAddressKey{999, 0, 0, 0, 0}, element, arrayTag), 0);
}

}  // namespace
}  // namespace zorvik
