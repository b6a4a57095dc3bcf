#include "util/split_quoted_text.h"

#include <gtest/gtest.h>

namespace zorvik {
namespace {

using FieldList = std::vector<std::u16string>;

TEST(SplitQuotedText, CasesAtCommas) {
  struct Case {
    std::u16string text;
    FieldList merged;  // doubled quotes made single
    FieldList kept;    // doubled quotes kept
  };
  const Case cases[] = {
      {u"a,\"b,c\",d", {u"a", u"b,c", u"d"}, {u"a", u"b,c", u"d"}},
      {u"a,b\"\"c,d", {u"a", u"b\"c", u"d"}, {u"a", u"b\"\"c", u"d"}},
      {u"", {u""}, {u""}},
      {u"a,b,", {u"a", u"b", u""}, {u"a", u"b", u""}},
      {u",", {u"", u""}, {u"", u""}},
      // An unclosed quote protects nothing.
      {u"a,\"b,c", {u"a", u"\"b", u"c"}, {u"a", u"\"b", u"c"}},
      // Trailing spaces count for the quote test only; leading spaces make it unquoted.
      {u"\"x\"  ,y", {u"x", u"y"}, {u"x", u"y"}},
      {u" \"x\",y", {u" \"x\"", u"y"}, {u" \"x\"", u"y"}},
      {u"a ,b", {u"a ", u"b"}, {u"a ", u"b"}},
      {u"\"\",a", {u"", u"a"}, {u"", u"a"}},
      {u"\"a\"\"b\",c", {u"a\"b", u"c"}, {u"a\"\"b", u"c"}},
      {u"\"\"\"\"", {u"\""}, {u"\"\""}},
      // Quotes inside an unquoted field still protect a separator.
      {u"say \"hi, you\" now,x", {u"say \"hi, you\" now", u"x"}, {u"say \"hi, you\" now", u"x"}},
      {u"\"a\",\"b\"", {u"a", u"b"}, {u"a", u"b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text.begin(), c.text.end()));
    FieldList fields = {u"stale"};
    EXPECT_TRUE(SplitQuotedText(c.text, fields, u',', false));
    EXPECT_EQ(fields, c.merged);
    EXPECT_TRUE(SplitQuotedText(c.text, fields, u',', true));
    EXPECT_EQ(fields, c.kept);
  }
}

TEST(SplitQuotedText, RawPiecesAreUnchanged) {
  const auto pieces = SplitAtUnquotedSeparators(u"x = \"\"\n\"a\nb\"\n\"q\"", u'\n');
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0], u"x = \"\"");
  EXPECT_EQ(pieces[1], u"\"a\nb\"");
  EXPECT_EQ(pieces[2], u"\"q\"");
}

}  // namespace
}  // namespace zorvik
