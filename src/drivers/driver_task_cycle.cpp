// The driver task's cycle: the connection check, the intake of its queue into the pending
// list, the idle reads, the dispatcher that hands each request to an idle host of its
// station, and the restart watch.
#include <algorithm>
#include <map>
#include <mutex>
#include <tuple>

#include "drivers/driver_task.h"
#include "drivers/driver_window.h"
#include "drivers/drv_work_items.h"
#include "platform/corelib/corelib.h"
#include "platform/expr/expression_engine.h"
#include "platform/win/clock.h"
#include "platform/win/window.h"

namespace zorvik {
namespace {

// Header cell that switches a sheet's idle reads on; QueueIdleReads evaluates it afresh in each
// cycle.
constexpr int kIdleReadField = 2;
// The framework's exit command, left for the thread's own loop.
constexpr std::uintptr_t kExitCommand = 0xE141;

// These messages need no station. They get urgent priority on intake, stop the intake behind them
// and end the dispatcher's call.
bool IsControlMessage(std::uint32_t id) {
  return id == UM_DRV_RESTART_COMM || id == UM_DRV_SCREEN_CHANGED || id == UM_DRV_STATION_CHANGED ||
         id == UM_DRV_INIT_GROUPS;
}

// Whether the tick count left the slice that began at `start` (or wrapped below it).
bool SliceOver(std::uint32_t start, int sliceMs) {
  // With start 1000 and a slice of 50, tick 1049 is inside and tick 1050 is over. A negative slice
  // counts as 0 and is over at once.
  const std::uint32_t now = TickCount();
  return now < start || now - start >= static_cast<std::uint32_t>(std::max(sliceMs, 0));
}

}  // namespace

void CDriverTask::TaskMain() {
  PumpWindowMessage();
  // Turns away a second entry while a cycle runs. Each way out below has to clear the flag, or no
  // later cycle would start.
  if (m_inCycle.exchange(true)) return;
  if (!m_ready) {
    m_inCycle = false;
    return;
  }
  CheckConnection();
  RunHostRequests();
  TakeQueuedMessages();
  QueueIdleReads();
  DispatchToDoList();
  CheckRestartRequest();
  if (m_settings.driverAndOpc) CollectWriteStates();
  m_inCycle = false;
}

// Peeks before pumping, so that quit, close and the exit command stay in the queue. At most one
// message is handled per call.
void PumpDriverWindowMessage(const CDriverWnd* window) {
  if (window == nullptr || window->GetWindow() == nullptr) return;
  const std::optional<Message> next = PeekNextMessage();
  if (!next || next->window == nullptr || next->id == WM_QUIT || next->id == WM_CLOSE ||
      (next->id == WM_COMMAND && next->wParam == kExitCommand))
    return;
  PumpOneMessage(window->GetWindow().get());
}

void CDriverTask::PumpWindowMessage() { PumpDriverWindowMessage(m_window.get()); }

void CDriverTask::CheckConnection() {
  if (m_hosts.size() != 1) return;
  CDrvDLL& host = *m_hosts.front();
  // The order matters: the host is reserved only if the library has the entry point, and work runs
  // only on a reserved host. Result 0 means not connected.
  if (host.EntryPoints().ownIsGroupConnected && host.TryReserve() &&
      host.RunWork(CDrvIsGroupConnectedWork(u"", u"", -1)) && host.Result() == 0) {
    PrepareSoftPLCTags(false);
    PrepareSoftPLCTags(true);
  }
  if (host.EntryPoints().ownOnIdle && host.TryReserve()) host.RunWork(CDrvOnIdleWork());
}

// Moves messages from the core queue to the pending list. DispatchToDoList calls this while it
// holds m_taskLock, so that lock has to be recursive.
void CDriverTask::TakeQueuedMessages() {
  std::lock_guard guard(m_taskLock);
  const std::uint32_t start = TickCount();
  TaskMessage message;
  // CVGetMessage stands last because it takes the message out of the queue. While a control
  // message is unfinished, nothing behind it is taken.
  while (!m_controlMessage && !SliceOver(start, m_timeSlice) && CVGetMessage(message, m_taskId) != 0) {
    const bool control = IsControlMessage(message.messageId);
    if (control) {
      message.priority = kUrgentPriority;
      m_controlMessage = true;
    }
    AddMessageToToDoList(message);
    if (control) break;
  }
}

void CDriverTask::QueueIdleReads() {
  std::lock_guard guard(m_taskLock);
  // With no host free nothing is queued, and m_idleReads keeps the value of the last full pass.
  if (std::none_of(m_hosts.begin(), m_hosts.end(), [](const CDrvDLL::Ptr& host) { return !host->IsBusy(); })) return;
  bool idleReads = false;
  for (int sheet = 0; sheet < m_sheetCount; ++sheet) {
    // The presence table counts from 1: sheet 0 is looked up at index 1.
    if (m_sheetPresent[static_cast<std::size_t>(sheet) + 1] == 0) continue;
    const auto* idle = static_cast<const TagConstant*>(GetHeaderCell(sheet, kIdleReadField));
    double value = 0;
    if (idle == nullptr || CVGetCteVC(*idle, value) == 0 || value == 0) continue;
    idleReads = true;
    TaskMessage read;
    CVMakeMessageEx(read, m_taskId, UM_DRV_READ_SHEET, static_cast<std::uint16_t>(sheet), 0, kRequestPriority,
                    static_cast<std::intptr_t>(m_taskWindowHandle), 0);
    AddMessageToToDoList(read);
  }
  m_idleReads = idleReads;
}

void CDriverTask::HostIdle() {
  // An idle sheet is read again as soon as its previous read is done.
  if (m_requestsWaiting.load() || m_idleReads.load()) WakeCycle();
}

// Each pass picks the first message whose station is not marked busy and tries to start it. A
// failed start marks the station, a successful one clears the marks, and passes go on until the
// list, the time or the free hosts run out.
void CDriverTask::DispatchToDoList() {
  std::lock_guard guard(m_taskLock);
  // Set for the length of the call, so that a host that becomes idle meanwhile wakes another
  // cycle. The true state is stored at the end.
  m_requestsWaiting = true;
  for (auto& entry : m_stationBusy) entry.second = false;
  const std::uint32_t start = TickCount();
  const int ownId = m_taskId;
  // Every pass looks at the stations of the messages that wait behind a busy one again: each
  // is evaluated once per call, keyed by what names it.
  std::map<std::tuple<std::uint32_t, std::uint16_t, std::intptr_t>, std::u16string> stations;
  const auto stationOf = [&](const TaskMessage& message) -> const std::u16string& {
    const auto key = std::make_tuple(message.messageId, message.wParam, message.lParam);
    auto known = stations.find(key);
    if (known == stations.end()) known = stations.emplace(key, GetMessageStation(message)).first;
    return known->second;
  };
  for (;;) {
    if (m_toDoList->GetCount() == 0 || SliceOver(start, m_timeSlice) ||
        std::all_of(m_hosts.begin(), m_hosts.end(), [](const CDrvDLL::Ptr& host) { return host->IsBusy(); }))
      break;
    // Intake is repeated in each pass, so an urgent message that arrives during the call can still
    // go first.
    TakeQueuedMessages();
    CSendEveryStateBuffer::Node* chosen = nullptr;
    std::u16string station;
    std::u16string removedLastStation;
    bool removedLast = false;
    for (CSendEveryStateBuffer::Node* node = m_toDoList->GetHeadPosition(); node != nullptr;) {
      CSendEveryStateBuffer::Node* next = node->Next();
      const TaskMessage& message = *m_toDoList->GetAt(node);
      if (IsControlMessage(message.messageId)) {
        chosen = node;
        station.clear();
        break;
      }
      station = stationOf(message);
      // A message without a station is passed over here and can start only through the fallback
      // below.
      if (station.empty() || m_stationBusy[station]) {
        node = next;
        continue;
      }
      const bool ownWrite = message.messageId == UM_DRV_WRITE_ITEM || message.messageId == UM_DRV_WRITE_MAIN_ITEM ||
                            (message.messageId == UM_DRV_WRITE_STATE && message.lParam == 0);
      if (message.sourceTask == ownId && ownWrite) {
        // The task never writes back what it wrote into the tags itself.
        removedLast = next == nullptr;
        if (removedLast) removedLastStation = station;
        RemoveMessageOfToDoList(node, false);
        node = next;
        continue;
      }
      chosen = node;
      break;
    }
    const bool fallback = chosen == nullptr;
    if (fallback) {
      // The scan ended by dropping the tail, so it starts over instead of falling back to a
      // message it had passed over.
      if (removedLast) {
        m_stationBusy[removedLastStation] = true;
        continue;
      }
      chosen = m_toDoList->GetTailPosition();
      if (chosen == nullptr) break;
      station = stationOf(*m_toDoList->GetAt(chosen));
    }
    TaskMessage& message = *m_toDoList->GetAt(chosen);
    // Copied because the message may be gone from the list when the id is needed after Execute.
    const std::uint32_t id = message.messageId;
    bool inProgress = false;
    const bool done = Execute(message, inProgress);
    if (done) {
      RemoveMessageOfToDoList(chosen, inProgress);
      for (auto& entry : m_stationBusy) entry.second = false;
    } else if (!station.empty()) {
      m_stationBusy[station] = true;
    }
    if (IsControlMessage(id)) {
      // If the control message could not run, the flag stays set and the intake stays closed until
      // a later cycle completes it.
      if (done) m_controlMessage = false;
      break;
    }
    // The last message, taken when no other could be, keeps its place for the next cycle when
    // it cannot start: nothing in this call would let it start.
    if (!done && (station.empty() || fallback)) break;
  }
  m_requestsWaiting = m_toDoList->GetCount() > 0;
}

void CDriverTask::CheckRestartRequest() {
  if (DBGetRestartComm() != 0) PostOwnMessage(UM_DRV_RESTART_COMM, kRestartAll, 0, kRequestPriority);
}

std::u16string CDriverTask::EvaluateSheetText(int sheet, int field) {
  const DriverSheetRecord* record = SheetRecord(sheet);
  if (record == nullptr) return {};
  return EvaluateText(SheetFieldText(*record, field));
}

// An empty result means that no station can be named. A known request whose station text is blank
// gets kNoStationText instead, so the dispatcher does not pass it over.
std::u16string CDriverTask::GetMessageStation(const TaskMessage& message) {
  std::u16string station;
  const auto blockItemStation = [&](std::uint32_t identity) {
    const auto block = static_cast<std::size_t>(identity >> kBlockShift);
    const auto item = static_cast<std::size_t>(identity & kBlockItemMask);
    if (block < m_readBlocks.size() && item < m_readBlocks[block].itemStations.size())
      station = m_readBlocks[block].itemStations[item].view();
  };
  switch (message.messageId) {
    case UM_DRV_READ_SHEET:
    case UM_DRV_WRITE_SHEET:
      station = EvaluateSheetText(message.wParam, kSheetStation);
      break;
    case UM_DRV_WRITE_ITEM:
      // The low 16 bits hold the sheet: 0x10000 is sheet 0, with the line in the upper half.
      station = EvaluateSheetText(static_cast<int>(message.lParam & 0xFFFF), kSheetStation);
      break;
    case UM_DRV_READ_BLOCK:
      if (message.wParam < m_readBlocks.size() && m_readBlocks[message.wParam].readBlock != 0)
        station = m_readBlocks[message.wParam].station.view();
      break;
    case UM_DRV_WRITE_MAIN_ITEM:
      blockItemStation(static_cast<std::uint32_t>(message.lParam));
      break;
    case UM_DRV_WRITE_STATE: {
      const WriteStateRecord* record = WriteStateOf(message.messageId, message.lParam);
      if (record == nullptr) return {};
      // A negative wParam marks a record of a read block, whose identity splits into block and
      // item; otherwise the identity's low half is the sheet.
      if (static_cast<std::int16_t>(message.wParam) < 0)
        blockItemStation(record->identity);
      else
        station = EvaluateSheetText(static_cast<int>(record->identity & 0xFFFF), kSheetStation);
      break;
    }
    default:
      return {};
  }
  // Cuts the text at its first null, then adds a terminator inside the buffer, since CVTrimString
  // works in place and returns the new length.
  station.resize(std::char_traits<char16_t>::length(station.c_str()));
  station.push_back(u'\0');
  station.resize(static_cast<std::size_t>(CVTrimString(station.data())));
  return station.empty() ? std::u16string(kNoStationText) : station;
}

// Prefers an idle host that already serves the station. Below the station's limit it binds one
// more, the idle host with the fewest stations, the first of them on a tie. Null means the request
// has to wait.
CDrvDLL* CDriverTask::GetHostForStation(const std::u16string& station) {
  std::vector<CDrvDLL*>& serving = m_stationHosts[station];
  for (CDrvDLL* host : serving)
    if (!host->IsBusy()) return host;
  if (serving.size() >= static_cast<std::size_t>(std::max(m_commSettings.simultaneousRequestsPerStation, 1)))
    return nullptr;
  CDrvDLL* best = nullptr;
  for (const CDrvDLL::Ptr& host : m_hosts) {
    if (host->IsBusy() || std::find(serving.begin(), serving.end(), host.get()) != serving.end()) continue;
    if (best == nullptr || host->Stations().size() < best->Stations().size()) best = host.get();
  }
  if (best == nullptr) return nullptr;
  // The binding is recorded on both sides, and later calls find the host through m_stationHosts.
  best->Stations().emplace_back(station);
  serving.push_back(best);
  return best;
}

}  // namespace zorvik
