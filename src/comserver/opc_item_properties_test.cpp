/*
 * Checks the item properties through the COM interface, as a client would use it. The fixture asks
 * the server object for the interface after the base SetUp and gives it back before the base
 * TearDown, which counts live servers and task memory. The tests therefore have to free each
 * array, text and VARIANT they receive. Tests that change the user locale or the time zone put it
 * back at their end, since both hold for the whole process.
 */
#include "comserver/opc_item_properties.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "comserver/opc_group_test_support.h"
#include "platform/com/bstr.h"
#include "platform/com/variant.h"
#include "platform/win/locale_info.h"

namespace zorvik {
namespace {

using test::Ask;
using test::OpcGroupTest;

class OpcItemPropertiesTest : public OpcGroupTest {
 protected:
  void SetUp() override {
    // The base comes first, because it makes the server that is asked for the interface.
    OpcGroupTest::SetUp();
    properties_ = Ask<IOPCItemProperties>(server_);
  }
  void TearDown() override {
    // Released before the base TearDown: the reference counts on the server object, which would
    // otherwise still be alive when the base expects none.
    properties_->Release();
    OpcGroupTest::TearDown();
  }

  // `data` holds the VARIANTs with whatever they own, so each Values with a text in it needs
  // Clear. After a failed call both vectors are empty.
  struct Values {
    HRESULT result;
    std::vector<VARIANT> data;
    std::vector<HRESULT> errors;
  };
  Values Get(const char16_t* item, std::vector<std::uint32_t> ids) {
    VARIANT* data = nullptr;
    HRESULT* errors = nullptr;
    Values got;
    got.result = properties_->GetItemProperties(const_cast<char16_t*>(item), static_cast<std::uint32_t>(ids.size()),
                                                ids.data(), &data, &errors);
    if (data != nullptr) {
      // A plain copy of the VARIANT structs: a BSTR inside is not duplicated but passes to the
      // copy. Only the array itself is freed below, and clearing both would free the text twice.
      got.data.assign(data, data + ids.size());
      got.errors.assign(errors, errors + ids.size());
    }
    CoTaskMemFree(data);
    CoTaskMemFree(errors);
    return got;
  }
  static void Clear(Values& values) {
    for (VARIANT& value : values.data) VariantClear(&value);
  }

  IOPCItemProperties* properties_ = nullptr;
};

TEST_F(OpcItemPropertiesTest, EveryTagOffersTheSevenPropertiesInOrder) {
  // The last ID names the same tag as the first, through a category prefix.
  for (const char16_t* item : {u"Level", u"Count", u"Flag", u"Text", u"Shared Tags.Level"}) {
    // Starts at a wrong number, so that 7 can only come from the call.
    std::uint32_t count = 99;
    std::uint32_t* ids = nullptr;
    char16_t** descriptions = nullptr;
    VARTYPE* types = nullptr;
    ASSERT_EQ(properties_->QueryAvailableProperties(const_cast<char16_t*>(item), &count, &ids, &descriptions, &types),
              kSOk);
    ASSERT_EQ(count, 7u);
    const std::vector<std::u16string> expected = {u"Item Canonical Data Type", u"Item Value", u"Item Quality",
                                                  u"Item TimeStamp", u"Item Access Rights", u"Server Scan Rate",
                                                  u"Item EU Type"};
    const std::vector<VARTYPE> expectedTypes = {VT_I2, VT_VARIANT, VT_I2, VT_DATE, VT_I4, VT_R4, VT_I4};
    for (std::uint32_t i = 0; i < count; ++i) {
      EXPECT_EQ(ids[i], i + 1);
      EXPECT_EQ(descriptions[i], expected[i]);
      EXPECT_EQ(types[i], expectedTypes[i]);
      // Each description is a block of its own, apart from the array of pointers.
      CoTaskMemFree(descriptions[i]);
    }
    CoTaskMemFree(ids);
    CoTaskMemFree(descriptions);
    CoTaskMemFree(types);
  }
}

TEST_F(OpcItemPropertiesTest, ValuesFollowTheTagAndItsType) {
  // A comma as decimal separator proves that a Real still converts when the locale does not use
  // the point of the tag's text. VariantText follows the same locale, hence the expected "3,5".
  SetUserLocaleOverride(u",", u"");
  CVWriteDouble(Key(u"Level"), 3.5, -1);
  CVWriteInt(Key(u"Count"), 42, -1);
  CVWriteBool(Key(u"Flag"), 1, -1);
  CVWriteString(Key(u"Text"), u"abc", -1);
  for (const char16_t* tag : {u"Level", u"Count", u"Flag", u"Text"}) CVSetQuality(Key(tag), 0xD8, -1);
  // One tag gets a different quality, so a constant answer could not pass.
  CVSetQuality(Key(u"Count"), 0x40, -1);
  // Flag was written as 1 but is expected as "-1", because a true VT_BOOL is stored as -1 and
  // converts to that text.
  const struct {
    const char16_t* item;
    std::int16_t canonical;
    VARTYPE valueType;
    std::u16string valueText;
  } cases[] = {
      {u"Level", VT_R8, VT_R8, u"3,5"},
      {u"Count", VT_I4, VT_I4, u"42"},
      {u"Flag", VT_BOOL, VT_BOOL, u"-1"},
      {u"Text", VT_BSTR, VT_BSTR, u"abc"},
  };
  for (const auto& test : cases) {
    const std::string label = Utf16ToUtf8(test.item);
    // Id 4 is left out, as the time stamp has a test of its own. From index 3 on, the slot is
    // therefore two less than the id: data[3] is property 5.
    Values got = Get(test.item, {1, 2, 3, 5, 6, 7});
    ASSERT_EQ(got.result, kSOk) << label;
    for (const HRESULT error : got.errors) EXPECT_EQ(error, kSOk) << label;
    EXPECT_EQ(got.data[0].vt, VT_I2);
    EXPECT_EQ(got.data[0].iVal, test.canonical) << label;
    EXPECT_EQ(got.data[1].vt, test.valueType) << label;
    EXPECT_EQ(test::VariantText(got.data[1]), test.valueText) << label;
    EXPECT_EQ(got.data[2].vt, VT_I2);
    EXPECT_EQ(got.data[2].iVal, test.item == std::u16string(u"Count") ? 0x40 : 0xD8) << label;
    EXPECT_EQ(got.data[3].vt, VT_I4);
    EXPECT_EQ(got.data[3].lVal, 3);
    EXPECT_EQ(got.data[4].vt, VT_R4);
    // The period that OpcGroupTest::SetUp stores.
    EXPECT_EQ(got.data[4].fltVal, 200.0f);
    EXPECT_EQ(got.data[5].vt, VT_I4);
    EXPECT_EQ(got.data[5].lVal, 0);
    Clear(got);
  }
  SetUserLocaleOverride(u"", u"");
}

TEST_F(OpcItemPropertiesTest, TheTimeStampIsLocalAndAnUnknownIdFailsInItsSlotOnly) {
  // Kept as a copy, because the pointer from getenv may go stale once setenv changes the variable.
  // Empty means that TZ was not set at all.
  std::optional<std::string> zone;
  if (const char* current = std::getenv("TZ")) zone = current;
  // POSIX counts offsets west of Greenwich, so -5:30 means five and a half hours ahead of UTC.
  // tzset makes the C library take up the new value.
  setenv("TZ", "IST-5:30", 1);
  tzset();
  SystemTime utc;
  utc.wYear = 2026;
  utc.wMonth = 3;
  utc.wDay = 14;
  utc.wHour = 22;
  utc.wMinute = 40;
  utc.wSecond = 12;
  FileTime instant;
  ASSERT_TRUE(SystemTimeToFileTime(utc, instant));
  // Written with a given time stamp, so the expected local time does not hang on the clock.
  CVWriteDoubleEx(Key(u"Level"), 2.25, 0xC0, instant, -1);

  // Two good ids before a bad one: the call succeeds and only the third slot carries an error.
  Values got = Get(u"Level", {2, 4, 99});
  EXPECT_EQ(got.result, kSOk);
  EXPECT_EQ(got.errors, (std::vector<HRESULT>{kSOk, kSOk, OPC_E_INVALID_PID}));
  EXPECT_EQ(got.data[0].vt, VT_R8);
  EXPECT_EQ(got.data[0].dblVal, 2.25);
  ASSERT_EQ(got.data[1].vt, VT_DATE);
  SystemTime shown;
  ASSERT_NE(VariantTimeToSystemTime(got.data[1].date, &shown), 0);
  EXPECT_EQ(shown.wDay, 15);  // 22:40 UTC is 04:10 the next day in India
  EXPECT_EQ(shown.wHour, 4);
  EXPECT_EQ(shown.wMinute, 10);
  EXPECT_EQ(shown.wSecond, 12);
  EXPECT_EQ(got.data[2].vt, VT_EMPTY);
  Clear(got);

  // The neighbours of the valid range 1 to 7, and the largest id there is.
  for (const std::uint32_t id : {0u, 8u, 4294967295u}) {
    Values unknown = Get(u"Count", {id});
    EXPECT_EQ(unknown.result, kSOk);
    EXPECT_EQ(unknown.errors[0], OPC_E_INVALID_PID) << id;
    EXPECT_EQ(unknown.data[0].vt, VT_EMPTY);
  }
  // A variable that was not set before is removed rather than set to an empty text.
  if (zone)
    setenv("TZ", zone->c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

TEST_F(OpcItemPropertiesTest, NoPropertyHasAnItemIdOfItsOwn) {
  // Out of order on purpose, with 6 and 7 on either side of the limit between the two errors, and
  // ids that are no property at all.
  std::vector<std::uint32_t> ids = {1, 7, 6, 0, 4294967295u};
  char16_t** newIds = nullptr;
  HRESULT* errors = nullptr;
  ASSERT_EQ(properties_->LookupItemIDs(const_cast<char16_t*>(u"Level"), static_cast<std::uint32_t>(ids.size()),
                                       ids.data(), &newIds, &errors),
            kSFalse);
  const std::vector<HRESULT> expected = {OPC_E_INVALID_PID, kEFail, OPC_E_INVALID_PID, kEFail, kEFail};
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // The pointers are null, so only the two arrays are left to free.
    EXPECT_EQ(newIds[i], nullptr);
    EXPECT_EQ(errors[i], expected[i]) << ids[i];
  }
  CoTaskMemFree(newIds);
  CoTaskMemFree(errors);
}

TEST_F(OpcItemPropertiesTest, BadArgumentsAndItemsNamingNoTag) {
  std::uint32_t id = 1;
  std::uint32_t count = 5;
  // The outputs start as non-null junk that is never followed, so a null found later was put there
  // by the call.
  std::uint32_t* ids = reinterpret_cast<std::uint32_t*>(1);
  char16_t** descriptions = reinterpret_cast<char16_t**>(1);
  VARTYPE* types = reinterpret_cast<VARTYPE*>(1);
  VARIANT* data = reinterpret_cast<VARIANT*>(1);
  HRESULT* errors = reinterpret_cast<HRESULT*>(1);
  char16_t** newIds = reinterpret_cast<char16_t**>(1);
  char16_t* level = const_cast<char16_t*>(u"Level");

  // Each call has one bad argument, among them a null output and a count of zero, and fails before
  // any tag is looked up.
  EXPECT_EQ(properties_->QueryAvailableProperties(nullptr, &count, &ids, &descriptions, &types), kEInvalidArg);
  EXPECT_EQ(properties_->QueryAvailableProperties(level, nullptr, &ids, &descriptions, &types), kEInvalidArg);
  EXPECT_EQ(properties_->GetItemProperties(level, 0, &id, &data, &errors), kEInvalidArg);
  EXPECT_EQ(properties_->GetItemProperties(level, 1, nullptr, &data, &errors), kEInvalidArg);
  EXPECT_EQ(properties_->LookupItemIDs(level, 1, &id, nullptr, &errors), kEInvalidArg);
  EXPECT_EQ(properties_->LookupItemIDs(level, 0, &id, &newIds, &errors), kEInvalidArg);

  // Four ways of naming no tag: an unknown name, an empty ID, a prefix with a blank that is no
  // category, and a category by itself, which is a branch.
  for (const char16_t* item : {u"Nothing", u"", u"Foo Bar.Level", u"Base Tags"}) {
    const std::string label = Utf16ToUtf8(item);
    char16_t* name = const_cast<char16_t*>(item);
    EXPECT_EQ(properties_->QueryAvailableProperties(name, &count, &ids, &descriptions, &types), OPC_E_INVALIDITEMID)
        << label;
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(ids, nullptr);
    EXPECT_EQ(descriptions, nullptr);
    EXPECT_EQ(types, nullptr);
    EXPECT_EQ(properties_->GetItemProperties(name, 1, &id, &data, &errors), OPC_E_INVALIDITEMID) << label;
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(errors, nullptr);
    EXPECT_EQ(properties_->LookupItemIDs(name, 1, &id, &newIds, &errors), OPC_E_INVALIDITEMID) << label;
    EXPECT_EQ(newIds, nullptr);
  }
}

}  // namespace
}  // namespace zorvik
