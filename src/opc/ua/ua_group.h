// The OPC UA client task's records of its groups: one UaGroup per group index while the
// group stands, and one UaVirtualGroup per group made from tags' communication URLs.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/sheet_cell.h"
#include "opc/ua/ua_connection.h"
#include "platform/corelib/corelib_queues.h"
#include "platform/corelib/corelib_tags.h"
#include "platform/corelib/math_value.h"

namespace zorvik::opcua {

struct UaRedundancyGroup;

// The record of message 1434 (DriverAndOPC): identity = item row | group index << 16.
using UaWriteRecord = WriteStateRecord;
inline std::int32_t GroupOfWriteRecord(const UaWriteRecord& record) {
  return static_cast<std::int32_t>(record.identity >> 16);
}

// Values that reach no tag as sent, traced once per item.
enum UaValueFault : std::uint8_t { kFaultMatrix = 1, kFaultIntegerRange = 2 };

struct UaGroup {
  UaGroup() = default;
  // Frees the records of the write messages still queued and the last values.
  ~UaGroup();
  UaGroup(const UaGroup&) = delete;
  UaGroup& operator=(const UaGroup&) = delete;

  std::vector<std::int32_t> m_screenItems;
  // Bounded by the task: the oldest message goes when a new one finds it full.
  std::deque<TaskMessage> m_writeQueue;
  std::vector<UaWriteRecord> m_writeRecords;
  std::vector<std::int32_t> m_itemBits;  // under m_valuesLock
  std::int32_t m_bWriteEnabled = 0;
  std::int32_t m_nDisabled = 0;  // written under the task's lock: callbacks read it
  std::int32_t m_bSubscribe = 0;
  std::int32_t m_nPublishRate = 1000;
  // Nothing in a worksheet or URL feeds these two: the sampling rate follows the default of
  // a negative value, and the further subscription value is 0.
  std::int32_t m_nSamplingRate = 500;
  std::int32_t m_nSubscriptionParam = 0;
  std::int32_t m_nMaxWriteGroup = 64;
  std::int32_t m_nMaxReadGroup = 64;
  std::int32_t m_nReadMaxAge = 500;
  std::u16string m_strConnection;
  UaRedundancyGroup* m_pRedundancyGroup = nullptr;
  // The last good value of each item, read and stored by the library's threads and the task
  // thread: each entry is read, compared or stored under m_valuesLock.
  std::vector<UaDataValue> m_lastValues;
  // Per item, the value faults already traced (bits of UaValueFault), under m_valuesLock.
  std::vector<std::uint8_t> m_toldFaults;
  mutable std::mutex m_valuesLock;

  // Write messages dropped from a full queue since it was last below its bound, and whether
  // that burst was told.
  std::uint32_t m_droppedWrites = 0;
  bool m_dropBurstTold = false;
};

// Frees the record a taken message 1434 carries (no-op for other messages).
void FreeWriteRecord(const TaskMessage& message);

// A group made from tags' communication URLs answers the accessors as a worksheet would: never
// disabled, write-enabled, subscribed, without triggers, counters or status tags.
struct UaVirtualGroup {
  UaVirtualGroup();

  // "." + the tag-integration prefix of the group's tags.
  std::u16string m_strConnection;
  std::int32_t m_nPublishRate = 0;
  std::vector<TagAddressKey> m_itemTags;
  std::vector<std::u16string> m_itemAddresses;
  // (Div, Add) of each item.
  std::vector<std::pair<double, double>> m_itemScales;
  // The address is served as the item's name text, else as its node text.
  std::uint8_t m_bAddressIsName = 0;
  // What the value fields hold: max read group (8) 64, read max age (14) 500, max write
  // group (16) 64.
  CSheetCellValue m_maxReadGroup;
  CSheetCellValue m_readMaxAge;
  CSheetCellValue m_maxWriteGroup;
};

}  // namespace zorvik::opcua
