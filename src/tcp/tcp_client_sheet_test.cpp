// How a worksheet row becomes items, each item's remote name, and which fields a link asks for.
#include "tcp/tcp_client_sheet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/core_test_support.h"
#include "platform/corelib/corelib.h"
#include "platform/corelib/corelib_settings.h"
#include "platform/corelib/corelib_tags.h"
#include "platform/corelib/tag_list.h"

namespace zorvik {
namespace {

// One naming rule to check: the first five values after the name go into RemoteItemName, and
// expected is what must come back. The views point at string literals, so copying a case into the
// parameter list leaves nothing dangling. The name becomes part of the test's name, so it must be
// unique and free of spaces and punctuation.
struct NameCase {
  const char* name;
  std::u16string_view local;
  std::u16string_view remote;
  bool rowElement;
  bool hasField;
  int protocol;
  std::u16string_view expected;
};

class RemoteItemNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(RemoteItemNameTest, FollowsTheNamingRules) {
  const NameCase& c = GetParam();
  EXPECT_EQ(RemoteItemName({.localName = c.local,
                            .remoteName = c.remote,
                            .rowElement = c.rowElement,
                            .hasField = c.hasField,
                            .protocol = c.protocol}),
            c.expected);
}

// The index or member that the local name has and the remote name lacks is carried over: L[3] with
// R gives R[3], and L[2].M with R gives R[2].M. A "[0]" in the remote name is replaced by the
// local index, while another index such as R[7] stays as it is.
INSTANTIATE_TEST_SUITE_P(
    Rules, RemoteItemNameTest,
    ::testing::Values(
        // The worked example: an array of 10 bound to R, with and without "[0]".
        NameCase{"ElementOfArrayText", u"L[3]", u"R", false, false, 1, u"R[3]"},
        NameCase{"ElementOfArrayBinary", u"L[3]", u"R", false, false, 2, u"R[3]"},
        NameCase{"ElementWithZeroInRemote", u"L[3]", u"R[0]", false, false, 2, u"R[3]"},
        NameCase{"ElementZeroWithZeroInRemote", u"L", u"R[0]", true, false, 2, u"R"},
        NameCase{"RowElementKeepsWhatFollowsTheZero", u"L", u"R[0].M", true, false, 1, u"R.M"},
        NameCase{"AnotherIndexInRemoteStays", u"L[3]", u"R[7]", false, false, 1, u"R[7]"},
        NameCase{"MemberText", u"L.M", u"R", false, false, 1, u"R.M"},
        NameCase{"MemberBinaryAfterIndex", u"L[2].M", u"R", false, false, 2, u"R[2].M"},
        NameCase{"MemberWithMemberInRemoteStays", u"L.M", u"R.N", false, false, 2, u"R.N"},
        NameCase{"FieldAppended", u"L->5", u"R", true, true, 2, u"R->5"},
        NameCase{"FieldOfElement", u"L[3]->5", u"R", false, true, 2, u"R[3]->5"},
        NameCase{"EmptyRemoteBinaryIsTheLocalName", u"L[3]", u"", false, false, 2, u"L[3]"},
        NameCase{"EmptyRemoteTextIsTheLocalName", u"L[3]", u"", false, false, 1, u"L[3]"},
        NameCase{"EmptyRemoteRowElement", u"L", u"", true, false, 1, u"L"}),
    [](const auto& info) { return std::string(info.param.name); });

class TcpClientSheetTest : public CoreTaskTest {
 protected:
  void SetUp() override {
    CoreTaskTest::SetUp();
    // An array declared with size n has elements 0 to n, so LA has four and LP has two. The item
    // counts expected below follow from this.
    library_.LoadTagList(ParseTagList(u"class Pair\nPair.A Integer\nPair.B Integer\nLA Real[3]\nLP Pair[1]\nL1 Integer\n"));
  }
  // Resolves the name, expands the row and copies the keys out, because the row and its items end
  // with this function. The check inside is an EXPECT, since a fatal ASSERT needs a function that
  // returns void.
  static std::vector<TagAddressKey> Items(const char16_t* name) {
    TCPClientRow row;
    EXPECT_NE(DBGetVar(row.localTag, name), 0);
    BuildRowItems(row, 0, 0);
    std::vector<TagAddressKey> keys;
    for (const auto& item : row.items) keys.push_back(item->key);
    return keys;
  }
  static void Fields(const std::vector<std::pair<std::u16string, std::u16string>>& entries) {
    for (const auto& [key, value] : entries) APSetStr(u"TCPIPFields", key.c_str(), value.c_str());
  }
  // The slots are read from the settings again on each call, so a test can change them with Fields
  // and ask once more.
  static std::vector<int> Requested(bool allFields) {
    const RequestedFields fields = RequestFields(ReadClientFieldSlots(), allFields);
    return {fields.ids.List().begin(), fields.ids.List().end()};
  }
};

TEST_F(TcpClientSheetTest, AnArrayRowWatchesEveryElementOrTheOneItNames) {
  const std::vector<TagAddressKey> all = Items(u"LA");
  ASSERT_EQ(all.size(), 4u);
  // A row's element number is held negated in the key: element 3 has index -3, and the row LA[2]
  // gives the single index -2.
  EXPECT_EQ(all[3].index, -3);
  const std::vector<TagAddressKey> one = Items(u"LA[2]");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].index, -2);
  EXPECT_EQ(Items(u"L1").size(), 1u);
}

TEST_F(TcpClientSheetTest, AClassRowWatchesItsMembersOfEveryElement) {
  // Elements 0 and 1, members 1 and 2 each: member 0, the class tag itself, holds no value.
  const std::vector<TagAddressKey> all = Items(u"LP");
  // Two elements with two value members each make four items. They come element by element: the
  // first is element 0 with member 1, the last is element 1 with member 2.
  ASSERT_EQ(all.size(), 4u);
  for (const TagAddressKey& key : all) EXPECT_NE(key.member, 0);
  EXPECT_EQ(all[0].index, 0);
  EXPECT_EQ(all[0].member, 1);
  EXPECT_EQ(all[3].index, -1);
  EXPECT_EQ(all[3].member, 2);
  EXPECT_EQ(Items(u"LP[1].B").size(), 1u);
}

// The two configured fields come on top of the defaults: all fields alone gives 12 ids, and with
// 24 and 25 added it gives 14.
TEST_F(TcpClientSheetTest, WithoutAllFieldsOnlyConfiguredQualityAndTimeStampAreAsked) {
  EXPECT_EQ(Requested(false), std::vector<int>{});
  EXPECT_EQ(Requested(true).size(), 12u);
  Fields({{u"Count", u"2"}, {u"FieldName0", u"QUALITY"}, {u"FieldStatus0", u"1"}, {u"FieldName1", u"TIMESTAMP"},
          {u"FieldStatus1", u"1"}});
  EXPECT_EQ(Requested(false), (std::vector<int>{24, 25}));
  const RequestedFields all = RequestFields(ReadClientFieldSlots(), true);
  EXPECT_EQ(all.ids.count, 14u);
  // The text form is each field name followed by a newline, in the order of the ids.
  EXPECT_EQ(FieldListPayload(RequestFields(ReadClientFieldSlots(), false), 1),
            (std::vector<std::uint8_t>{'Q', 'U', 'A', 'L', 'I', 'T', 'Y', '\n', 'T', 'I', 'M', 'E', 'S', 'T', 'A', 'M',
                                       'P', '\n'}));
  const std::vector<std::uint8_t> binary = FieldListPayload(RequestFields(ReadClientFieldSlots(), false), 2);
  ASSERT_GE(binary.size(), 3u);
  // The first byte matches the two fields asked for, and the third matches the seven letters of
  // QUALITY. The byte between them is not checked.
  EXPECT_EQ(binary[0], 2);
  EXPECT_EQ(binary[2], 7);
}

TEST_F(TcpClientSheetTest, BadOrOutOfRangeCountsKeepTheDefaultsAndField16IsNeverAsked) {
  // Zero, a number above the range, text and a negative number must each leave the configured slot
  // unread, so QUALITY is not asked for although its status is 1.
  for (const char16_t* count : {u"0", u"79", u"x", u"-3"}) {
    Fields({{u"Count", count}, {u"FieldName0", u"QUALITY"}, {u"FieldStatus0", u"1"}});
    EXPECT_EQ(Requested(false), std::vector<int>{}) << Utf16ToUtf8(count);
  }
  Fields({{u"Count", u"1"}, {u"FieldName0", u"HILIMIT"}, {u"FieldStatus0", u"0"}});
  // A slot can also take a default away: HILIMIT with status 0 reduces the 12 defaults to 11.
  EXPECT_EQ(Requested(true).size(), 11u);
  // Field 16 is unselected whatever its status says; 17 with the same status is asked for.
  Fields({{u"Count", u"2"}, {u"FieldName0", u"16"}, {u"FieldStatus0", u"1"}, {u"FieldName1", u"17"},
          {u"FieldStatus1", u"1"}});
  const std::vector<int> asked = Requested(true);
  EXPECT_EQ(std::count(asked.begin(), asked.end(), 16), 0);
  EXPECT_EQ(std::count(asked.begin(), asked.end(), 17), 1);
}

}  // namespace
}  // namespace zorvik
