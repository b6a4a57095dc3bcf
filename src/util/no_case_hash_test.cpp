// Names equal without regard to case hash alike, whether their units are folded four at a time
// (ASCII words) or one by one (words with other letters, and the last units of a name).
#include "util/no_case_hash.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>

#include "util/wide_text.h"

namespace zorvik {
namespace {

TEST(NoCaseHashTest, EqualityIgnoresCaseAndEqualNamesHashAlike) {
  struct Case {
    std::u16string_view a;
    std::u16string_view b;
    bool equal;
  };
  const Case cases[] = {
      {u"", u"", true},
      {u"a", u"A", true},
      {u"abcd", u"ABCD", true},
      {u"Values[1234]", u"vALUES[1234]", true},
      {u"Pumps[2].Speed1", u"PUMPS[2].SPEED1", true},
      // Next to the letters: '@' and '`', '[' and '{' differ by the same bit as a case.
      {u"@@@@", u"````", false},
      {u"[[[[x", u"{{{{x", false},
      {u"AZaz", u"azAZ", true},
      // Other letters inside a word of four and in the last units.
      {u"\u00c4rger", u"\u00e4RGER", true},
      {u"Ma\u00dfe\u00d6l", u"MA\u00dfE\u00f6L", true},
      {u"\u0416\u0416\u0416\u0416", u"\u0436\u0436\u0436\u0436", true},
      {u"\u00c4rger", u"\u00c5rger", false},
      {u"Values[1]", u"Values[2]", false},
      {u"Level", u"Level ", false},
      {u"Leve", u"Levl", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.a) + " / " + Utf16ToUtf8(c.b));
    EXPECT_EQ(NoCaseEqual{}(c.a, c.b), c.equal);
    EXPECT_EQ(NoCaseEqual{}(c.a, c.b), EqualsNoCase(c.a, c.b)) << "as the general comparison";
    if (c.equal) {
      EXPECT_EQ(NoCaseHash{}(c.a), NoCaseHash{}(c.b));
    }
  }
}

TEST(NoCaseHashTest, NamesThatDifferInOneDigitHashApart) {
  std::unordered_set<std::size_t> hashes;
  for (int i = 0; i < 10000; ++i) hashes.insert(NoCaseHash{}(u"Values[" + Utf8ToUtf16(std::to_string(i)) + u"]"));
  EXPECT_EQ(hashes.size(), 10000u);
}

}  // namespace
}  // namespace zorvik
