/*
 * Checks how report lines are filled from tag values, and holds the one-pass RTF functions against
 * a slower model made of whole-text replacements. The fixture loads three tags and gives two of
 * them values; the line cases write the third, Label, themselves and compare the filled line with
 * the expected text. The model needs no tags: random texts go through both forms, and the results
 * must be equal. The remaining tests look at single steps: what a failed evaluation leaves behind,
 * and how a field is divided into expression and format.
 */
#include "logic/report_text.h"

#include <gtest/gtest.h>

#include <random>

#include "core/core_test_support.h"
#include "platform/corelib/corelib.h"
#include "testing/captured_log.h"

namespace zorvik {
namespace {

class ReportTextTest : public CoreTaskTest {
 protected:
  // The tag list has to be loaded before the writes, because Write looks each name up in the tag
  // database.
  void SetUp() override {
    CoreTaskTest::SetUp();
    const std::filesystem::path tags = projectFolder() / "Database" / "tagl.txt";
    test::WriteFileText(tags, "Tank1 Real\r\nCount Integer\r\nLabel String\r\n");
    ASSERT_TRUE(library_.LoadTagList(tags));
    Write(u"Tank1", u"3.14159");
    Write(u"Count", u"255");
  }
  // A failed lookup ends this helper alone: ASSERT_EQ returns from Write, and the calling test
  // goes on without the value.
  static void Write(std::u16string_view name, std::u16string_view value) {
    TagAddressKey key;
    ASSERT_EQ(DBGetVar(key, name), 1);
    CVWriteString(key, value, -1);
  }
};

// The RTF protection as a series of whole-text replacements, the form whose results the
// one-pass functions must give for every text.
void ReplaceEvery(std::u16string& text, std::u16string_view from, std::u16string_view to) {
  // The search resumes behind each hit in the source text, so a replacement is not searched again
  // and "\" can become "\\" without looping. An empty `from` would match at the same place
  // forever.
  std::u16string out;
  std::size_t pos = 0;
  for (std::size_t hit = text.find(from); hit != std::u16string::npos; hit = text.find(from, pos)) {
    out.append(text, pos, hit - pos).append(to);
    pos = hit + from.size();
  }
  text = out.append(text, pos);
}
std::u16string Mark(char16_t suffix) { return std::u16string(kRtfPlaceholder) + suffix; }
// The order matters. A placeholder already in the text is first set aside under A, so no later
// pass takes it for a mark. Escaped braces wait under R while bare ones are marked: "{\b \{X\}}"
// ends with mark 1 for the outer "{", mark 3 for the "\" of "\b", a plain "{X}", and mark 2 for
// the outer "}".
std::u16string ProtectByPasses(std::u16string text) {
  const std::u16string p(kRtfPlaceholder);
  const std::pair<std::u16string, std::u16string> passes[] = {
      {p, Mark(u'A')},        {u"\\{", Mark(u'R')},  {u"{", Mark(u'1')},         {Mark(u'R'), u"{"},
      {u"\\}", Mark(u'R')}, {u"}", Mark(u'2')},      {Mark(u'R'), u"}"},         {u"\\\\\\\\", Mark(u'T')},
      {u"\\\\", Mark(u'R')}, {u"\\", Mark(u'3')}, {Mark(u'R'), u"\\"},      {Mark(u'T'), u"\\\\"},
      {Mark(u'A'), p}};
  for (const auto& [from, to] : passes) ReplaceEvery(text, from, to);
  return text;
}
// The value's own characters are escaped before the marks turn back into RTF syntax; the other way
// round, the restored "\" and braces would be escaped too. Backslashes go first, so those added
// before braces are not doubled.
std::u16string RestoreByPasses(std::u16string text) {
  const std::pair<std::u16string, std::u16string> passes[] = {
      {u"\\", u"\\\\"}, {Mark(u'3'), u"\\"}, {u"}", u"\\}"}, {Mark(u'2'), u"}"}, {u"{", u"\\{"}, {Mark(u'1'), u"{"}};
  for (const auto& [from, to] : passes) ReplaceEvery(text, from, to);
  return text;
}

TEST(ReportRtfSyntax, OnePassGivesWhatTheReplacementPassesGiveForAnyText) {
  // The backslash is listed three times so that runs of two and four, which have passes of their
  // own, turn up often.
  const std::u16string pieces[] = {u"\\", u"\\", u"\\", u"{", u"}", u"a", u"1", u"2", u"3", u"A", u"R", u"T",
                                   std::u16string(kRtfPlaceholder), Mark(u'1'), Mark(u'2'), Mark(u'3'), Mark(u'A')};
  // A fixed seed gives the same texts in each run, so the round number in a failure message is
  // enough to find the text again.
  std::mt19937 random(7);
  for (int round = 0; round < 20000; ++round) {
    std::u16string text;
    const int count = static_cast<int>(random() % 12);
    for (int i = 0; i < count; ++i) text += pieces[random() % std::size(pieces)];
    ASSERT_EQ(ProtectRtfSyntax(text), ProtectByPasses(text)) << "round " << round;
    ASSERT_EQ(RestoreRtfSyntax(text), RestoreByPasses(text)) << "round " << round;
  }
}

struct Case {
  std::u16string_view label;  // the text tag's value
  std::u16string_view line;
  int mode;
  bool fixed;
  std::u16string_view expected;
};

TEST_F(ReportTextTest, LinesAreFilledAsTheTemplateSays) {
  // Fixed width counts the braces: "{Tank1 2}" has 9 characters, so "3.14" gets 5 blanks, and
  // "{Label}" has 7, so "much too long" is cut to "much to". In RTF mode a character such as
  // U+4E2D becomes its decimal code, 20013.
  const Case cases[] = {
      {u"", u"Level {Tank1 2} m", kReportTextMode, false, u"Level 3.14 m"},
      {u"", u"Level {Tank1 2} m", kReportTextMode, true, u"Level 3.14      m"},
      {u"", u"[{\"x}y\"}]", kReportTextMode, false, u"[x}y]"},
      {u"", u"a{}b", kReportTextMode, false, u"a{}b"},
      {u"", u"a{ b", kReportTextMode, false, u"a{ b"},
      {u"", u"x {NoSuchTag} y", kReportTextMode, false, u"x {NoSuchTag} y"},
      {u"", u"{Count H}", kReportTextMode, false, u"FF"},
      {u"", u"{Tank1 0}|{Tank1 3}", kReportTextMode, false, u"3|3.142"},
      {u"", u"{Tank1 \"%5.1f\"}", kReportTextMode, false, u"  3.1"},
      {u"", u"{'Count + 1'}", kReportTextMode, false, u"256"},
      // Without single quotes the last word of an expression with blanks is taken for a format.
      {u"", u"{ Count  +  1 }", kReportTextMode, false, u"{Count  +}"},
      {u"", u"[{Label}]", kReportTextMode, false, u"[]"},
      {u"", u"[{Label}]", kReportTextMode, true, u"[       ]"},
      {u"toolong", u"[{Label}]", kReportTextMode, false, u"[toolong]"},
      {u"much too long", u"[{Label}]", kReportTextMode, true, u"[much to]"},
      {u"\u4E2D", u"{Label}", kReportTextMode, false, u"\u4E2D"},
      {u"", u"{\\b Level \\{Tank1 2\\}}\\par", kReportRtfMode, false, u"{\\b Level 3.14}\\par"},
      {u"a{b\\c}", u"\\{Label\\}", kReportRtfMode, false, u"a\\{b\\\\c\\}"},
      {u"\u4E2D", u"{\\f1 \\{Label\\}}", kReportRtfMode, false, u"{\\f1 \\u20013?}"},
      {u"", u"x\\\\\\\\y {\\i z}", kReportRtfMode, false, u"x\\\\\\\\y {\\i z}"},
  };
  for (const Case& c : cases) {
    // The cases share one tag, so even an empty label is written, to replace the value of the case
    // before.
    Write(u"Label", c.label);
    EXPECT_EQ(ReportTextToRtf(c.line, c.mode, c.fixed), c.expected) << Utf16ToUtf8(c.line);
  }
}

TEST_F(ReportTextTest, AFieldThatDoesNotEvaluateIsLoggedAndKeptBraced) {
  std::u16string result;
  EXPECT_FALSE(EvaluateFormattedField(u"NoSuchTag", u"", 0, result));
  EXPECT_EQ(result, u"{NoSuchTag}");
  EXPECT_TRUE(LogHas("Report: Invalid Command: {NoSuchTag}"));
  EXPECT_FALSE(EvaluateFormattedField(u"Label", u"\"%q\"", 0, result));
  EXPECT_EQ(result, u"Format(\"%q\",Label)");
}

TEST_F(ReportTextTest, FormatsAreSplitFromTheRight) {
  struct Split {
    std::u16string_view field;
    bool found;
    std::u16string_view expression;
    std::u16string_view format;
  };
  // Single quotes alone count as found, with an empty format. A last word that is no format, such
  // as "Count", leaves the whole field as the expression.
  const Split cases[] = {
      {u"Tank1 2", true, u"Tank1", u"2"},
      {u"  Tank1  H ", true, u"Tank1", u"H"},
      {u"Tank1 \"%6.2f m\"", true, u"Tank1", u"\"%6.2f m\""},
      {u"'Tank1 + 2'", true, u"Tank1 + 2", u""},
      {u"'Count + 1' 0", true, u"Count + 1", u"0"},
      {u"Tank1 + Count", false, u"Tank1 + Count", u""},
      {u"NoSuchTag \"%d\"", false, u"NoSuchTag \"%d\"", u""},
  };
  for (const Split& c : cases) {
    std::u16string expression;
    std::u16string format;
    EXPECT_EQ(SplitFieldFormat(c.field, expression, format), c.found) << Utf16ToUtf8(c.field);
    EXPECT_EQ(expression, c.expression);
    EXPECT_EQ(format, c.format);
  }
  EXPECT_EQ(BuildFormatExpression(u"A", u"H"), u"Format(\"%H\",A)");
  EXPECT_EQ(BuildFormatExpression(u"A", u"3"), u"Format(\"%.3f\",A)");
  EXPECT_EQ(BuildFormatExpression(u"A", u"\"%x\""), u"Format(\"%x\",A)");
  EXPECT_EQ(BuildFormatExpression(u"A", u""), u"A");
}

}  // namespace
}  // namespace zorvik
