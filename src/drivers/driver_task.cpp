// The driver task's life: construction and its settings, its own start, the initialisation
// and the end on the task thread, and the finish.
#include "drivers/driver_task.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "drivers/driver_window.h"

#include "core/main_frame.h"
#include "core/message_parameters.h"
#include "core/resource_strings.h"
#include "core/zorvik_app.h"
#include "platform/corelib/corelib.h"
#include "platform/tagintegration/tag_integration.h"
#include "platform/win/clock.h"
#include "platform/win/module_loader.h"
#include "platform/win/palvex_module.h"
#include "platform/win/waiter.h"
#include "platform/win/window.h"
#include "util/diagnostic_log.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

constexpr int kTriggerNameChars = 1024;

// The tag named by [Options] `key`, or `fallback` when that names no tag.
TagAddressKey MainTrigger(const char16_t* key, std::u16string_view fallback) {
  std::u16string name = APGetStr(u"Options", key, fallback);
  if (name.size() >= kTriggerNameChars) name.resize(kTriggerNameChars - 1);
  TagAddressKey tag{};
  if (DBGetVar(tag, name) == 0) {
    tag = TagAddressKey{};
    DBGetVar(tag, fallback);
  }
  return tag;
}

std::unique_ptr<CDefaultDriverTask> MakeCDriverTask(std::u16string_view driverName) {
  return std::make_unique<CDriverTask>(driverName);
}

}  // namespace

void InstallDriverTasks() {
  RemoveStaleDriverCopies();
  RegisterPalvexModule();
  RegisterTagIntegrationModule();
  SetDriverTaskFactory(&MakeCDriverTask);
}

CDriverTask::CDriverTask(std::u16string_view driverName) : m_callbackInterface{{&kCallbackTable}, this} {
  m_name = std::u16string(driverName);
  std::u16string prefix(driverName.substr(0, kPrefixChars));
  if (!prefix.empty()) prefix[0] = ToUpperWide(prefix[0]);
  SetSheetNaming(prefix, kDriverSheetExtension, 0);
  SetHeaderFields(kDriverHeaderLetters);
  SetBodyColumns(kDriverBodyLetters);

  m_settings.driverAndOpc = APGetInt(u"Options", u"DriverAndOPC", 0) != 0;
  m_settings.unsortedQxm = APGetInt(u"Options", u"UnsortedQXM", 0) != 0;
  m_settings.dumpDriverSheets = APGetInt(u"Options", u"DumpDriverSheets", 0) != 0;
  m_sheetPresent.assign(kDriverSheetNumbers, 0);
  DBGetVar(m_secondTag, u"Second");
  m_mainAlwaysTrigger = MainTrigger(u"MainDrvAlwaysTrigger", u"BlinkSlow");
  m_mainScreenTrigger = MainTrigger(u"MainDrvScreenTrigger", u"BlinkFast");
  m_timeSlice = APCorvaneGetInt(u"TimeSlice", u"DRIVER", kDefaultTimeSliceMs);
  m_period = APCorvaneGetInt(u"Period", u"DRIVER", kDefaultPeriodMs);
  m_taskWindowHandle = CZorvikApp::MainWindowHandle();
  m_settings.timeGcOfWriteExtended = APGetInt(u"Driver", u"TimeGCOfWriteExtended", 300000);
  m_settings.sizeToDoListGcOfWriteExtended = APGetInt(u"Driver", u"SizeToDoListGCOfWriteExtended", 5000);
  m_toDoList = std::make_unique<CSendEveryStateBuffer>(&m_messagePool, true, u"Driver " + m_name + u" pending list");
  // Its messages came from the same pool.
  m_inProgress = std::make_unique<CSendEveryStateBuffer>(&m_messagePool, false, u"Driver " + m_name + u" writes");
}

CDriverTask::~CDriverTask() {
  // A task never finished still ends its thread before the members that thread uses go.
  if (m_thread != nullptr) StopThread(false);
  DeleteHosts();
}

bool CDriverTask::StartTask(bool /*unused*/) {
  // Until the task thread has its driver, sheets and blocks in place.
  {
    std::lock_guard guard(m_callbackLock);
    m_callbacksRefused = true;
  }
  BindDriverStandardLibrary();
  if (!CreateTaskThread()) return false;
  m_taskId = CVTaskInit(RegisteredName(), static_cast<std::intptr_t>(m_taskWindowHandle), m_thread->Id());
  if (m_taskId < 0) {
    StopThread(true);
    return false;
  }
  // A trigger's request is taken at once, not a Period later.
  CVSetMessageWake(m_taskId, CycleWake());
  return true;
}

bool CDriverTask::OnThreadStart() {
  // A thread resumed only to end (a failed registration) loads nothing.
  if (IsStopRequested()) return false;
  CreateDriverWindow();
  LoadDriverMessages();
  if (!ReadCommunicationParameters()) {
    RequestOwnStop();
    return false;
  }
  SetDriverPriority();
  if (!LoadDriver()) {
    RequestOwnStop();
    return false;
  }
  CreateAdditionalHosts();
  m_posted.assign(m_hosts.size(), PostedWork{});
  LoadSheets();
  const auto sheets = static_cast<std::size_t>(std::max(m_sheetCount, 0));
  if (sheets > 0) m_sheetRecords.assign(sheets, DriverSheetRecord{});
  m_sheetItems.assign(sheets, {});
  if (m_settings.driverAndOpc && sheets > 0) m_sheetWriteStates.resize(sheets);
  for (int sheet = 0; sheet < m_sheetCount; ++sheet) InitSheet(sheet);
  SetGroupHeaders();
  m_softPlc = CVIsEnabledSoftPLC() != 0 && m_commSettings.long1 != 0;
  PrepareSoftPLCTags(true);
  ArmModemEvents(true);
  ReadMainSheet();
  ArmStationEvents(true);
  CompileReadBlocks(true);
  m_ready = true;
  AcceptCallbacks();
  return true;
}

void CDriverTask::RequestOwnStop() {
  const std::u16string name = RegisteredName();
  if (const auto window = Window::FromHandle(CZorvikApp::MainWindowHandle())) {
    const std::intptr_t handed = HandOverText(name);
    if (window->Post(UM_MAIN_MANAGE_TASK, kManageTaskStop, handed)) return;
    TakeHandedText(handed);
  }
  LogLine(LogLevel::Error, FormatWide(u"Task %s: its start-up failed and there is no main window to stop it", name));
}

void CDriverTask::ShowMessage(std::u16string_view text) {
  if (const auto window = Window::FromHandle(CZorvikApp::MainWindowHandle())) {
    const std::intptr_t handed = HandOverText(text);
    if (window->Post(UM_MAIN_SHOW_MESSAGE, 0, handed)) return;
    TakeHandedText(handed);
  }
  CZorvikApp::CEMessageBox(text, kMbIconError | kMbTopmost);
}

void CDriverTask::OnThreadEnd() {
  {
    std::lock_guard guard(m_taskLock);
    m_ready = false;
  }
  // The stop request first: a driver call that comes back after the wait below ends its item
  // without touching the task. One bound for all hosts together.
  for (const CDrvDLL::Ptr& host : m_hosts) host->RequestStop();
  const std::uint32_t start = TickCount();
  const auto remaining = [&] {
    const std::uint32_t spent = TickCount() - start;
    return spent >= kHostStopWaitMs ? 0u : kHostStopWaitMs - spent;
  };
  for (const CDrvDLL::Ptr& host : m_hosts) {
    host->WaitForFinishWork(static_cast<std::int32_t>(remaining()));
    // An item that ended its work may still be on its way out of the worker.
    while (host->IsBusy() && remaining() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  m_givenUp.clear();
  std::string calls;
  for (const CDrvDLL::Ptr& host : m_hosts) {
    if (!host->IsBusy()) continue;
    m_givenUp.push_back(host.get());
    const std::string call = host->RunningCall();
    if (!call.empty()) calls += (calls.empty() ? "" : ", ") + call;
  }
  if (!m_givenUp.empty()) {
    NoteHelperLeftBehind();
    LogLine(LogLevel::Error, FormatWide(u"Driver %s: a driver call did not end within %u ms of the stop (%hs); its "
                                        u"worker is left behind",
                                        m_name, kHostStopWaitMs, calls.empty() ? "between calls" : calls));
  }
  DestroyReadBlocks(false);
  PrepareSoftPLCTags(false);
  ArmModemEvents(false);
  ArmStationEvents(false);
  ClearToDoList();
  m_hostRequests.clear();
  ClearInProgress();
  m_stationHosts.clear();
  m_stationBusy.clear();
  ClearMainSheet();
  if (m_taskId >= 0) CVCleanMessageQueue(m_taskId);
  for (int sheet = 0; sheet < m_sheetCount; ++sheet) ExitSheet(sheet);
  m_sheetRecords.clear();
  m_sheetItems.clear();
  m_sheetWriteStates.clear();
  DeleteHosts(std::max(remaining(), kMinReleaseWaitMs));
  m_posted.clear();
  m_givenUp.clear();
  DestroyDriverWindow();
}

void CDriverTask::DeleteHosts(std::uint32_t waitMs) {
  // A host still busy after the stop's wait is given up at once rather than waited for again.
  while (!m_hosts.empty()) {
    CDrvDLL* host = m_hosts.back().release();
    m_hosts.pop_back();
    const bool givenUp = std::find(m_givenUp.begin(), m_givenUp.end(), host) != m_givenUp.end();
    CDrvDLL::Release(host, givenUp || host->IsBusy() ? 0 : waitMs, givenUp ? kHostStopWaitMs : 0);
  }
}

void CDriverTask::Finish() {
  if (m_taskId < 0) return;
  StopCallbacks();
  StopThread(false);
  ReleaseDriverStandardLibrary();
  FinishTask();
}

void CDriverTask::AcceptCallbacks() {
  std::lock_guard guard(m_callbackLock);
  m_callbacksRefused = false;
}

bool CDriverTask::CallbacksRefused() const {
  std::lock_guard guard(m_callbackLock);
  return m_callbacksRefused;
}

bool CDriverTask::CallbackBusy() const {
  std::lock_guard guard(m_callbackLock);
  return m_callbackBusy;
}

bool CDriverTask::StopCallbacks() {
  std::unique_lock guard(m_callbackLock);
  m_callbacksRefused = true;
  for (int i = 0; i < kCallbackStopTries && m_callbackBusy; ++i) {
    guard.unlock();
    SleepFor(kCallbackStopStepMs);
    guard.lock();
  }
  if (!m_callbackBusy) return true;
  if (CVGetLogDebug(1) != 0 || CVGetLogDebug(2) != 0)
    CVTrace(FormatWide(LoadResourceString(146), std::u16string_view(u"Blocking callback error")));
  return false;
}

std::intptr_t CDriverTask::TaskProc(std::intptr_t, std::uint32_t, std::uint16_t, std::intptr_t, std::uint32_t) {
  return 0;
}

std::intptr_t CDriverTask::SendDriverCommand(int /*slot*/, char16_t* text) {
  const auto window = Window::FromHandle(m_driverWindowHandle);
  if (window == nullptr) {
    LogLine(LogLevel::Warning, FormatWide(u"Task %s: a driver command without a driver window; not carried out", m_name));
    return -1;
  }
  // The caller's text must stay valid until the command has run: wait as long as it takes.
  return window->SendTimeout(kDriverCommandMessage, 0, reinterpret_cast<std::intptr_t>(text), kInfinite).value_or(-1);
}

void CDriverTask::CreateDriverWindow() {
  m_window = std::make_unique<CDriverWnd>(this);
  m_window->Create();
  m_driverWindowHandle = m_window->Handle();
  // The task's messages name the driver window as their sender from now on.
  if (m_driverWindowHandle != 0) m_taskWindowHandle = m_driverWindowHandle;
}

void CDriverTask::DestroyDriverWindow() {
  m_driverWindowHandle = 0;
  if (m_window != nullptr) m_window->Destroy();
}

}  // namespace zorvik
