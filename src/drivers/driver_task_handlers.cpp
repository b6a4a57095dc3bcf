// The handlers of the driver task's requests: each answers done (the request leaves the
// pending list) or not now (it keeps its place), and the handlers of the driver window's
// messages, which wait for their item.
#include <algorithm>
#include <mutex>

#include "core/task_base.h"
#include "drivers/driver_task.h"
#include "drivers/drv_work_items.h"
#include "platform/corelib/corelib.h"
#include "platform/expr/expression_engine.h"
#include "platform/win/clock.h"
#include "util/diagnostic_log.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

// Index of the header cell that SheetWriteEnabled reads; WriteSheetItem sends a line only when
// that cell evaluates to non-zero.
constexpr int kWriteEnableField = 6;

// Member 0 means none was named, so the tag keeps its own. Otherwise only the bits under
// kMemberMask are replaced, and the other bits of the member field stay as they were.
TagAddressKey WithMember(TagAddressKey tag, int member) {
  if (member != 0) tag.member = static_cast<std::uint16_t>((tag.member & ~kMemberMask) | (member & kMemberMask));
  return tag;
}

}  // namespace

// The view need not end in a null, so it is copied into a string before its pointer goes to
// CVExecuteString. The buffer starts zeroed: if nothing is written to it, the result is empty
// text. A result holds at most 1024 characters plus the terminator.
std::u16string CDriverTask::EvaluateText(std::u16string_view text) {
  constexpr int kEvaluatedTextChars = 1025;
  const std::u16string terminated(text);
  char16_t evaluated[kEvaluatedTextChars] = {};
  CVExecuteString(terminated.c_str(), evaluated, kEvaluatedTextChars, 1);
  return evaluated;
}

// Handlers that rebuild sheets or read blocks ask this first, because posted items carry pointers
// to sheet records, sheet items and blocks that such a rebuild replaces.
bool CDriverTask::AnyHostBusy() const {
  return std::any_of(m_hosts.begin(), m_hosts.end(), [](const CDrvDLL::Ptr& host) { return host->IsBusy(); });
}

// Finds the host by address, not by content. The index also selects its entry in m_posted, which
// runs parallel to m_hosts; a host not in the list gives m_hosts.size().
std::size_t CDriverTask::HostIndex(const CDrvDLL& host) const {
  for (std::size_t i = 0; i < m_hosts.size(); ++i)
    if (m_hosts[i].get() == &host) return i;
  return m_hosts.size();
}

// The caller must have reserved the host. The entry is filled in before the work starts, so that
// ReadSheet and HostBusyWith can tell what a busy host is doing. It outlives the work, so it means
// something only while the host is busy. If the start fails, the reservation is released here and
// the caller must not release it again. The tag and line in the entry belong to the caller, who
// sets them beforehand.
bool CDriverTask::Post(CDrvDLL& host, const CDrvWorkItem& item, bool virtualLine) {
  const std::size_t index = HostIndex(host);
  if (index < m_posted.size()) {
    PostedWork& posted = m_posted[index];
    posted.kind = item.kind;
    posted.group = item.group;
    posted.station = item.station.view();
    posted.virtualLine = virtualLine;
  }
  if (host.StartWork(item)) return true;
  host.ClearBusy();
  return false;
}

// A missing cell, a constant that cannot be evaluated and a value of 0 all mean that writing is
// off.
bool CDriverTask::SheetWriteEnabled(int sheet) {
  const auto* enable = static_cast<const TagConstant*>(GetHeaderCell(sheet, kWriteEnableField));
  double value = 0;
  return enable != nullptr && CVGetCteVC(*enable, value) != 0 && value != 0;
}

// True takes the request off the pending list, false keeps it for a later try. inProgress is set
// only when a posted item has taken the message along, so that its end is still to come.
CDriverTask::HandlerResult CDriverTask::Execute(TaskMessage& message, bool& inProgress) {
  const bool own = message.sourceTask == m_taskId;
  const auto lParam = static_cast<std::uint32_t>(message.lParam);
  switch (message.messageId) {
    case UM_DRV_READ_SHEET:
      return ReadSheet(message.wParam);
    case UM_DRV_WRITE_ITEM:
      return own || WriteSheetItem(static_cast<int>(lParam & 0xFFFF), static_cast<int>(lParam >> 16), message.detail,
                                   &message, inProgress, nullptr, nullptr, message.wParam);
    case UM_DRV_WRITE_SHEET:
      return WriteSheet(message.wParam);
    case UM_DRV_RESTART_COMM:
      return RestartCommunication(message.wParam);
    case UM_DRV_READ_BLOCK:
      return ReadBlock(message.wParam);
    case UM_DRV_WRITE_TAG:
      return own || WriteTagValue(message.wParam);
    case UM_DRV_WRITE_MAIN_ITEM:
      // Same idea as for a worksheet line, but the block sits above kBlockShift and the item's
      // place in it under kBlockItemMask.
      return own || WriteMainItem(static_cast<int>(lParam >> kBlockShift), static_cast<int>(lParam & kBlockItemMask),
                                  message.detail, &message, inProgress, nullptr, nullptr, message.wParam);
    case UM_DRV_SCREEN_CHANGED:
    case UM_DRV_STATION_CHANGED:
      return RegenerateReadBlocks(message.messageId);
    case UM_DRV_DIAL_OUT:
      return ExecuteModemCommand(CDrvModemCommandWork::kDialOut);
    case UM_DRV_HANG_UP:
      return ExecuteModemCommand(CDrvModemCommandWork::kHangUp);
    case UM_DRV_RECONNECT:
      return ExecuteModemCommand(CDrvModemCommandWork::kReconnect);
    case UM_DRV_INIT_GROUPS:
      // A non-zero lParam says that wParam counts read blocks, zero that it counts worksheets.
      return InitializeGroups(message.wParam, message.lParam != 0);
    case UM_DRV_WRITE_STATE:
      return own || message.lParam == 0 || WriteState(message, inProgress);
    default:
      LogLine(LogLevel::Warning, FormatWide(u"Driver %s: message %u (wParam %u, lParam %lld) is not a driver request; "
                                            u"discarded",
                                            m_name, message.messageId, static_cast<unsigned>(message.wParam),
                                            static_cast<long long>(message.lParam)));
      // Answered done, since keeping an unknown message would bring it back on each later pass.
      return true;
  }
}

// Looks first at what the busy hosts do with this sheet: a running read makes the request
// needless, a running write makes it wait so that the read follows the write. Only then is a host
// reserved and the read posted.
CDriverTask::HandlerResult CDriverTask::ReadSheet(int sheet) {
  const std::uint16_t lines = SheetLineCount(sheet);
  if (sheet >= WorksheetCount() || lines == 0) return true;
  for (std::size_t i = 0; i < m_hosts.size() && i < m_posted.size(); ++i) {
    if (!m_hosts[i]->IsBusy() || m_posted[i].group != sheet) continue;
    if (m_posted[i].kind == kWorkReadGroup) return true;  // that read brings the values
    // A main-sheet write has its block number in the group's place, so block 2 would look like
    // sheet 2 here. virtualLine keeps the two apart.
    if (m_posted[i].kind == kWorkWriteGroup || (m_posted[i].kind == kWorkWriteItem && !m_posted[i].virtualLine))
      return false;
  }
  const std::u16string station = EvaluateSheetText(sheet, kSheetStation);
  const std::u16string header = EvaluateSheetText(sheet, kSheetHeader);
  CDrvDLL* host = GetHostForStation(station);
  if (host == nullptr || !host->TryReserve()) return false;
  return Post(*host, CDrvReadGroupWork(station.c_str(), header.c_str(), sheet, lines, SheetRecord(sheet),
                                       SheetItems(sheet)));
}

// Answers done without a write when the line is gone, writing is off, the line has no tag or the
// value cannot be converted. It answers not now when the station or its host is busy or the post
// fails. With a record the value comes from the record, otherwise from the tag.
CDriverTask::HandlerResult CDriverTask::WriteSheetItem(int sheet, int line, std::uint32_t detail,
                                                       const TaskMessage* message, bool& inProgress,
                                                       const WriteStateRecord* record, const FileTime* time,
                                                       int member) {
  if (sheet >= WorksheetCount() || line >= SheetLineCount(sheet) || !SheetWriteEnabled(sheet)) return true;
  const DriverSheetItem& item = SheetItems(sheet)[line];
  // The message's detail must match the field the line's tag names; a change of another field of
  // the same tag is not this line's business.
  if (item.tag == nullptr || item.tag->tag == 0 || detail != (item.tag->field & kFieldMask)) return true;
  const std::u16string station = EvaluateSheetText(sheet, kSheetStation);
  if (HostBusyWith(station, sheet)) return false;
  const std::u16string header = EvaluateSheetText(sheet, kSheetHeader);
  CDrvDLL* host = GetHostForStation(station);
  if (host == nullptr || !host->TryReserve()) return false;
  // The item points at the tag: it stays with the host's posted work until the next post.
  PostedWork& posted = m_posted[HostIndex(*host)];
  // Filled in only after the reservation, because an earlier item of this host may point at the
  // same tag until then.
  posted.tag = WithMember(*item.tag, member);
  const DriverSheetRecord& sheetRecord = *SheetRecord(sheet);
  const DrvWriteScaling scaling{sheetRecord.rangeScaling != 0, sheetRecord.rawLow, sheetRecord.rawHigh, item.scale1,
                                item.scale2};
  CDrvValue value{};
  // WriteValue has already released the host. The request is dropped, not retried.
  if (!WriteValue(*host, scaling, posted.tag, record, time, value)) return true;
  if (!Post(*host, CDrvWriteItemWork(station.c_str(), header.c_str(), SheetItemAddress(item).data(), sheet, line,
                                     nullptr, value, SheetFieldTag(sheetRecord, kSheetWriteStatus),
                                     SheetFieldTag(sheetRecord, kSheetWriteCompleted), &posted.tag, message)))
    return false;
  // Set only after a successful post: a message kept for another try must not count as running.
  inProgress = true;
  return true;
}

// Sends all lines of the sheet as one group item. No message goes with it, so there is no
// inProgress to set. It waits for a running read of the same sheet and for any write on the same
// station.
CDriverTask::HandlerResult CDriverTask::WriteSheet(int sheet) {
  const std::uint16_t lines = SheetLineCount(sheet);
  if (sheet >= WorksheetCount() || lines == 0) return true;
  const std::u16string station = EvaluateSheetText(sheet, kSheetStation);
  if (HostBusyWith(station, sheet)) return false;
  CDrvDLL* host = GetHostForStation(station);
  if (host == nullptr || !host->TryReserve()) return false;
  const std::u16string header = EvaluateSheetText(sheet, kSheetHeader);
  return Post(*host, CDrvWriteGroupWork(station.c_str(), header.c_str(), sheet, lines, SheetRecord(sheet),
                                        SheetItems(sheet)));
}

// kRestartAll rebuilds the main sheet and its read blocks; a number from 1 to m_sheetCount reloads
// that one worksheet; anything else is logged and dropped.
CDriverTask::HandlerResult CDriverTask::RestartCommunication(int number) {
  // Callbacks are stopped only once no host is busy. After StopCallbacks succeeds, each path must
  // reach AcceptCallbacks below.
  if (AnyHostBusy() || !StopCallbacks()) return false;
  if (number == kRestartAll) {
    // The blocks hold pointers to sheet lines, so they go before the sheet is cleared. Pending
    // messages name a block and an item by position, so they are discarded before new blocks give
    // those positions another meaning.
    DestroyReadBlocks(false);
    ClearMainSheet();
    DiscardMainMessages(true);
    ReadMainSheet();
    CompileReadBlocks(true);
  } else if (number >= 1 && number <= m_sheetCount) {
    // Numbers start at 1, indexes at 0: number 3 is sheet 2, while m_sheetPresent is indexed by
    // the number itself.
    const int sheet = number - 1;
    ExitSheet(sheet);
    FreeSheetHeader(sheet);
    FreeSheetBody(sheet);
    m_sheetPresent[static_cast<std::size_t>(number)] = 1;
    SheetSearchHandle search;
    int sheetNumber = number;
    LoadSheet(sheetNumber, search);
    InitSheet(sheet);
    DiscardSheetMessages(sheet);
  } else {
    LogLine(LogLevel::Warning, FormatWide(u"Driver %s: no worksheet %d to restart", m_name, number));
  }
  AcceptCallbacks();
  return true;
}

// Answers done for a disabled main sheet and for a block that is missing, inactive or empty.
// Otherwise it waits until none of its lines has work queued, which puts the read after the lines'
// pending writes.
CDriverTask::HandlerResult CDriverTask::ReadBlock(int block) {
  if (MainSheetDisabled()) return true;
  if (block >= static_cast<int>(m_readBlocks.size())) return true;
  CDriverReadBlock& read = m_readBlocks[static_cast<std::size_t>(block)];
  if (read.readBlock == 0 || read.lines.empty()) return true;
  if (std::any_of(read.lines.begin(), read.lines.end(), [](const CDriverSheetLine* line) { return line->queued != 0; }))
    return false;
  CDrvDLL* host = GetHostForStation(std::u16string(read.station.view()));
  if (host == nullptr || !host->TryReserve()) return false;
  // Marked before the post, because the work may run as soon as it is posted. A failed post takes
  // the marks back, or the block could not be read again.
  for (CDriverSheetLine* line : read.lines) line->queued = 1;
  if (Post(*host, CDrvReadVirtualGroupWork(read.station.c_str(), read.header.c_str(), kFirstVirtualGroup + block,
                                           static_cast<std::int32_t>(read.lines.size()), &read)))
    return true;
  for (CDriverSheetLine* line : read.lines) line->queued = 0;
  return false;
}

// Without an expression, or when it cannot be evaluated, the sheet counts as enabled. While it is
// disabled, ReadBlock and WriteMainItem drop their requests; they do not save them for later.
bool CDriverTask::MainSheetDisabled() {
  if (!m_mainSheet.HasDisableExpression()) return false;
  MathValue result;
  return MTExecute(m_mainSheet.disableExpression.data(), result) != 0 && MTGetReal(result) != 0;
}

// Writes a tag that has no sheet line through the first host: the tag's name serves as the
// address, station and header are empty, and -1 stands for both sheet and line.
CDriverTask::HandlerResult CDriverTask::WriteTagValue(int tagNumber) {
  if (m_hosts.empty()) return true;
  CDrvDLL& host = *m_hosts.front();
  if (!host.TryReserve()) return false;
  // The item points at the tag: it stays with the host's posted work until the next post.
  PostedWork& posted = m_posted[HostIndex(host)];
  // Cleared first, so that no member or field of the host's previous item remains.
  posted.tag = TagAddressKey{};
  posted.tag.tag = static_cast<std::uint16_t>(tagNumber);
  char16_t name[KTTaskExt::kExceptionBufferSize * 4] = {};
  CDrvValue value{};
  if (DBGetVarName(posted.tag, name, static_cast<int>(std::size(name))) == 0 || name[0] == u'\0' ||
      !host.TagToDrvValue({}, posted.tag, value)) {
    // Nothing will be posted, so the reservation taken above must be given back here.
    host.ClearBusy();
    return true;
  }
  // Posted, not waited for: the dispatcher holds the task lock, which a driver that calls back
  // during the write needs.
  Post(host, CDrvWriteItemWork(u"", u"", name, -1, -1, nullptr, value, nullptr, nullptr, &posted.tag, nullptr));
  return true;
}

// The counterpart of WriteSheetItem for a line of the main sheet, found by its place in a read
// block. The line's queued mark keeps a second write, or a read of its block, from starting before
// this one has ended.
CDriverTask::HandlerResult CDriverTask::WriteMainItem(int block, int item, std::uint32_t detail,
                                                      const TaskMessage* message, bool& inProgress,
                                                      const WriteStateRecord* record, const FileTime* time,
                                                      int member) {
  if (MainSheetDisabled() || block >= static_cast<int>(m_readBlocks.size())) return true;
  CDriverReadBlock& index = m_readBlocks[static_cast<std::size_t>(block)];
  const auto k = static_cast<std::size_t>(item);
  if (k >= index.lines.size() || k >= index.itemStations.size() || index.lines[k] == nullptr) return true;
  CDriverSheetLine& line = *index.lines[k];
  if (line.access == kAccessRead || detail != (line.tag.field & kFieldMask)) return true;
  if (line.queued != 0) return false;
  const std::u16string station(index.itemStations[k].view());
  // -1 matches no worksheet, so only writes on this station hold the line back.
  if (HostBusyWith(station, -1)) return false;
  CDrvDLL* host = GetHostForStation(station);
  if (host == nullptr || !host->TryReserve()) return false;
  PostedWork& posted = m_posted[HostIndex(*host)];
  // The item gets a copy of the line, so that the requested member can be put into its tag without
  // changing the sheet.
  posted.line = line;
  posted.line.tag = WithMember(line.tag, member);
  posted.tag = posted.line.tag;
  const DrvWriteScaling scaling{m_mainSheet.rangeScaling != 0, m_mainSheet.rawLow, m_mainSheet.rawHigh, line.scale1,
                                line.scale2};
  CDrvValue value{};
  if (!WriteValue(*host, scaling, posted.tag, record, time, value)) return true;
  // Set after the value has been converted, so a failed conversion leaves no mark behind.
  line.queued = 1;
  const std::u16string header(k < index.itemHeaders.size() ? index.itemHeaders[k].view() : std::u16string_view());
  const std::u16string address(k < index.itemAddresses.size() ? index.itemAddresses[k].view() : line.address.view());
  CDrvWriteItemWork write(station.c_str(), header.c_str(), address.c_str(), block, item, &posted.line, value,
                          &m_mainSheet.writeStatus, &m_mainSheet.writeCompleted, &posted.tag, message);
  // The mark sits on the sheet's own line, not on the copy in posted.line, so the item needs a
  // pointer to the real one.
  write.queuedLine = &line;
  if (!Post(*host, write, true)) {
    line.queued = 0;
    return false;
  }
  inProgress = true;
  return true;
}

// A station change uses the same flags as a full restart of the main sheet; a screen change uses
// the opposite ones. Both wait for idle hosts, since a running block read holds a pointer to its
// block.
CDriverTask::HandlerResult CDriverTask::RegenerateReadBlocks(std::uint32_t messageId) {
  if (AnyHostBusy()) return false;
  const std::uint32_t start = TickCount();
  const bool withIndex = messageId == UM_DRV_STATION_CHANGED;
  DestroyReadBlocks(!withIndex);
  DiscardMainMessages(withIndex);
  CompileReadBlocks(withIndex);
  if (CVGetLogDebug(1) != 0 || CVGetLogDebug(2) != 0)
    CVTrace(FormatWide(u"Driver %s regenerated read blocks in %ld ms", m_name,
                       static_cast<long>(TickCount() - start)));
  return true;
}

// Dial, hang up and reconnect differ only in the subcommand, and each goes to the first host.
CDriverTask::HandlerResult CDriverTask::ExecuteModemCommand(std::int32_t subCommand) {
  if (m_hosts.empty()) return true;
  CDrvDLL& host = *m_hosts.front();
  // The dispatcher holds the task lock, which the first host's running read needs to finish:
  // waiting for that host here would only lose the command after a minute.
  if (!host.TryReserve()) return false;
  Post(host, CDrvModemCommandWork(subCommand));
  return true;
}

// Posts the group set-up to all hosts or to none: it reserves them one by one and posts only when
// it has them all. The range checks come before the reservations, so leaving early has nothing to
// release.
CDriverTask::HandlerResult CDriverTask::InitializeGroups(int sheetOrBlock, bool block) {
  if (AnyHostBusy()) return false;
  if (block) {
    if (sheetOrBlock >= static_cast<int>(m_readBlocks.size()) ||
        m_readBlocks[static_cast<std::size_t>(sheetOrBlock)].readBlock == 0)
      return true;
  } else if (sheetOrBlock >= WorksheetCount()) {
    return true;
  }
  std::vector<CDrvDLL*> acquired;
  for (const CDrvDLL::Ptr& host : m_hosts) {
    if (host->TryReserve()) {
      acquired.push_back(host.get());
      continue;
    }
    // One host was taken since the check above. Those already reserved are freed, so they can do
    // other work until the request is tried again.
    for (CDrvDLL* reserved : acquired) reserved->ClearBusy();
    return false;
  }
  bool allPosted = true;
  for (CDrvDLL* host : acquired) {
    if (block) {
      CDriverReadBlock& read = m_readBlocks[static_cast<std::size_t>(sheetOrBlock)];
      // The &= evaluates Post even after an earlier failure. With a short-circuit && the remaining
      // hosts would stay reserved with no work to free them.
      allPosted &= Post(*host, CDrvInitializeVirtualGroupsWork(read.station.c_str(), read.header.c_str(),
                                                               kFirstVirtualGroup + sheetOrBlock,
                                                               static_cast<std::int32_t>(read.lines.size()), &read));
    } else {
      const std::u16string station = EvaluateSheetText(sheetOrBlock, kSheetStation);
      const std::u16string header = EvaluateSheetText(sheetOrBlock, kSheetHeader);
      allPosted &= Post(*host, CDrvInitializeGroupsWork(station.c_str(), header.c_str(), sheetOrBlock,
                                                        SheetLineCount(sheetOrBlock), SheetRecord(sheetOrBlock),
                                                        SheetItems(sheetOrBlock)));
    }
  }
  return allPosted;
}

// True when a busy host is reading worksheet readSheet, or writing to the station for any sheet.
// For sheet 2 on station A, a read of sheet 2 or a write on A blocks; a read of sheet 5 on A does
// not. A negative readSheet leaves only the write test.
bool CDriverTask::HostBusyWith(const std::u16string& station, int readSheet) const {
  for (std::size_t i = 0; i < m_hosts.size() && i < m_posted.size(); ++i) {
    if (!m_hosts[i]->IsBusy()) continue;
    const PostedWork& posted = m_posted[i];
    if ((posted.kind == kWorkReadGroup && readSheet >= 0 && posted.group == readSheet) ||
        ((posted.kind == kWorkWriteGroup || posted.kind == kWorkWriteItem) && posted.station == station))
      return true;
  }
  return false;
}

// Converts the value to write for a reserved host. On failure it releases the host, so the caller
// only has to return.
bool CDriverTask::WriteValue(CDrvDLL& host, const DrvWriteScaling& scaling, const TagAddressKey& tag,
                             const WriteStateRecord* record, const FileTime* time, CDrvValue& value) {
  CDrvValue carried{};
  if (record != nullptr) carried = StateValue(host, *record);
  if (host.TagToDrvValue(scaling, tag, value, record ? &carried : nullptr, time)) return true;
  host.ClearBusy();
  return false;
}

// Turns a state record into a driver value. Text goes through the host's SetStringValue, and an
// unknown type becomes kDrvTypeNone. The time is not set here; WriteState passes it separately.
CDrvValue CDriverTask::StateValue(CDrvDLL& host, const WriteStateRecord& record) {
  CDrvValue value{};
  value.type = record.value.type;
  value.quality = record.value.stateQuality;
  switch (record.value.type) {
    case kDrvTypeBoolean:
    case kDrvTypeInteger:
      value.value.integer = record.value.value.integer;
      break;
    case kDrvTypeReal:
      value.value.real = record.value.value.real;
      break;
    case kDrvTypeString:
      host.SetStringValue(value, record.value.value.text);
      break;
    default:
      value.type = kDrvTypeNone;
      break;
  }
  return value;
}

// The sign of the 16-bit wParam tells the sheet kind. From 0 up it is the member of a worksheet
// line; below 0 the main sheet is meant and the member is -1 - wParam, so -1 gives member 0 and -4
// gives member 3. The identity is packed like the lParam of the plain write requests.
CDriverTask::HandlerResult CDriverTask::WriteState(TaskMessage& message, bool& inProgress) {
  const WriteStateRecord* record = WriteStateOf(message.messageId, message.lParam);
  if (record == nullptr) return true;
  const FileTime time = GetSystemTimeAsFileTime();
  const auto wParam = static_cast<std::int16_t>(message.wParam);
  if (wParam < 0)
    return WriteMainItem(static_cast<int>(record->identity >> kBlockShift),
                         static_cast<int>(record->identity & kBlockItemMask), message.detail, &message, inProgress,
                         record, &time, -1 - wParam);
  return WriteSheetItem(static_cast<int>(record->identity & 0xFFFF), static_cast<int>(record->identity >> 16),
                        message.detail, &message, inProgress, record, &time, wParam);
}

// --- The driver window's messages ------------------------------------------------------------

bool CDriverTask::FirstHostFree() {
  // A short wait: a host whose item has just finished clears busy a moment after its waiter
  // saw the item done. Once a request waits, the next ones queue behind it at once.
  return !m_hosts.empty() && m_hostRequests.empty() && m_hosts.front()->Acquire(kHostFreeingWaitMs);
}

// If the first host is free, the message runs at once and the driver's result is returned.
// Otherwise it is queued and the sender gets 0; the later result does not reach it.
std::int32_t CDriverTask::ExecuteWindowMessage(std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam) {
  if (m_hosts.empty()) return 0;
  CDrvDLL& host = *m_hosts.front();
  if (FirstHostFree()) return host.RunWork(CDrvExecuteMessageWork(message, wParam, lParam)) ? host.Result() : 0;
  QueueHostRequest({kWorkExecuteMessage, message, wParam, lParam, {}});
  return 0;
}

void CDriverTask::ProcessUnsolicitedRead(std::intptr_t parameter, const char16_t* text) {
  if (m_hosts.empty() || text == nullptr) return;
  if (FirstHostFree()) {
    // RunWork waits for the item, so the sender's text can be used without a copy.
    m_hosts.front()->RunWork(CDrvUnsolicitedReadWork(parameter, text));
    return;
  }
  // The sender's text is gone once the message is answered: the request keeps its own copy.
  QueueHostRequest({kWorkUnsolicitedRead, 0, 0, parameter, std::u16string(text)});
}

void CDriverTask::ProcessUnsolicitedWrite(std::intptr_t parameter, const char16_t* text) {
  if (m_hosts.empty() || text == nullptr) return;
  if (FirstHostFree()) {
    m_hosts.front()->RunWork(CDrvUnsolicitedWriteWork(parameter, text));
    return;
  }
  QueueHostRequest({kWorkUnsolicitedWrite, 0, 0, parameter, std::u16string(text)});
}

// When the queue is full, the new request is dropped and the older ones stay. Only the first drop
// is logged; the rest are counted, and RunHostRequests reports the total once the queue is empty.
void CDriverTask::QueueHostRequest(HostRequest request) {
  if (m_hostRequests.size() >= kHostRequestLimit) {
    if (m_hostRequestsDropped++ == 0)
      LogLine(LogLevel::Warning, FormatWide(u"Driver %s: %u window or unsolicited messages wait for a busy driver; "
                                            u"further ones are dropped",
                                            m_name, static_cast<unsigned>(kHostRequestLimit)));
    return;
  }
  if (request.text.size() > kUnsolicitedTextChars) request.text.resize(kUnsolicitedTextChars);
  m_hostRequests.push_back(std::move(request));
}

// Posts at most one request per call, oldest first, and does not wait for it. The host is reserved
// before the request leaves the queue, so a busy host costs no request.
void CDriverTask::RunHostRequests() {
  if (m_hosts.empty() || m_hostRequests.empty()) return;
  CDrvDLL& host = *m_hosts.front();
  if (!host.TryReserve()) return;
  const HostRequest request = std::move(m_hostRequests.front());
  m_hostRequests.pop_front();
  if (m_hostRequests.empty() && m_hostRequestsDropped > 0) {
    LogLine(LogLevel::Warning, FormatWide(u"Driver %s: %u window or unsolicited messages were dropped", m_name,
                                          static_cast<unsigned>(m_hostRequestsDropped)));
    m_hostRequestsDropped = 0;
  }
  switch (request.kind) {
    case kWorkExecuteMessage:
      Post(host, CDrvExecuteMessageWork(request.message, request.wParam, request.lParam));
      break;
    case kWorkUnsolicitedRead:
      Post(host, CDrvUnsolicitedReadWork(request.lParam, request.text.c_str()));
      break;
    // Only three kinds are queued, so what remains is an unsolicited write.
    default:
      Post(host, CDrvUnsolicitedWriteWork(request.lParam, request.text.c_str()));
      break;
  }
}

// Runs one write and waits for it. It returns -1 when there is no host, the host does not come
// free within kHostWaitMs or the item fails to run; otherwise it returns the driver's own result.
// Station, header and address are evaluated as expressions, but the value goes out as the text
// given.
std::int32_t CDriverTask::ExecuteDriverCommand(std::u16string_view station, std::u16string_view header,
                                               std::u16string_view address, std::u16string_view valueText,
                                               std::u16string_view tagName) {
  if (m_hosts.empty()) return -1;
  CDrvDLL& host = *m_hosts.front();
  if (!host.Acquire(kHostWaitMs)) return -1;
  const std::u16string stationText = EvaluateText(station);
  const std::u16string headerText = EvaluateText(header);
  const std::u16string addressText = EvaluateText(address);
  TagAddressKey tag{};
  const bool named = !tagName.empty() && DBGetVar(tag, tagName) != 0;
  CDrvValue value{};
  host.SetStringValue(value, valueText);
  value.quality = kQualityGood;
  const FileTime now = GetSystemTimeAsFileTime();
  value.timeStamp = {now.LowDateTime(), now.HighDateTime()};
  if (!host.RunWork(CDrvWriteItemWork(stationText.c_str(), headerText.c_str(), addressText.c_str(), -1, -1, nullptr,
                                      value, nullptr, nullptr, &tag, nullptr)))
    return -1;
  const std::int32_t result = host.Result();
  // The tag takes the value only after the driver answered 0. The call passes m_taskId, the id
  // Execute compares with a message's source.
  if (result == 0 && named) CVWriteString(tag, valueText, m_taskId);
  return result;
}

}  // namespace zorvik
