// What the work items, the transfer of read results and the driver-call traces need of their
// driver task, beyond what a host needs. A host's task (IDrvHostTask) that also implements
// this interface gets full work items; an item whose host's task does not is completed
// without calling the driver.
//
// Contract:
// - The sheet records, the main sheet and the message texts do not change while hosts exist
//   (they change only at start-up and at a communication restart, with no item running).
// - TaskLock is the task's lock of its pending-write list; IsWritePending is called with it
//   held, ReleaseInProgress takes it itself. Both may be called from any host's worker.
#pragma once

#include <cstdint>
#include <string_view>

#include <string>
#include "drivers/driver_messages.h"
#include "drivers/driver_sheet_records.h"
#include "drivers/drv_dll.h"
#include "platform/corelib/corelib_queues.h"
#include "platform/win/critical_section.h"

namespace zorvik {

class IDrvWorkTask : public IDrvHostTask {
 public:
  // The worksheet prefix that starts the task's trace lines.
  virtual std::u16string_view Prefix() const = 0;
  virtual CriticalSection& TaskLock() = 0;
  // Worksheets, by zero-based group; records and items are null beyond the count.
  virtual int WorksheetCount() const = 0;
  virtual const DriverSheetRecord* SheetRecord(int group) const = 0;
  virtual const DriverSheetItem* SheetItems(int group) const = 0;
  virtual std::uint16_t SheetLineCount(int group) const = 0;
  virtual const CDriverMainSheet& MainSheet() const = 0;
  virtual const DriverMessageMap& Messages() const = 0;
  // [Options] DumpDriverSheets.
  virtual bool DumpDriverSheets() const = 0;
  // Whether a write of the line (group -1: the main-sheet line at that position) is waiting
  // or running; called with TaskLock held.
  virtual bool IsWritePending(int group, int line) = 0;
  // Takes the message of a finished write out of the in-progress list.
  virtual void ReleaseInProgress(const TaskMessage* entry) = 0;
};

// The work task of a host, or null when its task is none or not a work task.
inline IDrvWorkTask* WorkTaskOf(const CDrvDLL* host) {
  return host ? dynamic_cast<IDrvWorkTask*>(host->Task()) : nullptr;
}

// Worksheet header fields as the records hold them (field 1 at index 0). The records point
// at the worksheet's cells: tag fields hold a TagAddressKey, station and header a text.
enum DriverSheetField : int {
  kSheetReadTrigger = 0,
  kSheetReadCompleted = 2,
  kSheetReadStatus = 3,
  kSheetWriteTrigger = 4,
  kSheetWriteCompleted = 6,
  kSheetWriteStatus = 7,
  kSheetStation = 8,
  kSheetHeader = 9,
};

// The tag of a header field's cell; null when the cell is missing or names no tag.
inline const TagAddressKey* SheetFieldTag(const DriverSheetRecord& record, int field) {
  const auto* tag = static_cast<const TagAddressKey*>(record.fields[static_cast<std::size_t>(field)]);
  return tag && tag->tag != 0 ? tag : nullptr;
}

// The text of a header field's cell (the station and header expressions).
inline std::u16string_view SheetFieldText(const DriverSheetRecord& record, int field) {
  const auto* text = static_cast<const std::u16string*>(record.fields[static_cast<std::size_t>(field)]);
  return text ? std::u16string_view(*text) : std::u16string_view();
}

// The address text of a worksheet line (its cell's text).
inline std::u16string_view SheetItemAddress(const DriverSheetItem& item) {
  const auto* text = static_cast<const std::u16string*>(item.address);
  return text ? std::u16string_view(*text) : std::u16string_view();
}

}  // namespace zorvik
