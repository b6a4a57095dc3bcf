/*
 * Feeds byte strings through ParseDatabaseDefaultsBytes and checks either the records and options
 * that come out or the reason for a refusal. The tests go through one helper, which also checks
 * that a result and a reason exclude each other. Accepted texts cover mixed order, both quote
 * styles and both encodings; refused ones each break one rule of the form.
 */
#include "platform/db/database_defaults.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "util/wide_text.h"

namespace zorvik {
namespace {

// Exactly one of the two outcomes is expected, a configuration or a reason, so a silent refusal
// fails here before the caller looks at anything.
std::optional<GatewayDatabaseConfig> Parse(std::string_view text, std::u16string* error = nullptr) {
  std::u16string reason;
  auto config = ParseDatabaseDefaultsBytes(text, reason);
  EXPECT_EQ(config.has_value(), reason.empty()) << Utf16ToUtf8(reason);
  if (error) *error = reason;
  return config;
}

// Secondary stands before Primary in the text, yet records[0] is still the primary connection: the
// element's name picks the record, not its position.
TEST(DatabaseDefaultsTest, ReadsBothConnectionsAndTheOptions) {
  const auto config = Parse(
      "\xEF\xBB\xBF<?xml version=\"1.0\"?>\r\n<!-- a <comment> -->\r\n<DatabaseDefaults>\r\n"
      "  <Secondary Provider='PostgreSQL' Database=\"plant\" Table=\"trend.samples\" Host=\"db&amp;1\" "
      "Port=\"5433\" User=\"&#x41;&#66;&lt;\"/>\r\n"
      "  <Primary Provider=\"SQLite\" Database=\"History.db\"/>\r\n  <Unknown Anything=\"1\"/>\r\n"
      "  <Options First=\"2\" Second=\"0\"/>\r\n</DatabaseDefaults>\r\n");
  ASSERT_TRUE(config);
  EXPECT_EQ(config->records[0].text1.view(), u"SQLite");
  EXPECT_EQ(config->records[0].text2.view(), u"History.db");
  EXPECT_EQ(config->records[0].tableName.view(), u"TrendSamples") << "a missing attribute keeps its default";
  EXPECT_EQ(config->records[1].text1.view(), u"PostgreSQL");
  EXPECT_EQ(config->records[1].tableName.view(), u"trend.samples");
  EXPECT_EQ(config->records[1].text4.view(), u"db&1");
  // Hexadecimal 41 is A, decimal 66 is B and the named entity is the bracket, so all three kinds
  // of reference meet in one value.
  EXPECT_EQ(config->records[1].text3.view(), u"AB<");
  EXPECT_EQ(config->records[1].numberA, 5433);
  EXPECT_EQ(config->options[0], 2);
  EXPECT_EQ(config->options[1], 0);
}

TEST(DatabaseDefaultsTest, AnEmptyRootGivesTheTrendEnginesDatabase) {
  std::string utf16 = "\xFF\xFE";
  // A zero byte after each ASCII character makes UTF-16LE; the braces build a two-character
  // string, so the zero is kept as data.
  for (char c : std::string("<DatabaseDefaults/>")) utf16 += std::string{c, '\0'};
  const auto config = Parse(utf16);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->records[0].text2.view(), u"TrendHistory.db");
  EXPECT_EQ(config->records[0].tableName.view(), u"TrendSamples");
  EXPECT_EQ(config->records[1].text2.view(), u"");
  EXPECT_EQ(config->options[1], 1);
}

TEST(DatabaseDefaultsTest, RefusesWhatIsNotTheForm) {
  struct Case {
    const char* text;
    const char16_t* reason;
  };
  // Each reason is only a fragment that the message must contain, so the rest of the wording may
  // change freely.
  for (const Case& c : {Case{"", u"root"}, Case{"<Defaults/>", u"root"},
                        Case{"<DatabaseDefaults><Primary Table=\"T\"", u"unclosed tag"},
                        Case{"<DatabaseDefaults><Primary Table=\"T/></DatabaseDefaults>", u"unclosed quote"},
                        Case{"<DatabaseDefaults><Primary Table=T/></DatabaseDefaults>", u"unquoted"},
                        Case{"<DatabaseDefaults><Primary Table=\"&bad;\"/></DatabaseDefaults>", u"unknown entity"},
                        Case{"<DatabaseDefaults><Primary Port=\"12x\"/></DatabaseDefaults>", u"no number"},
                        Case{"<DatabaseDefaults><Primary/><Primary/></DatabaseDefaults>", u"twice"},
                        Case{"<DatabaseDefaults><!-- open", u"comment"}}) {
    SCOPED_TRACE(c.text);
    std::u16string error;
    EXPECT_FALSE(Parse(c.text, &error));
    EXPECT_NE(error.find(c.reason), std::u16string::npos) << Utf16ToUtf8(error);
  }
}

}  // namespace
}  // namespace zorvik
