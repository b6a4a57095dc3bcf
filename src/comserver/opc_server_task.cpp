/*
 * Runs the OPC server on one thread and keeps its settings and counts in the shared OpcServer()
 * record. The constructor and StartTask fill in the settings, OnThreadStart enters the COM
 * apartment and registers the class factory, and TaskMain then serves messages and calls in cycles
 * limited by time. OnThreadEnd undoes as much of the start as was reached, which it learns from
 * the registered flag and m_apartmentEntered. Clients get their server objects from the factory,
 * which counts an object only once it has been handed out.
 */
#include "comserver/opc_server_task.h"

#include <algorithm>
#include <memory>
#include <new>
#include <optional>

#include "comserver/com_registration.h"
#include "comserver/opc_item_object.h"
#include "comserver/opc_server_fields.h"
#include "comserver/opc_server_object.h"
#include "core/exception_record.h"
#include "core/resource_strings.h"
#include "core/zorvik_app.h"
#include "platform/corelib/corelib.h"
#include "platform/win/clock.h"
#include "platform/win/module_loader.h"
#include "platform/win/window.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

constexpr char16_t kIniKey[] = u"OPCServer";
constexpr int kDefaultCycleMs = 200;
constexpr int kDefaultCallbackTimeoutMs = 10000;
constexpr int kDefaultMaxPendingRequests = 1000;

std::unique_ptr<COPCServerTaskBase> MakeOpcServerTaskObject() { return std::make_unique<COPCServerTask>(); }

// The log switch is asked first, so no resource string is loaded while the category is off.
void TraceString(std::uint32_t id) {
  if (CVGetLogDebug(COPCServerTask::kTraceCategory) != 0) CVTrace(LoadResourceString(id));
}

// Returns false so that OnThreadStart can report a failure and end with a single return statement.
bool ThreadStartFails(std::u16string_view text) {
  CZorvikApp::CEMessageBox(text, 0);
  return false;
}

// The catch-all guard of the cycle and the handler; false when the exception must pass on.
bool Guard(std::u16string_view text) { return RecordCaughtException(text, KTTaskExt::kExceptionBufferSize); }

}  // namespace

void InstallOpcServerTask() { SetOpcServerTaskFactory(&MakeOpcServerTaskObject); }

// --- Class factory ---------------------------------------------------------------------

HRESULT COPCServerClassFactory::CreateInstance(IUnknown* outer, const IID& iid, void** object) {
  if (outer != nullptr) return kClassENoAggregation;
  auto* server = new (std::nothrow) COPCServerObject();
  if (server == nullptr) return kEOutOfMemory;
  // This reference holds the object during QueryInterface. If the interface is refused,
  // ReleaseObject drops the last reference and the object goes uncounted; otherwise the client's
  // new reference keeps it alive.
  server->AddRefObject();
  const HRESULT result = server->QueryInterface(iid, object);
  if (Succeeded(result)) {
    server->CountInServerObjects();
    ++OpcServer().serverObjectCount;
  }
  server->ReleaseObject();
  return result;
}

HRESULT COPCServerClassFactory::LockServer(int lock) {
  OpcServer().serverLockCount += lock != 0 ? 1 : -1;
  return kSOk;
}

// --- Task ------------------------------------------------------------------------------

COPCServerTask::COPCServerTask(const Ole32Functions& ole32) : m_ole32(ole32) {
  m_name = kTaskName;
  const std::u16string settings = APCorvane32INI();
  m_timeSlice = CVGetPrivateProfileInt(u"TimeSlice", kIniKey, kDefaultCycleMs, settings.c_str());
  m_period = CVGetPrivateProfileInt(u"Period", kIniKey, kDefaultCycleMs, settings.c_str());
  // Published with the construction because the server objects round the update rates of groups to
  // this period.
  OpcServer().period = m_period;
}

COPCServerTask::~COPCServerTask() {
  // Covers a task destroyed without Finish: its thread must not go on running in an object that is
  // gone.
  if (m_thread != nullptr) StopThread(false);
}

// With createThread false no thread is made, and the caller has to run OnThreadStart, TaskMain and
// OnThreadEnd itself.
bool COPCServerTask::StartTask(bool createThread) {
  if (createThread && !CreateTaskThread()) return false;
  if (!RegisterTask(static_cast<std::intptr_t>(CZorvikApp::MainWindowHandle()))) {
    // Never resumed, the thread is dropped without running.
    StopThread(false);
    return false;
  }
  OpcServer().taskId = GetTaskId();
  TraceString(340);
  m_quarantineTime = static_cast<std::uint32_t>(APGetInt(u"OPC", u"QuarantineTime", kDefaultQuarantineMs));
  OpcServer().quarantineTime = m_quarantineTime;
  // A setting below 1 is raised to 1 before the cast, as -1 would otherwise become 4294967295 ms.
  OpcServer().callbackTimeout =
      static_cast<std::uint32_t>(std::max(1, APGetInt(u"OPC", u"CallbackTimeout", kDefaultCallbackTimeoutMs)));
  int maxPending = APGetInt(u"OPC", u"MaxPendingRequests", kDefaultMaxPendingRequests);
  // Unlike the timeout, a count below 1 is not raised to 1 but replaced by the default of 1000,
  // with a trace of the rejected value.
  if (maxPending < 1) {
    CVTrace(FormatWide(u"OPCServer: [OPC] MaxPendingRequests=%d is no count of requests; %d is used", maxPending,
                       kDefaultMaxPendingRequests));
    maxPending = kDefaultMaxPendingRequests;
  }
  OpcServer().maxPendingRequests = static_cast<std::uint32_t>(maxPending);
  return true;
}

void COPCServerTask::Finish() {
  // The id is -1 until the task is registered, so Finish does nothing for a task that never was.
  if (GetTaskId() < 0) return;
  StopThread(false);
  TraceString(341);
  OpcServer().taskId = -1;
  EndRegistration();
}

bool COPCServerTask::OnThreadStart() {
  // On any answer but kSOk the start ends here with m_apartmentEntered still false, so OnThreadEnd
  // won't leave an apartment that was not entered.
  if (m_ole32.CoInitializeEx(nullptr, kCoinitApartmentThreaded) != kSOk)
    return ThreadStartFails(u"OLE initialization failed. Make sure that the OLE libraries are the correct version.");
  m_apartmentEntered = true;
  // A client's call (a window message of this thread) is served now, not a Period later: the
  // client waits for it, and a shut-down tears its groups down call by call.
  SetThreadPostWake(CycleWake());
  if (std::unique_ptr<LoadedModule> ole32 = LoadModuleIfPresent(u"\\Windows\\OLE32.DLL");
      ole32 != nullptr && ole32->GetEntry("CoGetMalloc") != nullptr) {
    m_ole32.CoInitializeSecurity(nullptr, -1, nullptr, nullptr, kRpcAuthnLevelNone, kRpcImpLevelImpersonate, nullptr,
                                 kEoacNone, nullptr);
  }
  RegisterOpcServer(CZorvikApp::Current());
  OpcServerFields& fields = OpcServer();
  FileTime now;
  if (Succeeded(m_ole32.CoFileTimeNow(&now))) fields.startTime = now.ticks;
  fields.factory = new (std::nothrow) COPCServerClassFactory();
  if (fields.factory == nullptr) return ThreadStartFails(u"Cannot open class factory of OPCServer!");
  if (Failed(m_ole32.CoRegisterClassObject(kClsidOpcServer, fields.factory, kClsctxLocalServer, kRegclsMultipleUse,
                                           &fields.cookie)))
    return ThreadStartFails(u"Cannot register class factory!");
  // Set only after COM has accepted the factory. From here on OnThreadEnd must revoke it by its
  // cookie; before this point it deletes the factory directly.
  fields.registered = true;
  TraceString(342);
  return true;
}

void COPCServerTask::OnThreadEnd() {
  OpcServerFields& fields = OpcServer();
  if (fields.registered) {
    // COM drops its reference to the factory, whose Release deletes it.
    m_ole32.CoRevokeClassObject(fields.cookie);
    fields.cookie = 0;
  } else {
    // COM holds no reference on this path, so nothing else would free the factory. If the start
    // ended before one was made, deleting the null pointer does nothing.
    delete fields.factory;
  }
  fields.factory = nullptr;
  fields.registered = false;
  TraceString(343);
  SetThreadPostWake(nullptr);
  if (m_apartmentEntered) m_ole32.CoUninitialize();
  m_apartmentEntered = false;
}

void COPCServerTask::TaskMain() {
  // Dispatching a call can lead back into this method; the flag makes such an inner cycle return
  // at once.
  if (m_busy || HasStartFailed()) return;
  m_busy = true;
  try {
    const int taskId = GetTaskId();
    const std::uint32_t start = TickCount();
    TaskMessage message;
    for (;;) {
      const std::uint32_t now = TickCount();
      // A tick count below the start means that the 32-bit counter has wrapped, as it does about
      // every 49.7 days, and ends the loop too. With a slice of 200, a difference of 200 goes on
      // and 201 stops; messages left in the queue wait for the next cycle.
      if (now < start || now - start > static_cast<std::uint32_t>(m_timeSlice)) break;
      if (CVGetMessage(message, taskId) == 0) break;
      TaskProc(message.sourceTask, message.messageId, message.wParam, message.lParam);
      PumpOneMessage();
    }
    // Runs even when no task message was queued, so an idle cycle still serves one call.
    PumpOneMessage();
    // A burst of calls (the releases that a client posts without waiting) goes on at once.
    if (const std::optional<Message> next = PeekNextMessage(); next && next->id != WM_QUIT) WakeCycle();
    // Stands outside the loop, so the server objects are updated once per completed cycle, however
    // many messages it took.
    UpdateServerObjects(static_cast<std::uint32_t>(m_period));
  } catch (...) {
    // Cleared before the guard, which may pass the exception on; a flag left set would make each
    // later cycle return at once.
    m_busy = false;
    if (!Guard(u"OPCServer::Exception::TaskMain")) throw;
    return;
  }
  m_busy = false;
}

std::intptr_t COPCServerTask::TaskProc(std::intptr_t /*sender*/, std::uint32_t messageId, std::uint16_t /*wParam*/,
                                       std::intptr_t lParam) {
  // No default processing: a message this task does not know is dropped.
  try {
    if (messageId != kItemChangedMessage) return 1;
    // An item that has gone since the message was posted is found no more.
    COPCItemObject* item = COPCItemObject::FindByMessageId(lParam);
    // The change is only marked here. Setting the same bits again alters nothing, so several
    // messages for one item leave a single mark, and an inactive item gets none.
    if (item != nullptr && item->m_active) item->m_changeMask |= kChangedForAll;
  } catch (...) {
    if (!Guard(u"OPCServer::Exception::TaskProc")) throw;
  }
  return 1;
}

}  // namespace zorvik
