/*
 * Holds the matcher to its pattern rules from three sides: a table of short text and pattern
 * pairs, a pattern full of stars that would keep a backtracking matcher busy far too long, and
 * compiled patterns at and just past the length limit. The first two go through MatchWildcard,
 * which takes text and pattern together; the last also builds WildcardPattern objects and asks
 * them directly.
 */
#include "comserver/match_wildcard.h"

#include <gtest/gtest.h>

#include <string>

#include "util/wide_text.h"

namespace zorvik {
namespace {

TEST(MatchWildcard, EachElementOfAPattern) {
  // In the row with "Tank[[]#]" three elements follow "Tank": "[[]" is a set that holds just "[",
  // "#" takes the 1, and the "]" left over stands for itself, so "Tank[1]" matches.
  const struct {
    const char16_t* text;
    const char16_t* pattern;
    bool caseSensitive;
    bool matches;
  } cases[] = {
      {u"Tank1", u"T?nk#", false, true},      {u"tank2", u"T?nk#", false, true},
      {u"Tank10", u"T?nk#", false, false},    {u"TankA", u"T?nk#", false, false},
      {u"Pump", u"[!A-M]*", false, true},     {u"Motor", u"[!A-M]*", false, false},
      {u"motor", u"[!A-M]*", false, false},   {u"motor", u"[!A-M]*", true, true},
      {u"Level", u"", false, true},           {u"", u"", false, true},
      {u"", u"*", false, true},               {u"", u"?", false, false},
      {u"abc", u"a*c", false, true},          {u"ac", u"a*c", false, true},
      {u"abcd", u"a*c", false, false},        {u"Level", u"level", false, true},
      {u"Level", u"level", true, false},      {u"b", u"[abc]", false, true},
      {u"x", u"[a-cx]", false, true},         {u"-", u"[-]", false, true},
      {u"a", u"[a-", false, false},           {u"a", u"*[a", false, false},
      {u"a", u"[a-]", false, false},          {u"Tank[1]", u"Tank[[]#]", false, true},
      {u"ab", u"a***b", false, true},         {u"a", u"**a**", false, true},
      {u"abc", u"a**?**", false, true},       {u"abc", u"**??#", false, false},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(MatchWildcard(test.text, test.pattern, test.caseSensitive), test.matches)
        << Utf16ToUtf8(test.text) << " ~ " << Utf16ToUtf8(test.pattern) << (test.caseSensitive ? " (case)" : "");
  }
}

TEST(MatchWildcard, FiftyStarsAgainstALongTextEndInLinearSteps) {
  // The pattern is fifty times "*a" and then "b". In 5000 "a" the final "b" is never met, and
  // trying each way to share the text among fifty stars would not end in practice.
  std::u16string pattern;
  for (int i = 0; i < 50; ++i) pattern += u"*a";
  pattern += u"b";
  const std::u16string text(5000, u'a');
  EXPECT_FALSE(MatchWildcard(text, pattern, false));
  EXPECT_TRUE(MatchWildcard(text + u"b", pattern, false));
}

// One compiled pattern serves every text of a listing; the bound on its length is the last
// character it may have.
TEST(MatchWildcard, ACompiledPatternMatchesManyTextsAndALongerOneMatchesNothing) {
  const WildcardPattern tanks(u"t?nk*", false);
  EXPECT_TRUE(tanks.Matches(u"Tank1"));
  EXPECT_TRUE(tanks.Matches(u"tonk"));
  EXPECT_FALSE(tanks.Matches(u"Pump"));
  EXPECT_FALSE(tanks.TooLong());

  const std::u16string longest(kMaxWildcardPattern, u'*');
  EXPECT_FALSE(WildcardPattern(longest, false).TooLong());
  EXPECT_TRUE(MatchWildcard(u"Level", longest, false));
  const WildcardPattern tooLong(longest + u"*", false);
  EXPECT_TRUE(tooLong.TooLong());
  EXPECT_FALSE(tooLong.Matches(u"Level"));
  // A pattern that needs more characters than a text has.
  EXPECT_FALSE(MatchWildcard(u"Level", std::u16string(20000, u'?') + u"*", false));
  // The 2000 "?" use up the whole text, and the star takes an empty run.
  EXPECT_TRUE(MatchWildcard(std::u16string(2000, u'x'), std::u16string(2000, u'?') + u"*", false));
}

}  // namespace
}  // namespace zorvik
