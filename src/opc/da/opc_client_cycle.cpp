// The OPC DA client task's cycle: messages and the apartment's calls, polling, the retry of
// failed items, the server status watch, the reconnection of empty groups, and the restart of
// the virtual groups.
#include "core/exception_record.h"
#include "core/resource_strings.h"
#include "opc/da/opc_client_task.h"
#include "platform/corelib/corelib.h"
#include "platform/win/clock.h"
#include "platform/win/window.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {
constexpr std::uint32_t kStatusFailedText = 324;
}  // namespace

void COPCClientTask::TaskMain() {
  if (m_inCycle) return;
  if (DBGetRestartComm() != 0) RestartVirtualGroups();
  try {
    CycleBody();
  } catch (...) {
    m_inCycle = false;
    if (!RecordCaughtException(FormatWide(u"OPCClient::Exception::TaskMain::%s", m_checkpoint), kGuardBufferSize))
      throw;
  }
  m_inCycle = false;
}

void COPCClientTask::CycleBody() {
  Checkpoint(u"1");
  m_inCycle = true;
  TakeMessages();
  Checkpoint(u"2");
  PumpOneMessage();
  StoreHeldServerData();
  Checkpoint(u"3");
  m_inCycle = false;
  PostPolling(TickCount());
  Checkpoint(u"4");
  RetryItemsWhenDue(TickCount());
  Checkpoint(u"5");
  WatchServerStatus(TickCount());
  Checkpoint(u"6");
  ReconnectGroups(TickCount());
  Checkpoint(u"The End");
}

void COPCClientTask::TakeMessages() {
  const int taskId = GetTaskId();
  const std::uint32_t start = TickCount();
  for (;;) {
    const std::uint32_t now = TickCount();
    if (now < start || now - start > static_cast<std::uint32_t>(m_timeSlice)) return;
    TaskMessage message;
    if (CVGetMessage(message, taskId) == 0) return;
    TaskProc(message.sourceTask, message.messageId, message.wParam, message.lParam);
    // The apartment delivers the servers' calls as window messages of this thread; in the
    // multithreaded one they wait for the task as held data.
    PumpOneMessage();
    StoreHeldServerData();
  }
}

void COPCClientTask::PostPolling(std::uint32_t now) {
  if (m_timePolling == 0 || now - m_lastPollTick <= m_timePolling) return;
  m_lastPollTick = now;
  const int taskId = GetTaskId();
  for (int g = 0; g < GetSheetCountLoaded(); ++g) {
    TaskMessage message;
    CVMakeMessage(message, taskId, UM_OPC_REFRESH_GROUP, static_cast<std::uint16_t>(g), 0, 999, MainWindow());
    CVGenerateMessage(message, -1);
  }
}

void COPCClientTask::RetryItemsWhenDue(std::uint32_t now) {
  if (now >= m_lastRetryAddItemsTick && now - m_lastRetryAddItemsTick < m_timeRetryAddItems) return;
  Checkpoint(u"4a");
  RetryFailedItems();
  Checkpoint(u"4b");
  m_lastRetryAddItemsTick = now;
}

void COPCClientTask::WatchServerStatus(std::uint32_t now) {
  if (!m_statusWatchStarted) {
    m_statusWatchStarted = true;
    m_lastStatusCheckTick = now;
  }
  // A pass that took longer than the interval is followed by another at once.
  while (TickCount() - m_lastStatusCheckTick > kStatusWatchMs) StatusPass();
}

void COPCClientTask::StatusPass() {
  m_lastStatusCheckTick = TickCount();
  const int taskId = GetTaskId();
  for (int g = 0; g < GetSheetCountLoaded(); ++g) {
    const OpcClientGroup& group = m_groups[static_cast<std::size_t>(g)];
    if (!group.groupAdded || !group.serverProgId.has_value()) continue;
    const COPCCmdTarget* connection = ServerConnection(group.serverKey);
    if (connection == nullptr || connection->pServer == nullptr) continue;
    OPCSERVERSTATUS* status = nullptr;
    const HRESULT result = connection->pServer->GetStatus(&status);
    if (Succeeded(result)) {
      if (group.HasStatusTag() && status != nullptr)
        CVWriteInt(group.statusTag, static_cast<std::int32_t>(status->dwServerState), taskId);
      if (status != nullptr) {
        m_ole32.CoTaskMemFree(status->szVendorInfo);
        m_ole32.CoTaskMemFree(status);
      }
      continue;
    }
    if (CVGetLogDebug(kOpcTraceCategory) != 0) CVTrace(LoadResourceString(kStatusFailedText));
    if (group.HasStatusTag()) CVWriteInt(group.statusTag, result, taskId);
    Checkpoint(u"5a");
    ExitSheet(g);
    Checkpoint(u"5b");
    InitSheet(g);
    Checkpoint(u"5c");
    RequestScreenItemsUpdate();
    Checkpoint(u"5d");
  }
}

void COPCClientTask::ReconnectGroups(std::uint32_t now) {
  if (m_timeRetryConnect == 0) return;
  if (now >= m_lastConnectTick && now - m_lastConnectTick <= m_timeRetryConnect) return;
  bool reconnected = false;
  for (int g = 0; g < GetSheetCountLoaded(); ++g) {
    if (m_groups[static_cast<std::size_t>(g)].serverProgId.has_value()) continue;
    if (GetSheetRowCount(g) == 0 && m_groupItems[static_cast<std::size_t>(g)].empty()) continue;
    Checkpoint(u"6a");
    InitSheet(g);
    Checkpoint(u"6b");
    reconnected = reconnected || m_groups[static_cast<std::size_t>(g)].serverProgId.has_value();
  }
  Checkpoint(u"6aa");
  if (reconnected) UpdateItemStates();
  Checkpoint(u"6bb");
  m_lastConnectTick = now;
}

void COPCClientTask::RestartVirtualGroups() {
  const int sheets = GetSheetCountLoaded();
  for (int g = sheets; g < sheets + m_virtualGroupCount; ++g) {
    ExitSheet(g);
    FreeSheetHeader(g);
    FreeSheetBody(g);
  }
  // The teardown leaves the scan's maps alone: emptied here, no tag is counted twice.
  m_urlTags.clear();
  m_virtualGroups.clear();
  ScanCommUrlTags();
  m_virtualGroupCount = static_cast<int>(m_virtualGroups.size());
  // A rescan that finds more groups than before gives them item tables of their own; their
  // records follow when they are set up. One that finds fewer leaves the others torn down.
  const auto needed = static_cast<std::size_t>(sheets + m_virtualGroupCount);
  if (m_groupItems.size() < needed) m_groupItems.resize(needed);
  if (m_rowFirstItem.size() < needed) m_rowFirstItem.resize(needed);
  m_totalGroupCount = std::max(m_totalGroupCount, sheets + m_virtualGroupCount);
  for (int g = sheets; g < sheets + m_virtualGroupCount; ++g) {
    BuildVirtualGroup(g);
    RequestScreenItemsUpdate();
  }
}

}  // namespace zorvik
