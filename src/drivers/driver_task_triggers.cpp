// What the driver task arms on tags so that the core library tells it of changes: the read
// and write triggers and the line writes of its worksheets, the triggers and line writes of
// the main sheet's blocks, the soft-PLC tags, the modem and network tags and the tags of the
// station texts; and the worksheet records built alongside.
#include <algorithm>
#include <mutex>

#include "core/resource_strings.h"
#include "drivers/driver_task.h"
#include "drivers/drv_work_items.h"
#include "platform/corelib/corelib.h"
#include "platform/expr/expression_engine.h"

namespace zorvik {
namespace {

constexpr int kMaxTagsInText = 64;
constexpr int kSoftPlcNameChars = 1024;

// Folds both kinds of empty cell, a null pointer and tag number 0, into null, so callers need one
// test. The result points into the cell and lives no longer than it.
const TagAddressKey* TagCell(const void* cell) {
  const auto* tag = static_cast<const TagAddressKey*>(cell);
  return tag != nullptr && tag->tag != 0 ? tag : nullptr;
}

// The distinct tags that the fields of a text read, at most 64.
std::vector<TagAddressKey> TagsInText(std::u16string_view text) {
  std::vector<TagAddressKey> keys(kMaxTagsInText);
  int count = 0;
  // A view need not end in a null character, which the C interface below relies on.
  const std::u16string terminated(text);
  if (CVGetVarsInString(terminated.c_str(), keys.data(), kMaxTagsInText, &count) == 0) count = 0;
  // Trims the buffer to what was filled. The clamp keeps a count beyond the buffer, say 70, at 64
  // and a negative one at 0.
  keys.resize(static_cast<std::size_t>(std::clamp(count, 0, kMaxTagsInText)));
  return keys;
}

// Replaces just the member bits and keeps the others. Member 0 means the tag as it stands, so a
// member already chosen in the tag survives.
TagAddressKey WithMember(TagAddressKey tag, std::uint16_t member) {
  if (member != 0) tag.member = static_cast<std::uint16_t>((tag.member & ~kMemberMask) | (member & kMemberMask));
  return tag;
}

}  // namespace

// Arms or disarms one message on a tag. Callers pass the same arguments in both directions, so the
// two calls build the same record.
void CDriverTask::PrepareEvent(bool arm, const TagAddressKey& tag, std::uint32_t id, std::uint16_t wParam,
                               std::intptr_t lParam, int priority) {
  TaskMessage record;
  CVMakeMessageEx(record, m_taskId, id, wParam, lParam, priority, static_cast<std::intptr_t>(m_taskWindowHandle), 0);
  // The task's own writes into a line's tag (the values it read) would come back only to be
  // discarded by the dispatcher, and would crowd every pending-write test on the way: they
  // are not posted. Triggers still hear the task's writes (a read-completed tag may trigger).
  const bool lineWrite = id == UM_DRV_WRITE_ITEM || id == UM_DRV_WRITE_MAIN_ITEM || id == UM_DRV_WRITE_STATE;
  CVPrepareEvent(arm ? 1 : 0, tag, record, lineWrite ? kEventSkipOwnWrites : 0);
}

// Sends the task a message in the same form as an armed event, but at once and without any tag
// changing.
void CDriverTask::PostOwnMessage(std::uint32_t id, std::uint16_t wParam, std::intptr_t lParam, int priority) {
  TaskMessage record;
  CVMakeMessageEx(record, m_taskId, id, wParam, lParam, priority, static_cast<std::intptr_t>(m_taskWindowHandle), 0);
  CVGenerateMessage(record, -1);
}

// The members to arm, as a half-open range. A class tag that names no member is armed member by
// member: with 4 members the range is 1 to 5, so 1, 2, 3 and 4. Other tags give 0 to 1, the single
// pass with member 0 that WithMember leaves unchanged. A class without members gives an empty
// range and arms nothing.
CDriverTask::MemberRange CDriverTask::ArmedMembers(const TagAddressKey& tag) const {
  int type = -1;
  if (DBGetTagType(tag.tag, type) != 0 && type > static_cast<int>(TagType::String) && (tag.member & kMemberMask) == 0) {
    // The upper bound leaves room for the + 1 below, which must still fit in 16 bits.
    const int count = std::clamp(DBClassGetMemberCount(type - 3), 0, 0xFFFE);
    return MemberRange(1, static_cast<std::uint16_t>(count + 1));
  }
  return MemberRange(0, 1);
}

// Builds the records that work items read, then arms the sheet's events. The records hold pointers
// into the sheet's cells, so the cells must stay in place until ExitSheet. A sheet that is already
// armed has to go through ExitSheet first, because the write states are replaced here.
void CDriverTask::InitSheet(int sheetIndex) {
  if (sheetIndex < 0) return;
  const auto n = static_cast<std::size_t>(sheetIndex);
  // The lists only grow, and a skipped sheet gets an empty entry, so the index stays the sheet's
  // number in each of them. Growing does not move the write states, which are allocated one by
  // one.
  if (n >= m_sheetRecords.size()) m_sheetRecords.resize(n + 1);
  if (n >= m_sheetItems.size()) m_sheetItems.resize(n + 1);
  if (m_settings.driverAndOpc && n >= m_sheetWriteStates.size()) m_sheetWriteStates.resize(n + 1);
  DriverSheetRecord& record = m_sheetRecords[n];
  // Header cells are numbered from 1, so fields[0] holds cell 1.
  for (std::size_t field = 0; field < record.fields.size(); ++field)
    record.fields[field] = GetHeaderCell(sheetIndex, static_cast<int>(field) + 1);
  record.rangeScaling = DriverCellValue<std::int32_t>(GetHeaderCell(sheetIndex, kDriverScalingField)) != 0 ? 1 : 0;
  record.rawLow = DriverCellValue<double>(GetHeaderCell(sheetIndex, kDriverRawLowField));
  record.rawHigh = DriverCellValue<double>(GetHeaderCell(sheetIndex, kDriverRawHighField));
  const auto lines = static_cast<std::size_t>(std::max(GetSheetRowCount(sheetIndex), 0));
  if (m_settings.driverAndOpc) {
    auto& states = m_sheetWriteStates[n];
    states.clear();
    // Allocated singly because armed messages carry the address of a state, which must not change
    // when a list grows.
    for (std::size_t k = 0; k < lines; ++k) states.push_back(std::make_unique<WriteStateRecord>());
  }
  std::vector<DriverSheetItem>& items = m_sheetItems[n];
  // One item for each row, including rows without a tag, so that an item's index equals the line
  // number in its messages.
  items.assign(lines, DriverSheetItem{});
  for (std::size_t row = 0; row < items.size(); ++row) {
    const int k = static_cast<int>(row);
    items[row].tag = static_cast<const TagAddressKey*>(GetBodyCell(sheetIndex, k, 0));
    items[row].address = GetBodyCell(sheetIndex, k, 1);
    items[row].scale1 = DriverCellValue<double>(GetBodyCell(sheetIndex, k, 2));
    items[row].scale2 = DriverCellValue<double>(GetBodyCell(sheetIndex, k, 3));
  }
  // Comes last: a tag may change as soon as it is armed, and arming a line looks up the write
  // state made above.
  ArmSheetEvents(true, sheetIndex);
  if (m_info.requiresGroupInitialization && lines > 0)
    PostOwnMessage(UM_DRV_INIT_GROUPS, static_cast<std::uint16_t>(sheetIndex), 0, kRequestPriority);
}

// Undoes InitSheet in reverse. Disarming has to come first, as it needs the write states: without
// its state, a line's event would be skipped and stay armed.
void CDriverTask::ExitSheet(int sheetIndex) {
  if (sheetIndex < 0 || static_cast<std::size_t>(sheetIndex) >= m_sheetItems.size()) return;
  const auto n = static_cast<std::size_t>(sheetIndex);
  ArmSheetEvents(false, sheetIndex);
  m_sheetItems[n].clear();
  // Freed only now that nothing armed points at them.
  if (n < m_sheetWriteStates.size()) m_sheetWriteStates[n].clear();
}

// Arming and disarming take the same walk over the sheet, so the cells must not change in between,
// or an event would be left behind.
void CDriverTask::ArmSheetEvents(bool arm, int sheet) {
  const int priority = DriverCellValue<std::int32_t>(GetHeaderCell(sheet, kDriverPriorityField)) != 0 ? kUrgentPriority
                                                                                         : kRequestPriority;
  const auto wParam = static_cast<std::uint16_t>(sheet);
  if (const TagAddressKey* trigger = TagCell(GetHeaderCell(sheet, kDriverReadTriggerField)))
    PrepareEvent(arm, *trigger, UM_DRV_READ_SHEET, wParam, 0, priority);
  if (const TagAddressKey* trigger = TagCell(GetHeaderCell(sheet, kDriverWriteTriggerField)))
    PrepareEvent(arm, *trigger, UM_DRV_WRITE_SHEET, wParam, 0, priority);
  const int lines = GetSheetRowCount(sheet);
  for (int k = 0; k < lines; ++k) {
    const TagAddressKey* tag = TagCell(GetBodyCell(sheet, k, 0));
    if (tag == nullptr) continue;
    // A class tag takes one event for each member, and all of them lead to the same line.
    for (std::uint16_t member : ArmedMembers(*tag)) ArmLineWriteEvent(arm, *tag, sheet, k, member, nullptr);
  }
}

// Lets a write to a line's tag reach the dispatcher, in one of two forms. Normally the message
// carries the line's identity itself; with driverAndOpc it carries the address of the line's write
// state, which holds the identity. A null block means a worksheet line.
void CDriverTask::ArmLineWriteEvent(bool arm, const TagAddressKey& tag, int sheetOrBlock, int line, int member,
                                    CDriverReadBlock* block) {
  const TagAddressKey key = WithMember(tag, static_cast<std::uint16_t>(member));
  const std::uint32_t identity =
      block != nullptr ? BlockItemIdentity(sheetOrBlock, line) : SheetLineIdentity(sheetOrBlock, line);
  if (!m_settings.driverAndOpc) {
    PrepareEvent(arm, key, block != nullptr ? UM_DRV_WRITE_MAIN_ITEM : UM_DRV_WRITE_ITEM,
                 static_cast<std::uint16_t>(member), static_cast<std::intptr_t>(identity), kWritePriority);
    return;
  }
  WriteStateRecord* record = nullptr;
  const auto k = static_cast<std::size_t>(line);
  if (block != nullptr) {
    if (k < block->writeStates.size()) record = block->writeStates[k].get();
  } else if (static_cast<std::size_t>(sheetOrBlock) < m_sheetWriteStates.size() &&
             k < m_sheetWriteStates[static_cast<std::size_t>(sheetOrBlock)].size()) {
    record = m_sheetWriteStates[static_cast<std::size_t>(sheetOrBlock)][k].get();
  }
  // Without a state there is nothing to point at, so the line is left alone.
  if (record == nullptr) return;
  // Starts the state without a value, so that nothing from an earlier use is taken for a new
  // write.
  record->value.type = kNoValue;
  record->identity = identity;
  // A main-sheet line's wParam is -1 - member.
  const auto wParam = static_cast<std::uint16_t>(block != nullptr ? -1 - member : member);
  // The sign of wParam tells the two kinds of line apart: member 2 arrives as 2 from a worksheet
  // and as -3 (0xFFFD) from the main sheet. Member 0 becomes -1, so it is distinct as well.
  // Members of one line share its state and differ only here.
  PrepareEvent(arm, key, UM_DRV_WRITE_STATE, wParam, reinterpret_cast<std::intptr_t>(record), kWritePriority);
}

// A read block listens to its trigger alone; other blocks listen to the tag of each line that can
// be written.
void CDriverTask::ArmBlockEvents(int blockNumber, CDriverReadBlock& block) {
  if (block.readBlock != 0) {
    if (block.trigger.tag != 0)
      PrepareEvent(true, block.trigger, UM_DRV_READ_BLOCK, static_cast<std::uint16_t>(blockNumber), 0,
                   kRequestPriority);
    // The 1 in lParam marks the number as that of a block; InitSheet sends 0 for a worksheet.
    if (m_info.requiresGroupInitialization)
      PostOwnMessage(UM_DRV_INIT_GROUPS, static_cast<std::uint16_t>(blockNumber), 1, kRequestPriority);
    return;
  }
  if (m_settings.driverAndOpc) {
    block.writeStates.clear();
    // One per line of the main sheet, which the index covers.
    const std::size_t count = std::max(static_cast<std::size_t>(std::max(m_mainSheet.lineCount, 0)), block.lines.size());
    for (std::size_t k = 0; k < count; ++k) block.writeStates.push_back(std::make_unique<WriteStateRecord>());
  }
  for (std::size_t k = 0; k < block.lines.size(); ++k) {
    const CDriverSheetLine* line = block.lines[k];
    // Leaves out gaps, read-only lines and lines without an address or a tag. DisarmBlockEvents
    // applies the same test, and the two must stay alike.
    if (line == nullptr || line->access == kAccessRead || line->address.view().empty() || line->tag.tag == 0) continue;
    for (std::uint16_t member : ArmedMembers(line->tag))
      ArmLineWriteEvent(true, line->tag, blockNumber, static_cast<int>(k), member, &block);
  }
}

// The counterpart of ArmBlockEvents. The states are released only after the loop, since disarming
// still looks them up.
void CDriverTask::DisarmBlockEvents(int blockNumber, CDriverReadBlock& block) {
  if (block.readBlock != 0) {
    if (block.trigger.tag != 0)
      PrepareEvent(false, block.trigger, UM_DRV_READ_BLOCK, static_cast<std::uint16_t>(blockNumber), 0,
                   kRequestPriority);
    return;
  }
  for (std::size_t k = 0; k < block.lines.size(); ++k) {
    const CDriverSheetLine* line = block.lines[k];
    if (line == nullptr || line->access == kAccessRead || line->address.view().empty() || line->tag.tag == 0) continue;
    for (std::uint16_t member : ArmedMembers(line->tag))
      ArmLineWriteEvent(false, line->tag, blockNumber, static_cast<int>(k), member, &block);
  }
  block.writeStates.clear();
}

// Arms the soft-PLC tags and hands their names to the first host as one group with number -1;
// disarming resets that group.
void CDriverTask::PrepareSoftPLCTags(bool arm) {
  const int count = CVGetSoftPLCCount();
  if (count == 0 || !m_softPlc || m_hosts.empty()) return;
  CDrvDLL& host = *m_hosts.front();
  // These tags follow directly after the internal ones: with 20 internal tags and 3 soft-PLC tags
  // the numbers are 21, 22 and 23.
  const int first = CVGetInternalCount() + 1;
  if (!arm) {
    for (int i = 0; i < count; ++i) {
      TagAddressKey tag{};
      tag.tag = static_cast<std::uint16_t>(first + i);
      PrepareEvent(false, tag, UM_DRV_WRITE_TAG, tag.tag, 0, kWritePriority);
    }
    // Never waited for without bound: at the end the host may be one whose call is given up.
    RunBounded(host, CDrvResetGroupWork(u"", u"", -1), kHostStopWaitMs);
    return;
  }
  // If the host does not come free in time, nothing has been armed yet and the call ends without
  // effect.
  if (!host.Acquire(kHostWaitMs)) return;
  for (int i = 0; i < count; ++i) {
    TagAddressKey tag{};
    tag.tag = static_cast<std::uint16_t>(first + i);
    PrepareEvent(true, tag, UM_DRV_WRITE_TAG, tag.tag, 0, kWritePriority);
  }
  // Tag number 0 stands for no tag, so the lines of this group carry an address but no tag to
  // receive a value.
  static const TagAddressKey kNoTag{};
  const DriverSheetRecord header{};
  // Sized in advance because the lines keep pointers to these strings; adding them one at a time
  // could move them.
  std::vector<std::u16string> names(static_cast<std::size_t>(count));
  std::vector<DriverSheetItem> lines(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    TagAddressKey tag{};
    tag.tag = static_cast<std::uint16_t>(first + i);
    char16_t name[kSoftPlcNameChars] = {};
    DBGetVarName(tag, name, kSoftPlcNameChars);
    names[static_cast<std::size_t>(i)] = name;
    lines[static_cast<std::size_t>(i)].tag = &kNoTag;
    lines[static_cast<std::size_t>(i)].address = &names[static_cast<std::size_t>(i)];
  }
  if (!host.RunWork(CDrvReadGroupWork(u"", u"", -1, count, &header, lines.data())))
    CVTrace(LoadResourceString(651));
}

// Pairs each tag that can act on the connection with the message it causes. Kind 1 has a dial and
// a hang-up tag, and a name that is not found is skipped. For kinds 2 and 3 each tag inside the
// address text asks for a reconnect. Other kinds yield nothing.
std::vector<std::pair<TagAddressKey, std::uint32_t>> ModemEventTags(const DriverCommSettings& settings) {
  std::vector<std::pair<TagAddressKey, std::uint32_t>> events;
  switch (settings.connectionKind) {
    case 1: {
      TagAddressKey tag{};
      if (DBGetVar(tag, settings.dialOut) != 0) events.emplace_back(tag, UM_DRV_DIAL_OUT);
      // Cleared so that nothing from the first lookup is left in the key of the second.
      tag = TagAddressKey{};
      if (DBGetVar(tag, settings.hangUp) != 0) events.emplace_back(tag, UM_DRV_HANG_UP);
      break;
    }
    case 2:
    case 3:
      for (const TagAddressKey& tag : TagsInText(settings.networkIp)) events.emplace_back(tag, UM_DRV_RECONNECT);
      break;
    default:
      break;
  }
  return events;
}

// Keeps the first appearance of each tag, in the order of the texts. The limit of 64 applies to a
// single text, not to the result.
std::vector<TagAddressKey> DistinctTagsInTexts(const std::vector<std::u16string_view>& texts) {
  std::vector<TagAddressKey> tags;
  for (std::u16string_view text : texts)
    for (const TagAddressKey& tag : TagsInText(text))
      if (std::find(tags.begin(), tags.end(), tag) == tags.end()) tags.push_back(tag);
  return tags;
}

// The tags are worked out afresh on each call, so the connection settings must be the same when
// disarming as when arming.
void CDriverTask::ArmModemEvents(bool arm) {
  for (const auto& [tag, id] : ModemEventTags(m_commSettings)) PrepareEvent(arm, tag, id, 0, 0, kRequestPriority);
}

// Many lines usually name the same station, so each tag is armed once: a tag used by 50 lines
// sends one message for a change, not 50. Disarming derives the tags from the lines again and must
// run while these are still loaded.
void CDriverTask::ArmStationEvents(bool arm) {
  std::vector<std::u16string_view> stations;
  for (const CDriverSheetLine& line : m_mainSheet.lines) stations.push_back(line.station.view());
  for (const TagAddressKey& tag : DistinctTagsInTexts(stations))
    PrepareEvent(arm, tag, UM_DRV_STATION_CHANGED, 0, 0, kWritePriority);
}

// Compares what is on screen with what was last recorded and posts a single message at the first
// difference. The record is not updated here, so a further call before it is brought up to date
// posts again.
void CDriverTask::OnScreenChanged() {
  std::lock_guard guard(m_taskLock);
  if (!m_ready || m_mainSheet.loaded == 0) return;
  for (std::size_t k = 0; k < m_mainSheet.lines.size(); ++k) {
    const CDriverSheetLine& line = m_mainSheet.lines[k];
    if (line.readMode != kReadOnScreen) continue;
    // A line beyond the end of the record counts as not shown.
    const bool recorded = k < m_mainSheet.onScreen.size() && m_mainSheet.onScreen[k] != 0;
    if ((CVIsVarOnScreen(line.tag) != 0) != recorded) {
      PostOwnMessage(UM_DRV_SCREEN_CHANGED, 0, 0, kUrgentPriority);
      return;
    }
  }
}

}  // namespace zorvik
