/*
 * Keeps the registry of named modules and routes messages to them. Post and Send look the name up
 * here first and use the module's window; a name not registered here goes to the process mailbox
 * of that name. Messages arriving from other processes take the reverse path, through the mailbox
 * handler made by Forwarder or the one given to Init. The lock guards only the module list:
 * windows are messaged, and mailboxes started and stopped, without it.
 */
#include "platform/corelib/process_modules.h"

#include <algorithm>

#include "platform/win/process_mailbox.h"
#include "platform/win/window.h"
#include "util/diagnostic_log.h"
#include "util/wide_text.h"

namespace zorvik {

// The entry owns its mailbox, so destroying a Module also destroys the mailbox that listens for
// it.
struct ProcessModules::Module {
  std::u16string name;
  std::uintptr_t window = 0;
  std::uint32_t threadId = 0;
  std::unique_ptr<ProcessMailbox> mailbox;  // null when another process has the name
};

namespace {

// A post carries an empty data block: the one thing that tells the receiving side to post to
// the window rather than wait for it.
MailboxMessage ToMailbox(std::uint32_t message, std::uint16_t wParam, std::intptr_t lParam,
                         bool post) {
  MailboxMessage out{message, wParam, lParam, std::nullopt};
  if (post) out.copyData = CopyData{};
  return out;
}

// Hands what another process sent to the module's window.
MailboxHandler Forwarder(std::u16string name, std::uintptr_t handle) {
  // The handler outlives the call that made it, so it holds its own copy of the name. It keeps the
  // handle rather than the Window and looks it up for each message, because the window may go
  // while the mailbox still listens.
  return [name = std::move(name), handle](const MailboxMessage& message) -> std::intptr_t {
    const std::shared_ptr<Window> window = Window::FromHandle(handle);
    const auto wParam = static_cast<std::uintptr_t>(message.wParam);
    const auto lParam = static_cast<std::intptr_t>(message.lParam);
    std::optional<std::intptr_t> result;
    // A posted message answers 1 once it is queued; a sent one answers with the window procedure's
    // result, waited for no longer than the mailbox time-out. If the window is gone or either call
    // fails, result stays empty, which leads to the log line and the answer 0.
    if (window && message.copyData) {
      if (window->Post(message.message, wParam, lParam)) result = 1;
    } else if (window) {
      result = window->SendTimeout(message.message, wParam, lParam,
                                   static_cast<std::uint32_t>(kDefaultMailboxTimeout.count()));
    }
    if (!result)
      LogLine(LogLevel::Warning,
              FormatWide(u"Module %s: message 0x%X from another process was not handled (its "
                         u"window is gone or did not answer)",
                         name, message.message));
    return result.value_or(0);
  };
}

}  // namespace

std::u16string ModuleMailboxName(std::u16string_view name) {
  // Upper-casing carries the case-blind matching of names over to the mailbox: "alarm" and "Alarm"
  // both give "ZorvikModule_ALARM".
  return u"ZorvikModule_" + ToUpperWide(name);
}

ProcessModules::ProcessModules() = default;

ProcessModules::~ProcessModules() { EndAll(); }

bool ProcessModules::Init(std::u16string_view name, std::uintptr_t window, std::uint32_t threadId,
                          MailboxHandler fromOtherProcesses) {
  if (name.empty()) {
    LogLine(LogLevel::Error, u"CVExeInit: a module needs a name");
    return false;
  }
  if (!Window::FromHandle(window)) {
    LogLine(LogLevel::Error,
            FormatWide(u"CVExeInit: module %s: window %u is not a live window", name, window));
    return false;
  }
  // A module whose window went without CVExeEnd is replaced.
  Remove([&](const Module& module) {
    // An entry whose window still lives is kept, and the check below then refuses the new
    // registration.
    return EqualsNoCase(module.name, name) && !Window::FromHandle(module.window);
  });
  auto module = std::make_unique<Module>(Module{std::u16string(name), window, threadId, nullptr});
  {
    std::lock_guard guard(m_lock);
    // The check and the push_back share one lock, so two threads cannot both register the same
    // name.
    const bool taken = std::any_of(m_modules.begin(), m_modules.end(),
                                   [&](const auto& other) { return EqualsNoCase(other->name, name); });
    if (taken) {
      LogLine(LogLevel::Error, FormatWide(u"CVExeInit: module %s is registered already", name));
      return false;
    }
    m_modules.push_back(std::move(module));
  }
  // Listening takes a moment and may log: outside the lock. Until it listens the module is
  // reachable in this process only, which is all a module that has just started can expect.
  std::unique_ptr<ProcessMailbox> mailbox = ProcessMailbox::Listen(
      ModuleMailboxName(name),
      fromOtherProcesses ? std::move(fromOtherProcesses) : Forwarder(std::u16string(name), window));
  if (!mailbox)
    LogLine(LogLevel::Warning,
            FormatWide(u"CVExeInit: module %s can be reached from this process only", name));
  std::lock_guard guard(m_lock);
  // The entry is searched for again because it may have been ended while the mailbox was being set
  // up. Then nothing matches and the new mailbox is destroyed on return, after the guard, which
  // was declared later, has released the lock.
  for (auto& registered : m_modules)
    if (registered->window == window && EqualsNoCase(registered->name, name)) {
      registered->mailbox = std::move(mailbox);
      break;
    }
  return true;
}

// Matching entries move into a local vector that is destroyed after the lock is released. Stopping
// a mailbox can wait for a message being handed to a window, and a window procedure that called
// back into this class would need the same lock. The match function does run under the lock, so it
// must not call this object.
int ProcessModules::Remove(const std::function<bool(const Module&)>& match) {
  std::vector<std::unique_ptr<Module>> removed;
  {
    std::lock_guard guard(m_lock);
    for (auto it = m_modules.begin(); it != m_modules.end();) {
      if (match(**it)) {
        removed.push_back(std::move(*it));
        it = m_modules.erase(it);
      } else {
        ++it;
      }
    }
  }
  return static_cast<int>(removed.size());
}

bool ProcessModules::End(std::u16string_view name) {
  if (Remove([&](const Module& module) { return EqualsNoCase(module.name, name); }) > 0)
    return true;
  LogLine(LogLevel::Warning, FormatWide(u"CVExeEnd: module %s is not registered", name));
  return false;
}

int ProcessModules::EndThread(std::uint32_t threadId) {
  return Remove([&](const Module& module) { return module.threadId == threadId; });
}

void ProcessModules::EndAll() {
  Remove([](const Module&) { return true; });
}

std::vector<std::u16string> ProcessModules::Names() {
  std::lock_guard guard(m_lock);
  std::vector<std::u16string> names;
  for (const auto& module : m_modules) names.push_back(module->name);
  return names;
}

// Hands out the handle, not the entry, so callers work without the lock. The window may go in the
// meantime, so Post and Send look the handle up again before using it.
std::optional<std::uintptr_t> ProcessModules::LocalWindow(std::u16string_view name) {
  std::lock_guard guard(m_lock);
  for (const auto& module : m_modules)
    if (EqualsNoCase(module->name, name)) return module->window;
  return std::nullopt;
}

bool ProcessModules::Post(std::u16string_view name, std::uint32_t message, std::uint16_t wParam,
                          std::intptr_t lParam) {
  std::optional<std::uintptr_t> handle = LocalWindow(name);
  if (!handle) {
    // The final true marks the message as a post, so the receiving side queues it instead of
    // waiting for its window.
    if (PostProcessMessage(ModuleMailboxName(name), ToMailbox(message, wParam, lParam, true)))
      return true;
    LogLine(LogLevel::Warning,
            FormatWide(u"CVExePostMessage: module %s is not running (message 0x%X)", name, message));
    return false;
  }
  // A name registered here is settled here: if its window is gone the post fails, and the mailbox
  // is not tried.
  const std::shared_ptr<Window> window = Window::FromHandle(*handle);
  if (window && window->Post(message, wParam, lParam)) return true;
  LogLine(LogLevel::Warning,
          FormatWide(u"CVExePostMessage: the window of module %s is gone (message 0x%X)", name, message));
  return false;
}

std::optional<std::intptr_t> ProcessModules::Send(std::u16string_view name, std::uint32_t message,
                                                  std::uint16_t wParam, std::intptr_t lParam) {
  std::optional<std::uintptr_t> handle = LocalWindow(name);
  if (!handle) {
    std::optional<std::intptr_t> result =
        SendProcessMessage(ModuleMailboxName(name), ToMailbox(message, wParam, lParam, false));
    if (!result)
      LogLine(LogLevel::Warning,
              FormatWide(u"CVExeSendMessage: module %s is not running or did not answer "
                         u"(message 0x%X)", name, message));
    return result;
  }
  const std::shared_ptr<Window> window = Window::FromHandle(*handle);
  // Runs with the lock released, so the window procedure may itself post, send or end modules.
  if (window) return window->Send(message, wParam, lParam);
  LogLine(LogLevel::Warning,
          FormatWide(u"CVExeSendMessage: the window of module %s is gone (message 0x%X)", name, message));
  return std::nullopt;
}

}  // namespace zorvik
