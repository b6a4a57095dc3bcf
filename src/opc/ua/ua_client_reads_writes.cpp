// The OPC UA client task's reads and writes: the values a write sends (from the item tags, or
// from the value a write message captured), single bits of a server value, the read and write
// requests of a group, the items of a group on its connections, and the write confirmations.
#include <cwctype>
#include <vector>

#include "core/resource_strings.h"
#include "opc/ua/ua_client_task.h"
#include "platform/corelib/corelib.h"
#include "platform/corelib/corelib_remote.h"
#include "platform/expr/expression_engine.h"
#include "util/file_time.h"
#include "util/wide_text.h"

namespace zorvik::opcua {
namespace {

// Values travel from tags, or from captured write records, through scaling into one request to the
// current connection of a group. A single bit has no write of its own: it is set in the row's
// cached server value, and the whole integer goes out. AddGroupItems sizes the per-row caches
// under m_valuesLock, so it has to run before bit writes can work, and a data change has to arrive
// after it. Both write paths then arm a confirmation that waits for the server's answering data
// change.
constexpr std::uint32_t kEmptyItemText = 117;
constexpr std::uint32_t kInvalidItemIndexText = 693;
constexpr std::uint32_t kNoCachedBitValueText = 708;
constexpr std::uint32_t kPerformingWriteText = 730;
constexpr std::uint32_t kPerformingReadText = 732;
constexpr std::uint32_t kInvalidReadGroupText = 734;

constexpr int kTagTextChars = 1025;
constexpr std::int32_t kWriteModeQueued = 1;

// The values of one request, cleared however the request ends.
struct DataValues {
  explicit DataValues(std::size_t count) : values(count) {}
  ~DataValues() {
    for (UaDataValue& value : values) VariantClear(&value.value);
  }
  // A copy would hold the same BSTR pointers, and both destructors would then free them.
  DataValues(const DataValues&) = delete;
  DataValues& operator=(const DataValues&) = delete;
  std::vector<UaDataValue> values;
};

void SetBool(VARIANT& value, bool on) {
  value.vt = VT_BOOL;
  value.boolVal = on ? kVariantTrue : kVariantFalse;
}

void SetInt(VARIANT& value, std::int32_t number) {
  value.vt = VT_I4;
  value.lVal = number;
}

void SetReal(VARIANT& value, double number) {
  value.vt = VT_R8;
  value.dblVal = number;
}

// The string allocated here belongs to the variant, so the value has to go through VariantClear
// later. None of these setters clears what was there before; the callers do that first.
void SetText(VARIANT& value, std::u16string_view text) {
  value.vt = VT_BSTR;
  value.bstrVal = SysAllocString(text);
}

// Now in UTC, whole seconds.
FileTime WholeSecondsNow() {
  SystemTime now = GetSystemTime();
  now.wMilliseconds = 0;
  FileTime stamp;
  SystemTimeToFileTime(now, stamp);
  return stamp;
}

}  // namespace

// An entry from 0 up is a bit number, and -1 stands for a whole item. The lock is let go before
// returning; SetBitInLastValue takes it afresh.
bool COpcUaClientTask::IsBitItem(const UaGroup& group, int row) const {
  const std::lock_guard lock(group.m_valuesLock);
  return row >= 0 && static_cast<std::size_t>(row) < group.m_itemBits.size() &&
         group.m_itemBits[static_cast<std::size_t>(row)] >= 0;
}

// Builds the integer to send for a bit item and keeps it as the new cached value, both under one
// hold of the lock. With nothing cached it returns false and leaves out untouched, since the
// item's other bits would be unknown.
bool COpcUaClientTask::SetBitInLastValue(int g, int row, bool bit, VARIANT& out) {
  UaGroup* group = Group(g);
  if (group == nullptr || row < 0) return false;
  const std::lock_guard lock(group->m_valuesLock);
  const auto index = static_cast<std::size_t>(row);
  if (index >= group->m_lastValues.size() || group->m_lastValues[index].value.vt == VT_EMPTY) {
    Trace(1, 0, FormatWide(LoadResourceString(kNoCachedBitValueText), g, row));
    return false;
  }
  VARIANT number;
  VariantInit(&number);
  const HRESULT converted = VariantChangeType(&number, &group->m_lastValues[index].value, 0, VT_I4);
  if (!Succeeded(converted)) {
    Trace(1, 0, FormatWide(u"Group %d, line %d: the value of the bit's item is no integer (Error Code: 0x%X)", g + 1,
                           row + 1, static_cast<std::uint32_t>(converted)));
    return false;
  }
  const std::int32_t n = index < group->m_itemBits.size() ? group->m_itemBits[index] : -1;
  // Bit 3 gives mask 8: setting it in 1 yields 9, clearing it in 9 yields 1. A number outside 0 to
  // 31 gives mask 0, which leaves the value unchanged and avoids an undefined shift.
  const std::uint32_t mask = n >= 0 && n < 32 ? 1u << n : 0u;
  const auto value = static_cast<std::uint32_t>(number.lVal);
  number.lVal = static_cast<std::int32_t>(bit ? value | mask : value & ~mask);
  // A further write of the item before the next data change starts from this value.
  UaDataValue& last = group->m_lastValues[index];
  VariantClear(&last.value);
  last.value = number;
  VariantInit(&out);
  out = number;
  return true;
}

// Reads the tag as it stands at the call, so several queued writes of one tag can all send its
// newest value. On false, for a missing tag, an unknown group or a bit item with nothing cached,
// out holds an empty variant.
bool COpcUaClientTask::TagToDataValue(int g, int row, UaDataValue& out) {
  VariantClear(&out.value);
  const TagAddressKey* tag = GetGroupTagRef(g, kUaTagColumn, row);
  const UaGroup* group = Group(g);
  if (tag == nullptr || group == nullptr) return false;
  if (IsBitItem(*group, row)) {
    if (!SetBitInLastValue(g, row, CVReadBool(*tag) != 0, out.value)) return false;
  } else {
    switch (CVTypeVar(*tag)) {
      case 0:
        SetBool(out.value, CVReadBool(*tag) != 0);
        break;
      case 1:
        SetInt(out.value, CVReadInt(*tag));
        break;
      case 2: {
        double number = 0;
        CVReadDouble(*tag, number);
        SetReal(out.value, number);
        break;
      }
      case 3: {
        std::vector<char16_t> text(kTagTextChars, u'\0');
        CVReadString(*tag, text.data(), kTagTextChars);
        SetText(out.value, text.data());
        break;
      }
      default:
        break;
    }
  }
  // Scaling works on the typed value, and true picks the direction towards the server. The tests
  // send 3.5 from a row with 2 and 1 as 5, which fits (3.5 - 1) * 2.
  ApplyItemScaling(&out.value, g, row, true);
  out.timeStamp = CVGetTimeStamp(*tag);
  out.quality = CVGetQuality(*tag);
  return true;
}

// Counterpart of TagToDataValue for a captured value. It does not look at the tag, so each queued
// change can send its own value; the quality is set to good and the stamp is the current time.
bool COpcUaClientTask::WriteRecordToDataValue(int g, int row, const MathValue& record, UaDataValue& out) {
  VariantClear(&out.value);
  const UaGroup* group = Group(g);
  if (group == nullptr) return false;
  if (IsBitItem(*group, row)) {
    if (!SetBitInLastValue(g, row, MTGetInteger(record) != 0, out.value)) return false;
  } else {
    switch (record.type) {
      case 0:
        SetBool(out.value, record.value.integer != 0);
        break;
      case 1:
        SetInt(out.value, record.value.integer);
        break;
      case 2:
        SetReal(out.value, record.value.real);
        break;
      case 3:
        SetText(out.value, record.value.text);
        break;
      default:
        break;
    }
  }
  // Mended: the stamp is UTC, as a UaDataValue's is, not the local time in its place.
  out.timeStamp = WholeSecondsNow();
  ApplyItemScaling(&out.value, g, row, true);
  out.quality = kQualityGood;
  return true;
}

void COpcUaClientTask::PerformReadGroup(int g, std::int32_t mode) {
  Guarded(u"PerformReadGroup", [&] {
    const UaGroup* group = Group(g);
    if (group == nullptr) {
      Trace(2, 0, FormatWide(LoadResourceString(kInvalidReadGroupText), g + 1));
      return;
    }
    const UaConnectionSet* connections = GetConnectionForGroup(g);
    if (connections == nullptr) return;
    Trace(2, 2, FormatWide(LoadResourceString(kPerformingReadText), g + 1));
    if (connections->current != nullptr)
      connections->current->ReadGroup(g, group->m_nMaxReadGroup, group->m_nReadMaxAge, mode);
  });
}

// Sends the group's rows in one request, whatever the write queue holds. Row r sits at index r of
// both lists, which are passed to WriteItems side by side.
void COpcUaClientTask::PerformWriteGroup(int g, std::int32_t mode) {
  const int count = GetItemCount(g);
  const UaGroup* group = Group(g);
  if (group == nullptr) {
    Trace(3, 0, FormatWide(u"Invalid write group: %d", g + 1));
    return;
  }
  const UaConnectionSet* connections = GetConnectionForGroup(g);
  if (connections == nullptr) return;
  UaConnection* const current = connections->current;
  Trace(3, 2, FormatWide(LoadResourceString(kPerformingWriteText), g + 1));
  std::vector<std::int32_t> rows(static_cast<std::size_t>(count));
  DataValues values(static_cast<std::size_t>(count));
  for (int row = 0; row < count; ++row) {
    TagToDataValue(g, row, values.values[static_cast<std::size_t>(row)]);
    rows[static_cast<std::size_t>(row)] = row;
  }
  ArmWriteConfirmation(g, rows.data(), count);
  if (current != nullptr) current->WriteItems(g, group->m_nMaxWriteGroup, rows.data(), values.values.data(), count, mode);
}

void COpcUaClientTask::PerformWriteItems() {
  Guarded(u"PerformWriteItems", [this] {
    for (const auto& [g, group] : m_mapGroups) {
      // A group passed over here keeps its queue as it is.
      if (group->m_nDisabled != 0 || group->m_bWriteEnabled == 0 || group->m_writeQueue.empty()) continue;
      const UaConnectionSet* connections = GetConnectionForGroup(g);
      if (connections == nullptr) continue;
      UaConnection* const current = connections->current;
      const int count = GetItemCount(g);
      std::vector<std::int32_t> rows;
      rows.reserve(group->m_writeQueue.size());
      DataValues values(group->m_writeQueue.size());
      while (!group->m_writeQueue.empty()) {
        const TaskMessage message = group->m_writeQueue.front();
        group->m_writeQueue.pop_front();
        // The next free slot, not the message's position: a rejected row adds nothing to rows, so
        // its slot is used again and both lists stay in step. Messages for rows 0, 0, 7 and 1 in a
        // group of two rows fill slots 0, 1 and 2, and three values are sent.
        UaDataValue& value = values.values[rows.size()];
        // The low 16 bits carry the row, so it cannot be negative and only the upper bound needs a
        // check.
        int row = static_cast<int>(static_cast<std::uint32_t>(message.lParam) & 0xFFFF);
        if (const UaWriteRecord* record = WriteStateOf(message.messageId, message.lParam)) {
          // Value and row are taken out first, because the record is not to be used once
          // FreeWriteRecord has run. It is freed for a rejected row too.
          const MathValue captured = record->value;
          row = static_cast<int>(record->identity & 0xFFFF);
          FreeWriteRecord(message);
          // Mended: a record's row is checked as a message's is.
          if (row >= count) {
            Trace(3, 0, FormatWide(LoadResourceString(kInvalidItemIndexText), g + 1, row + 1));
            continue;
          }
          WriteRecordToDataValue(g, row, captured, value);
        } else {
          if (row >= count) {
            Trace(3, 0, FormatWide(LoadResourceString(kInvalidItemIndexText), g + 1, row + 1));
            continue;
          }
          TagToDataValue(g, row, value);
        }
        rows.push_back(row);
      }
      const auto sent = static_cast<std::int32_t>(rows.size());
      if (current != nullptr)
        current->WriteItems(g, group->m_nMaxWriteGroup, rows.data(), values.values.data(), sent, kWriteModeQueued);
      ArmWriteConfirmation(g, rows.data(), sent);
    }
  });
}

// Has the rows watched for a data change, with the publish rate as part of the waiting time. The
// group must be subscribed as well as have the confirmation field on, because the confirmation
// comes as a data change.
void COpcUaClientTask::ArmWriteConfirmation(int g, const std::int32_t* rows, std::int32_t count) {
  if (!IsWorksheetGroup(g) || count <= 0) return;
  const auto* watch = static_cast<const std::int32_t*>(GetHeaderCell(g, kUaWriteConfirmationField));
  if (watch == nullptr || *watch == 0 || EvaluateGroupInteger(g, kUaSubscribeField) == 0) return;
  m_timedRequests.Add(g, rows, count, EvaluateGroupInteger(g, kUaPublishRateField));
}

// Builds the per-row lists anew and registers the rows with the group's connections. The lists
// keep an entry even for a skipped row, so the row number serves as the index throughout.
void COpcUaClientTask::AddGroupItems(int g) {
  UaGroup* group = Group(g);
  const UaConnectionSet* connections = GetConnectionForGroup(g);
  if (group == nullptr || connections == nullptr) return;
  const int count = GetItemCount(g);
  const bool worksheet = IsWorksheetGroup(g);
  const auto* addressing = worksheet ? static_cast<const std::int32_t*>(GetHeaderCell(g, kUaBitAddressingField)) : nullptr;
  const bool bitAddressing = addressing != nullptr && *addressing != 0;
  {
    const std::lock_guard lock(group->m_valuesLock);
    for (UaDataValue& value : group->m_lastValues) VariantClear(&value.value);
    group->m_lastValues.assign(static_cast<std::size_t>(count), UaDataValue());
    group->m_itemBits.assign(static_cast<std::size_t>(count), -1);
  }
  for (int row = 0; row < count; ++row) {
    const auto* screen = worksheet ? static_cast<const std::int32_t*>(GetBodyCell(g, row, kUaScreenOnlyColumn)) : nullptr;
    const bool screenOnly = screen != nullptr && *screen == 1;
    std::u16string node = EvaluateGroupText(g, kUaNodeColumn, row);
    const std::u16string name = EvaluateGroupText(g, kUaNameColumn, row);
    if (node.empty() && name.empty()) {
      Trace(1, 0, FormatWide(LoadResourceString(kEmptyItemText), g + 1, row + 1));
      continue;
    }
    // The last dot decides, as the node text may hold others. With bit addressing on, Word.3 is
    // registered as Word with bit 3, while "Word." and Word.b are registered unchanged as whole
    // items.
    const std::size_t dot = node.rfind(u'.');
    if (bitAddressing && dot != std::u16string::npos && dot + 1 < node.size() && node[dot + 1] >= u'0' &&
        node[dot + 1] <= u'9') {
      const std::lock_guard lock(group->m_valuesLock);
      group->m_itemBits[static_cast<std::size_t>(row)] = WideAtol(node.substr(dot + 1));
      node.resize(dot);
    }
    connections->AddItem(g, row, node.c_str(), name.c_str(), screenOnly ? 0 : 1);
    if (screenOnly && GetGroupTagRef(g, kUaTagColumn, row) != nullptr) group->m_screenItems.push_back(row);
  }
}

// The settings are loaded before they are handed on, so the subscription gets the current values.
// A redundancy switch also comes through here, for each member group.
void COpcUaClientTask::ReapplyGroupSettings(int g) {
  const UaConnectionSet* connections = GetConnectionForGroup(g);
  UaGroup* group = Group(g);
  if (connections == nullptr || group == nullptr) {
    Trace(1, 0, u"Invalid CV_SUBSCRIPTION_CONFIG_CHANGED message received");
    return;
  }
  LoadGroupSettings(g);
  connections->SetSubscription(g, group->m_bSubscribe, group->m_nPublishRate, group->m_nSamplingRate,
                               group->m_nSubscriptionParam);
}

}  // namespace zorvik::opcua
