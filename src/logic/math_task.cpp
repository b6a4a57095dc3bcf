// The math task's life: construction, its own start, the window on its thread, the cycle, the
// group runs and the finish.
#include "logic/math_task.h"

#include <mutex>

#include "core/exception_record.h"
#include "core/main_frame.h"
#include "core/resource_strings.h"
#include "core/zorvik_app.h"
#include "platform/corelib/corelib.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

constexpr int kExceptionBufferSize = 260;

std::atomic<bool> g_noTimeSlice{false};

std::unique_ptr<CMathTaskBase> MakeCMathTask() { return std::make_unique<CMathTask>(); }

}  // namespace

void InstallMathTask() { SetMathTaskFactory(&MakeCMathTask); }

// --- The window -------------------------------------------------------------------------

bool CMathWnd::Create(CMathTaskBase& task) {
  static std::once_flag registered;
  std::call_once(registered, [] { WindowClass::Register(kClassName); });
  // The window runs on its task's thread, which outlives it: it reaches its task directly, as
  // the application's slot may be emptied by a finish on another thread meanwhile.
  m_window = Window::Create(kClassName, kWindowName,
                            [&task](Window&, std::uint32_t message, std::uintptr_t wParam, std::intptr_t) {
                              return message == UM_MAIN_RUN_MATH_MACRO ? RunMathMacro(&task, wParam) : 0;
                            });
  return m_window != nullptr;
}

void CMathWnd::Destroy() {
  if (m_window == nullptr) return;
  m_window->Destroy();
  m_window.reset();
}

std::intptr_t CMathWnd::OnRunMathMacro(std::uintptr_t group, std::intptr_t /*unused*/) {
  CZorvikApp* app = CZorvikApp::Current();
  return RunMathMacro(app != nullptr ? app->m_mathTask.get() : nullptr, group);
}

std::intptr_t CMathWnd::RunMathMacro(CMathTaskBase* task, std::uintptr_t group) {
  if (task == nullptr) return kNoMathTask;
  const int number = static_cast<int>(group);
  if (!MathMacroFileExists(number)) return kMathGroupRefused;
  return task->ExecuteGroup(number, kMathOnDemand);
}

// --- Construction and start -------------------------------------------------------------

CMathTask::CMathTask() {
  m_name = kTaskName;
  SetSheetNaming(kSheetPrefix, kSheetExtension, 0);
  SetHeaderFields(u"SE");
  SetBodyColumns(u"TE");
  m_bRecursionProtection = APGetInt(u"Options", u"EnableMathRecursiveProtection", 1) != 0;
}

CMathTask::~CMathTask() {
  // The window went with its thread; only the object is left.
  m_pWnd.reset();
  if (m_thread != nullptr) StopThread(false);
}

bool CMathTask::NoTimeSlice() { return g_noTimeSlice.load(); }

void CMathTask::AbandonStart() {
  EndRegistration();
  StopThread(true);
}

bool CMathTask::StartTask(bool createThread) {
  if (createThread && !CreateTaskThread()) return false;
  if (!RegisterTask(static_cast<std::intptr_t>(CZorvikApp::MainWindowHandle()))) {
    StopThread(true);
    return false;
  }
  ReadCycleSettings();
  if (!LoadSheets()) {
    AbandonStart();
    return false;
  }
  g_noTimeSlice = EqualsNoCase(APGetStr(u"Options", u"DisableTimeSlice", u"FALSE"), u"TRUE");
  CVExeFireBlink();
  std::u16string error = LoadResourceString(178);
  const bool compiled = CompileSheets(error);
  if (compiled && LoadCompiledSheets(error)) return true;
  CZorvikApp::CEMessageBox(error + u"\nDelete the *.mac files and restart BGTASK.", kMbIconError);
  AbandonStart();
  return false;
}

// --- The task thread --------------------------------------------------------------------

bool CMathTask::OnThreadStart() {
  auto window = std::make_unique<CMathWnd>();
  if (window->Create(*this)) {
    m_pWnd = std::move(window);
    CVTrace(u"Math window created successful!");
  } else {
    CVTrace(u"Warning: unable to create window!");
  }
  return true;
}

void CMathTask::OnThreadEnd() {
  if (m_pWnd == nullptr) return;
  m_pWnd->Destroy();
  m_pWnd.reset();
}

void CMathTask::TaskMain() {
  if (m_bInCycle) return;
  m_bInCycle = true;
  // A request waiting for the window runs before the cycle's groups.
  if (m_pWnd != nullptr) PumpOneMessage(m_pWnd->GetWindow().get());
  const int mode = m_bFirstCycle || g_noTimeSlice.load() ? kMathWhole : kMathTimeSliced;
  for (int group = 1; group <= m_groupCount; ++group) ExecuteGroup(group, mode);
  CVTerminateChangedVar();
  m_bFirstCycle = false;
  m_bInCycle = false;
}

int CMathTask::ExecuteGroup(int group, int mode) {
  if (group < 1 || group > m_groupCount || group > kMaxGroups) return kMathGroupRefused;
  std::atomic<std::uint8_t>& running = m_pRunning[static_cast<std::size_t>(group)];
  // Tested and set in one step: two threads never both see the flag clear.
  if (running.exchange(1) != 0 && m_bRecursionProtection) return kMathGroupRefused;
  try {
    MTExecuteList(m_headerCode, m_rowMaps, m_specialRows, group - 1, mode, GetTaskId(), m_period, m_timeSlice);
  } catch (...) {
    if (!RecordCaughtException(FormatWide(u"Exception::Math::Group:%d", group), kExceptionBufferSize)) {
      running = 0;
      throw;
    }
  }
  running = 0;
  return 0;
}

// --- Finish -----------------------------------------------------------------------------

void CMathTask::Finish() {
  if (GetTaskId() < 0) return;
  StopThread(false);
  for (std::size_t index = 0; index < m_headerCode.size(); ++index) FreeCompiledSheet(static_cast<int>(index));
  FinishTask();
}

}  // namespace zorvik
