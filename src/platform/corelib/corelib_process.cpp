/*
 * Makes and ends the process's core library, and passes calls about modules, messages, blink tags
 * and thread data on to whichever library is running. CVInitialize and CVTerminatingMainProcess
 * take one lock around the library that this code owns. The other functions take no lock here:
 * they look the running library up on each call, and without one they fail or do nothing.
 */
#include "platform/corelib/corelib_process.h"

#include <algorithm>
#include <memory>
#include <mutex>

#include "platform/corelib/core_library.h"
#include "platform/corelib/corelib_project.h"
#include "util/diagnostic_log.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

// The library that CVInitialize made; a library that tests make is theirs.
struct ProcessLibrary {
  // Held through the whole of making and ending the library, so two threads cannot both make one.
  std::mutex lock;
  // Stays empty when CVInitialize found a library that someone else had made.
  std::unique_ptr<CoreLibrary> library;
};

ProcessLibrary& Process() {
  static ProcessLibrary process;
  return process;
}

// A count of the core settings; a value below 1 is logged and the default used.
int SettingCount(const char16_t* section, const char16_t* key, int fallback, std::u16string_view what) {
  // MaxMessages=0, for example, is logged and gives kDefaultQueueCapacity.
  const int value = CVGetPrivateProfileInt(section, key, fallback);
  if (value > 0) return value;
  LogLine(LogLevel::Error,
          FormatWide(u"[%s] %s=%d is not %s: %d is used", std::u16string_view(section), std::u16string_view(key), value,
                     what, fallback));
  return fallback;
}

}  // namespace

// A repeated call returns 1 and changes nothing, not even the capacities.
int CVInitialize() {
  ProcessLibrary& process = Process();
  std::lock_guard guard(process.lock);
  if (CoreLibrary::Running() != nullptr) return 1;
  process.library = std::make_unique<CoreLibrary>();
  process.library->Queues().SetCapacity(
      SettingCount(u"TaskQueues", u"MaxMessages", kDefaultQueueCapacity, u"a message count"));
  AlarmList& alarms = process.library->Alarms();
  alarms.External().SetCapacity(static_cast<std::size_t>(
      SettingCount(u"Alarm", u"MaxExternalAlarms", kDefaultMaxExternalAlarms, u"a record count")));
  alarms.OpcAcks().SetCapacity(
      static_cast<std::size_t>(SettingCount(u"Alarm", u"MaxOpcAcks", kDefaultMaxOpcAcks, u"a record count")));
  if (IsProjectOpen()) process.library->LoadProjectTagList();
  // Sets the clock tags now, so that a first reader need not wait for a tick.
  process.library->FireBlink();
  return 1;
}

// The modules end while their library still exists. They end in any running library, but reset()
// destroys just the one made here.
void CVTerminatingMainProcess() {
  ProcessLibrary& process = Process();
  std::lock_guard guard(process.lock);
  if (CoreLibrary* library = CoreLibrary::Running()) library->Modules().EndAll();
  process.library.reset();
}

int CVExeInit(std::u16string_view name, std::uintptr_t window, std::uint32_t threadId, int,
              MailboxHandler fromOtherProcesses) {
  CoreLibrary* library = RunningCoreLibrary(u"CVExeInit");
  return library != nullptr && library->Modules().Init(name, window, threadId, std::move(fromOtherProcesses)) ? 1 : 0;
}

int CVExeEnd(std::u16string_view name) {
  CoreLibrary* library = RunningCoreLibrary(u"CVExeEnd");
  return library != nullptr && library->Modules().End(name) ? 1 : 0;
}

// Two modules ended still give 1, not 2.
int CVExeEnd(std::uint32_t threadId) {
  CoreLibrary* library = RunningCoreLibrary(u"CVExeEnd");
  return library != nullptr && library->Modules().EndThread(threadId) > 0 ? 1 : 0;
}

int CVExePostMessage(std::u16string_view module, std::uint32_t message, std::uint16_t wParam,
                     std::intptr_t lParam) {
  CoreLibrary* library = RunningCoreLibrary(u"CVExePostMessage");
  return library != nullptr && library->Modules().Post(module, message, wParam, lParam) ? 1 : 0;
}

std::intptr_t CVExeSendMessage(std::u16string_view module, std::uint32_t message,
                               std::uint16_t wParam, std::intptr_t lParam) {
  CoreLibrary* library = RunningCoreLibrary(u"CVExeSendMessage");
  if (library == nullptr) return 0;
  // A failed send looks the same here as a window procedure that answers 0.
  return library->Modules().Send(module, message, wParam, lParam).value_or(0);
}

std::optional<std::intptr_t> CVExeSendMessageLocal(std::u16string_view module, std::uint32_t message,
                                                   std::uint16_t wParam, std::intptr_t lParam) {
  CoreLibrary* library = RunningCoreLibrary(u"CVExeSendMessageLocal");
  // Without this check Send could carry an lParam address to another process, where it means
  // nothing.
  if (library == nullptr || !library->Modules().LocalWindow(module)) return std::nullopt;
  return library->Modules().Send(module, message, wParam, lParam);
}

void CVExeFireBlink() {
  if (CoreLibrary* library = RunningCoreLibrary(u"CVExeFireBlink")) library->FireBlink();
}

void CVFreeThreadData() {
  CoreLibrary* library = CoreLibrary::Running();
  if (library == nullptr) return;
  // Nested locks count singly: a thread that locked twice logs 2.
  if (const int held = library->ReleaseBatchLocks(); held > 0)
    LogLine(LogLevel::Error,
            FormatWide(u"CVFreeThreadData: the ending thread still held %d CVDatabaseLock; released",
                       held));
}

}  // namespace zorvik
