/*
 * Drives a task's life: Start creates a suspended thread if asked, registers the task, reads its
 * timings and loads its worksheets; the resume lets RunThread call OnThreadStart, repeat TaskMain
 * with a pause of Period, and end with OnThreadEnd. StopThread ends the thread, and FinishTask
 * then drops the registration and the sheets. Thread and task share ownership of a ThreadControl,
 * so a thread that does not end in time can be given up and outlive its task.
 */
#include "core/task_base.h"

#include <algorithm>
#include <atomic>

#include "core/application_pools.h"
#include "core/exception_record.h"
#include "core/startup_close.h"
#include "platform/corelib/corelib.h"
#include "platform/win/clock.h"
#include "platform/win/wait.h"
#include "util/diagnostic_log.h"
#include "util/wide_text.h"

namespace zorvik {

namespace {
constexpr char16_t kViewerTaskName[] = u"Viewer";
}  // namespace

// --- Task window ------------------------------------------------------------------------

bool CTaskWnd::Create(std::u16string_view title) {
  static std::once_flag registered;
  std::call_once(registered, [] { WindowClass::Register(kClassName); });
  m_window = Window::Create(kClassName, title,
                            [this](Window&, std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam) {
                              return WindowProc(message, wParam, lParam);
                            });
  return m_window != nullptr;
}

void CTaskWnd::Destroy() {
  if (m_window == nullptr) return;
  m_window->Destroy();
  m_window.reset();
}

std::intptr_t CTaskWnd::WindowProc(std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam) {
  // Messages below WM_USER go no further. wParam is cut to 16 bits on the way: 0x12345 arrives as
  // 0x2345.
  if (message >= WM_USER && m_owner != nullptr)
    m_owner->TaskWindowProc(message, static_cast<std::uint16_t>(wParam), lParam);
  return 0;  // the default handling of a hidden window
}

// --- Construction -----------------------------------------------------------------------

KTTaskExt::KTTaskExt() = default;

// The derived part is gone by now, so a thread that runs its overrides has to be stopped before
// destruction.
KTTaskExt::~KTTaskExt() {
  if (m_thread != nullptr) StopThread(false);
  // Values of a task that was never finished go back to their pools.
  FreeSheets();
}

void KTTaskExt::SetSheetNaming(std::u16string_view prefix, std::u16string_view extension, int version) {
  const auto copyCut = [this](auto& target, std::u16string_view text, std::u16string_view what) {
    if (text.size() >= target.size())
      LogLine(LogLevel::Error, FormatWide(u"Task %s: worksheet %s \"%s\" is longer than %u characters; it is cut",
                                          m_name, what, text, target.size() - 1));
    // Zeros first, then at most size - 1 characters, so the text stays terminated and nothing of a
    // longer former one remains.
    target.fill(u'\0');
    text.copy(target.data(), target.size() - 1);
  };
  copyCut(m_sheetPrefix, prefix, u"prefix");
  copyCut(m_sheetExtension, extension, u"extension");
  m_expectedVersion = version;
}

namespace {
// Copies the letters into the definitions; returns how many were taken.
template <std::size_t N>
int SetLetters(std::array<SheetFieldDef, N>& definitions, std::u16string_view letters, std::u16string_view taskName,
               std::u16string_view what) {
  if (letters.size() > N)
    LogLine(LogLevel::Error, FormatWide(u"Task %s: more than %u %s declared; the rest are ignored", taskName, N, what));
  const std::size_t count = std::min(letters.size(), N);
  for (std::size_t i = 0; i < count; ++i) definitions[i].letter = letters[i];
  return static_cast<int>(count);
}
}  // namespace

void KTTaskExt::SetHeaderFields(std::u16string_view letters) {
  m_headerFieldCount = SetLetters(m_headerFields, letters, m_name, u"header fields");
}

void KTTaskExt::SetBodyColumns(std::u16string_view letters) {
  m_bodyColumnCount = SetLetters(m_bodyColumns, letters, m_name, u"body columns");
}

// --- Start, resume, stop, finish --------------------------------------------------------

bool KTTaskExt::CreateTaskThread() {
  m_control->name = m_name;
  // The thread holds its own reference to the control and finds the name there, so both remain
  // when the task is gone.
  m_thread = zorvik::Thread::CreateSuspended([task = this, control = m_control] { return RunThread(task, control); });
  m_threadResumed = false;
  return m_thread != nullptr;
}

bool KTTaskExt::RegisterTask(std::intptr_t window) {
  // With a thread of its own the task registers under that thread's id, even while it is still
  // suspended and its creator makes the call.
  const std::uint32_t threadId = m_thread != nullptr ? m_thread->Id() : CurrentThreadId();
  m_taskId = CVTaskInit(m_name, window, threadId);
  return m_taskId >= 0;
}

void KTTaskExt::ReadCycleSettings() {
  const std::u16string settings = APCorvane32INI();
  m_timeSlice = CVGetPrivateProfileInt(u"TimeSlice", m_name.c_str(), kDefaultTimeSliceMs, settings.c_str());
  m_period = CVGetPrivateProfileInt(u"Period", m_name.c_str(), kDefaultPeriodMs, settings.c_str());
}

bool KTTaskExt::Start(bool createThread, bool needsWindow) {
  if (createThread && !CreateTaskThread()) return false;
  // The window is made on the task's own thread in OnThreadStart, so a window without a thread is
  // refused.
  if (needsWindow && !createThread) return false;
  m_needsWindow = needsWindow;
  if (needsWindow) {
    m_taskId = -1;
  } else if (!RegisterTask(0)) {
    return false;
  }
  ReadCycleSettings();
  if (LoadSheets()) return true;
  // Stopped first: a task with a window registers on its thread, which the stop resumes.
  StopThread(true);
  // After a failed load the Viewer keeps its id until FinishTask; other tasks give it back here.
  if (!EqualsNoCase(m_name, kViewerTaskName)) EndRegistration();
  return false;
}

void KTTaskExt::EndRegistration() {
  // The exchange hands the id to one caller, so a second call, as from FinishTask after a failed
  // Start, ends nothing twice.
  const int taskId = m_taskId.exchange(-1);
  if (taskId >= 0) CVTaskEnd(taskId);
}

void KTTaskExt::ResumeThread() {
  if (m_thread == nullptr) return;
  m_thread->Resume();
  m_threadResumed = true;
}

// Returns without saying why: the start succeeded or failed, kStartWaitMs ran out or a close was
// requested. Callers that need to know must look at the state.
void KTTaskExt::ResumeAndWait() {
  if (m_thread == nullptr) return;
  ResumeThread();
  const std::uint32_t start = TickCount();
  for (;;) {
    // A close request does not wait for a slow start: the shut-down stops the task.
    if (TicksBetween(start, TickCount()) >= kStartWaitMs || CloseRequestedDuringStartup()) return;
    {
      std::lock_guard lock(ApplicationTaskLock());
      if (m_started.load() || m_startFailed.load()) return;
    }
    SleepFor(kStartPollMs);
    if (TickCount() < start) return;
  }
}

bool KTTaskExt::IsStopRequested() const { return m_control->stop.load(); }

void KTTaskExt::StopThread(bool resumeFirst) {
  if (m_thread == nullptr) return;
  CVTrace(FormatWide(u"Thread '%s' is finishing...", m_name));
  // Set before WakeCycle: woken first, the thread could find no stop, run another cycle and sleep
  // a whole Period again.
  m_control->stop = true;
  // A thread asleep between two cycles looks at the stop flag now, not a Period later; one
  // given up at once (no time-out) sleeps on and finds itself given up when it wakes.
  if (m_stopTimeoutMs != 0) WakeCycle();
  // A thread still suspended runs OnThreadStart, then meets the stop flag and leaves before its
  // first cycle.
  if (resumeFirst) ResumeThread();
  const std::uint32_t start = TickCount();
  // A thread that was never resumed cannot end: it is dropped without ever running.
  if (!m_threadResumed || m_thread->Join(m_stopTimeoutMs)) {
    CVTrace(FormatWide(u"Thread '%s' was finished successfully (%u ms)!", m_name, TicksBetween(start, TickCount())));
  } else {
    CVTraceDebug(u"Error to finish script thread, time out happened waiting for thread to exit");
    if (m_control->GiveUp())
      LogLine(LogLevel::Warning,
              FormatWide(u"Task '%s': its thread was given up while running %s", m_name, DescribeRunningCode()));
    m_thread->Abandon();
    m_threadGivenUp = true;
    CVTrace(FormatWide(u"Thread '%s' was finished abnormally (%u ms)!", m_name, TicksBetween(start, TickCount())));
  }
  m_thread.reset();
}

// Belongs after StopThread: a running cycle could still use the id and the sheets dropped here.
void KTTaskExt::FinishTask() {
  CVTrace(FormatWide(u"Task '%s' is finishing ...", m_name));
  EndRegistration();
  FreeSheets();
  CVTrace(FormatWide(u"Task '%s' was finished sucessfully!", m_name));
}

// --- The task thread --------------------------------------------------------------------

int KTTaskExt::Thread(KTTaskExt* task) {
  if (task == nullptr) return -1;
  return RunThread(task, task->m_control);
}

int KTTaskExt::RunThread(KTTaskExt* task, const std::shared_ptr<ThreadControl>& control) {
  ThreadControl& thread = *control;
  bool started = false;
  // CallTask and UseTask give false once the thread was given up. The task may be destroyed by
  // then, so these returns leave at once and touch nothing of it.
  if (!thread.CallTask([&] { started = task->OnThreadStart(); })) return -1;
  // Either flag ends the wait in ResumeAndWait. A failed start does not end the thread: it goes on
  // to its cycles unless a stop is asked.
  if (!thread.UseTask([&] { (started ? task->m_started : task->m_startFailed) = true; })) return -1;
  if (thread.stop.load()) return -1;
  do {
    if (!thread.CallTask([&] { GuardedCycle(*task, thread.name); })) return -1;
    int period = 0;
    if (!thread.UseTask([&] { period = task->m_period; })) return -1;
    // The period was copied out and the wake event belongs to the control, so the sleep needs
    // nothing of the task. A negative period counts as 0; cast directly, -1 would become
    // 4294967295.
    thread.cycleWake->Wait(static_cast<std::uint32_t>(std::max(period, 0)));
  } while (!thread.stop.load());
  if (!thread.CallTask([&] { task->OnThreadEnd(); })) return -1;
  CVFreeThreadData();
  CVTrace(FormatWide(u"KTTaskExt::Thread '%s' exited!", thread.name));
  return 0;
}

bool KTTaskExt::ThreadControl::GiveUp() {
  std::lock_guard guard(m_lock);
  m_abandoned = true;
  return m_inTaskCode;
}

void KTTaskExt::GuardedCycle(KTTaskExt& task, const std::u16string& name) {
  try {
    task.TaskMain();
  } catch (...) {
    // Reached by what an override of TaskMain throws outside the base's own try. What cannot be
    // recorded is thrown on.
    if (!RecordCaughtException(FormatWide(u"===>>> KTTaskExt::Exception in %s", name), kExceptionBufferSize))
      throw;
  }
}

bool KTTaskExt::OnThreadStart() {
  if (!m_needsWindow) return true;
  // Set before Create, because WindowProc drops messages while there is no owner.
  m_taskWindow.m_owner = this;
  if (!m_taskWindow.Create(u"Zorvik" + m_name + u"Wnd")) {
    CVTraceDebug(u"Warning: unable to create window!");
    return false;
  }
  // Start left the id at -1 for this case; now the handle exists and the task can register with
  // it.
  return RegisterTask(static_cast<std::intptr_t>(m_taskWindow.GetWindow()->Handle()));
}

void KTTaskExt::OnThreadEnd() { m_taskWindow.Destroy(); }

// --- The cycle --------------------------------------------------------------------------

void KTTaskExt::TaskMain() {
  try {
    // Only the messages waiting now: those that arrive during the cycle wait for the next.
    const int taskId = m_taskId.load();
    const int count = taskId >= 0 ? CVGetNumMessages(taskId) : 0;
    PumpWindowMessages(false);
    TaskMessage message;
    for (int i = 0; i < count && CVGetMessage(message, taskId) != 0; ++i) {
      // Both overloads get the message, the one without the detail first, so a task that overrides
      // both must not do the same work twice.
      TaskProc(0, message.messageId, message.wParam, message.lParam);
      TaskProc(0, message.messageId, message.wParam, message.lParam, message.detail);
    }
  } catch (...) {
    if (!RecordCaughtException(FormatWide(u"===>>> KTTask::Exception in %s", m_name), kExceptionBufferSize)) throw;
  }
}

std::intptr_t KTTaskExt::TaskProc(std::intptr_t window, std::uint32_t messageId, std::uint16_t wParam,
                                  std::intptr_t lParam, std::uint32_t /*extra*/) {
  return CVDefaultTaskProc(window, messageId, wParam, lParam);
}

std::intptr_t KTTaskExt::TaskProc(std::intptr_t window, std::uint32_t messageId, std::uint16_t wParam,
                                  std::intptr_t lParam) {
  return CVDefaultTaskProc(window, messageId, wParam, lParam);
}

bool KTTaskExt::TaskWindowProc(std::uint32_t /*message*/, std::uint16_t /*wParam*/, std::intptr_t /*lParam*/) {
  return true;
}

void KTTaskExt::PumpWindowMessages(bool anyWindow) {
  if (anyWindow) {
    PumpOneMessage();
    return;
  }
  const std::shared_ptr<Window>& window = m_taskWindow.GetWindow();
  if (window != nullptr && window->IsAlive()) PumpOneMessage(window.get());
}

void KTTaskExt::TraceDataLog(const char16_t* text, int level) {
  if (text == nullptr || CVTraceLogTaskIsEnable(m_name, level) != 1) return;
  // The buffer is kept between calls, so the former text has to go first.
  m_dataLogBuffer.Reset();
  m_dataLogBuffer.WriteString(text, true);
  CVTraceDataLogTask(m_taskId.load(), m_name, m_dataLogBuffer);
}

void KTTaskExt::InitSheet(int /*sheetIndex*/) {}

void KTTaskExt::ExitSheet(int /*sheetIndex*/) {}

}  // namespace zorvik
