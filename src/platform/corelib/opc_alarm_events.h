// The core library's record of one alarm or event that an OPC alarms-and-events source
// reported. Its fields carry what the source sent; the library interprets none of them.
// Texts are owned by the record as new[] arrays (null: no text).
#pragma once

#include <cstdint>

#include "util/tag_address_key.h"

namespace zorvik {

struct OpcAlarmEventRecord {
  std::uint16_t Words[2] = {};
  TagAddressKey Tag;
  char16_t* Text1 = nullptr;
  std::int32_t Values1[2] = {};
  char16_t* Text2 = nullptr;
  char16_t* Text3 = nullptr;
  std::int32_t Values2[3] = {};
  char16_t* Text4 = nullptr;
  char16_t* Text5 = nullptr;
  std::int32_t Value3 = 0;
  std::int32_t Values4[5] = {};
  std::int32_t Reserved = 0;  // the library's own; never handed to clients
  char16_t* Text6 = nullptr;
  std::int32_t Values5[6] = {};
  TagAddressKey Tags[3];
  std::int32_t Values6[8] = {};
  std::int32_t Values7[3] = {};
};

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
