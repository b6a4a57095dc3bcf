/*
 * Converts run-time records to and from the flat records of automation clients, field by field.
 * Small helpers do the repeated work: they cut bit fields out of packed words, split 64-bit values
 * into pairs of 32-bit halves and copy text into fixed arrays, and the larger converters are built
 * from them, with the two tag reference functions serving whichever records carry a tag. The
 * converters share no state and write straight into the caller's destination. Several leave some
 * destination fields untouched, so a reused record can still show earlier contents there. Texts
 * held by pointer need care over ownership, because client texts come from the COM task allocator
 * and core texts from new[].
 */
#include "comserver/ole_records.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>

#include "platform/com/task_memory.h"

namespace zorvik {
namespace {

// The width must stay below 32, since shifting a 32-bit one by 32 is undefined. The widest field
// read here has 17 bits.
std::uint32_t Bits(std::uint32_t word, int first, int width) { return (word >> first) & ((1u << width) - 1); }

// Replaces one field and keeps every other bit of the word. Value bits that do not fit are dropped
// instead of spilling into the neighbour: writing 5 into the two bits at 4 gives 0x50, the mask
// 0x30 leaves 0x10, and the field then reads 1.
void SetBits(std::uint32_t& word, int first, int width, std::uint32_t value) {
  const std::uint32_t mask = ((1u << width) - 1) << first;
  word = (word & ~mask) | ((value << first) & mask);
}

// Fields come out unsigned: with a width below 32 the result is never negative, even when the
// field's top bit is set.
std::int32_t Field(std::uint32_t word, int first, int width) { return static_cast<std::int32_t>(Bits(word, first, width)); }

// A text up to its terminator, never past `limit` characters.
std::u16string_view Bounded(const char16_t* text, std::size_t limit) {
  // With no terminator in range, std::find returns the end and the view covers all `limit`
  // characters, so a full array is still read within its bounds.
  return {text, static_cast<std::size_t>(std::find(text, text + limit, u'\0') - text)};
}

// Takes the limit from the array's own type, so a client array that was filled without a
// terminator cannot be read past its end.
template <std::size_t N>
std::u16string_view Bounded(const char16_t (&text)[N]) {
  return Bounded(text, N);
}

template <std::size_t N>
void InlineCopy(char16_t (&destination)[N], std::u16string_view source) {
  // The source is cut twice, first at an embedded terminator and then to N - 1 characters: a
  // char16_t[8] takes at most 7. Elements after the new terminator keep their old contents.
  const std::size_t length = std::min(Bounded(source.data(), source.size()).size(), N - 1);
  std::copy_n(source.data(), length, destination);
  destination[length] = u'\0';
}

// The low half goes first: 0x0000000100000002 becomes {2, 1}. JoinPair relies on the same order.
void SplitPair(std::int32_t* pair, std::uint64_t bits) {
  pair[0] = static_cast<std::int32_t>(static_cast<std::uint32_t>(bits));
  pair[1] = static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 32));
}

std::uint64_t JoinPair(const std::int32_t* pair) {
  // Each half passes through an unsigned 32-bit type first. Widening a negative low half directly
  // would extend its sign and set all the high bits, so {-1, 0} would not join to
  // 0x00000000FFFFFFFF.
  return static_cast<std::uint64_t>(static_cast<std::uint32_t>(pair[0])) |
         (static_cast<std::uint64_t>(static_cast<std::uint32_t>(pair[1])) << 32);
}

// Splits the bit pattern, not the number: 1.0 is 0x3FF0000000000000 and gives {0, 0x3FF00000}. The
// reader must join the halves before treating them as a double.
void SplitDouble(std::int32_t* pair, double value) { SplitPair(pair, std::bit_cast<std::uint64_t>(value)); }

// A copy the core library owns: a new[] array, null for a null client text.
char16_t* CoreCopyText(const char16_t* text) {
  if (text == nullptr) return nullptr;
  const std::size_t length = std::char_traits<char16_t>::length(text);
  auto* copy = new char16_t[length + 1];
  // The extra character is the source's own terminator.
  std::copy_n(text, length + 1, copy);
  return copy;
}

// The null test must come before the call, because making a string view from a null pointer is
// undefined. A null text stays null, while an empty one becomes an allocated empty text.
char16_t* TaskCopyOrNull(const char16_t* text) { return text != nullptr ? TaskCopyText(text) : nullptr; }

}  // namespace

char16_t* TaskCopyText(std::u16string_view text) {
  auto* copy = static_cast<char16_t*>(CoTaskMemAlloc((text.size() + 1) * sizeof(char16_t)));
  if (copy == nullptr) return nullptr;
  std::copy(text.begin(), text.end(), copy);
  // A view need not be terminated, so the terminator is written here and not copied from the
  // source.
  copy[text.size()] = u'\0';
  return copy;
}

// Packs the reference into the key's 16-bit words and overwrites each word whole. Field 5 with
// KeyFlag8 set and KeyFlag9 clear gives key.field 0x105. Numbers too large for their bits lose the
// high part without notice: a Member of -1 is stored as 0x1FFF and UnpackTagRef returns it as
// 8191.
void PackTagRef(TagAddressKey& key, const OleTagRef& ref) {
  key.tag = static_cast<std::uint16_t>(ref.TagNumber);
  key.index = ref.ArrayIndex;
  key.member = static_cast<std::uint16_t>(ref.Member & 0x1FFF);
  key.field = static_cast<std::uint16_t>((ref.Field & 0xFF) | ((ref.KeyFlag8 & 1) << 8) | ((ref.KeyFlag9 & 1) << 9));
  key.extra = static_cast<std::uint16_t>((ref.KeyValue10 & 0x3FF) | ((ref.KeyValue2 & 3) << 10));
}

void UnpackTagRef(OleTagRef& ref, const TagAddressKey& key) {
  // The tag number is the signed exception among the unpacked parts: key.tag 0xFFFF comes back as
  // -1, while the bit fields below are never negative.
  ref.TagNumber = static_cast<std::int16_t>(key.tag);
  ref.ArrayIndex = key.index;
  ref.Member = Field(key.member, 0, 13);
  ref.Field = Field(key.field, 0, 8);
  ref.KeyFlag8 = Field(key.field, 8, 1);
  ref.KeyFlag9 = Field(key.field, 9, 1);
  ref.KeyValue10 = Field(key.extra, 0, 10);
  ref.KeyValue2 = Field(key.extra, 10, 2);
}

void MathValueToOle(OleMathValue& destination, const MathValue& source) {
  destination.Type = source.type;
  // Only the value field that matches the type is written, and the others keep what the
  // destination held. Boolean and Integer share IntValue. An unknown type still passes its code,
  // quality, status and tag, but no value.
  switch (source.type) {
    case static_cast<std::int32_t>(TagType::Boolean):
    case static_cast<std::int32_t>(TagType::Integer):
      destination.IntValue = source.value.integer;
      break;
    case static_cast<std::int32_t>(TagType::Real):
      destination.RealValue = source.value.real;
      break;
    case static_cast<std::int32_t>(TagType::String):
      InlineCopy(destination.TextValue, Bounded(source.value.text));
      break;
    default:
      break;
  }
  destination.Quality = static_cast<std::int32_t>(source.quality);
  destination.Status = static_cast<std::int32_t>(source.status);
  UnpackTagRef(destination.Tag, source.tag);
  destination.StateQuality = source.stateQuality;
}

void MathValueFromOle(MathValue& destination, const OleMathValue& source) {
  destination.type = source.Type;
  // Mirrors MathValueToOle: the client's Type decides which value is read, so a client must fill
  // the field that belongs to the type it sends.
  switch (source.Type) {
    case static_cast<std::int32_t>(TagType::Boolean):
    case static_cast<std::int32_t>(TagType::Integer):
      destination.value.integer = source.IntValue;
      break;
    case static_cast<std::int32_t>(TagType::Real):
      destination.value.real = source.RealValue;
      break;
    case static_cast<std::int32_t>(TagType::String):
      InlineCopy(destination.value.text, Bounded(source.TextValue));
      break;
    default:
      break;
  }
  destination.quality = static_cast<std::uint32_t>(source.Quality);
  destination.status = static_cast<std::uint32_t>(source.Status);
  PackTagRef(destination.tag, source.Tag);
  destination.stateQuality = source.StateQuality;
}

void AlarmInfoToOle(OleAlarmInfo& destination, const TagAlarmSettings& source, std::uint32_t alarmWord) {
  destination.Kind = Field(alarmWord, 0, 8);
  destination.Flag8 = Field(alarmWord, 8, 1);
  destination.Flag9 = Field(alarmWord, 9, 1);
  destination.Flag10 = Field(alarmWord, 10, 1);
  // Four bits count at most 15, so the loop below stays inside the 16 elements of Limits.
  destination.LimitCount = Field(alarmWord, TagAlarmSettings::kTypeCountShift, 4);
  destination.Flag15 = Field(alarmWord, 15, 1);
  // The word may count more types than the settings hold: only real entries are read.
  const int limits = std::min<int>(destination.LimitCount, static_cast<int>(source.types.size()));
  for (int i = 0; i < limits; ++i) {
    const AlarmTypeSettings& type = source.types[static_cast<std::size_t>(i)];
    OleAlarmLimit& limit = destination.Limits[i];
    // One word holds four fields: 8 bits of type, 2 of unit, 12 of group and 8 of priority. For
    // example, 0x00C00401 gives type 1, unit 0, group 1 and priority 3.
    limit.TypeBit = Field(type.word, 0, 8);
    limit.Unit = Field(type.word, 8, 2);
    limit.Group = Field(type.word, 10, 12);
    limit.Priority = Field(type.word, 22, 8);
    InlineCopy(limit.Message, type.message);
    InlineCopy(limit.Selection, type.selection);
    SplitDouble(limit.Values, type.limit);
  }
  SplitDouble(destination.Values, source.deadband);
  // The four values are two doubles: the deadband in 0 and 1, the deviation deadband in 2 and 3.
  SplitDouble(destination.Values + 2, source.devDeadband);
  InlineCopy(destination.TextA, source.setpoint);
  // No source field feeds these values, so they are cleared to keep a reused record from showing
  // old ones.
  std::fill(std::begin(destination.MoreValues), std::end(destination.MoreValues), 0);
  InlineCopy(destination.TextB, source.remoteAck);
  InlineCopy(destination.Text1, source.states[0]);
  InlineCopy(destination.Text2, source.states[1]);
  InlineCopy(destination.Text3, source.states[2]);
}

void TagDataToOle(OleTagData& destination, const TagRecord& source) {
  const std::uint32_t word = source.bits;
  destination.Type = Field(word, 0, 2);
  destination.Flag2 = Field(word, 2, 1);
  destination.Flag3 = Field(word, 3, 1);
  destination.Flag4 = Field(word, 4, 1);
  destination.Flag5 = Field(word, 5, 1);
  destination.Bits6to17 = Field(word, 6, 12);
  destination.Flag18 = Field(word, 18, 1);
  destination.Flag19 = Field(word, 19, 1);
  destination.Value32 = source.quality;
  SplitPair(destination.Values, source.timeStamp.ticks);
  // Clients must test this before using AlarmInfo. When it is 0, the clearing below covers the six
  // head fields (24 bytes) and the first 496 bytes of Limits[0]; the rest keeps whatever the
  // destination held.
  destination.HasAlarmInfo = source.alarm != nullptr ? 1 : 0;
  if (source.alarm != nullptr) {
    AlarmInfoToOle(destination.AlarmInfo, source.alarm->Settings(), source.alarm->Word());
  } else {
    // Clients read the fixed head of the configuration only when it is present.
    std::memset(static_cast<void*>(&destination.AlarmInfo), 0, 520);
  }
  // As with OleMathValue, one value field is filled and the rest are left alone, so clients must
  // pick the field by Type.
  switch (source.Type()) {
    case TagType::Boolean:
      destination.BoolValue = static_cast<std::int32_t>(source.number);
      break;
    case TagType::Integer:
      destination.IntValue = static_cast<std::int32_t>(source.number);
      break;
    case TagType::Real:
      destination.RealValue = source.number;
      break;
    case TagType::String:
      // This is the length of the source text, not of the copy: 2000 characters give 2000 here,
      // while TextValue takes the first 1026. The cap at 0xFFFF stops a length of 65536 from
      // wrapping to 0.
      destination.TextLength = static_cast<std::uint16_t>(std::min<std::size_t>(source.text.size(), 0xFFFF));
      InlineCopy(destination.TextValue, source.text);
      break;
  }
  SplitDouble(destination.MoreValues, source.historyDeadband);
  destination.Words[0] = 0;
  destination.Words[1] = 0;
  destination.LastValue = 0;
}

void TagDefinitionToOle(OleTagDefinition& destination, const TagDefinition& source) {
  // The layout matches the tag data word only up to bit 3. From bit 4 the fields differ, so the
  // two lists of shifts cannot be shared.
  const std::uint32_t word = source.bits;
  destination.Type = Field(word, 0, 2);
  destination.Flag2 = Field(word, 2, 1);
  destination.Flag3 = Field(word, 3, 1);
  destination.Bits4to5 = Field(word, 4, 2);
  destination.Flag6 = Field(word, 6, 1);
  destination.Bits7to23 = Field(word, 7, 17);
  destination.AlwaysZero = 0;
  destination.Words[0] = source.tagNumber;
  destination.Words[1] = source.classNumber;
  // This library keeps no detail flags, numbers or short text for a definition.
  std::fill(std::begin(destination.Flags), std::end(destination.Flags), 0);
  std::fill(std::begin(destination.Values), std::end(destination.Values), 0);
  destination.ShortText[0] = u'\0';
  InlineCopy(destination.Text, source.description);
}

void AlarmGroupToOle(OleAlarmGroup& destination, const CAlarmGroupRecord& source) {
  InlineCopy(destination.Name, source.Name());
  // Settings holds the switch in 0, the three first colours in 1 to 3 and the three second colours
  // in 4 to 6. AlarmGroupFromOle uses the same slots. Each word has its own load, so the seven are
  // not one snapshot of the group.
  destination.Settings[0] = static_cast<std::int32_t>(source.ColoursOn.load());
  for (std::size_t i = 0; i < 3; ++i) {
    destination.Settings[1 + i] = static_cast<std::int32_t>(source.FirstColours[i].load());
    destination.Settings[4 + i] = static_cast<std::int32_t>(source.SecondColours[i].load());
  }
}

void AlarmGroupFromOle(CAlarmGroupRecord& destination, const OleAlarmGroup& source) {
  destination.SetName(Bounded(source.Name));
  destination.ColoursOn.store(static_cast<std::uint32_t>(source.Settings[0]));
  for (std::size_t i = 0; i < 3; ++i) {
    destination.FirstColours[i].store(static_cast<std::uint32_t>(source.Settings[1 + i]));
    destination.SecondColours[i].store(static_cast<std::uint32_t>(source.Settings[4 + i]));
  }
}

void OpcAlarmEventToOle(OleOpcAlarmEvent& destination, const OpcAlarmEventRecord& source) {
  // The two function arguments set the direction: tags are unpacked for the client and texts
  // become task copies. Texts that the destination already points to are not freed here, unlike in
  // OpcAlarmEventFromOle, so the caller must release them first.
  CopyOpcAlarmEventFields(destination, source, UnpackTagRef, TaskCopyOrNull);
}

void OpcAlarmEventFromOle(OpcAlarmEventRecord& destination, const OleOpcAlarmEvent& source) {
  // A live record is written over: its own texts would otherwise be lost.
  FreeOpcAlarmEventTexts(destination);
  // CoreCopyText is passed because the core library releases these texts as new[] arrays; a task
  // copy here would be freed by the wrong allocator. Since the old texts are freed first, the
  // destination must come in with null or valid text pointers.
  CopyOpcAlarmEventFields(destination, source, PackTagRef, CoreCopyText);
}

void AlarmRecordToOle(OleAlarmRecord& destination, const CAlarmRecord& source) {
  UnpackTagRef(destination.Tag, source.Key);
  const std::uint32_t word = source.Flags.word;
  destination.Flag0 = Field(word, 0, 1);
  destination.Flag1 = Field(word, 1, 1);
  destination.Flag2 = Field(word, 2, 1);
  destination.Flag3 = Field(word, 3, 1);
  destination.Bits4to5 = Field(word, 4, 2);
  destination.Bits6to13 = Field(word, 6, 8);
  destination.Bits14to23 = Field(word, 14, 10);
  destination.Flag24 = Field(word, 24, 1);
  destination.Group = source.Group;
  // The eight values are four 64-bit fields in a row: the value, then the activation, acknowledge
  // and normal times. AlarmRecordFromOle joins them at the same offsets.
  SplitDouble(destination.Values, source.Value);
  SplitPair(destination.Values + 2, source.ActivationTime.ticks);
  SplitPair(destination.Values + 4, source.AckTime.ticks);
  SplitPair(destination.Values + 6, source.NormTime.ticks);
  InlineCopy(destination.ShortText, source.GetSelection());
  InlineCopy(destination.Text1, source.Message.view());
  InlineCopy(destination.Text2, source.User.view());
  InlineCopy(destination.Text3, source.Comment.view());
  InlineCopy(destination.Text4, source.UserText.view());
  InlineCopy(destination.MidText, source.GetStation());
  SplitDouble(destination.MoreValues, source.PreviousValue);
  // The first two elements hold the previous value as a double, and the third is a plain integer.
  destination.MoreValues[2] = source.Bias;
  destination.LastValue = source.SourceKind;
}

char16_t* AlarmRecordFromOle(CAlarmRecord& destination, const OleAlarmRecord& source) {
  PackTagRef(destination.Key, source.Tag);
  // Starts from the record's current word, because the client fields cover only bits 0 to 24. Bits
  // 25 to 31 have no client field and are carried over unchanged.
  std::uint32_t word = destination.Flags.word;
  // SetBits keeps just the lowest bit of a flag, so -1, the usual COM value for true, stores 1,
  // but 2 stores 0.
  SetBits(word, 0, 1, static_cast<std::uint32_t>(source.Flag0));
  SetBits(word, 1, 1, static_cast<std::uint32_t>(source.Flag1));
  SetBits(word, 2, 1, static_cast<std::uint32_t>(source.Flag2));
  SetBits(word, 3, 1, static_cast<std::uint32_t>(source.Flag3));
  SetBits(word, 4, 2, static_cast<std::uint32_t>(source.Bits4to5));
  SetBits(word, 6, 8, static_cast<std::uint32_t>(source.Bits6to13));
  SetBits(word, 14, 10, static_cast<std::uint32_t>(source.Bits14to23));
  SetBits(word, 24, 1, static_cast<std::uint32_t>(source.Flag24));
  destination.Flags.word = word;
  destination.Group = source.Group;
  destination.Value = std::bit_cast<double>(JoinPair(source.Values));
  destination.ActivationTime.ticks = JoinPair(source.Values + 2);
  destination.AckTime.ticks = JoinPair(source.Values + 4);
  destination.NormTime.ticks = JoinPair(source.Values + 6);
  destination.SetSelection(Bounded(source.ShortText));
  destination.Message = Bounded(source.Text1);
  destination.User = Bounded(source.Text2);
  destination.Comment = Bounded(source.Text3);
  destination.UserText = Bounded(source.Text4);
  destination.SetStation(Bounded(source.MidText));
  destination.PreviousValue = std::bit_cast<double>(JoinPair(source.MoreValues));
  destination.Bias = source.MoreValues[2];
  destination.SourceKind = source.LastValue;
  // This is the buffer UserText hands out, not a text made with TaskCopyText, so the client's rule
  // of freeing with CoTaskMemFree does not apply to it.
  return destination.UserText.GetBuffer();
}

void FreeOleEventTexts(OleEventRecord& record) {
  // The loop takes each pointer by reference so that the reset reaches the record; a second call
  // then finds nulls, which CoTaskMemFree ignores.
  for (char16_t*& text : record.Texts) {
    CoTaskMemFree(text);
    text = nullptr;
  }
}

void EventRecordToOle(OleEventRecord& destination, const CEventRecord& source, bool freeOldTexts) {
  // Pass true only when each text pointer is null or a task allocation. With false, the old
  // pointers are overwritten without being freed, which suits a record whose pointers were never
  // set.
  if (freeOldTexts) FreeOleEventTexts(destination);
  // The 16-bit cast extends the sign for the client: 0xFFFF is sent as -1, and EventRecordFromOle
  // turns -1 back into 0xFFFF.
  destination.EventType = static_cast<std::int16_t>(source.EventType);
  SplitPair(destination.Values, source.EventTime.ticks);
  destination.Values[2] = source.HeaderWord;
  // kEventRecordTexts lists the core text members in client order, and both directions use it, so
  // index i names the same text each way. An empty text still gets its own allocation, so a null
  // here means that the allocator refused that one copy.
  for (std::size_t i = 0; i < 9; ++i) destination.Texts[i] = TaskCopyText((source.*kEventRecordTexts[i]).view());
  std::copy(source.TrailingBlock.begin(), source.TrailingBlock.end(), destination.Tail);
}

void EventRecordFromOle(CEventRecord& destination, const OleEventRecord& source) {
  destination.EventType = static_cast<std::uint16_t>(static_cast<std::int16_t>(source.EventType));
  destination.EventTime.ticks = JoinPair(source.Values);
  destination.HeaderWord = source.Values[2];
  for (std::size_t i = 0; i < 9; ++i) {
    const char16_t* text = source.Texts[i];
    // A null pointer becomes an empty text, as a string view must not be built from null. These
    // texts have no length limit, so each one that is not null must be terminated.
    destination.*kEventRecordTexts[i] = text != nullptr ? std::u16string_view(text) : std::u16string_view();
  }
  // Copies the whole of Tail, so TrailingBlock must have at least as many bytes.
  std::copy(std::begin(source.Tail), std::end(source.Tail), destination.TrailingBlock.begin());
}

void MnemonicValueToOle(OleMnemonicValue& destination, const MnemonicValue& source) {
  destination.Kind = source.kind;
  UnpackTagRef(destination.Tag, source.tag);
  SplitDouble(destination.Values, source.number);
  // Text longer than 1025 characters is cut to fit, and the padding fields are not written.
  InlineCopy(destination.Text, source.text.view());
}

void TagConstantToOle(OleTagConstant& destination, const TagConstant& source) {
  destination.Kind = source.kind;
  SplitDouble(destination.Values, source.number);
  UnpackTagRef(destination.Tag, source.tag);
  InlineCopy(destination.Text, source.text.view());
}

void TaskMessageFromOle(TaskMessage& destination, const OleTaskMessage& source) {
  // Narrowing keeps the low 16 bits: a TargetTask of 65537 arrives as 1, while -1 stays -1.
  destination.targetTask = static_cast<std::int16_t>(source.TargetTask);
  destination.sourceTask = static_cast<std::int16_t>(source.SourceTask);
  destination.messageId = static_cast<std::uint32_t>(source.MessageId);
  destination.wParam = source.WParam;
  destination.lParam = source.LParam;
  destination.priority = static_cast<std::uint16_t>(source.Priority);
  destination.flags = static_cast<std::uint16_t>(source.Flags);
  destination.senderWindow = source.SenderWindow;
  destination.detail = static_cast<std::uint32_t>(source.Detail);
  destination.extra = static_cast<std::uint32_t>(source.Extra);
}

void TaskMessageToOle(OleTaskMessage& destination, const TaskMessage& source) {
  destination.TargetTask = source.targetTask;
  destination.SourceTask = source.sourceTask;
  destination.MessageId = static_cast<std::int32_t>(source.messageId);
  destination.WParam = source.wParam;
  destination.LParam = source.lParam;
  // The cast through a signed 16-bit type lets -1 survive the round trip, as TaskMessageFromOle
  // stores it as 0xFFFF. A priority of 40000 comes back as -25536.
  destination.Priority = static_cast<std::int16_t>(source.priority);
  destination.Flags = static_cast<std::int16_t>(source.flags);
  destination.SenderWindow = static_cast<std::int32_t>(source.senderWindow);
  destination.Detail = static_cast<std::int32_t>(source.detail);
  destination.Extra = static_cast<std::int32_t>(source.extra);
}

void DisplayUnitInfoToOle(OleDisplayUnitInfo& destination, const DisplayUnitInfo& source) {
  // The reset supplies the terminator, because the copy below writes none, and it leaves Second at
  // 0. kDisplayUnitTextMax must therefore stay below the 8 elements of Name.
  destination = OleDisplayUnitInfo{};
  const std::size_t length = std::min<std::size_t>(source.unit.size(), kDisplayUnitTextMax);
  std::copy_n(source.unit.data(), length, destination.Name);
  destination.Scale = source.first;
  // The names are shifted by one: the core's second value goes to the client's First. The client
  // takes whole units, so any fraction is cut toward zero.
  destination.First = static_cast<std::int32_t>(source.second);
}

void DisplayUnitInfoFromOle(DisplayUnitInfo& destination, const OleDisplayUnitInfo& source) {
  // The scan stops at kDisplayUnitTextMax even without a terminator, so a completely filled Name
  // is accepted. The client's Second is not read.
  std::size_t length = 0;
  while (length < kDisplayUnitTextMax && source.Name[length] != u'\0') ++length;
  destination.unit.assign(source.Name, length);
  destination.first = source.Scale;
  destination.second = source.First;
}

}  // namespace zorvik
