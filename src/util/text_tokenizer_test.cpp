/*
 * Checks the tokenizer on literal texts: which tokens come out for a delimiter set, and how the
 * position carries over between calls that use different sets or an empty text.
 */
#include "util/text_tokenizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zorvik {
namespace {

std::vector<std::u16string> AllTokens(CTextTokenizer& tokenizer, std::u16string_view delimiters) {
  std::vector<std::u16string> tokens;
  while (const auto token = tokenizer.Next(delimiters)) tokens.emplace_back(*token);
  return tokens;
}

TEST(TextTokenizer, RunsOfDelimitersSeparateTokens) {
  struct Case {
    std::u16string_view text;
    std::u16string_view delimiters;
    std::vector<std::u16string> tokens;
  } cases[] = {
      {u"", CTextTokenizer::kDelimiters, {}},
      {u"\t|\n\f", CTextTokenizer::kDelimiters, {}},
      {u"a\tb\nc\fd|e", CTextTokenizer::kDelimiters, {u"a", u"b", u"c", u"d", u"e"}},
      {u"||a\t\t|b|", CTextTokenizer::kDelimiters, {u"a", u"b"}},
      {u"a b\r", CTextTokenizer::kDelimiters, {u"a b\r"}},
      {u"a|b\tc", CTextTokenizer::kDelimitersKeepingBar, {u"a|b", u"c"}},
  };
  for (const Case& c : cases) {
    CTextTokenizer tokenizer;
    tokenizer.Start(c.text);
    EXPECT_EQ(AllTokens(tokenizer, c.delimiters), c.tokens);
    // Holds even for a text of delimiters alone, because the failing Next that ends AllTokens
    // moves the position to the end.
    EXPECT_TRUE(tokenizer.AtEnd());
  }
}

// A request reads its own fields, then hands the rest of its text to a source, which
// starts with an empty settings text.
TEST(TextTokenizer, AnEmptyTextContinuesTheCallersTokens) {
  CTextTokenizer tokenizer;
  tokenizer.StartOrContinue(u"D\t7\tlog.txt|0|0|1");
  EXPECT_EQ(tokenizer.NextText(), u"D");
  EXPECT_EQ(tokenizer.NextInt(), 7);
  tokenizer.StartOrContinue(u"");
  EXPECT_EQ(tokenizer.NextText(), u"log.txt");
  EXPECT_EQ(tokenizer.NextInt(), 0);
  // A non-empty text replaces the old one at once; the unread "0|1" is dropped.
  tokenizer.StartOrContinue(u"other|5");
  EXPECT_EQ(tokenizer.NextText(), u"other");
  EXPECT_EQ(tokenizer.NextInt(), 5);
  EXPECT_FALSE(tokenizer.Next());
  EXPECT_EQ(tokenizer.NextInt(), 0);
  EXPECT_EQ(tokenizer.NextText(), u"");
}

TEST(TextTokenizer, ABarIsKeptWhenTheSetOmitsIt) {
  CTextTokenizer tokenizer;
  // The set is chosen for each call. With the default set the third read would skip the lone bar
  // as a delimiter and return ";" instead of "|". The last field shows that NextInt stops at the
  // first non-digit.
  tokenizer.Start(u"name\t1\t|\t;|\t12abc");
  EXPECT_EQ(tokenizer.NextText(), u"name");
  EXPECT_EQ(tokenizer.NextInt(), 1);
  EXPECT_EQ(tokenizer.NextText(CTextTokenizer::kDelimitersKeepingBar), u"|");
  EXPECT_EQ(tokenizer.NextText(CTextTokenizer::kDelimitersKeepingBar), u";|");
  EXPECT_EQ(tokenizer.NextInt(), 12);
}

}  // namespace
}  // namespace zorvik
