/*
 * Checks the read of many elements against single reads of the same keys, covering each tag type,
 * array elements, class members and keys that name nothing. A second test covers the call without
 * a running library.
 */
#include "platform/corelib/corelib_tag_reads.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "platform/corelib/core_library.h"
#include "platform/corelib/corelib_tags.h"
#include "platform/corelib/corelib_test_fixture.h"
#include "testing/captured_log.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

constexpr std::u16string_view kReadTagList =
    u"class Motor\n"
    u"Motor.Speed Real\n"
    u"Motor.Name String\n"
    u"Level Real\n"
    u"Count Integer\n"
    u"Flag Boolean\n"
    u"Label String\n"
    u"Tank Real[5]\n"
    u"Pumps Motor[3]\n";

using test::KeyOfTag;

TEST(CoreLibraryTagReads, EachValueIsWhatASingleReadGivesAndBadKeysReadZeroWithALogLine) {
  CoreLibrary library;
  library.LoadTagList(ParseTagList(kReadTagList));
  CVWriteDouble(KeyOfTag(u"Level"), 2.5, -1);
  CVWriteInt(KeyOfTag(u"Count"), -7, -1);
  CVWriteBool(KeyOfTag(u"Flag"), 1, -1);
  CVWriteString(KeyOfTag(u"Label"), u" 12.5 ", -1);
  CVWriteString(KeyOfTag(u"Pumps[2].Name"), u"not a number", -1);
  CVWriteDouble(KeyOfTag(u"Pumps[2].Speed"), 1450, -1);
  CVWriteDouble(KeyOfTag(u"Tank[5]"), -0.25, -1);
  CVSetQuality(KeyOfTag(u"Tank[5]"), 64, -1);
  // Two keys that name no element: an index outside the five elements of Tank, and a tag number
  // outside the list.
  TagAddressKey pastTheArray = KeyOfTag(u"Tank");
  pastTheArray.index = -6;
  TagAddressKey noTag;
  noTag.tag = 999;
  struct Case {
    TagAddressKey key;
    double expected;
  };
  const std::vector<Case> cases = {
      {KeyOfTag(u"Level"), 2.5},          {KeyOfTag(u"Count"), -7},         {KeyOfTag(u"Flag"), 1},
      {KeyOfTag(u"Label"), 12.5},         {KeyOfTag(u"Pumps[2].Name"), 0},  {KeyOfTag(u"Pumps[2].Speed"), 1450},
      {KeyOfTag(u"Tank[5]"), -0.25},      {KeyOfTag(u"Tank[5]->24"), 64},   {pastTheArray, 0},
      {noTag, 0},                    {KeyOfTag(u"Tank[4]"), 0},
  };
  std::vector<TagAddressKey> keys;
  for (const Case& c : cases) keys.push_back(c.key);
  // NaN compares unequal to everything, so an entry that the call left unfilled fails the checks
  // below.
  std::vector<double> values(keys.size(), std::nan(""));
  test::CapturedLog log;
  // 11 cases less the two bad keys gives 9. The text that is not a number and the unwritten
  // Tank[4] read as 0 too, but they count as found.
  EXPECT_EQ(CVReadDoubles(keys, values), static_cast<int>(cases.size()) - 2);
  // Counted before the single reads in the loop, which log the bad keys again.
  EXPECT_EQ(log.Count(), 2U) << Utf16ToUtf8(log.Text());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(values[i], cases[i].expected);
    double single = std::nan("");
    CVReadDouble(cases[i].key, single);
    EXPECT_EQ(values[i], single);
  }
}

TEST(CoreLibraryTagReads, WithoutARunningLibraryEveryValueIsZero) {
  // A library still running from another test would make the rest meaningless, so the test stops
  // here in that case.
  ASSERT_EQ(CoreLibrary::Running(), nullptr);
  const std::vector<TagAddressKey> keys(3, TagAddressKey{27, 0, 0, 0, 0});
  // Starts from 1.0 so that the zeros expected below can only come from the call.
  std::vector<double> values(3, 1.0);
  test::CapturedLog log;
  EXPECT_EQ(CVReadDoubles(keys, values), 0);
  EXPECT_EQ(values, std::vector<double>(3, 0.0));
  EXPECT_GE(log.Count(), 1U);
}

}  // namespace
}  // namespace zorvik
