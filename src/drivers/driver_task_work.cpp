// The driver task as its work items see it: the records of its worksheets.
#include "drivers/driver_task.h"

namespace zorvik {

// The pointer leads into m_sheetRecords itself, so it holds only while that vector is neither
// resized nor destroyed. A negative group, or one past the end, gives nullptr.
const DriverSheetRecord* CDriverTask::SheetRecord(int group) const {
  return group >= 0 && static_cast<std::size_t>(group) < m_sheetRecords.size()
             ? &m_sheetRecords[static_cast<std::size_t>(group)]
             : nullptr;
}

const DriverSheetItem* CDriverTask::SheetItems(int group) const {
  if (group < 0 || static_cast<std::size_t>(group) >= m_sheetItems.size()) return nullptr;
  const std::vector<DriverSheetItem>& items = m_sheetItems[static_cast<std::size_t>(group)];
  // An empty worksheet answers nullptr just as an unknown group does; SheetLineCount gives 0 in
  // both cases.
  return items.empty() ? nullptr : items.data();
}

std::uint16_t CDriverTask::SheetLineCount(int group) const {
  if (group < 0 || static_cast<std::size_t>(group) >= m_sheetItems.size()) return 0;
  return static_cast<std::uint16_t>(m_sheetItems[static_cast<std::size_t>(group)].size());
}

}  // namespace zorvik
