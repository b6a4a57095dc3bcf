// The application object: start-up (InitInstance), the task manager that creates, starts,
// stops and queries the run-time tasks by name, and shut-down (FinishAllTasks, ExitInstance).
// It owns every task object in its named slots, the driver libraries, and the process-wide
// options the tasks read.
//
// Threads: everything here runs on the UI thread (the thread that calls InitInstance and runs
// the message loop), but for the finishing half of a stop (TaskStop); the task slots are
// written nowhere else. Task threads only read the
// options, which are fixed before the first task starts.
//
// This system has no screen: every message box is the blind device's trace line
// "CEMessageBox (<style>) - <text>".
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/project_lock.h"
#include "core/task_factories.h"
#include "core/splash_window.h"
#include "platform/com/com_types.h"
#include "platform/win/event.h"
#include "platform/win/module_loader.h"
#include "platform/win/window.h"

namespace zorvik {

class CMainFrame;
class CZorvikApp;
class RegistryStore;
class Thread;

// Message-box styles that the texts carry into the trace line.
inline constexpr unsigned kMbOk = 0x0;
inline constexpr unsigned kMbIconError = 0x10;
inline constexpr unsigned kMbSetForeground = 0x10000;
inline constexpr unsigned kMbTopmost = 0x40000;

// The main window's class, and the one other processes of the device look for first.
inline constexpr std::u16string_view kMainWindowClass = u"ZorvikClass";
inline constexpr std::u16string_view kDeviceMainWindowClass = u"WCE_ZorvikClass";
inline constexpr std::u16string_view kManageTaskMapping = u"ZorvikManageTaskFileMapping";
inline constexpr std::size_t kManageTaskMappingSize = 512;

inline constexpr int kDriverSlots = 5;
inline constexpr std::size_t kCompileBufferSize = 8192;

// The finishing half of a task's stop: the tasks its name took out of their slots (in finish
// order) and the libraries that go after them. It runs on whichever thread calls Run first (a
// terminal command's mailbox thread, the UI thread, or the shut-down); a later Run waits for it.
class TaskStop {
 public:
  TaskStop(std::u16string name, std::vector<std::unique_ptr<KTTaskExt>> tasks,
           std::vector<std::unique_ptr<LoadedModule>> libraries);
  // Any thread. True when the stop left a thread behind.
  bool Run();
  bool Ended() const;
  const std::u16string& Name() const { return m_name; }

 private:
  enum class State { Waiting, Running, Ended };

  const std::u16string m_name;
  std::vector<std::unique_ptr<KTTaskExt>> m_tasks;
  std::vector<std::unique_ptr<LoadedModule>> m_libraries;
  mutable std::mutex m_lock;
  std::condition_variable m_ended;
  State m_state = State::Waiting;
  bool m_leftThreadBehind = false;
};

// The start-up list (without starting anything): the names to start in order and whether the
// viewer is wanted. `arguments` is the split command line.
struct StartupList {
  std::vector<std::u16string> names;
  bool startViewer = false;
  bool requested = false;  // a "/start:" argument named the one task
};
StartupList ReadStartupList(const std::vector<std::u16string>& arguments);

// Whether `name` is a task name the task manager knows (case ignored).
bool IsTaskName(std::u16string_view name);

// Whether the argument begins with "/start:" (case ignored).
bool IsStartArgument(std::u16string_view argument);
// The task name of the last "/start:" argument (case ignored over the prefix); false when none.
bool FindStartArgument(const std::vector<std::u16string>& arguments, std::u16string& taskName);

// The driver name of a [UsedDrivers] Task<i> value: the text behind the first blank; empty
// when the value is empty or has no blank.
std::u16string DriverNameOfEntry(std::u16string_view value);
// A driver name becomes a library path in the driver folder: one with a folder separator or
// ".." would reach outside it and is refused.
bool IsSafeDriverName(std::u16string_view name);

// Dispatches one waiting window message of the calling thread, then sleeps 10 ms: the yield
// of a long handler. False, with the message left where it is, when that message asks to end
// (a quit, a close, or the application's close request); true otherwise, also when none waits.
bool PeekAndPumpOne(CZorvikApp* application);

// The OLE server thread's start (start-up step 10) and stop (exit), which the COM servers
// install; without them start-up starts no automation server.
struct OleServerThreadHooks {
  void (*start)(CZorvikApp& application) = nullptr;
  void (*stop)(CZorvikApp& application) = nullptr;
};
void SetOleServerThreadHooks(OleServerThreadHooks hooks);

// A text of the project file read as the callers read it: into a buffer of `size` characters.
std::u16string ProjectText(std::u16string_view section, std::u16string_view key, std::u16string_view defaultValue,
                           int size);

class CZorvikApp {
 public:
  // Exit codes of the process.
  static constexpr int kExitOk = 0;
  static constexpr int kExitStartupFailed = 1;

  CZorvikApp();
  ~CZorvikApp();
  CZorvikApp(const CZorvikApp&) = delete;
  CZorvikApp& operator=(const CZorvikApp&) = delete;

  // The one application object of the process, or null.
  static CZorvikApp* Current();
  // The handle of its main window; 0 without an application object or main window.
  static std::uintptr_t MainWindowHandle();

  // What the process was started with: its arguments (the system splits the command line)
  // and the project file (empty: [Install] Project of the core settings).
  void SetArguments(std::vector<std::u16string> arguments) { m_arguments = std::move(arguments); }
  void SetProjectFile(std::u16string projectFile) { m_projectFile = std::move(projectFile); }

  // Start-up; false ends the process (ExitInstance still runs).
  bool InitInstance();
  // Release; the process's exit code.
  int ExitInstance();
  // Whether start-up ended because another instance runs (and was handed the request).
  bool HandedToFirstInstance() const { return m_handedToFirstInstance; }
  // Why start-up failed, in one line for the terminal; empty while it has not failed.
  const std::u16string& StartupFailure() const { return m_startupFailure; }

  bool IsFirstInstance();
  // Finishes and deletes every task in the fixed order; false (nothing finished) when the
  // user may not close the application.
  bool FinishAllTasks();

  // The task manager.
  bool StartStartupTasks();
  bool StartTask(std::u16string_view taskName, bool wait);
  // A stop in two halves, so that the long one may run off the UI thread: BeginStop stops
  // VIEWER and TCPSERVERFLAG itself and takes any other name's tasks out of their slots into
  // the stop it returns (null when nothing is left to finish). StopTask runs both.
  std::shared_ptr<TaskStop> BeginStop(std::u16string_view taskName);
  void StopTask(std::u16string_view taskName);
  // A name whose stop still finishes its tasks counts as running.
  bool IsTaskRunning(std::u16string_view taskName) const;
  bool IsTaskStopping(std::u16string_view taskName) const;
  // The stop a default driver task asks for when its start-up failed: it names itself as
  // registered ("Driver" + driver name), which is no task name; its slot is finished and
  // string 156 shown. False when no driver task is registered under that name.
  bool StopFailedDriverTask(std::u16string_view registeredName);
  // The resume of every task once the message loop runs (legacy driver tasks excepted).
  void ResumeAllTasks();
  // Asks a running viewer to end: its last two messages are sent (the close of the main
  // frame) or posted (StopTask). Takes at most about 11 s, however the viewer answers.
  void StopViewer(bool sendLast);
  // Collects the viewer processes that ended, so that none stays a zombie (main frame timer).
  void ReapViewers();

  // A text shown to the user, translated into the 255-character buffer of the callers.
  static std::u16string Translated(std::u16string_view text);
  // The message box of this system: a debug trace line; returns IDOK (1).
  static int CEMessageBox(std::u16string_view text, unsigned style);
  static int CEMessageBox(std::uint32_t stringId, unsigned style);

  // Token readers of the text payloads (app_tokens.cpp). One text is split at a time per
  // thread: a First call starts it, the Next calls go on where the last one stopped. Tokens
  // are separated by runs of tab, line feed, form feed and "|". Each reader answers whether a
  // token was there; a number reader without a token leaves 0, and a token that is not a
  // number reads as the number it starts with (0 when none).
  static bool GetFirstTokenInt(int& value, std::u16string& token, std::u16string_view text);
  static bool GetNextTokenInt(int& value);
  static bool GetNextTokenFloat(float& value);
  static bool GetNextTokenDouble(double& value);
  static bool GetFirstTokenDouble(double& value, std::u16string_view text);
  // `barFlag` nonzero: "|" is part of the token, not a separator.
  static bool GetNextTokenString(std::u16string& value, int barFlag);
  // The whole token into `buffer`; a token that does not fit with its terminator is not cut:
  // false, an empty buffer and a log line.
  static bool GetNextTokenText(char16_t* buffer, int size);
  // The application information file: the start time, or "Fail: " and the failure text.
  void WriteAppInfo(const char16_t* failureText);
  // The same with a resource string as the failure text.
  void WriteAppInfo(std::uint32_t stringId);
  // Once per change of the project's application id ([Options] XHApp=1): deletes the history
  // and settings files the previous application left, by the delete expressions of the
  // expression engine, and records the id in "Hst\AppID.txt".
  void RunStartupCleanup();

  // Binds the database library and the mail library's entries (start-up step 20).
  void LoadPackageLibraries();
  // Binds the security library (vcore.dll); start-up does it before the right to run.
  void BindSecurityLibrary();
  // The vcore.dll entries; refused (0) before the library is bound.
  int IsActionAllowed(int action, int atStartup, int reserved) const;

  // The registry stand-in "Registry.txt" of the user's state folder (StateFolderPath), which
  // COM looks up ProgIDs in; made by start-up (or a test) with OpenRegistry, null before.
  void OpenRegistry();
  RegistryStore* Registry() const { return m_registry.get(); }

  // The main frame, once made (step 22 of start-up).
  CMainFrame* MainFrame() const { return m_mainFrame.get(); }

  // Options the tasks read.
  bool m_classRegistered = false;
  std::vector<std::uint8_t> m_clientBuffer;
  int m_lowMemory = 0;
  bool m_blindDevice = true;
  bool m_processRegistered = false;
  int m_binaryControl = 0;
  int m_supportPreviousClient = 0;
  int m_tcpBufferSize = 0;
  int m_hideTaskBar = 0;
  IMalloc* m_comAllocator = nullptr;  // null without a usable ole32 library: no DCOM
  HRESULT m_coInitializeSecurityResult = kSOk;
  bool m_networkDisabled = false;
  std::u16string m_coreSettingsPath;
  std::u16string m_appName = u"Zorvik";
  bool m_saveAsUnicode = true;
  std::shared_ptr<Event> m_generalEvent;
  std::u16string m_generalEventName = u"MyGeneralEvent";
  std::unique_ptr<LoadedModule> m_mailLibrary;
  void* m_sendMailEx = nullptr;
  void* m_getLastStatusEx = nullptr;
  void* m_getLastErrorEx = nullptr;
  void* m_removeId = nullptr;
  bool m_translate = false;
  bool m_opcLibrariesInitialised = false;
  int m_maxAlarms = 0;
  bool m_showLastAlarm = false;
  std::vector<std::uint8_t> m_workBuffer1;
  std::vector<std::uint8_t> m_workBuffer2;
  // Where the tasks that compile expressions at start compile each one before copying it out.
  std::vector<std::uint8_t> m_compileBuffer;
  bool m_hideOpcRootName = false;
  bool m_touch = false;
  std::u16string m_driverInfoText;
  std::array<std::unique_ptr<LoadedModule>, kDriverSlots> m_driverLibraries;
  int m_driverSlotLimit = kDriverSlots;
  // Read and cleared by the TCP server task on its thread once it listens.
  std::atomic<bool> m_startViewer{false};
  std::array<std::uint32_t, 3> m_savedErrorReporting{};
  std::u16string m_languageLibrary;  // the culture's string table file; empty: the program's

  // Task slots.
  std::unique_ptr<CRecipeCommandTask> m_recipeTask;
  std::unique_ptr<CReportCommandTask> m_reportTask;
  std::unique_ptr<CSchedulerTaskBase> m_schedulerTask;
  std::unique_ptr<CAlarmTaskBase> m_alarmTask;
  std::unique_ptr<CTCPClientTaskBase> m_tcpClientTask;
  std::unique_ptr<CTCPServerTaskBase> m_tcpServerTask;
  std::unique_ptr<COpcUaClientTaskBase> m_opcUaClientTask;
  std::unique_ptr<CTrendTaskBase> m_trendTask;
  std::unique_ptr<CMathTaskBase> m_mathTask;
  std::unique_ptr<CScriptTaskBase> m_scriptTask;
  std::unique_ptr<COPCClientTaskBase> m_opcClientTask;
  std::unique_ptr<CXdbTaskBase> m_xdbTask;
  std::unique_ptr<COPCServerTaskBase> m_opcServerTask;
  // The OLE server thread and its id; null and 0 while none runs.
  std::unique_ptr<Thread> m_oleServerThread;
  std::uint32_t m_oleServerThreadId = 0;
  std::array<std::unique_ptr<CLegacyDriverTaskBase>, kDriverSlots> m_legacyDriverTasks;
  std::array<std::unique_ptr<CDefaultDriverTask>, kDriverSlots> m_driverTasks;
  // Begun stops; the shut-down waits for those that have not ended.
  std::vector<std::shared_ptr<TaskStop>> m_stops;

 private:
  // Start-up steps that have a failure text: shown, written to the application information,
  // and start-up ends (false).
  bool FailStartup(std::u16string_view shown, const char16_t* information);
  // Records why start-up ends (the first reason counts) and traces it; false.
  bool EndStartup(std::u16string reason);
  bool OpenProjectAndCore();
  // True when a close request came during the start-up: it then ends, and the process exits 0.
  bool CloseRequested();
  bool CheckCoreSettings();
  bool LockProject(const std::filesystem::path& projectFile);
  void ReadErrorReportingValues();
  void RestoreErrorReportingValues();
  void ReadOptions();
  void WarnIfMemoryLow();

  // Task manager steps.
  bool StartDriverTasks(bool wait);
  bool StartViewer();
  void FinishDriverSlot(int slot);
  // Finishes and deletes every task in the fixed order; with `quiet` nothing is traced when
  // there is no task.
  void FinishTasksInOrder(bool quiet);
  bool AnyTask() const;
  bool AnyDriverTask() const;

  std::vector<pid_t> m_viewerProcesses;  // started and not yet reaped
  std::vector<std::u16string> m_arguments;
  std::u16string m_projectFile;
  bool m_handedToFirstInstance = false;
  bool m_handOverFailed = false;
  std::u16string m_startupFailure;
  bool m_started = false;
  bool m_closedDuringStartup = false;
  bool m_coreInitialised = false;
  bool m_projectOpened = false;
  std::unique_ptr<RegistryStore> m_registry;
  ProjectLock m_projectLock;
  std::unique_ptr<LoadedModule> m_vcore;
  std::unique_ptr<CSplashWindowDlg> m_splash;
  std::unique_ptr<CMainFrame> m_mainFrame;
};

}  // namespace zorvik
