// The process's hidden main window of class "ZorvikClass": the mailbox through which tasks and
// other processes reach the run-time. It starts and stops tasks, runs recipe, report and math
// commands, acknowledges alarms, tells the drivers and OPC clients that the open screens
// changed, shows messages, answers tag-list queries, takes regional settings, fires the
// screen blink every 100 ms and owns the close sequence. Everything runs on the UI thread.
//
// Parameters by address: a handler takes an lParam as an address only when code of this
// process handed it over or lent it (message_parameters.h): a task that sends a file name,
// a driver command text or a copy-data record lends it for the send; a heap text for a task
// command or a message is handed over. Any other lParam is refused with a log line.
//
// Other processes reach the window through the process mailbox under its class name (and the
// module mailbox of "ZORVIK", which goes the same way). Only the messages other processes may
// send are taken; any other is refused with a log line. Only numbers and copy-data bytes
// cross: a task command must carry its name in the shared memory "ZorvikManageTaskFileMapping"
// (lParam 0); a text (file name, driver command, message) comes as UTF-16LE copy-data bytes and
// is lent to the handler for the send; WM_COPYDATA carries its kind and bytes; the terminal's
// commands carry their task name as data and get their answer as data. File names must be
// plain names: they are looked for in the project's folders. A close asked for by another
// process (WM_CLOSE, UM_MAIN_CLOSE_REQUEST) needs the user's close right.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/win/module_loader.h"
#include "platform/win/process_mailbox.h"
#include "platform/win/window.h"

namespace zorvik {

class CZorvikApp;
struct CopyDataRecord;

inline constexpr std::uint32_t UM_MAIN_MANAGE_TASK = WM_USER + 13;  // 0x40D
inline constexpr std::uint32_t UM_MAIN_LOCAL_LOG = 0x40E;
inline constexpr std::uint32_t UM_MAIN_SHOW_MESSAGE = 0x432;
inline constexpr std::uint32_t UM_MAIN_TRAY_NOTIFY = 0x464;
inline constexpr std::uint32_t UM_MAIN_TIMER_TICK = 0x533;
inline constexpr std::uint32_t UM_MAIN_SCREEN_CHANGED = 0x534;
inline constexpr std::uint32_t UM_MAIN_RECIPE_COMMAND = 0x538;
inline constexpr std::uint32_t UM_MAIN_REPORT_COMMAND = 0x539;
inline constexpr std::uint32_t UM_MAIN_SCREEN_CHANGED_OPC = 0x53A;
inline constexpr std::uint32_t UM_MAIN_SHOW_LOGON = 0x53B;
inline constexpr std::uint32_t UM_MAIN_ALARM_ACK = 0x54C;
inline constexpr std::uint32_t UM_MAIN_RUN_MATH_MACRO = 0x55E;
inline constexpr std::uint32_t UM_MAIN_RESUME_TASKS = 0x568;
inline constexpr std::uint32_t UM_DRIVER_COMMAND = 0x57C;
inline constexpr std::uint32_t UM_MAIN_CLOSE_REQUEST = 0x58A;
inline constexpr std::uint32_t UM_MAIN_USER_INPUT = 0x7B6;

// The alarm task's acknowledgement message.
inline constexpr std::uint32_t WM_ALR_ACK = 1076;

// Menu commands (WM_COMMAND wParam).
inline constexpr std::uintptr_t ID_LOG_ON = 0x8001;
inline constexpr std::uintptr_t ID_LOG_OFF = 0x8002;
inline constexpr std::uintptr_t ID_LOCAL_LOG = 0x8003;
inline constexpr std::uintptr_t ID_EXECUTION_TASKS = 0x8006;
inline constexpr std::uintptr_t ID_NOTHING = 0x8008;
inline constexpr std::uintptr_t ID_DATA_PROTECTION_CONFIGURE = 0x8009;
inline constexpr std::uintptr_t ID_DATA_PROTECTION_DELETE = 0x800A;

// wParam of UM_MAIN_MANAGE_TASK.
inline constexpr std::uintptr_t kManageTaskStart = 0;
inline constexpr std::uintptr_t kManageTaskQuery = 1;
inline constexpr std::uintptr_t kManageTaskStop = 2;

// wParam of UM_MAIN_CLOSE_REQUEST inside this process: why the run-time closes, for the log.
// A signal carries its number as lParam; a request of another process carries the sender's
// process id and is put through the close right first.
inline constexpr std::uintptr_t kCloseRequestBySignal = 1;
inline constexpr std::uintptr_t kCloseRequestOfPeer = 2;

// wParam of UM_MAIN_LOCAL_LOG.
inline constexpr std::uintptr_t kLocalLogQuery = 1;
inline constexpr std::uintptr_t kLocalLogSet = 2;
inline constexpr std::uintptr_t kLocalLogToggle = 3;

// The kind of WM_COPYDATA that carries regional and translation settings.
inline constexpr std::uint64_t kCopyDataRegional = 1;

inline constexpr std::uintptr_t kMainTimerId = 1;
inline constexpr std::uint32_t kMainTimerPeriodMs = 100;
inline constexpr std::uint32_t kDataProtectionWarningMs = 10000;
inline constexpr std::uint32_t kDriverCommandWaitMs = 30000;

// The tray icon: no screen shows it; the frame keeps what it would show.
struct TrayIcon {
  int id = 0;
  std::uint32_t callbackMessage = UM_MAIN_TRAY_NOTIFY;
  int icon = 100;
  std::u16string tip;
};

class CMainFrame {
 public:
  explicit CMainFrame(CZorvikApp& app);
  ~CMainFrame();
  CMainFrame(const CMainFrame&) = delete;
  CMainFrame& operator=(const CMainFrame&) = delete;

  // Makes the window on the calling (UI) thread and opens its mailbox; false (logged) when
  // either fails, for instance when another process of ours has the mailbox already.
  bool Create();
  // On the UI thread: the window goes first, so that a message the mailbox is handing over
  // fails instead of waiting, then the mailbox.
  void Destroy();

  std::uintptr_t Handle() const;
  const std::shared_ptr<Window>& GetWindow() const { return m_window; }
  const std::optional<TrayIcon>& GetTrayIcon() const { return m_trayIcon; }
  // The check mark of the Local Log menu item.
  bool IsLocalLogChecked() const;
  // On the UI thread, once the close right was checked: the close skips it, and the log says
  // `reason` as the cause.
  void RequestClose(std::u16string reason);
  // Whether `message` is one that another process may send to this window.
  static bool IsPeerMessage(std::uint32_t message);
  // What the mailboxes' receiving threads hand to the UI thread.
  static MailboxReply FromOtherProcess(Window& target, const MailboxMessage& message);

  bool m_dataProtectionWarning = false;
  std::uint32_t m_lastWarningTime = 0;
  bool m_forcedClose = false;
  bool m_closing = false;
  bool m_destroying = false;
  std::uintptr_t m_timer = 0;

 private:
  std::intptr_t WindowProc(Window& window, std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam);
  std::intptr_t Dispatch(Window& window, std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam);

  std::intptr_t OnCreate(Window& window);
  void OnDestroy();
  void OnTimer(std::uintptr_t timerId);
  void OnClose();
  std::intptr_t OnCloseRequest(std::uintptr_t kind, std::intptr_t detail);
  void OnCommand(std::uintptr_t command);
  std::intptr_t OnLocalLog(std::uintptr_t request, std::intptr_t lParam);
  void OnShowMessage(std::uintptr_t stringId, std::intptr_t lParam);
  void OnTrayNotify(std::intptr_t mouseMessage);
  void OnScreenChanged();
  void OnScreenChangedOpc();
  std::intptr_t OnRecipeOrReportCommand(std::uint32_t message, std::uintptr_t command, std::intptr_t lParam);
  std::intptr_t OnReportCommand(std::uint32_t command, char16_t* text, std::size_t roomChars);
  std::intptr_t OnAlarmAck(std::uintptr_t wParam, std::intptr_t lParam);
  std::intptr_t OnRunMathMacro(std::uintptr_t group);
  std::intptr_t OnDriverCommand(std::uintptr_t slot, std::intptr_t lParam);
  void OnUserInput();
  void OnCopyData(std::intptr_t lParam);
  void ApplyRegionalSettings(const CopyDataRecord& record);
  void OnLogOn();
  void OnExecutionTasks();
  void ComputeDataProtectionWarning();
  bool UseTrayIcon() const;

  CZorvikApp& m_app;
  std::shared_ptr<Window> m_window;
  std::unique_ptr<ProcessMailbox> m_mailbox;
  std::optional<TrayIcon> m_trayIcon;
  std::unique_ptr<LoadedModule> m_dataProtection;
  bool m_inClose = false;
  std::u16string m_closeReason;
  bool m_trayMenuOpen = false;
  bool m_logOnRunning = false;
  bool m_tasksDialogOpen = false;
};

}  // namespace zorvik
