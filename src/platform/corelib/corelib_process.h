// The process's life with the core library: initialising it, the process modules that other
// code reaches by name, the blink and clock tags, and the release of per-thread state.
//
// Contract:
// - CVInitialize makes the process's core library (unless one runs already) and, when a
//   project is open, loads its tag list; OpenProject loads it too when the library runs, so
//   either order leaves the project's tags in place. CVTerminatingMainProcess ends every
//   module and lets go of the library that CVInitialize made.
// - Modules and their messages: process_modules.h. wParam is 16 bits, as the callers pass it.
// - CVExeFireBlink may be called from any thread, as often as wanted: the tags follow the
//   process clock (time_tags.h), not the number of calls.
// - CVFreeThreadData is the last core-library call of a thread: it lets go of what the thread
//   still holds in the library (a CVDatabaseLock never unlocked is released, with a log line).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/win/process_mailbox.h"

namespace zorvik {

// Nonzero on success.
int CVInitialize();
void CVTerminatingMainProcess();

// The module name of the run-time's main window.
inline constexpr char16_t kMainModuleName[] = u"ZORVIK";

// Registers module `name` with its window (Window::Handle()) and the thread that owns it.
// `mode` is accepted for the callers' form. `fromOtherProcesses`, when given, takes what other
// processes send to the module instead of the window (a module that checks its peers' messages;
// a post there carries an empty data block). Nonzero on success.
int CVExeInit(std::u16string_view name, std::uintptr_t window, std::uint32_t threadId, int mode,
              MailboxHandler fromOtherProcesses = {});
// Ends the module of that name, or every module that thread registered. Nonzero when one ended.
int CVExeEnd(std::u16string_view name);
int CVExeEnd(std::uint32_t threadId);

// Nonzero when the message was handed over.
int CVExePostMessage(std::u16string_view module, std::uint32_t message, std::uint16_t wParam,
                     std::intptr_t lParam);
// The window procedure's result; 0 when the message could not be delivered or answered.
std::intptr_t CVExeSendMessage(std::u16string_view module, std::uint32_t message,
                               std::uint16_t wParam, std::intptr_t lParam);

// As CVExeSendMessage to a module registered in this process, where an lParam that is an
// address means something; empty when no module of that name is registered here or the send
// failed.
std::optional<std::intptr_t> CVExeSendMessageLocal(std::u16string_view module, std::uint32_t message,
                                                   std::uint16_t wParam, std::intptr_t lParam);

void CVExeFireBlink();

void CVFreeThreadData();

}  // namespace zorvik
