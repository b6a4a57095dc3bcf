/*
 * Runs one driver library on a worker thread of its own and hands it work items from other
 * threads. The constructor starts the worker, which loads, binds and opens the library, signals
 * the initialize event and then loops on the work event. A caller reserves the host through
 * m_busy, StartWork posts a copy in m_currentItem, DoWork executes it and frees the host, and
 * WaitForFinishWork watches the copy's done word and m_busy. Ending goes through Release, where
 * m_workerState settles whether the releasing thread or the worker itself deletes the host.
 */
#include "drivers/drv_dll.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>

#include "core/exception_record.h"
#include "drivers/worker_queue.h"
#include "platform/corelib/corelib.h"
#include "platform/corelib/corelib_log.h"
#include "platform/win/clock.h"
#include "platform/win/event.h"
#include "platform/win/file_search.h"
#include "platform/win/module_loader.h"
#include "platform/win/thread.h"
#include "platform/win/wait.h"
#include "platform/win/window.h"
#include "util/diagnostic_log.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

// Also bounds how late an idle worker notices an exit request, since Release sets only the flag
// and does not signal the work event.
constexpr std::uint32_t kWorkerWaitMs = 20;
constexpr std::uint32_t kPollMs = 2;
constexpr std::uint32_t kPumpMs = 20;
constexpr std::uint32_t kOpenPollMs = 20;

// The worker swaps in kEnded when it finishes, and Abandon moves kRunning to kOrphaned. Whichever
// comes second sees the other's value, so exactly one side deletes the host.
enum WorkerState { kRunning = 0, kEnded = 1, kOrphaned = 2 };

// The driver sees the host as an object with a function table. The cast back holds because the
// CDrvDLL constructor is what puts this table into its base.
std::int32_t AlarmThunk(IAlarmEventInterface* self, IDrvAlarmItem* alarm) {
  return static_cast<CDrvDLL*>(self)->AddExternalAlarm(alarm);
}
std::int32_t EventThunk(IAlarmEventInterface* self, IDrvEventItem* event) {
  return static_cast<CDrvDLL*>(self)->GenerateEvent(event);
}
std::int32_t AlarmExThunk(IAlarmEventInterface* self, IDrvAlarmItem* alarm) {
  return static_cast<CDrvDLL*>(self)->AddExternalAlarmEx(alarm);
}
constexpr IAlarmEventInterfaceTable kAlarmEventTable{&AlarmThunk, &EventThunk, &AlarmExThunk};

// Milliseconds since `start`; a tick count that went backwards (wrapped) restarts the count.
std::uint32_t Elapsed(std::uint32_t& start) {
  // With start at 0xFFFFFFF0 and now at 0x10, start becomes 0x10 and the answer is 0. A wait that
  // crosses the wrap can therefore last up to about twice its limit.
  const std::uint32_t now = TickCount();
  if (now < start) start = now;
  return now - start;
}

}  // namespace

// The order matters: done comes last because a waiting thread may go on as soon as it reads 1, and
// by then the result must be set and the call's buffers gone. The finished event follows later,
// from DoWork.
void CDrvWorkItem::Complete(std::int32_t result) {
  host->SetResult(result);
  host->ReleaseCallBuffers();
  done.store(1);
}

CDrvDLL::CDrvDLL(std::u16string filePath, IDrvHostTask* task, bool deleteFile)
    : IAlarmEventInterface{&kAlarmEventTable},
      m_filePath(std::move(filePath)),
      m_task(task),
      m_driverName(task ? task->DriverName() : std::u16string()),
      m_deleteFile(deleteFile),
      m_allocator(task ? &task->Allocator() : &m_ownAllocator),
      m_finishedEvent(std::make_shared<Event>(Event::ResetKind::Auto, false)) {
  // Created suspended because the worker opens its events by name as it starts, so they have to
  // exist before it is resumed.
  m_thread = Thread::CreateSuspended([this] { return ThreadDrvDLL(); });
  if (!m_thread) {
    m_errorCode = kNoThread;
    return;
  }
  m_initializeEvent = Event::CreateNamed(EventName(u"InitializeEvent"), Event::ResetKind::Auto, false);
  m_workEvent = Event::CreateNamed(EventName(u"WorkEvent"), Event::ResetKind::Auto, false);
  m_finalizeEvent = Event::CreateNamed(EventName(u"FinalizeEvent"), Event::ResetKind::Auto, false);
  if (!m_initializeEvent || !m_workEvent || !m_finalizeEvent) {
    m_errorCode = kNoEvent;
    // Without this event Release skips its wait, which would be for a worker that was never
    // resumed, and deletes the host at once.
    m_finalizeEvent.reset();
    return;
  }
  m_thread->Resume();
  std::uint32_t start = TickCount();
  // The wait is cut into 20 ms steps so that a stop of the task is noticed during a long open and
  // not only at the time limit.
  while (!m_initializeEvent->Wait(kOpenPollMs)) {
    IDrvHostTask* owner = Task();
    const bool stopping = owner != nullptr && owner->StopRequested();
    if (!stopping && Elapsed(start) < kCallBoundMs) continue;
    m_openTimedOut.store(true);
    LogLine(LogLevel::Error,
            FormatWide(stopping ? u"Driver '%s': %s had not answered when the task was stopped; its worker is given up"
                                : u"Driver '%s': %s did not answer within %u ms; its worker is given up and the driver "
                                  u"is not used",
                       m_driverName, DescribeStuckWorker(), kCallBoundMs));
    return;
  }
}

std::u16string CDrvDLL::LoadedFile() const {
  std::lock_guard guard(m_fileLock);
  return m_loadedFile.empty() ? m_filePath : m_loadedFile;
}

// A running entry point is named first. The load has no entry point yet and is told by m_loading;
// with neither, the worker is between two calls.
std::u16string CDrvDLL::DescribeStuckWorker() const {
  const std::string call = RunningCall();
  if (!call.empty()) return FormatWide(u"%hs of '%s'", call, LoadedFile());
  if (m_loading.load()) return FormatWide(u"the loading of '%s'", m_filePath);
  return FormatWide(u"the worker of '%s' (between calls)", LoadedFile());
}

bool CDrvDLL::Abandon() {
  // Noted before the worker can end: it notes the thread back itself if it ends after this.
  const std::u16string file = LoadedFile();
  m_leftInside.store(true);
  NoteThreadLeftInLibrary(file);
  {
    // Waits for a use of the task already under way on the worker; once the pointer is null,
    // WithTask does nothing and the task may be destroyed.
    std::lock_guard guard(m_taskUseLock);
    m_task.store(nullptr);
  }
  m_thread->Abandon();
  int expected = kRunning;
  // After a successful swap the worker may delete the host at any moment, so nothing of it may be
  // touched from here on.
  if (m_workerState.compare_exchange_strong(expected, kOrphaned)) return true;
  // The worker ended first. The exchange lets just one of the two sides take the thread's note
  // back, whichever finds the flag still set.
  if (m_leftInside.exchange(false)) NoteThreadBackFromLibrary(file);
  return false;
}

void CDrvDLL::Release(CDrvDLL* host, std::uint32_t waitMs, std::uint32_t waitedMs) {
  if (!host) return;
  // The constructor already waited its bound and said so.
  const bool timedOut = host->m_openTimedOut.load();
  if (timedOut) waitMs = 0;
  if (host->m_finalizeEvent && host->m_thread) {
    // Besides ending the worker's loop, this makes a WaitForFinishWork in progress return -1.
    host->m_exitRequest.store(1);
    if (!host->m_finalizeEvent->Wait(waitMs)) {
      // The driver does not come back: leave the worker to end on its own and let it
      // destroy the host then, so that nothing it still uses is freed under it.
      const std::u16string name = host->m_driverName;
      // The name and this description are copied before Abandon, because the host may no longer
      // exist when the trace is written.
      const std::u16string doing = host->DescribeStuckWorker();
      if (host->Abandon()) {
        if (!timedOut)
          CVTrace(FormatWide(u"Driver '%s': %s did not answer within %u ms: its worker thread is left to end on its "
                             u"own",
                             name, doing, std::max(waitMs, waitedMs)));
        return;
      }
      // The worker had already marked itself ended and is about to set the event, so this
      // unbounded wait is short.
      host->m_finalizeEvent->Wait(kInfinite);
    }
  }
  delete host;
}

CDrvDLL::~CDrvDLL() {
  // An orphaned worker runs this destructor on its own thread and must not join itself. A worker
  // that was never resumed is not joined either, as its state is still kRunning.
  if (m_thread && m_workerState.load() == kEnded && m_thread->Id() != CurrentThreadId()) m_thread->Join(kInfinite);
  m_thread.reset();
  m_finalizeEvent.reset();
  m_workEvent.reset();
  m_initializeEvent.reset();
  m_library = DriverLibrary{};
  // Only after the library has been released above, so that the file is no longer loaded through
  // this host when it is removed.
  if (m_deleteFile) {
    std::error_code error;
    std::filesystem::remove(Utf16ToUtf8(m_filePath), error);
    RemoveDriverTemporaryCopy(m_filePath);
  }
}

std::u16string CDrvDLL::DriverName() const { return m_driverName; }

void CDrvDLL::DescribeCall(const void* host, const void* entry, char* out, std::size_t size) {
  const auto* dll = static_cast<const CDrvDLL*>(host);
  const char* name = dll->m_entries.NameOf(entry);
  CrashText(out, size).Put("driver '").Put(dll->m_driverName).Put("' call ").Put(name != nullptr ? name : "(unknown)");
}

void CDrvDLL::DescribeLoad(const void* host, const void*, char* out, std::size_t size) {
  const auto* dll = static_cast<const CDrvDLL*>(host);
  CrashText(out, size).Put("driver '").Put(dll->m_driverName).Put("' loading ").Put(dll->m_filePath);
}

// Empty both when no call is running and when the entry is not in the table.
std::string CDrvDLL::RunningCall() const {
  const char* name = m_entries.NameOf(m_running.Entry());
  return name != nullptr ? name : "";
}

// The host's address keeps the names apart: a host at 0x1A2B has "DrvDLL_WorkEvent_1A2B". The
// constructor and the worker must build the same text, or the worker would not find the events.
std::u16string CDrvDLL::EventName(std::u16string_view kind) const {
  return FormatWide(u"DrvDLL_%s_%X", kind, static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(this)));
}

std::u16string CDrvDLL::GuardText(std::u16string_view operation) const {
  return FormatWide(u"Exception in Driver '%s' :: %s", m_driverName, operation);
}

void CDrvDLL::TraceGuard(std::u16string_view text) {
  if (!RecordCaughtException(text, kDriverExceptionChars)) CVTrace(text);
}

// --- Worker ---------------------------------------------------------------------------------

int CDrvDLL::ThreadDrvDLL() {
  m_workerThreadId.store(CurrentThreadId());
  WithTask([](IDrvHostTask& task) { task.SetDriverPriority(); });
  // The worker holds its own references, so that it can still set the finalize event at the end
  // without reading a member of the host.
  const auto initialize = Event::OpenNamed(EventName(u"InitializeEvent"));
  const auto work = Event::OpenNamed(EventName(u"WorkEvent"));
  const auto finalize = Event::OpenNamed(EventName(u"FinalizeEvent"));
  // Marked back from the library only once the queue is gone: a process may end as soon as no
  // thread is left inside, and the queue's window lives in the process-wide registry.
  std::u16string leftFile;
  bool wasLeftInside = false;
  {
    DrvWorkerQueue queue;
    if (Load()) DrvOpen();
    // The interfaces are handed over whenever the library is loaded, even if the open failed, and
    // before the constructor is let go.
    if (m_library.module) {
      SetDriverTaskInterface();
      SetAlarmEventInterface();
    }
    initialize->Set();

    bool leave = false;
    while (!leave) {
      const auto text = [&] { return FormatWide(u"Exception in Driver '%s' :: ThreadDrvDLL", m_driverName); };
      // Each turn is guarded separately, so that an exception costs one turn and not the worker.
      const bool ok = Guarded(text, [&] {
        const bool signalled = work->Wait(kWorkerWaitMs);
        if (m_exitRequest.load()) {
          leave = true;
          return;
        }
        if (!signalled) {
          PumpMessages();
          return;
        }
        if (!m_open.load()) return;
        m_executing.store(true);
        DoWork();
        m_executing.store(false);
      });
      // DoWork already catches what the item throws, so this covers its later steps, such as the
      // task's HostIdle. Without it a throw there would leave m_executing set.
      if (!ok && m_executing.exchange(false)) {
        m_busy.store(0);
        SignalFinished();
      }
    }

    DrvClose();
    leftFile = LoadedFile();
    m_library = DriverLibrary{};
    wasLeftInside = m_leftInside.exchange(false);
    // The clean-up function lives in the modem library, so it has to run before that module is
    // released.
    if (m_modem.SCCleanUp) m_modem.SCCleanUp();
    m_modemModule.reset();
    ResetFields();
  }
  if (wasLeftInside) NoteThreadBackFromLibrary(leftFile);
  // From this exchange on, a host that was not orphaned belongs to the thread in Release, which
  // deletes it after the finalize event.
  if (m_workerState.exchange(kEnded) == kOrphaned) {
    delete this;
    return 0;
  }
  finalize->Set();  // the host may be gone from here on
  return 0;
}

void CDrvDLL::ResetFields() {
  ReleaseCallBuffers();
  m_entries = DrvEntryPoints{};
  m_modem = DrvModemEntries{};
  m_open.store(false);
  m_info.clear();
  m_errorCode.store(0);
  m_currentItem.store(nullptr);
}

void CDrvDLL::DoWork() {
  Guarded([&] { return FormatWide(u"Exception in Driver '%s' ::DoWork", m_driverName); }, [&] {
    if (CDrvWorkItem* item = m_currentItem.load()) item->Execute(1);
  });
  // Reached even when Execute threw before completing the item, so the waiting thread is freed in
  // that case too. The end of a wait thus means that the item is over, not that it succeeded.
  m_busy.store(0);
  SignalFinished();
}

void CDrvDLL::SignalFinished() {
  m_finishedEvent->Set();
  WithTask([](IDrvHostTask& task) { task.HostIdle(); });
}

// Takes messages until none is left or more than 20 ms have passed, so that a flood of them cannot
// hold up work. The time is checked after each message, so at least one is handled. Messages
// without a window are taken and dropped.
void CDrvDLL::PumpMessages() {
  std::uint32_t start = TickCount();
  while (auto message = TakeNextMessage()) {
    if (message->window) {
      bool posted = false;
      if (message->id >= kDrvMessageFirst && message->id <= kDrvMessageLast) {
        WithTask([&](IDrvHostTask& task) {
          // Set before the window is looked up: with a task, a message in the range counts as
          // handled even if no window is found, and is not dispatched here.
          posted = true;
          if (const auto window = Window::FromHandle(task.DriverWindow()))
            window->Post(message->id, message->wParam, message->lParam);
        });
      }
      if (!posted) message->Dispatch();
    }
    if (Elapsed(start) > kPumpMs) break;
  }
}

// --- Handing work over ----------------------------------------------------------------------

bool CDrvDLL::Acquire(std::uint32_t timeoutMs) {
  // A limit of 0 means a single try. The event wakes one waiter per signal, so the 2 ms step lets
  // other waiters see a free host too.
  std::uint32_t start = TickCount();
  for (;;) {
    if (TryReserve()) return true;
    if (timeoutMs == 0 || Elapsed(start) > timeoutMs) return false;
    m_finishedEvent->Wait(kPollMs);
  }
}

bool CDrvDLL::TryReserve() {
  std::int32_t expected = 0;
  return m_busy.compare_exchange_strong(expected, 1);
}

// Expects a host the caller has reserved. On false m_busy stays 1, and the caller has to clear it.
bool CDrvDLL::StartWork(const CDrvWorkItem& item) {
  // A host whose creation failed has no work event; a pool that is out of memory gives no copy.
  CDrvWorkItem* copy = m_workEvent ? item.Create() : nullptr;
  if (!copy) {
    CVTraceDebug(FormatWide(u"Unexpected error in driver '%s' :: StartWork :: Error: %X", m_driverName,
                            static_cast<unsigned>(m_workEvent ? ENOMEM : ENOENT)));
    return false;
  }
  copy->host = this;
  // The copy takes over the done word of its source; a leftover 1 would end the wait before the
  // item had run.
  copy->done.store(0);
  // Must be in place before the work event is set, since the worker reads it as soon as it wakes.
  m_currentItem.store(copy);
  m_finishedEvent->Reset();  // what woke a wait for an earlier item must not end the wait for this one
  m_workEvent->Set();
  return true;
}

// Answers 0 once done is set or m_busy has dropped. As done is set inside Execute, the host can
// still be busy for a moment after a 0. After a time-out the worker still uses the item.
std::int32_t CDrvDLL::WaitForFinishWork(std::int32_t timeoutMs) {
  CDrvWorkItem* item = m_currentItem.load();
  if (!item) return -1;
  try {
    std::uint32_t start = TickCount();
    while (m_busy.load() == 1) {
      if (item->done.load()) break;
      if (m_exitRequest.load()) return -1;
      if (timeoutMs != kTimeoutInfinite && Elapsed(start) > static_cast<std::uint32_t>(timeoutMs))
        return kWaitTimeout;
      m_finishedEvent->Wait(kPollMs);
    }
  } catch (...) {
    TraceGuard(GuardText(u"WaitForFinishWork"));
  }
  return 0;
}

// Expects a reserved host. On success the worker clears m_busy itself, and the copy stays in
// m_currentItem undestroyed. If StartWork fails, no worker run would clear the reservation, so it
// is cleared here.
bool CDrvDLL::RunWork(const CDrvWorkItem& item) {
  if (StartWork(item)) {
    if (WaitForFinishWork(kTimeoutInfinite) == 0) return true;
    if (CDrvWorkItem* copy = m_currentItem.load()) copy->Destroy();
  }
  m_busy.store(0);
  return false;
}

std::u16string CDrvDLL::GetDriverInformationText() const { return m_info; }

// --- Call buffers ---------------------------------------------------------------------------

void* CDrvDLL::AllocateBuffer(std::size_t bytes) {
  // A request for 0 bytes gets one byte, so that null always means failure. The limit below exists
  // because the allocator takes a signed 32-bit size.
  if (bytes == 0) bytes = 1;
  if (bytes > static_cast<std::size_t>(INT32_MAX)) return nullptr;
  try {
    return m_allocator->Alloc(static_cast<std::int32_t>(bytes));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

bool CDrvDLL::TaskMemoryGone() {
  // An abandoned host's task, and with it the task's allocator, may be gone.
  return m_allocator != &m_ownAllocator && !Task();
}

void CDrvDLL::FreeBuffer(void* block) {
  // A host created without a task also has no Task(), but its blocks come from its own allocator
  // and are still freed.
  if (!block || TaskMemoryGone()) return;
  m_allocator->Free(block);
}

void CDrvDLL::ReleaseTextArrays() {
  // The arrays of a gone task's allocator are gone with it: not even their entries are read.
  const bool gone = TaskMemoryGone();
  auto freeTexts = [&](auto*& array) {
    if (array && !gone) {
      // Entries that were never filled are null in a zeroed array, and FreeBuffer ignores them, so
      // a half-built array can be released.
      for (std::int32_t i = 0; i < m_buffers.count; ++i) FreeBuffer(array[i]);
      FreeBuffer(array);
    }
    array = nullptr;
  };
  freeTexts(m_buffers.wideAddresses);
  freeTexts(m_buffers.multibyteAddresses);
  freeTexts(m_buffers.wideTagNames);
  freeTexts(m_buffers.multibyteTagNames);
}

void CDrvDLL::ReleaseCallArrays() {
  auto freeArray = [&](auto*& array) {
    FreeBuffer(array);
    array = nullptr;
  };
  ReleaseTextArrays();
  freeArray(m_buffers.legacyValues);
  freeArray(m_buffers.values);
  freeArray(m_buffers.legacyValuesA);
  freeArray(m_buffers.valuesA);
  // Reset last, because the text arrays above need the count to find their entries.
  m_buffers.count = 0;
}

void CDrvDLL::ReleaseCallBuffers() {
  ReleaseCallArrays();
  for (char16_t* text : m_longStrings) FreeBuffer(text);
  m_longStrings.clear();
  WithTask([](IDrvHostTask& task) {
    if (auto freeStrings = task.FreeStringPointers()) freeStrings();
  });
}

// --- Binding and open -----------------------------------------------------------------------

bool CDrvDLL::Load() {
  Guarded([&] { return GuardText(u"Load"); }, [&] {
    m_errorCode.store(0);
    m_result.store(0);
    {
      // The library's own start code runs as it loads.
      const CrashNote note(&DescribeLoad, this, nullptr);
      // Lets DescribeStuckWorker name the load, during which no entry point is running.
      m_loading.store(true);
      DriverLibrary library = LoadDriverLibrary(m_filePath, FormatWide(u"Driver '%s'", m_driverName));
      m_loading.store(false);
      std::lock_guard guard(m_fileLock);
      m_loadedFile = library.file;
      m_library = std::move(library);
    }
    if (!m_library.module) {
      m_errorCode.store(kNotLoaded);
      LogLine(LogLevel::Error,
              FormatWide(u"Driver '%s': the library '%s' could not be loaded", m_driverName, m_filePath));
      return;
    }
    m_entries.Bind(*m_library.module);
    // The library stays loaded although the host is unusable; the code tells which family is
    // missing, and the false answer keeps DrvOpen from running.
    if (const int code = m_entries.MissingFamilyCode()) {
      m_errorCode.store(code);
      return;
    }
    if (IDrvHostTask* task = Task(); task && task->IsStandardDriver()) BindModemLibrary();
  });
  return m_library.module && m_errorCode.load() == 0;
}

void CDrvDLL::BindModemLibrary() { m_modemModule = LoadModemLibrary(m_modem, Task()->ConnectionSettings()); }

bool CDrvDLL::DrvOpen() {
  // Set first, so that an early return or an exception anywhere below leaves the host marked as
  // failed; only a successful open sets it back to 0.
  m_errorCode.store(kOpenFailed);
  m_result.store(0);
  m_open.store(false);
  Guarded([&] { return GuardText(u"DrvOpen"); }, [&] {
    const DrvEntryPoints& e = m_entries;
    IDrvHostTask* task = Task();
    std::int32_t status = 0;
    if (e.QDrvLoadCommunicationParameters || e.QDrvLoadCommunicationParametersA) {
      const std::u16string path = APGetAppPath();
      if (e.QDrvLoadCommunicationParameters)
        Call(e.QDrvLoadCommunicationParameters, path.c_str(), &status);
      else
        Call(e.QDrvLoadCommunicationParametersA, Utf16ToCp1252(path).c_str(), &status);
      m_result.store(status);
      if (status != 0) return;
    }
    if (e.QDrvGetDriverInfo) {
      char16_t first[256] = {};
      char16_t second[256] = {};
      // The buffers hold 256 characters and the driver is told 255, which leaves room for the
      // terminator.
      if (Call(e.QDrvGetDriverInfo, first, second, 255) == 0) return;
    }
    const QDrvWindow window = task ? task->DriverWindow() : 0;
    const DrvCommParameters parameters = task ? task->CommParameters() : DrvCommParameters{};
    char16_t info[kInfoChars + 1] = {};
    // Keeps the status of the form tried last, whether or not it opened. The text is cut at 1024
    // characters in case the driver filled the buffer without a terminator.
    auto opened = [&](std::int32_t result) {
      m_result.store(status);
      if (result == 0) return false;
      info[kInfoChars] = u'\0';
      m_info = info;
      m_open.store(true);
      return true;
    };
    auto openedA = [&](std::int32_t result, char* text) {
      m_result.store(status);
      if (result == 0) return false;
      text[kInfoChars] = '\0';
      m_info = Cp1252ToUtf16(text);
      m_open.store(true);
      return true;
    };
    // A form that returns 0 does not end the attempt: the next one the driver has is tried. Each
    // gets a fresh copy of the parameters, so changes made by a failed form do not reach the next.
    if (e.QDrvPortOpen) {
      DrvCommParameters copy = parameters;
      status = 0;
      if (opened(Call(e.QDrvPortOpen, &copy, info, &status, window))) return;
    }
    if (e.QDrvOpen) {
      DrvCommParameters copy = parameters;
      status = 0;
      if (opened(Call(e.QDrvOpen, window, &copy, info, &status))) return;
    }
    // A driver with only the multibyte open forms is opened through them.
    char infoA[kInfoChars + 1] = {};
    if (e.QDrvPortOpenA) {
      DrvCommParameters copy = parameters;
      status = 0;
      if (openedA(Call(e.QDrvPortOpenA, &copy, infoA, &status, window), infoA)) return;
    }
    if (e.QDrvOpenA) {
      DrvCommParameters copy = parameters;
      status = 0;
      openedA(Call(e.QDrvOpenA, window, &copy, infoA, &status), infoA);
    }
  });
  if (m_open.load()) m_errorCode.store(0);
  return m_open.load();
}

// A host without a task passes null, so the driver is still called.
void CDrvDLL::SetDriverTaskInterface() {
  Guarded([&] { return GuardText(u"SetDriverTaskInterface"); }, [&] {
    if (!m_entries.QDrvSetDriverTaskInterface) return;
    IDrvHostTask* task = Task();
    Call(m_entries.QDrvSetDriverTaskInterface, task ? task->TaskInterface() : nullptr);
  });
}

void CDrvDLL::SetAlarmEventInterface() {
  Guarded([&] { return GuardText(u"SetAlarmEventInterface"); }, [&] {
    // The driver receives the host itself, seen through its IAlarmEventInterface base, and calls
    // back through the three thunks.
    if (m_entries.QDrvSetAlarmEventInterface) Call(m_entries.QDrvSetAlarmEventInterface, this);
  });
}

void CDrvDLL::DrvClose() {
  Guarded([&] { return GuardText(u"DrvClose"); }, [&] {
    if (m_open.load() && m_entries.QDrvClose) Call(m_entries.QDrvClose);
  });
  // Outside the guard, so the host counts as closed even when the driver threw while closing.
  m_open.store(false);
}

// Does nothing for a driver without this entry. Otherwise Call makes it wait until a worker call
// inside the library has returned.
void CDrvDLL::DrvSetGroupHeaders(const char16_t* const* headers, std::int32_t count) {
  Guarded([&] { return GuardText(u"SetGroupHeaders"); }, [&] {
    if (m_entries.QDrvSetGroupHeaders) Call(m_entries.QDrvSetGroupHeaders, headers, count);
  });
}

}  // namespace zorvik
