// Process modules: the windows that code reaches by module name ("ZORVIK" the run-time's main
// frame, "ALARM" the alarm task, "VIEWER" the viewer), in this process or in another one.
//
// Contract:
// - A module registers a live window of this process under its name (names ignore case).
//   Messages for it then go to that window: a post waits for nothing, a send returns the
//   window procedure's result, which runs on the window's owner thread.
// - A registered module also listens on the process mailbox under ModuleMailboxName(name), so
//   other processes reach it the same way. A name that another process of ours listens under
//   already stays reachable in this process only (logged).
// - A name that is not registered here goes to the process listening under its mailbox name.
//   Only numbers cross between processes: an lParam that is an address means nothing there.
// - An unknown module, a window that is gone and a peer that vanishes or does not answer in
//   time are failures with a log line. Thread-safe.
// - Ending a module stops its mailbox, which first finishes a message from another process
//   that it is handing to the window (at most the mailbox's time-out).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win/process_mailbox.h"

namespace zorvik {

class ProcessMailbox;

// The mailbox class name that module `name` listens under.
std::u16string ModuleMailboxName(std::u16string_view name);

class ProcessModules {
 public:
  ProcessModules();
  ~ProcessModules();
  ProcessModules(const ProcessModules&) = delete;
  ProcessModules& operator=(const ProcessModules&) = delete;

  // False (logged) for an empty name, a window that is not a live window of this process,
  // or a name registered already with a live window. `fromOtherProcesses`, when given, takes
  // the messages of other processes in place of the window.
  bool Init(std::u16string_view name, std::uintptr_t window, std::uint32_t threadId,
            MailboxHandler fromOtherProcesses = {});
  // False (logged) when the name is not registered.
  bool End(std::u16string_view name);
  // Ends every module that thread `threadId` registered; how many.
  int EndThread(std::uint32_t threadId);
  void EndAll();

  bool Post(std::u16string_view name, std::uint32_t message, std::uint16_t wParam,
            std::intptr_t lParam);
  // The names registered in this process, in the order they registered.
  std::vector<std::u16string> Names();
  // The window handle of the module registered here under `name`; empty when none is.
  std::optional<std::uintptr_t> LocalWindow(std::u16string_view name);

  // Empty on failure.
  std::optional<std::intptr_t> Send(std::u16string_view name, std::uint32_t message,
                                    std::uint16_t wParam, std::intptr_t lParam);

 private:
  struct Module;

  // Removes the matching modules; their mailboxes stop outside the lock.
  int Remove(const std::function<bool(const Module&)>& match);
  std::mutex m_lock;
  std::vector<std::unique_ptr<Module>> m_modules;
};

}  // namespace zorvik
