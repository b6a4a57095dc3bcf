#include "comserver/match_wildcard.h"

#include <gtest/gtest.h>

#include <string>

#include "util/wide_text.h"

namespace zorvik {
namespace {

TEST(MatchWildcard, EachElementOfAPattern) {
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
  };
  for (const auto& test : cases) {
    EXPECT_EQ(MatchWildcard(test.text, test.pattern, test.caseSensitive), test.matches)
        << Utf16ToUtf8(test.text) << " ~ " << Utf16ToUtf8(test.pattern) << (test.caseSensitive ? " (case)" : "");
  }
}

TEST(MatchWildcard, FiftyStarsAgainstALongTextEndInLinearSteps) {
  std::u16string pattern;
  for (int i = 0; i < 50; ++i) pattern += u"*a";
  pattern += u"b";
  const std::u16string text(5000, u'a');
  EXPECT_FALSE(MatchWildcard(text, pattern, false));
  EXPECT_TRUE(MatchWildcard(text + u"b", pattern, false));
}

}  // namespace
}  // namespace zorvik
