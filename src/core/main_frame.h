// The process's hidden main window of class "ZorvikClass": the mailbox through which tasks and
// other processes reach the run-time. Here it answers what start-up and shut-down need: the
// resume of the tasks, the task commands ("/start:" of a second instance among them), the
// close request and the close sequence.
//
// Other processes reach it through the process mailbox under its class name; only numbers
// cross between processes, so a task command from there must carry its name in the shared
// memory "ZorvikManageTaskFileMapping" (lParam 0), never as an address.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/win/process_mailbox.h"
#include "platform/win/window.h"

namespace zorvik {

class CZorvikApp;

inline constexpr std::uint32_t UM_MAIN_MANAGE_TASK = WM_USER + 13;  // 0x40D
inline constexpr std::uint32_t UM_MAIN_RESUME_TASKS = 0x568;
inline constexpr std::uint32_t UM_MAIN_CLOSE_REQUEST = 0x58A;

// wParam of UM_MAIN_MANAGE_TASK.
inline constexpr std::uintptr_t kManageTaskStart = 0;
inline constexpr std::uintptr_t kManageTaskQuery = 1;
inline constexpr std::uintptr_t kManageTaskStop = 2;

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

  bool m_forcedClose = false;
  bool m_closing = false;
  bool m_destroying = false;

 private:
  std::intptr_t WindowProc(std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam);
  // What the mailbox receiving thread hands to the UI thread.
  std::intptr_t FromOtherProcess(const MailboxMessage& message);
  void OnClose();
  std::intptr_t OnManageTask(std::uintptr_t command, std::intptr_t lParam);

  CZorvikApp& m_app;
  std::shared_ptr<Window> m_window;
  std::unique_ptr<ProcessMailbox> m_mailbox;
  bool m_inClose = false;
};

}  // namespace zorvik
