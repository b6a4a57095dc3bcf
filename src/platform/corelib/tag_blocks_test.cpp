/*
 * Checks block writes and reads against a small list of three tags, one each of Integer, Real and
 * String, plus a key that names no tag. Values, qualities and time stamps are written first and
 * read back afterwards, so the later checks depend on the earlier writes.
 */
#include "platform/corelib/tag_blocks.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/corelib/core_library.h"
#include "platform/corelib/corelib_test_fixture.h"
#include "platform/corelib/tag_list.h"

namespace zorvik {
namespace {

class TagBlocks : public CoreLibProjectTest {
 protected:
  void SetUp() override {
    CoreLibProjectTest::SetUp();
    library_.LoadTagList(ParseTagList(u"Count Integer\nLevel Real\nLabel String\n"));
    for (const char16_t* name : {u"Count", u"Level", u"Label"}) {
      TagAddressKey key;
      ASSERT_EQ(DBGetVar(key, name), 1);
      keys_.push_back(key);
    }
    // Stays last, so index 3 is the failing element in each read of four.
    keys_.push_back(TagAddressKey{60000});  // names no tag
  }
  CoreLibrary library_;
  std::vector<TagAddressKey> keys_;
};

TEST_F(TagBlocks, WritesCarryValueQualityAndStampAndReadsGiveThemBack) {
  const std::int32_t ints[] = {7, 8, 9, 10};
  const std::uint16_t qualities[] = {192, 64, 192, 192};
  const FileTime times[] = {FileTime{100}, FileTime{200}, FileTime{300}, FileTime{400}};
  // Only Count and Level are written here; Label keeps its empty text.
  EXPECT_EQ(CVWriteIntBlock(keys_.data(), 2, ints, qualities, times, -1, 0, 0), 2);
  std::vector<std::int32_t> values(4, -1);
  std::vector<std::uint16_t> readQualities(4, 1);
  std::vector<FileTime> readTimes(4);
  // Three of four succeed: the empty Label still counts as read, with the number 0.
  EXPECT_EQ(CVReadIntBlock(keys_.data(), 4, values.data(), readQualities.data(), readTimes.data()), 3);
  EXPECT_EQ(values[0], 7);
  EXPECT_EQ(values[1], 8);
  EXPECT_EQ(readQualities[1], 64);
  EXPECT_EQ(readTimes[1].ticks, 200u);
  EXPECT_EQ(values[3], 0) << "a key of no tag reads 0";
  EXPECT_EQ(readQualities[3], 0);

  const char16_t* texts[] = {u"", u"", u"abcdef", u"x"};
  EXPECT_EQ(CVWriteStringBlock(keys_.data() + 2, 1, texts + 2, qualities + 2, times + 2, -1, 0, 0), 1);
  // Four characters per text, three and a terminator; the question marks would expose a terminator
  // that was not written.
  std::vector<char16_t> storage(3 * 4, u'?');
  char16_t* out[] = {storage.data(), storage.data() + 4, storage.data() + 8};
  // The keys start at Level, so out[1] belongs to Label and out[2] to the missing tag.
  CVReadStringBlock(keys_.data() + 1, 3, out, 3, readQualities.data(), readTimes.data());
  EXPECT_EQ(std::u16string(out[1]), u"abc") << "cut to the size and terminated";
  EXPECT_EQ(std::u16string(out[2]), u"") << "a key of no tag reads the empty text";
  EXPECT_EQ(CVReadIntBlock(keys_.data(), 0, values.data(), readQualities.data(), readTimes.data()), 0);
}

}  // namespace
}  // namespace zorvik
