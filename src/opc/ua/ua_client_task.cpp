// The OPC UA client task's frame: construction, start, the thread's start and end, the cycle
// with its retry timers, the per-group write queues, finish, and the guard of the callbacks.
#include "opc/ua/ua_client_task.h"

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

#include "core/resource_strings.h"
#include "core/zorvik_app.h"
#include "opc/da/opc_libraries.h"
#include "platform/corelib/corelib.h"
#include "platform/tagintegration/tag_integration.h"
#include "platform/win/clock.h"
#include "platform/win/wait.h"
#include "util/wide_text.h"

namespace zorvik::opcua {
namespace {

// Drives an OPC UA client task from start to shutdown. StartTask registers the task and finds
// worksheets or tagged nodes; OnThreadStart then sets up groups and reads the options on the task
// thread. Each cycle moves messages into per-group write queues or to TaskProc, performs the
// queued writes, then handles acknowledgements, confirmations and retry timers. Library threads
// enter groups through a counter under the same lock that guards the group map, so shutdown and
// reloads can wait until no callback is inside. OnThreadEnd takes groups and connections down
// before the maps are emptied.
constexpr std::uint32_t kClientPrefixText = 725;
constexpr std::uint32_t kTraceFileFailedText = 698;
constexpr std::uint32_t kInvalidWriteGroupText = 702;
constexpr std::uint32_t kForceRetryDisabledText = 704;
constexpr std::uint32_t kRetryAddDisabledText = 706;

constexpr std::int32_t kDefaultTraceLevel = 2;
constexpr int kLogPathChars = 260;

// std::size counts the closing null of the literal, so 31 - 1 gives the 30 header fields. A letter
// added or removed without changing kHeaderFields stops the build here, before field indexes such
// as kUaMaxReadGroupField (8, letter V) can shift.
static_assert(std::size(kUaHeaderLetters) - 1 == COpcUaClientTask::kHeaderFields);

std::unique_ptr<COpcUaClientTaskBase> MakeCOpcUaClientTask() { return std::make_unique<COpcUaClientTask>(); }

}  // namespace

void InstallOpcUaClientTask() {
  SetOpcUaClientTaskFactory(&MakeCOpcUaClientTask);
  InstallOpcLibraries();
  InstallOpcUaLibrary();
  // The communication URLs name their servers through the tag-integration connections.
  RegisterTagIntegrationModule();
}

COpcUaClientTask::COpcUaClientTask(UaLibraryBinding& library) : m_library(library) {
  m_name = kTaskName;
  SetSheetNaming(u"UaCl", u".ua", 0);
  SetHeaderFields(kUaHeaderLetters);
  SetBodyColumns(kUaBodyLetters);
  // Read once, at construction: a later change of the option has no effect on this object. Any
  // nonzero number counts as on.
  m_bDriverAndOPC = WideAtol(ProjectText(u"Options", u"DriverAndOPC", u"0", 32));
}

COpcUaClientTask::~COpcUaClientTask() {
  // The thread must not outlive the members it uses.
  if (m_thread != nullptr) StopThread(false);
}

std::intptr_t COpcUaClientTask::MainWindow() const {
  return static_cast<std::intptr_t>(CZorvikApp::MainWindowHandle());
}

// Returns early when sheets load; the communication URL tags are then collected later, in
// OnThreadStart. Without sheets they are collected here, because their presence decides whether
// the task has any work at all.
bool COpcUaClientTask::StartTask(bool createThread) {
  m_name = kTaskName;
  if ((!createThread || CreateTaskThread()) && RegisterTask(MainWindow())) {
    ReadCycleSettings();
    if (LoadSheets()) return true;
  }
  if (m_bSheetsLoaded == 0) CollectCommUrlTags();
  if (m_bSheetsLoaded == 0 && m_mapCommUrlGroups.empty()) {
    Trace(0, 2, u"no worksheet UaCl001.ua could be read and no tag names an OPC UA node: the task does not start");
    // Both checks are needed because this point is also reached when thread creation or
    // registration failed: the id may be negative and the thread null.
    if (GetTaskId() >= 0) EndRegistration();
    if (m_thread != nullptr) StopThread(true);
    return false;
  }
  // Groups from tags alone are enough to run, but not without a registration, so a negative id
  // still reports failure.
  return GetTaskId() >= 0;
}

// The flag kept here feeds WorksheetGroupCount, and through it GroupCount and IsWorksheetGroup:
// while it is 0 the task counts no worksheet groups, whatever the base class holds.
bool COpcUaClientTask::LoadSheets() {
  m_bSheetsLoaded = KTTaskExt::LoadSheets() ? 1 : 0;
  return m_bSheetsLoaded != 0;
}

bool COpcUaClientTask::OnThreadStart() {
  // A thread resumed only to end (a failed start) sets nothing up.
  if (IsStopRequested()) return false;
  // The map is already filled when StartTask found no worksheets; collecting again is skipped
  // then.
  if (m_mapCommUrlGroups.empty()) CollectCommUrlTags();
  // Redundancy groups come before InitSheet because a sheet's connection field may name one as
  // "name/group", and the lookup adds nothing for an unknown name.
  LoadRedundancyGroups();
  for (int g = 0; g < GroupCount(); ++g) InitSheet(g);
  for (auto& [name, group] : m_mapRedundancyGroups) group.ShowActiveStation();
  ArmActiveStationEvents(true);

  m_nTimeRetryAddItems = APGetInt(u"OPC", u"TimeRetryAddItems", 10000);
  if (m_nTimeRetryAddItems == 0) Trace(1, 1, LoadResourceString(kRetryAddDisabledText));
  m_nTimeForceRetryFailedItems = APGetInt(u"OPC", u"TimeForceRetryFailedItems", 1000);
  if (m_nTimeForceRetryFailedItems == 0) Trace(1, 1, LoadResourceString(kForceRetryDisabledText));
  m_nTimeCheckRedundancy = APGetInt(u"OPC", u"TimeCheckRedundancy", 1000);
  // Zero switches the two retry timers off, but here it falls back to 1000, so the redundancy
  // check cannot be switched off this way.
  if (m_nTimeCheckRedundancy == 0) m_nTimeCheckRedundancy = 1000;
  const std::u16string logPath = ProjectText(u"OPC", u"UaLogPath", u"", kLogPathChars);
  const std::int32_t traceLevel = APGetInt(u"OPC", u"UaTraceLevel", kDefaultTraceLevel);
  m_nWriteQueueSize = APGetInt(u"OPC", u"UaWriteQueueSize", kDefaultWriteQueueSize);
  // The size is later cast to std::size_t for comparison. A value of -1 would become a huge bound
  // and the queue would grow without limit; 0 would drop each message as soon as it was queued.
  if (m_nWriteQueueSize <= 0) {
    Trace(0, 1, FormatWide(u"[OPC] UaWriteQueueSize=%d is no size; %d is used", m_nWriteQueueSize,
                           kDefaultWriteQueueSize));
    m_nWriteQueueSize = kDefaultWriteQueueSize;
  }
  m_nAckKeysMax = APGetInt(u"OPC", u"UaAckKeysMax", static_cast<std::int32_t>(UaAckKeyMap::kDefaultBound));
  if (m_nAckKeysMax <= 0) {
    Trace(0, 1, FormatWide(u"[OPC] UaAckKeysMax=%d is no size; %d is used", m_nAckKeysMax,
                           static_cast<std::int32_t>(UaAckKeyMap::kDefaultBound)));
    m_nAckKeysMax = static_cast<std::int32_t>(UaAckKeyMap::kDefaultBound);
  }
  m_ackKeys.SetBound(static_cast<std::size_t>(m_nAckKeysMax));
  m_bTraceFileOpen = 0;
  if (!logPath.empty()) {
    m_bTraceFileOpen = m_library.OpenUALogFile(logPath.c_str(), traceLevel);
    if (m_bTraceFileOpen == 0) Trace(0, 0, LoadResourceString(kTraceFileFailedText));
  }
  UpdateScreenItems();
  Trace(1, 2, FormatWide(u"%d group(s) set up, %d connection(s)", GroupCount(),
                         static_cast<int>(m_mapConnections.size())));
  return true;
}

void COpcUaClientTask::OnThreadEnd() {
  // Kept in a local because the member is reset before the closing trace reports it.
  const bool traceFileClosed = m_bTraceFileOpen != 0;
  if (traceFileClosed) m_library.CloseUALogFile();
  m_bTraceFileOpen = 0;
  for (int g = 0; g < GroupCount(); ++g) ExitSheet(g);
  ArmActiveStationEvents(false);
  // The connection is destroyed before its callback object is freed, since the library reports
  // through that object from its own threads. The map is cleared after the trace, which still
  // needs its size.
  for (const auto& [name, connection] : m_mapConnections) {
    m_library.DestroyUaConnection(connection);
    m_mapCallbacks.erase(connection);
  }
  Trace(1, 2, FormatWide(u"%d connection(s) destroyed%s", static_cast<int>(m_mapConnections.size()),
                         traceFileClosed ? u", the trace file closed" : u""));
  m_mapConnections.clear();
  // No connection is left to call back: the groups that had none go too, with their queues.
  {
    const std::lock_guard lock(m_lock);
    m_mapGroups.clear();
  }
  m_mapCommUrlGroups.clear();
  m_mapCommUrlPrefixes.clear();
}

void COpcUaClientTask::Finish() {
  CVCleanMessageQueue(GetTaskId());
  StopThread(false);
  FinishTask();
}

void COpcUaClientTask::RequestScreenItemsUpdate() {
  const int taskId = GetTaskId();
  // A negative id means the task is not registered and has no queue to post to. Otherwise the
  // message reaches TaskProc through TakeMessages, which keeps the update on the task thread.
  if (taskId < 0) return;
  TaskMessage message;
  CVMakeMessage(message, taskId, UM_UA_SCREEN_ITEMS, 0, 0, 1, MainWindow());
  CVGenerateMessage(message, taskId);
}

// --- The cycle ------------------------------------------------------------------------------

void COpcUaClientTask::TaskMain() {
  // A nested call returns before the Leave object exists, so it cannot clear the flag that belongs
  // to the outer cycle.
  if (m_bInTaskMain) return;
  m_bInTaskMain = true;
  // An exception passes on to the cycle's guard; the next cycle must still run.
  struct Leave {
    bool& flag;
    ~Leave() { flag = false; }
  } leave{m_bInTaskMain};
  TakeMessages();
  PerformWriteItems();
  // Runs after the writes so that a queue they have just drained can end its burst in the same
  // cycle.
  EndDropBursts();
  ProcessAlarmAcknowledgements();
  CheckTimedRequests();
  RunTimers();
}

void COpcUaClientTask::TakeMessages() {
  const std::uint32_t start = TickCount();
  // A negative slice cast directly would become a very long one, so it is raised to 0 first.
  const auto slice = static_cast<std::uint32_t>(std::max(m_timeSlice, 0));
  TaskMessage message;
  for (;;) {
    const std::uint32_t now = TickCount();
    // The test is "greater than", so a slice of 0 still takes messages until the tick changes. A
    // wrapped counter (now below start) ends the loop; what remains waits for the next cycle.
    if (now < start || now - start > slice) break;
    if (CVGetMessage(message, GetTaskId()) == 0) break;
    if (message.messageId == UM_UA_WRITE_ITEM || message.messageId == UM_UA_WRITE_RECORD)
      RouteWriteMessage(message);
    else
      TaskProc(message.sourceTask, message.messageId, message.wParam, message.lParam);
  }
}

void COpcUaClientTask::RouteWriteMessage(const TaskMessage& message) {
  // The task's own tag writes never start a write back.
  if (message.sourceTask == GetTaskId()) return FreeWriteRecord(message);
  // Stays -1 when a 1434 message has no record; the lookup then finds no group and the message is
  // dropped. For 1024 the high word is the group: lParam 0x00020005 means group 2, row 5, and an
  // error text would call it group 3. The unsigned cast keeps a high word of 0x8000 or more from
  // turning negative.
  int g = -1;
  if (message.messageId == UM_UA_WRITE_ITEM)
    g = static_cast<int>(static_cast<std::uint32_t>(message.lParam) >> 16);
  else if (const UaWriteRecord* record = WriteStateOf(message.messageId, message.lParam))
    g = GroupOfWriteRecord(*record);
  UaGroup* group = Group(g);
  if (group != nullptr && group->m_bWriteEnabled != 0 && group->m_nDisabled == 0) return QueueWrite(g, *group, message);
  // Writes to a disabled or write-disabled group end here without a trace; an unknown group is
  // reported as well.
  FreeWriteRecord(message);
  if (group == nullptr) Trace(3, 0, FormatWide(LoadResourceString(kInvalidWriteGroupText), g + 1));
}

// The message is added before the size is tested, so the newest write survives and the oldest
// gives way: with a bound of 10000, the 10001st message pushes out the first. The record is freed
// before the pop, while the message can still be read.
void COpcUaClientTask::QueueWrite(int g, UaGroup& group, const TaskMessage& message) {
  group.m_writeQueue.push_back(message);
  if (group.m_writeQueue.size() <= static_cast<std::size_t>(m_nWriteQueueSize)) return;
  FreeWriteRecord(group.m_writeQueue.front());
  group.m_writeQueue.pop_front();
  ++group.m_droppedWrites;
  if (group.m_dropBurstTold) return;
  group.m_dropBurstTold = true;
  Trace(0, 1, FormatWide(u"Group %d: the write queue is full (%d messages); the oldest writes are dropped", g + 1,
                         m_nWriteQueueSize));
}

void COpcUaClientTask::EndDropBursts() {
  for (const auto& [g, group] : m_mapGroups) {
    // A burst ends only once the queue is below its bound, for example at 9999 of 10000. At
    // exactly the bound the next message would drop another, so the count goes on.
    if (!group->m_dropBurstTold || group->m_writeQueue.size() >= static_cast<std::size_t>(m_nWriteQueueSize)) continue;
    Trace(0, 1, FormatWide(u"Group %d: %u writes were dropped while its write queue was full", g + 1,
                           group->m_droppedWrites));
    group->m_droppedWrites = 0;
    group->m_dropBurstTold = false;
  }
}

// The last-run stamps start at 0, so a timer first fires once the tick count itself reaches its
// period. The stamp taken is the time before the work, so periods run from start to start: last
// 5000 with period 1000 is due at 6000, however long the work took.
void COpcUaClientTask::RunTimers() {
  // Due at once after a wrap of the tick counter (now before the last run).
  const auto due = [](std::uint32_t last, std::int32_t period, std::uint32_t& now) {
    now = TickCount();
    return period != 0 && (now < last || now - last >= static_cast<std::uint32_t>(period));
  };
  std::uint32_t now = 0;
  if (due(m_dwLastRetryAddItems, m_nTimeRetryAddItems, now)) {
    RetryAddItems();
    m_dwLastRetryAddItems = now;
  }
  if (due(m_dwLastRedundancyCheck, m_nTimeCheckRedundancy, now)) {
    CheckRedundancyGroups();
    m_dwLastRedundancyCheck = now;
  }
  if (due(m_dwLastForceRetry, m_nTimeForceRetryFailedItems, now)) {
    ForceRetryFailedItems();
    m_dwLastForceRetry = now;
  }
}

// Nothing is rethrown, so the caller carries on: RunTimers still stamps the timer and the next
// attempt waits a full period. The buffer is zeroed so that it is a valid empty text if the dump
// call writes nothing.
void COpcUaClientTask::Guarded(std::u16string_view name, const std::function<void()>& work) {
  char16_t buffer[kGuardBufferChars] = {};
  try {
    work();
  } catch (...) {
    CVGenerateDumpFile(std::current_exception(), buffer, static_cast<int>(kGuardBufferChars));
    const std::u16string text = u"COpcUaClientTask::" + std::u16string(name) + u" Exception";
    CVTraceDebugEx(text, buffer, 1);
    CVTrace(text);
    EVGenerateGeneralEvent(6, text);
  }
}

void COpcUaClientTask::ForceRetryFailedItems() {
  // The guard surrounds the whole loop: an exception from one connection ends this pass, and those
  // after it in name order wait for the next one. RetryAddItems works the same way.
  Guarded(u"ForceRetryFailedItems", [this] {
    for (const auto& [name, connection] : m_mapConnections)
      if (connection != nullptr) connection->ForceRetryFailedItems();
  });
}

void COpcUaClientTask::RetryAddItems() {
  Guarded(u"RetryAddItems", [this] {
    for (const auto& [name, connection] : m_mapConnections)
      if (connection != nullptr) connection->RetryAddItems();
  });
}

// --- Groups ---------------------------------------------------------------------------------

UaGroup* COpcUaClientTask::Group(int g) const {
  // Uses find because operator[] would insert a null record for an unknown index, and
  // EndDropBursts dereferences the records without a check.
  const auto found = m_mapGroups.find(g);
  return found != m_mapGroups.end() ? found->second.get() : nullptr;
}

const UaVirtualGroup* COpcUaClientTask::CommUrlGroup(int g) const {
  const auto found = m_mapCommUrlGroups.find(g);
  return found != m_mapCommUrlGroups.end() ? found->second.get() : nullptr;
}

// The count covers callbacks in all groups, not just the one being changed. The lock is released
// between checks because LeaveGroupCallback needs it to lower the count. Once returned with the
// count at 0, the lock keeps new callbacks out until the caller lets go. Calling this from inside
// a group callback would wait forever on its own count.
std::unique_lock<std::mutex> COpcUaClientTask::LockWithoutCallbacks() {
  SleepFor(1);
  std::unique_lock lock(m_lock);
  while (m_nCallbacksInFlight > 0) {
    lock.unlock();
    SleepFor(1);
    lock.lock();
  }
  return lock;
}

bool COpcUaClientTask::EnterGroupCallback(std::int32_t group) {
  const std::lock_guard lock(m_lock);
  const auto found = m_mapGroups.find(group);
  // The lookup, the disabled test and the increment share one lock, so a group cannot be removed
  // between being found and being counted. After false, LeaveGroupCallback must not be called, or
  // the count would fall below the real number; GroupCallbackScope keeps the two paired.
  if (found == m_mapGroups.end() || found->second->m_nDisabled != 0) return false;
  ++m_nCallbacksInFlight;
  return true;
}

void COpcUaClientTask::LeaveGroupCallback() {
  const std::lock_guard lock(m_lock);
  --m_nCallbacksInFlight;
}

// --- What the connections report ------------------------------------------------------------

void COpcUaClientTask::Trace(std::int32_t level, std::int32_t severity, std::u16string_view text) {
  // Tested first so that a filtered trace loads no prefix and builds no string.
  if (CVGetLogDebugExt(kTraceCategory, level) == 0) return;
  CVTraceExt(kTraceCategory, level, severity, LoadResourceString(kClientPrefixText) + std::u16string(text));
}

// --- The parts that come with the group set-up and the data path ----------------------------

void COpcUaClientTask::CheckTimedRequests() { m_timedRequests.Check(); }

}  // namespace zorvik::opcua
