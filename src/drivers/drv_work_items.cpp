/*
 * Carries out calls to a driver as work items: an Execute checks what its item carries, calls the
 * driver through the host and then calls Finish. Reads and writes prepare the host's buffers
 * first, repeat a failing call as often as the task allows and write the outcome to status tags.
 * Writing has two forms that can turn into each other when the driver asks: one line into the
 * whole worksheet, or a worksheet into single lines. Reads and writes test StopRequested after
 * their driver calls, and once a stop is requested they leave the task and its tags alone.
 */
#include "drivers/drv_work_items.h"

#include <algorithm>
#include <atomic>

#include "drivers/driver_sheet_records.h"
#include "drivers/drv_read_results.h"
#include "drivers/drv_traces.h"
#include "drivers/drv_work_task.h"
#include "platform/corelib/corelib_tags.h"

namespace zorvik {
namespace {

int RetryCount(const IDrvWorkTask& task) {
  return static_cast<int>(task.CommParameters().retryAndFlags & kDrvRetryCountMask);
}

// Calls `attempt` (attempt number, leave flag out) until it answers 0, it sets the leave
// flag, the retries are spent or a stop is requested; the last result. The retry count is
// read again before each further attempt.
template <typename Attempt>
std::int32_t RunWithRetries(CDrvDLL& host, const IDrvWorkTask& task, Attempt&& attempt) {
  // A stop before the first attempt gives 0, as a success does, so callers test StopRequested
  // before they use the result.
  std::int32_t result = 0;
  for (std::int32_t number = 0; !host.StopRequested(); ++number) {
    // The count is of repeats, not of attempts: with 2, numbers 0, 1 and 2 may run. With 0 there
    // is still one attempt.
    if (number > RetryCount(task)) break;
    bool leave = false;
    result = attempt(number, leave);
    if (result == 0 || leave) break;
  }
  return result;
}

void WriteStatus(const IDrvWorkTask& task, const TagAddressKey* status, const TagAddressKey* completed,
                 std::int32_t result) {
  if (status && status->tag != 0) CVWriteInt(*status, result, task.TaskId());
  // Toggled rather than set, so each completed call shows as a change. The status is written
  // first, so that it is already there when the toggle is seen.
  if (completed && completed->tag != 0) CVWriteInt(*completed, CVReadInt(*completed) == 0 ? 1 : 0, task.TaskId());
}

void SetBadQuality(const IDrvWorkTask& task, const TagAddressKey* tag) {
  if (tag && tag->tag != 0) CVSetQuality(*tag, 0, task.TaskId());
}

void ClearQueued(CDriverSheetLine* line) {
  // The flag is a plain integer; any access that can run at the same time as this store must go
  // through atomic_ref too.
  if (line) std::atomic_ref<std::int32_t>(line->queued).store(0);
}

// After an unsolicited message: the status of the worksheet the driver named, when it is
// one of the task's.
void WriteUnsolicitedStatus(const IDrvWorkTask& task, std::int32_t group, std::int32_t status, bool read) {
  const DriverSheetRecord* record = group < task.WorksheetCount() ? task.SheetRecord(group) : nullptr;
  if (!record) return;
  if (!read) {
    WriteStatus(task, SheetFieldTag(*record, kSheetWriteStatus), SheetFieldTag(*record, kSheetWriteCompleted), status);
    return;
  }
  WriteStatus(task, SheetFieldTag(*record, kSheetReadStatus), SheetFieldTag(*record, kSheetReadCompleted), status);
  const DriverSheetItem* lines = task.SheetItems(group);
  // After a failed read the tags keep their values and have their quality set to 0.
  if (status == 0 || !lines) return;
  for (int i = 0; i < task.SheetLineCount(group); ++i) SetBadQuality(task, lines[i].tag);
}

using UnsolicitedWrapper = void (CDrvDLL::*)(std::intptr_t, std::u16string_view, std::int32_t&, std::int32_t&);

// The wrapper with the item's message; the driver's status for the worksheet it names.
void RunUnsolicited(CDrvWorkItem& item, const DrvUnsolicitedFields& message, UnsolicitedWrapper wrapper, bool read) {
  IDrvWorkTask* task = WorkTaskOf(item.host);
  if (!task || message.Text().empty()) return;
  // -1 stands for no worksheet. The wrapper replaces it when the message names one; otherwise
  // neither the result nor a status tag changes.
  item.group = -1;
  std::int32_t status = 0;
  (item.host->*wrapper)(message.parameter, message.Text(), item.group, status);
  if (item.group < 0) return;
  item.result = status;
  WriteUnsolicitedStatus(*task, item.group, status, read);
}

}  // namespace

// --- Copies -----------------------------------------------------------------------------------

void CDrvWriteItemWork::AssignAll(const CDrvWriteItemWork& source) {
  Assign(source);
  // A field added to the item must be copied here as well, or a copy runs with the value it had
  // before.
  lineIndex = source.lineIndex;
  address = source.address;
  virtualLine = source.virtualLine;
  queuedLine = source.queuedLine;
  writeStatus = source.writeStatus;
  writeCompleted = source.writeCompleted;
  value = source.value;
  tag = source.tag;
  pendingEntry = source.pendingEntry;
}

void CDrvExecuteMessageWork::AssignAll(const CDrvExecuteMessageWork& source) {
  Assign(source);
  message = source.message;
  wParam = source.wParam;
  lParam = source.lParam;
}

void CDrvModemCommandWork::AssignAll(const CDrvModemCommandWork& source) {
  Assign(source);
  subCommand = source.subCommand;
}

// Takes the message up to its terminator or to kUnsolicitedTextChars, whichever comes first; the
// rest is dropped without an error.
DrvUnsolicitedFields::DrvUnsolicitedFields(std::intptr_t parameter, const char16_t* message) : parameter(parameter) {
  if (!message) return;
  for (std::size_t i = 0; i < kUnsolicitedTextChars && message[i] != u'\0'; ++i) text[i] = message[i];
}

// --- Small calls ------------------------------------------------------------------------------

void CDrvIsGroupConnectedWork::Execute(int notify) {
  if (host) result = host->DrvIsGroupConnected(station.view(), header.view()) ? 1 : 0;
  Finish(notify);
}

void CDrvOnIdleWork::Execute(int notify) {
  if (host) host->DrvOnIdle();
  Finish(notify);
}

void CDrvRemoveGroupWork::Execute(int notify) {
  if (host) host->DrvRemoveGroup(group);
  Finish(notify);
}

void CDrvResetGroupWork::Execute(int notify) {
  if (host) host->DrvResetGroup(station.view(), header.view());
  Finish(notify);
}

void CDrvExecuteMessageWork::Execute(int notify) {
  if (host) result = static_cast<std::int32_t>(host->DrvExecuteMessage(message, wParam, lParam));
  Finish(notify);
}

void CDrvModemCommandWork::Execute(int notify) {
  if (host) {
    // A driver library need not have every entry, so each pointer is tested before its call; an
    // unknown command calls nothing.
    const DrvModemEntries& modem = host->ModemEntries();
    switch (subCommand) {
      case kDialOut:
        if (modem.SCDialOut) modem.SCDialOut(0);
        break;
      case kHangUp:
        if (modem.SCHangUp) modem.SCHangUp(0);
        break;
      case kReconnect:
        if (modem.SCReconnect) modem.SCReconnect(0);
        break;
      case kCleanUp:
        if (modem.SCCleanUp) modem.SCCleanUp();
        break;
      default:
        break;
    }
  }
  Finish(notify);
}

void CDrvInitializeGroupsWork::Execute(int notify) {
  if (host && sheetHeader && lines && lineCount > 0 && host->PrepareForReadingGroup(lineCount, lines))
    host->DrvInitializeGroups(DriverGroupNumber(group), station.view(), header.view(), lineCount);
  Finish(notify);
}

void CDrvInitializeVirtualGroupsWork::Execute(int notify) {
  // The order matters: the host joins the block's list only when the driver has taken the group
  // and no stop was requested, and the search keeps it from being listed twice.
  if (host && group != -1 && readBlock && lineCount > 0 && host->PrepareForReadingVirtualGroup(lineCount, *readBlock) &&
      host->DrvInitializeGroups(DriverGroupNumber(group), station.view(), header.view(), lineCount) &&
      !host->StopRequested() &&
      std::find(readBlock->hosts.begin(), readBlock->hosts.end(), host) == readBlock->hosts.end())
    readBlock->hosts.push_back(host);  // registered: its first read adds the group no second time
  Finish(notify);
}

// --- Unsolicited messages --------------------------------------------------------------------

void CDrvUnsolicitedReadWork::Execute(int notify) {
  RunUnsolicited(*this, *this, &CDrvDLL::DrvProcessUnsolicitedReadMessage, true);
  Finish(notify);
}

void CDrvUnsolicitedWriteWork::Execute(int notify) {
  RunUnsolicited(*this, *this, &CDrvDLL::DrvProcessUnsolicitedWriteMessage, false);
  Finish(notify);
}

// --- Reads ------------------------------------------------------------------------------------

void CDrvReadGroupWork::Execute(int notify) {
  IDrvWorkTask* task = WorkTaskOf(host);
  // Leaving here, before the driver was called, changes no status tag.
  if (!task || !sheetHeader || !lines || lineCount <= 0 || !host->PrepareForReadingGroup(lineCount, lines)) {
    Finish(notify);
    return;
  }
  const std::int32_t driverGroup = DriverGroupNumber(group);
  // Start and finish make up one attempt: when finish fails, the next attempt begins again with
  // start.
  result = RunWithRetries(*host, *task, [&](std::int32_t attempt, bool&) {
    std::int32_t status = 0;
    host->DrvReadGroupStart(station.view(), header.view(), lineCount, status, driverGroup);
    if (host->StopRequested()) return status;
    if (group >= 0) TraceDriverCall(*task, kTraceReadStart, station.view(), header.view(), {}, nullptr, status, group, attempt);
    if (status != 0) return status;
    host->DrvReadGroupFinish(driverGroup, lineCount, status);
    if (host->StopRequested()) return status;
    if (group >= 0) TraceDriverCall(*task, kTraceReadFinish, station.view(), header.view(), {}, nullptr, status, group, attempt);
    return status;
  });
  if (!host->StopRequested()) {
    WriteStatus(*task, SheetFieldTag(*sheetHeader, kSheetReadStatus), SheetFieldTag(*sheetHeader, kSheetReadCompleted),
                result);
    // The buffer values are used only after a good read; after a failed one the tags keep their
    // old values with quality 0.
    if (result != 0)
      for (std::int32_t i = 0; i < lineCount; ++i) SetBadQuality(*task, lines[i].tag);
    else
      RdUpdateValues(*task, group, lineCount, *sheetHeader, lines, host->Buffers().values);
  }
  Finish(notify);
}

void CDrvReadVirtualGroupWork::ClearQueuedFlags() {
  if (readBlock)
    for (CDriverSheetLine* line : readBlock->lines) ClearQueued(line);
}

void CDrvReadVirtualGroupWork::Execute(int notify) {
  IDrvWorkTask* task = WorkTaskOf(host);
  if (!task || group == -1 || !readBlock || lineCount <= 0 ||
      !host->PrepareForReadingVirtualGroup(lineCount, *readBlock)) {
    // Cleared on this way out too; otherwise the lines of a block that was never read would stay
    // marked as queued.
    ClearQueuedFlags();
    Finish(notify);
    return;
  }
  const std::int32_t driverGroup = DriverGroupNumber(group);
  result = RunWithRetries(*host, *task, [&](std::int32_t attempt, bool&) {
    std::int32_t status = 0;
    host->DrvReadGroupStartVirtual(station.view(), header.view(), lineCount, status, driverGroup, *readBlock);
    if (host->StopRequested()) return status;
    TraceBlockCall(*task, kTraceBlockReadStart, status, readBlock, nullptr, nullptr, attempt);
    if (status != 0) return status;
    host->DrvReadGroupFinish(driverGroup, lineCount, status);
    if (host->StopRequested()) return status;
    TraceBlockCall(*task, kTraceBlockReadFinish, status, readBlock, nullptr, nullptr, attempt);
    return status;
  });
  if (!host->StopRequested()) {
    // The status of a block goes to the main sheet's tags, not to those of a worksheet.
    const CDriverMainSheet& sheet = task->MainSheet();
    WriteStatus(*task, &sheet.readStatus, &sheet.readCompleted, result);
    if (result != 0)
      for (const CDriverSheetLine* line : readBlock->lines) SetBadQuality(*task, line ? &line->tag : nullptr);
    else
      RdUpdateValues2(*task, *readBlock, lineCount, host->Buffers().values);
    // Cleared last, after the values are in the tags. After a stop the lines are left alone, as
    // they may be gone.
    ClearQueuedFlags();
  }
  Finish(notify);
}

// --- Writes -----------------------------------------------------------------------------------

bool CDrvWriteItemWork::WriteWithRetries() {
  // Not tested for null: Execute calls this only once it has a task.
  IDrvWorkTask& task = *WorkTaskOf(host);
  const std::int32_t driverGroup = DriverGroupNumber(group);
  const bool sheetLine = group >= 0 && !virtualLine;
  bool wholeSheet = false;
  auto trace = [&](std::int32_t sheetCode, std::int32_t blockCode, std::int32_t status, std::int32_t attempt) {
    if (virtualLine)
      TraceBlockCall(task, blockCode, status, nullptr, virtualLine, &value, attempt);
    else
      TraceDriverCall(task, sheetCode, station.view(), header.view(), address.view(), &value, status, group, attempt);
  };
  result = RunWithRetries(*host, task, [&](std::int32_t attempt, bool& leave) {
    std::int32_t status = 0;
    // The driver counts lines from 1, so index 0 goes out as 1.
    host->DrvWriteItemStart(station.view(), header.view(), address.view(), driverGroup, lineIndex + 1, value, status);
    if (host->StopRequested()) return status;
    trace(kTraceWriteItemStart, kTraceLineWriteStart, status, attempt);
    if (status == 0) {
      host->DrvWriteItemFinish(driverGroup, status);
      if (host->StopRequested()) return status;
      if (status != kWriteWholeSheet) trace(kTraceWriteItemFinish, kTraceLineWriteFinish, status, attempt);
    }
    // kWriteWholeSheet is a request and not an error, so it ends the retries. For a line outside a
    // worksheet there is no sheet to write, and the code is retried and reported like any other
    // status.
    if (status == kWriteWholeSheet && sheetLine) wholeSheet = leave = true;
    return status;
  });
  return wholeSheet;
}

void CDrvWriteItemWork::WriteWholeSheet() {
  IDrvWorkTask& task = *WorkTaskOf(host);
  CDrvWriteGroupWork sheet(station.c_str(), header.c_str(), group, task.SheetLineCount(group), task.SheetRecord(group),
                           task.SheetItems(group));
  // The sheet runs here at once instead of being queued, so it needs the host set by hand. It
  // writes the sheet's write status itself, which is why Execute then skips its own.
  sheet.host = host;
  sheet.Execute(0);
}

void CDrvWriteItemWork::Execute(int notify) {
  IDrvWorkTask* task = WorkTaskOf(host);
  try {
    bool wholeSheet = false;
    if (task && tag &&
        host->PrepareForWritingItem(value, header.view(), address.view(), DriverGroupNumber(group), lineIndex + 1,
                                    *tag)) {
      wholeSheet = WriteWithRetries() && !host->StopRequested();
      if (wholeSheet)
        WriteWholeSheet();
      else if (!host->StopRequested())
        WriteStatus(*task, writeStatus, writeCompleted, result);
    }
    // The task's own line when the item carries a copy: the copy's flag is not what it looks at.
    if (!wholeSheet && !host->StopRequested()) ClearQueued(queuedLine ? queuedLine : virtualLine);
  } catch (...) {
    // An exception must not leave the entry in progress; Finish is not reached on this path.
    if (task && pendingEntry && !host->StopRequested()) task->ReleaseInProgress(pendingEntry);
    throw;
  }
  // Before the item goes back to its pool, where it may be taken again at once. A stopped
  // task may be gone by now: its list is cleared by its end.
  if (task && pendingEntry && !host->StopRequested()) task->ReleaseInProgress(pendingEntry);
  Finish(notify);
}

void CDrvWriteGroupWork::WriteLine(std::int32_t index, const CDrvValue& lineValue, const TagAddressKey& lineTag,
                                   std::int32_t& lastError) {
  // The status tags are null because the group item writes one status for the whole sheet after
  // the last line.
  CDrvWriteItemWork item(station.c_str(), header.c_str(), nullptr, group, index, nullptr, lineValue, nullptr, nullptr,
                         &lineTag, nullptr);
  item.address = SheetItemAddress(lines[index]);
  item.host = host;
  item.Execute(0);
  // A later success does not clear an error: results 0, 5, 0, 7, 0 leave 7.
  if (item.result != 0) lastError = item.result;
}

std::int32_t CDrvWriteGroupWork::WriteLineByLine() {
  std::int32_t lastError = 0;
  for (std::int32_t i = 0; i < lineCount; ++i) {
    const TagAddressKey* lineTag = lines[i].tag;
    if (!lineTag || lineTag->tag == 0) continue;
    int type = -1;
    DBGetTagType(lineTag->tag, type);
    // Types from 4 up are classes, and class 1 has type 4, hence the type - 3 below. A line that
    // already names a member, or whose type stays -1, is written as a single value.
    if (type < 4 || (lineTag->member & kMemberMask) != 0) {
      WriteLine(i, host->Buffers().values[i], *lineTag, lastError);
      continue;
    }
    // A whole class: each member, from 1, with the worksheet's scaling.
    const int members = DBClassGetMemberCount(type - 3);
    const DrvWriteScaling scaling{sheetHeader->rangeScaling != 0, sheetHeader->rawLow, sheetHeader->rawHigh,
                                  lines[i].scale1, lines[i].scale2};
    for (int member = 1; member <= members; ++member) {
      TagAddressKey memberTag = *lineTag;
      memberTag.member = static_cast<std::uint16_t>((memberTag.member & ~kMemberMask) | member);
      CDrvValue memberValue{};
      // A member whose value can't be had is still passed on, as a value without type, and the
      // loop goes on to the next member.
      if (!host->TagToDrvValue(scaling, memberTag, memberValue)) memberValue.type = kDrvTypeNone;
      WriteLine(i, memberValue, memberTag, lastError);
    }
  }
  return lastError;
}

void CDrvWriteGroupWork::Execute(int notify) {
  IDrvWorkTask* task = WorkTaskOf(host);
  if (!task || group == -1 || lineCount <= 0 || !sheetHeader || !lines ||
      !host->PrepareForWritingGroup(lineCount, header.view(), *sheetHeader, lines)) {
    Finish(notify);
    return;
  }
  const std::int32_t driverGroup = DriverGroupNumber(group);
  bool lineByLine = false;
  result = RunWithRetries(*host, *task, [&](std::int32_t attempt, bool& leave) {
    std::int32_t status = 0;
    host->DrvWriteGroupStart(station.view(), header.view(), lineCount, driverGroup, status);
    if (host->StopRequested()) return status;
    // The request for single lines is no outcome of the group call, so it is kept out of the
    // trace.
    if (status != kWriteLinesOneByOne)
      TraceDriverCall(*task, kTraceWriteGroupStart, station.view(), header.view(), {}, nullptr, status, group, attempt);
    if (status == 0) {
      host->DrvWriteGroupFinish(driverGroup, status);
      if (host->StopRequested()) return status;
      TraceDriverCall(*task, kTraceWriteGroupFinish, station.view(), header.view(), {}, nullptr, status, group, attempt);
    }
    if (status == kWriteLinesOneByOne) lineByLine = leave = true;
    return status;
  });
  // Replaces the driver's request code with the last error of the lines, or 0, so the status tag
  // shows how the lines went.
  if (lineByLine && !host->StopRequested()) result = WriteLineByLine();
  if (!host->StopRequested())
    WriteStatus(*task, SheetFieldTag(*sheetHeader, kSheetWriteStatus), SheetFieldTag(*sheetHeader, kSheetWriteCompleted),
                result);
  Finish(notify);
}

}  // namespace zorvik
