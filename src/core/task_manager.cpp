// The task manager of the application object: the start-up list, and the start, stop and
// query of tasks by name.
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstring>
#include <deque>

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

template <typename Task>
void FinishSlot(std::unique_ptr<Task>& slot) {
  if (slot == nullptr) return;
  slot->Finish();
  slot.reset();
}

template <typename Task>
void ResumeSlot(const std::unique_ptr<Task>& slot) {
  if (slot != nullptr) slot->ResumeAndWait();
}

// Creates the task of an empty slot and starts it; a task that fails its start is deleted.
template <typename Task, typename StartOperation>
void StartSlot(std::unique_ptr<Task>& slot, bool wait, StartOperation start) {
  if (slot != nullptr) return;
  slot = std::make_unique<Task>();
  if (!start(*slot)) {
    slot.reset();
    return;
  }
  if (wait) slot->ResumeAndWait();
}

bool StartOwnThread(CLeastFormTask& task) { return task.StartTask(true); }
bool StartOnCallingThread(CLeastFormTask& task) { return task.StartTask(false); }

}  // namespace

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
    CVTrace(FormatWide(u"Starting task %s", name));
    if (!StartTask(name, false)) return false;
  }
  return true;
}

bool CZorvikApp::StartTask(std::u16string_view taskName, bool wait) {
  const std::u16string name = ToUpperWide(taskName);
  if (name == u"BGTASK") {
    StartSlot(m_recipeTask, wait, StartOnCallingThread);
    StartSlot(m_reportTask, wait, StartOnCallingThread);
    StartSlot(m_schedulerTask, wait, StartOwnThread);
    StartSlot(m_alarmTask, wait, [](CAlarmTask& task) { return task.Start(true, true); });
    StartSlot(m_trendTask, wait, StartOwnThread);
    StartSlot(m_mathTask, wait, StartOwnThread);
    StartSlot(m_scriptTask, wait, StartOwnThread);
    return true;
  }
  if (name == u"VIEWER") return StartViewer();
  if (name == u"TCPSERVER" || name == u"TCPSERVERFLAG") {
    if (!m_networkDisabled) StartSlot(m_tcpServerTask, wait, StartOwnThread);
    return true;
  }
  if (name == u"TCPCLIENT") {
    if (!m_networkDisabled) StartSlot(m_tcpClientTask, wait, StartOwnThread);
    return true;
  }
  if (name == u"OPCUACLIENT") {
    if (m_networkDisabled) return true;
    if (!m_opcLibrariesInitialised) {
      if (!InitOpcLibraries()) return false;
      m_opcLibrariesInitialised = true;
    }
    StartSlot(m_opcUaClientTask, false, StartOwnThread);
    // The wait applies to whatever the slot holds now.
    if (wait) ResumeSlot(m_opcUaClientTask);
    return true;
  }
  if (name == u"DRIVER") return StartDriverTasks(wait);
  if (name == u"OPCSERVER") {
    if (m_comAllocator != nullptr) StartSlot(m_opcServerTask, wait, StartOwnThread);
    return true;
  }
  if (name == u"OPCCLIENT") {
    StartSlot(m_opcClientTask, wait, StartOwnThread);
    return true;
  }
  if (name == u"XDB") {
    StartSlot(m_xdbTask, wait, StartOwnThread);
    return true;
  }
  CEMessageBox(FormatWide(LoadResourceString(544), std::u16string(taskName)), kMbIconError);
  return false;
}

bool CZorvikApp::StartDriverTasks(bool wait) {
  for (int slot = 0; slot < kDriverSlots; ++slot)
    if (m_driverTasks[slot] != nullptr || m_legacyDriverTasks[slot] != nullptr) return true;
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
    m_driverLibraries[slot] = LoadModule(library);
    if (m_driverLibraries[slot] == nullptr) {
      std::u16string text = LoadResourceString(157);
      if (const std::size_t at = text.find(u"%1"); at != std::u16string::npos) text.replace(at, 2, library);
      CEMessageBox(text, kMbIconError);
      continue;
    }
    bool started;
    if (!newTask) {
      m_legacyDriverTasks[slot] = std::make_unique<CLegacyDriverTask>(driver);
      started = m_legacyDriverTasks[slot]->StartTask(true);
      if (!started) m_legacyDriverTasks[slot].reset();
    } else {
      m_driverTasks[slot] = MakeDriverTask(driver);
      started = m_driverTasks[slot]->StartTask(true);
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
  return true;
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
  const auto send = [viewer](std::uint32_t message) {
    MailboxMessage record;
    record.message = message;
    return SendProcessMessage(viewer, record);
  };
  std::uint32_t start = TickCount();
  for (;;) {
    const std::uint32_t now = TickCount();
    if (now < start) start = now;  // the counter wrapped: the interval starts again
    if (TicksBetween(start, now) >= kViewerCloseMs) break;
    const std::optional<std::intptr_t> busy = send(0x658);
    if (!busy || *busy == 0) break;
    send(0x659);
    SleepFor(100);
  }
  for (std::uint32_t message : {0x590u, 0x591u}) {
    if (sendLast) {
      send(message);
    } else {
      MailboxMessage record;
      record.message = message;
      PostProcessMessage(viewer, record);
    }
  }
}

void CZorvikApp::StopTask(std::u16string_view taskName) {
  const std::u16string name = ToUpperWide(taskName);
  if (name == u"BGTASK") {
    FinishSlot(m_recipeTask);
    FinishSlot(m_reportTask);
    FinishSlot(m_schedulerTask);
    FinishSlot(m_alarmTask);
    FinishSlot(m_trendTask);
    FinishSlot(m_mathTask);
    FinishSlot(m_scriptTask);
  } else if (name == u"VIEWER") {
    StopViewer(false);
  } else if (name == u"TCPCLIENT") {
    FinishSlot(m_tcpClientTask);
  } else if (name == u"OPCUACLIENT") {
    FinishSlot(m_opcUaClientTask);
  } else if (name == u"TCPSERVER") {
    FinishSlot(m_tcpServerTask);
  } else if (name == u"OPCSERVER") {
    FinishSlot(m_opcServerTask);
  } else if (name == u"OPCCLIENT") {
    FinishSlot(m_opcClientTask);
  } else if (name == u"XDB") {
    FinishSlot(m_xdbTask);
  } else if (name == u"TCPSERVERFLAG") {
    CVSetTCPServer(0);
  } else if (name == u"DRIVER") {
    for (int slot = 0; slot < kDriverSlots; ++slot) FinishDriverSlot(slot);
  }
}

bool CZorvikApp::IsTaskRunning(std::u16string_view taskName) const {
  const std::u16string name = ToUpperWide(taskName);
  if (name == u"BGTASK")
    return m_recipeTask || m_reportTask || m_schedulerTask || m_alarmTask || m_trendTask || m_mathTask ||
           m_scriptTask;
  if (name == u"VIEWER")
    return std::any_of(std::begin(kViewerClasses), std::end(kViewerClasses),
                       [](std::u16string_view className) { return FindProcessWindow(className); });
  if (name == u"TCPCLIENT") return m_tcpClientTask != nullptr;
  if (name == u"TCPSERVER") return m_tcpServerTask != nullptr;
  if (name == u"OPCSERVER") return m_opcServerTask != nullptr;
  if (name == u"OPCCLIENT") return m_opcClientTask != nullptr;
  if (name == u"XDB") return m_xdbTask != nullptr;
  if (name == u"OPCUACLIENT") return m_opcUaClientTask != nullptr;
  if (name == u"TCPSERVERFLAG") return m_tcpServerTask != nullptr && CVIsTCPServerEnabled() != 0;
  if (name == u"DRIVER") {
    for (int slot = 0; slot < kDriverSlots; ++slot)
      if (m_driverTasks[slot] != nullptr || m_legacyDriverTasks[slot] != nullptr) return true;
  }
  return false;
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
  FinishSlot(m_driverTasks[slot]);
  FinishSlot(m_legacyDriverTasks[slot]);
  m_driverLibraries[slot].reset();
}

bool CZorvikApp::AnyTask() const {
  return IsTaskRunning(u"BGTASK") || IsTaskRunning(u"DRIVER") || m_tcpClientTask || m_tcpServerTask ||
         m_opcUaClientTask || m_opcClientTask || m_opcServerTask || m_xdbTask;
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
  if (quiet && !AnyTask() && std::none_of(m_driverLibraries.begin(), m_driverLibraries.end(),
                                          [](const auto& library) { return library != nullptr; }))
    return;
  CVTrace(u"Finishing all tasks...");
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
