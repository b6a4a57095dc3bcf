// The driver task's pending list and its writes in progress: how requests enter and leave,
// the test for a write on its way that keeps a read from overwriting it, the clean-up after
// restarts, and the trimming of send-every-state writes per station.
#include <map>
#include <mutex>

#include "core/exception_record.h"
#include "core/resource_strings.h"
#include "drivers/driver_task.h"
#include "platform/corelib/corelib.h"
#include "platform/win/clock.h"
#include "util/diagnostic_log.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

constexpr int kDefaultLimitByStation = 5000;

// Only these three kinds move to the in-progress list when they leave the to-do list; any other
// message, such as a whole-sheet write, is freed at that moment.
bool IsLineWrite(std::uint32_t id) {
  return id == UM_DRV_WRITE_ITEM || id == UM_DRV_WRITE_MAIN_ITEM || id == UM_DRV_WRITE_STATE;
}

// A write-state message of a main-sheet line carries -1 - member.
bool IsMainSheetState(const TaskMessage& message) { return static_cast<std::int16_t>(message.wParam) < 0; }

}  // namespace

// Keeps the list in service order. An urgent message goes to the head, so the newest urgent one
// comes first. A write goes behind the urgent ones and the writes already there, so writes keep
// their order of arrival. Everything else goes to the tail.
void CDriverTask::AddMessageToToDoList(const TaskMessage& message) {
  std::lock_guard guard(m_taskLock);
  // Every state of a send-every-state write counts; any other request that already waits,
  // from the same task about the same field, needs no second run.
  if (message.messageId != UM_DRV_WRITE_STATE && m_toDoList->FindRequest(message) != nullptr) return;
  // The list holds a pooled copy, so the caller keeps its own message. The copy lives until
  // FreeMessage takes it back.
  TaskMessage* item = m_messagePool.Get();
  *item = message;
  CSendEveryStateBuffer& list = *m_toDoList;
  if (message.priority == kUrgentPriority) {
    list.AddHead(item);
    return;
  }
  if (message.priority != kWritePriority) {
    list.AddTail(item);
    return;
  }
  CSendEveryStateBuffer::Node* node = list.GetHeadPosition();
  if (node == nullptr) {
    list.AddTail(item);
    return;
  }
  // Stops at the first entry that is neither urgent nor a write, or at the last entry. With
  // urgent, write, request, request it stops at the first request.
  for (;;) {
    const std::uint16_t priority = list.GetAt(node)->priority;
    if ((priority != kUrgentPriority && priority != kWritePriority) || node->Next() == nullptr) break;
    node = node->Next();
  }
  // The loop can also end on a last entry that is itself urgent or a write; the new write must
  // then follow it, not precede it.
  if (list.GetAt(node)->priority == kRequestPriority)
    list.InsertBefore(node, item);
  else
    list.InsertAfter(node, item);
}

// Takes a node out of the to-do list; the caller must not use the node afterwards. With inProgress
// set, a line write changes lists as the same object, and ReleaseInProgress must free it later.
// DiscardMessages and CollectWriteStates call this with m_taskLock already held, so that lock has
// to stay recursive.
void CDriverTask::RemoveMessageOfToDoList(CSendEveryStateBuffer::Node* node, bool inProgress) {
  if (node == nullptr) return;
  std::lock_guard guard(m_taskLock);
  try {
    TaskMessage* message = m_toDoList->RemoveAt(node);
    if (message == nullptr) return;
    if (inProgress && IsLineWrite(message->messageId))
      m_inProgress->AddTail(message);
    else
      m_toDoList->FreeMessage(message);
  } catch (...) {
    const std::u16string text = FormatWide(u"Exception in Driver '%s' :: RemoveMessageOfToDoList", m_name);
    if (!RecordCaughtException(text, kDriverExceptionChars)) CVTrace(text);
  }
}

// Ends a write that RemoveMessageOfToDoList put in progress. An entry that is not in the list is
// only traced, with the list's count and the message's fields, and nothing is freed.
void CDriverTask::ReleaseInProgress(const TaskMessage* entry) {
  if (entry == nullptr) return;
  std::lock_guard guard(m_taskLock);
  CSendEveryStateBuffer::Node* node = m_inProgress->FindEntry(entry);
  if (node == nullptr) {
    const std::u16string text =
        FormatWide(LoadResourceString(673), m_inProgress->GetCount(), static_cast<int>(entry->messageId),
                   static_cast<int>(entry->wParam), static_cast<int>(entry->lParam));
    CVTraceDebug(text);
    CVTrace(text);
    return;
  }
  m_inProgress->FreeMessage(m_inProgress->RemoveAt(node));
}

bool CDriverTask::IsInToDoList(const TaskMessage& message) {
  std::lock_guard guard(m_taskLock);
  return m_toDoList->Find(message, true) != nullptr;
}

bool CDriverTask::IsInProgress(const TaskMessage& message) {
  std::lock_guard guard(m_taskLock);
  return m_inProgress->Find(message, true) != nullptr;
}

// Looks for the probe in the posted messages first, then in the to-do list, then among the writes
// in progress, so a write is found at whichever stage it has reached.
bool CDriverTask::IsWriteWaiting(const TaskMessage& probe) {
  // The changes the task wrote itself (the values it read) are echoes, not writes on their way.
  const int taskId = m_taskId;
  if (CVFindMessageNotFrom(probe, taskId, taskId) != 0) return true;
  // Both lists change only under the task lock, which the caller holds: an empty list needs no
  // look-up (nor the buffers' process-wide lock, which every host would meet on).
  return (m_toDoList->GetCount() > 0 && m_toDoList->FindNotFrom(probe, taskId) != nullptr) ||
         (m_inProgress->GetCount() > 0 && m_inProgress->FindNotFrom(probe, taskId) != nullptr);
}

// Rebuilds the message that a write of this line would carry, once per member, and asks
// IsWriteWaiting for it. A group of 0 or more is a sheet index; a negative one means the main
// sheet. The lock is held over all the probes, so no write can change lists between them.
bool CDriverTask::IsWritePending(int group, int line) {
  const int taskId = m_taskId.load();
  if (taskId < 0 || line < 0) return false;
  std::lock_guard guard(m_taskLock);
  const TagAddressKey* tag = nullptr;
  WriteStateRecord* record = nullptr;
  const auto k = static_cast<std::size_t>(line);
  if (group >= 0) {
    const auto sheet = static_cast<std::size_t>(group);
    if (sheet < m_sheetItems.size() && k < m_sheetItems[sheet].size()) tag = m_sheetItems[sheet][k].tag;
    if (sheet < m_sheetWriteStates.size() && k < m_sheetWriteStates[sheet].size())
      record = m_sheetWriteStates[sheet][k].get();
  } else {
    // Only blocks with readBlock 0 count, which agrees with the block number 0 in the identity
    // probed below.
    for (CDriverReadBlock& block : m_readBlocks) {
      if (block.readBlock != 0) continue;
      if (k < block.lines.size() && block.lines[k] != nullptr) tag = &block.lines[k]->tag;
      if (k < block.writeStates.size()) record = block.writeStates[k].get();
    }
  }
  // Every member of a class tag has its own write message.
  const MemberRange members = tag != nullptr ? ArmedMembers(*tag) : MemberRange(0, 1);
  TaskMessage probe;
  for (std::uint16_t member : members) {
    if (group >= 0)
      CVMakeMessageEx(probe, taskId, UM_DRV_WRITE_ITEM, member, static_cast<std::intptr_t>(SheetLineIdentity(group, line)),
                      kWritePriority, 0, 0);
    else
      CVMakeMessageEx(probe, taskId, UM_DRV_WRITE_MAIN_ITEM, member,
                      static_cast<std::intptr_t>(BlockItemIdentity(0, line)), kWritePriority, 0, 0);
    if (IsWriteWaiting(probe)) return true;
    // A send-every-state write is a separate message kind, so it needs a second probe, and only
    // when the line has a record to point at.
    if (!m_settings.driverAndOpc || record == nullptr) continue;
    // Main-sheet members are stored as negative numbers: member 0 becomes -1 (0xFFFF) and member 2
    // becomes -3 (0xFFFD). IsMainSheetState reads the sign back, so this encoding and that test
    // must change together.
    const auto wParam = static_cast<std::uint16_t>(group >= 0 ? member : -1 - member);
    CVMakeMessageEx(probe, taskId, UM_DRV_WRITE_STATE, wParam, reinterpret_cast<std::intptr_t>(record), kWritePriority,
                    0, 0);
    if (IsWriteWaiting(probe)) return true;
  }
  return false;
}

// Walks the whole to-do list under one lock, frees each message the predicate picks and returns
// how many went. Writes in progress are not touched. The predicate runs with the lock held.
template <typename Pick>
int CDriverTask::DiscardMessages(Pick&& discard) {
  std::lock_guard guard(m_taskLock);
  int removed = 0;
  for (CSendEveryStateBuffer::Node* node = m_toDoList->GetHeadPosition(); node != nullptr;) {
    // Fetched before the removal, because the current node cannot be followed once it is out of
    // the list.
    CSendEveryStateBuffer::Node* next = node->Next();
    if (discard(*m_toDoList->GetAt(node))) {
      // False, since a discarded write will not be carried out and must not appear as in progress.
      RemoveMessageOfToDoList(node, false);
      ++removed;
    }
    node = next;
  }
  return removed;
}

void CDriverTask::DiscardSheetMessages(int sheet) {
  const auto wParam = static_cast<std::uint16_t>(sheet);
  DiscardMessages([&](const TaskMessage& message) {
    switch (message.messageId) {
      case UM_DRV_READ_SHEET:
      case UM_DRV_WRITE_SHEET:
        return message.wParam == wParam;
      case UM_DRV_WRITE_ITEM:
        // The sheet sits in the low 16 bits of the identity: 0x00070003 belongs to sheet 3.
        return (static_cast<std::uint32_t>(message.lParam) & 0xFFFF) == wParam;
      case UM_DRV_WRITE_STATE: {
        // Only the states of this sheet's lines: the others' writes still go to the device.
        const WriteStateRecord* record = WriteStateOf(message.messageId, message.lParam);
        // A main-sheet identity is packed differently, as block and item, so its low bits could
        // equal a sheet number by chance; such states are ruled out first.
        return record != nullptr && !IsMainSheetState(message) && (record->identity & 0xFFFF) == wParam;
      }
      default:
        return false;
    }
  });
}

// Without withWrites only the block reads go and the waiting writes survive. Messages of the other
// sheets stay in both cases.
void CDriverTask::DiscardMainMessages(bool withWrites) {
  DiscardMessages([&](const TaskMessage& message) {
    switch (message.messageId) {
      case UM_DRV_READ_BLOCK:
        return true;
      case UM_DRV_WRITE_MAIN_ITEM:
        return withWrites;
      case UM_DRV_WRITE_STATE:
        return withWrites && message.lParam != 0 && IsMainSheetState(message);
      default:
        return false;
    }
  });
}

void CDriverTask::ClearToDoList() {
  DiscardMessages([](const TaskMessage&) { return true; });
}

void CDriverTask::ClearInProgress() {
  std::lock_guard guard(m_taskLock);
  // Fetches the head anew each round; the loop ends because each release removes that head.
  while (CSendEveryStateBuffer::Node* node = m_inProgress->GetHeadPosition())
    ReleaseInProgress(m_inProgress->GetAt(node));
}

// Trims only when both gates open: the interval has passed and the to-do list has reached its
// threshold. It then groups the waiting states by station and cuts each group to the limit.
void CDriverTask::CollectWriteStates() {
  std::lock_guard guard(m_taskLock);
  const std::uint32_t now = TickCount();
  // The tick counter wraps to 0. With a last run at 4294967000 and now at 500, the mark moves to
  // 500 and the interval starts again.
  if (m_lastWriteStateCollection > now) m_lastWriteStateCollection = now;
  if (now - m_lastWriteStateCollection < static_cast<std::uint32_t>(m_settings.timeGcOfWriteExtended)) return;
  // Set before the size test, so a short list also waits a full interval until the next look.
  m_lastWriteStateCollection = now;
  if (m_toDoList->GetCount() < m_settings.sizeToDoListGcOfWriteExtended) return;
  const int limit = APGetInt(u"Driver", u"LimitByStation", kDefaultLimitByStation);
  std::map<std::u16string, std::vector<CSendEveryStateBuffer::Node*>> byStation;
  for (CSendEveryStateBuffer::Node* node = m_toDoList->GetHeadPosition(); node != nullptr; node = node->Next()) {
    const TaskMessage& message = *m_toDoList->GetAt(node);
    const WriteStateRecord* record = WriteStateOf(message.messageId, message.lParam);
    if (record == nullptr) continue;
    // Stays empty when the block, item or sheet cannot be found; such states share one group and
    // one limit.
    std::u16string station;
    if (IsMainSheetState(message)) {
      const auto block = static_cast<std::size_t>(record->identity >> kBlockShift);
      const auto item = static_cast<std::size_t>(record->identity & kBlockItemMask);
      if (block < m_readBlocks.size() && item < m_readBlocks[block].itemStations.size())
        station = m_readBlocks[block].itemStations[item].view();
    } else if (const DriverSheetRecord* sheet = SheetRecord(static_cast<int>(record->identity & 0xFFFF))) {
      station = SheetFieldText(*sheet, kSheetStation);
    }
    byStation[station].push_back(node);
  }
  int dropped = 0;
  for (auto& [station, nodes] : byStation) {
    // A negative limit counts as 0, which drops every waiting state.
    const std::size_t keep = static_cast<std::size_t>(std::max(limit, 0));
    if (nodes.size() <= keep) continue;
    const std::size_t excess = nodes.size() - keep;
    // Nodes were collected from head to tail, so the front ones are the oldest. With 5200 waiting
    // and a limit of 5000, nodes 0 to 199 go.
    for (std::size_t i = 0; i < excess; ++i) RemoveMessageOfToDoList(nodes[i], false);
    dropped += static_cast<int>(excess);
    LogLine(LogLevel::Warning, FormatWide(u"Driver %s: %d of the %d waiting send-every-state writes of station '%s' "
                                          u"dropped, the oldest first ([Driver] LimitByStation=%d)",
                                          m_name, static_cast<int>(excess), static_cast<int>(nodes.size()), station,
                                          limit));
  }
}

}  // namespace zorvik
