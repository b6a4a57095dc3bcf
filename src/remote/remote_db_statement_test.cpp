/*
 * Checks the statement builder, the literal parser, the trimming and the opening of connections,
 * mostly through tables of cases run in a loop. The builder and parser tests compare parameters in
 * the short text form that Described makes. The connection tests write real sheets into a
 * temporary project and open them, so they cover the path from name to delimiters as a whole.
 */
#include "remote/remote_db_statement.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/core_test_support.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

// Also what a sheet without delimiter keys is expected to give, as the first case of the sheet
// test shows.
const XdbDelimiters kQuotes{u"\"", u"\"", u"\"", u"\""};

// Makes the element type that the column and value spans need. The vectors own the holders, so
// they must outlive the statement parts that view them.
std::vector<CWideStringHolder<64>> Holders(std::initializer_list<std::u16string_view> texts) {
  return {texts.begin(), texts.end()};
}

// A parameter as "<kind>:<text>" for the tables below.
std::u16string Described(const CDbParameter& parameter) {
  // The kind is read from the value and not from the parameter, so a parameter with only its value
  // set can be described too.
  const CDbValue& value = parameter.value;
  std::u16string text;
  switch (value.GetKind()) {
    case DbValueKind::Integer:
      text = FormatWide(u"%d", value.GetInt());
      break;
    case DbValueKind::Double:
      text = FormatWide(u"%g", value.GetDouble());
      break;
    case DbValueKind::String:
      text = value.GetTextView();
      break;
    // NULL has no text of its own, so it shows as its kind alone: "6:".
    default:
      break;
  }
  return FormatWide(u"%d:", static_cast<int>(value.GetKind())) + text;
}

// Each case gives the exact SQL, the trailing blank of an INSERT included, together with the
// parameters and the SQL flag. The case with "1); DROP TABLE T; --" shows that such a value is
// kept as written and reported through carriesSql, not refused.
TEST(RemoteDbStatement, StatementsFrameTheirNamesAndBindTheirLiterals) {
  struct Case {
    const char* name;
    RemoteStatementKind kind;
    std::u16string_view table;
    std::vector<CWideStringHolder<64>> columns;
    std::vector<CWideStringHolder<64>> values;
    std::u16string_view condition;
    XdbDelimiters delimiters;
    std::u16string sql;
    // The bound values in order, in the form of Described: "1:7" is the integer 7, "2:-2.5" a
    // double and "3:x" a text.
    std::vector<std::u16string> parameters;
    bool carriesSql;
  } cases[] = {
      {"an insert with columns", RemoteStatementKind::Insert, u"T", Holders({u"a", u"b"}), Holders({u"1", u"'x'"}), {},
       kQuotes, u"INSERT INTO \"T\"(\"a\",\"b\") VALUES(@p1,@p2) ", {u"1:1", u"3:x"}, false},
      {"brackets", RemoteStatementKind::Insert, u"T", Holders({u"a", u"b"}), Holders({u"1", u"'x'"}), {},
       XdbDelimiters{u"[", u"]", u"[", u"]"}, u"INSERT INTO [T]([a],[b]) VALUES(@p1,@p2) ", {u"1:1", u"3:x"}, false},
      {"no columns and no delimiters", RemoteStatementKind::Insert, u"T", {}, Holders({u"1"}), {}, XdbDelimiters(),
       u"INSERT INTO T VALUES(@p1) ", {u"1:1"}, false},
      {"more values than columns: the counts are not compared", RemoteStatementKind::Insert, u"plant.T",
       Holders({u"a"}), Holders({u"NULL", u" -2.5 "}), {}, kQuotes,
       u"INSERT INTO \"plant\".\"T\"(\"a\") VALUES(@p1,@p2) ", {u"6:", u"2:-2.5"}, false},
      {"two names and one value", RemoteStatementKind::Update, u"T", Holders({u"a", u"b"}), Holders({u"7"}), u" \t\r\n",
       kQuotes, u"UPDATE \"T\" SET \"a\"=@p1", {u"1:7"}, false},
      {"an update with a condition", RemoteStatementKind::Update, u"T", Holders({u"a"}), Holders({u"'it''s'"}),
       u" id = 3 ", kQuotes, u"UPDATE \"T\" SET \"a\"=@p1 WHERE id = 3", {u"3:it's"}, true},
      {"a delete with a blank condition", RemoteStatementKind::Delete, u"My Table", {}, {}, u"\v\f ", kQuotes,
       u"DELETE FROM \"My Table\"", {}, false},
      {"a value that is SQL text", RemoteStatementKind::Insert, u"T", Holders({u"a"}),
       Holders({u"1); DROP TABLE T; --"}), {}, kQuotes, u"INSERT INTO \"T\"(\"a\") VALUES(1); DROP TABLE T; --) ", {},
       true},
      {"kind 1 is the text alone", RemoteStatementKind::Sql, u"not checked;", {}, {}, {}, kQuotes, u"SELECT 1", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RemoteDbStatement statement;
    std::u16string error;
    // "SELECT 1" is passed for every kind, which also shows that the kinds other than Sql ignore
    // it.
    ASSERT_TRUE(BuildRemoteDbStatement(c.kind, {u"SELECT 1", c.table, c.condition, c.columns, c.values}, c.delimiters,
                                       statement, error))
        << Utf16ToUtf8(error);
    EXPECT_EQ(statement.sql, c.sql);
    std::vector<std::u16string> parameters;
    for (int i = 0; i < statement.parameters.GetSize(); ++i) {
      // Names count from 1 while the array counts from 0.
      EXPECT_EQ(statement.parameters[i].name.view(), FormatWide(u"@p%d", i + 1));
      parameters.push_back(Described(statement.parameters[i]));
    }
    EXPECT_EQ(parameters, c.parameters);
    EXPECT_EQ(statement.carriesSql, c.carriesSql);
  }
}

// A suite with a name of its own, because GoogleTest does not let TEST and TEST_F share one suite.
class RemoteDbNames : public CoreTaskTest {};

// Covers a quote, a bracket, an empty name, too many schema parts, a leading blank and a schema
// part on a column. The second case has a good column before the bad one, so the check has to go
// past the first.
TEST_F(RemoteDbNames, ANameThatIsNoNameRefusesTheStatementNamingIt) {
  struct Case {
    std::u16string_view table;
    std::vector<CWideStringHolder<64>> columns;
    // What the error must contain. An empty name cannot be searched for, so the error shows it as
    // ''.
    std::u16string_view named;
  } cases[] = {
      {u"T\"; DROP", {}, u"T\"; DROP"},
      {u"T", Holders({u"a", u"b]"}), u"b]"},
      {u"", {}, u"''"},
      {u"a.b.c", {}, u"a.b.c"},
      {u" T", {}, u" T"},
      {u"T", Holders({u"x.y"}), u"x.y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.table));
    RemoteDbStatement statement;
    std::u16string error;
    EXPECT_FALSE(BuildRemoteDbStatement(RemoteStatementKind::Insert, {{}, c.table, {}, c.columns, {}}, kQuotes,
                                        statement, error));
    EXPECT_NE(error.find(c.named), std::u16string::npos) << Utf16ToUtf8(error);
    // A refused statement holds no half-built SQL.
    EXPECT_EQ(statement.sql, u"");
  }
}

// The cases sit on the borders between the kinds: -2147483648 is still an integer, 2147483648
// becomes text, and "5." and "1e3" become doubles. Text that merely starts like a literal, such as
// "1e", "NULLX" or "1 + 1", has to come back as SQL text.
TEST(RemoteDbStatement, LiteralsAreNumbersQuotedTextsAndNull) {
  struct Case {
    std::u16string_view text;
    // Quoted texts are expected without their outer quotes and with '' reduced to one.
    std::optional<std::u16string> value;  // nothing: SQL text
  } cases[] = {
      {u"1", u"1:1"},
      {u"+42", u"1:42"},
      {u"-2147483648", u"1:-2147483648"},
      {u"2147483648", u"3:2147483648"},
      {u"0.5", u"2:0.5"},
      {u"-.5", u"2:-0.5"},
      {u"5.", u"2:5"},
      {u"1e3", u"2:1000"},
      {u" 7\t", u"1:7"},
      {u"NULL", u"6:"},
      {u"null", u"6:"},
      {u"''", u"3:"},
      {u"'it''s'", u"3:it's"},
      {u"'1); DROP TABLE T; --'", u"3:1); DROP TABLE T; --"},
      {u"'a'b'", std::nullopt},
      {u"'a''", std::nullopt},
      {u"'", std::nullopt},
      {u"", std::nullopt},
      {u"1e", std::nullopt},
      {u".", std::nullopt},
      {u"0x10", std::nullopt},
      {u"1 + 1", std::nullopt},
      {u"NULLX", std::nullopt},
      {u"CURRENT_TIMESTAMP", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.text));
    const std::optional<CDbValue> value = ParseSqlLiteral(c.text);
    // ASSERT rather than EXPECT, because the value is dereferenced further down.
    ASSERT_EQ(value.has_value(), c.value.has_value());
    if (!value) continue;
    CDbParameter parameter;
    parameter.value = *value;
    EXPECT_EQ(Described(parameter), *c.value);
  }
}

// One input goes through both functions, so that each case also shows what the right-hand trim
// leaves at the start. Blanks between the words must stay.
TEST(RemoteDbStatement, TrimmingTakesBlanksAndWhiteSpace) {
  struct Case {
    std::u16string text;
    std::u16string both;
    std::u16string right;
  } cases[] = {
      {u" \t a b \r\n\v\f", u"a b", u" \t a b"},
      {u"\t\n", u"", u""},
      {u"", u"", u""},
      {u"x", u"x", u"x"},
  };
  for (const Case& c : cases) {
    // Both functions change their argument in place, so each gets its own copy.
    std::u16string both = c.text;
    std::u16string right = c.text;
    TrimWhitespace(both);
    TrimRightWhitespace(right);
    EXPECT_EQ(both, c.both);
    EXPECT_EQ(right, c.right);
  }
}

class OpenXdcConnectionTest : public CoreTaskTest {
 protected:
  void SetUp() override {
    CoreTaskTest::SetUp();
    // Called before each test, as these tests open real connections.
    RegisterVnDbModule();
  }
  // Writes the sheet "<name>.xdc" over an earlier one of that name; `extra` goes right behind the
  // Database line and so still belongs to the [Connection] section.
  void Sheet(std::string_view name, std::string_view extra) {
    WriteFileText(configFolder() / (std::string(name) + ".xdc"),
                  "[Connection]\r\nDatabase=" + (temp_.path() / "x.db").string() + "\r\n" + std::string(extra));
  }
};

// One delimiter key is enough to lose the double quotes for tables and columns alike: with only
// the table prefix set, all four texts are expected empty. In the last case the ten-character
// suffix does not fit and takes its prefix with it, while the empty column suffix is read and its
// prefix stays.
TEST_F(OpenXdcConnectionTest, TheSheetDecidesTheDelimitersAPairNeedsBothOfItsTexts) {
  struct Case {
    const char* name;
    std::string_view sheet;
    XdbDelimiters delimiters;
  } cases[] = {
      {"none set: double quotes", "", kQuotes},
      {"all four", "TableDelimiterPrefix=[\r\nTableDelimiterSuffix=]\r\nColumnDelimiterPrefix=`\r\nColumnDelimiterSuffix=`\r\n",
       XdbDelimiters{u"[", u"]", u"`", u"`"}},
      {"only the table prefix", "TableDelimiterPrefix=[\r\n", XdbDelimiters()},
      {"the column pair only", "ColumnDelimiterPrefix=<\r\nColumnDelimiterSuffix=>\r\n", XdbDelimiters{u"", u"", u"<", u">"}},
      {"nine characters fit, ten do not",
       "TableDelimiterPrefix=123456789\r\nTableDelimiterSuffix=1234567890\r\nColumnDelimiterPrefix=123456789\r\n"
       "ColumnDelimiterSuffix=\r\n",
       XdbDelimiters{u"", u"", u"123456789", u""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sheet("plant", c.sheet);
    CDbConnection connection;
    // Question marks appear in no expected result, so a text the call failed to write would show.
    XdbDelimiters delimiters{u"?", u"?", u"?", u"?"};
    std::u16string message = u"stale";
    ASSERT_TRUE(OpenXdcConnection(&connection, u"plant", &message, &delimiters)) << Utf16ToUtf8(message);
    EXPECT_TRUE(connection.IsOpen());
    EXPECT_EQ(delimiters.tablePrefix, c.delimiters.tablePrefix);
    EXPECT_EQ(delimiters.tableSuffix, c.delimiters.tableSuffix);
    EXPECT_EQ(delimiters.columnPrefix, c.delimiters.columnPrefix);
    EXPECT_EQ(delimiters.columnSuffix, c.delimiters.columnSuffix);
  }
}

// The reasons tell the stages apart: a separator, a folder or an empty name is refused by the name
// check, while "none" gets as far as a sheet that does not exist. "plant.xdc" fails too, since the
// extension is added again and "plant.xdc.xdc" is looked for.
TEST_F(OpenXdcConnectionTest, NamesThatAreNoPlainFileNamesOpenNothing) {
  // A good sheet is there, so the failures below come from the names.
  Sheet("plant", "");
  // "..\x" would reach a sheet beside the configuration folder.
  WriteFileText(projectFolder() / "x.xdc", "[Connection]\r\nDatabase=" + (temp_.path() / "x.db").string() + "\r\n");
  struct Case {
    std::u16string_view name;
    std::u16string_view reason;
  } cases[] = {
      {u"..\\x", u"path separator"}, {u"../x", u"path separator"}, {u"..", u"folder"},
      {u"", u"empty"},               {u"none", u"cannot be opened"}, {u"plant.xdc", u"cannot be opened"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.name));
    CDbConnection connection;
    std::u16string message;
    EXPECT_FALSE(OpenXdcConnection(&connection, c.name, &message, nullptr));
    EXPECT_NE(message.find(c.reason), std::u16string::npos) << Utf16ToUtf8(message);
    // A handle of 0 shows that the connection was never opened.
    EXPECT_EQ(connection.GetHandle(), 0u);
  }
  CDbConnection connection;
  std::u16string message;
  // The sheet is found whatever the letter case of the name.
  EXPECT_TRUE(OpenXdcConnection(&connection, u"PLANT", &message, nullptr)) << Utf16ToUtf8(message);
  // A null connection is refused even with a good name, and its reason is empty.
  EXPECT_FALSE(OpenXdcConnection(nullptr, u"plant", &message, nullptr));
  EXPECT_EQ(message, u"");
}

}  // namespace
}  // namespace zorvik
