// The driver task as its work items see it: the records of its worksheets and the test for a
// write on its way.
#include <algorithm>

#include "drivers/driver_task.h"
#include "platform/corelib/corelib_log.h"
#include "platform/corelib/corelib_queues.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

constexpr std::uint32_t kWriteLineMessage = 1026;
constexpr std::uint32_t kWriteMainLineMessage = 1039;
constexpr int kWritePriority = 2;
constexpr std::uint32_t kMainLineItemMask = 0xFFFFF;
constexpr int kScalingField = 12;
constexpr int kRawLowField = 13;
constexpr int kRawHighField = 14;

template <typename T>
T CellValue(const void* cell) {
  return cell ? *static_cast<const T*>(cell) : T{};
}

}  // namespace

void CDriverTask::InitSheet(int sheetIndex) {
  if (sheetIndex < 0) return;
  const auto n = static_cast<std::size_t>(sheetIndex);
  if (n >= m_sheetRecords.size()) m_sheetRecords.resize(n + 1);
  if (n >= m_sheetItems.size()) m_sheetItems.resize(n + 1);
  DriverSheetRecord& record = m_sheetRecords[n];
  for (std::size_t field = 0; field < record.fields.size(); ++field)
    record.fields[field] = GetHeaderCell(sheetIndex, static_cast<int>(field) + 1);
  record.rangeScaling = CellValue<std::int32_t>(GetHeaderCell(sheetIndex, kScalingField)) != 0 ? 1 : 0;
  record.rawLow = CellValue<double>(GetHeaderCell(sheetIndex, kRawLowField));
  record.rawHigh = CellValue<double>(GetHeaderCell(sheetIndex, kRawHighField));
  std::vector<DriverSheetItem>& items = m_sheetItems[n];
  items.assign(static_cast<std::size_t>(std::max(GetSheetRowCount(sheetIndex), 0)), DriverSheetItem{});
  for (std::size_t row = 0; row < items.size(); ++row) {
    const int k = static_cast<int>(row);
    items[row].tag = static_cast<const TagAddressKey*>(GetBodyCell(sheetIndex, k, 0));
    items[row].address = GetBodyCell(sheetIndex, k, 1);
    items[row].scale1 = CellValue<double>(GetBodyCell(sheetIndex, k, 2));
    items[row].scale2 = CellValue<double>(GetBodyCell(sheetIndex, k, 3));
  }
}

void CDriverTask::ExitSheet(int sheetIndex) {
  if (sheetIndex < 0 || static_cast<std::size_t>(sheetIndex) >= m_sheetItems.size()) return;
  m_sheetItems[static_cast<std::size_t>(sheetIndex)].clear();
}

const DriverSheetRecord* CDriverTask::SheetRecord(int group) const {
  return group >= 0 && static_cast<std::size_t>(group) < m_sheetRecords.size()
             ? &m_sheetRecords[static_cast<std::size_t>(group)]
             : nullptr;
}

const DriverSheetItem* CDriverTask::SheetItems(int group) const {
  if (group < 0 || static_cast<std::size_t>(group) >= m_sheetItems.size()) return nullptr;
  const std::vector<DriverSheetItem>& items = m_sheetItems[static_cast<std::size_t>(group)];
  return items.empty() ? nullptr : items.data();
}

std::uint16_t CDriverTask::SheetLineCount(int group) const {
  if (group < 0 || static_cast<std::size_t>(group) >= m_sheetItems.size()) return 0;
  return static_cast<std::uint16_t>(m_sheetItems[static_cast<std::size_t>(group)].size());
}

bool CDriverTask::IsWritePending(int group, int line) {
  const int taskId = m_taskId.load();
  if (taskId < 0) return false;
  TaskMessage probe;
  if (group >= 0)
    CVMakeMessageEx(probe, taskId, kWriteLineMessage, 0,
                    static_cast<std::intptr_t>(static_cast<std::uint32_t>(group) | static_cast<std::uint32_t>(line) << 16),
                    kWritePriority, 0, 0);
  else
    CVMakeMessageEx(probe, taskId, kWriteMainLineMessage, 0,
                    static_cast<std::intptr_t>(static_cast<std::uint32_t>(line) & kMainLineItemMask), kWritePriority, 0,
                    0);
  if (CVFindMessage(probe, taskId) != 0) return true;
  if (!m_settings.driverAndOpc || group < 0 || static_cast<std::size_t>(group) >= m_sheetWriteStates.size())
    return false;
  const auto& states = m_sheetWriteStates[static_cast<std::size_t>(group)];
  if (line < 0 || static_cast<std::size_t>(line) >= states.size() || !states[static_cast<std::size_t>(line)])
    return false;
  CVMakeMessageEx(probe, taskId, kWriteStateMessage, 0,
                  reinterpret_cast<std::intptr_t>(states[static_cast<std::size_t>(line)].get()), kWritePriority, 0, 0);
  return CVFindMessage(probe, taskId) != 0;
}

void CDriverTask::ReleaseInProgress(const TaskMessage* entry) {
  if (!entry) return;
  std::lock_guard guard(m_taskLock);
  const std::u16string text = FormatWide(
      u"Driver: Remove from list of pending writes failed, the message could not be found on the list (List count: "
      u"%d, Message: %d, wParam: %d, lParam: %d)",
      0, static_cast<int>(entry->messageId), static_cast<int>(entry->wParam), static_cast<int>(entry->lParam));
  CVTraceDebug(text);
  CVTrace(text);
}

}  // namespace zorvik
