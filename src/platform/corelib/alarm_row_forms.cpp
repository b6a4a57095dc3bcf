/*
 * Writes alarm items and events as binary records into a byte buffer, and an event's history line
 * into a caller's character array. The binary form carries no field names, so the order of the
 * write calls is the format, and a reader must take the fields in the same order and width.
 */
#include "platform/corelib/alarm_row_forms.h"

#include <algorithm>

#include "platform/corelib/history_engine.h"

namespace zorvik {

int ALMergeAlarmMessage2(CByteBuffer& buffer, const CAlarmRecord& record, bool wide) {
  // Signed numbers go out as unsigned ones of the same width with their bits unchanged: an index
  // of -2 is written as 0xFFFE.
  buffer.WriteInt16(record.Key.tag)
      .WriteInt16(static_cast<std::uint16_t>(record.Key.index))
      .WriteInt16(record.Key.member)
      .WriteInt16(record.Key.field)
      .WriteInt16(record.Key.extra)
      .WriteInt32(record.Flags.word)
      .WriteInt16(record.Group)
      .WriteDouble(record.Value)
      .WriteInt64(record.ActivationTime.ticks)
      .WriteInt64(record.AckTime.ticks)
      .WriteInt64(record.NormTime.ticks)
      .WriteString(record.GetSelection(), wide)
      .WriteString(record.Message.view(), wide)
      .WriteString(record.User.view(), wide)
      .WriteString(record.Comment.view(), wide)
      .WriteString(record.UserText.view(), wide)
      .WriteString(record.GetStation(), wide)
      .WriteDouble(record.PreviousValue)
      .WriteInt32(static_cast<std::uint32_t>(record.Bias))
      .WriteString(record.KeyText.view(), wide)
      .WriteString(record.Text6.view(), wide)
      .WriteString(record.CustomFields.view(), wide)
      .WriteInt32(record.SourceDefinition)
      .WriteInt32(static_cast<std::uint32_t>(record.SourceKind));
  // Failure is asked for once, after all the writes, instead of after each one.
  return buffer.WriteFailed() ? 0 : 1;
}

int EVEventToString2(const CEventRecord& record, CByteBuffer& buffer, bool wide) {
  buffer.WriteInt16(record.EventType)
      .WriteInt16(record.SecondWord)
      .WriteInt64(record.EventTime.ticks)
      .WriteInt32(static_cast<std::uint32_t>(record.HeaderWord));
  // The table of member pointers sets the order of the texts, so reordering it changes the record.
  for (const auto text : kEventRecordTexts) buffer.WriteString((record.*text).view(), wide);
  return buffer.WriteFailed() ? 0 : 1;
}

int EVEventToString(const CEventRecord& record, char16_t* text, int size) {
  if (text == nullptr || size < 1) return 0;
  const std::u16string line = EventHistoryLine(record);
  // One place is kept for the terminator: a size of 6 takes at most 5 characters. A result of size
  // - 1 can therefore mean a cut line.
  const std::size_t length = std::min(line.size(), static_cast<std::size_t>(size - 1));
  std::copy_n(line.data(), length, text);
  text[length] = 0;
  return static_cast<int>(length);
}

}  // namespace zorvik
