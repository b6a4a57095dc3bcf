#include "core/main_frame.h"

#include <cstdlib>
#include <string>

#include "core/resource_strings.h"
#include "core/zorvik_app.h"
#include "platform/corelib/corelib.h"
#include "platform/security/security.h"
#include "platform/win/shared_memory.h"
#include "util/diagnostic_log.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

// The task name in the mapping: at most 255 characters, up to the first zero.
std::u16string ReadTaskName(const SharedMemory& mapping) {
  std::u16string name;
  const std::uint8_t* bytes = mapping.data();
  for (std::size_t i = 0; i + 1 < kManageTaskMappingSize && name.size() < 255; i += 2) {
    const char16_t ch = static_cast<char16_t>(bytes[i] | bytes[i + 1] << 8);
    if (ch == u'\0') break;
    name += ch;
  }
  return name;
}

}  // namespace

CMainFrame::CMainFrame(CZorvikApp& app) : m_app(app) {}

CMainFrame::~CMainFrame() { Destroy(); }

std::uintptr_t CMainFrame::Handle() const { return m_window != nullptr ? m_window->Handle() : 0; }

bool CMainFrame::Create() {
  m_window = Window::Create(kMainWindowClass, u"Zorvik",
                            [this](Window&, std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam) {
                              return WindowProc(message, wParam, lParam);
                            });
  if (m_window == nullptr) return false;
  // The receiving thread holds the window only weakly: it may go at any time.
  m_mailbox = ProcessMailbox::Listen(kMainWindowClass, [window = std::weak_ptr<Window>(m_window)](
                                                           const MailboxMessage& message) -> std::intptr_t {
    const std::shared_ptr<Window> target = window.lock();
    if (target == nullptr) return 0;
    switch (message.message) {
      case UM_MAIN_MANAGE_TASK:
        if (message.lParam != 0) {
          LogLine(LogLevel::Error, u"A task command from another process must name its task in the shared memory; "
                                   u"refused");
          return 0;
        }
        return target->Send(UM_MAIN_MANAGE_TASK, static_cast<std::uintptr_t>(message.wParam), 0);
      case UM_MAIN_CLOSE_REQUEST:
        return target->Send(UM_MAIN_CLOSE_REQUEST);
      case WM_CLOSE:
        // The close finishes every task: the sender is not kept waiting for that.
        target->Post(WM_CLOSE);
        return 0;
      default:
        LogLine(LogLevel::Warning,
                FormatWide(u"Main window: message 0x%X from another process is not handled", message.message));
        return 0;
    }
  });
  if (m_mailbox == nullptr) {
    m_window->Destroy();
    m_window.reset();
    return false;
  }
  return true;
}

void CMainFrame::Destroy() {
  if (m_window != nullptr) {
    m_window->Destroy();
    m_window.reset();
  }
  m_mailbox.reset();
}

std::intptr_t CMainFrame::WindowProc(std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam) {
  switch (message) {
    case WM_CLOSE:
      OnClose();
      return 0;
    case WM_DESTROY:
      m_destroying = true;
      return 0;
    case UM_MAIN_RESUME_TASKS:
      m_app.ResumeAllTasks();
      return 0;
    case UM_MAIN_CLOSE_REQUEST:
      m_forcedClose = true;
      return 1;
    case UM_MAIN_MANAGE_TASK:
      return OnManageTask(wParam, lParam);
    default:
      return 0;
  }
}

void CMainFrame::OnClose() {
  // Once the tasks are finished the process is on its way out: later closes change nothing.
  if (m_inClose || m_closing) return;
  m_inClose = true;
  if (m_window->RemoveWaiting(UM_MAIN_RESUME_TASKS) > 0) {
    m_app.m_startViewer = false;
    m_app.ResumeAllTasks();
  }
  if (!m_forcedClose && m_app.IsActionAllowed(kActionCloseOrStopTask, 0, 0) == 0) {
    CZorvikApp::CEMessageBox(LoadResourceString(176), kMbOk);
    m_inClose = false;
    return;
  }
  m_window->RemoveWaiting(UM_MAIN_MANAGE_TASK);
  m_app.StopViewer(true);
  m_closing = true;
  // A refused finish leaves everything running and the window open.
  if (!m_app.FinishAllTasks()) m_closing = false;
  m_inClose = false;
  if (m_closing) PostQuit(0);
}

std::intptr_t CMainFrame::OnManageTask(std::uintptr_t command, std::intptr_t lParam) {
  std::u16string name;
  std::optional<SharedMemory> mapping;
  if (lParam == 0) {
    bool existed = false;
    mapping = SharedMemory::Create(kManageTaskMapping, kManageTaskMappingSize, existed);
    if (!mapping || !existed) return 0;
    name = ReadTaskName(*mapping);
  } else {
    // A heap text of a task of this process, handed over to be freed here.
    char16_t* text = reinterpret_cast<char16_t*>(lParam);
    name = text;
    std::free(text);
  }
  const bool checkRights = lParam == 0;
  switch (command) {
    case kManageTaskStart:
      if (checkRights && m_app.IsActionAllowed(kActionRunOrStartTask, 0, 0) == 0) return 0;
      return m_app.StartTask(name, true) ? 1 : 0;
    case kManageTaskQuery:
      return m_app.IsTaskRunning(name) ? 1 : 0;
    case kManageTaskStop:
      if (checkRights && m_app.IsActionAllowed(kActionCloseOrStopTask, 0, 0) == 0) return 0;
      m_app.StopTask(name);
      return m_app.IsTaskRunning(name) ? 0 : 1;
    default:
      return 0;
  }
}

}  // namespace zorvik
