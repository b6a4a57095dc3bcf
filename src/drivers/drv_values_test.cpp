/*
 * Checks the value handling of the driver host: conversion between types, number and text forms,
 * copies, and the scaling of a tag's value for writing. The base fixture runs a real host on a
 * test driver, with a task whose longStrings switch decides whether texts of 81 characters or more
 * are kept by pointer. A derived fixture adds a core library with three tags for the scaling
 * tests. Long texts belong to the host, so the tests that make them read them before calling
 * ReleaseCallBuffers.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "drivers/drv_dll.h"
#include "drivers/drv_test_support.h"
#include "platform/corelib/core_library.h"
#include "platform/corelib/tag_list.h"

namespace zorvik {
namespace {

using test::TestHostTask;

// The values live in a host (they use its long texts); the host needs its worker thread.
class DrvValuesConcurrency : public ::testing::Test {
 protected:
  DrvValuesConcurrency() : host_(new CDrvDLL(test::TestDriverPath("td_full"), &task_, false)) {}

  static CDrvValue Integer(std::int32_t i) { return test::IntegerValue(i); }
  static CDrvValue Real(double d) { return test::RealValue(d); }
  // Goes through the host, so the result's type depends on the task's longStrings at the moment of
  // the call.
  CDrvValue String(std::u16string_view text) {
    CDrvValue v{};
    host_->SetStringValue(v, text);
    return v;
  }
  static std::u16string Held(const CDrvValue& v) { return v.value.text; }

  // Declared before host_, which is given its address: built earlier and destroyed later.
  TestHostTask task_;
  CDrvDLL::Ptr host_;
};

TEST_F(DrvValuesConcurrency, LayoutsAreByteExact) {
  CDrvValue v{};
  auto* bytes = reinterpret_cast<unsigned char*>(&v);
  // Four different bytes make the order visible: the low one, 1, must come first in memory and 4
  // last.
  v.type = 0x04030201;
  v.value.real = 1.0;
  v.quality = 0xC0;
  v.timeStamp = {0x11223344, 0x55667788};
  EXPECT_EQ(bytes[0], 0x01);
  EXPECT_EQ(bytes[3], 0x04);
  EXPECT_EQ(bytes[15], 0x3F);  // the double's sign and exponent at offset 8
  // Quality starts where the 176 bytes of LegacyDrvValue end. The time follows at 180, low half
  // first, and ends at 187; the size is 192 because the double's alignment asks for a multiple of
  // 8.
  EXPECT_EQ(bytes[176], 0xC0);
  EXPECT_EQ(bytes[180], 0x44);
  EXPECT_EQ(bytes[187], 0x55);
  EXPECT_EQ(sizeof(CDrvValue), 192u);
  EXPECT_EQ(sizeof(LegacyDrvValue), 176u);
  EXPECT_EQ(sizeof(DrvCommParameters), 544u);
  EXPECT_EQ(sizeof(DrvConnectionBlock), 5436u);
}

TEST_F(DrvValuesConcurrency, ConversionsFollowTheRunTimeLibrary) {
  struct Case {
    CDrvValue from;
    // The wanted type also picks which of the three expected fields is compared; the other two are
    // fillers.
    std::int32_t to;
    std::int32_t integer;
    double real;
    std::u16string_view text;
  };
  char16_t tenth[81];
  CDrvDLL::FormatDouble(tenth, 0.1);
  const Case cases[] = {
      {Integer(7), kDrvTypeString, 0, 0, u"7"},
      {Real(1.5), kDrvTypeInteger, 1, 0, {}},
      {Real(-1.5), kDrvTypeInteger, -1, 0, {}},
      {Real(0.1), kDrvTypeString, 0, 0, tenth},
      {Real(2.5), kDrvTypeString, 0, 0, u"2.5"},
      {Real(3.0), kDrvTypeString, 0, 0, u"3"},
      {Real(-0.125), kDrvTypeString, 0, 0, u"-0.125"},
      {String(u"12abc"), kDrvTypeInteger, 12, 0, {}},
      {String(u"12abc"), kDrvTypeReal, 0, 12.0, {}},
      {String(u"12abc"), kDrvTypeBoolean, 1, 0, {}},
      {String(u"abc"), kDrvTypeInteger, 0, 0, {}},
      {String(u"abc"), kDrvTypeReal, 0, 0.0, {}},
      {String(u"abc"), kDrvTypeBoolean, 0, 0, {}},
      {Integer(5), kDrvTypeBoolean, 1, 0, {}},
      {Real(0.0), kDrvTypeBoolean, 0, 0, {}},
      {Integer(-3), kDrvTypeReal, 0, -3.0, {}},
  };
  for (const Case& c : cases) {
    CDrvValue v = c.from;
    host_->ConvertDrvValue(c.to, v);
    SCOPED_TRACE(c.to);
    EXPECT_EQ(v.type, c.to);
    if (c.to == kDrvTypeString)
      EXPECT_EQ(Held(v), c.text);
    else if (c.to == kDrvTypeReal)
      EXPECT_EQ(v.value.real, c.real);
    else
      EXPECT_EQ(v.value.integer, c.integer);
  }
  // The expected text for 0.1 above came from FormatDouble itself, so its digits are checked here
  // against a literal: the 20 decimals of the double nearest to 0.1.
  EXPECT_EQ(std::u16string(tenth), u"0.10000000000000000555");
  // A value without type stays as it is.
  CDrvValue none{};
  none.type = kDrvTypeNone;
  host_->ConvertDrvValue(kDrvTypeString, none);
  EXPECT_EQ(none.type, kDrvTypeNone);
}

TEST_F(DrvValuesConcurrency, NumbersTooLongForTheFixedFormUseTheExponentForm) {
  char16_t text[81];
  // In fixed form this is 71 digits, a point and 20 decimals, 92 characters against the 80 there
  // is room for.
  CDrvDLL::FormatDouble(text, 1e70);
  EXPECT_EQ(std::u16string(text), u"1e+70");
  // Three digits are the fewest that read back as the same number.
  CDrvDLL::FormatDouble(text, -1.25e100);
  EXPECT_EQ(std::u16string(text), u"-1.25e+100");
  CDrvDLL::FormatDouble(text, -123456.0);
  EXPECT_EQ(std::u16string(text), u"-123456");
  CDrvDLL::FormatDouble(text, 0.0);
  EXPECT_EQ(std::u16string(text), u"0");
}

TEST_F(DrvValuesConcurrency, LongTextsDependOnTheDriversSetting) {
  // 81 is the shortest length that counts as long, 80 the longest that does not.
  const std::u16string text81(81, u'x');
  const std::u16string text80(80, u'y');
  for (bool allowed : {false, true}) {
    task_.longStrings = allowed;
    SCOPED_TRACE(allowed);
    CDrvValue v = String(text81);
    EXPECT_EQ(v.type, allowed ? kDrvTypeLongString : kDrvTypeString);
    if (allowed)
      EXPECT_EQ(std::u16string(v.value.longText), text81);
    else
      EXPECT_EQ(Held(v), text81);
    EXPECT_EQ(String(text80).type, kDrvTypeString);
    // Longer texts are cut to 81 characters where long texts are not allowed.
    CDrvValue cut = String(std::u16string(200, u'z'));
    if (!allowed) {
      EXPECT_EQ(Held(cut), std::u16string(81, u'z'));
    }
  }
  host_->ReleaseCallBuffers();
}

TEST_F(DrvValuesConcurrency, ToLongStringMakesAHostOwnedTextForm) {
  CDrvValue v = Integer(42);
  // longStrings is not consulted here: a direct request for the long form gives one even for two
  // characters.
  host_->ConvertDrvValue(kDrvTypeLongString, v);
  ASSERT_EQ(v.type, kDrvTypeLongString);
  EXPECT_EQ(std::u16string(v.value.longText), u"42");
  // A long text converted to a held String keeps its pointer; to long again it is cut to 81.
  task_.longStrings = true;
  CDrvValue long200 = String(std::u16string(200, u'q'));
  ASSERT_EQ(long200.type, kDrvTypeLongString);
  // A plain struct copy, so both values point to the same host text; the conversion neither frees
  // nor changes it.
  CDrvValue asString = long200;
  host_->ConvertDrvValue(kDrvTypeString, asString);
  EXPECT_EQ(asString.type, kDrvTypeLongString);
  host_->ConvertDrvValue(kDrvTypeLongString, long200);
  EXPECT_EQ(std::u16string(long200.value.longText), std::u16string(81, u'q'));
  host_->ReleaseCallBuffers();
}

TEST_F(DrvValuesConcurrency, CopiesKeepTypeValueQualityAndTime) {
  CDrvValue source = Real(2.25);
  source.quality = 64;
  source.timeStamp = {1, 2};
  LegacyDrvValue legacy{};
  host_->CopyDrvValueData(source, legacy);
  EXPECT_EQ(legacy.type, kDrvTypeReal);
  EXPECT_EQ(legacy.value.real, 2.25);
  CDrvValue target{};
  host_->CopyDrvValue(source, target);
  EXPECT_EQ(target.quality, 64);
  EXPECT_EQ(target.timeStamp.highDateTime, 2u);
  // A long text gets a copy of its own, held when long texts are not allowed.
  task_.longStrings = true;
  CDrvValue longText = String(std::u16string(90, u'a'));
  // Switched off between making and copying: the copy asks the setting anew, so 90 characters
  // become 81 held ones.
  task_.longStrings = false;
  CDrvValue copied{};
  host_->CopyDrvValueData(longText, copied);
  EXPECT_EQ(copied.type, kDrvTypeString);
  EXPECT_EQ(Held(copied), std::u16string(81, u'a'));
  host_->ReleaseCallBuffers();
}

class DrvWriteScalingConcurrency : public DrvValuesConcurrency {
 protected:
  DrvWriteScalingConcurrency() {
    library_.LoadTagList(ParseTagList(u"Level Real\nName String\nCount Integer\n"));
  }
  TagAddressKey Key(std::u16string_view name) {
    TagAddressKey key;
    EXPECT_EQ(DBGetVar(key, name), 1);
    return key;
  }
  CoreLibrary library_;
};

TEST_F(DrvWriteScalingConcurrency, FactorScaling) {
  const TagAddressKey level = Key(u"Level");
  ASSERT_EQ(CVWriteDouble(level, 5.0, 0), 1);
  struct Case {
    DrvWriteScaling scaling;
    double expected;
  };
  // The fields are range scaling, the two default raw limits, then the two factors. For 5 the
  // first two rows give (5 - 2) * 10 = 30 and 5 - 2 = 3.
  const Case factor[] = {
      {{false, 0, 0, 10, 2}, 30},
      {{false, 0, 0, 0, 2}, 3},
      {{false, 0, 0, 0, 0}, 5},  // no factors: unscaled
      {{true, 0, 0, 7, 7}, 5},   // zero raw span: unscaled
  };
  for (const Case& c : factor) {
    CDrvValue v{};
    ASSERT_TRUE(host_->TagToDrvValue(c.scaling, level, v));
    EXPECT_EQ(v.type, kDrvTypeReal);
    EXPECT_EQ(v.value.real, c.expected);
    EXPECT_EQ(v.quality, kDrvQualityGood);
  }
}

// Range scaling reads the tag's engineering range from its fields 11 and 12.
TEST_F(DrvWriteScalingConcurrency, RangeScaling) {
  const TagAddressKey level = Key(u"Level");
  TagAddressKey low = level;
  low.field = 11;
  TagAddressKey high = level;
  high.field = 12;
  if (CVWriteDouble(low, 0.0, 0) != 1 || CVWriteDouble(high, 100.0, 0) != 1)
    GTEST_SKIP() << "this tags database does not keep a tag's range fields yet";
  ASSERT_EQ(CVWriteDouble(level, 50.0, 0), 1);
  CDrvValue v{};
  // The factors are 0 and 0, so the defaults 0 and 4095 apply: 50 * 4095 / 100 = 2047.5.
  ASSERT_TRUE(host_->TagToDrvValue({true, 0, 4095, 0, 0}, level, v));
  EXPECT_EQ(v.value.real, 2047.5);
  ASSERT_TRUE(host_->TagToDrvValue({true, 0, 0, 0, 0}, level, v));  // defaults 0 and 0: unscaled
  EXPECT_EQ(v.value.real, 50.0);
  ASSERT_TRUE(host_->TagToDrvValue({true, 0, 0, 1000, 2000}, level, v));
  EXPECT_EQ(v.value.real, 1500.0);
}

TEST_F(DrvWriteScalingConcurrency, StringTagsAndCarriedValues) {
  const TagAddressKey name = Key(u"Name");
  ASSERT_EQ(CVWriteString(name, u"12.5", 0), 1);
  CDrvValue v{};
  ASSERT_TRUE(host_->TagToDrvValue({false, 0, 0, 2, 0}, name, v));
  EXPECT_EQ(v.type, kDrvTypeString);
  EXPECT_EQ(Held(v), u"25.000000");
  CDrvValue plain{};
  // Without factors the text is passed on untouched, not rewritten with six decimals.
  ASSERT_TRUE(host_->TagToDrvValue({}, name, plain));
  EXPECT_EQ(Held(plain), u"12.5");

  // No tag, no value.
  CDrvValue none{};
  EXPECT_FALSE(host_->TagToDrvValue({}, TagAddressKey{}, none));

  // A carried value stands in for the tag, with its quality and the given time.
  CDrvValue carried = Integer(4);
  carried.quality = 24;
  const FileTime time{1234};
  CDrvValue out{};
  // Gives 4 - 1 = 3 as a Real, though the carried value is an Integer, and without reading the
  // value of Count.
  ASSERT_TRUE(host_->TagToDrvValue({false, 0, 0, 0, 1}, Key(u"Count"), out, &carried, &time));
  EXPECT_EQ(out.type, kDrvTypeReal);
  EXPECT_EQ(out.value.real, 3.0);
  EXPECT_EQ(out.quality, 24);
  // The given time arrives as it is, with no change to local time.
  EXPECT_EQ(out.timeStamp.lowDateTime, 1234u);
}

}  // namespace
}  // namespace zorvik
