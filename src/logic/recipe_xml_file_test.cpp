// The recipe entry list's look-up by name: case ignored, the first entry of a name wins (also
// when the entry after the last one found has the name), and entries added after a look-up are
// found too. Files far larger than one read are cut into the same lines whatever their line ends,
// and a block that is nearly as the writer writes it reads as its lines say.
#include "logic/recipe_xml_file.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "testing/test_files.h"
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

TEST(RecipeTagListTest, AFileOfManyReadsReadsAsOneWhateverItsLineEnds) {
  struct Case {
    const char* title;
    std::u16string_view end;  // of every line
    bool unicode;
  };
  const Case cases[] = {
      {"CR LF", u"\r\n", true},
      {"LF", u"\n", true},
      {"CR CR LF", u"\r\r\n", true},
      {"8-bit CR LF", u"\r\n", false},
  };
  // Values of every length up to 40 put the line ends at every place in a word and in a read.
  constexpr int kEntries = 12000;
  const auto valueOf = [](int i) {
    std::u16string value(static_cast<std::size_t>(i % 41), static_cast<char16_t>(u'a' + i % 26));
    if (i % 7 == 0) value += u"<<x";
    if (i % 11 == 0) value += u"\rr";  // a carriage return inside a line is dropped
    return value;
  };
  test::TempFolder folder;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    std::u16string text = u"<?xml version=\"1.0\"?>" + std::u16string(c.end) + u"<TAGLIST>" + std::u16string(c.end);
    for (int i = 0; i < kEntries; ++i) {
      const std::u16string name = u"Tag" + Utf8ToUtf16(std::to_string(i));
      for (const std::u16string& line :
           {std::u16string(u"    <TAG>"), u"        <NAME>" + name + u"</NAME>", u"        <VALUE>" + valueOf(i) + u"</VALUE>",
            std::u16string(u"    </TAG>")})
        text += line + std::u16string(c.end);
    }
    text += u"</TAGLIST>" + std::u16string(c.end);
    std::string bytes = c.unicode ? std::string("\xFF\xFE") : std::string();
    for (char16_t unit : text) {
      bytes += static_cast<char>(unit & 0xFF);
      if (c.unicode) bytes += static_cast<char>(unit >> 8);
    }
    ASSERT_GT(bytes.size(), (c.unicode ? 2u : 1u) * 1024 * 1024) << "several reads";
    test::WriteFileText(folder / "many.xml", bytes);

    CRecipeTagList list;
    ASSERT_TRUE(list.ReadXmlFile(folder / "many.xml"));
    ASSERT_EQ(list.GetCount(), static_cast<std::size_t>(kEntries));
    for (int i = 0; i < kEntries; ++i) {
      std::u16string expected = valueOf(i);
      std::erase(expected, u'\r');
      if (const std::size_t doubled = expected.find(u"<<"); doubled != std::u16string::npos) expected.erase(doubled, 1);
      ASSERT_EQ(list.GetAt(static_cast<std::size_t>(i)).m_name, u"Tag" + Utf8ToUtf16(std::to_string(i)));
      ASSERT_EQ(list.GetAt(static_cast<std::size_t>(i)).m_value, expected) << i;
    }
  }
}

TEST(RecipeTagListTest, ABlockNearlyAsWrittenReadsAsItsLinesSay) {
  using Entries = std::vector<std::pair<std::u16string, std::u16string>>;
  struct Case {
    const char* title;
    std::u16string_view block;  // between two blocks as written
    Entries entries;            // what it gives
  };
  const Case cases[] = {
      {"as written", u"    <TAG>\r\n        <NAME>Level</NAME>\r\n        <VALUE>5</VALUE>\r\n    </TAG>\r\n", {{u"Level", u"5"}}},
      {"empty texts", u"    <TAG>\r\n        <NAME></NAME>\r\n        <VALUE></VALUE>\r\n    </TAG>\r\n", {{u"", u""}}},
      {"'>' and '&' are text", u"    <TAG>\r\n        <NAME>a>b</NAME>\r\n        <VALUE>&x></VALUE>\r\n    </TAG>\r\n",
       {{u"a>b", u"&x>"}}},
      {"a single '<' ends the text", u"    <TAG>\r\n        <NAME>a<b</NAME>\r\n        <VALUE>c<d</VALUE>\r\n    </TAG>\r\n",
       {{u"a", u"c"}}},
      {"'<<' is one '<'", u"    <TAG>\r\n        <NAME>a<<b</NAME>\r\n        <VALUE>c<<d</VALUE>\r\n    </TAG>\r\n",
       {{u"a<b", u"c<d"}}},
      {"a carriage return inside a text", u"    <TAG>\r\n        <NAME>a\rb</NAME>\r\n        <VALUE>c\rd</VALUE>\r\n    </TAG>\r\n",
       {{u"ab", u"cd"}}},
      {"line feeds only", u"    <TAG>\n        <NAME>Level</NAME>\n        <VALUE>5</VALUE>\n    </TAG>\n", {{u"Level", u"5"}}},
      {"lower case, tabs, blanks after", u"\t<tag>\r\n\t\t<name>Level</name>  \r\n\t\t<value>5</value>\t\r\n\t</tag> \r\n",
       {{u"Level", u"5"}}},
      {"a line between", u"    <TAG>\r\n        <NAME>Level</NAME>\r\n    x\r\n        <VALUE>5</VALUE>\r\n    </TAG>\r\n",
       {{u"Level", u"5"}}},
      {"value before name", u"    <TAG>\r\n        <VALUE>5</VALUE>\r\n        <NAME>Level</NAME>\r\n    </TAG>\r\n",
       {{u"Level", u"5"}}},
      {"no NAME line", u"    <TAG>\r\n        <VALUE>5</VALUE>\r\n        <VALUE>6</VALUE>\r\n    </TAG>\r\n", {}},
      {"elements on the TAG line", u"    <TAG><NAME>x</NAME>\r\n        <NAME>Level</NAME>\r\n        <VALUE>5</VALUE>\r\n    </TAG>\r\n",
       {}},
      {"the text runs to the line end", u"    <TAG>\r\n        <NAME>Level\r\n        <VALUE>5 \r\n    </TAG>\r\n", {{u"Level", u"5"}}},
  };
  const std::u16string_view written = u"    <TAG>\r\n        <NAME>Edge</NAME>\r\n        <VALUE>e</VALUE>\r\n    </TAG>\r\n";
  test::TempFolder folder;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    const std::u16string text = u"<?xml version=\"1.0\"?>\r\n<TAGLIST>\r\n" + std::u16string(written) + std::u16string(c.block) +
                                std::u16string(written) + u"</TAGLIST>\r\n";
    std::string bytes = "\xFF\xFE";
    for (char16_t unit : text) bytes += {static_cast<char>(unit & 0xFF), static_cast<char>(unit >> 8)};
    test::WriteFileText(folder / "near.xml", bytes);

    CRecipeTagList list;
    ASSERT_TRUE(list.ReadXmlFile(folder / "near.xml"));
    Entries expected{{u"Edge", u"e"}};
    expected.insert(expected.end(), c.entries.begin(), c.entries.end());
    expected.emplace_back(u"Edge", u"e");
    Entries read;
    for (std::size_t i = 0; i < list.GetCount(); ++i)
      read.emplace_back(std::u16string(list.GetAt(i).m_name), std::u16string(list.GetAt(i).m_value));
    EXPECT_EQ(read, expected);
  }
}

}  // namespace
}  // namespace zorvik
