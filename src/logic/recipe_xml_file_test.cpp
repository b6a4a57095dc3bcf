// The recipe entry list's look-up by name: case ignored, the first entry of a name wins (also
// when the entry after the last one found has the name), and entries added after a look-up are
// found too.
#include "logic/recipe_xml_file.h"

#include <gtest/gtest.h>

#include <string>

#include "util/wide_text.h"

namespace zorvik {
namespace {

TEST(RecipeTagListTest, FindNoCaseGivesTheFirstEntryOfANameWhateverItsCase) {
  CRecipeTagList list;
  EXPECT_EQ(list.FindNoCase(u"Level"), nullptr) << "an empty list";
  list.AddTail(u"Level", u"1");
  list.AddTail(u"Pumps[2].Speed", u"2");
  list.AddTail(u"LEVEL", u"3");
  list.AddTail(u"", u"4");
  list.AddTail(u"\u00c4rger", u"5");
  struct Case {
    std::u16string_view name;
    const char16_t* value;  // null: not found
  };
  const Case cases[] = {
      // Asked in the file's order, as a load asks: the later LEVEL right after Pumps is not the first.
      {u"level", u"1"}, {u"LeVeL", u"1"}, {u"pumps[2].speed", u"2"}, {u"level", u"1"}, {u"", u"4"}, {u"\u00e4RGER", u"5"},
      {u"Pumps[2]", nullptr}, {u"Level ", nullptr}, {u"Levels", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.name));
    const CRecipeTag* found = list.FindNoCase(c.name);
    if (c.value == nullptr) {
      EXPECT_EQ(found, nullptr);
    } else {
      ASSERT_NE(found, nullptr);
      EXPECT_EQ(found->m_value, c.value);
    }
  }
  // Entries added after a look-up, past the size the index was made for.
  for (int i = 0; i < 100; ++i) list.AddTail(u"Tank[" + Utf8ToUtf16(std::to_string(i)) + u"]", u"t");
  list.AddTail(u"level", u"6");
  ASSERT_NE(list.FindNoCase(u"TANK[99]"), nullptr);
  EXPECT_EQ(list.FindNoCase(u"Level")->m_value, u"1");
  list.RemoveAll();
  EXPECT_EQ(list.FindNoCase(u"Level"), nullptr);
}

TEST(RecipeTagListTest, EveryOneOfManySimilarNamesFindsItsOwnEntry) {
  CRecipeTagList list;
  constexpr int kEntries = 10000;
  for (int i = 0; i < kEntries; ++i) list.AddTail(u"Values[" + Utf8ToUtf16(std::to_string(i)) + u"]", Utf8ToUtf16(std::to_string(i)));
  for (int i = 0; i < kEntries; ++i) {
    const CRecipeTag* found = list.FindNoCase(u"VALUES[" + Utf8ToUtf16(std::to_string(i)) + u"]");
    ASSERT_NE(found, nullptr) << i;
    ASSERT_EQ(found->m_value, Utf8ToUtf16(std::to_string(i)));
  }
  EXPECT_EQ(list.FindNoCase(u"Values[10000]"), nullptr);
}

}  // namespace
}  // namespace zorvik
