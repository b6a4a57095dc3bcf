// The task manager of the application object: the start-up list, and the start, stop and
// query of tasks by name.
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <vector>

#include "core/main_frame.h"
#include "core/resource_strings.h"
#include "core/zorvik_app.h"
#include "platform/corelib/corelib.h"
#include "platform/win/clock.h"
#include "platform/security/security.h"
#include "platform/win/process_mailbox.h"
#include "platform/win/wait.h"
#include "util/diagnostic_log.h"
#include "util/wide_text.h"

extern char** environ;

namespace zorvik {
namespace {

constexpr std::u16string_view kStartPrefix = u"/start:";
constexpr std::u16string_view kFixedList[] = {u"TCPSERVER", u"BGTASK",    u"DRIVER",      u"OPCCLIENT",
                                              u"OPCSERVER", u"TCPCLIENT", u"OPCUACLIENT", u"XDB"};
// More configured start-up keys than any project has: a larger Count would read absent keys
// for a very long time.
constexpr int kMaxStartupKeys = 1024;
constexpr std::u16string_view kViewerClasses[] = {u"WCE_QLViewerClass", u"QLViewerClass"};
constexpr std::uint32_t kViewerCloseMs = 10000;
constexpr std::chrono::milliseconds kViewerLastMessageMs{500};

// Deletes a task that is done with, unless its own thread was given up: such a task stays for
// the process's life, as that thread may still run its code.
void DeleteOrKeep(std::unique_ptr<KTTaskExt> task) {
  if (task == nullptr || !task->ThreadWasGivenUp()) return;
  static auto* kept = new std::vector<std::unique_ptr<KTTaskExt>>();
  static std::mutex keptLock;
  std::lock_guard guard(keptLock);
  kept->push_back(std::move(task));
}

// Finishes a task taken out of its slot; true when its stop left a thread behind.
bool FinishTaken(std::unique_ptr<KTTaskExt> task) {
  task->Finish();
  const bool leftBehind = task->StopLeftAThreadBehind();
  DeleteOrKeep(std::move(task));
  return leftBehind;
}

template <typename Task>
bool FinishSlot(std::unique_ptr<Task>& slot) {
  return slot != nullptr && FinishTaken(std::move(slot));
}

// A library that a thread left behind may still be inside stays loaded for the process's life.
void ReleaseLibraries(std::vector<std::unique_ptr<LoadedModule>>& libraries, bool threadLeftBehind) {
  if (threadLeftBehind)
    for (std::unique_ptr<LoadedModule>& library : libraries) static_cast<void>(library.release());
  libraries.clear();
}

template <typename Task>
void TakeSlot(std::unique_ptr<Task>& slot, std::vector<std::unique_ptr<KTTaskExt>>& taken) {
  if (slot != nullptr) taken.push_back(std::move(slot));
}

template <typename Task>
void ResumeSlot(const std::unique_ptr<Task>& slot) {
  if (slot != nullptr) slot->ResumeAndWait();
}

// A slot's new task: its own class, or what the subsystem installed for it.
template <typename Task>
std::unique_ptr<Task> NewTask() {
  return std::make_unique<Task>();
}
// The math task's class is the logic subsystem's, when installed.
template <>
std::unique_ptr<CMathTaskBase> NewTask<CMathTaskBase>() {
  return MakeMathTask();
}
template <>
std::unique_ptr<CScriptTaskBase> NewTask<CScriptTaskBase>() {
  return MakeScriptTask();
}
template <>
std::unique_ptr<CRecipeCommandTask> NewTask<CRecipeCommandTask>() {
  return MakeRecipeTask();
}
template <>
std::unique_ptr<COPCClientTaskBase> NewTask<COPCClientTaskBase>() {
  return MakeOpcClientTask();
}
template <>
std::unique_ptr<COpcUaClientTaskBase> NewTask<COpcUaClientTaskBase>() {
  return MakeOpcUaClientTask();
}
template <>
std::unique_ptr<CReportCommandTask> NewTask<CReportCommandTask>() {
  return MakeReportTask();
}
template <>
std::unique_ptr<CXdbTaskBase> NewTask<CXdbTaskBase>() {
  return MakeXdbTask();
}
template <>
std::unique_ptr<CSchedulerTaskBase> NewTask<CSchedulerTaskBase>() {
  return MakeSchedulerTask();
}
template <>
std::unique_ptr<CAlarmTaskBase> NewTask<CAlarmTaskBase>() {
  return MakeAlarmTask();
}
template <>
std::unique_ptr<CTrendTaskBase> NewTask<CTrendTaskBase>() {
  return MakeTrendTask();
}
template <>
std::unique_ptr<CTCPServerTaskBase> NewTask<CTCPServerTaskBase>() {
  return MakeTcpServerTask();
}
template <>
std::unique_ptr<CTCPClientTaskBase> NewTask<CTCPClientTaskBase>() {
  return MakeTcpClientTask();
}
template <>
std::unique_ptr<COPCServerTaskBase> NewTask<COPCServerTaskBase>() {
  return MakeOpcServerTask();
}

// Creates the task of an empty slot and starts it; a task that fails its start (or, when
// waited for, its thread's start) is deleted.
template <typename Task, typename StartOperation>
void StartSlot(std::unique_ptr<Task>& slot, bool wait, StartOperation start) {
  if (slot != nullptr) return;
  slot = NewTask<Task>();
  if (slot == nullptr) return;  // no subsystem installed a class for this kind
  if (!start(*slot)) {
    slot.reset();
    return;
  }
  if (!wait) return;
  slot->ResumeAndWait();
  // A thread that could not start its task leaves nothing to run: the task goes.
  if (slot->HasStartFailed()) {
    slot->Finish();
    slot.reset();
  }
}

enum class StartForm {
  OwnThread,
  CallingThread,
  WithWindow,  // the alarm task starts through the base start, with a thread and a window
};

template <StartForm Form, typename Task>
bool StartAs(Task& task) {
  if constexpr (Form == StartForm::WithWindow)
    return task.Start(true, true);
  else
    return task.StartTask(Form == StartForm::OwnThread);
}

enum class Needs { Nothing, Network, ComAllocator };

// One task slot of the application object and the name that starts it. A name with several
// slots (BGTASK) lists them in its start and stop order.
struct TaskSlot {
  std::u16string_view name;
  Needs needs;
  bool (*holds)(const CZorvikApp& app);
  void (*start)(CZorvikApp& app, bool wait);
  void (*take)(CZorvikApp& app, std::vector<std::unique_ptr<KTTaskExt>>& taken);
};

template <auto Slot, StartForm Form>
constexpr TaskSlot SlotOf(std::u16string_view name, Needs needs) {
  return {name, needs, [](const CZorvikApp& app) { return (app.*Slot) != nullptr; },
          [](CZorvikApp& app, bool wait) { StartSlot(app.*Slot, wait, [](auto& task) { return StartAs<Form>(task); }); },
          [](CZorvikApp& app, std::vector<std::unique_ptr<KTTaskExt>>& taken) { TakeSlot(app.*Slot, taken); }};
}

// DRIVER (five slots of two kinds) and VIEWER (a process) are not slots of this table.
constexpr TaskSlot kTaskSlots[] = {
    SlotOf<&CZorvikApp::m_recipeTask, StartForm::CallingThread>(u"BGTASK", Needs::Nothing),
    SlotOf<&CZorvikApp::m_reportTask, StartForm::CallingThread>(u"BGTASK", Needs::Nothing),
    SlotOf<&CZorvikApp::m_schedulerTask, StartForm::OwnThread>(u"BGTASK", Needs::Nothing),
    SlotOf<&CZorvikApp::m_alarmTask, StartForm::WithWindow>(u"BGTASK", Needs::Nothing),
    SlotOf<&CZorvikApp::m_trendTask, StartForm::OwnThread>(u"BGTASK", Needs::Nothing),
    SlotOf<&CZorvikApp::m_mathTask, StartForm::OwnThread>(u"BGTASK", Needs::Nothing),
    SlotOf<&CZorvikApp::m_scriptTask, StartForm::OwnThread>(u"BGTASK", Needs::Nothing),
    SlotOf<&CZorvikApp::m_tcpServerTask, StartForm::OwnThread>(u"TCPSERVER", Needs::Network),
    SlotOf<&CZorvikApp::m_tcpClientTask, StartForm::OwnThread>(u"TCPCLIENT", Needs::Network),
    SlotOf<&CZorvikApp::m_opcUaClientTask, StartForm::OwnThread>(u"OPCUACLIENT", Needs::Network),
    SlotOf<&CZorvikApp::m_opcServerTask, StartForm::OwnThread>(u"OPCSERVER", Needs::ComAllocator),
    SlotOf<&CZorvikApp::m_opcClientTask, StartForm::OwnThread>(u"OPCCLIENT", Needs::Nothing),
    SlotOf<&CZorvikApp::m_xdbTask, StartForm::OwnThread>(u"XDB", Needs::Nothing),
};

// TCPSERVERFLAG starts the TCP server; stopping it and asking for it differ.
std::u16string_view SlotName(std::u16string_view upperName) {
  return upperName == u"TCPSERVERFLAG" ? u"TCPSERVER" : upperName;
}

bool AnySlotOf(const CZorvikApp& app, std::u16string_view upperName) {
  return std::any_of(std::begin(kTaskSlots), std::end(kTaskSlots),
                     [&](const TaskSlot& slot) { return slot.name == upperName && slot.holds(app); });
}

}  // namespace

bool IsTaskName(std::u16string_view name) {
  const std::u16string upper = ToUpperWide(name);
  return upper == u"VIEWER" || upper == u"DRIVER" || upper == u"TCPSERVERFLAG" ||
         std::any_of(std::begin(kTaskSlots), std::end(kTaskSlots),
                     [&](const TaskSlot& slot) { return slot.name == upper; });
}

bool IsStartArgument(std::u16string_view argument) {
  return argument.size() >= kStartPrefix.size() && EqualsNoCase(argument.substr(0, kStartPrefix.size()), kStartPrefix);
}

bool FindStartArgument(const std::vector<std::u16string>& arguments, std::u16string& taskName) {
  bool found = false;
  for (const std::u16string& argument : arguments) {
    if (!IsStartArgument(argument)) continue;
    taskName = argument.substr(kStartPrefix.size());
    found = true;
  }
  return found;
}

StartupList ReadStartupList(const std::vector<std::u16string>& arguments) {
  StartupList list;
  std::u16string requested;
  if (FindStartArgument(arguments, requested)) {
    list.names = {requested};
    list.requested = true;
    return list;
  }
  const int count = WideAtol(ProjectText(u"StartupTasks", u"Count", u"0", 255));
  if (count == 0 || APGetInt(u"StartupTasks", u"CheckWinCE", 0) == 0) {
    list.names.assign(std::begin(kFixedList), std::end(kFixedList));
    list.startViewer = true;
    return list;
  }
  if (count > kMaxStartupKeys)
    LogLine(LogLevel::Error, FormatWide(u"[StartupTasks] Count=%d: only the keys Task0 to Task%d are read", count,
                                        kMaxStartupKeys - 1));
  std::deque<std::u16string> names;
  for (int i = 0; i < std::min(count, kMaxStartupKeys); ++i) {
    std::u16string name = ToUpperWide(ProjectText(u"StartupTasks", FormatWide(u"Task%d", i), u"", 255));
    if (name.empty()) continue;
    if (name == u"VIEWER") {
      list.startViewer = true;
      continue;
    }
    names.push_front(std::move(name));
  }
  if (list.startViewer && std::find(names.begin(), names.end(), u"TCPSERVER") == names.end())
    names.push_front(u"TCPSERVER");
  list.names.assign(names.begin(), names.end());
  return list;
}

std::u16string DriverNameOfEntry(std::u16string_view value) {
  const std::size_t blank = value.find(u' ');
  if (blank == std::u16string_view::npos) return {};
  std::u16string_view name = value.substr(blank + 1);
  // Blanks around the name are not part of it.
  const std::size_t first = name.find_first_not_of(u' ');
  if (first == std::u16string_view::npos) return {};
  name = name.substr(first, name.find_last_not_of(u' ') - first + 1);
  return std::u16string(name);
}

bool IsSafeDriverName(std::u16string_view name) {
  return !name.empty() && name.find_first_of(u"/\\:") == std::u16string_view::npos &&
         name.find(u"..") == std::u16string_view::npos;
}

bool CZorvikApp::StartStartupTasks() {
  const StartupList list = ReadStartupList(m_arguments);
  if (!list.requested) m_startViewer = list.startViewer;
  for (const std::u16string& name : list.names) {
    if (CloseRequested()) return false;
    CVTrace(FormatWide(u"Starting task %s", name));
    if (!StartTask(name, false))
      return EndStartup(IsTaskName(name) ? FormatWide(u"the start-up task '%s' cannot be started", name)
                                         : FormatWide(u"the start-up list names '%s', which is no task", name));
  }
  return true;
}

bool CZorvikApp::StartTask(std::u16string_view taskName, bool wait) {
  const std::u16string name = ToUpperWide(taskName);
  if (name == u"VIEWER") return StartViewer();
  if (name == u"DRIVER") return StartDriverTasks(wait);
  if (name == u"OPCUACLIENT" && !m_networkDisabled && !m_opcLibrariesInitialised) {
    // As for a task whose means are missing: not started, and start-up goes on.
    if (!InitOpcLibraries()) {
      CVTrace(u"Task OPCUACLIENT is not started: the OPC support libraries cannot be initialised");
      return true;
    }
    m_opcLibrariesInitialised = true;
  }
  const std::u16string_view slotName = SlotName(name);
  bool known = false;
  for (const TaskSlot& slot : kTaskSlots) {
    if (slot.name != slotName) continue;
    known = true;
    if (slot.needs == Needs::Network && m_networkDisabled) {
      CVTrace(FormatWide(u"Task %s is not started: the network is disabled ([Options] DisableNetwork)", name));
      continue;
    }
    if (slot.needs == Needs::ComAllocator && m_comAllocator == nullptr) {
      CVTrace(FormatWide(u"Task %s is not started: there is no COM library", name));
      continue;
    }
    // The OPC UA client's wait applies to whatever the slot holds after the start, also a
    // task that ran before.
    if (name == u"OPCUACLIENT") {
      slot.start(*this, false);
      if (wait) ResumeSlot(m_opcUaClientTask);
    } else {
      slot.start(*this, wait);
    }
  }
  if (known) return true;
  CEMessageBox(FormatWide(LoadResourceString(544), std::u16string(taskName)), kMbIconError);
  return false;
}

bool CZorvikApp::AnyDriverTask() const {
  for (int slot = 0; slot < kDriverSlots; ++slot)
    if (m_driverTasks[slot] != nullptr || m_legacyDriverTasks[slot] != nullptr) return true;
  return false;
}

bool CZorvikApp::StartDriverTasks(bool wait) {
  if (AnyDriverTask()) return true;
  const int count = WideAtol(ProjectText(u"UsedDrivers", u"Count", u"0", 255));
  const bool newTask = APGetInt(u"Driver", u"EnableNewDriverTask", 1) != 0;
  for (int slot = 0; slot < count && slot < m_driverSlotLimit; ++slot) {
    const std::u16string driver = DriverNameOfEntry(ProjectText(u"UsedDrivers", FormatWide(u"Task%d", slot), u"", 255));
    if (driver.empty()) continue;
    if (!IsSafeDriverName(driver)) {
      LogLine(LogLevel::Error, FormatWide(u"[UsedDrivers] Task%d: the driver name \"%s\" names a folder; refused",
                                          slot, driver));
      continue;
    }
    const std::u16string library = APCorvaneDrvPath(driver + u".DLL");
    // The loader's own reason stays in the log; the user is told by the error below.
    m_driverLibraries[slot] = LoadModuleIfPresent(library);
    if (m_driverLibraries[slot] == nullptr) {
      std::u16string text = LoadResourceString(157);
      // The file looked for on this system is the shared object beside the ".DLL" name.
      const std::u16string sharedObject = library.substr(0, library.size() - 4) + u".so";
      if (const std::size_t at = text.find(u"%1"); at != std::u16string::npos) text.replace(at, 2, sharedObject);
      CEMessageBox(text, kMbIconError);
      LogLine(LogLevel::Error, text);
      continue;
    }
    bool started;
    if (!newTask) {
      m_legacyDriverTasks[slot] = MakeLegacyDriverTask(driver, m_driverLibraries[slot].get());
      started = m_legacyDriverTasks[slot] != nullptr && m_legacyDriverTasks[slot]->StartTask(true);
      if (!started) {
        // A set-up given up inside its driver leaves its thread in the library: both stay.
        if (m_legacyDriverTasks[slot] != nullptr && m_legacyDriverTasks[slot]->ThreadWasGivenUp())
          static_cast<void>(m_driverLibraries[slot].release());
        DeleteOrKeep(std::move(m_legacyDriverTasks[slot]));
      }
    } else {
      m_driverTasks[slot] = MakeDriverTask(driver);
      started = m_driverTasks[slot] != nullptr && m_driverTasks[slot]->StartTask(true);
      if (!started) m_driverTasks[slot].reset();
      else if (wait) m_driverTasks[slot]->ResumeAndWait();
    }
    if (!started) CEMessageBox(156, kMbIconError);
  }
  return true;
}

bool CZorvikApp::StartViewer() {
  const std::u16string program = APCorvaneBinPath(u"Ostrin.exe");
  const std::u16string port = ProjectText(u"TCP", u"Port", u"1234", 128);
  // Each argument as it is, with no shell between: the project's texts cannot change the command.
  // The double quotes around the URL only keep a path with blanks in one argument of a command
  // line; as its own argument it needs none, and the viewer would take them for part of the URL.
  const std::vector<std::string> arguments = {Utf16ToUtf8(program),
                                              "/nosplash",
                                              "/noprogressbar",
                                              "/ds1:localhost",
                                              "/dsp:" + Utf16ToUtf8(port),
                                              "/url:file://" + Utf16ToUtf8(APGetAppIniPath())};
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t child = 0;
  const int error = posix_spawn(&child, argv[0], nullptr, nullptr, argv.data(), environ);
  if (error != 0) {
    CVTrace(FormatWide(u"The viewer \"%s\" cannot be started: %s", program, Utf8ToUtf16(std::strerror(error))));
    return false;
  }
  CVTrace(FormatWide(u"The viewer \"%s\" was started (process %d)", program, static_cast<int>(child)));
  m_viewerProcesses.push_back(child);
  return true;
}

void CZorvikApp::ReapViewers() {
  std::erase_if(m_viewerProcesses, [](pid_t child) {
    int status = 0;
    const pid_t done = ::waitpid(child, &status, WNOHANG);
    if (done == 0) return false;
    if (done == child)
      CVTrace(FormatWide(u"The viewer (process %d) ended with %hs %d", static_cast<int>(child),
                         std::string(WIFEXITED(status) ? "exit code" : "signal"),
                         WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status)));
    return true;  // ended, or no longer our child
  });
}

void CZorvikApp::StopViewer(bool sendLast) {
  std::u16string_view viewer;
  for (std::u16string_view className : kViewerClasses) {
    if (FindProcessWindow(className)) {
      viewer = className;
      break;
    }
  }
  if (viewer.empty()) return;
  // The whole stop keeps to the interval: a viewer that hangs costs no more than its rest,
  // and the last two messages get a short time of their own.
  std::uint32_t start = TickCount();
  const auto remaining = [&start] {
    const std::uint32_t now = TickCount();
    if (now < start) start = now;  // the counter wrapped: the interval starts again
    const std::uint32_t spent = TicksBetween(start, now);
    return std::chrono::milliseconds(spent >= kViewerCloseMs ? 0 : kViewerCloseMs - spent);
  };
  const auto send = [viewer](std::uint32_t message, std::chrono::milliseconds timeout) {
    MailboxMessage record;
    record.message = message;
    return SendProcessMessage(viewer, record, timeout);
  };
  for (std::chrono::milliseconds left = remaining(); left.count() > 0; left = remaining()) {
    const std::optional<std::intptr_t> busy = send(0x658, left);
    if (!busy || *busy == 0) break;
    if (!send(0x659, std::max(remaining(), std::chrono::milliseconds(1)))) break;
    SleepFor(100);
  }
  for (std::uint32_t message : {0x590u, 0x591u}) {
    const std::chrono::milliseconds timeout = std::max(remaining(), kViewerLastMessageMs);
    if (sendLast) {
      send(message, timeout);
    } else {
      MailboxMessage record;
      record.message = message;
      PostProcessMessage(viewer, record, timeout);
    }
  }
}

TaskStop::TaskStop(std::u16string name, std::vector<std::unique_ptr<KTTaskExt>> tasks,
                   std::vector<std::unique_ptr<LoadedModule>> libraries)
    : m_name(std::move(name)), m_tasks(std::move(tasks)), m_libraries(std::move(libraries)) {}

bool TaskStop::Run() {
  std::unique_lock guard(m_lock);
  if (m_state == State::Waiting) {
    m_state = State::Running;
    guard.unlock();
    bool leftBehind = false;
    std::exception_ptr failure;
    try {
      for (std::unique_ptr<KTTaskExt>& task : m_tasks)
        if (FinishTaken(std::move(task))) leftBehind = true;
      ReleaseLibraries(m_libraries, leftBehind);
    } catch (...) {
      failure = std::current_exception();  // for the caller, once the stop counts as ended
    }
    guard.lock();
    m_leftThreadBehind = leftBehind;
    m_state = State::Ended;
    m_ended.notify_all();
    if (failure) std::rethrow_exception(failure);
  }
  m_ended.wait(guard, [this] { return m_state == State::Ended; });
  return m_leftThreadBehind;
}

bool TaskStop::Ended() const {
  std::lock_guard guard(m_lock);
  return m_state == State::Ended;
}

std::shared_ptr<TaskStop> CZorvikApp::BeginStop(std::u16string_view taskName) {
  const std::u16string name = ToUpperWide(taskName);
  std::vector<std::unique_ptr<KTTaskExt>> tasks;
  std::vector<std::unique_ptr<LoadedModule>> libraries;
  if (name == u"VIEWER") {
    StopViewer(false);
  } else if (name == u"TCPSERVERFLAG") {
    CVSetTCPServer(0);
  } else if (name == u"DRIVER") {
    for (int slot = 0; slot < kDriverSlots; ++slot) {
      TakeSlot(m_driverTasks[slot], tasks);
      TakeSlot(m_legacyDriverTasks[slot], tasks);
      if (m_driverLibraries[slot] != nullptr) libraries.push_back(std::move(m_driverLibraries[slot]));
    }
  } else {
    for (const TaskSlot& slot : kTaskSlots)
      if (slot.name == name) slot.take(*this, tasks);
  }
  std::erase_if(m_stops, [](const std::shared_ptr<TaskStop>& stop) { return stop->Ended(); });
  if (tasks.empty() && libraries.empty()) return nullptr;
  return m_stops.emplace_back(std::make_shared<TaskStop>(name, std::move(tasks), std::move(libraries)));
}

void CZorvikApp::StopTask(std::u16string_view taskName) {
  if (const std::shared_ptr<TaskStop> stop = BeginStop(taskName)) stop->Run();
}

bool CZorvikApp::IsTaskStopping(std::u16string_view taskName) const {
  const std::u16string name = ToUpperWide(taskName);
  return std::any_of(m_stops.begin(), m_stops.end(), [&name](const std::shared_ptr<TaskStop>& stop) {
    return stop->Name() == name && !stop->Ended();
  });
}

bool CZorvikApp::IsTaskRunning(std::u16string_view taskName) const {
  const std::u16string name = ToUpperWide(taskName);
  if (name == u"VIEWER")
    return std::any_of(std::begin(kViewerClasses), std::end(kViewerClasses),
                       [](std::u16string_view className) { return FindProcessWindow(className); });
  if (name == u"TCPSERVERFLAG") return m_tcpServerTask != nullptr && CVIsTCPServerEnabled() != 0;
  if (IsTaskStopping(name)) return true;  // its tasks still run until the stop has finished them
  if (name == u"DRIVER") return AnyDriverTask();
  return AnySlotOf(*this, name);
}

bool CZorvikApp::StopFailedDriverTask(std::u16string_view registeredName) {
  for (int slot = 0; slot < kDriverSlots; ++slot) {
    const auto& task = m_driverTasks[slot];
    if (task == nullptr || !EqualsNoCase(u"Driver" + task->GetTaskName(), registeredName)) continue;
    FinishDriverSlot(slot);
    CEMessageBox(156, kMbIconError);
    return true;
  }
  return false;
}

void CZorvikApp::FinishDriverSlot(int slot) {
  const bool leftBehind = FinishSlot(m_driverTasks[slot]);
  if (FinishSlot(m_legacyDriverTasks[slot]) || leftBehind) static_cast<void>(m_driverLibraries[slot].release());
  m_driverLibraries[slot].reset();
}

bool CZorvikApp::AnyTask() const {
  return AnyDriverTask() || std::any_of(std::begin(kTaskSlots), std::end(kTaskSlots),
                                        [this](const TaskSlot& slot) { return slot.holds(*this); });
}

bool CZorvikApp::FinishAllTasks() {
  if (m_mainFrame != nullptr && !m_mainFrame->m_forcedClose &&
      IsActionAllowed(kActionCloseOrStopTask, 0, 0) == 0) {
    CEMessageBox(Translated(LoadResourceString(176)), kMbOk);
    return false;
  }
  FinishTasksInOrder(false);
  return true;
}

void CZorvikApp::FinishTasksInOrder(bool quiet) {
  if (quiet && !AnyTask() && m_stops.empty() && std::none_of(m_driverLibraries.begin(), m_driverLibraries.end(),
                                          [](const auto& library) { return library != nullptr; }))
    return;
  CVTrace(u"Finishing all tasks...");
  // A stop that runs elsewhere ends first (or is run here): no task is finished twice.
  for (const std::shared_ptr<TaskStop>& stop : m_stops) stop->Run();
  m_stops.clear();
  FinishSlot(m_reportTask);
  FinishSlot(m_recipeTask);
  for (int slot = 0; slot < kDriverSlots; ++slot) FinishDriverSlot(slot);
  FinishSlot(m_schedulerTask);
  FinishSlot(m_alarmTask);
  FinishSlot(m_tcpClientTask);
  FinishSlot(m_tcpServerTask);
  FinishSlot(m_opcUaClientTask);
  FinishSlot(m_scriptTask);
  FinishSlot(m_mathTask);
  FinishSlot(m_trendTask);
  FinishSlot(m_opcClientTask);
  FinishSlot(m_opcServerTask);
  FinishSlot(m_xdbTask);
  CVTrace(u"All tasks was finished.");
}

void CZorvikApp::ResumeAllTasks() {
  ResumeSlot(m_recipeTask);
  ResumeSlot(m_reportTask);
  ResumeSlot(m_schedulerTask);
  ResumeSlot(m_alarmTask);
  ResumeSlot(m_tcpClientTask);
  ResumeSlot(m_tcpServerTask);
  ResumeSlot(m_trendTask);
  ResumeSlot(m_mathTask);
  ResumeSlot(m_scriptTask);
  ResumeSlot(m_xdbTask);
  ResumeSlot(m_opcUaClientTask);
  for (const auto& driver : m_driverTasks) ResumeSlot(driver);
  ResumeSlot(m_opcServerTask);
  ResumeSlot(m_opcClientTask);
}

}  // namespace zorvik
