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

constexpr std::uint32_t kWorkerWaitMs = 20;
constexpr std::uint32_t kPollMs = 2;
constexpr std::uint32_t kPumpMs = 20;
constexpr char16_t kTemporaryFolderPrefix[] = u"zorvik-drv-";

enum WorkerState { kRunning = 0, kEnded = 1, kOrphaned = 2 };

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

// The private folders of the temporary copies still in use. A worker left behind may still
// hold its copy when the process ends: what is left then is removed at exit. Never freed, as
// such a worker may come back after the static objects are gone.
struct TemporaryFolders {
  std::mutex lock;
  std::set<std::string> folders;
};

TemporaryFolders& LiveTemporaryFolders();

void RemoveLeftTemporaryFolders() {
  TemporaryFolders& live = LiveTemporaryFolders();
  std::lock_guard guard(live.lock);
  for (const std::string& folder : live.folders) {
    std::error_code error;
    std::filesystem::remove_all(folder, error);
  }
  live.folders.clear();
}

TemporaryFolders& LiveTemporaryFolders() {
  static TemporaryFolders* const live = [] {
    std::atexit(&RemoveLeftTemporaryFolders);
    return new TemporaryFolders;
  }();
  return *live;
}

// Milliseconds since `start`; a tick count that went backwards (wrapped) restarts the count.
std::uint32_t Elapsed(std::uint32_t& start) {
  const std::uint32_t now = TickCount();
  if (now < start) start = now;
  return now - start;
}

}  // namespace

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
    m_finalizeEvent.reset();
    return;
  }
  m_thread->Resume();
  m_initializeEvent->Wait(kInfinite);
}

void CDrvDLL::Release(CDrvDLL* host, std::uint32_t waitMs) {
  if (!host) return;
  if (host->m_finalizeEvent && host->m_thread) {
    host->m_exitRequest.store(1);
    if (!host->m_finalizeEvent->Wait(waitMs)) {
      // The driver does not come back: leave the worker to end on its own and let it
      // destroy the host then, so that nothing it still uses is freed under it.
      const std::u16string name = host->m_driverName;
      const std::u16string path = host->m_filePath;
      host->m_task.store(nullptr);
      host->m_thread->Abandon();
      int expected = kRunning;
      if (host->m_workerState.compare_exchange_strong(expected, kOrphaned)) {
        CVTrace(FormatWide(u"Driver '%s' (%s) did not answer within %u ms: its worker thread is left to end on "
                           u"its own",
                           name, path, waitMs));
        return;
      }
      host->m_finalizeEvent->Wait(kInfinite);
    }
  }
  delete host;
}

CDrvDLL::~CDrvDLL() {
  if (m_thread && m_workerState.load() == kEnded && m_thread->Id() != CurrentThreadId()) m_thread->Join(kInfinite);
  m_thread.reset();
  m_finalizeEvent.reset();
  m_workEvent.reset();
  m_initializeEvent.reset();
  if (m_deleteFile) {
    std::error_code error;
    const std::filesystem::path file(Utf16ToUtf8(m_filePath));
    std::filesystem::remove(file, error);
    if (file.parent_path().filename().string().starts_with(Utf16ToUtf8(kTemporaryFolderPrefix))) {
      std::filesystem::remove(file.parent_path(), error);
      TemporaryFolders& live = LiveTemporaryFolders();
      std::lock_guard guard(live.lock);
      live.folders.erase(file.parent_path().string());
    }
  }
}

std::u16string CDrvDLL::DriverName() const { return m_driverName; }

void CDrvDLL::DescribeCall(const void* host, const void* entry, char* out, std::size_t size) {
  const auto* dll = static_cast<const CDrvDLL*>(host);
  const char* name = dll->m_entries.NameOf(entry);
  CrashText(out, size).Put("driver '").Put(dll->m_driverName).Put("' call ").Put(name != nullptr ? name : "(unknown)");
}

std::string CDrvDLL::RunningCall() const {
  const char* name = m_entries.NameOf(m_runningEntry.load(std::memory_order_acquire));
  return name != nullptr ? name : "";
}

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
  if (IDrvHostTask* task = Task()) task->SetDriverPriority();
  const auto initialize = Event::OpenNamed(EventName(u"InitializeEvent"));
  const auto work = Event::OpenNamed(EventName(u"WorkEvent"));
  const auto finalize = Event::OpenNamed(EventName(u"FinalizeEvent"));
  {
    DrvWorkerQueue queue;
    if (Load()) DrvOpen();
    if (m_module) {
      SetDriverTaskInterface();
      SetAlarmEventInterface();
    }
    initialize->Set();

    bool leave = false;
    while (!leave) {
      const auto text = [&] { return FormatWide(u"Exception in Driver '%s' :: ThreadDrvDLL", m_driverName); };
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
      if (!ok && m_executing.exchange(false)) {
        m_busy.store(0);
        SignalFinished();
      }
    }

    DrvClose();
    m_module.reset();
    if (m_modem.SCCleanUp) m_modem.SCCleanUp();
    m_modemModule.reset();
    ResetFields();
  }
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
  m_busy.store(0);
  SignalFinished();
}

void CDrvDLL::SignalFinished() {
  m_finishedEvent->Set();
  if (IDrvHostTask* task = Task()) task->HostIdle();
}

void CDrvDLL::PumpMessages() {
  std::uint32_t start = TickCount();
  while (auto message = TakeNextMessage()) {
    if (message->window) {
      IDrvHostTask* task = Task();
      if (task && message->id >= kDrvMessageFirst && message->id <= kDrvMessageLast) {
        if (const auto window = Window::FromHandle(task->DriverWindow()))
          window->Post(message->id, message->wParam, message->lParam);
      } else {
        message->Dispatch();
      }
    }
    if (Elapsed(start) > kPumpMs) break;
  }
}

// --- Handing work over ----------------------------------------------------------------------

bool CDrvDLL::Acquire(std::uint32_t timeoutMs) {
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

bool CDrvDLL::StartWork(const CDrvWorkItem& item) {
  // A host whose creation failed has no work event; a pool that is out of memory gives no copy.
  CDrvWorkItem* copy = m_workEvent ? item.Create() : nullptr;
  if (!copy) {
    CVTraceDebug(FormatWide(u"Unexpected error in driver '%s' :: StartWork :: Error: %X", m_driverName,
                            static_cast<unsigned>(m_workEvent ? ENOMEM : ENOENT)));
    return false;
  }
  copy->host = this;
  copy->done.store(0);
  m_currentItem.store(copy);
  m_finishedEvent->Reset();  // what woke a wait for an earlier item must not end the wait for this one
  m_workEvent->Set();
  return true;
}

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
  if (!block || TaskMemoryGone()) return;
  m_allocator->Free(block);
}

void CDrvDLL::ReleaseTextArrays() {
  // The arrays of a gone task's allocator are gone with it: not even their entries are read.
  const bool gone = TaskMemoryGone();
  auto freeTexts = [&](auto*& array) {
    if (array && !gone) {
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
  m_buffers.count = 0;
}

void CDrvDLL::ReleaseCallBuffers() {
  ReleaseCallArrays();
  for (char16_t* text : m_longStrings) FreeBuffer(text);
  m_longStrings.clear();
  if (IDrvHostTask* task = Task())
    if (auto freeStrings = task->FreeStringPointers()) freeStrings();
}

// --- Binding and open -----------------------------------------------------------------------

bool CDrvDLL::Load() {
  Guarded([&] { return GuardText(u"Load"); }, [&] {
    m_errorCode.store(0);
    m_result.store(0);
    m_module = LoadModule(m_filePath);
    if (!m_module) {
      m_errorCode.store(kNotLoaded);
      LogLine(LogLevel::Error,
              FormatWide(u"Driver '%s': the library '%s' could not be loaded", m_driverName, m_filePath));
      return;
    }
    m_entries.Bind(*m_module);
    if (const int code = m_entries.MissingFamilyCode()) {
      m_errorCode.store(code);
      return;
    }
    if (IDrvHostTask* task = Task(); task && task->IsStandardDriver()) BindModemLibrary();
  });
  return m_module && m_errorCode.load() == 0;
}

void CDrvDLL::BindModemLibrary() { m_modemModule = LoadModemLibrary(m_modem, Task()->ConnectionSettings()); }

bool CDrvDLL::DrvOpen() {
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
        e.QDrvLoadCommunicationParameters(path.c_str(), &status);
      else
        e.QDrvLoadCommunicationParametersA(Utf16ToCp1252(path).c_str(), &status);
      m_result.store(status);
      if (status != 0) return;
    }
    if (e.QDrvGetDriverInfo) {
      char16_t first[256] = {};
      char16_t second[256] = {};
      if (e.QDrvGetDriverInfo(first, second, 255) == 0) return;
    }
    const QDrvWindow window = task ? task->DriverWindow() : 0;
    const DrvCommParameters parameters = task ? task->CommParameters() : DrvCommParameters{};
    char16_t info[kInfoChars + 1] = {};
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
    if (e.QDrvPortOpen) {
      DrvCommParameters copy = parameters;
      status = 0;
      if (opened(e.QDrvPortOpen(&copy, info, &status, window))) return;
    }
    if (e.QDrvOpen) {
      DrvCommParameters copy = parameters;
      status = 0;
      if (opened(e.QDrvOpen(window, &copy, info, &status))) return;
    }
    // A driver with only the multibyte open forms is opened through them.
    char infoA[kInfoChars + 1] = {};
    if (e.QDrvPortOpenA) {
      DrvCommParameters copy = parameters;
      status = 0;
      if (openedA(e.QDrvPortOpenA(&copy, infoA, &status, window), infoA)) return;
    }
    if (e.QDrvOpenA) {
      DrvCommParameters copy = parameters;
      status = 0;
      openedA(e.QDrvOpenA(window, &copy, infoA, &status), infoA);
    }
  });
  if (m_open.load()) m_errorCode.store(0);
  return m_open.load();
}

void CDrvDLL::SetDriverTaskInterface() {
  Guarded([&] { return GuardText(u"SetDriverTaskInterface"); }, [&] {
    if (!m_entries.QDrvSetDriverTaskInterface) return;
    IDrvHostTask* task = Task();
    m_entries.QDrvSetDriverTaskInterface(task ? task->TaskInterface() : nullptr);
  });
}

void CDrvDLL::SetAlarmEventInterface() {
  Guarded([&] { return GuardText(u"SetAlarmEventInterface"); }, [&] {
    if (m_entries.QDrvSetAlarmEventInterface) m_entries.QDrvSetAlarmEventInterface(this);
  });
}

void CDrvDLL::DrvClose() {
  Guarded([&] { return GuardText(u"DrvClose"); }, [&] {
    if (m_open.load() && m_entries.QDrvClose) m_entries.QDrvClose();
  });
  m_open.store(false);
}

// --- Temporary copies -----------------------------------------------------------------------

std::u16string MakeDriverTemporaryCopy(std::u16string_view source, std::u16string_view prefix) {
  // A folder of our own (0700, a fresh name) keeps another user from swapping the copy
  // between its creation and its loading, as a file in the shared temporary folder would allow.
  const char* base = std::getenv("TMPDIR");
  std::string folder = std::string(base && *base ? base : "/tmp") + "/" + Utf16ToUtf8(kTemporaryFolderPrefix) +
                       "XXXXXX";
  if (!mkdtemp(folder.data())) {
    CVTrace(FormatWide(u"Driver copy: cannot make a private temporary folder (%hs)", std::strerror(errno)));
    return {};
  }
  std::string fileName = Utf16ToUtf8(prefix);
  for (char& c : fileName)
    if (c == '/' || c == '\\') c = '_';
  const std::string target = folder + "/" + fileName + ".so";
  std::error_code error;
  const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700);
  const int in = out < 0 ? -1 : ::open(ResolvePathNoCase(source).c_str(), O_RDONLY | O_CLOEXEC);
  bool copied = out >= 0 && in >= 0;
  char buffer[65536];
  while (copied) {
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n == 0) break;
    copied = n > 0 && ::write(out, buffer, static_cast<std::size_t>(n)) == n;
  }
  const int savedErrno = errno;
  if (in >= 0) ::close(in);
  if (out >= 0 && ::close(out) != 0) copied = false;
  if (!copied) {
    CVTrace(FormatWide(u"Driver copy: cannot copy '%s' to '%hs' (%hs)", source, target, std::strerror(savedErrno)));
    std::filesystem::remove(target, error);
    std::filesystem::remove(folder, error);
    return {};
  }
  TemporaryFolders& live = LiveTemporaryFolders();
  {
    std::lock_guard guard(live.lock);
    live.folders.insert(folder);
  }
  return Utf8ToUtf16(target);
}

}  // namespace zorvik
