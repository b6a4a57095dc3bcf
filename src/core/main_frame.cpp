/*
 * Runs the main window, the point where tasks, other processes and the user reach the run-time.
 * Messages from other processes arrive through a mailbox on a receiving thread, are checked
 * against a list, and are sent on to the window with their text or data as memory of this process.
 * Dispatch then passes each message to its handler, which works on the task objects of the
 * application. Handlers take a pointer in lParam only when it was lent or handed over inside this
 * process. Closing has two stages: a request records the reason and the permission, and WM_CLOSE
 * then stops the viewer, finishes the tasks and quits.
 */
#include "core/main_frame.h"

#include <string.h>

#include <array>
#include <exception>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/execution_tasks_dialog.h"
#include "core/message_parameters.h"
#include "core/process_commands.h"
#include "core/resource_strings.h"
#include "core/zorvik_app.h"
#include "platform/corelib/corelib.h"
#include "platform/security/security.h"
#include "platform/win/clock.h"
#include "platform/win/file_search.h"
#include "platform/win/wait.h"
#include "util/byte_buffer.h"
#include "util/diagnostic_log.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

constexpr std::uint32_t kDataProtectionWarningString = 32779;
constexpr char16_t kDataProtectionLibrary[] = u"VantorDataProtection.dll";
constexpr char16_t kDataProtectionFile[] = u"DataProtection/DataProtectionFile.dpf";
// The texts behind the first two fields of a driver command; it must not exceed the five entries
// of ForceWriteTexts, which OnDriverCommand fills by this count.
constexpr int kDriverCommandFields = 5;
constexpr int kReportNotRealized = 5;  // "Operation was not realized"
constexpr int kExceptionBufferChars = 260;

// Texts of the regional settings stream: at most this many characters.
constexpr std::size_t kTagNameChars = 1024;
// The limits leave out the terminator: readText makes its buffer one character larger.
constexpr std::size_t kUnitChars = 7;
constexpr std::size_t kSettingTextChars = 1025;

using DataProtectionIsEnabledFunction = int(int, const char16_t*, int);
using DataProtectionNotifyFunction = void(std::uintptr_t);

// A file name of a command: one name without folders, to be looked for in a project folder.
bool IsPlainFileName(std::u16string_view name) {
  // "recipe1.txt" passes; "sub/recipe1.txt", "C:recipe1.txt" and ".." do not, since joined to a
  // project folder they could lead out of it.
  return !name.empty() && name.find_first_of(u"/\\:") == std::u16string_view::npos && name != u"." &&
         name != u"..";
}

// The fields of a driver command text: those ended by a tab (the text behind the last tab
// belongs to none).
std::vector<std::u16string_view> TabEndedFields(std::u16string_view text) {
  // The views point into the caller's text, so they last only as long as it does and show later
  // changes to it.
  std::vector<std::u16string_view> fields;
  // "ab\tcd\tef" gives "ab" and "cd"; "ef" has no tab behind it and is dropped. Two tabs in a row
  // give an empty field, which keeps the positions of the later ones.
  for (std::size_t tab = text.find(u'\t'); tab != std::u16string_view::npos; tab = text.find(u'\t')) {
    fields.push_back(text.substr(0, tab));
    text.remove_prefix(tab + 1);
  }
  return fields;
}

}  // namespace

CMainFrame::CMainFrame(CZorvikApp& app) : m_app(app) {}

// The window's handler holds a bare pointer to this object, so the window has to go first. Destroy
// may already have run; it then finds nothing left to do.
CMainFrame::~CMainFrame() { Destroy(); }

std::uintptr_t CMainFrame::Handle() const { return m_window != nullptr ? m_window->Handle() : 0; }

bool CMainFrame::IsLocalLogChecked() const { return CVIsLocalLogEnabled() != 0; }

bool CMainFrame::Create() {
  // m_window is assigned only when Window::Create returns, so a handler that runs during creation
  // has to use the window passed to it, as OnCreate does.
  m_window = Window::Create(kMainWindowClass, u"Zorvik",
                            [this](Window& window, std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam) {
                              return WindowProc(window, message, wParam, lParam);
                            });
  if (m_window == nullptr) return false;
  // The receiving thread holds the window only weakly: it may go at any time.
  m_mailbox = ProcessMailbox::Listen(kMainWindowClass, MailboxReplyHandler([window = std::weak_ptr<Window>(m_window)](
                                                           const MailboxMessage& message) {
    // The locked pointer keeps the window object alive until the message is answered; once the
    // window is gone, the sender gets an empty reply.
    const std::shared_ptr<Window> target = window.lock();
    return target != nullptr ? FromOtherProcess(*target, message) : MailboxReply{};
  }));
  // Window and mailbox exist together or not at all: without the mailbox the window is taken down
  // again, and the caller sees one failure.
  if (m_mailbox == nullptr) {
    m_window->Destroy();
    m_window.reset();
    return false;
  }
  return true;
}

void CMainFrame::Destroy() {
  // The window goes before the mailbox: a message that still arrives in between finds the weak
  // pointer empty and gets an empty reply.
  if (m_window != nullptr) {
    m_window->Destroy();
    m_window.reset();
  }
  m_mailbox.reset();
}

// Messages that Dispatch handles but that are absent here, such as WM_COMMAND, WM_TIMER and
// UM_MAIN_RESUME_TASKS, stay internal. A message added here also needs a look at FromOtherProcess,
// whose default branch passes lParam on as a plain number.
bool CMainFrame::IsPeerMessage(std::uint32_t message) {
  switch (message) {
    case WM_CLOSE:
    case WM_COPYDATA:
    case UM_MAIN_MANAGE_TASK:
    case UM_MAIN_LOCAL_LOG:
    case UM_MAIN_SHOW_MESSAGE:
    case UM_MAIN_SCREEN_CHANGED:
    case UM_MAIN_RECIPE_COMMAND:
    case UM_MAIN_REPORT_COMMAND:
    case UM_MAIN_SCREEN_CHANGED_OPC:
    case UM_MAIN_SHOW_LOGON:
    case UM_MAIN_ALARM_ACK:
    case UM_MAIN_RUN_MATH_MACRO:
    case UM_DRIVER_COMMAND:
    case UM_MAIN_EXPORT_TAGS:
    case UM_MAIN_CLOSE_REQUEST:
    case UM_MAIN_USER_INPUT:
    case UM_MAIN_TERMINAL_COMMAND:
      return true;
    default:
      return false;
  }
}

// Runs on the receiving thread and reaches the handlers through Send, which brings back their
// result. An address in a sender's lParam means nothing in this process, so texts and records must
// come as copied data.
MailboxReply CMainFrame::FromOtherProcess(Window& target, const MailboxMessage& message) {
  const auto wParam = static_cast<std::uintptr_t>(message.wParam);
  const auto lParam = static_cast<std::intptr_t>(message.lParam);
  const auto refuse = [&message](std::u16string_view why) {
    LogLine(LogLevel::Error, FormatWide(u"Main window: message 0x%X from process %d refused: %s", message.message,
                                        static_cast<int>(message.senderPid), why));
    return MailboxReply{};
  };
  const auto answer = [](std::intptr_t result) { return MailboxReply{result, {}}; };
  if (!IsPeerMessage(message.message)) return refuse(u"only the run-time's own messages are taken");
  switch (message.message) {
    case WM_CLOSE:
      // The request is sent first, because its answer decides whether the close goes ahead.
      // WM_CLOSE itself is posted, so the sender does not wait for the whole shutdown.
      if (target.Send(UM_MAIN_CLOSE_REQUEST, kCloseRequestOfPeer, message.senderPid) != 0) target.Post(WM_CLOSE);
      return answer(0);
    case UM_MAIN_CLOSE_REQUEST:
      // The sender's own parameters are replaced: whatever kind it gave, the request counts as a
      // peer's and the close right is checked.
      return answer(target.Send(UM_MAIN_CLOSE_REQUEST, kCloseRequestOfPeer, message.senderPid));
    case UM_MAIN_MANAGE_TASK:
      if (lParam != 0 || message.copyData) return refuse(u"the task name must be in the shared memory");
      return answer(target.Send(message.message, wParam, 0));
    case UM_MAIN_TERMINAL_COMMAND: {
      // An odd number of bytes cannot be whole UTF-16 units.
      if (!message.copyData || message.copyData->bytes.size() % 2 != 0) return refuse(u"no task name as UTF-16 data");
      TerminalRequest request;
      request.command = static_cast<TerminalCommand>(wParam);
      request.taskName = GetMappingText(message.copyData->bytes.data(), message.copyData->bytes.size());
      request.senderPid = static_cast<int>(message.senderPid);
      // Lending is what makes IsLentParameter accept the address in Dispatch. The request lives on
      // this stack, which is enough because Send returns only with the handler's result.
      const LentParameter lent(&request);
      MailboxReply reply{target.Send(message.message, wParam, lent.lParam()), {}};
      // The handler may leave the rest of its work in `finish`; the result of that work then
      // replaces the one from Send.
      if (request.finish) reply.result = request.finish();  // off the UI thread
      // Two bytes for each UTF-16 unit and two for the terminator: an answer of 5 characters takes
      // 12 bytes.
      reply.data.resize(2 * request.answer.size() + 2);
      PutMappingText(reply.data.data(), reply.data.size(), request.answer);
      return reply;
    }
    case WM_COPYDATA: {
      if (!message.copyData) return refuse(u"no data");
      // The record points straight at the bytes of the message, which outlives the Send below.
      const CopyDataRecord record{message.copyData->dwData, static_cast<std::uint32_t>(message.copyData->bytes.size()),
                                  message.copyData->bytes.data()};
      const LentParameter lent(&record);
      return answer(target.Send(WM_COPYDATA, wParam, lent.lParam()));
    }
    case UM_MAIN_SHOW_MESSAGE:
    case UM_MAIN_RECIPE_COMMAND:
    case UM_MAIN_REPORT_COMMAND:
    case UM_DRIVER_COMMAND: {
      // Without data only wParam counts, for example the string number of a message to show.
      if (!message.copyData) {
        if (lParam != 0) return refuse(u"a text must come as data, not as an address");
        return answer(target.Send(message.message, wParam, 0));
      }
      if (message.copyData->bytes.size() % 2 != 0) return refuse(u"the text is not UTF-16");
      std::u16string text = GetMappingText(message.copyData->bytes.data(), message.copyData->bytes.size());
      if (message.message == UM_MAIN_SHOW_MESSAGE) {
        // A shown text is handed over, not lent: the handler takes ownership of it. wParam goes
        // out as 0, because OnShowMessage would otherwise load a resource string and leave the
        // text untaken.
        const std::intptr_t handed = HandOverText(text);
        const std::intptr_t result = target.Send(message.message, 0, handed);
        TakeHandedText(handed);  // not taken when the window was gone
        return answer(result);
      }
      // `text` is a local copy, so only the result code goes back to the sender; whatever a
      // handler writes into the text ends here.
      const LentParameter lent(text.c_str());
      return answer(target.Send(message.message, wParam, lent.lParam()));
    }
    default:
      // The remaining messages carry plain numbers in both parameters, so attached data means the
      // sender has mistaken the message.
      if (message.copyData) return refuse(u"data for a message that takes none");
      return answer(target.Send(message.message, wParam, lParam));
  }
}

// --- The window procedure -----------------------------------------------------------------

std::intptr_t CMainFrame::WindowProc(Window& window, std::uint32_t message, std::uintptr_t wParam,
                                     std::intptr_t lParam) {
  // No exception may leave the window procedure. It is dumped, traced and recorded as an event,
  // the message is answered with 0, and the window goes on working.
  try {
    return Dispatch(window, message, wParam, lParam);
  } catch (...) {
    char16_t buffer[kExceptionBufferChars] = {};
    // current_exception yields the exception only while this handler is active, so the dump is
    // made here and not later.
    CVGenerateDumpFile(std::current_exception(), buffer, kExceptionBufferChars);
    const std::u16string text =
        FormatWide(u"Zorvik::CMainFrame::WindowProc::Exception => Message: %d, wParam: %d, lParam: %d",
                   static_cast<int>(message), static_cast<int>(wParam), static_cast<int>(lParam));
    CVTraceDebugEx(text, buffer, 1);
    CVTrace(text);
    EVGenerateGeneralEvent(6, text);
    return 0;
  }
}

std::intptr_t CMainFrame::Dispatch(Window& window, std::uint32_t message, std::uintptr_t wParam,
                                   std::intptr_t lParam) {
  switch (message) {
    case WM_CREATE:
      return OnCreate(window);
    case WM_DESTROY:
      OnDestroy();
      return 0;
    case WM_TIMER:
      OnTimer(wParam);
      return 0;
    case WM_CLOSE:
      OnClose();
      return 0;
    case WM_COPYDATA:
      OnCopyData(lParam);
      return 0;
    case WM_COMMAND:
      // The command number is in the low 16 bits; 0x00010005 and 0x00000005 are the same command.
      OnCommand(wParam & 0xFFFF);
      return 0;
    case UM_MAIN_MANAGE_TASK:
      return ManageTaskCommand(m_app, wParam, lParam);
    case UM_MAIN_LOCAL_LOG:
      return OnLocalLog(wParam, lParam);
    case UM_MAIN_SHOW_MESSAGE:
      OnShowMessage(wParam, lParam);
      return 0;
    case UM_MAIN_TRAY_NOTIFY:
      OnTrayNotify(lParam);
      return 0;
    case UM_MAIN_TIMER_TICK:
      // Ticks that piled up while the window was busy are dropped together with this one.
      m_window->RemoveWaiting(UM_MAIN_TIMER_TICK);
      return 0;
    case UM_MAIN_SCREEN_CHANGED:
      if (lParam == -1) OnScreenChanged();
      return 0;
    case UM_MAIN_RECIPE_COMMAND:
    case UM_MAIN_REPORT_COMMAND:
      return OnRecipeOrReportCommand(message, wParam, lParam);
    case UM_MAIN_SCREEN_CHANGED_OPC:
      if (lParam == -1) OnScreenChangedOpc();
      return 0;
    case UM_MAIN_SHOW_LOGON:
      OnLogOn();
      return 0;
    case UM_MAIN_ALARM_ACK:
      return OnAlarmAck(wParam, lParam);
    case UM_MAIN_RUN_MATH_MACRO:
      return OnRunMathMacro(wParam);
    case UM_MAIN_RESUME_TASKS:
      m_app.ResumeAllTasks();
      return 0;
    case UM_DRIVER_COMMAND:
      return OnDriverCommand(wParam, lParam);
    case UM_MAIN_EXPORT_TAGS:
      return ExportTags(wParam);
    case UM_MAIN_CLOSE_REQUEST:
      return OnCloseRequest(wParam, lParam);
    case UM_MAIN_TERMINAL_COMMAND:
      // The cast below is valid only for an address lent by this process, so the check has to stay
      // in front of it.
      if (!IsLentParameter(lParam)) {
        LogLine(LogLevel::Error, u"Main window: a terminal command without its request; refused");
        return kTerminalBadRequest;
      }
      return RunTerminalCommand(m_app, *reinterpret_cast<TerminalRequest*>(lParam));
    case UM_MAIN_USER_INPUT:
      OnUserInput();
      return 0;
    default:
      return 0;
  }
}

// --- Creation, timer, destruction ---------------------------------------------------------

bool CMainFrame::UseTrayIcon() const { return APGetInt(u"Options", u"UseTrayIcon", 1) != 0; }

std::intptr_t CMainFrame::OnCreate(Window& window) {
  // The answer -1 reports a failed creation; nothing else has been set up at that point.
  if (!window.SetTimer(kMainTimerId, kMainTimerPeriodMs)) return -1;
  m_timer = kMainTimerId;
  if (UseTrayIcon()) m_trayIcon = TrayIcon{0, UM_MAIN_TRAY_NOTIFY, 100, m_app.m_appName};
  ComputeDataProtectionWarning();
  return 0;
}

void CMainFrame::ComputeDataProtectionWarning() {
  // Bound when first needed, again after it was missing: a library installed later counts.
  if (m_dataProtection == nullptr) m_dataProtection = LoadModuleIfPresent(kDataProtectionLibrary);
  auto* isEnabled = m_dataProtection != nullptr
                        ? reinterpret_cast<DataProtectionIsEnabledFunction*>(
                                m_dataProtection->FindEntry("DataProtectionIsEnabled"))
                        : nullptr;
  // Without the library, or a library without this query, nothing says that the project
  // needs a password here.
  m_dataProtectionWarning = isEnabled != nullptr && isEnabled(0, APGetAppPath().c_str(), 0) == 0;
}

void CMainFrame::OnTimer(std::uintptr_t timerId) {
  if (timerId != kMainTimerId) return;
  CVExeFireBlink();
  m_app.ReapViewers();
  m_window->Post(UM_MAIN_TIMER_TICK);
  const std::uint32_t now = TickCount();
  // With a last warning at 4294967000 and a counter now at 500, the time is moved to 500 and the
  // next warning comes a full period later.
  if (m_lastWarningTime > now) m_lastWarningTime = now;  // the counter wrapped
  if (m_dataProtectionWarning && TicksBetween(m_lastWarningTime, now) > kDataProtectionWarningMs) {
    m_lastWarningTime = now;
    CVTrace(LoadResourceString(kDataProtectionWarningString));
  }
}

void CMainFrame::OnDestroy() {
  m_destroying = true;
  if (m_window != nullptr) {
    // The timer is stopped before its waiting messages are removed; in the other order a new tick
    // could slip in between.
    m_window->KillTimer(kMainTimerId);
    m_window->RemoveWaiting(WM_TIMER);
    m_window->RemoveWaiting(UM_MAIN_TIMER_TICK);
  }
  m_timer = 0;
  if (UseTrayIcon()) m_trayIcon.reset();
}

// --- The close sequence -------------------------------------------------------------------

void CMainFrame::OnClose() {
  // Once the tasks are finished the process is on its way out: later closes change nothing.
  if (m_inClose || m_closing) return;
  // m_inClose covers a close that is still running, m_closing one that went through. Every way out
  // of this method has to clear m_inClose, or the window could not be closed again.
  m_inClose = true;
  // A resume still waiting would come too late, so it is carried out now. The viewer flag is
  // cleared first, so that resuming does not start a viewer that is stopped a few lines below.
  if (m_window->RemoveWaiting(UM_MAIN_RESUME_TASKS) > 0) {
    m_app.m_startViewer = false;
    m_app.ResumeAllTasks();
  }
  // FinishAllTasks checks the close right (skipped after a close request); a refusal leaves
  // everything running and the window open.
  if (!m_forcedClose && m_app.IsActionAllowed(kActionCloseOrStopTask, 0, 0) == 0) {
    CZorvikApp::CEMessageBox(CZorvikApp::Translated(LoadResourceString(176)), kMbOk);
    m_inClose = false;
    return;
  }
  CVTrace(u"The run-time closes: " + (m_closeReason.empty() ? u"its main window was closed" : m_closeReason));
  // Task commands still in the queue are dropped, so that none of them acts on tasks that are
  // being finished.
  m_window->RemoveWaiting(UM_MAIN_MANAGE_TASK);
  m_app.StopViewer(true);
  // Set before the tasks finish, so that code running meanwhile already sees the close; taken back
  // on a refusal, so that a later close can try again.
  m_closing = true;
  if (!m_app.FinishAllTasks()) m_closing = false;
  m_inClose = false;
  if (m_closing) PostQuit(0);
}

// Returns 1 when granted and 0 when refused. It only records permission and reason: the close
// itself needs a WM_CLOSE afterwards, which then skips the check of the right.
std::intptr_t CMainFrame::OnCloseRequest(std::uintptr_t kind, std::intptr_t detail) {
  if (kind == kCloseRequestOfPeer && m_app.IsActionAllowed(kActionCloseOrStopTask, 0, 0) == 0) {
    CZorvikApp::CEMessageBox(CZorvikApp::Translated(LoadResourceString(176)), kMbOk);
    LogLine(LogLevel::Error, FormatWide(u"Close request of process %d refused: the user lacks the close right",
                                        static_cast<int>(detail)));
    return 0;
  }
  // No other window of this process can be active: there is no screen.
  m_forcedClose = true;
  if (kind == kCloseRequestBySignal) {
    // The abbreviation comes without its prefix: signal 15 gives "TERM" and so "signal SIGTERM". A
    // number without a name gives null and is written as "SIG?".
    const char* name = sigabbrev_np(static_cast<int>(detail));
    m_closeReason = FormatWide(u"signal SIG%hs", std::string(name != nullptr ? name : "?"));
  } else if (kind == kCloseRequestOfPeer) {
    m_closeReason = FormatWide(u"a close request of process %d", static_cast<int>(detail));
  } else {
    m_closeReason = u"a close request";
  }
  return 1;
}

// For callers inside the run-time: no right is checked. The reason is stored before the message is
// posted, because OnClose reads it, and the method returns before the close has begun.
void CMainFrame::RequestClose(std::u16string reason) {
  m_forcedClose = true;
  m_closeReason = std::move(reason);
  m_window->Post(WM_CLOSE);
}

// --- Commands -----------------------------------------------------------------------------

void CMainFrame::OnCommand(std::uintptr_t command) {
  switch (command) {
    case ID_LOG_ON:
      OnLogOn();
      break;
    case ID_LOG_OFF:
      VcoreCommand38(this);
      break;
    case ID_LOCAL_LOG:
      CVEnableLocalLog(CVIsLocalLogEnabled() == 0 ? 1 : 0);
      break;
    case ID_EXECUTION_TASKS:
      OnExecutionTasks();
      break;
    case ID_DATA_PROTECTION_CONFIGURE: {
      // Brings the warning up to date and tries again to load a library that was missing before,
      // so the lookup below can find it.
      ComputeDataProtectionWarning();
      auto* notify = m_dataProtection != nullptr
                         ? m_dataProtection->GetEntryAs<DataProtectionNotifyFunction>("DataProtectionNotify")
                         : nullptr;
      if (notify != nullptr) notify(Handle());
      break;
    }
    case ID_DATA_PROTECTION_DELETE: {
      const std::u16string file = APAppPath(kDataProtectionFile);
      std::error_code error;
      // With the error code, a missing file or a failed removal raises no exception and is passed
      // over.
      if (!file.empty()) std::filesystem::remove(ResolvePathNoCase(file), error);
      break;
    }
    default:  // ID_NOTHING and the commands without a handler
      break;
  }
}

void CMainFrame::OnLogOn() {
  // A second request is ignored while the first is still being shown; this matters if the logon
  // window handles messages while it is open.
  if (m_logOnRunning) return;
  m_logOnRunning = true;
  ShowVcoreWindow(Handle(), 0);
  m_logOnRunning = false;
}

void CMainFrame::OnExecutionTasks() {
  if (m_tasksDialogOpen) {
    CVTrace(u"Execution Tasks: the open dialog is brought to the front");
    return;
  }
  m_tasksDialogOpen = true;
  // No screen shows it: the list as it would stand goes to the log, and it closes again.
  AppTaskControl tasks(m_app);
  CExecutionTasksDlg dialog(tasks, m_app.m_hideTaskBar != 0);
  // The dialog object is driven by hand through its life: set up, rendered as text, ended.
  dialog.OnInitDialog();
  CVTrace(u"Execution Tasks:\n" + dialog.RenderTable());
  dialog.OnDestroy();
  m_tasksDialogOpen = false;
}

void CMainFrame::OnTrayNotify(std::intptr_t mouseMessage) {
  if (mouseMessage != WM_LBUTTONDOWN || m_trayMenuOpen) return;
  // The tray menu cannot be loaded where there is no screen: the Execution Tasks dialog opens
  // directly, as it does when the menu resource is missing.
  m_trayMenuOpen = true;
  // Posted, not called, so the dialog work runs after this notification has returned.
  m_window->Post(WM_COMMAND, ID_EXECUTION_TASKS);
  m_trayMenuOpen = false;
}

std::intptr_t CMainFrame::OnLocalLog(std::uintptr_t request, std::intptr_t lParam) {
  switch (request) {
    case kLocalLogQuery:
      return CVIsLocalLogEnabled();
    case kLocalLogSet:
      CVEnableLocalLog(lParam != 0 ? 1 : 0);
      return 0;
    case kLocalLogToggle:
      CVEnableLocalLog(CVIsLocalLogEnabled() == 0 ? 1 : 0);
      return 0;
    default:
      return 0;
  }
}

void CMainFrame::OnShowMessage(std::uintptr_t stringId, std::intptr_t lParam) {
  std::u16string text;
  // A string number takes precedence over a text; with neither there is nothing to show.
  if (stringId != 0) {
    text = LoadResourceString(static_cast<std::uint32_t>(stringId));
  } else if (lParam != 0) {
    // Taking the text moves its ownership here. A value that this process did not hand over gives
    // nothing, so it is never read as an address.
    std::optional<std::u16string> handed = TakeHandedText(lParam);
    if (!handed) {
      LogLine(LogLevel::Error, u"Main window: a message text that was not handed over by this process; refused");
      return;
    }
    text = std::move(*handed);
  } else {
    return;
  }
  CZorvikApp::CEMessageBox(text, kMbIconError | kMbTopmost);
}

// --- Screens, tasks and drivers -----------------------------------------------------------

void CMainFrame::OnScreenChanged() {
  // Further changes already waiting are covered by this round, so a burst of screen changes tells
  // each driver once.
  m_window->RemoveWaiting(UM_MAIN_SCREEN_CHANGED);
  for (int slot = 0; slot < kDriverSlots; ++slot) {
    if (m_app.m_driverTasks[slot] != nullptr) m_app.m_driverTasks[slot]->OnScreenChanged();
    if (m_app.m_legacyDriverTasks[slot] != nullptr) m_app.m_legacyDriverTasks[slot]->OnScreenChanged();
  }
}

void CMainFrame::OnScreenChangedOpc() {
  m_window->RemoveWaiting(UM_MAIN_SCREEN_CHANGED_OPC);
  if (m_app.m_opcClientTask != nullptr) m_app.m_opcClientTask->RequestScreenItemsUpdate();
  if (m_app.m_opcUaClientTask != nullptr) m_app.m_opcUaClientTask->RequestScreenItemsUpdate();
}

std::intptr_t CMainFrame::OnRecipeOrReportCommand(std::uint32_t message, std::uintptr_t command,
                                                  std::intptr_t lParam) {
  const bool recipe = message == UM_MAIN_RECIPE_COMMAND;
  // The same code that the least-form tasks return, so to the caller a missing task and one that
  // is not built yet look alike.
  if (recipe ? m_app.m_recipeTask == nullptr : m_app.m_reportTask == nullptr) return kNoCommandTask;
  if (!IsLentParameter(lParam)) {
    LogLine(LogLevel::Error, u"Main window: a recipe or report command without a file name lent by this process; "
                             u"refused");
    return kNoCommandTask;
  }
  // A report text holds a name and options, so the plain file name check below is for recipes
  // only. The lent room is counted in characters: 2048 bytes are 1024.
  if (!recipe)
    return OnReportCommand(static_cast<std::uint32_t>(command), reinterpret_cast<char16_t*>(lParam),
                           LentParameterBytes(lParam) / sizeof(char16_t));
  const auto* fileName = reinterpret_cast<const char16_t*>(lParam);
  if (!IsPlainFileName(fileName)) {
    LogLine(LogLevel::Error, FormatWide(u"Main window: the file name \"%s\" of a recipe or report command names a "
                                        u"folder; refused",
                                        fileName));
    return kNoCommandTask;
  }
  return m_app.m_recipeTask->ExecuteCommand(static_cast<int>(command), fileName);
}

std::intptr_t CMainFrame::OnReportCommand(std::uint32_t command, char16_t* text, std::size_t roomChars) {
  // The task works in a buffer of its own size; its answer goes back within the lender's room,
  // or the lent text's length when the lender gave none.
  const std::size_t lentChars = WideLength(text) + 1;
  // The count includes the terminator: a text of 1023 characters still fits, one of 1024 is
  // refused. It is refused rather than cut, since a cut text could lose options.
  if (lentChars > kReportCommandChars) {
    LogLine(LogLevel::Error, FormatWide(u"Main window: a report command of %u characters is longer than %u; refused",
                                        lentChars - 1, kReportCommandChars - 1));
    return kReportNotRealized;
  }
  std::array<char16_t, kReportCommandChars> buffer{};
  CopyToBuffer(std::u16string_view(text, lentChars - 1), buffer.data(), static_cast<int>(buffer.size()));
  const int result = m_app.m_reportTask->ExecuteCommand(command, buffer.data());
  // A text of 10 characters lent without a stated room gets at most 11 characters back, terminator
  // included. A stated room of 1024 may be used in full, and a larger one is capped at 1024.
  CopyToBuffer(buffer.data(), text, static_cast<int>(std::min(std::max(lentChars, roomChars), kReportCommandChars)));
  return result;
}

// The acknowledgement is passed on as a message to the alarm task. The answer is 1 even without
// such a task, so it does not tell whether an alarm was acknowledged.
std::intptr_t CMainFrame::OnAlarmAck(std::uintptr_t wParam, std::intptr_t lParam) {
  if (m_app.m_alarmTask == nullptr) return 1;
  TaskMessage record;
  CVMakeMessage(record, m_app.m_alarmTask->GetTaskId(), WM_ALR_ACK, static_cast<std::uint16_t>(wParam & 0xFFFF),
                lParam, 999, static_cast<std::intptr_t>(Handle()));
  CVGenerateMessage(record, -1);
  return 1;
}

std::intptr_t CMainFrame::OnRunMathMacro(std::uintptr_t group) {
  // The order sets the answer: no task gives 1, then a missing compiled file gives 2. Group 7
  // needs "math007.mac".
  if (m_app.m_mathTask == nullptr) return kNoMathTask;
  const int number = static_cast<int>(group);
  if (!MathMacroFileExists(number)) return kMathGroupRefused;
  return m_app.m_mathTask->ExecuteGroup(number, 0);
}

std::intptr_t CMainFrame::OnDriverCommand(std::uintptr_t slotParameter, std::intptr_t lParam) {
  if (!IsLentParameter(lParam)) {
    LogLine(LogLevel::Error, u"Main window: a driver command without a text lent by this process; refused");
    return -1;
  }
  auto* text = reinterpret_cast<char16_t*>(lParam);
  // An empty text has no first character to mark.
  const auto markDone = [text] {
    if (text[0] != u'\0') text[0] = u'1';
  };
  // The fields are views into the lender's text, and markDone overwrites its first character, so
  // it is called only once the fields have been used.
  const std::vector<std::u16string_view> fields = TabEndedFields(text);
  std::intptr_t slot = static_cast<std::intptr_t>(slotParameter);
  // A second field names the task and overrides the slot parameter.
  // "0\tDRV\tst\thd\tad\tval\ttag\t" looks for the task DRV; "0\tDRV" has only one tab-ended
  // field, so the given slot is used.
  if (fields.size() >= 2) {
    slot = -1;
    for (int i = 0; i < kDriverSlots && slot < 0; ++i) {
      const auto& driver = m_app.m_driverTasks[i];
      const auto& legacy = m_app.m_legacyDriverTasks[i];
      if ((driver != nullptr && EqualsNoCase(driver->GetTaskName(), fields[1])) ||
          (legacy != nullptr && EqualsNoCase(legacy->GetTaskName(), fields[1])))
        slot = i;
    }
    if (slot < 0) {
      markDone();
      return -1;
    }
  }
  if (slot < 0 || slot >= kDriverSlots) return -1;
  CLegacyDriverTaskBase* legacy = m_app.m_legacyDriverTasks[slot].get();
  // A task without a thread would never take the request, and the window would wait the full time
  // for nothing.
  if (legacy != nullptr && legacy->HasThread()) {
    CLegacyDriverTaskBase::ForceWriteTexts texts;
    // Fields 2 to 6 become texts 0 to 4. Missing ones stay empty and further ones are ignored.
    for (std::size_t field = 2; field < fields.size() && field < 2 + kDriverCommandFields; ++field)
      texts[field - 2] = std::u16string(fields[field]);
    // Blocks the window for up to kDriverCommandWaitMs, because the task takes the request only at
    // the end of a cycle. A timeout ends as -1.
    const std::optional<std::int32_t> result = legacy->RequestForceWrite(texts, kDriverCommandWaitMs);
    if (!result)
      LogLine(LogLevel::Warning, FormatWide(u"Driver command: task '%s' did not answer within %u ms",
                                            legacy->GetTaskName(), kDriverCommandWaitMs));
    markDone();
    return result.value_or(-1);
  }
  CDefaultDriverTask* driver = m_app.m_driverTasks[slot].get();
  // The driver gets the lender's own text, so marking it or writing an answer there is left to the
  // driver.
  if (driver != nullptr && driver->HasThread()) return driver->SendDriverCommand(static_cast<int>(slot), text);
  markDone();
  return -1;
}

void CMainFrame::OnUserInput() {
  HOSetLastInputTime();
  NotifyUserActivity();
  // The input time is already renewed, so notices still waiting would add nothing.
  m_window->RemoveWaiting(UM_MAIN_USER_INPUT);
}

// --- Regional and translation settings ----------------------------------------------------

void CMainFrame::OnCopyData(std::intptr_t lParam) {
  if (!IsLentParameter(lParam)) {
    LogLine(LogLevel::Error, u"Main window: WM_COPYDATA without a record lent by this process; refused");
    return;
  }
  const auto& record = *reinterpret_cast<const CopyDataRecord*>(lParam);
  // Records with another identifier, or without data, are passed over without a log line.
  if (record.dwData != kCopyDataRegional || record.cbData == 0 || record.lpData == nullptr) return;
  ApplyRegionalSettings(record);
}

// The stream holds a command number and then that command's fields in a fixed order. Each case
// reads all its fields before it checks for a failure, so a record that is cut short changes no
// setting.
void CMainFrame::ApplyRegionalSettings(const CopyDataRecord& record) {
  CByteBuffer stream;
  stream.Write(record.lpData, record.cbData);
  // Writing leaves the position at the end; reading has to start from the front.
  stream.Rewind();
  const auto readText = [&stream](std::size_t maxChars) {
    // The extra character stays zero, so the text is terminated even when it fills the whole
    // limit.
    std::vector<char16_t> text(maxChars + 1, u'\0');
    stream.ReadString(text.data(), maxChars);
    return std::u16string(text.data());
  };
  const auto readUnit = [&stream, &readText] {
    DisplayUnitInfo info;
    info.unit = readText(kUnitChars);
    stream.ReadDouble(info.first);
    stream.ReadDouble(info.second);
    return info;
  };
  // Kept when the record is too short for a number: no case matches, and the check at the end logs
  // it.
  std::int32_t command = -1;
  stream.ReadInt32(command);
  switch (command) {
    case 0: {
      const std::u16string tag = readText(kTagNameChars);
      const DisplayUnitInfo info = readUnit();
      TagAddressKey key;
      if (stream.ReadFailed()) break;
      // Nonzero means the tag was found and `key` filled; only then may the key be used.
      if (DBGetVar(key, tag) != 0)
        CVSetVarDisplayUnitInfo(key, info);
      else
        LogLine(LogLevel::Error, FormatWide(u"Display unit: \"%s\" is no tag", tag));
      break;
    }
    case 1: {
      const std::u16string name = readText(kSettingTextChars);
      const DisplayUnitInfo info = readUnit();
      if (!stream.ReadFailed()) CVSetDisplayUnitInfo(name, info);
      break;
    }
    case 2: {
      double value = 0;
      std::int32_t decimals = 0;
      stream.ReadDouble(value);
      stream.ReadInt32(decimals);
      if (!stream.ReadFailed()) CVSetNumberOfDecimalPoints(value, decimals);
      break;
    }
    case 3:
      CVResetNumberOfDecimalPoints();
      break;
    case 4: {
      const std::u16string first = readText(kSettingTextChars);
      const std::u16string second = readText(kSettingTextChars);
      // The stream brings the two texts in the opposite order to the parameters, hence the swap.
      if (!stream.ReadFailed()) CVSetOrderDateAndSeparator(second, first, 32);
      break;
    }
    case 5: {
      const std::u16string file = readText(kSettingTextChars);
      const std::u16string language = readText(kSettingTextChars);
      std::int32_t first = 0, second = 0;
      stream.ReadInt32(first);
      stream.ReadInt32(second);
      if (stream.ReadFailed()) break;
      // The name is joined to the project folder below, so a path such as "../x" must not get
      // through.
      if (!IsPlainFileName(file)) {
        LogLine(LogLevel::Error, FormatWide(u"Translation file \"%s\" names a folder; refused", file));
        break;
      }
      CVReadLegacyTranslationFile(Utf8ToUtf16(ResolvePathNoCase(APAppPath(file)).string()), language, first, second);
      break;
    }
    case 6: {
      const std::u16string language = readText(kSettingTextChars);
      if (!stream.ReadFailed()) APSetStr(u"Options", u"KeyboardLanguage", language.c_str());
      break;
    }
    case 7: {
      std::int32_t enable = 0;
      stream.ReadInt32(enable);
      const std::u16string first = readText(kSettingTextChars);
      const std::u16string second = readText(kSettingTextChars);
      if (!stream.ReadFailed()) CVSetGlobalProcedureEventScripts(enable, first, second);
      break;
    }
    // An unknown command is ignored silently, unless reading its number failed.
    default:
      break;
  }
  // One place logs a short record for all cases, which is why they just leave the switch when a
  // read has failed.
  if (stream.ReadFailed())
    LogLine(LogLevel::Error, FormatWide(u"Regional settings: command %d is cut short; ignored", command));
}

}  // namespace zorvik
