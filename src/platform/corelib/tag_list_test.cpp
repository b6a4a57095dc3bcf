/*
 * Runs tag-list text through ParseTagList and compares the classes, tags and errors it returns,
 * and has ReadTagListFile decode files written into the test's temporary directory. The one-line
 * cases share a single parameterised test, which places each line in a fixed list and looks for
 * either no error or exactly one. The remaining tests build larger texts to check stored values,
 * duplicate detection, the limit on tag numbers and the file encodings. No state passes from one
 * test to the next.
 */
#include "platform/corelib/tag_list.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "util/wide_text.h"

namespace zorvik {
namespace {

// One row of the table. `name` becomes the test's suffix, so it must be unique and purely
// alphanumeric, as GoogleTest requires; `error` is read only when `loads` is false.
struct LineCase {
  const char* name;
  std::u16string_view line;
  bool loads;          // the line defines what it says
  const char* error;   // a piece of the error message when it does not
};

// Each line is checked as line 7 of a list with good lines around it, so the line number and
// "the rest loads" are checked together.
class TagListLine : public testing::TestWithParam<LineCase> {};

TEST_P(TagListLine, ReportsBadLinesWithTheirNumberAndLoadsTheRest) {
  const LineCase& c = GetParam();
  std::u16string text =
      u"class Motor \"A motor\"\nMotor.Speed Real\nExisting Integer\n"
      u"class Used\nUsed.X Real\nUsedTag Used\n";
  text += c.line;
  text += u"\nAfter Integer\n";
  TagListSpec spec = ParseTagList(text);
  // Holds for good and bad cases alike: a rejected class line must not add a third class, and no
  // accepted line in the table defines one.
  ASSERT_EQ(spec.classes.size(), 2u);
  ASSERT_FALSE(spec.tags.empty());
  EXPECT_EQ(spec.tags.back().name, u"After");
  if (c.loads) {
    EXPECT_TRUE(spec.errors.empty()) << Utf16ToUtf8(spec.errors.empty() ? u"" : spec.errors[0].message);
  } else {
    ASSERT_EQ(spec.errors.size(), 1u);
    EXPECT_EQ(spec.errors[0].line, 7);
    EXPECT_NE(Utf16ToUtf8(spec.errors[0].message).find(c.error), std::string::npos)
        << Utf16ToUtf8(spec.errors[0].message);
    // The three are Existing, UsedTag and After. With the two member counts below, this shows that
    // a rejected line leaves nothing half added.
    EXPECT_EQ(spec.tags.size(), 3u);
    EXPECT_EQ(spec.classes[0].members.size(), 1u);
    EXPECT_EQ(spec.classes[1].members.size(), 1u);
  }
}

// Boundaries appear in pairs: 32767 loads and 32768 does not, and 0 is refused although a plain
// tag has arraySize 0. Names match without regard to case, so `EXISTING` collides with `Existing`
// and `boolean` is a type.
const LineCase kLines[] = {
    {"Plain", u"Level Real \"Tank level\"", true, ""},
    {"Array", u"Levels Integer[10]", true, ""},
    {"ArrayMax", u"Big boolean[32767]", true, ""},
    {"ClassTag", u"Pumps Motor[4] \"Pumps\" history.group=2", true, ""},
    {"Member", u"Motor.Running Boolean \"On\" alarm.hi=1", true, ""},
    {"Comment", u"; a comment", true, ""},
    {"HashComment", u"   # another", true, ""},
    {"Blank", u"   \t ", true, ""},
    {"UnknownType", u"Level Float", false, "unknown type 'Float'"},
    {"DuplicateName", u"EXISTING Real", false, "duplicate name"},
    {"DuplicateBuiltIn", u"second Integer", false, "duplicate name"},
    {"ArrayZero", u"Levels Real[0]", false, "out of range"},
    {"ArrayTooLarge", u"Levels Real[32768]", false, "out of range"},
    {"ArrayNotNumber", u"Levels Real[x]", false, "malformed array size"},
    {"ArrayUnclosed", u"Levels Real[4", false, "malformed array size"},
    {"MemberOfUnknownClass", u"Valve.Open Boolean", false, "member of an unknown class 'Valve'"},
    {"DuplicateMember", u"Motor.speed Integer", false, "duplicate member"},
    {"MemberArray", u"Motor.Speeds Real[3]", false, "unknown member type"},
    {"MemberOfClassInUse", u"Used.Extra Real", false, "already used"},
    {"MissingType", u"Level", false, "has no type"},
    {"BadName", u"9Level Real", false, "not a valid name"},
    {"UnclosedQuote", u"Level Real \"open", false, "not closed"},
    {"TwoDescriptions", u"Level Real \"a\" \"b\"", false, "more than one description"},
    {"StrayWord", u"Level Real extra", false, "unexpected 'extra'"},
    {"DuplicateClass", u"class motor", false, "duplicate class"},
    {"ClassNamedLikeType", u"class Real", false, "type name"},
};

INSTANTIATE_TEST_SUITE_P(Lines, TagListLine, testing::ValuesIn(kLines),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TagList, KeepsTypesSizesDescriptionsAndSettings) {
  // The lines end in CR LF and the last has no line end at all, so neither a stray CR nor a
  // missing newline may leak into a value. A doubled quote inside quoted text stands for one quote
  // character.
  TagListSpec spec = ParseTagList(
      u"class Motor\r\n"
      u"Motor.Speed Real \"Speed, \"\"rpm\"\"\" alarm.hi=1500\r\n"
      u"Motor.Name String\r\n"
      u"Pumps Motor[3] note=\"two words\"\r\n"
      u"Flag Boolean");
  ASSERT_TRUE(spec.errors.empty());
  ASSERT_EQ(spec.classes.size(), 1u);
  const TagClassSpec& motor = spec.classes[0];
  ASSERT_EQ(motor.members.size(), 2u);
  EXPECT_EQ(motor.members[0].description, u"Speed, \"rpm\"");
  EXPECT_EQ(motor.members[0].attributes, (std::vector<TagAttribute>{{u"alarm.hi", u"1500"}}));
  EXPECT_EQ(motor.members[1].type, TagType::String);
  ASSERT_EQ(spec.tags.size(), 2u);
  // Class numbers count from 1, so Motor, at index 0 of `classes`, is 1.
  EXPECT_EQ(spec.tags[0].classNumber, 1);
  EXPECT_EQ(spec.tags[0].arraySize, 3);
  EXPECT_EQ(spec.tags[0].attributes, (std::vector<TagAttribute>{{u"note", u"two words"}}));
  EXPECT_EQ(spec.tags[1].type, TagType::Boolean);
  EXPECT_EQ(spec.tags[1].arraySize, 0);
}

// Among thousands of names a duplicate is still found, whatever its case, also of a built-in
// tag, and every other tag loads.
TEST(TagList, FindsDuplicatesAmongManyTags) {
  std::u16string text;
  for (int i = 0; i < 5000; ++i) text += u"Tag" + Utf8ToUtf16(std::to_string(i)) + u" Real\n";
  text += u"TAG4999 Integer\nsecond Integer\ntag0 Real\nTag5000 Real";
  const TagListSpec spec = ParseTagList(text);
  // The 5000 generated tags plus Tag5000; the three duplicates add nothing.
  ASSERT_EQ(spec.tags.size(), 5001u);
  EXPECT_EQ(spec.tags.back().name, u"Tag5000");
  ASSERT_EQ(spec.errors.size(), 3u);
  EXPECT_EQ(spec.errors[0].line, 5001);
  EXPECT_EQ(spec.errors[0].message, u"duplicate name 'TAG4999'");
  EXPECT_EQ(spec.errors[1].message, u"duplicate name 'second'");
  EXPECT_EQ(spec.errors[2].message, u"duplicate name 'tag0'");
}

// A list past the last tag number keeps the tags that fit and says once, with the count,
// how many it left out, not a line a tag.
TEST(TagList, TagsPastTheLastNumberAreOneErrorWithTheirCount) {
  constexpr int kLines = 70000;
  std::u16string text;
  for (int i = 0; i < kLines; ++i) text += u"Tag" + Utf8ToUtf16(std::to_string(i)) + u" Integer\n";
  const TagListSpec spec = ParseTagList(text);
  const int kept = 0xFFFF - FirstProjectTagNumber() + 1;
  ASSERT_EQ(spec.tags.size(), static_cast<std::size_t>(kept));
  ASSERT_EQ(spec.errors.size(), 1u);
  EXPECT_EQ(spec.errors[0].line, kept + 1);
  EXPECT_EQ(spec.errors[0].message, u"more than 65535 tags: this tag and the " +
                                        Utf8ToUtf16(std::to_string(kLines - kept - 1)) + u" after it are left out");
}

TEST(TagList, ReadsUtf8AndUtf16FilesAndReportsAMissingOne) {
  const std::filesystem::path dir = testing::TempDir();
  // The mark EF BB BF comes first, and C3 A4 is the UTF-8 form of U+00E4. Each hex escape ends at
  // the next character that is no hex digit, here `K` and `s`.
  const std::string utf8 = "\xEF\xBB\xBFK\xC3\xA4se Real\n";
  std::ofstream(dir / "utf8.txt", std::ios::binary) << utf8;
  std::string utf16 = "\xFF\xFE";
  // The low byte goes first, as UTF-16LE needs: U+00E4 becomes E4 00. Writing the bytes one at a
  // time keeps the file the same whatever the byte order of the host.
  for (char16_t ch : std::u16string(u"K\u00e4se Real\n")) {
    utf16 += static_cast<char>(ch & 0xFF);
    utf16 += static_cast<char>(ch >> 8);
  }
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before it is read back.
  std::ofstream(dir / "utf16.txt", std::ios::binary) << utf16;
  EXPECT_EQ(ReadTagListFile(dir / "utf8.txt"), u"K\u00e4se Real\n");
  EXPECT_EQ(ReadTagListFile(dir / "utf16.txt"), u"K\u00e4se Real\n");
  EXPECT_FALSE(ReadTagListFile(dir / "missing.txt"));
}

}  // namespace
}  // namespace zorvik
