/*
 * Checks how alarm and event records clear, copy, cut short and release their contents. Most tests
 * fill a record, act on it and compare its encoded byte image with an expected one, so one
 * comparison covers all that the image holds. Buffer ownership is checked separately, through
 * holder capacities, text addresses and the count of live text buffers. The helpers make texts too
 * long for a holder's inline room, since only those put a buffer on the heap.
 */
#include "platform/records/alarm_event_records.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "platform/records/alarm_record_image.h"

namespace zorvik {
namespace {

// 200 characters do not fit the holders' 64, so a text made here needs a heap buffer; with its
// terminator it takes a capacity of 201.
std::u16string Long(char16_t c) { return std::u16string(200, c); }

using HolderOf = CWideStringHolder<64> CAlarmRecord::*;
// The order matters: FillAlarm gives holder i the letter 'a' + i, and the tests expect KeyText (4)
// to hold 'e', Text6 (5) 'f' and CustomFields (6) 'g'.
constexpr std::array<HolderOf, 7> kAlarmHolders = {&CAlarmRecord::Message,  &CAlarmRecord::User,
                                                   &CAlarmRecord::Comment,  &CAlarmRecord::UserText,
                                                   &CAlarmRecord::KeyText,  &CAlarmRecord::Text6,
                                                   &CAlarmRecord::CustomFields};

// Every field set to something other than its cleared value, every text on the heap.
void FillAlarm(CAlarmRecord& r) {
  r.Key = {12, -3, 4, 5, 6};
  r.Flags.word = 0xFFFFFFFF;
  r.Group = 7;
  r.Value = 1.5;
  r.ActivationTime = FileTime{1};
  r.AckTime = FileTime{2};
  r.NormTime = FileTime{3};
  r.SetSelection(u"HiHi");
  r.SetStation(u"PANEL-7");
  r.PreviousValue = -2.5;
  r.Bias = -60;
  r.SourceDefinition = 9;
  r.SourceKind = kAlarmSourceOpc;
  for (std::size_t i = 0; i < kAlarmHolders.size(); ++i) r.*kAlarmHolders[i] = Long(static_cast<char16_t>(u'a' + i));
}

// The span has a fixed extent, so the vector must have exactly kAlarmRecordImageSize bytes before
// it is wrapped.
std::vector<std::uint8_t> AlarmImage(const CAlarmRecord& r) {
  std::vector<std::uint8_t> image(kAlarmRecordImageSize);
  EncodeAlarmRecordImage(r, std::span<std::uint8_t, kAlarmRecordImageSize>(image));
  return image;
}

std::vector<std::uint8_t> EventImage(const CEventRecord& r) {
  std::vector<std::uint8_t> image(kEventRecordImageSize);
  EncodeEventRecordImage(r, std::span<std::uint8_t, kEventRecordImageSize>(image));
  return image;
}

// A cleared event image: zero but the word at 16, then the trailing block as given.
std::vector<std::uint8_t> ClearedEventImage(std::uint8_t trailing) {
  std::vector<std::uint8_t> image(kEventRecordImageSize, 0);
  // Bytes 16 to 19 read 0x7FFFFFFF as a little-endian word.
  image[16] = 0xFF;
  image[17] = 0xFF;
  image[18] = 0xFF;
  image[19] = 0x7F;
  std::fill(image.end() - 32, image.end(), trailing);
  return image;
}

TEST(AlarmRecord, NewAndClearedRecordsHoldTheClearedState) {
  const std::vector<std::uint8_t> zero(kAlarmRecordImageSize, 0);
  CAlarmRecord fresh;
  EXPECT_EQ(AlarmImage(fresh), zero);

  CAlarmRecord used;
  FillAlarm(used);
  used.Clear();
  EXPECT_EQ(AlarmImage(used), zero);
  EXPECT_EQ(used.GetSelection(), u"");
  EXPECT_EQ(used.GetStation(), u"");
  // Capacity 0 shows that the buffer was given back; an empty text alone could still hold one.
  for (auto holder : kAlarmHolders) EXPECT_EQ((used.*holder).GetCapacity(), 0);
}

TEST(AlarmRecord, ClearAndTheDestructorGiveBackEveryTextBuffer) {
  // The count covers buffers outside this test too, so the checks compare with this starting value
  // instead of with 0.
  const std::int64_t before = LiveWideTextBuffers();
  {
    CAlarmRecord record;
    FillAlarm(record);
    EXPECT_GE(LiveWideTextBuffers(), before + 7);
    record.Clear();
    EXPECT_EQ(LiveWideTextBuffers(), before);
    // Filled again after Clear, so that the destructor has buffers of its own to release.
    FillAlarm(record);
  }
  EXPECT_EQ(LiveWideTextBuffers(), before);
}

TEST(AlarmRecord, FreeStringsFreesItsFiveHoldersOnly) {
  CAlarmRecord record;
  FillAlarm(record);
  record.FreeStrings();
  for (auto holder : {&CAlarmRecord::Message, &CAlarmRecord::User, &CAlarmRecord::Comment, &CAlarmRecord::UserText,
                      &CAlarmRecord::CustomFields}) {
    EXPECT_EQ((record.*holder).GetCapacity(), 0);
    EXPECT_EQ((record.*holder).view(), u"");
  }
  // KeyText and Text6 are the two holders that FreeStrings leaves alone, text and buffer alike.
  EXPECT_EQ(record.KeyText.view(), Long(u'e'));
  EXPECT_EQ(record.Text6.view(), Long(u'f'));
  EXPECT_EQ(record.KeyText.GetCapacity(), 201);
  EXPECT_EQ(record.Group, 7);  // only texts
}

TEST(AlarmRecord, CopiesCarryEveryFieldAndOwnTheirTexts) {
  // Declared outside the block so that it outlives the source; a shared buffer would show in the
  // checks after the block.
  CAlarmRecord copy;
  {
    CAlarmRecord source;
    FillAlarm(source);
    CAlarmRecord constructed(source);
    EXPECT_EQ(AlarmImage(constructed), AlarmImage(source));
    EXPECT_NE(constructed.Message.c_str(), source.Message.c_str());

    // 400 characters leave room for the 201 that the source's Comment needs, so the address must
    // not change. Message starts without a heap buffer and gets one of exactly 201.
    copy.Comment = Long(u'z') + Long(u'z');  // room enough: the copy reuses its buffer
    const char16_t* own = copy.Comment.c_str();
    copy = source;
    EXPECT_EQ(copy.Comment.c_str(), own);
    EXPECT_EQ(copy.Message.GetCapacity(), 201);
    EXPECT_EQ(copy.Flags.word, 0xFFFFFFFFu);
    EXPECT_EQ(copy.Key, source.Key);
    EXPECT_EQ(copy.GetStation(), u"PANEL-7");
  }
  // The source is gone; the copy's texts are its own.
  EXPECT_EQ(copy.Message.view(), Long(u'a'));
  EXPECT_EQ(copy.CustomFields.view(), Long(u'g'));
  // Self-assignment must not release or overwrite the text before it has been read.
  copy = copy;
  EXPECT_EQ(copy.Message.view(), Long(u'a'));
}

TEST(AlarmRecord, SelectionAndStationKeepTheirLeadingCharacters) {
  const struct {
    std::u16string_view text;
    std::u16string_view selection;
    std::u16string_view station;
  } cases[] = {
      {u"", u"", u""},
      {u"Lo", u"Lo", u"Lo"},
      {u"0123456789", u"0123456", u"0123456789"},
      {u"abcdefghijklmno", u"abcdefg", u"abcdefghijklmno"},
      {u"abcdefghijklmnopqrst", u"abcdefg", u"abcdefghijklmno"},
  };
  for (const auto& c : cases) {
    CAlarmRecord record;
    // Longer texts go in first, so that a short one such as "Lo" would reveal characters left over
    // from them.
    record.SetSelection(u"previous");
    record.SetStation(u"previous station");
    record.SetSelection(c.text);
    record.SetStation(c.text);
    EXPECT_EQ(record.GetSelection(), c.selection);
    EXPECT_EQ(record.GetStation(), c.station);
    // Even the 20-character case stops at 15 characters for the station and 7 for the selection,
    // which leaves these places zero.
    EXPECT_EQ(record.Station[15], u'\0');
    EXPECT_EQ(record.Station[16], u'\0');
    EXPECT_EQ(record.Selection[7], u'\0');
  }
}

TEST(AlarmRecord, EachFlagAccessorOwnsItsBits) {
  const struct {
    const char* name;
    void (CAlarmFlags::*set)(std::uint32_t);
    std::uint32_t (CAlarmFlags::*get)() const;
    std::uint32_t bits;
  } fields[] = {
      {"AckRequired", &CAlarmFlags::SetAckRequired, &CAlarmFlags::AckRequired, 0x00000001},
      {"Unacknowledged", &CAlarmFlags::SetUnacknowledged, &CAlarmFlags::Unacknowledged, 0x00000002},
      {"Active", &CAlarmFlags::SetActive, &CAlarmFlags::Active, 0x00000004},
      {"Beep", &CAlarmFlags::SetBeep, &CAlarmFlags::Beep, 0x00000008},
      {"ActiveHiBits", &CAlarmFlags::SetActiveHiBits, &CAlarmFlags::ActiveHiBits, 0x00000030},
      {"TypeBit", &CAlarmFlags::SetTypeBit, &CAlarmFlags::TypeBit, 0x00003FC0},
      {"Priority", &CAlarmFlags::SetPriority, &CAlarmFlags::Priority, 0x00FFC000},
      {"KeepUser", &CAlarmFlags::SetKeepUser, &CAlarmFlags::KeepUser, 0x01000000},
      {"Reserved", &CAlarmFlags::SetReserved, &CAlarmFlags::Reserved, 0xFE000000},
  };
  for (const auto& f : fields) {
    // The field's largest value, moved down to bit 0: 0x00003FC0 >> 6 gives 0xFF and 0x00FFC000 >>
    // 14 gives 0x3FF.
    const std::uint32_t all = f.bits >> std::countr_zero(f.bits);
    CAlarmRecord record;
    (record.Flags.*f.set)(0xFFFFFFFF);  // wider than the field: the low bits only
    EXPECT_EQ((record.Flags.*f.get)(), all) << f.name;
    // Alone in the image's flag word at offset 12.
    const auto image = AlarmImage(record);
    // The word is put together from little-endian bytes; the top one is widened first so that 0xFE
    // << 24 stays unsigned.
    const std::uint32_t word = image[12] | image[13] << 8 | image[14] << 16 | std::uint32_t{image[15]} << 24;
    EXPECT_EQ(word, f.bits) << f.name;
    // Clearing it leaves every other field set.
    record.Flags.word = 0xFFFFFFFF;
    (record.Flags.*f.set)(0);
    // Starting from all ones, a setter that touched a neighbouring field would clear more than its
    // own mask.
    EXPECT_EQ(record.Flags.word, ~f.bits) << f.name;
  }
}

TEST(EventRecord, NewAndClearedRecordsHoldTheClearedStateAndKeepTheTrailingBlock) {
  CEventRecord fresh;
  EXPECT_EQ(EventImage(fresh), ClearedEventImage(0));

  CEventRecord used;
  used.EventType = 6;
  used.SecondWord = 1;
  used.EventTime = FileTime{42};
  used.HeaderWord = 0;
  for (auto text : kEventRecordTexts) used.*text = Long(u'q');
  used.TrailingBlock.fill(0xA5);
  // Taken after the ten texts are filled, so Clear must lower it by exactly ten.
  const std::int64_t before = LiveWideTextBuffers();
  used.Clear();
  EXPECT_EQ(LiveWideTextBuffers(), before - 10);
  // The 0xA5 bytes must survive: Clear resets the fields but leaves the trailing block as it was.
  EXPECT_EQ(EventImage(used), ClearedEventImage(0xA5));
  for (auto text : kEventRecordTexts) EXPECT_EQ((used.*text).GetCapacity(), 0);
}

}  // namespace
}  // namespace zorvik
