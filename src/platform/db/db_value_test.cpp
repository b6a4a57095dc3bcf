/*
 * Checks CDbValue's setters, text ownership, copying and equality, then the defaults and growth of
 * the records that carry such values. The setter and equality tests run over tables, with lambdas
 * building the values, while the ownership tests compare text pointers as well as contents. The
 * record tests fix exact numbers, so a changed default or growth step shows up here.
 */
#include "platform/db/db_value.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>

#include "platform/db/db_records.h"

namespace zorvik {
namespace {

// One setter call and the state it must leave. Only the field that belongs to the kind is
// compared, apart from time and text, which are checked for every case.
struct SetterCase {
  const char* name;
  std::function<void(CDbValue&)> set;
  DbValueKind kind;
  std::int32_t integer;
  double real;
  std::uint64_t time;
  const char16_t* text;  // null: no text
};

TEST(DbValueTest, SettersGiveTheirKindAndValueAndFreeAHeldText) {
  const SetterCase cases[] = {
      {"null", [](CDbValue& v) { v.SetNull(); }, DbValueKind::Null, 0, 0, 0, nullptr},
      {"bool 5 is 1", [](CDbValue& v) { v.SetBool(5); }, DbValueKind::Boolean, 1, 0, 0, nullptr},
      {"bool 0", [](CDbValue& v) { v.SetBool(0); }, DbValueKind::Boolean, 0, 0, 0, nullptr},
      {"int", [](CDbValue& v) { v.SetInt(-7); }, DbValueKind::Integer, -7, 0, 0, nullptr},
      {"double", [](CDbValue& v) { v.SetDouble(2.5); }, DbValueKind::Double, 0, 2.5, 0, nullptr},
      {"time", [](CDbValue& v) { v.SetTime(FileTime{133000000000000000}); }, DbValueKind::Time, 0, 0,
       133000000000000000, nullptr},
      {"string", [](CDbValue& v) { v.SetString(u"abc"); }, DbValueKind::String, 0, 0, 0, u"abc"},
      {"empty string", [](CDbValue& v) { v.SetString(u""); }, DbValueKind::String, 0, 0, 0, nullptr},
      {"null text", [](CDbValue& v) { v.SetString(static_cast<const char16_t*>(nullptr)); }, DbValueKind::String, 0,
       0, 0, nullptr},
  };
  for (const SetterCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each setter runs on a new value and on one that already holds a text, so a setter that left
    // the old text or length behind would fail the second round.
    for (bool fromString : {false, true}) {
      CDbValue value;
      if (fromString) value.SetString(u"a held text that the setter must free");
      c.set(value);
      EXPECT_EQ(value.GetKind(), c.kind);
      // GetInt and GetDouble read the shared union without looking at the kind, so their results
      // mean something only for the matching kinds.
      if (c.kind == DbValueKind::Boolean || c.kind == DbValueKind::Integer) {
        EXPECT_EQ(value.GetInt(), c.integer);
      }
      if (c.kind == DbValueKind::Double) {
        EXPECT_EQ(value.GetDouble(), c.real);
      }
      // GetFileTime does look at the kind and gives 0 ticks for the others, so it can be compared
      // in each case.
      EXPECT_EQ(value.GetFileTime().ticks, c.time);
      if (c.text) {
        EXPECT_EQ(std::u16string(value.GetText()), c.text);
        EXPECT_EQ(value.GetTextLength(), static_cast<std::int32_t>(std::u16string_view(c.text).size()));
      } else {
        EXPECT_EQ(value.GetText(), nullptr);
        EXPECT_EQ(value.GetTextLength(), 0);
      }
    }
  }
}

TEST(DbValueTest, ANewValueIsNull) {
  const CDbValue value;
  EXPECT_EQ(value.GetKind(), DbValueKind::Null);
  EXPECT_EQ(value.GetInt(), 0);
  EXPECT_EQ(value.GetText(), nullptr);
}

TEST(DbValueTest, SetStringKeepsTheFirst65536CharactersAndReusesItsBuffer) {
  std::u16string longText(70000, u'x');
  // Marks the last character that is kept: index 65535 of 70000. The terminator must follow at
  // index 65536.
  longText[65535] = u'L';
  CDbValue value;
  value.SetString(longText);
  ASSERT_EQ(value.GetTextLength(), 65536);
  EXPECT_EQ(value.GetText()[65535], u'L');
  EXPECT_EQ(value.GetText()[65536], u'\0');
  value.SetString(u"short");
  EXPECT_EQ(value.GetTextView(), u"short");
  // The shorter text reuses the longer buffer, so its own terminator has to be written at index 5.
  EXPECT_EQ(value.GetText()[5], u'\0');
  // Its own text, or a part of it, as the new text.
  value.SetString(value.GetTextView().substr(1, 3));
  // "short" from index 1 for 3 characters is "hor".
  EXPECT_EQ(value.GetTextView(), u"hor");
}

TEST(DbValueTest, AssignAndCopiesOwnTheirText) {
  CDbValue source;
  source.SetString(u"text");
  CDbValue copy(source);
  // Changing the source after the copy shows whether the two share a buffer.
  source.SetString(u"changed");
  EXPECT_EQ(copy.GetTextView(), u"text");
  EXPECT_NE(copy.GetText(), source.GetText());

  CDbValue missing;
  missing.SetString(u"");
  CDbValue target;
  target.SetInt(3);
  // A String without text must stay a String when assigned, and not turn into Null.
  target.Assign(missing);
  EXPECT_EQ(target.GetKind(), DbValueKind::String);
  EXPECT_EQ(target.GetText(), nullptr);

  CDbValue time;
  time.SetTime(FileTime{42});
  target.Assign(time);
  EXPECT_EQ(target.GetFileTime().ticks, 42u);
  target.Assign(CDbValue());
  EXPECT_EQ(target.GetKind(), DbValueKind::Null);

  // The move hands the buffer over, so the moved value has the text and the source is left Null.
  CDbValue moved(std::move(copy));
  EXPECT_EQ(moved.GetTextView(), u"text");
  EXPECT_EQ(copy.GetKind(), DbValueKind::Null);  // NOLINT(bugprone-use-after-move): a moved-from value is Null
}

// Builds a value inside an expression, so that the equality table can hold its operands directly.
CDbValue Make(const std::function<void(CDbValue&)>& set) {
  CDbValue value;
  set(value);
  return value;
}

TEST(DbValueTest, Equality) {
  struct Case {
    const char* name;
    CDbValue a, b;
    bool equal;
  };
  // Kind is compared before value, which is why integer 1 differs from both true and 1.0. SetBool
  // stores 1 for any nonzero input, so 2 and 1 give equal booleans.
  const Case cases[] = {
      {"a and A", Make([](CDbValue& v) { v.SetString(u"a"); }), Make([](CDbValue& v) { v.SetString(u"A"); }), false},
      {"same text", Make([](CDbValue& v) { v.SetString(u"a"); }), Make([](CDbValue& v) { v.SetString(u"a"); }), true},
      {"two missing texts", Make([](CDbValue& v) { v.SetString(u""); }),
       Make([](CDbValue& v) { v.SetString(static_cast<const char16_t*>(nullptr)); }), true},
      {"text and missing text", Make([](CDbValue& v) { v.SetString(u"a"); }),
       Make([](CDbValue& v) { v.SetString(u""); }), false},
      {"two nulls", CDbValue(), CDbValue(), true},
      {"int 1 and bool 1", Make([](CDbValue& v) { v.SetInt(1); }), Make([](CDbValue& v) { v.SetBool(1); }), false},
      {"int 1 and double 1", Make([](CDbValue& v) { v.SetInt(1); }), Make([](CDbValue& v) { v.SetDouble(1); }),
       false},
      {"null and empty text", CDbValue(), Make([](CDbValue& v) { v.SetString(u""); }), false},
      {"equal doubles", Make([](CDbValue& v) { v.SetDouble(0.5); }), Make([](CDbValue& v) { v.SetDouble(0.5); }),
       true},
      {"times", Make([](CDbValue& v) { v.SetTime(FileTime{5}); }), Make([](CDbValue& v) { v.SetTime(FileTime{6}); }),
       false},
      {"bools", Make([](CDbValue& v) { v.SetBool(2); }), Make([](CDbValue& v) { v.SetBool(1); }), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.a == c.b, c.equal);
    // operator!= is a virtual function of its own, so it is checked besides ==, and == in both
    // directions.
    EXPECT_EQ(c.a != c.b, !c.equal);
    EXPECT_EQ(c.b == c.a, c.equal);
  }
}

TEST(DbRecordsTest, DefaultsOfTheRecords) {
  const CDbConnectionSettings settings;
  EXPECT_EQ(settings.text1.view(), u"");
  EXPECT_EQ(settings.text4.view(), u"127.0.0.1");
  EXPECT_EQ((std::array{settings.number1, settings.number2, settings.number3, settings.number4, settings.number5,
                        settings.number6}),
            (std::array{3997, 120, 0, 2, 5, 180}));
  const CDbColumnInfo column;
  EXPECT_EQ(column.kind, 3);
  EXPECT_EQ(column.size, 256);
  EXPECT_EQ(column.flag, 0);
  EXPECT_EQ(CDbParameter().kind, 255);
}

TEST(DbRecordsTest, ParameterArrayGrowsByAnEighthBetween4And1024) {
  CDbParameterArray parameters;
  parameters.Add(CDbParameter());
  // An eighth of an empty array is 0, so the lower bound of 4 applies.
  EXPECT_EQ(parameters.GetCapacity(), 4u);
  parameters.SetSize(100);
  parameters.Add(CDbParameter());
  // SetSize(100) allocates exactly 100, so the next Add must grow: 100 / 8 = 12.
  EXPECT_EQ(parameters.GetCapacity(), 100u + 12u);
  parameters.SetSize(20000);
  parameters.Add(parameters[0]);  // an element of its own, moved by the growth
  // An eighth of 20000 would be 2500, which the upper bound cuts to 1024.
  EXPECT_EQ(parameters.GetCapacity(), 20000u + 1024u);
  EXPECT_EQ(parameters.GetSize(), 20001);
}

}  // namespace
}  // namespace zorvik
