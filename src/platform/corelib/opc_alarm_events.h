// The core library's record of one alarm or event that an OPC alarms-and-events source
// reported. Its fields carry what the source sent; the library interprets none of them.
// Texts are owned by the record as new[] arrays (null: no text).
#pragma once

#include <algorithm>
#include <cstdint>

#include "util/tag_address_key.h"

namespace zorvik {

// The layout of the record, over the form its tags take: the core library's keys here, a
// client's tag references in the OLE server's copy of it, which has no reserved word
// (Reserved is then an empty member that takes no room).
struct NoReservedWord {};
template <typename TagRef, typename ReservedWord = std::int32_t>
struct OpcAlarmEventFields {
  std::uint16_t Words[2] = {};
  TagRef Tag;
  char16_t* Text1 = nullptr;
  std::int32_t Values1[2] = {};
  char16_t* Text2 = nullptr;
  char16_t* Text3 = nullptr;
  std::int32_t Values2[3] = {};
  char16_t* Text4 = nullptr;
  char16_t* Text5 = nullptr;
  std::int32_t Value3 = 0;
  std::int32_t Values4[5] = {};
  [[no_unique_address]] ReservedWord Reserved{};  // the library's own; never handed to clients
  char16_t* Text6 = nullptr;
  std::int32_t Values5[6] = {};
  TagRef Tags[3];
  std::int32_t Values6[8] = {};
  std::int32_t Values7[3] = {};
};

using OpcAlarmEventRecord = OpcAlarmEventFields<TagAddressKey>;

// Copies every field of `source` into `destination` but Reserved, which is cleared: the tags
// through copyTag(to, from), the texts through copyText(from), which gives the new text.
template <typename To, typename From, typename CopyTag, typename CopyText>
void CopyOpcAlarmEventFields(To& destination, const From& source, CopyTag copyTag, CopyText copyText) {
  std::copy_n(source.Words, 2, destination.Words);
  copyTag(destination.Tag, source.Tag);
  destination.Text1 = copyText(source.Text1);
  std::copy_n(source.Values1, 2, destination.Values1);
  destination.Text2 = copyText(source.Text2);
  destination.Text3 = copyText(source.Text3);
  std::copy_n(source.Values2, 3, destination.Values2);
  destination.Text4 = copyText(source.Text4);
  destination.Text5 = copyText(source.Text5);
  destination.Value3 = source.Value3;
  std::copy_n(source.Values4, 5, destination.Values4);
  destination.Reserved = {};
  destination.Text6 = copyText(source.Text6);
  std::copy_n(source.Values5, 6, destination.Values5);
  for (int i = 0; i < 3; ++i) copyTag(destination.Tags[i], source.Tags[i]);
  std::copy_n(source.Values6, 8, destination.Values6);
  std::copy_n(source.Values7, 3, destination.Values7);
}

// The record's texts in field order.
inline constexpr char16_t* OpcAlarmEventRecord::*kOpcAlarmEventTexts[6] = {
    &OpcAlarmEventRecord::Text1, &OpcAlarmEventRecord::Text2, &OpcAlarmEventRecord::Text3,
    &OpcAlarmEventRecord::Text4, &OpcAlarmEventRecord::Text5, &OpcAlarmEventRecord::Text6};

// Frees the record that *event points at (made with new) with its texts, and clears *event.
// A null pointer, or a pointer to null, is ignored.
void ALFreeMemoryOPCAlarmEvent(OpcAlarmEventRecord** event);
// Frees the texts only and clears their pointers.
void FreeOpcAlarmEventTexts(OpcAlarmEventRecord& event);

}  // namespace zorvik
