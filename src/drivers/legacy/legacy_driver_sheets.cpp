// What the legacy driver task arms on tags: the worksheets' read and write triggers and row
// writes, the modem and network tags and the tags of the sheet data's station texts; and the
// worksheet records built alongside.
#include "drivers/driver_sheet_records.h"
#include "drivers/driver_task.h"
#include "drivers/legacy/legacy_driver_task.h"
#include "platform/corelib/corelib.h"

namespace zorvik {
// Builds the message afresh from its arguments on each call and passes it to CVPrepareEvent, where
// the first argument alone tells arming (1) from disarming (0).
void CLegacyDriverTask::PrepareEvent(bool arm, const TagAddressKey& tag, std::uint32_t id, std::uint16_t wParam,
                                     std::intptr_t lParam, int priority, std::intptr_t sender) {
  // Tag 0 stands for no tag, so callers can pass trigger cells and row tags that were left empty
  // without checking them first.
  if (tag.tag == 0) return;
  TaskMessage record;
  CVMakeMessage(record, m_taskId, id, wParam, lParam, priority, sender);
  CVPrepareEvent(arm ? 1 : 0, tag, record, 0);
}

// Has two forms. Without a record the message carries the caller's id and the row's identity as
// lParam. With a record the id becomes kWriteStateMessage, lParam is the record's address and the
// identity moves into the record. The record must therefore outlive the armed event.
void CLegacyDriverTask::ArmRowWrite(bool arm, const TagAddressKey& tag, std::uint32_t id, std::uint16_t wParam,
                                    std::uint32_t identity, WriteStateRecord* record, std::intptr_t sender) {
  if (record == nullptr) {
    PrepareEvent(arm, tag, id, wParam, static_cast<std::intptr_t>(identity), kWritePriority, sender);
    return;
  }
  // Reset on arming and on disarming alike, so a value from an earlier arming is not carried into
  // the next.
  record->value.type = kNoValue;
  record->identity = identity;
  PrepareEvent(arm, tag, kWriteStateMessage, wParam, reinterpret_cast<std::intptr_t>(record), kWritePriority,
               sender);
}

// Keeps the length of the longest name seen, by which AllocCallBuffers later sizes its room for
// names. Tag 0 and tags without a name leave it unchanged.
void CLegacyDriverTask::NoteTagName(const TagAddressKey& tag) {
  char16_t name[kTagNameChars + 1] = {};
  if (tag.tag == 0 || DBGetVarName(tag, name, kTagNameChars) == 0) return;
  m_longestTagName = std::max(m_longestTagName, std::u16string_view(name).size());
}

// Copies a sheet's header and rows into the task's records, then arms their tags. A negative index
// is ignored and a high one makes room: index 4 with two records gives five. It must run before
// AllocCallBuffers, which uses the maxima gathered here.
void CLegacyDriverTask::InitSheet(int sheetIndex) {
  if (sheetIndex < 0) return;
  const auto n = static_cast<std::size_t>(sheetIndex);
  if (n >= m_sheetRecords.size()) m_sheetRecords.resize(n + 1);
  if (n >= m_sheetItems.size()) m_sheetItems.resize(n + 1);
  if (m_driverAndOpc && n >= m_sheetWriteStates.size()) m_sheetWriteStates.resize(n + 1);
  LegacySheetRecord& record = m_sheetRecords[n];
  const auto header = [this, sheetIndex](int field) { return GetHeaderCell(sheetIndex, field); };
  record.readTrigger = DriverCellValue<TagAddressKey>(header(kDriverReadTriggerField));
  record.readWhenIdle = DriverCellValue<CSheetCellValue>(header(kDriverReadWhenIdleField));
  record.readCompleted = DriverCellValue<TagAddressKey>(header(kDriverReadCompletedField));
  record.readStatus = DriverCellValue<TagAddressKey>(header(kDriverReadStatusField));
  record.writeTrigger = DriverCellValue<TagAddressKey>(header(kDriverWriteTriggerField));
  record.writeOnTagChange = DriverCellValue<CSheetCellValue>(header(kDriverWriteOnTagChangeField));
  record.writeCompleted = DriverCellValue<TagAddressKey>(header(kDriverWriteCompletedField));
  record.writeStatus = DriverCellValue<TagAddressKey>(header(kDriverWriteStatusField));
  record.station = DriverCellValue<std::u16string>(header(kDriverStationField));
  record.header = DriverCellValue<std::u16string>(header(kDriverHeaderField));
  record.scalingMode = DriverCellValue<std::int32_t>(header(kDriverScalingField));
  record.defaultMinimum = DriverCellValue<double>(header(kDriverRawLowField));
  record.defaultMaximum = DriverCellValue<double>(header(kDriverRawHighField));

  const auto rows = static_cast<std::size_t>(std::max(GetSheetRowCount(sheetIndex), 0));
  std::vector<LegacySheetItem>& items = m_sheetItems[n];
  items.assign(rows, LegacySheetItem{});
  if (m_driverAndOpc) {
    auto& states = m_sheetWriteStates[n];
    states.clear();
    // Each record has its own heap block because armed messages hold its raw address: growing the
    // outer or inner vector moves the pointers, not the records. ExitSheet must come before a
    // second set-up of the sheet, since the clear above frees the old records.
    for (std::size_t k = 0; k < rows; ++k) states.push_back(std::make_unique<WriteStateRecord>());
  }
  for (std::size_t k = 0; k < rows; ++k) {
    const int row = static_cast<int>(k);
    LegacySheetItem& item = items[k];
    item.tag = DriverCellValue<TagAddressKey>(GetBodyCell(sheetIndex, row, 0));
    item.address = DriverCellValue<std::u16string>(GetBodyCell(sheetIndex, row, 1));
    item.numberA = DriverCellValue<double>(GetBodyCell(sheetIndex, row, 2));
    item.numberB = DriverCellValue<double>(GetBodyCell(sheetIndex, row, 3));
    NoteAddress(item.address.size());
    NoteTagName(item.tag);
  }
  // This maximum covers the sheets together and does not shrink in ExitSheet: sheets of 2 and 5
  // rows leave 5.
  m_largestItemCount = std::max(m_largestItemCount, rows);
  // Comes last because arming reads the header record, the items and the write states filled
  // above.
  ArmSheetEvents(true, sheetIndex);
}

void CLegacyDriverTask::ExitSheet(int sheetIndex) {
  if (sheetIndex < 0 || static_cast<std::size_t>(sheetIndex) >= m_sheetItems.size()) return;
  const auto n = static_cast<std::size_t>(sheetIndex);
  // Disarming walks the items to find the tags, so it has to come before they are cleared. The
  // sheet's slot stays, empty, and the other sheets keep their indices.
  if (n < m_sheetRecords.size()) ArmSheetEvents(false, sheetIndex);
  m_sheetItems[n].clear();
  // Freed only now that nothing armed points at them.
  if (n < m_sheetWriteStates.size()) m_sheetWriteStates[n].clear();
}

// Serves both directions: InitSheet arms and ExitSheet disarms through the same walk over the two
// triggers and the row tags.
void CLegacyDriverTask::ArmSheetEvents(bool arm, int sheet) {
  const auto n = static_cast<std::size_t>(sheet);
  const int priority =
      DriverCellValue<std::int32_t>(GetHeaderCell(sheet, kDriverPriorityField)) != 0 ? kUrgentPriority : kRequestPriority;
  const auto wParam = static_cast<std::uint16_t>(sheet);
  const auto sender = static_cast<std::intptr_t>(m_driverWindowHandle);
  const LegacySheetRecord& record = m_sheetRecords[n];
  PrepareEvent(arm, record.readTrigger, UM_DRV_READ_SHEET, wParam, 0, priority, sender);
  PrepareEvent(arm, record.writeTrigger, UM_DRV_WRITE_SHEET, wParam, 0, priority, sender);
  const std::vector<LegacySheetItem>& items = m_sheetItems[n];
  for (std::size_t k = 0; k < items.size(); ++k) {
    // Write states exist only with m_driverAndOpc set. Otherwise the pointer is null and
    // ArmRowWrite sends the plain UM_DRV_WRITE_ITEM message.
    WriteStateRecord* state = n < m_sheetWriteStates.size() && k < m_sheetWriteStates[n].size()
                                  ? m_sheetWriteStates[n][k].get()
                                  : nullptr;
    // A class tag is armed as it stands: its members' changes reach the one message.
    ArmRowWrite(arm, items[k].tag, UM_DRV_WRITE_ITEM, 0, SheetLineIdentity(sheet, static_cast<int>(k)), state,
                sender);
  }
}

// Arming saves the tag list and disarming goes by that list, so a change of m_commSettings in
// between leaves no event behind. A second disarm finds the list empty and does nothing. Disarm
// before arming again, or the old list is lost.
void CLegacyDriverTask::ArmModemEvents(bool arm) {
  if (arm) {
    m_modemTags.clear();
    for (const auto& [tag, id] : ModemEventTags(m_commSettings)) m_modemTags.push_back({tag, id});
  }
  for (const ArmedTag& armed : m_modemTags)
    PrepareEvent(arm, armed.tag, armed.id, 0, 0, kRequestPriority, m_mainWindowHandle);
  if (!arm) m_modemTags.clear();
}

// Needs the rows that LoadSheetDataFile reads, so it is armed after that. Disarming uses the saved
// tags and works even when the rows are gone.
void CLegacyDriverTask::ArmStationTextEvents(bool arm) {
  if (arm) {
    std::vector<std::u16string_view> stations;
    for (const CThreeStringRecord& row : m_sheetData.rows) stations.push_back(row.station);
    // A tag named in several station texts is armed once. The views point into the rows and are
    // used only within this block; what is kept are tag keys.
    m_stationTextTags = DistinctTagsInTexts(stations);
  }
  for (const TagAddressKey& tag : m_stationTextTags)
    PrepareEvent(arm, tag, UM_DRV_STATION_CHANGED, 0, 0, kWritePriority, m_mainWindowHandle);
  if (!arm) m_stationTextTags.clear();
}

}  // namespace zorvik
