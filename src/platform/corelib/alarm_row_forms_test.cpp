// The binary records and the event text read back field by field, as a client reads them.
#include "platform/corelib/alarm_row_forms.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "platform/corelib/alarm_message_text.h"

namespace zorvik {
namespace {

// Puts the number together from its lowest byte up, so the result does not depend on the byte
// order of the machine running the test: FE FF gives 0xFFFE. The width may be at most 8, the size
// of the local array.
std::uint64_t Le(CByteBuffer& buffer, std::size_t width) {
  std::uint8_t bytes[8] = {};
  EXPECT_TRUE(buffer.Read(bytes, width));
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) value |= std::uint64_t{bytes[i]} << (8 * i);
  return value;
}

std::u16string Text(CByteBuffer& buffer, bool wide) {
  // The archive form's wide marker shows which form the writer chose.
  const std::uint32_t at = buffer.GetPosition();
  // The length is tested first, so the two marker bytes are looked at only when at least three
  // bytes remain. This must happen before ReadString, which moves the cursor past them.
  EXPECT_EQ(buffer.GetWrittenLength() - at >= 3 && buffer.GetData()[at] == 0xFF && buffer.GetData()[at + 1] == 0xFE,
            wide);
  CWideStringHolder<64> text;
  EXPECT_TRUE(buffer.ReadString(text));
  return std::u16string(text.view());
}

TEST(AlarmRowFormsTest, AlarmRecordReadsBackFieldByFieldInBothTextForms) {
  CAlarmRecord alarm;
  // The parts all differ, so two fields written in the wrong order would show; the negative index
  // checks that its sign bits survive.
  alarm.Key = TagAddressKey{7, -2, 3, 14, 9};
  alarm.Flags.word = 0x8123'4567;
  alarm.Group = 12;
  alarm.Value = 81.5;
  // The three times are one tick apart, which shows a swap and also any detour through a double,
  // whose steps at this size are 16 ticks.
  alarm.ActivationTime = FileTime{133'000'000'000'000'001};
  alarm.AckTime = FileTime{133'000'000'000'000'002};
  alarm.NormTime = FileTime{133'000'000'000'000'003};
  alarm.SetSelection(u"AREA1");
  // Binary texts are not escaped, so this tab must come back as it is.
  alarm.Message = u"Level high\tstill";
  alarm.User = u"anna";
  alarm.Comment = std::u16string(300, u'c');  // longer than a holder's inline text
  alarm.UserText = u"Anna M.";
  alarm.SetStation(u"PANEL-2");
  alarm.PreviousValue = -1.25;
  alarm.Bias = -120;
  alarm.KeyText = u"Level.2";
  alarm.Text6 = u"six";
  alarm.CustomFields = u"a\tb";
  alarm.SourceDefinition = 5;
  alarm.SourceKind = kAlarmSourceDriver;
  for (const bool wide : {false, true}) {
    SCOPED_TRACE(wide ? "wide" : "8-bit");
    CByteBuffer buffer;
    // The leading byte would be lost if the record were written from the start of the buffer.
    buffer.WriteInt8(0xAA);  // appended at the cursor
    ASSERT_EQ(ALMergeAlarmMessage2(buffer, alarm, wide), 1);
    // Writing and reading share one cursor, so it has to go back to the start before the first
    // read.
    buffer.Rewind();
    EXPECT_EQ(Le(buffer, 1), 0xAAu);
    EXPECT_EQ(Le(buffer, 2), 7u);
    EXPECT_EQ(Le(buffer, 2), 0xFFFEu);
    EXPECT_EQ(Le(buffer, 2), 3u);
    EXPECT_EQ(Le(buffer, 2), 14u);
    EXPECT_EQ(Le(buffer, 2), 9u);
    EXPECT_EQ(Le(buffer, 4), 0x8123'4567u);
    EXPECT_EQ(Le(buffer, 2), 12u);
    double value = 0;
    ASSERT_TRUE(buffer.ReadDouble(value));
    EXPECT_EQ(value, 81.5);
    EXPECT_EQ(Le(buffer, 8), 133'000'000'000'000'001u);
    EXPECT_EQ(Le(buffer, 8), 133'000'000'000'000'002u);
    EXPECT_EQ(Le(buffer, 8), 133'000'000'000'000'003u);
    EXPECT_EQ(Text(buffer, wide), u"AREA1");
    EXPECT_EQ(Text(buffer, wide), u"Level high\tstill");
    EXPECT_EQ(Text(buffer, wide), u"anna");
    EXPECT_EQ(Text(buffer, wide), std::u16string(300, u'c'));
    EXPECT_EQ(Text(buffer, wide), u"Anna M.");
    EXPECT_EQ(Text(buffer, wide), u"PANEL-2");
    ASSERT_TRUE(buffer.ReadDouble(value));
    EXPECT_EQ(value, -1.25);
    // Le gives the unsigned 0xFFFFFF88; the cast to 32 signed bits turns it back into -120.
    EXPECT_EQ(static_cast<std::int32_t>(Le(buffer, 4)), -120);
    EXPECT_EQ(Text(buffer, wide), u"Level.2");
    EXPECT_EQ(Text(buffer, wide), u"six");
    EXPECT_EQ(Text(buffer, wide), u"a\tb");
    EXPECT_EQ(Le(buffer, 4), 5u);
    EXPECT_EQ(Le(buffer, 4), static_cast<std::uint64_t>(kAlarmSourceDriver));
    // The cursor must stand at the end, so the record has no bytes beyond the fields read above.
    EXPECT_EQ(buffer.GetPosition(), buffer.GetWrittenLength());
  }
}

TEST(AlarmRowFormsTest, EventRecordReadsBackAndItsTextIsItsHistoryLine) {
  CEventRecord event;
  event.EventType = 3;
  event.SecondWord = 4;
  event.EventTime = FileTime{133'000'000'123'456'789};
  event.HeaderWord = -7;
  // Each text ends in its own digit, so texts written in the wrong order do not match.
  for (std::size_t i = 0; i < kEventRecordTexts.size(); ++i)
    event.*kEventRecordTexts[i] = std::u16string(u"text ") + static_cast<char16_t>(u'0' + i);
  event.Message = u"Recipe\tloaded";
  for (const bool wide : {false, true}) {
    SCOPED_TRACE(wide ? "wide" : "8-bit");
    CByteBuffer buffer;
    ASSERT_EQ(EVEventToString2(event, buffer, wide), 1);
    buffer.Rewind();
    EXPECT_EQ(Le(buffer, 2), 3u);
    EXPECT_EQ(Le(buffer, 2), 4u);
    EXPECT_EQ(Le(buffer, 8), 133'000'000'123'456'789u);
    EXPECT_EQ(static_cast<std::int32_t>(Le(buffer, 4)), -7);
    for (const auto text : kEventRecordTexts) EXPECT_EQ(Text(buffer, wide), (event.*text).view());
    EXPECT_EQ(buffer.GetPosition(), buffer.GetWrittenLength());
  }

  std::u16string text(4096, u'\0');
  // Shrinks the string to the returned length; the unused zeros would otherwise count as part of
  // the last field.
  text.resize(static_cast<std::size_t>(EVEventToString(event, text.data(), static_cast<int>(text.size()))));
  CEventRecord back;
  ASSERT_NE(EVStringToEvent(text, back), 0);
  EXPECT_EQ(back.Message.view(), u"Recipe\tloaded");
  // The time, the type and ten texts make twelve fields with eleven tabs between them; an
  // unescaped tab in the message would make it twelve.
  EXPECT_EQ(std::count(text.begin(), text.end(), u'\t'), 11);  // only between the fields
  // A small buffer gets the start of the text and its terminator.
  char16_t small[6] = {u'x', u'x', u'x', u'x', u'x', u'x'};
  EXPECT_EQ(EVEventToString(event, small, 6), 5);
  // The array was filled with x and no zero, so the comparison ends correctly only if the call
  // wrote the terminator.
  EXPECT_EQ(std::u16string(small), text.substr(0, 5));
  EXPECT_EQ(EVEventToString(event, small, 0), 0);
}

}  // namespace
}  // namespace zorvik
