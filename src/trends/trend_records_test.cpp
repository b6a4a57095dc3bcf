// The trend records: group tags resolved from their names, batch names confined to the
// project folder, and the group's database handles closed by Clear.
#include "trends/trend_records.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "core/core_test_support.h"
#include "datasources/gateway_test_table.h"
#include "platform/corelib/corelib.h"
#include "platform/win/confined_path.h"
#include "testing/captured_log.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

namespace fs = std::filesystem;

// Pumps is an array of a class, so a full tag name there needs an index and a member. Temp is the
// tag that the two lists below move or remove.
constexpr char kTags[] =
    "class Pump\r\nPump.Running Boolean\r\nPump.Speed Real\r\n"
    "Temp Real\r\nBatchNo Integer\r\nLongName String\r\nPumps Pump[3]\r\n";
// The same tags with one more before Temp, so Temp has another number.
constexpr char kTagsShifted[] =
    "class Pump\r\nPump.Running Boolean\r\nPump.Speed Real\r\n"
    "First Integer\r\nTemp Real\r\nBatchNo Integer\r\nLongName String\r\nPumps Pump[3]\r\n";
// Temp gone: its name names nothing.
constexpr char kTagsWithoutTemp[] = "BatchNo Integer\r\n";

class TrendRecordsTest : public CoreTaskTest {
 protected:
  void SetUp() override {
    CoreTaskTest::SetUp();
    LoadTags(kTags);
  }
  // Replaces the whole tag list in the middle of a test, so keys taken earlier may no longer fit
  // their names.
  void LoadTags(const char* text) {
    WriteFileText(projectFolder() / "Database" / "tagl.txt", text);
    ASSERT_TRUE(library_.LoadTagList(projectFolder() / "Database" / "tagl.txt"));
  }
  // Looks the name up in the list loaded at the moment of the call; an unknown name leaves the key
  // as constructed.
  static TagAddressKey Key(std::u16string_view name) {
    TagAddressKey key;
    DBGetVar(key, name);
    return key;
  }
  std::u16string InProject(std::string_view relative) const { return Wide(projectFolder() / relative); }
};

// The key is made from a lower-case name, so the upper case can only come from SetTag. Index 2 of
// the name shows up as -2 in the key.
TEST_F(TrendRecordsTest, SetTagNamesTheElementInUpperCaseAndResolvesItFromThatName) {
  CTrendGroupTag tag;
  tag.SetTag(Key(u"pumps[2].speed"));
  EXPECT_EQ(tag.TagName.view(), u"PUMPS[2].SPEED");
  EXPECT_EQ(tag.Tag, Key(u"Pumps[2].Speed"));
  EXPECT_EQ(tag.Tag.index, -2);
  EXPECT_EQ(tag.TagType, static_cast<int>(TagType::Real));
}

TEST_F(TrendRecordsTest, ACopyResolvesItsReferenceAgainFromTheCopiedName) {
  struct Case {
    const char* what;
    const char* tagsBeforeCopy;
    std::u16string expectedName;  // what the copy's reference resolves to; empty: no tag
  };
  const Case cases[] = {
      {"the same tags", kTags, u"Temp"},
      {"Temp moved to another number", kTagsShifted, u"Temp"},
      {"Temp deleted", kTagsWithoutTemp, u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LoadTags(kTags);
    CTrendGroupTag source;
    source.GroupIndex = 4;
    source.RowNumber = 7;
    source.Spare = 99;
    source.Label = std::u16string(100, u'L');  // held on the heap
    source.ThirdText = u"third";
    source.SetTag(Key(u"Temp"));
    // Kept for the last check, as the tag list is about to change under the source.
    const TagAddressKey sourceKey = source.Tag;
    // Loading between SetTag and the copies is what tells a reference resolved again from one
    // merely copied: only with the shifted list do both exist and differ.
    LoadTags(c.tagsBeforeCopy);
    CTrendGroupTag copy(source);
    CTrendGroupTag assigned;
    assigned = source;
    // The copy constructor and the assignment have to give the same result.
    for (const CTrendGroupTag* made : {&copy, &assigned}) {
      EXPECT_EQ(made->GroupIndex, 4);
      EXPECT_EQ(made->RowNumber, 7);
      EXPECT_EQ(made->Spare, 99U);
      EXPECT_EQ(made->TagName.view(), u"TEMP");
      EXPECT_EQ(made->Label.view(), std::u16string(100, u'L'));
      EXPECT_EQ(made->ThirdText.view(), u"third");
      // Key runs against the list loaded last, so for the shifted tags this expects Temp's new
      // number. A deleted Temp leaves the empty key and type -1.
      EXPECT_EQ(made->Tag, c.expectedName.empty() ? TagAddressKey{} : Key(c.expectedName));
      EXPECT_EQ(made->TagType, c.expectedName.empty() ? -1 : static_cast<int>(TagType::Real));
    }
    EXPECT_EQ(source.Tag, sourceKey) << "the source keeps its own reference";
  }
}

TEST_F(TrendRecordsTest, BatchNamesAreExpandedCutAndConfinedToTheProjectFolderForFiles) {
  CVWriteInt(Key(u"BatchNo"), 7, -1);
  // Longer than the limit of 255, so the cut happens to the expanded text and not to the short
  // expression.
  CVWriteString(Key(u"LongName"), std::u16string(300, u'n'), -1);
  const std::u16string outside = Wide(temp_.path() / "elsewhere" / "b7");
  struct Case {
    const char* what;
    std::u16string expression;
    bool keepAsIs;
    std::u16string name;
    bool logged;
  };
  // Rows with keepAsIs set skip both the joining and the folder check, so the same outside path is
  // refused for a file and kept for a database. "{LongName}x" expands to 301 characters, and the
  // cut drops the x along with 45 of the n's. Of the two failing fields, only the one that
  // compiles is logged here.
  const Case cases[] = {
      {"relative, joined to the project folder", u"Batch{BatchNo}", false, InProject("Batch7"), false},
      {"absolute inside, kept", InProject("Hst/run{BatchNo}"), false, InProject("Hst/run7"), false},
      {"absolute elsewhere, refused", outside, false, u"", true},
      {"climbing out, refused", u"../b{BatchNo}", false, u"", true},
      {"climbing out through a folder, refused", u"Hst/../../b", false, u"", true},
      {"the project folder itself, refused", InProject(""), false, u"", true},
      {"database: absolute elsewhere kept", outside, true, outside, false},
      {"database: relative kept", u"../b{BatchNo}", true, u"../b7", false},
      {"an expansion cut at 255", u"{LongName}x", true, std::u16string(255, u'n'), false},
      {"a literal cut at 255", std::u16string(256, u'a'), true, std::u16string(255, u'a'), false},
      {"fields that do not compile: said by the task that read them", u"Batch{BatchNo", false, u"", false},
      {"a field that fails on its value", u"Batch{BatchNo / 0}", false, u"", true},
      {"an empty name stays empty", u"", false, u"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // One log per row, so a line from an earlier row cannot count for this one.
    test::CapturedLog log;
    CTrendBatchInfo batch;
    // Name and Exists start out set, to show that SetName hands back the old name and resets the
    // flag even when the new name is refused.
    batch.Name = u"before";
    batch.Exists = 1;
    EXPECT_EQ(batch.SetName(c.expression, c.keepAsIs), u"before");
    // Both sides go through NormalPath, so spellings of a path that it treats as equal do not fail
    // the row.
    EXPECT_EQ(NormalPath(batch.Name), NormalPath(c.name));
    EXPECT_EQ(batch.Exists, 0);
    EXPECT_EQ(!log.Text().empty(), c.logged) << Utf16ToUtf8(log.Text());
  }
}

TEST_F(TrendRecordsTest, KeepNameAndSetDescriptionReturnWhatTheyPromise) {
  CVWriteInt(Key(u"BatchNo"), 3, -1);
  CTrendBatchInfo batch;
  // Kept as is, the name stays a bare "b3" with no project folder in front.
  batch.SetName(u"b{BatchNo}", true);
  batch.RecordingName = u"older";
  EXPECT_EQ(batch.KeepName(), u"older");
  EXPECT_EQ(batch.RecordingName, u"b3");
  // Unlike the other two setters, this one returns the batch's name and not the former
  // description.
  EXPECT_EQ(batch.SetDescription(u"Run {BatchNo + 1}"), u"b3");
  EXPECT_EQ(batch.Description, u"Run 4");
  EXPECT_EQ(batch.Name, u"b3");
}

TEST_F(TrendRecordsTest, ClearClosesTheOpenDatabaseHandlesOnlyAndEmptiesTheGroup) {
  ASSERT_TRUE(test::g_gatewayInstalled);
  GatewayConnectionSettings settings;
  test::GatewayTestTable table;
  ASSERT_EQ(table.Make(DbProvider::Sqlite, temp_.path(), settings.records[0], u"id INTEGER"),
            test::GatewayTestTable::Outcome::Made);
  const char16_t* columns[] = {u"id"};
  const std::int32_t kinds[] = {kGatewayInt};
  // Each call opens one more handle on the same table, so closing one can be told apart from
  // closing the others.
  const auto open = [&] { return VnADOOpenEx(&settings, u"", 1, columns, kinds, 1); };
  // Belongs to no group and has to stay usable through every Clear below.
  const GatewayHandle other = open();
  ASSERT_NE(other, 0U);
  {
    // The scope makes the destructor run as well, so an empty group is cleared twice before
    // `other` is tried.
    CTrendGroup none;
    none.Clear();  // all handles zero: the other table stays open
  }
  // A query result of 0 or more serves as the sign of an open handle, a negative one as that of a
  // closed handle.
  EXPECT_GE(VnADOQuery(other, 0, nullptr, 0, nullptr, 0, 1), 0);

  CTrendGroup group;
  group.Description = u"Tanks";
  group.Tags.resize(2);
  // The zero between the two open handles shows that Clear skips empty places and does not stop at
  // the first.
  group.DatabaseHandles = {open(), 0, open(), 0};
  // Clear zeroes the group's own array, so the old values are needed to try the closed handles
  // afterwards.
  const auto owned = group.DatabaseHandles;
  ASSERT_NE(owned[0], 0U);
  ASSERT_NE(owned[2], 0U);
  group.Clear();
  EXPECT_EQ(group.DatabaseHandles, (std::array<GatewayHandle, 4>{}));
  EXPECT_TRUE(group.Tags.empty());
  EXPECT_EQ(group.Description.view(), u"");
  test::CapturedLog log;
  EXPECT_LT(VnADOQuery(owned[0], 0, nullptr, 0, nullptr, 0, 1), 0) << "closed";
  EXPECT_LT(VnADOQuery(owned[2], 0, nullptr, 0, nullptr, 0, 1), 0) << "closed";
  EXPECT_GE(VnADOQuery(other, 0, nullptr, 0, nullptr, 0, 1), 0);
  // No group owns this handle, so the test closes it itself.
  VnADOClose(other);
}

TEST_F(TrendRecordsTest, ADescriptionCarriesIndexFormatLifetimeAndTheTagsInRowOrder) {
  CTrendGroup group;
  group.StorageFormat = kTrendFormatDatabase;
  group.Lifetime = 7;
  group.Tags.resize(2);
  group.Tags[0].SetTag(Key(u"Pumps[1].Running"));
  group.Tags[1].SetTag(Key(u"Temp"));
  // The index comes from the argument: the tags' own GroupIndex is still 0 here and plays no part.
  const TrendGroupDescription description = group.Describe(3);
  EXPECT_EQ(description.index, 3);
  EXPECT_EQ(description.format, kTrendFormatDatabase);
  EXPECT_EQ(description.lifetimeDays, 7);
  EXPECT_EQ(description.tags, (std::vector<TagAddressKey>{Key(u"Pumps[1].Running"), Key(u"Temp")}));
}

// The last value of a sample is the value its six-decimal text reads back as: the same double,
// bit for bit, as formatting and reading the text would give.
TEST(TrendFixedSixTest, TheSampleValueIsWhatItsSixDecimalTextReadsBackAs) {
  // The long way round, through the text, is the reference that FixedSixValue has to match without
  // making any text.
  const auto textValue = [](float value) {
    const std::string text = Utf16ToUtf8(FixedSixText(value));
    double read = 0;
    std::from_chars(text.data(), text.data() + text.size(), read);
    return read;
  };
  // The values around 5e-7 lie next to half a millionth, where rounding decides between 0 and
  // 0.000001. The small negative ones have to come back as -0.0, since their text is "-0.000000".
  const float kCases[] = {
      0.0f, -0.0f, 1.0f, -1.0f, 12.25f, 0.1f, -0.1f, 1e-7f, -1e-7f, 4.9e-7f, 5e-7f, 5.1e-7f,
      0.0078125f,       // 7812.5 millionths: a tie, to even
      0.0234375f,       // 23437.5: a tie, to even upward
      -0.0078125f,      // a negative tie
      0.999999523f, 1234.56787f, -98765.4297f, 8388607.5f, 16777216.0f, 1e10f, -1e10f, 3.4e38f, -3.4e38f,
      1.17549435e-38f,  // the least normal float
      1.4e-45f,         // the least subnormal one
  };
  for (const float value : kCases) {
    SCOPED_TRACE(value);
    const double expected = textValue(value);
    const double got = FixedSixValue(value);
    // Compared as bits because == takes 0.0 and -0.0 for equal.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(got), std::bit_cast<std::uint64_t>(expected));
  }
  // A sweep of bit patterns over every exponent, both signs.
  for (std::uint32_t bits = 0; bits < 0x7F800000u; bits += 0x7F801u) {
    // The step gives 4096 patterns, about 16 for each exponent, and the loop ends below the
    // pattern of infinity. With both signs that makes 8192 values.
    for (const std::uint32_t sign : {0u, 0x80000000u}) {
      const float value = std::bit_cast<float>(bits | sign);
      // An ASSERT, so the sweep stops at its first mismatch and does not report thousands.
      ASSERT_EQ(std::bit_cast<std::uint64_t>(FixedSixValue(value)), std::bit_cast<std::uint64_t>(textValue(value)))
          << value;
    }
  }
  // NaN equals nothing, itself included, so it needs isnan. It and the infinities leave
  // FixedSixValue before any rounding.
  EXPECT_TRUE(std::isnan(FixedSixValue(std::numeric_limits<float>::quiet_NaN())));
  EXPECT_EQ(FixedSixValue(std::numeric_limits<float>::infinity()), std::numeric_limits<double>::infinity());
  EXPECT_EQ(FixedSixValue(-std::numeric_limits<float>::infinity()), -std::numeric_limits<double>::infinity());
}

}  // namespace
}  // namespace zorvik
