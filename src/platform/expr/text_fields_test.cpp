/*
 * Runs the text expansion, the tag listing, the number-or-tag cells and the time texts of the
 * engine against tables of inputs. The ExpressionTest cases share the fixture's tags, such as
 * Tank1 at 2.5 and Label at "Tank farm", while the time test needs no fixture. Output buffers and
 * counts are often given a marker value before a call, so that a result the call failed to write
 * shows up. A CapturedLog stands before the calls whose logging is checked.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/expr/expression_engine.h"
#include "platform/expr/expression_test_fixture.h"

namespace zorvik {
namespace {

struct TextCase {
  std::u16string_view text;
  std::u16string_view expanded;
};

TEST_F(ExpressionTest, FieldsExpandInsideTexts) {
  // A brace inside quotes does not close its field, so the fourth text yields a}bc, while an empty
  // pair of braces stays as plain text. Tank1 * 2 prints as 5, without a decimal part.
  const TextCase cases[] = {
      {u"{Tank1}", u"2.5"},
      {u"{Tank1 * 2} units", u"5 units"},
      {u"Level {Label}: {Tank[Idx]} m", u"Level Tank farm: 20 m"},
      {u"{\"a}b\" + \"c\"}", u"a}bc"},
      {u"no fields", u"no fields"},
      {u"kept {} braces", u"kept {} braces"},
      {u"{SetTagValue(\"Count\",\"7\")}", u"1"},
      {u"", u""},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.text));
    char16_t result[256];
    // The calls take a terminated string, which a string_view does not promise, hence the copy.
    const std::u16string text(c.text);
    ASSERT_EQ(CVExecuteString(text.c_str(), result, 256, 1), 1);
    EXPECT_EQ(Utf16ToUtf8(result), Utf16ToUtf8(c.expanded));
    // The alarm task's form, its text outside the fields translated (no translation loaded).
    for (const int translate : {0, 1}) {
      ASSERT_EQ(CVExecuteStringExt2(text.c_str(), result, 256, 1, 0, 0, 3, 0, 0, -1, translate), 1);
      EXPECT_EQ(Utf16ToUtf8(result), Utf16ToUtf8(c.expanded));
    }
  }
  // Expanding a field runs its side effects: the SetTagValue text was expanded three times above,
  // and its quoted 7 arrived in Count as a number.
  EXPECT_EQ(CVReadInt(Key(u"Count")), 7);
}

TEST_F(ExpressionTest, AFailedExpansionLeavesNoPartialOutput) {
  // The first two texts have a good field before the bad one, so output written along the way
  // would show as "ok 2.5". The last needs 41 characters, 9 from Label and 32 after it, and the
  // buffer holds 24.
  const char16_t* failing[] = {
      u"ok {Tank1} then {Nope} end",  // unknown tag
      u"ok {Tank1} then {1 / 0}",     // run-time error
      u"ok {Tank1",                   // no closing brace
      u"ok {\"}",                     // the quote hides the brace
      u"{Label} and more text that does not fit",
  };
  for (const char16_t* text : failing) {
    SCOPED_TRACE(Utf16ToUtf8(text));
    test::CapturedLog log;
    std::u16string result(24, u'X');
    EXPECT_EQ(CVExecuteString(text, result.data(), 24, 1), 0);
    EXPECT_EQ(result[0], u'\0');
    // Filled again because the call above already cleared the first character, which would hide a
    // second call that writes nothing.
    result.assign(24, u'X');
    EXPECT_EQ(CVExecuteStringExt2(text, result.data(), 24, 1, 0, 0, 3, 0, 0, -1, 1), 0);
    EXPECT_EQ(result[0], u'\0');
    EXPECT_TRUE(log.Contains(u"Expression text"));
  }
  char16_t exact[4];
  EXPECT_EQ(CVExecuteString(u"{Tank2 * 250}", exact, 4, 1), 0);  // "1000" needs 5
  // Tank2 is 4, so this gives 100: three characters and the terminator fill the buffer exactly.
  EXPECT_EQ(CVExecuteString(u"{Tank2 * 25}", exact, 4, 1), 1);
  EXPECT_EQ(std::u16string(exact), u"100");
}

TEST_F(ExpressionTest, VarsInStringListTheTagsOfTheFields) {
  TagAddressKey keys[8];
  int count = -1;
  ASSERT_EQ(CVGetVarsInString(u"{Tank1} and {Tank2 + Tank1} at {Pumps[Idx].Speed}", keys, 8, &count), 1);
  // Keys come in order of first appearance and without repeats, so the second Tank1 adds nothing.
  // Pumps[Idx].Speed contributes its index tag Idx.
  EXPECT_EQ(std::vector<TagAddressKey>(keys, keys + count),
            (std::vector<TagAddressKey>{Key(u"Tank1"), Key(u"Tank2"), Key(u"Idx")}));
  // Two distinct tags with room for one key still count as success; the list is cut to the room
  // given.
  ASSERT_EQ(CVGetVarsInString(u"{Tank1} and {Tank2 + Tank1}", keys, 1, &count), 1);
  EXPECT_EQ(count, 1);
  ASSERT_EQ(CVGetVarsInString(u"plain text", keys, 8, &count), 1);
  EXPECT_EQ(count, 0);
  test::CapturedLog log;
  EXPECT_EQ(CVGetVarsInString(u"{Nope}", keys, 8, &count), 0);
  EXPECT_EQ(count, 0);
}

// The forms for a caller that says itself where a text stands: they log nothing and give the
// reason; the expansion of a worksheet's text logs only what a value does to fields that compile.
TEST_F(ExpressionTest, UnloggedFormsGiveTheReasonAndASheetTextLogsOnlyWhatAValueDoes) {
  // An unknown tag or a missing brace fails both the expansion and the tag listing. Division by
  // zero and a result too long fail the expansion alone, which is what a true compiles with a
  // non-empty why stands for.
  const struct {
    const char16_t* text;
    const char16_t* why;  // of the expansion, empty when it succeeds
    bool compiles;
  } cases[] = {
      {u"ok {Tank1}", u"", true},
      {u"ok {Tank1} then {Nope} end", u"unknown tag 'Nope'", false},
      {u"ok {Tank1", u"has no closing '}'", false},
      {u"ok {Tank1} then {1 / 0}", u"division by zero", true},
      {u"{Label} and more text that does not fit", u"the result needs", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.text));
    const bool expands = std::u16string_view(c.why).empty();
    test::CapturedLog log;
    std::u16string why = u"stale";
    std::u16string result(24, u'X');
    EXPECT_EQ(CVExecuteStringUnlogged(c.text, result.data(), 24, why), expands ? 1 : 0);
    // An empty c.why is found in any string, so for a success the next line does the real check:
    // the stale text must be gone.
    EXPECT_NE(why.find(c.why), std::u16string::npos) << Utf16ToUtf8(why);
    EXPECT_EQ(why.empty(), expands);
    TagAddressKey keys[4];
    int count = -1;
    why = u"stale";
    EXPECT_EQ(CVGetVarsInStringUnlogged(c.text, keys, 4, &count, why), c.compiles ? 1 : 0);
    EXPECT_EQ(why.empty(), c.compiles);
    // Must come before ExpandSheetText, which may write to the same log.
    EXPECT_EQ(log.Count(), 0u) << Utf16ToUtf8(log.Text());
    EXPECT_EQ(ExpandSheetText(c.text, result.data(), 24), expands ? 1 : 0);
    EXPECT_EQ(log.Contains(u"Expression text"), !expands && c.compiles) << Utf16ToUtf8(log.Text());
  }
}

struct ConstantCase {
  std::u16string_view text;
  int result;
  std::int32_t kind;
  double value;
};

TEST_F(ExpressionTest, NumberOrTagCells) {
  // An empty cell is a valid 0, and blanks around a number or tag are ignored. A refused text
  // leaves a number constant of 0.
  const ConstantCase cases[] = {
      {u"12.5", 1, TagConstant::kNumber, 12.5},
      {u" -3 ", 1, TagConstant::kNumber, -3},
      {u"", 1, TagConstant::kNumber, 0},
      {u"Tank1", 1, TagConstant::kTag, 2.5},
      {u" Tank[Idx] ", 1, TagConstant::kTag, 20},
      {u"Nope", 0, TagConstant::kNumber, 0},
      {u"12abc", 0, TagConstant::kNumber, 0},
  };
  for (const ConstantCase& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.text));
    test::CapturedLog log;
    TagConstant constant;
    EXPECT_EQ(CVGetVarCte(constant, c.text, u"Group 1"), c.result);
    EXPECT_EQ(constant.kind, c.kind);
    // No case expects -1, so a value left unwritten cannot pass.
    double value = -1;
    // Succeeds after a refused text too: the constant stays readable.
    EXPECT_EQ(CVGetCteVC(constant, value), 1);
    EXPECT_DOUBLE_EQ(value, c.value);
    if (c.result == 0) {
      EXPECT_TRUE(log.Contains(u"Group 1: "));
    }
  }
  TagConstant tank;
  ASSERT_EQ(CVGetVarCte(tank, u"Tank1"), 1);
  Write(u"Tank1", 9.5);  // the cell reads the present value
  double value = 0;
  EXPECT_EQ(CVGetCteVC(tank, value), 1);
  EXPECT_DOUBLE_EQ(value, 9.5);
}

TEST(ExpressionTimeText, FormatsAndReadsBack) {
  FileTime local;
  // The third member is the day of the week, so this is 3 February 2024, 09:05:07. The
  // milliseconds are 0 because the texts carry none, and the round trip below must give back an
  // equal time.
  ASSERT_TRUE(SystemTimeToFileTime(SystemTime{2024, 2, 0, 3, 9, 5, 7, 0}, local));
  EXPECT_EQ(LocalFileTimeText(local, 0), u"09:05:07");
  EXPECT_EQ(LocalFileTimeText(local, 1), u"02/03/2024");
  EXPECT_EQ(LocalFileTimeText(local, 2), u"02/03/2024 09:05:07");
  EXPECT_EQ(LocalFileTimeText(local, 3), u"");

  FileTime read;
  ASSERT_EQ(CVGetLocalFileTimeFromStr(u"02/03/2024 09:05:07", read), 1);
  EXPECT_EQ(read, local);
  ASSERT_EQ(CVGetLocalFileTimeFromStr(u" 02/03/2024 ", read), 1);
  EXPECT_EQ(LocalFileTimeText(read, 2), u"02/03/2024 00:00:00");
  // Each text fails at a different point: month 13 and 30 February have the right form but name no
  // real date, "02/03" lacks its year, and the last has text left over.
  for (std::u16string_view bad : {u"13/03/2024", u"02/30/2024", u"02/03", u"abc", u"02/03/2024 25:00", u"02/03/2024 x"})
    EXPECT_EQ(CVGetLocalFileTimeFromStr(bad, read), 0) << Utf16ToUtf8(bad);

  // Ten characters and the terminator; the returned length leaves the terminator out.
  char16_t text[11];
  EXPECT_EQ(CVGetStrFromLocalFileTime(local, text, 11, 1), 10);
  EXPECT_EQ(std::u16string(text), u"02/03/2024");
  EXPECT_EQ(CVGetStrFromLocalFileTime(local, text, 10, 1), 0);  // no room for the terminator
  EXPECT_EQ(text[0], u'\0');

  char16_t both[120];
  ASSERT_EQ(CVGetStrFromTime(local, both, 120), 19);
  EXPECT_EQ(std::u16string(both), u"02/03/2024 09:05:07");
  ASSERT_EQ(CVGetLocalFileTimeFromStr(both, read, 2), 1);
  EXPECT_EQ(read, local);
  EXPECT_EQ(CVGetStrFromTime(local, both, 19), 0);
}

}  // namespace
}  // namespace zorvik
