/*
 * Runs filters against records and checks three outcomes: whether the filter parses, whether the
 * record passes, and which error text is left. Record builds the field texts by name, and Check
 * takes a case through SetExpression, Evaluate and GetErrorText in that order. Names, types and
 * field texts are parallel lists, so one index means the same field in all three. Further tests
 * keep one filter object through failed and good parses, feed very long input, try MatchWildcard
 * alone, and switch case sensitivity through the project file.
 */
#include "datasources/filter_expression.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/corelib/corelib_test_fixture.h"
#include "testing/time_zone_fixture.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

// A field's place here is also its place in kTypes and in Record::fields: Flow Rate is index 3 in
// all of them. A field added to one list has to be added to the others at the same index.
const std::vector<std::u16string> kNames = {u"Level", u"Name", u"Time", u"Flow Rate", u"Day",
                                            u"Clock", u"A",    u"B",    u"C"};
// Types 8, 7 and 6 belong to Time, Day and Clock and make the filter compare instants; type 1, on
// Name, makes it compare texts. Level and Flow Rate have type 2 and compare as numbers.
const std::vector<std::uint16_t> kTypes = {2, 1, 8, 2, 7, 6, 3, 4, 5};

// A record of kNames: the fields named, numbers 0 and texts empty otherwise.
struct Record {
  // With no values given, the record keeps its defaults. A name that is not in kNames yields index
  // 9, one past the last field, and at() throws, so a misspelt name stops the test instead of
  // judging a record that lacks the value.
  Record(std::initializer_list<std::pair<std::u16string_view, std::u16string_view>> values = {}) {
    for (const auto& [name, value] : values) {
      const auto at = std::find(kNames.begin(), kNames.end(), name);
      fields.at(static_cast<std::size_t>(at - kNames.begin())).assign(value);
    }
  }
  // Returns a copy, so the texts outlive a Record that was only a temporary in the calling
  // expression.
  std::vector<std::u16string> Fields() const { return fields; }
  // Nine texts in the order of kNames. Level, Flow Rate, A, B and C start at 0, so a case on A, B
  // or C needs to name only the fields that should differ from 0.
  std::vector<std::u16string> fields = {u"0", u"", u"", u"0", u"", u"", u"0", u"0", u"0"};
};

// One row of the filter table. The expected values describe the state after both the parse and the
// evaluation.
struct Case {
  // The error defaults to empty, and Check compares it even then, so a row without an error text
  // asserts that none was left.
  Case(std::u16string filter, Record record, bool parses, bool passes, std::u16string error = u"")
      : filter(std::move(filter)), record(std::move(record)), parses(parses), passes(passes), error(std::move(error)) {}
  std::u16string filter;
  Record record;
  bool parses;
  bool passes;
  std::u16string error;
};

// The record is evaluated even when the parse was expected to fail, which is why such rows also
// say false for passes. The error is read last, so it covers both steps. The filter comes from the
// caller and may have been used before: SetExpression has to replace whatever it held.
void Check(CFilterExpression& filter, const Case& c) {
  const std::string what = Utf16ToUtf8(c.filter);
  EXPECT_EQ(filter.SetExpression(kNames, kTypes, c.filter, u"[]"), c.parses) << what;
  const std::vector<std::u16string> fields = c.record.Fields();
  EXPECT_EQ(filter.Evaluate(std::span<const std::u16string>(fields)), c.passes) << what;
  EXPECT_EQ(filter.GetErrorText(), c.error) << what;
}

// The separator goes between parts only, so Repeat(u"Level", 3, u" - ") gives "Level - Level -
// Level", with nothing to trim at either end. A count of 0 gives an empty text.
std::u16string Repeat(std::u16string_view part, int count, std::u16string_view separator = u"") {
  std::u16string text;
  for (int i = 0; i < count; ++i) text.append(i ? separator : u"").append(part);
  return text;
}

// The zone is fixed so that local and UTC texts differ by an hour.
class FilterExpressionTest : public TimeZoneFixture {
 protected:
  // The zone is chosen after the base class has set itself up. The January times in the cases rely
  // on it: 11:20:31 in a Time field is 10:20:31 with a Z.
  void SetUp() override {
    TimeZoneFixture::SetUp();
    UseZone(kCentralEurope);
  }
};

// The grouping rows tell one reading from another by their numbers. 10 - 3 - 2 is 5 from the left
// and 9 from the right. With only C = 3 true, "A = 1 AND B = 2 OR C = 3" fails, because it reads
// as A = 1 AND (B = 2 OR C = 3); AND binding tighter would let it pass. 2 + 3 * 4 is 14, so
// products still come before sums.
TEST_F(FilterExpressionTest, RecordsPassAsTheFilterSays) {
  // Two expectations are easy to misread. Texts that name no instant compare as equal to each
  // other, so an impossible date matches a field that holds no date. A number compared with a text
  // field becomes text with six decimals, so Level * 2 for Level 2 equals "4.000000" and not "4".
  std::vector<Case> cases = {
      // Wildcards on text fields, case counting by default.
      {u"Name = 'Pump*'", {{u"Name", u"Pump12"}}, true, true},
      {u"Name = 'Pump*'", {{u"Name", u"pump12"}}, true, false},
      {u"Name = 'P?mp'", {{u"Name", u"Pump"}}, true, true},
      {u"Name <> 'P*'", {{u"Name", u"Valve"}}, true, true},
      // LIKE: leading, trailing and both asterisks; other asterisks are themselves.
      {u"Name LIKE '*mp'", {{u"Name", u"Pump"}}, true, true},
      {u"Name LIKE '*mp'", {{u"Name", u"mpPump"}}, true, false},
      {u"Name LIKE 'Pu*'", {{u"Name", u"Pump"}}, true, true},
      {u"Name LIKE '*um*'", {{u"Name", u"Pump"}}, true, true},
      {u"Name LIKE '*'", {{u"Name", u""}}, true, true},
      {u"Name LIKE 'P*p'", {{u"Name", u"Pump"}}, true, false},
      {u"Name LIKE 'P*p'", {{u"Name", u"P*p"}}, true, true},
      {u"Name NOT LIKE 'Pu*'", {{u"Name", u"Pump"}}, true, false},
      {u"name like 'pu*' and level > 1", {{u"Level", u"2"}, {u"Name", u"Pump"}}, true, false},
      {u"name like 'Pu*' and level > 1", {{u"Level", u"2"}, {u"Name", u"Pump"}}, true, true},
      // Text order: unsigned code units, a prefix first.
      {u"Name < 'Pump1'", {{u"Name", u"Pump"}}, true, true},
      {u"Name > 'Z'", {{u"Name", u"a"}}, true, true},
      {u"Name >= 'Pump'", {{u"Name", u"Pump"}}, true, true},
      // Numbers.
      {u"Level / 2 > 3", {{u"Level", u"8"}}, true, true},
      {u"Level > -5", {{u"Level", u"-3"}}, true, true},
      {u"Level > - 5", {{u"Level", u"-3"}}, true, true},
      {u"[Flow Rate] >= 10", {{u"Flow Rate", u"12"}}, true, true},
      {u"Level > 10", {{u"Level", u"12  "}}, true, true},
      {u"'5' < Level", {{u"Level", u"8"}}, true, true},
      {u"Level", {{u"Level", u"8"}}, true, false},
      {u"Level <> 3", {{u"Level", u"3.0"}}, true, false},
      // Blank fields.
      {u"Level > 10", {{u"Level", u""}}, true, false},
      {u"Level > 10", {{u"Level", u"   "}}, true, false},
      {u"Level = ''", {{u"Level", u""}}, true, true},
      {u"Level = ''", {{u"Level", u"  "}}, true, true},
      {u"Level <> ''", {{u"Level", u"1"}}, true, true},
      // Dates and times: ISO texts with Z are UTC, without it local (UTC+1 here).
      {u"Time > 'ISO 2026-01-31T10:20:30Z'", {{u"Time", u"01/31/2026 11:20:31"}}, true, true},
      {u"Time > 'ISO 2026-01-31T10:20:32Z'", {{u"Time", u"01/31/2026 11:20:31"}}, true, false},
      {u"Time < 'ISO 2026-01-31T11:20:32'", {{u"Time", u"01/31/2026 11:20:31"}}, true, true},
      {u"Time = 'ISO 2026-01-31T10:20:31.0Z'", {{u"Time", u"01/31/2026 11:20:31"}}, true, true},
      {u"Time = 'iso 2026-1-31t10:20:31z'", {{u"Time", u"01/31/2026 11:20:31"}}, true, true},
      {u"Time > 'ISO'", {{u"Time", u"01/31/2026 11:20:31"}}, true, false},
      {u"Time < '01/31/2026 12:00:00'", {{u"Time", u"01/31/2026 11:20:31"}}, true, true},
      {u"Time <> 'not a time'", {{u"Time", u"01/31/2026 11:20:31"}}, true, true},
      {u"Time = 'ISO 2026-02-30'", {{u"Time", u"not a time either"}}, true, true},
      {u"Day = 'ISO 2026-01-31'", {{u"Day", u"01/31/2026"}}, true, true},
      {u"Day < 'ISO 2026-13-01'", {{u"Day", u"01/31/2026"}}, true, false},
      {u"Clock = 'ISO 10:20:30'", {{u"Clock", u"10:20:30"}}, true, true},
      {u"Clock <> 'ISO 10:20:30Z'", {{u"Clock", u"10:20:30"}}, true, true},
      // Parentheses; one left open at the end is closed by the end.
      {u"(Level > 1", {{u"Level", u"2"}}, true, true},
      {u"(Level > 1 OR Level < -1) AND Name = 'x'", {{u"Level", u"-2"}, {u"Name", u"x"}}, true, true},
      // AND and OR bind equally and group to the right.
      {u"A = 1 OR B = 2 AND C = 3", {{u"A", u"1"}}, true, true},
      {u"A = 1 AND B = 2 OR C = 3", {{u"C", u"3"}}, true, false},
      {u"A = 1 AND B = 2 OR C = 3", {{u"A", u"1"}, {u"C", u"3"}}, true, true},
      // Arithmetic groups to the left and keeps doubles.
      {u"Level = 10 - 3 - 2", {{u"Level", u"5"}}, true, true},
      {u"Level = 8 / 4 / 2", {{u"Level", u"1"}}, true, true},
      {u"Level / 3 * 3 = 1", {{u"Level", u"1"}}, true, true},
      {u"Level / 10000000 > 0", {{u"Level", u"1"}}, true, true},
      {u"Level > 5 - 3", {{u"Level", u"3"}}, true, true},
      {u"-5 < Level", {{u"Level", u"-3"}}, true, true},
      {u"2 + 3 * 4 = Level", {{u"Level", u"14"}}, true, true},
      // Quoted literals keep backslashes; either quote closes.
      {u"Name = 'a\\'b'", {{u"Name", u"a\\'b"}}, true, true},
      {u"Name = \"Pump'", {{u"Name", u"Pump"}}, true, true},
      // Empty filters let everything pass.
      {u"", {}, true, true},
      {u"  \t", {}, true, true},
      // Evaluation errors fail the record with the error text.
      {u"'abc' = Name", {{u"Name", u"12"}}, true, false, u"Error: abc is not a number"},
      {u"Level > 5", {{u"Level", u"high"}}, true, false, u"Error: high is not a number"},
      {u"Level > 1e5", {{u"Level", u"1"}}, true, false, u"Can't find symbol: 1e5"},
      {u"Level > +5", {{u"Level", u"9"}}, true, false, u"Can't find symbol: +"},
      {u"Name + 1 > 0", {{u"Name", u"x"}}, true, false, u"Error: Operation + not defined for 1"},
      {u"Time * 2 > 0", {{u"Time", u"01/31/2026 11:20:31"}}, true, false, u"Error: Operation * not defined for 2"},
      {u"Level LIKE '1*'", {{u"Level", u"12"}}, true, false, u"Error: Operation LIKE not defined for '1*'"},
      {u"Name = Level * 2", {{u"Level", u"2"}, {u"Name", u"4.000000"}}, true, true},
      {u"Name LIKE Level + 1", {{u"Level", u"2"}, {u"Name", u"3.000000"}}, true, true},
      {u"Level >", {{u"Level", u"2"}}, true, false, u"Can't find symbol: "},
      {u"[Flow-Rate] > 1", {}, true, false},  // a lone operand: "[Flow" is no name
      {u"Level > -Level", {{u"Level", u"2"}}, true, false, u"Can't find symbol: -Level"},
      // A failed left side leaves its error; one on the right is forgotten under AND/OR.
      {u"'abc' = Level AND Level > 1", {{u"Level", u"2"}}, true, false, u"Error: abc is not a number"},
      {u"Level > 1 AND 'abc' = Level", {{u"Level", u"2"}}, true, false},
      // Parse errors.
      {u"(A = 1 B", {}, false, false, u"Expected right parenthesis at:B"},
      {u"Name = 'abc", {{u"Name", u"abc"}}, false, false, u"Unterminated literal string"},
      {u"Name = 'abc\\'", {{u"Name", u"abc"}}, false, false, u"Unterminated literal string"},
      {u"Foo > 1", {}, false, false, u"No such element Foo"},
      {u"[Flow] > 1", {}, false, false, u"No such element Flow"},
      {u"Foo > 1 AND Bar > 2", {}, false, false, u"No such element Bar"},
      {u"((Level > 1) AND (Name = 'x'", {{u"Level", u"2"}, {u"Name", u"x"}}, true, true},
      {u"(Level > 1))", {{u"Level", u"2"}}, true, true},
      {u"(Level > 1 ,", {{u"Level", u"2"}}, false, false, u"Expected right parenthesis at:,"},
      // NOT without LIKE ends the relation; what follows is not read.
      {u"Name NOT 'x'", {{u"Name", u"x"}}, true, false},
      // Nesting: 100 levels parse, 101 do not.
      {Repeat(u"(", 100) + u"Level > 1" + Repeat(u")", 100), {{u"Level", u"2"}}, true, true},
      {Repeat(u"(", 101) + u"Level > 1" + Repeat(u")", 101), {{u"Level", u"2"}}, false, false,
       u"Parentheses nested deeper than 100"},
  };
  // Each row gets a new filter, so an error or expression left by one row cannot decide the next.
  for (const Case& c : cases) {
    CFilterExpression filter;
    Check(filter, c);
  }
}

// Long chains come from clients too: neither the parse nor the evaluation may recurse per term.
TEST_F(FilterExpressionTest, LongChainsAndPatternsStayWithinBounds) {
  // Builds "Level = 0 OR Level = 1" and so on up to 9999.
  std::u16string chain;
  for (int i = 0; i < 10000; ++i) chain.append(i ? u" OR " : u"").append(u"Level = " + Utf8ToUtf16(std::to_string(i)));
  CFilterExpression filter;
  // Only the last of the 10000 terms is true for 9999, so the evaluation has to reach the end of
  // the chain; 10000 matches no term at all.
  Check(filter, {chain, {{u"Level", u"9999"}}, true, true});
  Check(filter, {chain, {{u"Level", u"10000"}}, true, false});
  // With Level 1 this is 1 less 9999 ones, -9998, which is below 0 only if the whole chain is
  // subtracted from the left.
  Check(filter, {Repeat(u"Level", 10000, u" - ") + u" < 0", {{u"Level", u"1"}}, true, true});
  // The sum is 50000. There are no blanks here, so the operators alone have to end each name.
  Check(filter, {Repeat(u"Level", 50000, u"+") + u">0", {{u"Level", u"1"}}, true, true});
  // A single closing bracket stands after 50000 opening ones. The text still parses, as a lone
  // operand that passes no record and leaves no error.
  Check(filter, {Repeat(u"[", 50000, u" ") + u"]", {}, true, false});

  const std::u16string longName(100000, u'a');
  // No b occurs in the text, so the match must fail. Trying every way of sharing 100000 letters
  // among the asterisks would not end in practical time, so the matcher has to give up early. The
  // next pattern ends in an asterisk and matches.
  Check(filter, {u"Name = '*a*a*a*a*b'", {{u"Name", longName}}, true, false});
  Check(filter, {u"Name = '*a*a*a*a*'", {{u"Name", longName}}, true, true});
}

// One filter object passes through every state here, so the order of the steps matters: unset,
// failed, then parsed again.
TEST_F(FilterExpressionTest, AFailedParseFailsEveryRecordUntilAFilterParses) {
  CFilterExpression filter;
  const std::vector<std::u16string> record = Record{{u"Level", u"5"}}.Fields();
  EXPECT_TRUE(filter.Evaluate(std::span<const std::u16string>(record)));  // before any filter
  EXPECT_FALSE(filter.SetExpression(kNames, kTypes, u"Nope = 1", u"[]"));
  EXPECT_FALSE(filter.IsValid());
  // The record would satisfy a filter on Level; it fails because the last parse did. The parse
  // error is still there after the evaluation.
  EXPECT_FALSE(filter.Evaluate(std::span<const std::u16string>(record)));
  EXPECT_EQ(filter.GetErrorText(), u"No such element Nope");
  EXPECT_TRUE(filter.SetExpression(kNames, kTypes, u"Level = 5", u"[]"));
  EXPECT_TRUE(filter.Evaluate(std::span<const std::u16string>(record)));
  EXPECT_EQ(filter.GetErrorText(), u"");

  // Field texts given as views read the same.
  const std::vector<std::u16string_view> views = {u"4", u"Tank"};
  // The filter in force is still Level = 5, and the first view is 4.
  EXPECT_FALSE(filter.Evaluate(std::span<const std::u16string_view>(views)));
  // A record with fewer fields than names lacks the rest.
  EXPECT_TRUE(filter.SetExpression(kNames, kTypes, u"Name = 'Tank'", u"[]"));
  // Two views stand for the first two names. Name is the second, so the missing seven fields do
  // not matter to this filter.
  EXPECT_TRUE(filter.Evaluate(std::span<const std::u16string_view>(views)));
  const std::vector<std::u16string_view> shortRecord = {u"4"};
  // Name is known to the parse but has no text in this record, so the fault shows only on
  // evaluation, as a symbol that cannot be found.
  EXPECT_FALSE(filter.Evaluate(std::span<const std::u16string_view>(shortRecord)));
  EXPECT_EQ(filter.GetErrorText(), u"Can't find symbol: Name");

  // Without delimiters a bracket is an ordinary character.
  EXPECT_TRUE(filter.SetExpression(kNames, kTypes, u"Level > [Level]", u""));
  // An unknown word on the right of a comparison passes the parse and fails on evaluation. The
  // brackets appear in the error because they are now part of the word.
  EXPECT_FALSE(filter.Evaluate(std::span<const std::u16string_view>(views)));
  EXPECT_EQ(filter.GetErrorText(), u"Can't find symbol: [Level]");
}

TEST(MatchWildcard, PatternsMatchTheWholeText) {
  // This local type hides the Case of the filter tests.
  struct Case {
    std::u16string_view pattern;
    std::u16string_view text;
    bool matches;
  } cases[] = {
      {u"", u"", true},        {u"", u"a", false},       {u"*", u"", true},         {u"?", u"", false},
      {u"?", u"a", true},      {u"a?c", u"abc", true},   {u"a*c", u"abbbc", true},  {u"a*c", u"abcd", false},
      {u"A*", u"a", false},    {u"**", u"x", true},      {u"*b", u"abab", true},    {u"a*b*c", u"acb", false},
      {u"*.txt", u"x.txt", true}, {u"\\*", u"\\x", true},
  };
  // "*b" on "abab" needs the asterisk to reach past the first b to the last one. "a*c" fails on
  // "abcd" because the d is left over. A backslash does not escape: "\*" is a backslash followed
  // by anything.
  for (const Case& c : cases)
    EXPECT_EQ(MatchWildcard(c.pattern, c.text), c.matches) << Utf16ToUtf8(c.pattern) << " " << Utf16ToUtf8(c.text);
  EXPECT_FALSE(MatchWildcard(u"*a*a*a*a*b", std::u16string(200000, u'a')));
}

// The project's [Objects] FilterCaseSensitive=0 makes text comparisons ignore case.
class FilterCaseTest : public CoreLibProjectTest {};

// A new filter is made after every write of the project file, so nothing here relies on an
// existing filter noticing a changed setting.
TEST_F(FilterCaseTest, CaseIsIgnoredWhenTheProjectSaysSo) {
  WriteFileText(projectFile(), "[Objects]\r\nFilterCaseSensitive=0\r\n");
  CFilterExpression filter;
  EXPECT_FALSE(filter.IsCaseSensitive());
  Check(filter, {u"Name = 'Pump*'", {{u"Name", u"pump12"}}, true, true});
  Check(filter, {u"Name LIKE '*MP'", {{u"Name", u"pump"}}, true, true});
  Check(filter, {u"Name < 'b'", {{u"Name", u"A"}}, true, true});
  // A value of 2 ignores case just as 0 does; the last step expects 1 to make case count.
  WriteFileText(projectFile(), "[Objects]\r\nFilterCaseSensitive=2\r\nSize=1\r\n");
  EXPECT_FALSE(CFilterExpression().IsCaseSensitive());
  WriteFileText(projectFile(), "[Objects]\r\nFilterCaseSensitive=1\r\nSize=22\r\n");
  EXPECT_TRUE(CFilterExpression().IsCaseSensitive());
}

}  // namespace
}  // namespace zorvik
