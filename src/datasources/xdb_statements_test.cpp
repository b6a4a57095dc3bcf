/*
 * Checks the statement builders, the name check, the value conversions and the field binding, for
 * the most part with tables of cases run by one loop. The tests on XdbFieldsTest work with three
 * tags whose values SetUp writes, and their expected parameters follow from these: Line is 2,
 * Ratio is 2.5 and Who is a text that reads like SQL. A value that slipped into the statement text
 * would therefore show in the comparison.
 */
#include "datasources/xdb_statements.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "platform/corelib/core_library.h"
#include "platform/corelib/corelib.h"
#include "platform/corelib/corelib_test_fixture.h"
#include "platform/expr/expression_engine.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

// The opening and closing marks differ, so a swapped prefix and suffix would show in the expected
// texts.
const XdbDelimiters kBrackets{u"[", u"]", u"[", u"]"};

TEST(XdbStatementTextTest, StatementsFrameTheirNamesWithTheDelimiters) {
  const std::vector<std::u16string> columns = {u"Id", u"Qty"};
  EXPECT_EQ(XdbInsertText(u"Orders", columns, kBrackets), u"INSERT INTO [Orders] ([Id], [Qty]) VALUES (@par0, @par1)");
  // The two blanks before SET and the capital in "@Par0" belong to the expected text; the insert
  // writes "@par0".
  EXPECT_EQ(XdbUpdateText(u"Orders", columns, u"Id=5", kBrackets),
            u"UPDATE [Orders]  SET [Id]=@Par0, [Qty]=@Par1 WHERE Id=5");
  EXPECT_EQ(XdbDeleteText(u"Orders", u"Id=5", kBrackets), u"DELETE FROM [Orders] WHERE Id=5");
  // The column delimiters are empty here, and the condition passes through as given, with its
  // "@w0" untouched.
  EXPECT_EQ(XdbDeleteText(u"plant.Orders", u"Id=@w0", {u"\"", u"\"", u"", u""}),
            u"DELETE FROM \"plant\".\"Orders\" WHERE Id=@w0")
      << "a schema is framed part by part";
  EXPECT_EQ(XdbInsertText(u"Orders", columns, XdbDelimiters()), u"INSERT INTO Orders (Id, Qty) VALUES (@par0, @par1)");
}

TEST(XdbStatementTextTest, NamesAreCheckedBeforeTheyAreFramed) {
  struct Case {
    std::u16string name;
    bool table;
    bool valid;
  };
  // Several rows stand on either side of a limit: 128 characters pass and 129 fail, and
  // "plant.Orders" passes as a table but not as a column. U+00FC and U+00DF are letters, while
  // U+00D7 is the multiplication sign left out of the range. "1 OR 1=1" fails on its '=' alone, as
  // digits, letters and inner blanks are allowed.
  const Case cases[] = {
      {u"Samples", false, true},
      {u"Line 2 $x_9", false, true},
      {u"Gr\u00FC\u00DFe", false, true},
      {u"plant.Orders", true, true},
      {u"plant.Orders", false, false},
      {u"a.b.c", true, false},
      {u"", false, false},
      {std::u16string(128, u'a'), false, true},
      {std::u16string(129, u'a'), false, false},
      {u" lead", false, false},
      {u"trail ", false, false},
      {u"plant. Orders", true, false},
      {u"x]; DROP TABLE y; --", false, false},
      {u"a\"b", false, false},
      {u"1 OR 1=1", false, false},
      {u"a\u00D7b", false, false},
  };
  for (const Case& c : cases) {
    const std::u16string error = CheckXdbName(c.name, c.table);
    EXPECT_EQ(error.empty(), c.valid) << Utf16ToUtf8(c.name);
    if (!c.valid) {
      // Comparing the whole message also pins the wording of the resource string and shows that
      // the name enters it unchanged.
      EXPECT_EQ(error, u"The name '" + c.name + u"' is not a valid table or column name");
    }
  }
}

TEST(XdbValueTextTest, DbValueToText) {
  struct Case {
    const char* name;
    // A lambda without captures converts to a plain function pointer, so each row can call the
    // setter of its own kind.
    void (*set)(CDbValue&);
    std::u16string text;
    BOOL result;
  };
  // The Boolean set from 5 shows that any value but 0 reads as TRUE. The string of 2000 characters
  // comes back with 1024, the buffer's 1025 less the terminator.
  const Case cases[] = {
      {"true", [](CDbValue& v) { v.SetBool(5); }, u"TRUE", 1},
      {"false", [](CDbValue& v) { v.SetBool(0); }, u"FALSE", 1},
      {"integer", [](CDbValue& v) { v.SetInt(-42); }, u"-42", 1},
      {"double", [](CDbValue& v) { v.SetDouble(2.5); }, u"2.5", 1},
      {"double whole", [](CDbValue& v) { v.SetDouble(2.0); }, u"2.0", 1},
      {"double zero", [](CDbValue& v) { v.SetDouble(0); }, u"0.0", 1},
      {"double 1234.5", [](CDbValue& v) { v.SetDouble(1234.5); }, u"1234.5", 1},
      {"double negative", [](CDbValue& v) { v.SetDouble(-0.125); }, u"-0.125", 1},
      {"string", [](CDbValue& v) { v.SetString(u"a b"); }, u"a b", 1},
      {"long string", [](CDbValue& v) { v.SetString(std::u16string(2000, u'x')); }, std::u16string(1024, u'x'), 1},
      {"null", [](CDbValue& v) { v.SetNull(); }, u"", 1},
      {"time",
       [](CDbValue& v) {
         FileTime time;
         // ASSERT macros need a function that returns void. A failure here leaves just the lambda,
         // and the loop goes on with the value unset.
         ASSERT_NE(CVGetLocalFileTimeFromStr(u"02/29/2024 13:04:05", time, 2), 0);
         v.SetTime(time);
       },
       u"02/29/2024 13:04:05", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CDbValue value;
    c.set(value);
    // The old content proves that the null row really empties the buffer instead of leaving it
    // alone.
    char16_t text[kXdbTextSize] = u"stale";
    EXPECT_EQ(DbValueToText(value, text), c.result);
    EXPECT_EQ(std::u16string(text), c.text);
  }
}

TEST(XdbValueTextTest, TextToDbValue) {
  struct Case {
    const char16_t* text;
    int wanted;
    BOOL result;
    DbValueKind kind;
    double number;           // Boolean, Integer, Double
    const char16_t* string;  // String
  };
  const int any = kXdbAnyKind;
  // The rows without a fixed kind show the order of the attempts: " 1" is a Boolean before it can
  // be an Integer, "-3.5" is a Double for its point, and "1-2" ends as a string because a minus
  // counts only in front. Kind 4 is not a wanted kind and behaves like any.
  const Case cases[] = {
      {u" 1", any, 1, DbValueKind::Boolean, 1, nullptr},
      {u"false", any, 1, DbValueKind::Boolean, 0, nullptr},
      {u"12", any, 1, DbValueKind::Integer, 12, nullptr},
      {u"-3.5", any, 1, DbValueKind::Double, -3.5, nullptr},
      {u"1-2", any, 1, DbValueKind::String, 0, u"1-2"},
      {u"  text", any, 1, DbValueKind::String, 0, u"  text"},
      {u"7", 4, 1, DbValueKind::Integer, 7, nullptr},
      {u"TRUE", 0, 1, DbValueKind::Boolean, 1, nullptr},
      {u"yes", 0, 0, DbValueKind::Null, 0, nullptr},
      {u"7", 1, 1, DbValueKind::Integer, 7, nullptr},
      {u"7.9", 1, 1, DbValueKind::Integer, 7, nullptr},
      {u"99999999999", 1, 1, DbValueKind::Integer, 2147483647, nullptr},
      {u"x7", 1, 0, DbValueKind::Null, 0, nullptr},
      {u"2.5", 2, 1, DbValueKind::Double, 2.5, nullptr},
      {u"1.2.3", 2, 0, DbValueKind::Null, 0, nullptr},
      {u"1", 3, 1, DbValueKind::String, 0, u"1"},
      {u"not a time", 5, 0, DbValueKind::Null, 0, nullptr},
      {u"anything", 6, 1, DbValueKind::Null, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.text) + " wanted " + std::to_string(c.wanted));
    CDbValue value;
    EXPECT_EQ(TextToDbValue(c.text, value, c.wanted), c.result);
    // Refused rows expect Null, the kind of a fresh CDbValue, which shows that a failed conversion
    // does not touch the value.
    EXPECT_EQ(value.GetKind(), c.kind);
    if (c.kind == DbValueKind::Double) {
      // Exact comparison works because -3.5 and 2.5 have exact binary forms.
      EXPECT_EQ(value.GetDouble(), c.number);
    }
    if (c.kind == DbValueKind::Boolean || c.kind == DbValueKind::Integer) {
      // GetInt reads a Boolean as well, so both kinds share this check.
      EXPECT_EQ(value.GetInt(), c.number);
    }
    if (c.string) {
      EXPECT_EQ(value.GetTextView(), c.string);
    }
  }
  CDbValue time;
  // A time is checked by turning it back into text, which spares the test the content of FileTime.
  // The leading blank must not disturb the conversion.
  ASSERT_EQ(TextToDbValue(u" 02/29/2024 13:04:05", time, 5), 1);
  ASSERT_EQ(time.GetKind(), DbValueKind::Time);
  char16_t text[kXdbTextSize];
  DbValueToText(time, text);
  EXPECT_EQ(std::u16string(text), u"02/29/2024 13:04:05");
}

// Fields need the tags of a project.
class XdbFieldsTest : public CoreLibProjectTest {
 protected:
  // The order matters: the base fixture first, then the tag list file, then the load that reads
  // it, and only then the lookups by tag name.
  void SetUp() override {
    CoreLibProjectTest::SetUp();
    WriteFileText(projectFolder() / "Database" / "tagl.txt", "Line Integer\r\nWho String\r\nRatio Real\r\n");
    ASSERT_TRUE(library_.LoadTagList(projectFolder() / "Database" / "tagl.txt"));
    TagAddressKey key;
    DBGetVar(key, u"Line");
    CVWriteInt(key, 2, -1);
    DBGetVar(key, u"Who");
    // Bound as a parameter this text is mere data; pasted into a condition it would match every
    // row.
    CVWriteString(key, u"1 OR 1=1", -1);
    DBGetVar(key, u"Ratio");
    CVWriteDouble(key, 2.5, -1);
  }
  CoreLibrary library_;
};

TEST_F(XdbFieldsTest, FieldsBecomeParametersOfTheirValuesKinds) {
  struct Parameter {
    std::u16string name;
    DbValueKind kind;
    std::u16string text;
  };
  struct Case {
    std::u16string text;
    std::u16string sql;
    std::vector<Parameter> parameters;
  };
  // In the row with 'Line {Line}: ''{Who}''' two fields end in one parameter, and the doubled
  // quotes become single ones in its value. Empty braces are no field: they stay in the SQL inside
  // and outside quotes, and no parameter results. {Line + 1} shows that a field is an expression,
  // here 2 + 1.
  const Case cases[] = {
      {u"Id = {Line}", u"Id = @w0", {{u"@w0", DbValueKind::Integer, u"2"}}},
      {u"Name = {Who}", u"Name = @w0", {{u"@w0", DbValueKind::String, u"1 OR 1=1"}}},
      {u"x > {Ratio} AND y < {Line + 1}", u"x > @w0 AND y < @w1",
       {{u"@w0", DbValueKind::Double, u"2.5"}, {u"@w1", DbValueKind::Integer, u"3"}}},
      {u"Name = 'Line {Line}: ''{Who}'''", u"Name = @w0", {{u"@w0", DbValueKind::String, u"Line 2: '1 OR 1=1'"}}},
      {u"Name = 'it''s {}' AND {} = 1", u"Name = 'it''s {}' AND {} = 1", {}},
      {u"[a] = 1 AND \"b\" = {Line}", u"[a] = 1 AND \"b\" = @w0", {{u"@w0", DbValueKind::Integer, u"2"}}},
      {u"", u"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.text));
    XdbStatement statement;
    std::u16string error;
    ASSERT_TRUE(AppendXdbFields(c.text, u"w", statement, error)) << Utf16ToUtf8(error);
    EXPECT_EQ(statement.sql, c.sql);
    // An assertion that ends the test, because the loop below indexes the parameters by the
    // expected count.
    ASSERT_EQ(statement.parameters.GetSize(), static_cast<int>(c.parameters.size()));
    for (std::size_t i = 0; i < c.parameters.size(); ++i) {
      const CDbParameter& parameter = statement.parameters[static_cast<int>(i)];
      EXPECT_EQ(parameter.name.view(), c.parameters[i].name);
      EXPECT_EQ(parameter.value.GetKind(), c.parameters[i].kind);
      // The kind is stored a second time beside the value, and the two must agree.
      EXPECT_EQ(parameter.kind, static_cast<std::uint8_t>(c.parameters[i].kind));
      char16_t text[kXdbTextSize];
      DbValueToText(parameter.value, text);
      EXPECT_EQ(std::u16string(text), c.parameters[i].text);
    }
  }
}

TEST_F(XdbFieldsTest, AFieldThatCannotBeBoundRefusesTheText) {
  struct Case {
    std::u16string text;
    std::u16string error;
  };
  // The rows cover a field without a value, one that does not compile, missing braces and each
  // refused quoting. In {"}" the brace belongs to a string of the expression, so the field is
  // never closed.
  const Case cases[] = {
      {u"Id = {Missing}", u"The field {Missing} gives no value: the statement is refused"},
      {u"Id = {Line", u"has no closing '}'"},
      {u"Id = {1 +}", u"The field {1 +} gives no value"},
      {u"Id = {\"}\"", u"has no closing '}'"},
      {u"\"{Line}\" = 1", u"a field stands inside a quoted name"},
      {u"[{Line}] = 1", u"a field stands inside a quoted name"},
      {u"Name = 'open {Line}", u"a quoted text holding fields has no closing quote"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.text));
    XdbStatement statement;
    std::u16string error;
    EXPECT_FALSE(AppendXdbFields(c.text, u"w", statement, error));
    // Only a part of the message is sought, since the full one also quotes the refused text.
    EXPECT_NE(error.find(c.error), std::u16string::npos) << Utf16ToUtf8(error);
  }
}

TEST_F(XdbFieldsTest, ColumnNamesAreCutEvaluatedAndMarked) {
  struct Case {
    std::u16string written;
    std::u16string name;
    bool isTime;
  };
  // In "a.b.ts" the cut falls at the first '.', which leaves "b.ts", and that is not the time
  // mark; "tsx" fails likewise, as the whole ending has to match. A field without a value gives an
  // empty name and no error.
  const Case cases[] = {
      {u"Stamp.ts", u"Stamp", true},   {u"Stamp.TS", u"Stamp", true},  {u"Stamp.tsx", u"Stamp", false},
      {u"a.b.ts", u"a", false},        {u"Col{Line}", u"Col2", false}, {u"  Qty  ", u"Qty", false},
      {u"{Missing}", u"", false},
  };
  for (const Case& c : cases) {
    const XdbColumnName column = ResolveXdbColumnName(c.written);
    EXPECT_EQ(column.name, c.name) << Utf16ToUtf8(c.written);
    EXPECT_EQ(column.isTime, c.isTime) << Utf16ToUtf8(c.written);
  }
}

}  // namespace
}  // namespace zorvik
