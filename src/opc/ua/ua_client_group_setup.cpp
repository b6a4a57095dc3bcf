// The start and stop of one OPC UA group: its record, its connections, its tag-change events,
// and its registration with the connections.
#include <array>
#include <vector>

#include "core/zorvik_app.h"
#include "opc/ua/ua_client_task.h"
#include "platform/corelib/corelib.h"
#include "platform/expr/expression_engine.h"
#include "util/wide_text.h"

namespace zorvik::opcua {
namespace {

constexpr int kExpressionBufferBytes = 8192;
constexpr int kGroupMessagePriority = 999;
constexpr int kWriteRecordPriority = 2;

// Packs the group into the high bits and the row into the low 16, so a row must stay below 65536
// to keep clear of the group. Group 1, row 1 gives 65537; group 1 with row -1 gives 65536, the
// same as its row 0, so the message id has to tell a group message from an item message.
std::intptr_t GroupParam(int g, int row) { return static_cast<std::intptr_t>((g << 16) | (row < 0 ? 0 : row)); }

}  // namespace

void COpcUaClientTask::InitSheet(int g) {
  ReportExpressionMistakes(g);
  UaGroup* group = nullptr;
  {
    // The lock covers the map change alone. The record lives on the heap, so the raw pointer stays
    // good afterwards until this entry is replaced or erased.
    const auto lock = LockWithoutCallbacks();
    std::unique_ptr<UaGroup>& stored = m_mapGroups[g];
    stored = std::make_unique<UaGroup>();
    group = stored.get();
  }
  const std::u16string field = GetGroupText(g, kUaConnectionField);
  const std::size_t slash = field.find(u'/');
  // A slash after at least one character marks a redundancy group: "x/Pair" looks up "Pair" and
  // takes the connection active in it. With no slash, or one in first place, the whole text is the
  // connection name.
  if (slash != std::u16string::npos && slash > 0) {
    const std::u16string name = field.substr(slash + 1);
    UaRedundancyGroup* redundancy = FindRedundancyGroup(name);
    if (redundancy == nullptr) {
      Trace(0, 0, FormatWide(u"Group %d: the redundancy group '%s' of its connection '%s' is not defined; the group "
                             u"is not set up",
                             g + 1, name, field));
      return;
    }
    group->m_pRedundancyGroup = redundancy;
    AddRedundancyMember(name, g);
    group->m_strConnection = redundancy->ActiveConnectionName();
  } else {
    group->m_strConnection = field;
  }

  const UaConnectionSet* connections = GetConnectionForGroup(g);
  if (connections == nullptr) return;
  LoadGroupSettings(g);
  // Needs the group record made above, because the write records are kept in it. The events are
  // armed before AddGroup, so they stay armed when that call fails, until ExitSheet disarms them.
  ArmGroupEvents(g, true);

  const int itemCount = GetItemCount(g);
  std::int32_t findByNode = 0;
  std::int32_t readAfterConnect = 0;
  if (IsWorksheetGroup(g)) {
    if (const auto* flag = static_cast<const std::int32_t*>(GetHeaderCell(g, kUaFindByNodeField))) findByNode = *flag;
    if (const auto* flag = static_cast<const std::int32_t*>(GetHeaderCell(g, kUaReadAfterConnectField)))
      readAfterConnect = *flag != 0 ? 1 : 0;
  } else if (const UaVirtualGroup* virtualGroup = CommUrlGroup(g)) {
    // Items addressed by name are not found by node; GetGroupText picks the address column by the
    // same flag.
    findByNode = virtualGroup->m_bAddressIsName == 0 ? 1 : 0;
  }
  // Copied into a string of its own because EvaluateGroupText returns a buffer that its next call
  // overwrites.
  const std::u16string notifier = EvaluateGroupText(g, kUaNotifierField);
  if (!connections->AddGroup(g, itemCount, findByNode, notifier.c_str(), readAfterConnect, kGroupQueueSize)) {
    SetGroupItemsQuality(g, 0);
    return;
  }
  AddGroupItems(g);
  // Fetched and checked again after the items are added, rather than relying on the earlier
  // pointer.
  connections = GetConnectionForGroup(g);
  if (connections == nullptr) return;
  connections->SetSubscription(g, group->m_bSubscribe == 1 ? 1 : 0, group->m_nPublishRate, group->m_nSamplingRate,
                               group->m_nSubscriptionParam);
  // The disable value is turned round here: m_nDisabled 0 enables the group with 1, anything else
  // passes 0. A failure marks the items with quality 0.
  if (!connections->EnableGroup(g, group->m_nDisabled == 0 ? 1 : 0)) SetGroupItemsQuality(g, 0);
}

void COpcUaClientTask::ExitSheet(int g) {
  if (Group(g) == nullptr) return;
  const UaConnectionSet* connections = GetConnectionForGroup(g);
  if (connections == nullptr) return;
  // Disarming comes while the record is still in the map: ArmGroupEvents looks it up again to
  // rebuild the write-record messages and then clear them.
  ArmGroupEvents(g, false);
  connections->RemoveGroup(g);
  RemoveRedundancyMember(g);
  // Declared outside the locked block, so the record is destroyed after the lock is released.
  std::unique_ptr<UaGroup> removed;
  {
    const auto lock = LockWithoutCallbacks();
    const auto found = m_mapGroups.find(g);
    removed = std::move(found->second);
    m_mapGroups.erase(found);
  }
}

// Arming and disarming walk the same list, so a field added here is covered both ways. Expression
// and text fields can name several tags; trigger fields hold one tag, with row -1 standing for the
// header.
void COpcUaClientTask::ArmGroupEvents(int g, bool arm) {
  ArmExpressionEvents(UM_UA_DISABLE_CHANGED, arm, g, kUaDisableField);
  ArmExpressionEvents(UM_UA_SUBSCRIPTION_CHANGED, arm, g, kUaSubscribeField);
  ArmExpressionEvents(UM_UA_SUBSCRIPTION_CHANGED, arm, g, kUaPublishRateField);
  ArmExpressionEvents(UM_UA_WRITE_ENABLE_CHANGED, arm, g, kUaWriteEnableField);
  ArmTagEvent(UM_UA_READ, arm, g, kUaReadTriggerField, -1);
  ArmTagEvent(UM_UA_READ_DEVICE, arm, g, kUaReadDeviceTriggerField, -1);
  ArmTagEvent(UM_UA_WRITE, arm, g, kUaWriteTriggerField, -1);
  ArmTagEvent(UM_UA_WRITE_DEVICE, arm, g, kUaWriteDeviceTriggerField, -1);
  ArmTagEvent(UM_UA_VALUE_PARAMETER_CHANGED, arm, g, kUaMaxReadGroupField, -1);
  ArmTagEvent(UM_UA_VALUE_PARAMETER_CHANGED, arm, g, kUaMaxWriteGroupField, -1);
  ArmTextEvents(arm, g);
  ArmTagEvent(UM_UA_RELOAD_BY_TAG, arm, g, kUaReloadTriggerField, -1);

  UaGroup* group = Group(g);
  if (group == nullptr) return;
  const int items = GetItemCount(g);
  const bool records = m_bDriverAndOPC != 0;
  // The armed records stay in place while armed: the vector is sized once per arming.
  if (records && arm && items > 0 && group->m_writeRecords.empty())
    group->m_writeRecords.resize(static_cast<std::size_t>(items));
  // In DriverAndOPC mode each item message carries the address of its own record; otherwise it
  // carries only group and row.
  const std::uint32_t id = records ? UM_UA_WRITE_RECORD : UM_UA_WRITE_ITEM;
  for (int row = 0; row < items; ++row) ArmTagEvent(id, arm, g, kUaTagColumn, row);
  // Cleared after the loop, since disarming a row builds its message from the record, and
  // MakeWriteRecordMessage refuses a row beyond the vector.
  if (records && !arm) group->m_writeRecords.clear();
}

void COpcUaClientTask::ArmTagEvent(std::uint32_t id, bool arm, int g, int field, int row) {
  const TagAddressKey* tag = GetGroupTagRef(g, field, row);
  if (tag == nullptr) return;
  TaskMessage message;
  // Without a record for the row nothing is armed or disarmed.
  if (id == UM_UA_WRITE_RECORD) {
    if (!MakeWriteRecordMessage(message, g, row)) return;
  } else {
    CVMakeMessage(message, GetTaskId(), id, 0, GroupParam(g, row), kGroupMessagePriority, MainWindow());
  }
  CVPrepareEvent(arm ? 1 : 0, *tag, message, 1);
}

bool COpcUaClientTask::MakeWriteRecordMessage(TaskMessage& message, int g, int row) {
  UaGroup* group = Group(g);
  if (group == nullptr || row < 0 || static_cast<std::size_t>(row) >= group->m_writeRecords.size()) return false;
  UaWriteRecord& record = group->m_writeRecords[static_cast<std::size_t>(row)];
  record.value.type = kNoValue;
  record.identity = static_cast<std::uint32_t>(GroupParam(g, row));
  // The message holds the address of a vector element, so m_writeRecords must not be resized or
  // cleared while its events are armed.
  CVMakeMessage(message, GetTaskId(), UM_UA_WRITE_RECORD, 0, reinterpret_cast<std::intptr_t>(&record),
                kWriteRecordPriority, MainWindow());
  return true;
}

void COpcUaClientTask::ArmExpressionEvents(std::uint32_t id, bool arm, int g, int field) {
  const std::u16string text = GetGroupText(g, field);
  std::vector<std::uint8_t> code(kExpressionBufferBytes);
  // One that does not compile lists no tags; ReportExpressionMistakes said so.
  std::u16string why;
  MTCompileUnlogged(text.c_str(), code.data(), kExpressionBufferBytes, why);
  // The tags come from the compiled code, not from a stored list, so disarming finds the same tags
  // only if the field's text is unchanged since arming.
  ArmListedTags(id, arm, g, [&](TagAddressKey* tags, int* count) {
    return MTListVars(code.data(), tags, kMaxEventTags, count);
  });
}

void COpcUaClientTask::ArmTextEvents(bool arm, int g) {
  const std::u16string text = GetGroupText(g, kUaNotifierField);
  // A notifier whose fields do not compile lists no tags; ReportExpressionMistakes said so.
  ArmListedTags(UM_UA_RELOAD, arm, g, [&](TagAddressKey* tags, int* count) {
    std::u16string why;
    return CVGetVarsInStringUnlogged(text.c_str(), tags, kMaxEventTags, count, why);
  });
}

// The callable fills the tag array and the count, and returns 0 when there is nothing to arm. One
// message without a row serves all listed tags, and the count is capped at the array size. The
// body stands in this source file, so only code here can instantiate it.
template <typename List>
void COpcUaClientTask::ArmListedTags(std::uint32_t id, bool arm, int g, List&& list) {
  std::array<TagAddressKey, kMaxEventTags> tags{};
  int count = 0;
  if (list(tags.data(), &count) == 0) return;
  TaskMessage message;
  CVMakeMessage(message, GetTaskId(), id, 0, GroupParam(g, -1), kGroupMessagePriority, MainWindow());
  for (int i = 0; i < std::min(count, kMaxEventTags); ++i)
    CVPrepareEvent(arm ? 1 : 0, tags[static_cast<std::size_t>(i)], message, 1);
}

}  // namespace zorvik::opcua
