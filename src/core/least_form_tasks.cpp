/*
 * Creates the task objects of the subsystems: a Make function returns what the installed factory
 * builds or, without one, a least-form task that can be started but traces the operations it does
 * not carry out. The OPC library calls and the gateway call follow the same pattern, an atomic
 * function pointer with a fallback. The legacy driver base adds a handover between threads: a
 * caller leaves a force-write request in a single slot, the task takes and answers it, and the
 * caller waits for a limited time.
 */
#include "core/least_form_tasks.h"

#include <atomic>
#include <filesystem>
#include <system_error>
#include <utility>

#include "platform/corelib/corelib.h"
#include "platform/win/file_search.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {
// These texts fill the gap in "the %s subsystem is not built yet", so they are worded to fit that
// sentence.
constexpr std::u16string_view kLogic = u"logic tasks";
constexpr std::u16string_view kAlarms = u"alarms and trend history";
constexpr std::u16string_view kTcp = u"TCP server and client";
constexpr std::u16string_view kOpcClients = u"OPC clients";
constexpr std::u16string_view kComServers = u"COM servers";
constexpr std::u16string_view kDataSources = u"data sources and database gateway";
constexpr std::u16string_view kDrivers = u"communication drivers";

// The class a subsystem installed for one kind of task at start-up; the least form stands in
// until then, and again once the factory is set back to null.
template <typename Base, typename LeastForm, typename... Args>
struct InstalledTask {
  using Factory = std::unique_ptr<Base> (*)(Args...);
  // Initialised to null as a constant, so a factory stored during another file's static
  // initialisation is not overwritten later. Atomic, because setting and making may happen on
  // different threads.
  std::atomic<Factory> factory{nullptr};

  // The caller owns the result. A null returned by an installed factory is passed on as it is; the
  // least form is used just when no factory is set.
  std::unique_ptr<Base> Make(Args... args) const {
    // Loaded once into a local, so a factory reset to null between the test and the call cannot
    // lead to a call through null.
    if (const Factory installed = factory.load()) return installed(args...);
    // The least form is built from the same arguments as the factory gets, so its constructor must
    // accept the factory's parameter list.
    return std::make_unique<LeastForm>(args...);
  }
};

// The types after the least form are the factory's parameters. Tasks with a fixed name need none;
// a driver task needs at least its driver name.
InstalledTask<CDefaultDriverTask, CLeastFormDriverTask, std::u16string_view> g_driverTasks;
InstalledTask<CScriptTaskBase, CLeastFormScriptTask> g_scriptTasks;
InstalledTask<CMathTaskBase, CLeastFormMathTask> g_mathTasks;
InstalledTask<CRecipeCommandTask, CLeastFormRecipeTask> g_recipeTasks;
InstalledTask<CReportCommandTask, CLeastFormReportTask> g_reportTasks;
InstalledTask<CXdbTaskBase, CLeastFormXdbTask> g_xdbTasks;
InstalledTask<COPCServerTaskBase, CLeastFormOpcServerTask> g_opcServerTasks;
InstalledTask<CSchedulerTaskBase, CLeastFormSchedulerTask> g_schedulerTasks;
InstalledTask<CAlarmTaskBase, CLeastFormAlarmTask> g_alarmTasks;
InstalledTask<CTrendTaskBase, CLeastFormTrendTask> g_trendTasks;
InstalledTask<CTCPServerTaskBase, CLeastFormTcpServerTask> g_tcpServerTasks;
InstalledTask<CTCPClientTaskBase, CLeastFormTcpClientTask> g_tcpClientTasks;
InstalledTask<COPCClientTaskBase, CLeastFormOpcClientTask> g_opcClientTasks;
InstalledTask<COpcUaClientTaskBase, CLeastFormOpcUaClientTask> g_opcUaClientTasks;
InstalledTask<CLegacyDriverTaskBase, CLeastFormLegacyDriverTask, std::u16string_view, const LoadedModule*>
    g_legacyDriverTasks;

// Installed at start-up, before any task starts.
std::atomic<bool (*)()> g_initOpcLibraries{nullptr};
std::atomic<void (*)()> g_exitOpcLibraries{nullptr};

// Tells a task through its own queue that the open screens changed.
void PostScreenChanged(int taskId) {
  // Makes a negative id a no-op, so callers can pass GetTaskId() unchecked.
  if (taskId < 0) return;
  TaskMessage message;
  CVMakeMessage(message, taskId, UM_DRV_SCREEN_CHANGED, 0, 0, 0, 0);
  CVGenerateMessage(message, -1);
}
}  // namespace

void CDefaultDriverTask::OnScreenChanged() { PostScreenChanged(GetTaskId()); }

// Like the other setters below, this affects tasks made afterwards; objects that already exist are
// not replaced.
void SetDriverTaskFactory(DriverTaskFactory factory) { g_driverTasks.factory.store(factory); }
std::unique_ptr<CDefaultDriverTask> MakeDriverTask(std::u16string_view driverName) {
  return g_driverTasks.Make(driverName);
}
void SetLegacyDriverTaskFactory(LegacyDriverTaskFactory factory) { g_legacyDriverTasks.factory.store(factory); }
std::unique_ptr<CLegacyDriverTaskBase> MakeLegacyDriverTask(std::u16string_view driverName,
                                                            const LoadedModule* module) {
  return g_legacyDriverTasks.Make(driverName, module);
}
void SetScriptTaskFactory(ScriptTaskFactory factory) { g_scriptTasks.factory.store(factory); }
std::unique_ptr<CScriptTaskBase> MakeScriptTask() { return g_scriptTasks.Make(); }
void SetMathTaskFactory(MathTaskFactory factory) { g_mathTasks.factory.store(factory); }
std::unique_ptr<CMathTaskBase> MakeMathTask() { return g_mathTasks.Make(); }

// The group is padded to at least three digits: 7 gives math007.mac, and 1234 gives math1234.mac.
// An empty path, a missing file or a directory of that name gives false.
bool MathMacroFileExists(int group) {
  const std::u16string file = APAppConfigPath(FormatWide(u"math%03d.mac", group));
  std::error_code error;
  // The overload with an error code reports a failed file query as false instead of throwing.
  return !file.empty() && std::filesystem::is_regular_file(ResolvePathNoCase(file), error);
}

void SetRecipeTaskFactory(RecipeTaskFactory factory) { g_recipeTasks.factory.store(factory); }
std::unique_ptr<CRecipeCommandTask> MakeRecipeTask() { return g_recipeTasks.Make(); }
void SetOpcClientTaskFactory(OpcClientTaskFactory factory) { g_opcClientTasks.factory.store(factory); }
std::unique_ptr<COPCClientTaskBase> MakeOpcClientTask() { return g_opcClientTasks.Make(); }
void SetOpcUaClientTaskFactory(OpcUaClientTaskFactory factory) { g_opcUaClientTasks.factory.store(factory); }
std::unique_ptr<COpcUaClientTaskBase> MakeOpcUaClientTask() { return g_opcUaClientTasks.Make(); }
void SetReportTaskFactory(ReportTaskFactory factory) { g_reportTasks.factory.store(factory); }
std::unique_ptr<CReportCommandTask> MakeReportTask() { return g_reportTasks.Make(); }
void SetXdbTaskFactory(XdbTaskFactory factory) { g_xdbTasks.factory.store(factory); }
std::unique_ptr<CXdbTaskBase> MakeXdbTask() { return g_xdbTasks.Make(); }
void SetOpcServerTaskFactory(OpcServerTaskFactory factory) { g_opcServerTasks.factory.store(factory); }
std::unique_ptr<COPCServerTaskBase> MakeOpcServerTask() { return g_opcServerTasks.Make(); }
void SetSchedulerTaskFactory(SchedulerTaskFactory factory) { g_schedulerTasks.factory.store(factory); }
std::unique_ptr<CSchedulerTaskBase> MakeSchedulerTask() { return g_schedulerTasks.Make(); }
void SetAlarmTaskFactory(AlarmTaskFactory factory) { g_alarmTasks.factory.store(factory); }
std::unique_ptr<CAlarmTaskBase> MakeAlarmTask() { return g_alarmTasks.Make(); }
void SetTrendTaskFactory(TrendTaskFactory factory) { g_trendTasks.factory.store(factory); }
std::unique_ptr<CTrendTaskBase> MakeTrendTask() { return g_trendTasks.Make(); }
void SetTcpServerTaskFactory(TcpServerTaskFactory factory) { g_tcpServerTasks.factory.store(factory); }
std::unique_ptr<CTCPServerTaskBase> MakeTcpServerTask() { return g_tcpServerTasks.Make(); }
void SetTcpClientTaskFactory(TcpClientTaskFactory factory) { g_tcpClientTasks.factory.store(factory); }
std::unique_ptr<CTCPClientTaskBase> MakeTcpClientTask() { return g_tcpClientTasks.Make(); }

template <typename Base>
CLeastForm<Base>::CLeastForm(std::u16string_view taskName, std::u16string_view subsystem) : m_subsystem(subsystem) {
  // The name is assigned after the base has been default-constructed, so Base needs no constructor
  // that takes one. `this->` is required because m_name comes from a base that depends on the
  // template parameter.
  this->m_name = std::u16string(taskName);
}

// With its own thread, the task writes its registration traces from OnThreadStart, so here they
// are written just for a task without one. A failed start writes neither.
template <typename Base>
bool CLeastForm<Base>::StartTask(bool ownThread) {
  if (!this->Start(ownThread, false)) return false;
  if (!ownThread) {
    CVTrace(FormatWide(u"Task '%s' registered (task id %d)", this->m_name, this->GetTaskId()));
    TraceNotBuilt();
  }
  return true;
}

template <typename Base>
bool CLeastForm<Base>::OnThreadStart() {
  // Calls KTTaskExt directly, so an OnThreadStart that Base itself might define is not run. On
  // failure the thread start is refused before anything is traced.
  if (!KTTaskExt::OnThreadStart()) return false;
  CVTrace(FormatWide(u"Task '%s' registered (task id %d)", this->m_name, this->GetTaskId()));
  TraceNotBuilt();
  return true;
}

template <typename Base>
void CLeastForm<Base>::Finish() {
  this->StopThread(true);
  this->FinishTask();
}

template <typename Base>
void CLeastForm<Base>::TraceNotBuilt() const {
  CVTrace(FormatWide(u"Task '%s': the %s subsystem is not built yet; the task only runs its cycle", this->m_name,
                     m_subsystem));
}

// The operation is put in the middle of a sentence, so callers pass a noun phrase. "math group 3"
// gives: Task 'Math': math group 3 is not carried out: the logic tasks subsystem is not built yet.
template <typename Base>
void CLeastForm<Base>::TraceNotBuiltOperation(std::u16string_view operation) const {
  CVTrace(FormatWide(u"Task '%s': %s is not carried out: the %s subsystem is not built yet", this->m_name, operation,
                     m_subsystem));
}

// The member functions are defined in this source file, not in the header, so a base for which
// other files need CLeastForm has to be instantiated here or linking fails.
template class CLeastForm<KTTaskExt>;
template class CLeastForm<CDefaultDriverTask>;
template class CLeastForm<COPCClientTaskBase>;
template class CLeastForm<COpcUaClientTaskBase>;
template class CLeastForm<CLegacyDriverTaskBase>;
template class CLeastForm<CTCPClientTaskBase>;

// Each constructor fixes the task name and the subsystem text that the traces show; the driver
// tasks take their name from the caller instead.
CLeastFormRecipeTask::CLeastFormRecipeTask() : CLeastForm<CRecipeCommandTask>(u"Recipe", kLogic) {}
CLeastFormReportTask::CLeastFormReportTask() : CLeastForm<CReportCommandTask>(u"Report", kLogic) {}
CLeastFormSchedulerTask::CLeastFormSchedulerTask() : CLeastForm<CSchedulerTaskBase>(u"Sched", kLogic) {}
CLeastFormMathTask::CLeastFormMathTask() : CLeastForm<CMathTaskBase>(u"Math", kLogic) {}
CLeastFormScriptTask::CLeastFormScriptTask() : CLeastForm<CScriptTaskBase>(u"Script", kLogic) {}
CLeastFormAlarmTask::CLeastFormAlarmTask() : CLeastForm<CAlarmTaskBase>(u"Alarm", kAlarms) {}
CLeastFormTrendTask::CLeastFormTrendTask() : CLeastForm<CTrendTaskBase>(u"Trend", kAlarms) {}
CLeastFormTcpServerTask::CLeastFormTcpServerTask() : CLeastForm<CTCPServerTaskBase>(u"TCPSERVER", kTcp) {}
CLeastFormTcpClientTask::CLeastFormTcpClientTask() : CLeastForm<CTCPClientTaskBase>(u"TCPClient", kTcp) {}
CLeastFormOpcUaClientTask::CLeastFormOpcUaClientTask()
    : CScreenItemsClient<COpcUaClientTaskBase>(u"OPCUACLIENT", kOpcClients) {}
CLeastFormOpcClientTask::CLeastFormOpcClientTask() : CScreenItemsClient<COPCClientTaskBase>(u"OPCClient", kOpcClients) {}
CLeastFormOpcServerTask::CLeastFormOpcServerTask() : CLeastForm<COPCServerTaskBase>(u"OPCSERVER", kComServers) {}
CLeastFormXdbTask::CLeastFormXdbTask() : CLeastForm<CXdbTaskBase>(u"XDB", kDataSources) {}
CLeastFormDriverTask::CLeastFormDriverTask(std::u16string_view driverName)
    : CLeastForm<CDefaultDriverTask>(driverName, kDrivers) {}
// The module is accepted because Make passes the same arguments to the factory and to this class;
// it is not used.
CLeastFormLegacyDriverTask::CLeastFormLegacyDriverTask(std::u16string_view driverName, const LoadedModule*)
    : CLeastForm<CLegacyDriverTaskBase>(driverName, kDrivers) {}

// Carries out nothing and reports that through kNoCommandTask. sheetName must point to a
// terminated string, since a string_view cannot be built from null.
int CLeastFormRecipeTask::ExecuteCommand(int command, const char16_t* sheetName) {
  TraceNotBuiltOperation(FormatWide(u"recipe command %d on \"%s\"", command, std::u16string_view(sheetName)));
  return kNoCommandTask;
}

// Has the same precondition on `text` as the recipe command has on its sheet name; the buffer is
// read for the trace and not changed.
int CLeastFormReportTask::ExecuteCommand(std::uint32_t wParam, char16_t* text) {
  TraceNotBuiltOperation(FormatWide(u"report command %u on \"%s\"", wParam, std::u16string_view(text)));
  return kNoCommandTask;
}

int CLeastFormMathTask::ExecuteGroup(int group, int /*mode*/) {
  TraceNotBuiltOperation(FormatWide(u"math group %d", group));
  return kNoMathTask;
}

template <typename Base>
void CScreenItemsClient<Base>::RequestScreenItemsUpdate() {
  // Counted before the debug test, so the count includes requests that leave no trace.
  ++m_screenItemsRequests;
  if (CVGetLogDebug(9) != 0) this->TraceNotBuiltOperation(u"the update of the screen items");
}
// Needed for the same reason as the CLeastForm instantiations above: this template's function is
// defined here.
template class CScreenItemsClient<COpcUaClientTaskBase>;
template class CScreenItemsClient<COPCClientTaskBase>;

void CLegacyDriverTaskBase::OnScreenChanged() { PostScreenChanged(GetTaskId()); }

// Traces the slot and returns -1 without reading or changing the text.
std::intptr_t CLeastFormDriverTask::SendDriverCommand(int slot, char16_t* /*text*/) {
  TraceNotBuiltOperation(FormatWide(u"the driver command of slot %d", slot));
  return -1;
}

// Gives the task's result, or nullopt when no answer came within waitMs. A nullopt does not prove
// that nothing was written: the task may have taken the request already and still be working on
// it.
std::optional<std::int32_t> CLegacyDriverTaskBase::RequestForceWrite(const ForceWriteTexts& texts,
                                                                     std::uint32_t waitMs) {
  // Held until return, because there is one slot: a second caller would overwrite the first
  // request, which would then wait in vain. The time spent waiting for a turn is not part of
  // waitMs, so with three callers of 1000 ms each the last can take about 3000 ms.
  const std::lock_guard turn(m_forceWriteCallers);
  // Shared ownership, because a caller that times out leaves while the task may still hold the
  // request and write its result. The texts are copied in for the same reason.
  const auto request = std::make_shared<ForceWriteRequest>(texts);
  {
    // Released before the wait below. Were it still held, TakeForceWriteRequest could not get the
    // request and no answer would come.
    const std::lock_guard lock(m_forceWriteLock);
    m_forceWriteRequest = request;
  }
  // A task not resumed yet would never take it.
  ResumeThread();
  const bool answered = request->answered.Wait(waitMs);
  {
    const std::lock_guard lock(m_forceWriteLock);
    // Withdraws a request that was not taken in time, so the task does not carry it out after its
    // caller has given up. If it was taken, the slot is already empty.
    if (m_forceWriteRequest == request) m_forceWriteRequest.reset();
  }
  if (!answered) return std::nullopt;
  return request->result.load();
}

std::shared_ptr<CLegacyDriverTaskBase::ForceWriteRequest> CLegacyDriverTaskBase::TakeForceWriteRequest() {
  const std::lock_guard lock(m_forceWriteLock);
  // Reads and empties the slot under one lock, so a request is handed out once. Gives null when
  // none waits.
  return std::exchange(m_forceWriteRequest, nullptr);
}

void CLegacyDriverTaskBase::AnswerForceWriteRequest(ForceWriteRequest& request, std::int32_t result) {
  // The result must be stored before the event is set: the waiting caller reads it as soon as it
  // wakes, and in the other order could read an old value.
  request.result = result;
  request.answered.Set();
}

// Answers a waiting request with -1, so its caller returns at once instead of using up its time
// limit. That caller can tell a refusal (-1) from silence (nullopt). Without a request nothing is
// traced.
void CLegacyDriverTaskBase::RefuseForceWriteRequest(std::u16string_view reason) {
  const std::shared_ptr<ForceWriteRequest> request = TakeForceWriteRequest();
  if (request == nullptr) return;
  const ForceWriteTexts& t = request->texts;
  CVTrace(FormatWide(u"Task '%s': the force-write request (%s, %s, %s, %s, %s) is not carried out: %s", m_name,
                     t[0], t[1], t[2], t[3], t[4], reason));
  AnswerForceWriteRequest(*request, -1);
}

void CLeastFormLegacyDriverTask::TaskMain() {
  // The common cycle work comes first; then a waiting force-write request is refused, as this form
  // has no driver to pass it to.
  CLeastForm<CLegacyDriverTaskBase>::TaskMain();
  RefuseForceWriteRequest(FormatWide(u"the %s subsystem is not built yet", std::u16string_view(kDrivers)));
}

bool CLeastFormTcpServerTask::StartTask(bool ownThread) {
  // The socket trace is written just for a task that did start.
  if (!CLeastForm<CTCPServerTaskBase>::StartTask(ownThread)) return false;
  CVTrace(u"TCPSERVER: no listening socket, so the viewer is not asked for");
  return true;
}

void SetOpcLibraryLoader(OpcLibraryLoader loader) {
  // A loader with one of its two functions missing counts as none, so an init is not installed
  // without its matching exit. Passing an empty loader uninstalls both.
  const bool whole = loader.init != nullptr && loader.exit != nullptr;
  g_initOpcLibraries.store(whole ? loader.init : nullptr);
  g_exitOpcLibraries.store(whole ? loader.exit : nullptr);
}

// Without a loader this returns true, so the caller does not take the absence of the libraries for
// a failed load.
bool InitOpcLibraries() {
  if (const auto init = g_initOpcLibraries.load()) return init();
  CVTrace(u"InitOpcLibraries: the OPC support libraries are not built yet; nothing to load");
  return true;
}

void ExitOpcLibraries() {
  // An installed exit ends the function here; the trace is for the case without a loader.
  if (const auto exit = g_exitOpcLibraries.load()) return exit();
  CVTrace(u"ExitOpcLibraries: nothing was loaded");
}

namespace {
std::atomic<GatewayKeepOpenFn*> g_gatewayKeepOpen{nullptr};
}  // namespace

// Null uninstalls the function and brings back the fallback of CallGatewayKeepOpen.
void SetGatewayKeepOpen(GatewayKeepOpenFn* keepOpen) { g_gatewayKeepOpen.store(keepOpen); }

// Without a gateway, a trace is written just when a connection was really to be kept open: (1, 0)
// traces, while a release (0, 0) or a resolve-only call (1, 1) passes silently.
void CallGatewayKeepOpen(std::int32_t keepOpen, std::int32_t resolveOnly) {
  if (GatewayKeepOpenFn* installed = g_gatewayKeepOpen.load())
    installed(keepOpen, resolveOnly);
  else if (resolveOnly == 0 && keepOpen != 0)
    CVTrace(u"KeepGatewayOpen: no database gateway is installed; nothing to keep open");
}

}  // namespace zorvik
