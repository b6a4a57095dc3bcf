/*
 * Keeps the start-up hooks through which other subsystems plug into the core, as atomic pointers
 * that are null until installed. The Set functions store a pointer and the matching Make or Call
 * functions read it, so installation has to come before the first use; a hook that is not
 * installed gives a null task or a harmless default instead of a crash. The rest is shared
 * behaviour of the driver tasks: posting screen changes to a task's queue, and passing a force
 * write from a calling thread to the legacy driver's thread and its result back.
 */
#include "core/task_factories.h"

#include <atomic>
#include <filesystem>
#include <system_error>
#include <utility>

#include "platform/corelib/corelib.h"
#include "platform/win/file_search.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {
// The class a subsystem installed for one kind of task at start-up; none makes no task.
template <typename Base, typename... Args>
struct InstalledTask {
  using Factory = std::unique_ptr<Base> (*)(Args...);
  std::atomic<Factory> factory{nullptr};

  // A null result is a normal outcome that callers have to check. The pointer is loaded once, so
  // the null test and the call use the same value even if another thread stores a new factory in
  // between.
  std::unique_ptr<Base> Make(Args... args) const {
    const Factory installed = factory.load();
    return installed != nullptr ? installed(args...) : nullptr;
  }
};

InstalledTask<CDefaultDriverTask, std::u16string_view> g_driverTasks;
InstalledTask<CScriptTaskBase> g_scriptTasks;
InstalledTask<CMathTaskBase> g_mathTasks;
InstalledTask<CRecipeCommandTask> g_recipeTasks;
InstalledTask<CReportCommandTask> g_reportTasks;
InstalledTask<CXdbTaskBase> g_xdbTasks;
InstalledTask<COPCServerTaskBase> g_opcServerTasks;
InstalledTask<CSchedulerTaskBase> g_schedulerTasks;
InstalledTask<CAlarmTaskBase> g_alarmTasks;
InstalledTask<CTrendTaskBase> g_trendTasks;
InstalledTask<CTCPServerTaskBase> g_tcpServerTasks;
InstalledTask<CTCPClientTaskBase> g_tcpClientTasks;
InstalledTask<COPCClientTaskBase> g_opcClientTasks;
InstalledTask<COpcUaClientTaskBase> g_opcUaClientTasks;
InstalledTask<CLegacyDriverTaskBase, std::u16string_view, const LoadedModule*>
    g_legacyDriverTasks;

// Installed at start-up, before any task starts.
std::atomic<bool (*)()> g_initOpcLibraries{nullptr};
std::atomic<void (*)()> g_exitOpcLibraries{nullptr};

// Tells a task through its own queue that the open screens changed.
void PostScreenChanged(int taskId) {
  // A negative id cannot address a queue here, so the notice is dropped silently.
  if (taskId < 0) return;
  TaskMessage message;
  CVMakeMessage(message, taskId, UM_DRV_SCREEN_CHANGED, 0, 0, 0, 0);
  CVGenerateMessage(message, -1);
}
}  // namespace

void CDefaultDriverTask::OnScreenChanged() { PostScreenChanged(GetTaskId()); }

void SetDriverTaskFactory(DriverTaskFactory factory) { g_driverTasks.factory.store(factory); }
std::unique_ptr<CDefaultDriverTask> MakeDriverTask(std::u16string_view driverName) {
  return g_driverTasks.Make(driverName);
}
// The module pointer is passed on without ownership. The task manager keeps the library and must
// finish the task before unloading it, because the task may run code inside it.
void SetLegacyDriverTaskFactory(LegacyDriverTaskFactory factory) { g_legacyDriverTasks.factory.store(factory); }
std::unique_ptr<CLegacyDriverTaskBase> MakeLegacyDriverTask(std::u16string_view driverName,
                                                            const LoadedModule* module) {
  return g_legacyDriverTasks.Make(driverName, module);
}
void SetScriptTaskFactory(ScriptTaskFactory factory) { g_scriptTasks.factory.store(factory); }
// When this gives null, the task manager's StartSlot leaves the slot empty and StartTask still
// reports success for the known name, so start-up goes on without the task. The other kinds in its
// slot table behave alike.
std::unique_ptr<CScriptTaskBase> MakeScriptTask() { return g_scriptTasks.Make(); }
void SetMathTaskFactory(MathTaskFactory factory) { g_mathTasks.factory.store(factory); }
std::unique_ptr<CMathTaskBase> MakeMathTask() { return g_mathTasks.Make(); }

bool MathMacroFileExists(int group) {
  // The number is padded to at least three digits: group 7 gives math007.mac, group 1234 gives
  // math1234.mac.
  const std::u16string file = APAppConfigPath(FormatWide(u"math%03d.mac", group));
  std::error_code error;
  // With the error_code overload, a missing or unreadable path yields false instead of an
  // exception.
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

void CLegacyDriverTaskBase::OnScreenChanged() { PostScreenChanged(GetTaskId()); }

std::optional<std::int32_t> CLegacyDriverTaskBase::RequestForceWrite(const ForceWriteTexts& texts,
                                                                     std::uint32_t waitMs) {
  // Held until the answer or the timeout, so the single hand-over slot is never overwritten by a
  // second caller. waitMs does not cover the wait for this turn: of two callers with 500 ms each,
  // the second may be back only after about 1000 ms.
  const std::lock_guard turn(m_forceWriteCallers);
  // Ownership is shared because the task may still hold the request after this caller has timed
  // out; its late answer then writes to live memory.
  const auto request = std::make_shared<ForceWriteRequest>(texts);
  {
    // The lock covers only the pointer swap. Holding it during the wait below would block
    // TakeForceWriteRequest, and no answer could come.
    const std::lock_guard lock(m_forceWriteLock);
    m_forceWriteRequest = request;
  }
  // A task not resumed yet would never take it.
  ResumeThread();
  const bool answered = request->answered.Wait(waitMs);
  {
    const std::lock_guard lock(m_forceWriteLock);
    // Still in place means the task never took it, so it is withdrawn and will not be carried out
    // later. If it was taken, the slot is already null, and the write may still happen although
    // the caller gets no result.
    if (m_forceWriteRequest == request) m_forceWriteRequest.reset();
  }
  if (!answered) return std::nullopt;
  return request->result.load();
}

std::shared_ptr<CLegacyDriverTaskBase::ForceWriteRequest> CLegacyDriverTaskBase::TakeForceWriteRequest() {
  const std::lock_guard lock(m_forceWriteLock);
  // Emptying the slot in the same locked step ensures that a request is taken at most once.
  return std::exchange(m_forceWriteRequest, nullptr);
}

void CLegacyDriverTaskBase::AnswerForceWriteRequest(ForceWriteRequest& request, std::int32_t result) {
  // The result must be stored before the event is set, or the woken caller could read the initial
  // -1.
  request.result = result;
  request.answered.Set();
}

void CLegacyDriverTaskBase::RefuseForceWriteRequest(std::u16string_view reason) {
  const std::shared_ptr<ForceWriteRequest> request = TakeForceWriteRequest();
  if (request == nullptr) return;
  const ForceWriteTexts& t = request->texts;
  CVTrace(FormatWide(u"Task '%s': the force-write request (%s, %s, %s, %s, %s) is not carried out: %s", m_name,
                     t[0], t[1], t[2], t[3], t[4], reason));
  // The caller gets -1 at once, which differs from the empty result of a timeout.
  AnswerForceWriteRequest(*request, -1);
}

void SetOpcLibraryLoader(OpcLibraryLoader loader) {
  // Both functions or neither: a loader with only init would load libraries that nothing could
  // unload. An empty loader removes the installed one.
  const bool whole = loader.init != nullptr && loader.exit != nullptr;
  g_initOpcLibraries.store(whole ? loader.init : nullptr);
  g_exitOpcLibraries.store(whole ? loader.exit : nullptr);
}

bool InitOpcLibraries() {
  // A false from the loader keeps the OPC UA client from starting, while the rest of start-up
  // continues.
  if (const auto init = g_initOpcLibraries.load()) return init();
  CVTrace(u"InitOpcLibraries: no OPC support library loader is installed; nothing to load");
  return true;
}

void ExitOpcLibraries() {
  if (const auto exit = g_exitOpcLibraries.load()) return exit();
  CVTrace(u"ExitOpcLibraries: nothing was loaded");
}

namespace {
std::atomic<GatewayKeepOpenFn*> g_gatewayKeepOpen{nullptr};
}  // namespace

void SetGatewayKeepOpen(GatewayKeepOpenFn* keepOpen) { g_gatewayKeepOpen.store(keepOpen); }

void CallGatewayKeepOpen(std::int32_t keepOpen, std::int32_t resolveOnly) {
  if (GatewayKeepOpenFn* installed = g_gatewayKeepOpen.load())
    installed(keepOpen, resolveOnly);
  else if (resolveOnly == 0 && keepOpen != 0)
    CVTrace(u"KeepGatewayOpen: no database gateway is installed; nothing to keep open");
}

}  // namespace zorvik
