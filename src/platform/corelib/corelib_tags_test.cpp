/*
 * Drives the core library through its free functions and checks what they return, write back and
 * post. Those functions take no library argument and work on the running CoreLibrary, so a fixture
 * or test builds one and loads its tag list from text. A name becomes a TagAddressKey, the key
 * serves reads and writes, and a write that changes something posts copies of the records armed on
 * that element to their tasks. The fixtures build on each other: tags first, then two tasks with a
 * message record, then a record that carries a value. Steps within a test depend on what earlier
 * steps wrote, so their order matters.
 */
#include "platform/corelib/corelib_tags.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "platform/corelib/core_library.h"
#include "platform/corelib/corelib_tag_integration.h"
#include "platform/corelib/math_value.h"
#include "testing/captured_log.h"
#include "platform/win/clock.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

// Built-in tags take 1..26, so the project's tags below are 27 (Level) to 32 (Pumps).
constexpr std::u16string_view kTagList =
    u"class Motor \"A pump motor\"\n"
    u"Motor.Speed Real \"Speed in rpm\"\n"
    u"Motor.Running Boolean\n"
    u"Motor.Name String\n"
    u"Level Real \"Tank level\" history.group=3\n"
    u"Count Integer\n"
    u"Flag Boolean\n"
    u"Label String\n"
    u"Tank Real[5]\n"
    u"Pumps Motor[3]\n";
// Numbers follow the order of the tag lines, and the class with its members takes none: Level 27,
// Count 28, Flag 29, Label 30, Tank 31, Pumps 32. A tag line put in the middle shifts the later
// numbers and the total of 32 expected below.
constexpr std::uint16_t kLevel = 27, kCount = 28, kLabel = 30, kTank = 31, kPumps = 32;

// Each test gets a new fixture object and so a new library, which means that no value, quality or
// armed record carries over from one test to the next.
class CoreLibraryTags : public testing::Test {
 protected:
  CoreLibraryTags() { library.LoadTagList(ParseTagList(kTagList)); }

  // EXPECT is used because ASSERT can't stand in a function that returns a value. After a failed
  // lookup the caller goes on with the key as DBGetVar left it, and the message shows which name
  // failed.
  static TagAddressKey Key(std::u16string_view name) {
    TagAddressKey key;
    EXPECT_EQ(DBGetVar(key, name), 1) << Utf16ToUtf8(name);
    return key;
  }
  // Reads a tag of whatever type as text, so one comparison serves integers, reals, flags and
  // strings. The buffer bounds the text at 127 characters and a terminator.
  static std::u16string ReadText(const TagAddressKey& key) {
    char16_t text[128];
    EXPECT_EQ(CVReadString(key, text, 128), 1);
    return text;
  }
  // The messages waiting for a task, taken.
  static std::vector<TaskMessage> Drain(int task) {
    std::vector<TaskMessage> messages;
    // CVGetMessage takes the message out of the queue and its zero result ends the loop, so a
    // second Drain sees just what was posted after the first.
    for (TaskMessage message; CVGetMessage(message, task);) messages.push_back(message);
    return messages;
  }

  // The base of the other fixtures owns the library, so it runs before their members start tasks
  // and outlives those members.
  CoreLibrary library;
};

// The key's parts are, in order, tag number, index, class member and field, with the fifth part 0
// in these cases. An array element is stored as a negative index, and a member counts from 1 in
// the order of the class's lines.
struct NameCase {
  std::u16string_view name;
  TagAddressKey key;
  std::u16string_view canonical;
};

// Goes from name to key and back. "Pumps[2].speed" gives tag 32, index -2 and member 1, and the
// key then gives "Pumps[2].Speed": case and spaces are forgiven on the way in, and the declared
// spelling comes out. Element 0 is the same key as the bare name, so "Tank[0]" comes back as
// "Tank".
TEST_F(CoreLibraryTags, NamesResolveToKeysAndBack) {
  const NameCase cases[] = {
      {u"Level", {kLevel, 0, 0, 0, 0}, u"Level"},
      {u"  lEvEl ", {kLevel, 0, 0, 0, 0}, u"Level"},
      {u"Tank[3]", {kTank, -3, 0, 0, 0}, u"Tank[3]"},
      {u"Tank[ 5 ]", {kTank, -5, 0, 0, 0}, u"Tank[5]"},
      {u"Tank[0]", {kTank, 0, 0, 0, 0}, u"Tank"},
      {u"Pumps[2].speed", {kPumps, -2, 1, 0, 0}, u"Pumps[2].Speed"},
      {u"Pumps.Name", {kPumps, 0, 3, 0, 0}, u"Pumps.Name"},
      {u"Pumps[1]", {kPumps, -1, 0, 0, 0}, u"Pumps[1]"},
      {u"Level->24", {kLevel, 0, 0, 24, 0}, u"Level->24"},
      {u"date", {6, 0, 0, 0, 0}, u"Date"},
      {u"AlarmAckAll", {23, 0, 0, 0, 0}, u"AlarmAckAll"},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.name));
    // Filled with nines so that a part which DBGetVar leaves unset fails the comparison, where a
    // zeroed key would hide it.
    TagAddressKey key{9, 9, 9, 9, 9};
    ASSERT_EQ(DBGetVar(key, c.name), 1);
    EXPECT_EQ(key, c.key);
    char16_t name[64];
    ASSERT_EQ(DBGetVarName(key, name, 64), 1);
    EXPECT_EQ(std::u16string_view(name), c.canonical);
  }
}

TEST_F(CoreLibraryTags, BadNamesAndKeysFailWithoutTouchingTheKey) {
  for (std::u16string_view name :
       {u"Nope", u"", u"Tank[6]", u"Tank[x]", u"Tank[-1]", u"Tank[3", u"Level[1]", u"Level.Speed",
        u"Pumps.Nope", u"Pumps[4].Speed", u"Level->0", u"Level->256", u"Level junk", u"Tank[1]]"}) {
    // Five different values show that a failed lookup leaves the caller's key whole, with no part
    // written before the fault in the name was found.
    TagAddressKey key{1, 2, 3, 4, 5};
    EXPECT_EQ(DBGetVar(key, name), 0) << Utf16ToUtf8(name);
    EXPECT_EQ(key, (TagAddressKey{1, 2, 3, 4, 5}));
  }
  // In turn: a number in the gap between the built-in tags, one past the last tag, element 6 of an
  // array of 5, a member of a tag that has no class, member 4 of a class with 3, and tag number 0.
  const TagAddressKey badKeys[] = {{11, 0, 0, 0, 0}, {999, 0, 0, 0, 0}, {kTank, -6, 0, 0, 0},
                                   {kLevel, 0, 1, 0, 0}, {kPumps, 0, 4, 0, 0}, {0, 0, 0, 0, 0}};
  for (const TagAddressKey& key : badKeys) {
    char16_t name[64] = u"unchanged";
    EXPECT_EQ(DBGetVarName(key, name, 64), 0);
    EXPECT_EQ(CVWriteDouble(key, 1.0, -1), 0);
    EXPECT_EQ(CVTypeVar(key), -1);
  }
  // A name too long for its buffer is cut and still counts as success: four characters hold "Tan"
  // and the terminator. A caller can't tell a cut name from the result.
  char16_t small[4];
  ASSERT_EQ(DBGetVarName(Key(u"Tank[3]"), small, 4), 1);
  EXPECT_EQ(std::u16string_view(small), u"Tan");
}

TEST_F(CoreLibraryTags, IndexExpressionsGoToTheEvaluator) {
  TagAddressKey key;
  // Without an evaluator, an index that is no plain number makes the whole lookup fail.
  EXPECT_EQ(DBGetVar(key, u"Tank[Line+1]"), 0);
  // The evaluator gets the text between the brackets. Its result goes through the same range check
  // as a written number: 2 becomes index -2, while 9 is past the 5 elements of Tank and fails just
  // as having no result does.
  library.SetIndexEvaluator([](std::u16string_view expression) -> std::optional<int> {
    if (expression == u"Line+1") return 2;
    if (expression == u"Far") return 9;
    return std::nullopt;
  });
  ASSERT_EQ(DBGetVar(key, u"Tank[Line+1]"), 1);
  EXPECT_EQ(key.index, -2);
  EXPECT_EQ(DBGetVar(key, u"Tank[Far]"), 0);
  EXPECT_EQ(DBGetVar(key, u"Tank[Other]"), 0);
}

// The OPC clients read a class tag's class number from its type; the number must be the one
// that the class's name finds, for every class and also for arrays of a class.
TEST(CoreLibraryClassTags, TheTypeOfAClassTagIsThreePlusTheNumberItsClassNameFinds) {
  CoreLibrary library;
  library.LoadTagList(ParseTagList(u"class Valve\nValve.Open Boolean\nclass Motor\nMotor.Speed Real\n"
                                   u"class Tank\nTank.Level Real\nTank.Temp Real\n"
                                   u"M1 Motor\nT1 Tank[3]\nV1 Valve\nM2 Motor[2]\n"));
  // Counts the tags looked at, so the test can't pass on a loop that ran zero times. The list
  // above declares four tags, and its classes take no number.
  int checked = 0;
  for (int tag = CVGetAppTagsFirstIndex(); tag <= CVGetTotalCount(); ++tag) {
    int type = 0;
    std::u16string className;
    ASSERT_EQ(DBGetTagType(tag, type, &className), 1) << tag;
    int classNumber = 0;
    ASSERT_EQ(DBClassFindName(className, classNumber), 1) << Utf16ToUtf8(className);
    // Types 0 to 3 belong to the plain types, with String as 3, so the first class has type 4.
    // Class numbers count from 1, hence the difference of 3.
    EXPECT_EQ(classNumber, type - 3) << Utf16ToUtf8(className);
    ++checked;
  }
  EXPECT_EQ(checked, 4);
}

TEST_F(CoreLibraryTags, DefinitionsClassesAndCounts) {
  EXPECT_EQ(CVGetInternalCount(), 26);
  EXPECT_EQ(CVGetAppTagsFirstIndex(), 27);
  EXPECT_EQ(CVGetTotalCount(), 32);
  // The starting values differ from the expected results, so a call that reports success without
  // filling its output is caught.
  int size = -1, type = -1, classNumber = 0, count = 0;
  std::u16string className;
  EXPECT_EQ(DBGetTagSize(kTank, size), 1);
  EXPECT_EQ(size, 5);
  // A tag that is no array has size 0, which is a valid answer. A number without a tag gives -1,
  // so callers must not treat the two alike.
  EXPECT_EQ(DBGetTagSize(kLevel), 0);
  EXPECT_EQ(DBGetTagSize(11), -1);
  EXPECT_EQ(DBGetTagType(kLabel, type, &className), 1);
  EXPECT_EQ(type, 3);
  EXPECT_EQ(DBGetTagType(kPumps, type, &className), 1);
  EXPECT_EQ(type, 4);
  EXPECT_EQ(className, u"Motor");
  EXPECT_EQ(DBClassGetCount(), 1);
  EXPECT_EQ(DBClassFindName(u"MOTOR", classNumber), 1);
  EXPECT_EQ(classNumber, 1);
  EXPECT_EQ(DBClassFindName(u"Valve", classNumber), 0);
  EXPECT_EQ(DBClassGetMemberCount(1, count), 1);
  EXPECT_EQ(count, 3);
  // There is one class, so number 2 has no members and gives 0, here without an output argument.
  EXPECT_EQ(DBClassGetMemberCount(2), 0);
  char16_t text[64];
  EXPECT_EQ(DBClassGetName(1, text, 64), 1);
  EXPECT_EQ(std::u16string_view(text), u"Motor");
  EXPECT_EQ(DBClassGetMemberName(1, 2, text, 64), 1);
  EXPECT_EQ(std::u16string_view(text), u"Running");
  EXPECT_EQ(DBClassGetMemberDescription(1, 1, text, 64), 1);
  EXPECT_EQ(std::u16string_view(text), u"Speed in rpm");
  EXPECT_EQ(DBClassGetMemberType(1, 3, type), 1);
  EXPECT_EQ(type, 3);
  // Member numbers run from 1 to the member count, so 4 is one past the end of Motor.
  EXPECT_EQ(DBClassGetMemberName(1, 4, text, 64), 0);
  EXPECT_EQ(DBGetTagName(kTank, text, 64), 1);
  EXPECT_EQ(std::u16string_view(text), u"Tank");
  EXPECT_EQ(DBGetTagDesc(kLevel, text, 64), 1);
  EXPECT_EQ(std::u16string_view(text), u"Tank level");
  TagAddressKey key;
  EXPECT_EQ(DBAddressTag(u"count", &key), kCount);
  EXPECT_EQ(key, (TagAddressKey{kCount, 0, 0, 0, 0}));
  // DBAddressTag takes a bare tag name, in either case, and returns its number. An element such as
  // "Tank[2]" gives 0 here, although DBGetVar accepts it.
  EXPECT_EQ(DBAddressTag(u"Tank[2]", &key), 0);

  const TagDefinition* definition = nullptr;
  TagRecord record;
  // CVFindVar fills the outputs it is given and accepts null for the others, so the definition and
  // the record can be asked for apart or together.
  ASSERT_EQ(CVFindVar(Key(u"Pumps[3]"), &definition, nullptr, 1), 1);
  EXPECT_TRUE(definition->IsClass());
  EXPECT_EQ(definition->bits, TagDefinition::kClassBit | (3u << 7));
  EXPECT_EQ(definition->classNumber, 1);
  // A whole class element has no value, but its record says that it is a class.
  ASSERT_EQ(CVFindVar(Key(u"Pumps[3]"), nullptr, &record, 1), 1);
  EXPECT_EQ(record.bits & TagDefinition::kClassBit, TagDefinition::kClassBit);
  ASSERT_EQ(CVFindVar(Key(u"Pumps[3].Speed"), nullptr, &record, 1), 1);
  // The record of a class member carries the class bit together with the member's own type. Type()
  // still gives the plain type, as the String member below shows.
  EXPECT_EQ(record.bits, TagDefinition::kClassBit | static_cast<std::uint32_t>(TagType::Real));
  ASSERT_EQ(CVFindVar(Key(u"Pumps[3].Name"), nullptr, &record, 1), 1);
  EXPECT_EQ(record.Type(), TagType::String);
  ASSERT_EQ(CVFindVar(Key(u"Level"), &definition, &record, 0), 1);
  EXPECT_EQ(definition->Type(), TagType::Real);
  // Attribute names match without regard to case, and a missing attribute gives a null pointer.
  // The value stays text: "3", not a number.
  EXPECT_EQ(*definition->FindAttribute(u"History.Group"), u"3");
  EXPECT_EQ(definition->FindAttribute(u"alarm"), nullptr);
  EXPECT_EQ(record.quality, kQualityGood);
  EXPECT_EQ(CVTypeVar(Key(u"Pumps[1].Running")), 0);
  EXPECT_EQ(CVTypeVar(Key(u"Pumps[1]")), -1);
}

// One write and the text expected afterwards. The kind picks the function and with it the field
// that counts: number for Int and Double, text for Text.
struct WriteCase {
  std::u16string_view tag;
  enum { Int, Double, Text } kind;
  double number;
  std::u16string_view text;
  bool succeeds;
  std::u16string_view readBack;  // as text
};

TEST_F(CoreLibraryTags, WritesConvertToTheTagTypeOrFailWithoutWriting) {
  // The cases run in order on one library, so a refused write is checked against the value of an
  // earlier case. Count is set to -7 by "-7.5", cut toward zero, and still reads -7 after "4x" and
  // after 3e9, which is beyond the largest 32-bit integer. Moving or removing a case can therefore
  // change what a later one should read.
  const WriteCase cases[] = {
      {u"Count", WriteCase::Double, 3.9, u"", true, u"3"},
      {u"Count", WriteCase::Double, -3.9, u"", true, u"-3"},
      {u"Count", WriteCase::Text, 0, u" 42 ", true, u"42"},
      {u"Count", WriteCase::Text, 0, u"-7.5", true, u"-7"},
      {u"Count", WriteCase::Text, 0, u"4x", false, u"-7"},
      {u"Count", WriteCase::Double, 3e9, u"", false, u"-7"},
      {u"Count", WriteCase::Int, 2147483647, u"", true, u"2147483647"},
      {u"Flag", WriteCase::Int, 5, u"", true, u"1"},
      {u"Flag", WriteCase::Text, 0, u"0", true, u"0"},
      {u"Flag", WriteCase::Text, 0, u"yes", false, u"0"},
      {u"Level", WriteCase::Text, 0, u"2.5e1", true, u"25"},
      {u"Level", WriteCase::Int, -3, u"", true, u"-3"},
      {u"Level", WriteCase::Double, 0.1, u"", true, u"0.1"},
      {u"Level", WriteCase::Text, 0, u"", false, u"0.1"},
      {u"Label", WriteCase::Double, 0.25, u"", true, u"0.25"},
      {u"Label", WriteCase::Int, 12, u"", true, u"12"},
      {u"Label", WriteCase::Text, 0, u"hello", true, u"hello"},
      {u"Pumps[1].Running", WriteCase::Double, 2.0, u"", true, u"1"},
      {u"Pumps[1].Speed", WriteCase::Text, 0, u"1500", true, u"1500"},
  };
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.tag) + " <- " + Utf16ToUtf8(c.text) + std::to_string(c.number));
    TagAddressKey key = Key(c.tag);
    // A double holds 2147483647 exactly, so the largest integer case survives being stored as a
    // double and cast back.
    int result = c.kind == WriteCase::Int      ? CVWriteInt(key, static_cast<int>(c.number), -1)
                 : c.kind == WriteCase::Double ? CVWriteDouble(key, c.number, -1)
                                               : CVWriteString(key, c.text, -1);
    EXPECT_EQ(result, c.succeeds ? 1 : 0);
    EXPECT_EQ(ReadText(key), c.readBack);
  }
  // Reads convert the other way; a text that is no number reads as 0.
  EXPECT_EQ(CVReadInt(Key(u"Label")), 0);
  ASSERT_EQ(CVWriteString(Key(u"Label"), u"12.75", -1), 1);
  // The text "12.75" is read as a number first and then cut to 12; as a double it keeps its
  // fraction, and as a boolean it is 1 because it is not zero.
  EXPECT_EQ(CVReadInt(Key(u"Label")), 12);
  double value = 0;
  EXPECT_EQ(CVReadDouble(Key(u"Label"), value), 1);
  EXPECT_EQ(value, 12.75);
  EXPECT_EQ(CVReadBool(Key(u"Label")), 1);
  // Writes to a whole class element are refused; a write to field 24 sets the quality.
  EXPECT_EQ(CVWriteDouble(Key(u"Pumps[1]"), 1.0, -1), 0);
  EXPECT_EQ(CVWriteDouble(Key(u"Level->24"), 1.0, -1), 1);
  EXPECT_EQ(CVReadInt(Key(u"Level->24")), 1);
}

// Follows the value, quality and time stamp of one element through the calls that set them
// together and the calls that set one of them, checking after each that the others stayed as they
// were.
TEST_F(CoreLibraryTags, QualityAndTimeStamp) {
  const TagAddressKey level = Key(u"Level");
  const FileTime stamp = FileTime::FromParts(0x12345678, 0x01D00000);
  ASSERT_EQ(CVWriteDoubleEx(level, 5.5, 0x40, stamp, -1), 1);
  double value = 0;
  std::uint16_t quality = 0;
  FileTime time;
  ASSERT_EQ(CVReadDoubleExt(level, value, quality, time), 1);
  EXPECT_EQ(value, 5.5);
  EXPECT_EQ(quality, 0x40);
  EXPECT_EQ(time, stamp);

  // A plain write keeps the quality, stamps a change and leaves an unchanged value's stamp.
  ASSERT_EQ(CVWriteDouble(level, 5.5, -1), 1);
  // The value written was again 5.5, so this read must still find the stamp given with the first
  // write.
  ASSERT_EQ(CVReadDoubleExt(level, value, quality, time), 1);
  EXPECT_EQ(time, stamp);
  // A clock that stands still lets the stamp be compared exactly. It is declared before the object
  // that installs it because locals are destroyed in reverse order, so the clock outlives its
  // installation.
  ManualClock clock(0, std::chrono::system_clock::from_time_t(1'700'000'000));
  ScopedClock installed(clock);
  ASSERT_EQ(CVWriteInt(level, 6, -1), 1);
  ASSERT_EQ(CVReadDoubleExt(level, value, quality, time), 1);
  EXPECT_EQ(quality, 0x40);
  EXPECT_EQ(time, TimePointToFileTime(clock.WallTime())) << "a change is stamped by the process clock";

  // Quality and stamp can be replaced without a write of the value, which is still 6 afterwards.
  ASSERT_EQ(CVSetQuality(level, kQualityGood, -1), 1);
  ASSERT_EQ(CVSetTimeStamp(level, stamp, -1), 1);
  int intValue = 0;
  ASSERT_EQ(CVReadIntExt(level, intValue, quality, time), 1);
  EXPECT_EQ(intValue, 6);
  EXPECT_EQ(quality, kQualityGood);
  EXPECT_EQ(time, stamp);

  // Ten characters are read into room for eight: seven and the terminator arrive, and the read
  // still succeeds.
  char16_t text[8];
  ASSERT_EQ(CVWriteStringEx(Key(u"Label"), u"abcdefghij", 3, stamp, -1), 1);
  ASSERT_EQ(CVReadStringExt(Key(u"Label"), text, 8, quality, time), 1);
  EXPECT_EQ(std::u16string_view(text), u"abcdefg");
  EXPECT_EQ(quality, 3);
  // A whole class element has no value of its own, so it has no quality to set either.
  EXPECT_EQ(CVSetQuality(Key(u"Pumps[1]"), 0, -1), 0);
}

// The marks form one count for the whole tag, not one for each element. Marking elements 1 and 4
// of Tank makes it 2; unmarking element 1 leaves 1, so both elements still read as on screen;
// unmarking element 4 leaves 0 and both read as off.
TEST_F(CoreLibraryTags, ScreenMarksAreCountedPerTag) {
  const TagAddressKey one = Key(u"Tank[1]"), four = Key(u"Tank[4]");
  EXPECT_EQ(CVIsVarOnScreen(four), 0);
  EXPECT_EQ(CVSetVarOnScreen(one, 1), 1);
  EXPECT_EQ(CVSetVarOnScreen(four, 1), 1);
  EXPECT_EQ(CVIsVarOnScreen(four), 1);
  EXPECT_EQ(CVSetVarOnScreen(one, 0), 1);
  EXPECT_EQ(CVIsVarOnScreen(one), 1);
  EXPECT_EQ(CVSetVarOnScreen(four, 0), 1);
  EXPECT_EQ(CVIsVarOnScreen(one), 0);
  // Taking away a mark when the count is already 0 is refused, so the count can't go below zero
  // and swallow a later mark.
  EXPECT_EQ(CVSetVarOnScreen(one, 0), 0);
  EXPECT_EQ(CVIsVarOnScreen(Key(u"Level")), 0);
  EXPECT_EQ(CVIsVarOnScreen(TagAddressKey{999, 0, 0, 0, 0}), 0);
}

// Adds a task that listens and one that writes, so that a post's target and its source can be told
// apart. The constructor's body runs after the members are initialised, so the task id is valid
// when the record is addressed to it.
class CoreLibraryEvents : public CoreLibraryTags {
 protected:
  CoreLibraryEvents() { CVMakeMessage(record, task, 1024, 7, 0x1234, 999, 0); }
  const int task = CVTaskInit(u"LISTENER", 0, 1);
  const int writer = CVTaskInit(u"WRITER", 0, 2);
  TaskMessage record;

  // After `task` ended: a new task that gets its id (every fresh id goes first).
  int ReuseEndedTaskId() const {
    // Keeps starting tasks until the id comes round again. If it never does, the last id is
    // returned, which is why callers assert that the result equals the ended task. The reuse
    // matters: with no task behind the id, a leftover record would post to nobody and the fault
    // would stay hidden.
    int reused = -1;
    for (int i = 0; i < kMaxTasks && reused != task; ++i) reused = CVTaskInit(u"FILLER", 0, 3);
    return reused;
  }
};

TEST_F(CoreLibraryEvents, ChangesPostCopiesWithSourceAndDetail) {
  const TagAddressKey level = Key(u"Level");
  // The first argument arms with 1 and disarms with 0. The key says which element to watch, and
  // the record is the message that is copied on each change.
  ASSERT_EQ(CVPrepareEvent(1, level, record, 0), 1);
  ASSERT_EQ(CVWriteDouble(level, 1.0, writer), 1);
  ASSERT_EQ(CVWriteDouble(level, 1.0, writer), 1);         // unchanged: nothing
  ASSERT_EQ(CVWriteDoubleEx(level, 1.0, 0, {}, -1), 1);    // quality only
  ASSERT_EQ(CVSetQuality(level, 0, writer), 1);            // unchanged quality: nothing
  ASSERT_EQ(CVSetTimeStamp(level, FileTime{5}, writer), 1);  // never posts
  ASSERT_EQ(CVWriteDoubleEx(level, 2.0, 7, {}, writer), 1);  // value and quality: one post
  std::vector<TaskMessage> messages = Drain(task);
  ASSERT_EQ(messages.size(), 3u);
  // Whole messages are compared, starting from the armed record, so this also shows that a post
  // differs from it in the source task and the detail alone.
  TaskMessage expected = record;
  expected.sourceTask = static_cast<std::int16_t>(writer);
  EXPECT_EQ(messages[0], expected);
  expected.sourceTask = -1;
  expected.detail = kFieldQuality;
  EXPECT_EQ(messages[1], expected);
  // Both value and quality changed in that write, and the single post names the value. A receiver
  // that also needs the quality has to read it.
  EXPECT_EQ(messages[2].detail, kFieldValue);
  EXPECT_EQ(messages[2].sourceTask, writer);
}

TEST_F(CoreLibraryEvents, SkipOwnWritesLeavesOutOnlyTheTargetsOwnChanges) {
  const TagAddressKey level = Key(u"Level");
  // Both records watch the same element, and wParam tells their posts apart: 7 leaves out the
  // target's own writes, 8 does not.
  TaskMessage plain = record;
  plain.wParam = 8;
  ASSERT_EQ(CVPrepareEvent(1, level, record, kEventSkipOwnWrites), 1);
  ASSERT_EQ(CVPrepareEvent(1, level, plain, 0), 1);
  ASSERT_EQ(CVWriteDouble(level, 1.0, task), 1);    // the listener's own write
  ASSERT_EQ(CVWriteDouble(level, 2.0, writer), 1);  // another task's
  ASSERT_EQ(CVWriteDouble(level, 3.0, -1), 1);      // no task's
  std::vector<TaskMessage> messages = Drain(task);
  std::vector<std::pair<int, int>> seen;  // wParam, source
  for (const TaskMessage& message : messages) seen.emplace_back(message.wParam, message.sourceTask);
  // Each write posts in the order the records were armed. The listener's own write reaches 8
  // alone, while the other task's write and the one without a task reach 7 and then 8. Source -1
  // is no task, so it doesn't count as the target's own.
  const std::vector<std::pair<int, int>> expected{{8, task}, {7, writer}, {8, writer}, {7, -1}, {8, -1}};
  EXPECT_EQ(seen, expected);
  // Disarming finds the record whatever flag armed it.
  ASSERT_EQ(CVPrepareEvent(0, level, record, 0), 1);
  ASSERT_EQ(CVWriteDouble(level, 4.0, writer), 1);
  // The one post left comes from the plain record, since the skipping one is gone.
  ASSERT_EQ(Drain(task).size(), 1u);
}

TEST_F(CoreLibraryEvents, EventsSitOnOneElementMemberOrField) {
  TaskMessage other = record;
  other.wParam = 8;
  ASSERT_EQ(CVPrepareEvent(1, Key(u"Tank[2]"), record, 0), 1);
  ASSERT_EQ(CVPrepareEvent(1, Key(u"Pumps[1].Speed"), other, 0), 1);
  TaskMessage qualityOnly = record;
  qualityOnly.wParam = 9;
  ASSERT_EQ(CVPrepareEvent(1, Key(u"Label->24"), qualityOnly, 0), 1);
  // Five near misses: another element of the array, its element 0, another member of the same
  // class element, the same member of another element, and a value change on a tag whose record
  // watches the quality.
  CVWriteDouble(Key(u"Tank[3]"), 1, writer);
  CVWriteDouble(Key(u"Tank"), 1, writer);
  CVWriteDouble(Key(u"Pumps[1].Running"), 1, writer);
  CVWriteDouble(Key(u"Pumps[2].Speed"), 1, writer);
  CVWriteString(Key(u"Label"), u"changed", writer);
  EXPECT_TRUE(Drain(task).empty());
  CVWriteDouble(Key(u"Tank[2]"), 1, writer);
  CVWriteDouble(Key(u"Pumps[1].Speed"), 1, writer);
  // The key names the tag without a field, yet the change reaches the record armed on "Label->24",
  // because field 24 is the quality.
  CVSetQuality(Key(u"Label"), 0, writer);
  std::vector<TaskMessage> messages = Drain(task);
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0].wParam, 7);
  EXPECT_EQ(messages[1].wParam, 8);
  EXPECT_EQ(messages[2].wParam, 9);
  EXPECT_EQ(messages[2].detail, kFieldQuality);
}

// Arming the same record twice stores it twice, so each arm needs a disarm of its own. Of the
// three records here one change posts three messages, and after one disarm two.
TEST_F(CoreLibraryEvents, DisarmRemovesExactlyOneIdenticalRecord) {
  const TagAddressKey count = Key(u"Count");
  TaskMessage other = record;
  other.priority = 2;
  ASSERT_EQ(CVPrepareEvent(1, count, record, 0), 1);
  ASSERT_EQ(CVPrepareEvent(1, count, record, 0), 1);
  ASSERT_EQ(CVPrepareEvent(1, count, other, 0), 1);
  CVWriteInt(count, 1, writer);
  EXPECT_EQ(Drain(task).size(), 3u);

  // Disarming compares the message's contents, and a different lParam alone is enough to find
  // nothing. The result 0 means that no record was removed.
  TaskMessage differentLParam = record;
  differentLParam.lParam = 1;
  EXPECT_EQ(CVPrepareEvent(0, count, differentLParam, 0), 0);
  EXPECT_EQ(CVPrepareEvent(0, Key(u"Count->24"), record, 0), 0);  // armed on the value, not the field
  EXPECT_EQ(CVPrepareEvent(0, count, record, 0), 1);
  CVWriteInt(count, 2, writer);
  std::vector<TaskMessage> messages = Drain(task);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].priority, 999);
  EXPECT_EQ(messages[1].priority, 2);

  EXPECT_EQ(CVPrepareEvent(0, count, record, 0), 1);
  EXPECT_EQ(CVPrepareEvent(0, count, other, 0), 1);
  // The single copy of this record went with the line before, so a second disarm finds none.
  EXPECT_EQ(CVPrepareEvent(0, count, other, 0), 0);
  CVWriteInt(count, 3, writer);
  EXPECT_TRUE(Drain(task).empty());
}

TEST_F(CoreLibraryEvents, ArmingNeedsARunningTaskAndAValueElement) {
  // Arming checks that the target task runs, so a record for an id without a task is refused at
  // once and not at the first change.
  TaskMessage toNobody = record;
  toNobody.targetTask = 500;
  EXPECT_EQ(CVPrepareEvent(1, Key(u"Level"), toNobody, 0), 0);
  EXPECT_EQ(CVPrepareEvent(1, Key(u"Pumps[1]"), record, 0), 0);
  EXPECT_EQ(CVPrepareEvent(1, TagAddressKey{kTank, -6, 0, 0, 0}, record, 0), 0);
  // A task that ends keeps nothing: later changes are dropped, not queued.
  ASSERT_EQ(CVPrepareEvent(1, Key(u"Level"), record, 0), 1);
  ASSERT_EQ(CVTaskEnd(task), 1);
  // The write itself succeeds although the task that was to be told is gone; a missing listener is
  // not the writer's failure.
  EXPECT_EQ(CVWriteDouble(Key(u"Level"), 3.0, writer), 1);
  EXPECT_EQ(CVGetNumMessages(task), 0);
}

// Uses no fixture, because it has to call the functions before a library exists and again after
// the one in the inner block has ended.
TEST(CoreLibraryState, FunctionsFailWhenNoLibraryRunsAndAFreshOneHasOnlyBuiltIns) {
  TagAddressKey key;
  EXPECT_EQ(DBGetVar(key, u"Second"), 0);
  EXPECT_EQ(CVTaskInit(u"T", 0, 0), -1);
  {
    CoreLibrary library;
    // The path overload reports a file it can't read with false, and the library goes on with its
    // 26 built-in tags.
    EXPECT_FALSE(library.LoadTagList(std::filesystem::path(testing::TempDir()) / "no-such-tagl.txt"));
    EXPECT_EQ(DBGetVar(key, u"Second"), 1);
    EXPECT_EQ(key.tag, 1);
    EXPECT_EQ(CVGetTotalCount(), 26);
    EXPECT_EQ(DBGetVar(key, u"Level"), 0);
  }
  EXPECT_EQ(DBGetVar(key, u"Second"), 0);
}

}  // namespace
}  // namespace zorvik

namespace zorvik {
namespace {

// A field after the arrow is a store of its own beside the value, separate for each element and
// member. The field decides the type: 3.75 written to field 14 of the real tag Level reads back as
// 3, while 10.5 in field 11 keeps its fraction.
TEST_F(CoreLibraryTags, FieldsHaveTheirOwnStorageAndUnknownFieldsFail) {
  const TagAddressKey level = Key(u"Level");
  ASSERT_EQ(CVWriteDouble(level, 55.5, -1), 1);
  struct FieldCase {
    std::u16string_view name;
    double written;
    double readBack;
  };
  const FieldCase cases[] = {
      {u"Level->11", 10.5, 10.5},  // range low: a real
      {u"Level->12", 90.25, 90.25},
      {u"Level->14", 3.75, 3},     // alarm fields are integers
      {u"Level->16", 1, 1},
      {u"Level->58", -2, -2},
      {u"Level->72", 7, 7},
      {u"Pumps[2].Speed->11", 4, 4},
  };
  for (const FieldCase& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.name));
    // Starts at -1, so the expected 0 must come from the read and not from the variable.
    double value = -1;
    ASSERT_EQ(CVReadDouble(Key(c.name), value), 1);
    EXPECT_EQ(value, 0) << "a field starts at 0, not at the element's value";
    ASSERT_EQ(CVWriteDouble(Key(c.name), c.written, -1), 1);
    ASSERT_EQ(CVReadDouble(Key(c.name), value), 1);
    EXPECT_EQ(value, c.readBack);
  }
  double value = 0;
  ASSERT_EQ(CVReadDouble(level, value), 1);
  EXPECT_EQ(value, 55.5) << "field writes leave the value alone";
  EXPECT_EQ(CVReadDouble(Key(u"Pumps[1].Speed->11"), value), 1);
  EXPECT_EQ(value, 0) << "each element has its own fields";
  EXPECT_EQ(CVTypeVar(Key(u"Level->11")), static_cast<int>(TagType::Real));
  EXPECT_EQ(CVTypeVar(Key(u"Count->14")), static_cast<int>(TagType::Integer));

  test::CapturedLog log;
  TagAddressKey key;
  EXPECT_EQ(DBGetVar(key, u"Level->1"), 0);
  EXPECT_EQ(DBGetVar(key, u"Level->99"), 0);
  // Built by hand because DBGetVar refuses the name "Level->99". Reads and writes must check the
  // field themselves, as a key can reach them without having come from a name.
  const TagAddressKey noField{kLevel, 0, 0, 99, 0};
  EXPECT_EQ(CVReadDouble(noField, value), 0);
  EXPECT_EQ(CVWriteDouble(noField, 1, -1), 0);
  EXPECT_TRUE(log.Contains(u"Level has no field 99"));
  EXPECT_EQ(CVWriteString(Key(u"Level->11"), u"abc", -1), 0);
  // 1e12 doesn't fit the integer that field 14 holds, so the write is refused, under the same rule
  // as for an integer tag.
  EXPECT_EQ(CVWriteDouble(Key(u"Count->14"), 1e12, -1), 0);
}

// Looking up a number that has no tag fails without a log line, so a caller may go through numbers
// that include gaps. An existing tag with an element outside its array fails too, but that is
// logged.
TEST_F(CoreLibraryTags, FindVarIsQuietForUnusedNumbers) {
  test::CapturedLog log;
  TagRecord record;
  for (std::uint16_t number = 11; number <= 15; ++number)  // between built-in tags
    EXPECT_EQ(CVFindVar(TagAddressKey{number, 0, 0, 0, 0}, nullptr, &record, 1), 0);
  EXPECT_EQ(CVFindVar(TagAddressKey{999, 0, 0, 0, 0}, nullptr, &record, 1), 0);
  EXPECT_TRUE(log.Lines().empty());
  EXPECT_EQ(CVFindVar(TagAddressKey{kTank, -9, 0, 0, 0}, nullptr, &record, 1), 0);
  EXPECT_FALSE(log.Lines().empty()) << "an existing tag with a bad element is still a fault";
}

TEST(CoreLibraryDriverCalls, SharedTagsComeBeforeTheProjectTags) {
  CoreLibrary library;
  EXPECT_EQ(CVGetSoftPLCCount(), 0);
  EXPECT_EQ(CVIsEnabledSoftPLC(), 0);
  library.LoadTagList(ParseTagList(u"Level Real\nshared PlcA Integer \"from the PLC\"\nshared PlcB Real\n"
                                   u"shared Bad Real[3]\nLine Integer comm.url=sim://Sim/line\n"));
  // Three lines say shared, but the array among them is left out, so two count.
  ASSERT_EQ(CVGetSoftPLCCount(), 2);
  EXPECT_EQ(CVIsEnabledSoftPLC(), 1);
  const int first = CVGetInternalCount() + 1;
  char16_t name[32];
  ASSERT_EQ(DBGetTagName(first, name, 32), 1);
  EXPECT_EQ(std::u16string_view(name), u"PlcA");
  ASSERT_EQ(DBGetTagName(first + 1, name, 32), 1);
  EXPECT_EQ(std::u16string_view(name), u"PlcB");
  EXPECT_EQ(CVGetAppTagsFirstIndex(), first + 2);
  ASSERT_EQ(DBGetTagName(CVGetAppTagsFirstIndex(), name, 32), 1);
  EXPECT_EQ(std::u16string_view(name), u"Level");
  EXPECT_EQ(CVGetTotalCount(), first + 3);

  TagAddressKey key;
  ASSERT_EQ(DBGetVar(key, u"Line"), 1);
  EXPECT_EQ(DBGetVarCommUrl(key), u"sim://Sim/line");
  ASSERT_EQ(DBGetVar(key, u"Level"), 1);
  EXPECT_EQ(DBGetVarCommUrl(key), u"");
  EXPECT_EQ(DBIsTagUsed(u"Level"), 1);
  EXPECT_EQ(DBIsTagUsed(u"Nope"), 0);
}

TEST(CoreLibraryDriverCalls, UsageAndUrlsComeFromTheTagAndMemberLines) {
  CoreLibrary library;
  // The capture starts before the list is loaded, because the complaint about used=7 is logged
  // during the load.
  test::CapturedLog log;
  library.LoadTagList(ParseTagList(
      u"class Motor\nMotor.Speed Real comm.url=OPC/S/Speed\nMotor.Run Boolean\n"
      u"Plain Real\nIdle Real used=0\nShown Real used=2\nAll Real used=1\nOdd Real used=7\n"
      u"Pump Motor used=2 comm.url=OPC/S/Pump\nPumps Motor[2]\n"));
  // A tag without the setting counts as 1, and so does Odd, whose 7 is ignored. Members take the
  // setting of their tag, so Pump.Run gives 2. An unknown name gives 0, the same as a tag set to
  // 0.
  const struct {
    std::u16string_view name;
    int usage;
  } usages[] = {{u"Plain", 1}, {u"Idle", 0}, {u"Shown", 2}, {u"All", 1}, {u"Odd", 1},
                {u"Pump.Run", 2}, {u"Pumps[2].Speed", 1}, {u"Nope", 0}};
  for (const auto& c : usages) EXPECT_EQ(DBIsTagUsed(c.name), c.usage) << Utf16ToUtf8(c.name);
  EXPECT_TRUE(log.Contains(u"Tag list: Odd: setting used=\"7\" ignored: not 0, 1 or 2")) << Utf16ToUtf8(log.Text());

  // A member's own address wins over the tag's: Pump.Speed gives the one from the class line, and
  // Pump.Run, which has none, falls back to Pump's. With neither, the address is empty.
  const struct {
    std::u16string_view name;
    std::u16string_view url;
  } urls[] = {{u"Pump.Speed", u"OPC/S/Speed"}, {u"Pump.Run", u"OPC/S/Pump"}, {u"Pumps[1].Speed", u"OPC/S/Speed"},
              {u"Pumps[1].Run", u""}, {u"Plain", u""}};
  for (const auto& c : urls) {
    TagAddressKey key;
    ASSERT_EQ(DBGetVar(key, c.name), 1) << Utf16ToUtf8(c.name);
    EXPECT_EQ(DBGetVarCommUrl(key), c.url) << Utf16ToUtf8(c.name);
  }
}

TEST(CoreLibraryDriverCalls, AnIntegrationPrefixComesFromTheTagLine) {
  CoreLibrary library;
  library.LoadTagList(ParseTagList(u"class Motor\nMotor.Speed Real integration.prefix=Member\n"
                                   u"Plc1 Real integration.prefix=Plc\nPlain Real\nLong Real integration.prefix=Line12\n"
                                   u"Pump Motor integration.prefix=Line\n"));
  // "Line12" needs seven characters with its terminator, so a size of 6 fails. Pump gets "Line"
  // from its own tag line and nothing from the prefix on the class member.
  const struct {
    std::u16string_view tag;
    int size;
    int result;
    std::u16string_view prefix;
  } cases[] = {{u"Plc1", 256, 1, u"Plc"},  {u"Plain", 256, 0, u""}, {u"Long", 7, 1, u"Line12"},
               {u"Long", 6, 0, u""},       {u"Pump", 256, 1, u"Line"}};
  for (const auto& c : cases) {
    TagAddressKey key;
    ASSERT_EQ(DBGetVar(key, c.tag), 1) << Utf16ToUtf8(c.tag);
    // The old text shows that a failed call empties the buffer. Unlike DBGetVarName, which cuts a
    // long name, this one gives the full prefix or none.
    char16_t prefix[256] = u"stale";
    EXPECT_EQ(DBTagIntegrationGetTagPrefix(key.tag, prefix, c.size), c.result) << Utf16ToUtf8(c.tag);
    EXPECT_EQ(std::u16string_view(prefix), c.prefix) << Utf16ToUtf8(c.tag);
  }
  char16_t prefix[8] = u"stale";
  EXPECT_EQ(DBTagIntegrationGetTagPrefix(CVGetTotalCount() + 1, prefix, 8), 0);
  EXPECT_EQ(std::u16string_view(prefix), u"");
}

TEST(CoreLibraryDriverCalls, TrimStringAndRestartComm) {
  struct TrimCase {
    std::u16string_view text;
    std::u16string_view trimmed;
  };
  const TrimCase cases[] = {{u"  a b \t", u"a b"}, {u"\r\n", u""}, {u"", u""}, {u"x", u"x"}};
  for (const TrimCase& c : cases) {
    // The trim works inside the buffer, so it needs a writable copy; the literals behind the views
    // are constant.
    std::u16string text(c.text);
    EXPECT_EQ(CVTrimString(text.data()), static_cast<int>(c.trimmed.size()));
    // Reads up to the terminator that the trim set. The string object still has its old length, so
    // comparing it directly would include leftover characters.
    EXPECT_EQ(std::u16string_view(text.c_str()), c.trimmed);
  }
  EXPECT_EQ(CVTrimString(nullptr), 0);

  CoreLibrary library;
  EXPECT_EQ(DBGetRestartComm(), 0) << "the first call notes the database";
  EXPECT_EQ(DBGetRestartComm(), 0);
  // Loading a list replaces the database. The next call reports that with 1 and notes the new
  // state, so the call after it gives 0 again.
  library.LoadTagList(ParseTagList(u"Level Real\n"));
  EXPECT_EQ(DBGetRestartComm(), 1);
  EXPECT_EQ(DBGetRestartComm(), 0) << "once per replacement";
}

TEST(CoreLibraryState, LibrariesEndInAnyOrderAndKeepTheirOwnBatches) {
  CoreLibrary first;
  // Held by pointer so that they can end in an order that locals could not. The newest library
  // runs: ending the middle one changes nothing, and ending the newest hands over to the first,
  // which still exists.
  auto second = std::make_unique<CoreLibrary>();
  auto third = std::make_unique<CoreLibrary>();
  EXPECT_EQ(CoreLibrary::Running(), third.get());
  second.reset();
  EXPECT_EQ(CoreLibrary::Running(), third.get());
  first.LockBatch();
  EXPECT_FALSE(third->UnlockBatch()) << "a batch of another library is not this one's";
  EXPECT_TRUE(first.UnlockBatch());
  // One lock allows one unlock, and a further one reports false.
  EXPECT_FALSE(first.UnlockBatch());
  third.reset();
  EXPECT_EQ(CoreLibrary::Running(), &first);
}

// The record here carries the address of a WriteStateRecord in its lParam. That object belongs to
// the fixture and is destroyed before the library in the base, so the tests disarm it or end the
// task before they finish.
class CoreLibraryWriteState : public CoreLibraryEvents {
 protected:
  CoreLibraryWriteState() {
    // Marks the armed record as holding no value, so the first test can check at its end that
    // posting filled the copies and left this one alone.
    armed.value.type = kNoValue;
    armed.identity = 3u | (5u << 16);
    CVMakeMessageEx(record, task, kWriteStateMessage, 0, reinterpret_cast<std::intptr_t>(&armed), 2, 0, 0);
  }
  WriteStateRecord armed;
};

TEST_F(CoreLibraryWriteState, EveryChangePostsACopyWithTheValueOfThatMoment) {
  const TagAddressKey level = Key(u"Level");
  ASSERT_EQ(CVPrepareEvent(1, level, record, 0), 1);
  ASSERT_EQ(CVWriteDoubleEx(level, 1.5, 0x40, {}, writer), 1);
  ASSERT_EQ(CVWriteDouble(level, 2.5, writer), 1);
  std::vector<TaskMessage> messages = Drain(task);
  ASSERT_EQ(messages.size(), 2u);
  const double expected[] = {1.5, 2.5};
  for (std::size_t i = 0; i < 2; ++i) {
    // Each post carries a separate heap record, so the first still holds 1.5 after the tag has
    // moved on to 2.5. Both show quality 0x40, because the second, plain write kept the quality of
    // the first.
    auto* copy = reinterpret_cast<WriteStateRecord*>(messages[i].lParam);
    ASSERT_NE(copy, &armed);
    EXPECT_EQ(copy->identity, armed.identity);
    EXPECT_EQ(copy->value.type, static_cast<std::int32_t>(TagType::Real));
    EXPECT_EQ(copy->value.value.real, expected[i]);
    EXPECT_EQ(copy->value.quality, 0x40u);
    delete copy;  // the receiver's to free; the record stays armed
  }
  EXPECT_EQ(armed.value.type, kNoValue) << "the armed record is never written";
  // Written before the arm, so it posts nothing, and the message expected below must hold the
  // later text.
  ASSERT_EQ(CVWriteString(Key(u"Label"), u"x", writer), 1);
  ASSERT_EQ(CVPrepareEvent(1, Key(u"Label"), record, 0), 1);
  ASSERT_EQ(CVWriteString(Key(u"Label"), u"text of now", writer), 1);
  ASSERT_EQ(CVWriteDouble(level, 3.5, writer), 1);
  messages = Drain(task);
  ASSERT_EQ(messages.size(), 2u);
  auto* text = reinterpret_cast<WriteStateRecord*>(messages[0].lParam);
  EXPECT_EQ(std::u16string_view(text->value.value.text), u"text of now");
  delete text;
  delete reinterpret_cast<WriteStateRecord*>(messages[1].lParam);
  ASSERT_EQ(CVPrepareEvent(0, level, record, 0), 1);
  ASSERT_EQ(CVPrepareEvent(0, Key(u"Label"), record, 0), 1);
}

TEST_F(CoreLibraryWriteState, FindMessageMatchesCopiesByTheLineIdentity) {
  const TagAddressKey level = Key(u"Level");
  ASSERT_EQ(CVPrepareEvent(1, level, record, 0), 1);
  // Arming alone queues nothing, so there is no message to find before the first change.
  EXPECT_EQ(CVFindMessage(record, task), 0);
  ASSERT_EQ(CVWriteDouble(level, 7, writer), 1);
  EXPECT_EQ(CVFindMessage(record, task), 1) << "the probe is the armed record, the waiting one a copy";
  // The probe differs from the armed record in the identity alone, so a miss proves that the
  // search looks into the record behind lParam and doesn't stop at the message's own fields.
  WriteStateRecord otherLine = armed;
  otherLine.identity = 4;
  TaskMessage probe = record;
  probe.lParam = reinterpret_cast<std::intptr_t>(&otherLine);
  EXPECT_EQ(CVFindMessage(probe, task), 0);
  // What the library drops itself, it frees (the sanitizer build sees any leak).
  ASSERT_EQ(CVWriteDouble(level, 8, writer), 1);
  // Two messages wait, from the writes of 7 and 8; finding one did not take it. The write of 9
  // below leaves another in the queue when the task ends, which covers the second way of dropping
  // one.
  EXPECT_EQ(CVCleanMessage(task, kWriteStateMessage), 2);
  ASSERT_EQ(CVWriteDouble(level, 9, writer), 1);
  ASSERT_EQ(CVTaskEnd(task), 1);
}

TEST_F(CoreLibraryEvents, FieldArmingPostsTheArmedFieldAsDetail) {
  const TagAddressKey level = Key(u"Level");
  // Each record has the number of its field as wParam, so a post shows both which record sent it
  // and, in the detail, which field changed. The two must agree for fields 11 and 14.
  TaskMessage onRange = record;
  onRange.wParam = 11;
  TaskMessage onAlarm = record;
  onAlarm.wParam = 14;
  ASSERT_EQ(CVPrepareEvent(1, level, record, 0), 1);
  ASSERT_EQ(CVPrepareEvent(1, Key(u"Level->11"), onRange, 0), 1);
  ASSERT_EQ(CVPrepareEvent(1, Key(u"Level->14"), onAlarm, 0), 1);
  EXPECT_EQ(CVPrepareEvent(1, TagAddressKey{kLevel, 0, 0, 99, 0}, record, 0), 0);
  ASSERT_EQ(CVWriteDouble(Key(u"Level->11"), 5, writer), 1);
  ASSERT_EQ(CVWriteDouble(Key(u"Level->11"), 5, writer), 1);  // unchanged: nothing
  ASSERT_EQ(CVWriteInt(Key(u"Level->14"), 2, writer), 1);
  ASSERT_EQ(CVWriteDouble(level, 1, writer), 1);
  std::vector<std::pair<int, std::uint32_t>> posts;  // wParam (which record), detail
  for (const TaskMessage& message : Drain(task)) posts.emplace_back(message.wParam, message.detail);
  // The range and alarm fields tell only the records armed on them, not those on the value.
  const std::vector<std::pair<int, std::uint32_t>> expected = {{11, 11}, {14, 14}, {7, 0}};
  EXPECT_EQ(posts, expected);
}

TEST_F(CoreLibraryEvents, ArmingManyAtOnceArmsEachPairAsOneByOneWould) {
  TaskMessage toNobody = record;
  toNobody.targetTask = 500;
  TaskMessage second = record;
  second.lParam = 0x5678;
  // Good and bad pairs are mixed, so the test shows that a refused pair doesn't stop those after
  // it. Level stands in the list twice with different records, and both get armed.
  std::vector<EventToArm> events = {{Key(u"Level"), record},
                                    {Key(u"Pumps[1]"), record},                        // a whole class element
                                    {Key(u"Count"), toNobody},                         // no such task
                                    {TagAddressKey{kTank, -6, 0, 0, 0}, record},       // past the array
                                    {Key(u"Tank[2]"), record},
                                    {Key(u"Level"), second}};
  // Returns how many were armed, here 3 of 6, and sets the flag in each entry, so the caller can
  // tell which ones failed.
  EXPECT_EQ(CVPrepareEvents(events, 0), 3);
  std::vector<bool> armed;
  for (const EventToArm& event : events) armed.push_back(event.armed);
  EXPECT_EQ(armed, (std::vector<bool>{true, false, false, false, true, true}));
  ASSERT_EQ(CVWriteDouble(Key(u"Level"), 1, writer), 1);
  ASSERT_EQ(CVWriteDouble(Key(u"Tank[2]"), 1, writer), 1);
  ASSERT_EQ(CVWriteDouble(Key(u"Count"), 1, writer), 1);
  // Two posts come from Level, in the order armed, and one from Tank[2]. The write to Count posts
  // nothing, as its record was refused.
  const std::vector<TaskMessage> messages = Drain(task);
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0].lParam, record.lParam);
  EXPECT_EQ(messages[1].lParam, second.lParam);
  // Disarmed one by one, and all gone with the task.
  EXPECT_EQ(CVPrepareEvent(0, Key(u"Level"), second, 0), 1);
  ASSERT_EQ(CVTaskEnd(task), 1);
  const int reused = ReuseEndedTaskId();
  ASSERT_EQ(reused, task);
  ASSERT_EQ(CVWriteDouble(Key(u"Tank[2]"), 2, writer), 1);
  EXPECT_EQ(CVGetNumMessages(reused), 0);
}

TEST_F(CoreLibraryEvents, AReusedTaskIdReceivesNothingOfTheEndedTask) {
  ASSERT_EQ(CVPrepareEvent(1, Key(u"Level"), record, 0), 1);
  ASSERT_EQ(CVPrepareEvent(1, Key(u"Count->24"), record, 0), 1);
  ASSERT_EQ(CVTaskEnd(task), 1);
  // With the id in use again, a record left over from the ended task would reach this new one and
  // show up in the count below.
  const int reused = ReuseEndedTaskId();
  ASSERT_EQ(reused, task);
  ASSERT_EQ(CVWriteDouble(Key(u"Level"), 42, writer), 1);
  ASSERT_EQ(CVSetQuality(Key(u"Count"), 1, writer), 1);
  EXPECT_EQ(CVGetNumMessages(reused), 0);
  // The new task's own records work, and disarming the old one finds nothing.
  ASSERT_EQ(CVPrepareEvent(1, Key(u"Level"), record, 0), 1);
  ASSERT_EQ(CVWriteDouble(Key(u"Level"), 43, writer), 1);
  EXPECT_EQ(CVGetNumMessages(reused), 1);
  EXPECT_EQ(CVPrepareEvent(0, Key(u"Count->24"), record, 0), 0);
}

TEST_F(CoreLibraryEvents, ATaskEndDisarmsEveryElementAfterManyArmsAndDisarms) {
  // Nine elements: three named here and Tank's positions 0 to 5, where 0 is the bare tag and has a
  // slot of its own.
  std::vector<TagAddressKey> keys = {Key(u"Level"), Key(u"Count"), Key(u"Pumps[3].Speed")};
  for (int position = 0; position <= 5; ++position) keys.push_back(Key(u"Tank[" + Utf8ToUtf16(std::to_string(position)) + u"]"));
  // Far more arms of one element than the list of armed elements holds before it is made unique.
  for (int round = 0; round < 300; ++round) {
    ASSERT_EQ(CVPrepareEvent(1, keys[0], record, 0), 1);
    ASSERT_EQ(CVPrepareEvent(0, keys[0], record, 0), 1);
  }
  for (const TagAddressKey& key : keys) ASSERT_EQ(CVPrepareEvent(1, key, record, 0), 1);
  for (const TagAddressKey& key : keys) ASSERT_EQ(CVWriteDouble(key, 1, writer), 1);
  EXPECT_EQ(Drain(task).size(), keys.size());
  ASSERT_EQ(CVTaskEnd(task), 1);
  const int reused = ReuseEndedTaskId();
  ASSERT_EQ(reused, task);
  // Writes 2 where the elements held 1. Writing the same value again would post nothing and let a
  // leftover record go unnoticed.
  for (const TagAddressKey& key : keys) ASSERT_EQ(CVWriteDouble(key, 2, writer), 1);
  EXPECT_EQ(CVGetNumMessages(reused), 0);
}

// Batches larger than the list holds before it is made unique, repeating elements within and
// across batches, leave every element disarmed at the task's end.
TEST_F(CoreLibraryEvents, ATaskEndDisarmsEveryElementAfterLargeRepeatingBatches) {
  std::vector<TagAddressKey> keys = {Key(u"Level"), Key(u"Count")};
  for (int position = 0; position <= 5; ++position) keys.push_back(Key(u"Tank[" + Utf8ToUtf16(std::to_string(position)) + u"]"));
  for (int batch = 0; batch < 3; ++batch) {
    std::vector<EventToArm> events;
    // The 150 entries go round the 8 keys, so each key comes up 18 or 19 times in one batch.
    // Adding the batch number starts each batch at another key.
    for (int i = 0; i < 150; ++i) events.push_back({keys[static_cast<std::size_t>(i + batch) % keys.size()], record});
    ASSERT_EQ(CVPrepareEvents(events, 0), 150);
    // The middle batch alone is taken back, one record at a time, which leaves the first and third
    // armed: 2 times 150 makes the 300 posts expected below.
    if (batch != 1) continue;
    for (const EventToArm& event : events) ASSERT_EQ(CVPrepareEvent(0, event.key, record, 0), 1);
  }
  for (const TagAddressKey& key : keys) ASSERT_EQ(CVWriteDouble(key, 1, writer), 1);
  EXPECT_EQ(Drain(task).size(), 300u) << "each armed record posts once";
  ASSERT_EQ(CVTaskEnd(task), 1);
  const int reused = ReuseEndedTaskId();
  ASSERT_EQ(reused, task);
  for (const TagAddressKey& key : keys) ASSERT_EQ(CVWriteDouble(key, 2, writer), 1);
  EXPECT_EQ(CVGetNumMessages(reused), 0);
}

// Elements armed against the order of their slots, and again in later calls while they still
// hold the task's records, leave nothing armed at the task's end.
TEST_F(CoreLibraryEvents, ATaskEndDisarmsElementsArmedAgainstTheirOrderAndAgain) {
  std::vector<TagAddressKey> keys;
  // Runs from 5 down to 0, so the elements are armed against the order of their positions.
  for (int position = 5; position >= 0; --position)
    keys.push_back(Key(u"Tank[" + Utf8ToUtf16(std::to_string(position)) + u"]"));
  keys.push_back(Key(u"Level"));
  constexpr int kRounds = 12;
  std::vector<TaskMessage> records(kRounds, record);
  for (int round = 0; round < kRounds; ++round) {
    TaskMessage& again = records[static_cast<std::size_t>(round)];
    // Gives each round's record its own lParam, so the disarm below removes the record of round 0
    // and not an equal one from another round.
    again.lParam = round;
    for (const TagAddressKey& key : keys) ASSERT_EQ(CVPrepareEvent(1, key, again, 0), 1);
  }
  // The first record of each element goes before the end; the others stay to it.
  for (const TagAddressKey& key : keys) ASSERT_EQ(CVPrepareEvent(0, key, records.front(), 0), 1);
  for (const TagAddressKey& key : keys) ASSERT_EQ(CVWriteDouble(key, 1, writer), 1);
  // Seven elements with 12 records each make 84; one disarm on each element takes 7 away, which
  // leaves 77 posts.
  EXPECT_EQ(Drain(task).size(), keys.size() * (kRounds - 1));
  ASSERT_EQ(CVTaskEnd(task), 1);
  const int reused = ReuseEndedTaskId();
  ASSERT_EQ(reused, task);
  for (const TagAddressKey& key : keys) ASSERT_EQ(CVWriteDouble(key, 2, writer), 1);
  EXPECT_EQ(CVGetNumMessages(reused), 0);
}

}  // namespace
}  // namespace zorvik
