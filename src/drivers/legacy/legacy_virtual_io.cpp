// The legacy driver task's reads of virtual read groups and writes of the write group's rows,
// and the write-state messages that carry a row's value as it was at its change.
#include "core/resource_strings.h"
#include "drivers/driver_task.h"
#include "drivers/legacy/legacy_driver_task.h"
#include "drivers/legacy/legacy_drv_values.h"
#include "platform/corelib/corelib.h"
#include "platform/expr/expression_engine.h"

namespace zorvik {

// Reads virtual groups and writes single virtual rows, each as a start that hands the request to
// the driver and a finish that is repeated until the driver is done. The returned cycle value
// tells which finish comes next, or that the task is idle. m_currentGroup, m_currentRow,
// m_currentWriteKind and m_currentCapture carry a request from its start to its finish.
// WriteStateStart unpacks a value captured at the tag's change and passes it to the write start,
// and failures go through RetryOrFail.
bool CLegacyDriverTask::VirtualGroupsDisabled() {
  if (!m_sheetData.HasDisableExpression()) return false;
  MathValue result;
  // An expression that can't be executed counts as not disabling.
  return MTExecute(m_sheetData.disableExpression.data(), result, -1, -1, m_taskId) != 0 && MTGetReal(result) != 0;
}

// Groups are looked up by number each time and not kept as pointers between steps, since a rebuild
// can remove them meanwhile; the callers have to expect null.
LegacyVirtualGroup* CLegacyDriverTask::ReadGroup(int number) {
  for (LegacyVirtualGroup& group : m_virtualGroups)
    if (group.kind == LegacyVirtualGroup::kReadGroup && group.number == number) return &group;
  return nullptr;
}

LegacyVirtualGroup* CLegacyDriverTask::WriteGroup() {
  for (LegacyVirtualGroup& group : m_virtualGroups)
    if (group.kind == LegacyVirtualGroup::kWriteGroup) return &group;
  return nullptr;
}

// Mode and default limits come from the sheet, the last two numbers from the row itself.
LegacyScaling CLegacyDriverTask::VirtualScaling(const CThreeStringRecord& row) const {
  return LegacyScaling{m_sheetData.scalingMode, m_sheetData.defaultMinimum, m_sheetData.defaultMaximum, row.numberA,
                       row.numberB};
}

// Tells whether a write of this sheet row is still queued. The row is turned into its entry first,
// because the messages carry entry numbers; then both forms a row write can take are searched for.
bool CLegacyDriverTask::VirtualWriteWaits(int row) {
  const LegacyVirtualGroup* group = WriteGroup();
  if (group == nullptr || row < 0 || static_cast<std::size_t>(row) >= group->entryOfRow.size()) return false;
  const std::int32_t entry = group->entryOfRow[static_cast<std::size_t>(row)];
  if (entry < 0) return false;
  const auto k = static_cast<std::size_t>(entry);
  TaskMessage probe;
  CVMakeMessage(probe, m_taskId, UM_DRV_WRITE_MAIN_ITEM, 0, static_cast<std::intptr_t>(SheetLineIdentity(0, entry)),
                kWritePriority, m_mainWindowHandle);
  if (CVFindMessage(probe, m_taskId) != 0) return true;
  // A captured write is identified by its record's address and not by the entry, so without a
  // record there is nothing to search for.
  if (!m_driverAndOpc || k >= group->writeStates.size() || group->writeStates[k] == nullptr) return false;
  CVMakeMessage(probe, m_taskId, kWriteStateMessage, kLegacyVirtualWrite,
                reinterpret_cast<std::intptr_t>(group->writeStates[k].get()), kWritePriority, m_mainWindowHandle);
  return CVFindMessage(probe, m_taskId) != 0;
}

// --- Read a virtual group -------------------------------------------------------------------

void CLegacyDriverTask::FailVirtualRead(const LegacyVirtualGroup& group, std::int32_t status) {
  // Reports the failure for the sheet and sets quality 0 on every tag of the group; rows without a
  // tag are passed over.
  ReportStatus(m_sheetData.readStatus, m_sheetData.readCompleted, status);
  for (const std::int32_t row : group.rows) {
    const TagAddressKey& tag = m_sheetData.rows[static_cast<std::size_t>(row)].tag;
    if (tag.tag != 0) CVSetQuality(tag, 0, m_taskId);
  }
}

// Fills the shared address buffer and starts the read with the best entry the driver offers. A
// group that is missing, empty or too large for the buffers ends the step as idle, with no status
// reported.
int CLegacyDriverTask::ReadVirtualStart(std::uint16_t number) {
  if (VirtualGroupsDisabled()) return kCycleIdle;
  LegacyVirtualGroup* group = ReadGroup(number);
  // The row count has to stay below the number of buffer entries: with 64 entries, 63 rows are the
  // most that is read.
  if (group == nullptr || group->rows.empty() || group->rows.size() >= m_callBuffers.Entries()) return kCycleIdle;
  m_currentGroup = number;
  const auto count = static_cast<std::int32_t>(group->rows.size());
  for (std::size_t k = 0; k < group->itemAddresses.size(); ++k) m_callBuffers.SetAddress(k, group->itemAddresses[k]);
  std::int32_t status = 0;
  const std::int32_t registration = group->number + kVirtualGroupRegistration;
  // Registration happens on a group's first read. If the driver answers 0, registered stays 0,
  // this read takes one of the other entries and the next read tries again.
  if (m_entries.QDrvReadGroupStartEx2 && m_entries.QDrvAddGroup && group->registered == 0 &&
      Call(m_entries.QDrvAddGroup, registration, group->station.c_str(), group->header.c_str(), m_callBuffers.Addresses(),
                             count) != 0)
    group->registered = 1;
  // A registered group is read by its number alone; the other two entries need station, header and
  // addresses each time. The last of them also gets the group's number plus one, so group 1 passes
  // 2.
  if (m_entries.QDrvReadGroupStartEx2 && m_entries.QDrvAddGroup && group->registered != 0)
    Call(m_entries.QDrvReadGroupStartEx2, registration, &status);
  else if (m_entries.QDrvReadGroupStart)
    Call(m_entries.QDrvReadGroupStart, group->station.c_str(), group->header.c_str(), m_callBuffers.Addresses(), count,
                                 &status);
  else
    Call(m_entries.QDrvReadGroupStartEx, group->station.c_str(), group->header.c_str(), m_callBuffers.Addresses(), count,
                                   &status, group->number + 1);
  TraceVirtualStep(UM_DRV_READ_BLOCK, status, 0);
  if (status == 0) return kCycleReadingVirtual;
  return RetryOrFail(kReadRetries, UM_DRV_READ_BLOCK, number, 0,
                     [this, group, status] { FailVirtualRead(*group, status); });
}

// Repeated while the driver is busy, then stores the values or hands the failure to RetryOrFail.
// The retry counter is cleared only after a read that succeeded, and after the trace that shows
// it.
int CLegacyDriverTask::ReadVirtualFinish() {
  LegacyVirtualGroup* group = ReadGroup(m_currentGroup);
  // The group went with a rebuild while its read was in progress: nothing to finish.
  if (group == nullptr) return kCycleIdle;
  const auto count = static_cast<std::int32_t>(group->rows.size());
  const auto rowOf = [this, group](std::size_t k) -> const CThreeStringRecord& {
    return m_sheetData.rows[static_cast<std::size_t>(group->rows[k])];
  };
  std::int32_t status = 0;
  // Staying in this cycle makes the task poll again.
  if (!PollReadFinish(count, [&rowOf](std::size_t k) { return rowOf(k).tag; }, status)) return kCycleReadingVirtual;
  TraceVirtualStep(CV_DRV_RDGROUP_FINISH2, status, 0);
  if (status == 0) {
    for (std::size_t k = 0; k < group->rows.size(); ++k) {
      const CThreeStringRecord& row = rowOf(k);
      const CDrvValue& value = m_values[k];
      // A row whose write still waits is skipped, because the older value from the device would
      // replace the one that is about to be written. A value of kDrvTypeNone holds nothing to
      // store.
      if (row.access == kSheetDataWriteOnly || row.tag.tag == 0 || value.type == kDrvTypeNone ||
          VirtualWriteWaits(group->rows[k]))
        continue;
      WriteReadValue(row.tag, value, VirtualScaling(row));
    }
    ReportStatus(m_sheetData.readStatus, m_sheetData.readCompleted, 0);
    m_retries[kReadRetries] = 0;
    return kCycleIdle;
  }
  return RetryOrFail(kReadRetries, UM_DRV_READ_BLOCK, static_cast<std::uint16_t>(m_currentGroup), 0,
                     [this, group, status] { FailVirtualRead(*group, status); });
}

// --- Write a virtual row --------------------------------------------------------------------

int CLegacyDriverTask::WriteVirtualStart(std::uint16_t kind, std::intptr_t lParam, int sourceTask,
                                         std::uint32_t field, std::unique_ptr<WriteStateRecord> captured) {
  // Both are set before the first return, so that a skipped write can't leave the previous one's
  // capture in place; the retry and the finish read them too.
  m_currentWriteKind = kind;
  m_currentCapture = std::move(captured);
  if (VirtualGroupsDisabled()) return kCycleIdle;
  // The low 16 bits are the group, which must be 0, and the next 16 the entry: 0x00050000 is group
  // 0, entry 5.
  const int groupIndex = static_cast<int>(lParam & 0xFFFF);
  const auto entryIndex = static_cast<std::size_t>((lParam >> 16) & 0xFFFF);
  const LegacyVirtualGroup* group = WriteGroup();
  if (groupIndex != 0 || group == nullptr || entryIndex >= group->entries.size()) return kCycleIdle;
  const LegacyVirtualGroup::WriteEntry& entry = group->entries[entryIndex];
  const CThreeStringRecord& row = m_sheetData.rows[static_cast<std::size_t>(entry.row)];
  // A change this task made itself, such as storing a value it read, isn't sent back to the
  // device. Retries may come from this task too, and the counter lets them through.
  if (kind == 0 && m_retries[kItemWriteRetries] == 0 && sourceTask == m_taskId) return kCycleIdle;
  // The message's field has to match the row's, so a change in another field of the same tag
  // writes nothing.
  if (row.tag.tag == 0 || row.access == kSheetDataReadOnly || (field & kFieldMask) != (row.tag.field & kFieldMask))
    return kCycleIdle;
  // Despite the name, this is the index of the entry and not of the sheet row.
  m_currentRow = static_cast<int>(entryIndex);
  const std::int32_t type = DriverType(entry.header, entry.itemAddress);
  if (type == kDrvTypeNone) return kCycleIdle;
  CDrvValue& value = m_values[0];
  // A captured value is passed along where there is one; without it the pointer is null.
  if (!RowWriteValue(row.tag, type, VirtualScaling(row), value, m_currentCapture ? &m_currentCapture->value : nullptr))
    return kCycleIdle;
  const std::int32_t status = StartItemWrite(entry.station, entry.header, entry.itemAddress, value);
  if (status == 0) return kCycleWritingVirtual;
  // With kind 0 this status ends the step quietly: no trace, no retry and no report.
  if (kind == 0 && status == 32000) return kCycleIdle;
  TraceVirtualStep(UM_DRV_WRITE_MAIN_ITEM, status, m_currentRow);
  if (kind != 0 && m_retries[kItemWriteRetries] < RetryLimit() && LogOn()) CVTrace(LoadResourceString(284));
  // A retry with a captured value has to carry kLegacyVirtualWrite, by which WriteStateStart sends
  // it back here and not to the worksheet write.
  const std::uint16_t retryWParam = m_currentCapture ? kLegacyVirtualWrite : kind;
  return RetryOrFail(kItemWriteRetries, ItemRetryId(UM_DRV_WRITE_MAIN_ITEM), retryWParam, lParam,
                     [this, kind, status] {
                       // With a kind other than 0 the status is kept in m_lastForcedStatus, and
                       // the sheet's status is left as it is.
                       if (kind != 0)
                         m_lastForcedStatus = status;
                       else
                         ReportStatus(m_sheetData.writeStatus, m_sheetData.writeCompleted, status);
                     });
}

// Rebuilds the retry's parameters from the state the start left: entry 5 gives the identity of
// group 0, entry 5 again, so a retry reaches the same row.
int CLegacyDriverTask::WriteVirtualFinish() {
  const int entry = m_currentRow;
  const std::uint16_t retryWParam = m_currentCapture ? kLegacyVirtualWrite : m_currentWriteKind;
  return FinishItemWrite(
      kCycleWritingVirtual, ItemRetryId(UM_DRV_WRITE_MAIN_ITEM), retryWParam,
      static_cast<std::intptr_t>(SheetLineIdentity(0, entry)),
      [this](std::int32_t status) { ReportStatus(m_sheetData.writeStatus, m_sheetData.writeCompleted, status); },
      [this, entry](std::int32_t status) { TraceVirtualStep(CV_DRV_WRITEM_FINISH2, status, entry); });
}

// --- Write-state messages -------------------------------------------------------------------

int CLegacyDriverTask::WriteStateStart(std::uint16_t wParam, std::intptr_t lParam, int sourceTask,
                                       std::uint32_t field) {
  if (lParam == 0) return kCycleIdle;
  auto* record = reinterpret_cast<WriteStateRecord*>(lParam);
  // A posted record is the task's to free; the pending one stays for a retry handed again.
  std::unique_ptr<WriteStateRecord> posted(record != m_pendingRecord.get() ? record : nullptr);
  // Copied before the posted record is released, since record may point to that very object. From
  // here on the write has a value of its own, independent of m_pendingRecord.
  auto captured = std::make_unique<WriteStateRecord>(*record);
  posted.reset();
  // A record that holds no value causes no write, but it has been freed by now.
  if (captured->value.type == kNoValue) return kCycleIdle;
  // Read out before the move below, which leaves captured empty.
  const auto identity = static_cast<std::intptr_t>(captured->identity);
  if (wParam == kLegacyVirtualWrite) return WriteVirtualStart(0, identity, sourceTask, field, std::move(captured));
  return WriteItemStart(0, identity, sourceTask, field, std::move(captured));
}

}  // namespace zorvik
