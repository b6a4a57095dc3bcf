// The legacy driver task's cycle and the handler of its messages: one driver operation at a
// time, started by a message and finished by polling its finish call once per cycle, with
// retries per kind and the worksheets' status tags.
#include <algorithm>
#include <cstring>

#include "core/resource_strings.h"
#include "drivers/legacy/legacy_driver_task.h"
#include "drivers/legacy/legacy_drv_values.h"

#include "platform/corelib/corelib.h"
#include "platform/corelib/corelib_queue_clean.h"
#include "platform/expr/expression_engine.h"
#include "platform/win/clock.h"
#include "util/diagnostic_log.h"
#include "util/file_time.h"

namespace zorvik {

// Runs one cycle of the task. Steps repeat until the time slice is used up, an operation is left
// waiting for the driver, or an idle step finds the queue empty. A waiting force write request is
// answered after the loop.
void CLegacyDriverTask::TaskMain() {
  m_setUpReported.Set();
  // A nonzero guard turns away a nested call, for example one made while WindowStep handles a
  // window message, so two loops never work on the same cycle state.
  if (m_cycleGuard != 0) return;
  if (m_cycleState == kCycleNotReady) {
    RefuseForceWriteRequest(u"the driver is not ready");
    return;
  }
  m_cycleGuard = 1;
  const std::uint32_t t0 = TickCount();
  // A negative time slice is raised to 0, since the cast to unsigned would make it huge; with 0 no
  // step runs. The first test ends the loop if the tick counter wraps below its starting value.
  while (TickCount() >= t0 && TicksBetween(t0, TickCount()) < static_cast<std::uint32_t>(std::max(m_timeSlice, 0))) {
    const int before = m_cycleState;
    WindowStep();
    if (m_cycleState == kCycleIdle)
      IdleStep();
    else
      FinishStep();
    // An operation in progress ends the loop and is polled again in the next cycle. If a finish
    // has just returned the state to idle, the loop goes round again and can start the next
    // message within the same slice.
    if (m_cycleState != kCycleIdle) break;
    // Pending retries are not in the queue. After a failed start with an empty queue, the retry
    // therefore waits for the next cycle, while after a failed finish the loop goes on and makes
    // it at once.
    if (before == kCycleIdle && CVGetNumMessages(m_taskId) == 0) break;
  }
  m_cycleGuard = 0;
  if (const std::shared_ptr<ForceWriteRequest> request = TakeForceWriteRequest()) {
    // The -1 stands if ProcessForcePLC is cut short, so the requester gets an answer in that case
    // too.
    std::int32_t result = -1;
    Guarded(u"ProcessForcePLC", [&] { result = ProcessForcePLC(request->texts); });
    AnswerForceWriteRequest(*request, result);
  }
}

// Finish steps do not pass through the queue: the state selects the step, and TaskProc is called
// directly with source task -1. Its result becomes the new state, which is the same state again
// while the driver is still busy.
void CLegacyDriverTask::FinishStep() {
  // Starting from the current state means that a finish call that fails inside the guard is polled
  // again in the next cycle.
  int next = m_cycleState;
  const auto finish = [&](std::uint32_t step, const char16_t* name) {
    Guarded(name, [&] { next = static_cast<int>(TaskProc(-1, step, 0, 0, 0)); });
  };
  switch (m_cycleState) {
    case kCycleReading:
      finish(CV_DRV_RDGROUP_FINISH, u"CV_DRV_RDGROUP_FINISH");
      break;
    case kCycleReadingVirtual:
      finish(CV_DRV_RDGROUP_FINISH2, u"CV_DRV_RDGROUP_FINISH2");
      break;
    case kCycleWritingItem:
      finish(CV_DRV_WRITEM_FINISH, u"CV_DRV_WRITEM_FINISH");
      break;
    case kCycleWritingVirtual:
      finish(CV_DRV_WRITEM_FINISH2, u"CV_DRV_WRITEM_FINISH2");
      break;
    case kCycleWritingGroup:
      finish(CV_DRV_WRGROUP_FINISH, u"CV_DRV_WRGROUP_FINISH");
      break;
    default:
      break;
  }
  m_cycleState = next;
}

void CLegacyDriverTask::WindowStep() {
  Guarded(u"DrvWindowsExecute", [&] { PumpDriverWindowMessage(m_window.get()); });
}

// A pending retry goes before the queue: while a retry count is nonzero, the stored message is
// handled and no new one is fetched. Otherwise one message is taken, and an empty queue first
// gives the sheets marked for idle reading their turn.
void CLegacyDriverTask::IdleStep() {
  Guarded(u"DrvOnIdle", [&] { Call(m_entries.QDrvOnIdle); });
  if (m_retries[kReadRetries] != 0 || m_retries[kGroupWriteRetries] != 0 || m_retries[kItemWriteRetries] != 0) {
    // Copied because RetryOrFail overwrites m_pendingMessage when the retried message fails again.
    const TaskMessage pending = m_pendingMessage;
    // Suppose the item write count is 1 before the retry. Another failure makes it 2 and it stays.
    // If the handler turns the message down, it is still 1 with the state idle, so it is cleared
    // and the queue is no longer held up.
    const auto before = m_retries;
    HandleMessage(pending, u"TaskProc (%d) ::Exception");
    // A retried message that ended without a new retry ends its count (a start in progress
    // keeps it until its finish).
    if (m_cycleState == kCycleIdle)
      for (std::size_t kind = 0; kind < m_retries.size(); ++kind)
        if (m_retries[kind] == before[kind]) m_retries[kind] = 0;
    // The record goes only when no retry is left, because the lParam of a pending write-state
    // message points to it.
    if (std::all_of(m_retries.begin(), m_retries.end(), [](std::uint32_t n) { return n == 0; }))
      m_pendingRecord.reset();
    return;
  }
  TaskMessage message;
  // Idle reads are posted only when no message is waiting, so they do not pile up behind other
  // work. A sheet qualifies when its readWhenIdle constant or tag is nonzero at this moment.
  if (CVGetMessageByPriority(message, m_taskId) == 0) {
    for (std::size_t sheet = 0; sheet < m_sheetRecords.size(); ++sheet) {
      const CSheetCellValue& idle = m_sheetRecords[sheet].readWhenIdle;
      TagConstant constant;
      constant.kind = idle.kind;
      constant.number = idle.number;
      constant.tag = idle.tag;
      double number = 0;
      CVGetCteVC(constant, number);
      if (number != 0) PostOwn(UM_DRV_READ_SHEET, static_cast<std::uint16_t>(sheet), 0, kRequestPriority);
    }
    // The second fetch takes one of the reads just posted; the others stay queued for later steps.
    if (CVGetMessageByPriority(message, m_taskId) == 0) return;
  }
  HandleMessage(message, u"TaskProc (%d) :: Exception");
}

// Makes the handler's return value the next cycle state, so a start that was accepted moves the
// task into the matching finish state.
void CLegacyDriverTask::HandleMessage(const TaskMessage& message, const char16_t* guardForm) {
  int next = kCycleIdle;
  const bool done = Guarded(FormatWide(guardForm, static_cast<int>(message.messageId)), [&] {
    next = static_cast<int>(
        TaskProc(message.sourceTask, message.messageId, message.wParam, message.lParam, message.detail));
  });
  // A failed handler leaves the state as it was.
  if (done) m_cycleState = next;
}

// Serves both the queued messages and the finish steps from FinishStep, and returns the next cycle
// state. The meaning of wParam depends on the message: a sheet index for sheet reads and writes,
// but the write kind for item writes, where lParam carries sheet and row. Unknown messages end in
// the idle state.
std::intptr_t CLegacyDriverTask::TaskProc(std::intptr_t sourceTask, std::uint32_t messageId, std::uint16_t wParam,
                                          std::intptr_t lParam, std::uint32_t field) {
  switch (messageId) {
    case UM_DRV_READ_SHEET:
      return ReadSheetStart(wParam);
    case CV_DRV_RDGROUP_FINISH:
      return ReadSheetFinish();
    case UM_DRV_WRITE_ITEM:
      return WriteItemStart(wParam, lParam, static_cast<int>(sourceTask), field, nullptr);
    case CV_DRV_WRITEM_FINISH:
      return WriteItemFinish();
    case UM_DRV_READ_BLOCK:
      return ReadVirtualStart(wParam);
    case CV_DRV_RDGROUP_FINISH2:
      return ReadVirtualFinish();
    case UM_DRV_WRITE_MAIN_ITEM:
      return WriteVirtualStart(wParam, lParam, static_cast<int>(sourceTask), field, nullptr);
    case CV_DRV_WRITEM_FINISH2:
      return WriteVirtualFinish();
    case kWriteStateMessage:
      return WriteStateStart(wParam, lParam, static_cast<int>(sourceTask), field);
    case UM_DRV_WRITE_SHEET:
      return WriteSheetStart(wParam);
    case CV_DRV_WRGROUP_FINISH:
      return WriteSheetFinish();
    case CV_DRV_WRGROUP_DONE:
      return WriteSheetDone(wParam);
    // Queued messages are handled while the cycle is idle, so the groups are not replaced under a
    // driver operation that IdleStep started and that still awaits its finish.
    case UM_DRV_SCREEN_CHANGED: {
      const std::uint32_t start = TickCount();
      RemoveVirtualGroups(true);
      BuildVirtualGroups(VirtualBuild::kReadGroupsAgain);
      if (CVGetLogDebug(1) != 0 || CVGetLogDebug(2) != 0)
        CVTrace(FormatWide(LoadResourceString(283), SheetPrefix(), static_cast<long>(TicksBetween(start, TickCount()))));
      return kCycleIdle;
    }
    case UM_DRV_STATION_CHANGED: {
      const std::uint32_t start = TickCount();
      RemoveVirtualGroups(false);
      BuildVirtualGroups(VirtualBuild::kAllAgain);
      if (CVGetLogDebug(1) != 0 || CVGetLogDebug(2) != 0)
        CVTrace(FormatWide(LoadResourceString(283), SheetPrefix(), static_cast<long>(TicksBetween(start, TickCount()))));
      return kCycleIdle;
    }
    case UM_DRV_DIAL_OUT:
      return ExecuteModemCommand(m_modem.SCDialOut);
    case UM_DRV_HANG_UP:
      return ExecuteModemCommand(m_modem.SCHangUp);
    case UM_DRV_RECONNECT:
      return ExecuteModemCommand(m_modem.SCReconnect);
    default:
      return kCycleIdle;
  }
}

// Posts a message instead of rebuilding here, so the rebuild happens inside the task's own cycle,
// between driver operations. A negative task id means there is no queue to post to.
void CLegacyDriverTask::OnScreenChanged() {
  const int taskId = m_taskId;
  if (taskId < 0) return;
  TaskMessage message;
  CVMakeMessage(message, taskId, UM_DRV_SCREEN_CHANGED, 0, 0, kUrgentPriority, m_mainWindowHandle);
  CVGenerateMessage(message, -1);
}

// A driver without the command has a null pointer here, and the message then has no effect. Modem
// commands have no finish step, so the state returns to idle directly.
int CLegacyDriverTask::ExecuteModemCommand(SCLineFn* command) {
  if (command != nullptr) command(0);
  return kCycleIdle;
}

void CLegacyDriverTask::PostOwn(std::uint32_t id, std::uint16_t wParam, std::intptr_t lParam, int priority) {
  TaskMessage message;
  CVMakeMessage(message, m_taskId, id, wParam, lParam, priority, static_cast<std::intptr_t>(m_driverWindowHandle));
  CVGenerateMessage(message, -1);
}

// Stores the message for another try, or runs `fail` once when the tries are used up. With a limit
// of 2, the first failure raises the count to 1 and the second to 2; the third finds 2 < 2 false,
// resets the count and fails. That makes three tries with one report. The result is idle either
// way, and IdleStep picks up the stored message.
int CLegacyDriverTask::RetryOrFail(RetryKind kind, std::uint32_t id, std::uint16_t wParam, std::intptr_t lParam,
                                   const std::function<void()>& fail) {
  std::uint32_t& retries = m_retries[static_cast<std::size_t>(kind)];
  if (retries < RetryLimit()) {
    m_pendingRecord.reset();
    if (id == kWriteStateMessage) {
      // Without a captured state there is nothing to send again, so neither the message nor the
      // count changes.
      if (m_currentCapture == nullptr) return kCycleIdle;
      // The retry gets its own copy because the message carries a bare pointer, while
      // m_currentCapture is replaced by the next item write.
      m_pendingRecord = std::make_unique<WriteStateRecord>(*m_currentCapture);
      lParam = reinterpret_cast<std::intptr_t>(m_pendingRecord.get());
    }
    CVMakeMessage(m_pendingMessage, m_taskId, id, wParam, lParam, kUrgentPriority,
                  static_cast<std::intptr_t>(m_driverWindowHandle));
    ++retries;
    return kCycleIdle;
  }
  retries = 0;
  fail();
  return kCycleIdle;
}

// The completed tag flips between 0 and 1, so two equal results in a row still show as a change.
// The status is written first, so logic that reacts to the flip finds the new status. A tag number
// of 0 means that no tag is configured.
void CLegacyDriverTask::ReportStatus(const TagAddressKey& status, const TagAddressKey& completed, std::int32_t value) {
  if (status.tag != 0) CVWriteDouble(status, value, m_taskId);
  if (completed.tag == 0) return;
  double current = 0;
  CVReadDouble(completed, current);
  CVWriteDouble(completed, current == 0 ? 1 : 0, m_taskId);
}

// Sets the quality to 0 and leaves the values alone, so the last value read remains visible in the
// tags.
void CLegacyDriverTask::SetItemsBad(int sheet) {
  for (const LegacySheetItem& item : m_sheetItems[static_cast<std::size_t>(sheet)])
    if (item.tag.tag != 0) CVSetQuality(item.tag, 0, m_taskId);
}

// Neither index is checked here, so callers have to pass a sheet and row they have already found
// to be in range.
LegacyScaling CLegacyDriverTask::SheetScaling(int sheet, int row) const {
  const LegacySheetRecord& record = m_sheetRecords[static_cast<std::size_t>(sheet)];
  const LegacySheetItem& item = m_sheetItems[static_cast<std::size_t>(sheet)][static_cast<std::size_t>(row)];
  return LegacyScaling{record.scalingMode, record.defaultMinimum, record.defaultMaximum, item.numberA, item.numberB};
}

std::int32_t CLegacyDriverTask::DriverType(const std::u16string& header, const std::u16string& address) {
  return Call(m_entries.QDrvGetType, header.c_str(), address.c_str());
}

namespace {
// Gives back a function, so the range is read from the tag only if the scaling asks for it. The
// tag is captured by value, which lets the function outlive the caller's reference.
TagRangeReader RangeOf(const TagAddressKey& tag) {
  return [tag] {
    TagRange range;
    TagAddressKey field = tag;
    // Replaces just the field bits under kFieldMask and keeps the other bits of the tag's field.
    field.field = static_cast<std::uint16_t>((tag.field & ~kFieldMask) | kFieldRangeLow);
    CVReadDouble(field, range.minimum);
    field.field = static_cast<std::uint16_t>((tag.field & ~kFieldMask) | kFieldRangeHigh);
    CVReadDouble(field, range.maximum);
    return range;
  };
}
}  // namespace

// The driver's quality and time stamp travel with the scaled value. A scaling result that is
// neither number nor text leaves the tag untouched.
void CLegacyDriverTask::WriteReadValue(const TagAddressKey& tag, const CDrvValue& value,
                                       const LegacyScaling& scaling) {
  const LegacyTagValue scaled = ScaleReadValue(value, scaling, RangeOf(tag));
  const FileTime time = FromDrvFileTime(value.timeStamp);
  if (scaled.kind == LegacyTagValue::kNumber)
    CVWriteDoubleEx(tag, scaled.number, value.quality, time, m_taskId);
  else if (scaled.kind == LegacyTagValue::kText)
    CVWriteStringEx(tag, scaled.text, value.quality, time, m_taskId);
}

// Builds the value to send in the type the driver asked for, from the captured value if there is
// one and otherwise from the tag as it is now. False means the scaling refused the type, and the
// caller must not send `value` as it stands.
bool CLegacyDriverTask::RowWriteValue(const TagAddressKey& tag, std::int32_t type, const LegacyScaling& scaling,
                                      CDrvValue& value, const MathValue* captured) {
  value = CDrvValue{};
  double number = 0;
  char16_t text[kLegacyStringValueChars + 1] = {};
  if (captured != nullptr) {
    if (type == kDrvTypeString)
      MTGetString(text, *captured, kLegacyStringValueChars + 1);
    else
      number = MTGetReal(*captured);
  } else if (type == kDrvTypeString) {
    CVReadString(tag, text, kLegacyStringValueChars + 1);
  } else {
    CVReadDouble(tag, number);
  }
  if (!ScaleWriteValue(type, number, text, scaling, RangeOf(tag), value)) {
    if (CVGetLogDebug(2) != 0)
      CVTrace(FormatWide(u"Driver %s  Write item: the driver's type %d cannot be written", m_name, type));
    return false;
  }
  value.quality = kDrvQualityGood;
  const TagDefinition* definition = nullptr;
  TagRecord record{};
  // The value carries the tag's own time stamp, with the current time as a substitute when the tag
  // cannot be found.
  value.timeStamp = CVFindVar(tag, &definition, &record, 0) != 0 ? ToDrvFileTime(record.timeStamp) : LocalNowFileTime();
  return true;
}

// Tells whether a write of this row is still queued. WriteSheetValues then skips the row, since
// storing the value just read would replace the one waiting to be sent.
bool CLegacyDriverTask::WriteWaits(int sheet, int row) {
  TaskMessage probe;
  CVMakeMessage(probe, m_taskId, UM_DRV_WRITE_ITEM, 0, static_cast<std::intptr_t>(SheetLineIdentity(sheet, row)),
                kWritePriority, static_cast<std::intptr_t>(m_driverWindowHandle));
  if (CVFindMessage(probe, m_taskId) != 0) return true;
  const auto n = static_cast<std::size_t>(sheet);
  if (!m_driverAndOpc || n >= m_sheetWriteStates.size() || static_cast<std::size_t>(row) >= m_sheetWriteStates[n].size())
    return false;
  // A write-state message refers to its row by the address of the row's state record, so the probe
  // has to carry that same pointer.
  CVMakeMessage(probe, m_taskId, kWriteStateMessage, 0,
                reinterpret_cast<std::intptr_t>(m_sheetWriteStates[n][static_cast<std::size_t>(row)].get()),
                kWritePriority, static_cast<std::intptr_t>(m_driverWindowHandle));
  return CVFindMessage(probe, m_taskId) != 0;
}

// --- Read a sheet ---------------------------------------------------------------------------

int CLegacyDriverTask::ReadSheetStart(std::uint16_t sheet) {
  // This read brings what the sheet's other waiting reads would: they are merged into it, so
  // that repeated triggers do not pile up in front of the writes.
  if (m_taskId >= 0)
    CVCleanMessagesWhere(m_taskId, [sheet](const TaskMessage& message) {
      return message.messageId == UM_DRV_READ_SHEET && message.wParam == sheet;
    });
  if (sheet >= m_sheetItems.size() || sheet >= m_sheetRecords.size()) return kCycleIdle;
  m_currentSheet = sheet;
  const std::vector<LegacySheetItem>& items = m_sheetItems[sheet];
  // At least one entry stays unused: with 4 entries a sheet may have up to 3 rows. Freed buffers
  // have 0 entries, so this test turns the read away in that case too.
  if (items.empty() || items.size() >= m_callBuffers.Entries()) return kCycleIdle;
  for (std::size_t k = 0; k < items.size(); ++k) m_callBuffers.SetAddress(k, items[k].address);
  const LegacySheetRecord& record = m_sheetRecords[sheet];
  const std::u16string station = Evaluate(record.station, kExpressionChars);
  const std::u16string header = Evaluate(record.header, kExpressionChars);
  const auto count = static_cast<std::int32_t>(items.size());
  std::int32_t status = 0;
  // The Ex form also gets the sheet number, counted from 1, so index 0 is passed as 1.
  if (m_entries.QDrvReadGroupStart)
    Call(m_entries.QDrvReadGroupStart, station.c_str(), header.c_str(), m_callBuffers.Addresses(), count, &status);
  else
    Call(m_entries.QDrvReadGroupStartEx, station.c_str(), header.c_str(), m_callBuffers.Addresses(), count, &status,
                                   sheet + 1);
  TraceGroupStep(UM_DRV_READ_SHEET, u"", status, sheet);
  // Status 0 means the driver accepted the read, and the finish is polled from the next cycle on.
  // After any other status no finish is called for this try.
  if (status == 0) return kCycleReading;
  return RetryOrFail(kReadRetries, UM_DRV_READ_SHEET, sheet, 0, [this, sheet, status] {
    ReportStatus(m_sheetRecords[sheet].readStatus, m_sheetRecords[sheet].readCompleted, status);
    SetItemsBad(sheet);
  });
}

// Asks the driver once whether the read has ended and returns false while it has not. Both driver
// forms leave their results in m_values, so the callers need not know which was used. `count` must
// be within the entries of the buffers.
bool CLegacyDriverTask::PollReadFinish(std::int32_t count, const std::function<TagAddressKey(std::size_t)>& tagOf,
                                       std::int32_t& status) {
  status = 0;
  if (m_entries.QDrvReadGroupFinish) {
    if (Call(m_entries.QDrvReadGroupFinish, m_callBuffers.Values(), count, &status) == 0) return false;
    // Plain records are converted to full ones with one common time for the whole sheet.
    const DrvFileTime now = LocalNowFileTime();
    for (std::int32_t k = 0; k < count; ++k)
      ToFullValue(m_callBuffers.Values()[k], m_values[static_cast<std::size_t>(k)], now);
    return true;
  }
  char16_t name[kTagNameChars + 1];
  for (std::int32_t k = 0; k < count; ++k) {
    // Emptied for each row, so a tag whose name cannot be found does not pass on the name of the
    // row before.
    name[0] = u'\0';
    DBGetVarName(tagOf(static_cast<std::size_t>(k)), name, kTagNameChars);
    m_callBuffers.SetTagName(static_cast<std::size_t>(k), name);
  }
  return Call(m_entries.QDrvReadGroupFinishExt, m_values.data(), m_callBuffers.TagNames(), count, &status) != 0;
}

void CLegacyDriverTask::WriteSheetValues(int sheet, const CDrvValue* values) {
  const std::vector<LegacySheetItem>& items = m_sheetItems[static_cast<std::size_t>(sheet)];
  for (std::size_t k = 0; k < items.size(); ++k) {
    const LegacySheetItem& item = items[k];
    // A row is left alone if it has no tag, if the driver gave no value for it, or if a write of
    // it is still waiting.
    if (item.tag.tag == 0 || values[k].type == kDrvTypeNone || WriteWaits(sheet, static_cast<int>(k))) continue;
    WriteReadValue(item.tag, values[k], SheetScaling(sheet, static_cast<int>(k)));
  }
}

// Works on m_currentSheet as set by ReadSheetStart, which holds because no other operation starts
// until this one is back to idle.
int CLegacyDriverTask::ReadSheetFinish() {
  const int sheet = m_currentSheet;
  const std::vector<LegacySheetItem>& items = m_sheetItems[static_cast<std::size_t>(sheet)];
  const auto count = static_cast<std::int32_t>(items.size());
  std::int32_t status = 0;
  if (!PollReadFinish(count, [&items](std::size_t k) { return items[k].tag; }, status)) return kCycleReading;
  TraceGroupStep(CV_DRV_RDGROUP_FINISH, u"", status, sheet);
  const LegacySheetRecord& record = m_sheetRecords[static_cast<std::size_t>(sheet)];
  if (status == 0) {
    // Values go in before the status and the completion flip, so logic triggered by the flip reads
    // the new values.
    WriteSheetValues(sheet, m_values.data());
    ReportStatus(record.readStatus, record.readCompleted, 0);
    m_retries[kReadRetries] = 0;
    return kCycleIdle;
  }
  // A failed finish repeats the whole read from its start; the finish alone is not called again.
  return RetryOrFail(kReadRetries, UM_DRV_READ_SHEET, static_cast<std::uint16_t>(sheet), 0, [this, sheet, status] {
    ReportStatus(m_sheetRecords[static_cast<std::size_t>(sheet)].readStatus,
                 m_sheetRecords[static_cast<std::size_t>(sheet)].readCompleted, status);
    SetItemsBad(sheet);
  });
}

// --- Write one item -------------------------------------------------------------------------

std::int32_t CLegacyDriverTask::StartItemWrite(const std::u16string& station, const std::u16string& header,
                                               const std::u16string& address, CDrvValue& value) {
  std::int32_t status = 0;
  if (m_entries.QDrvWriteItemStart) {
    // This plain copy ends with the function, so a driver of this form has to take the value
    // during the start call and not keep the pointer.
    LegacyDrvValue plain = ToPlainValue(value);
    Call(m_entries.QDrvWriteItemStart, station.c_str(), header.c_str(), address.c_str(), &plain, &status);
  } else {
    Call(m_entries.QDrvWriteItemStartExt, station.c_str(), header.c_str(), address.c_str(), &value, &status);
  }
  return status;
}

// Starts the write of one row. Kind 0 is a write caused by a tag change: it is subject to the
// sheet's enabling condition and reports to the status tags. Other kinds skip that condition and
// leave their result in m_lastForcedStatus.
int CLegacyDriverTask::WriteItemStart(std::uint16_t kind, std::intptr_t lParam, int sourceTask, std::uint32_t field,
                                      std::unique_ptr<WriteStateRecord> captured) {
  // The low 16 bits hold the sheet and the next 16 the row: 0x00020001 is row 2 of sheet 1.
  const int sheet = static_cast<int>(lParam & 0xFFFF);
  const int row = static_cast<int>((lParam >> 16) & 0xFFFF);
  m_currentWriteKind = kind;
  // Replaced even by null, so a write without a capture sends the tag's present value and not an
  // older captured one.
  m_currentCapture = std::move(captured);
  if (static_cast<std::size_t>(sheet) >= m_sheetItems.size() || static_cast<std::size_t>(sheet) >= m_sheetRecords.size() ||
      static_cast<std::size_t>(row) >= m_sheetItems[static_cast<std::size_t>(sheet)].size())
    return kCycleIdle;
  const LegacySheetRecord& record = m_sheetRecords[static_cast<std::size_t>(sheet)];
  const LegacySheetItem& item = m_sheetItems[static_cast<std::size_t>(sheet)][static_cast<std::size_t>(row)];
  // Storing a read value also changes the tag, with this task as the source; sending that back
  // would echo each read to the device. A retry is let through by its nonzero count.
  if (kind == 0 && m_retries[kItemWriteRetries] == 0 && sourceTask == m_taskId) return kCycleIdle;
  if (kind == 0) {
    TagConstant constant;
    constant.kind = record.writeOnTagChange.kind;
    constant.number = record.writeOnTagChange.number;
    constant.tag = record.writeOnTagChange.tag;
    double number = 0;
    CVGetCteVC(constant, number);
    if (number == 0) return kCycleIdle;
  }
  // A change in another field of the same tag does not concern this row.
  if (item.tag.tag == 0 || (field & kFieldMask) != (item.tag.field & kFieldMask)) return kCycleIdle;
  // Sheet and row are kept for WriteItemFinish, which receives no arguments.
  m_currentSheet = sheet;
  m_currentRow = row;
  const std::u16string header = Evaluate(record.header, kExpressionChars);
  const std::int32_t type = DriverType(header, item.address);
  if (type == kDrvTypeNone) return kCycleIdle;
  // The first record of m_values serves as the value to send. It outlives this function, and reads
  // and sheet writes use it only when no item write is in progress.
  CDrvValue& value = m_values[0];
  if (!RowWriteValue(item.tag, type, SheetScaling(sheet, row), value,
                     m_currentCapture ? &m_currentCapture->value : nullptr))
    return kCycleIdle;
  const std::int32_t status = StartItemWrite(Evaluate(record.station, kExpressionChars), header, item.address, value);
  if (status == 0) return kCycleWritingItem;
  // On this status, a write caused by a tag change is replaced by a write of the whole sheet,
  // without a retry or a status report.
  if (kind == 0 && status == 32000) {
    PostOwn(UM_DRV_WRITE_SHEET, static_cast<std::uint16_t>(sheet), 0, kWritePriority);
    return kCycleIdle;
  }
  TraceGroupStep(UM_DRV_WRITE_ITEM, item.address, status, sheet);
  if (kind != 0 && m_retries[kItemWriteRetries] < RetryLimit() && LogOn()) CVTrace(LoadResourceString(284));
  return RetryOrFail(kItemWriteRetries, ItemRetryId(UM_DRV_WRITE_ITEM), kind, lParam, [this, kind, sheet, status] {
    if (kind != 0) {
      m_lastForcedStatus = status;
      return;
    }
    ReportStatus(m_sheetRecords[static_cast<std::size_t>(sheet)].writeStatus,
                 m_sheetRecords[static_cast<std::size_t>(sheet)].writeCompleted, status);
  });
}

// Common end of item writes: returns `busy` while the driver is not done, then succeeds, retries
// or fails. The retry arguments describe the start message to repeat, and `report` is used for
// kind 0 only.
int CLegacyDriverTask::FinishItemWrite(int busy, std::uint32_t retryId, std::uint16_t retryWParam,
                                       std::intptr_t retryLParam, const std::function<void(std::int32_t)>& report,
                                       const std::function<void(std::int32_t)>& trace) {
  std::int32_t status = 0;
  if (Call(m_entries.QDrvWriteItemFinish, &status) == 0) return busy;
  trace(status);
  const std::uint16_t kind = m_currentWriteKind;
  const auto end = [this, kind, &report](std::int32_t result) {
    if (kind != 0)
      m_lastForcedStatus = result;
    else
      report(result);
  };
  if (status == 0) {
    m_retries[kItemWriteRetries] = 0;
    end(0);
    return kCycleIdle;
  }
  if (kind != 0 && m_retries[kItemWriteRetries] < RetryLimit() && LogOn()) CVTrace(LoadResourceString(284));
  // Holding `end` by reference is enough, because RetryOrFail runs the callback before it returns
  // and does not store it.
  return RetryOrFail(kItemWriteRetries, retryId, retryWParam, retryLParam, [&end, status] { end(status); });
}

// Packs sheet and row into an lParam again, so a retry goes through WriteItemStart. Without a
// capture, that sends the value the tag has by then.
int CLegacyDriverTask::WriteItemFinish() {
  const int sheet = m_currentSheet;
  const int row = m_currentRow;
  const std::uint16_t kind = m_currentWriteKind;
  return FinishItemWrite(
      kCycleWritingItem, ItemRetryId(UM_DRV_WRITE_ITEM), kind,
      static_cast<std::intptr_t>(SheetLineIdentity(sheet, row)),
      [this, sheet](std::int32_t status) {
        ReportStatus(m_sheetRecords[static_cast<std::size_t>(sheet)].writeStatus,
                     m_sheetRecords[static_cast<std::size_t>(sheet)].writeCompleted, status);
      },
      [this, kind, sheet, row](std::int32_t status) {
        if (kind == 0)
          TraceGroupStep(CV_DRV_WRITEM_FINISH,
                         m_sheetItems[static_cast<std::size_t>(sheet)][static_cast<std::size_t>(row)].address, status,
                         sheet);
      });
}

// --- Write a sheet --------------------------------------------------------------------------

void CLegacyDriverTask::PostItemWrites(std::uint16_t sheet) {
  const std::size_t rows = m_sheetItems[sheet].size();
  for (std::size_t k = 0; k < rows; ++k)
    PostOwn(UM_DRV_WRITE_ITEM, 1, static_cast<std::intptr_t>(SheetLineIdentity(sheet, static_cast<int>(k))),
            kWritePriority);
  PostOwn(CV_DRV_WRGROUP_DONE, sheet, 0, kRequestPriority);
  // The posted messages run in later steps, so clearing here keeps the result of an earlier write
  // out of this sheet's closing report.
  m_lastForcedStatus = 0;
}

// Sends all rows of a sheet in one driver call, or posts them one by one if the driver has no
// group write or answers that it wants single writes. Both value forms are prepared, and the entry
// point found decides which one is passed.
int CLegacyDriverTask::WriteSheetStart(std::uint16_t sheet) {
  if (sheet >= m_sheetItems.size() || m_sheetItems[sheet].empty() ||
      m_sheetItems[sheet].size() >= m_callBuffers.Entries())
    return kCycleIdle;
  if (!m_entries.HasWriteGroupStart()) {
    PostItemWrites(sheet);
    return kCycleIdle;
  }
  m_currentSheet = sheet;
  const LegacySheetRecord& record = m_sheetRecords[sheet];
  const std::vector<LegacySheetItem>& items = m_sheetItems[sheet];
  const std::u16string header = Evaluate(record.header, kExpressionChars);
  for (std::size_t k = 0; k < items.size(); ++k) {
    CDrvValue& value = m_values[k];
    // m_values still holds records from the previous operation. Rows without a tag keep
    // kDrvTypeNone but stay in the arrays, so values, addresses and names line up by index.
    value = CDrvValue{};
    value.type = kDrvTypeNone;
    if (items[k].tag.tag != 0) {
      const std::int32_t type = DriverType(header, items[k].address);
      // One row without a driver type ends the whole write before the driver is called.
      if (type == kDrvTypeNone) return kCycleIdle;
      // A type that cannot be written sends no value rather than a zero.
      if (!RowWriteValue(items[k].tag, type, SheetScaling(sheet, static_cast<int>(k)), value)) {
        value = CDrvValue{};
        value.type = kDrvTypeNone;
      }
    }
    m_callBuffers.SetAddress(k, items[k].address);
    m_callBuffers.Values()[k] = ToPlainValue(value);
  }
  const std::u16string station = Evaluate(record.station, kExpressionChars);
  const auto count = static_cast<std::int32_t>(items.size());
  std::int32_t status = 0;
  if (m_entries.QDrvWriteGroupStart) {
    Call(m_entries.QDrvWriteGroupStart, station.c_str(), header.c_str(), m_callBuffers.Addresses(), m_callBuffers.Values(),
                                  count, &status);
  } else if (m_entries.QDrvWriteGroupStartExt) {
    Call(m_entries.QDrvWriteGroupStartExt, station.c_str(), header.c_str(), m_callBuffers.Addresses(), m_values.data(),
                                     count, &status);
  } else {
    char16_t name[kTagNameChars + 1];
    for (std::size_t k = 0; k < items.size(); ++k) {
      name[0] = u'\0';
      DBGetVarName(items[k].tag, name, kTagNameChars);
      m_callBuffers.SetTagName(k, name);
    }
    // This form takes plain values plus the tag names, which are therefore looked up in this
    // branch alone.
    Call(m_entries.QDrvWriteGroupStartExt2, station.c_str(), header.c_str(), m_callBuffers.Addresses(),
                                      m_callBuffers.Values(), m_callBuffers.TagNames(), count, &status);
  }
  // Tested before the trace and the retry, so this answer counts as a change of method and not as
  // a failure.
  if (status == 32001) {
    PostItemWrites(sheet);
    return kCycleIdle;
  }
  TraceGroupStep(UM_DRV_WRITE_SHEET, u"", status, sheet);
  if (status == 0) return kCycleWritingGroup;
  return RetryOrFail(kGroupWriteRetries, UM_DRV_WRITE_SHEET, sheet, 0, [this, sheet, status] {
    ReportStatus(m_sheetRecords[sheet].writeStatus, m_sheetRecords[sheet].writeCompleted, status);
  });
}

// Polls the group write begun by WriteSheetStart, whose sheet is still in m_currentSheet.
int CLegacyDriverTask::WriteSheetFinish() {
  std::int32_t status = 0;
  if (Call(m_entries.QDrvWriteGroupFinish, &status) == 0) return kCycleWritingGroup;
  const auto sheet = static_cast<std::uint16_t>(m_currentSheet);
  TraceGroupStep(CV_DRV_WRGROUP_FINISH, u"", status, sheet);
  const auto report = [this, sheet](std::int32_t result) {
    ReportStatus(m_sheetRecords[sheet].writeStatus, m_sheetRecords[sheet].writeCompleted, result);
  };
  if (status == 0) {
    m_retries[kGroupWriteRetries] = 0;
    report(0);
    return kCycleIdle;
  }
  // The retry starts the sheet write afresh and so collects the tag values again, which may have
  // changed since the failed try.
  return RetryOrFail(kGroupWriteRetries, UM_DRV_WRITE_SHEET, sheet, 0, [report, status] { report(status); });
}

// Closes a sheet that was written row by row: the rows themselves do not touch the status tags, so
// the sheet reports once, here.
int CLegacyDriverTask::WriteSheetDone(std::uint16_t sheet) {
  if (sheet >= m_sheetRecords.size()) return kCycleIdle;
  TraceGroupStep(CV_DRV_WRGROUP_DONE, u"", m_lastForcedStatus, sheet);
  ReportStatus(m_sheetRecords[sheet].writeStatus, m_sheetRecords[sheet].writeCompleted, m_lastForcedStatus);
  return kCycleIdle;
}

}  // namespace zorvik
