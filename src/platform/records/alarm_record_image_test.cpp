/*
 * Encoded records are compared with images put together by hand from literal offsets, because a
 * round trip alone would not notice a wrong offset in the field table that both directions share.
 * FilledAlarm and FilledAlarmImage describe the same record in the two forms and have to be
 * changed together. Further cases cover texts that are too long, images without terminators, and
 * buffers shorter or longer than an image.
 */
#include "platform/records/alarm_record_image.h"

#include <gtest/gtest.h>

#include <bit>
#include <string>
#include <vector>

namespace zorvik {
namespace {

using Bytes = std::vector<std::uint8_t>;

// An image written out by hand: little-endian values at the offsets of the layout tables.
struct HandImage {
  Bytes bytes;
  // Starting from zeros makes every byte that a test does not set an expectation of zero, padding
  // included.
  explicit HandImage(std::size_t size) : bytes(size, 0) {}
  HandImage& At(std::size_t offset, std::uint64_t value, std::size_t width) {
    // The checked at() turns an offset outside the image into an exception instead of a stray
    // write. Low bytes go first: 0x0A0B of width 2 is stored as 0B 0A.
    for (std::size_t i = 0; i < width; ++i) bytes.at(offset + i) = static_cast<std::uint8_t>(value >> (8 * i));
    return *this;
  }
  HandImage& Chars(std::size_t offset, std::u16string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) At(offset + 2 * i, text[i], 2);
    return *this;
  }
  // A holder: its 64 characters start 4 bytes in.
  HandImage& Holder(std::size_t offset, std::u16string_view text) { return Chars(offset + 4, text); }
};

// The vector gets exactly the image size because a span of fixed extent may only be made from a
// range of that length.
Bytes Encode(const CAlarmRecord& record) {
  Bytes image(kAlarmRecordImageSize);
  EncodeAlarmRecordImage(record, std::span<std::uint8_t, kAlarmRecordImageSize>(image));
  return image;
}

Bytes Encode(const CEventRecord& record) {
  Bytes image(kEventRecordImageSize);
  EncodeEventRecordImage(record, std::span<std::uint8_t, kEventRecordImageSize>(image));
  return image;
}

// Multi-byte values have differing bytes where possible, so a swapped byte order or a mixed-up
// field shows in the comparison; the negative index and bias exercise the sign.
CAlarmRecord FilledAlarm() {
  CAlarmRecord r;
  r.Key = {0x1234, -3, 0x0102, 0x0304, 0x0506};
  r.Flags.SetAckRequired(1);
  r.Flags.SetActive(1);
  r.Flags.SetTypeBit(4);
  r.Flags.SetPriority(200);
  r.Group = 0x0A0B;
  r.Value = 12.5;
  r.ActivationTime = FileTime{0x0102030405060708};
  r.AckTime = FileTime{0x1112131415161718};
  r.NormTime = FileTime{0x2122232425262728};
  r.SetSelection(u"Lo");
  r.Message = u"Tank low";
  r.User = u"anna";
  r.Comment = u"seen";
  r.UserText = u"Anna Berg";
  r.SetStation(u"PANEL");
  r.PreviousValue = -1.0;
  r.Bias = -120;
  r.KeyText = u"7:0:0:4";
  r.Text6 = u"six";
  r.CustomFields = u"a\tb";
  r.SourceDefinition = 0xCAFE;
  r.SourceKind = kAlarmSourceDriver;
  return r;
}

Bytes FilledAlarmImage() {
  HandImage h(1112);
  h.At(0, 0x1234, 2).At(2, 0xFFFD, 2).At(4, 0x0102, 2).At(6, 0x0304, 2).At(8, 0x0506, 2);
  // The type bits start at bit 6 and the priority at bit 14: 0x5 + 0x100 + 0x320000 gives
  // 0x320105, stored as 05 01 32 00.
  h.At(12, 0x1 | 0x4 | (4u << 6) | (200u << 14), 4);
  h.At(16, 0x0A0B, 2);
  // 12.5 is 1.5625 * 2^3, so the biased exponent is 1023 + 3 = 0x402 and the fraction begins with
  // 9.
  h.At(24, 0x4029000000000000, 8);  // 12.5
  h.At(32, 0x0102030405060708, 8).At(40, 0x1112131415161718, 8).At(48, 0x2122232425262728, 8);
  h.Chars(56, u"Lo");
  h.Holder(72, u"Tank low").Holder(212, u"anna").Holder(352, u"seen").Holder(492, u"Anna Berg");
  h.Chars(632, u"PANEL");
  h.At(672, 0xBFF0000000000000, 8);  // -1.0
  // Two's complement in 32 bits: 2^32 - 120.
  h.At(680, 0xFFFFFF88, 4);  // -120
  h.Holder(684, u"7:0:0:4").Holder(824, u"six").Holder(964, u"a\tb");
  h.At(1104, 0xCAFE, 4).At(1108, 2, 4);
  return h.bytes;
}

TEST(AlarmRecordImage, FilledRecordMatchesTheImageWrittenByHandBothWays) {
  const Bytes expected = FilledAlarmImage();
  EXPECT_EQ(Encode(FilledAlarm()), expected);

  CAlarmRecord decoded;
  ASSERT_TRUE(DecodeAlarmRecordImage(expected, decoded));
  EXPECT_EQ(decoded.Key, (TagAddressKey{0x1234, -3, 0x0102, 0x0304, 0x0506}));
  EXPECT_EQ(decoded.Flags, FilledAlarm().Flags);
  EXPECT_EQ(decoded.Value, 12.5);
  EXPECT_EQ(decoded.PreviousValue, -1.0);
  EXPECT_EQ(decoded.Bias, -120);
  EXPECT_EQ(decoded.ActivationTime, FileTime{0x0102030405060708});
  EXPECT_EQ(decoded.GetSelection(), u"Lo");
  EXPECT_EQ(decoded.GetStation(), u"PANEL");
  EXPECT_EQ(decoded.Message.view(), u"Tank low");
  EXPECT_EQ(decoded.UserText.view(), u"Anna Berg");
  EXPECT_EQ(decoded.KeyText.view(), u"7:0:0:4");
  EXPECT_EQ(decoded.CustomFields.view(), u"a\tb");
  EXPECT_EQ(decoded.SourceDefinition, 0xCAFEu);
  EXPECT_EQ(decoded.SourceKind, kAlarmSourceDriver);
  // Encoding the decoded record again also covers the fields not compared one by one above, such
  // as Group, AckTime, User and Text6.
  EXPECT_EQ(Encode(decoded), expected);
}

TEST(AlarmRecordImage, LongTextsAreCutInTheImageOnly) {
  CAlarmRecord record;
  record.Message = std::u16string(200, u'm');
  // 64 characters is the shortest text that gets cut, one more than the image keeps next to its
  // terminator.
  record.KeyText = std::u16string(64, u'k');
  const Bytes image = Encode(record);
  EXPECT_EQ(image, HandImage(1112).Holder(72, std::u16string(63, u'm')).Holder(684, std::u16string(63, u'k')).bytes);
  // Encoding must leave the record's own text at full length.
  EXPECT_EQ(record.Message.GetLength(), 200);

  CAlarmRecord decoded;
  ASSERT_TRUE(DecodeAlarmRecordImage(image, decoded));
  EXPECT_EQ(decoded.Message.view(), std::u16string(63, u'm'));
}

TEST(AlarmRecordImage, DecodingOutsideBytesKeepsTheTextsBounded) {
  // No terminators anywhere: 0x4141 fills every byte.
  const Bytes image(kAlarmRecordImageSize, 0x41);
  CAlarmRecord decoded;
  ASSERT_TRUE(DecodeAlarmRecordImage(image, decoded));
  // Two bytes of 0x41 make each character 0x4141. The fixed arrays stop at 7 and 15 characters,
  // because the reader puts zeros there without looking at the image.
  EXPECT_EQ(decoded.GetSelection(), std::u16string(7, u'\x4141'));
  EXPECT_EQ(decoded.GetStation(), std::u16string(15, u'\x4141'));
  EXPECT_EQ(decoded.Station[16], u'\0');
  // Decoding accepts all 64 characters of a holder, one more than encoding ever writes.
  EXPECT_EQ(decoded.Message.view(), std::u16string(64, u'\x4141'));
}

TEST(EventRecordImage, FilledRecordMatchesTheImageWrittenByHandBothWays) {
  CEventRecord record;
  record.EventType = 6;
  record.SecondWord = 0x0102;
  record.EventTime = FileTime{0x0A0B0C0D0E0F1011};
  record.HeaderWord = -2;
  // Text i is the digit i repeated i + 1 times, so both length and content reveal a text that
  // landed in the wrong place.
  for (std::size_t i = 0; i < kEventRecordTexts.size(); ++i)
    record.*kEventRecordTexts[i] = std::u16string(i + 1, static_cast<char16_t>(u'0' + i));
  for (std::size_t i = 0; i < record.TrailingBlock.size(); ++i) record.TrailingBlock[i] = static_cast<std::uint8_t>(i + 1);

  HandImage h(1452);
  // Bytes 0 to 3 stay zero, since the event table has no field there; -2 becomes 0xFFFFFFFE.
  h.At(4, 6, 2).At(6, 0x0102, 2).At(8, 0x0A0B0C0D0E0F1011, 8).At(16, 0xFFFFFFFE, 4);
  for (std::size_t i = 0; i < 10; ++i) h.Holder(20 + 140 * i, std::u16string(i + 1, static_cast<char16_t>(u'0' + i)));
  // The block starts behind the ten holders, at 20 + 10 * 140 = 1420.
  for (std::size_t i = 0; i < 32; ++i) h.At(1420 + i, i + 1, 1);
  EXPECT_EQ(Encode(record), h.bytes);

  CEventRecord decoded;
  ASSERT_TRUE(DecodeEventRecordImage(h.bytes, decoded));
  EXPECT_EQ(decoded.EventType, 6);
  EXPECT_EQ(decoded.HeaderWord, -2);
  // Four times the digit 3 shows that Message is entry 3 of the text list; CustomFields is entry
  // 9.
  EXPECT_EQ(decoded.Message.view(), u"3333");
  EXPECT_EQ(decoded.CustomFields.view(), std::u16string(10, u'9'));
  EXPECT_EQ(decoded.TrailingBlock, record.TrailingBlock);
  EXPECT_EQ(Encode(decoded), h.bytes);
}

TEST(AlarmRecordImage, ShortImagesDoNotDecodeAndChangeNothing) {
  const Bytes alarmImage = FilledAlarmImage();
  CAlarmRecord alarm;
  alarm.Message = u"kept";
  // One byte less than the image is the closest size that has to be refused.
  EXPECT_FALSE(DecodeAlarmRecordImage(std::span(alarmImage).first(1111), alarm));
  EXPECT_FALSE(DecodeAlarmRecordImage({}, alarm));
  EXPECT_EQ(alarm.Message.view(), u"kept");
  EXPECT_EQ(alarm.Key, TagAddressKey{});

  // Non-zero filler would show in any field that was written in spite of the refusal.
  const Bytes eventImage(kEventRecordImageSize, 0x11);
  CEventRecord event;
  event.Message = u"kept";
  EXPECT_FALSE(DecodeEventRecordImage(std::span(eventImage).first(1451), event));
  EXPECT_EQ(event.Message.view(), u"kept");
  EXPECT_EQ(event.HeaderWord, CEventRecord::kClearedWord);
  // A longer buffer decodes from its first bytes.
  Bytes longer = alarmImage;
  // The filler differs from zero, so the comparison below would expose bytes taken from behind the
  // image.
  longer.resize(2000, 0xEE);
  EXPECT_TRUE(DecodeAlarmRecordImage(longer, alarm));
  EXPECT_EQ(Encode(alarm), alarmImage);
}

}  // namespace
}  // namespace zorvik
