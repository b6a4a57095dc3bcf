// CMathTask: the math task of the background task group. Each math worksheet
// "mathNNN.mat" is one group: a header expression (the group's condition) and rows of a
// target tag and an expression. At start the worksheets are compiled into the compiled math
// files "mathNNN.mac" (math_sheet.h) and loaded into the three group arrays that the
// expression engine runs (platform/expr/math_groups.h). Every cycle runs each group once; a
// group also runs on request (window message 0x55E to the main window or to the task's own
// window "ZorvikMathWnd").
//
// Threads: construction, StartTask, Finish and the destructor run on the UI thread; the cycle,
// the window and its handler on the task thread. ExecuteGroup runs on both: the group arrays
// are fixed between StartTask and Finish, and each group's running flag is tested and set in
// one atomic step, so with the recursion protection on a group never runs twice at once.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/task_factories.h"
#include "platform/expr/math_groups.h"
#include "platform/win/window.h"

namespace zorvik {

class CMathTask;

// The math task's hidden window; its one message runs a group on request.
class CMathWnd {
 public:
  static constexpr char16_t kWindowName[] = u"ZorvikMathWnd";
  static constexpr char16_t kClassName[] = u"ZorvikMathWndClass";

  // Makes the window on the calling thread for `task`, whose requests it runs; false when it
  // cannot be made.
  bool Create(CMathTaskBase& task);
  // On the owner thread only.
  void Destroy();
  const std::shared_ptr<Window>& GetWindow() const { return m_window; }

  // kNoMathTask without a math task in the application; kMathGroupRefused when the group has
  // no compiled file; else the task's ExecuteGroup (group, on demand).
  static std::intptr_t OnRunMathMacro(std::uintptr_t group, std::intptr_t unused);
  // The same for a given task (null: kNoMathTask).
  static std::intptr_t RunMathMacro(CMathTaskBase* task, std::uintptr_t group);

 private:
  std::shared_ptr<Window> m_window;
};

class CMathTask final : public CMathTaskBase {
 public:
  static constexpr char16_t kTaskName[] = u"Math";
  static constexpr char16_t kSheetPrefix[] = u"math";
  static constexpr char16_t kSheetExtension[] = u".mat";
  static constexpr char16_t kCompiledExtension[] = u".mac";
  static constexpr int kMaxGroups = 999;
  static constexpr int kMaxRowCode = 4096;

  CMathTask();
  ~CMathTask() override;

  // --- Task life ---
  bool StartTask(bool createThread) override;
  void TaskMain() override;
  bool OnThreadStart() override;
  void OnThreadEnd() override;
  void Finish() override;
  // 0 when the group was handed to the engine (also when an exception ended its run),
  // kMathGroupRefused when refused. `mode` is a MathExecMode.
  int ExecuteGroup(int group, int mode) override;

  // --- Worksheets and compiled files (math_sheet.cpp) ---
  // The group count and the worksheets; false when there is no group or a worksheet cannot
  // be read.
  bool LoadSheets() override;
  // Brings every compiled file up to date; false with the reason in `error`.
  bool CompileSheets(std::u16string& error);
  // Writes the compiled file of group `group` (from 1).
  bool CompileSheet(int group);
  // Sizes the group arrays to the group count and loads every group; false on the first
  // failure, with its text appended to `error`.
  bool LoadCompiledSheets(std::u16string& error);
  bool LoadCompiledSheet(int index, std::u16string& error);
  void FreeCompiledSheet(int index);

  // What tests and the engine's callers read.
  int GroupCount() const { return m_groupCount; }
  bool RecursionProtection() const { return m_bRecursionProtection; }
  const MathHeaderCodeArray& HeaderCode() const { return m_headerCode; }
  const MathRowMapArray& RowMaps() const { return m_rowMaps; }
  const MathSpecialRowArray& SpecialRows() const { return m_specialRows; }
  const CMathWnd* MathWindow() const { return m_pWnd.get(); }
  // The process-wide choice of [Options] DisableTimeSlice, made by the last start.
  static bool NoTimeSlice();

 private:
  // The full paths of a group's worksheet and compiled file.
  std::u16string SheetPath(int group);
  std::u16string CompiledPath(int group);
  // Compiles one expression of a sheet into the application's compile buffer and appends
  // its code; one that does not compile is logged with the file and the line of its row (-1:
  // the header's condition) and appended as the empty form.
  void AppendCompiled(std::u16string_view text, int index, int row, std::string& bytes);
  // Logs the rows of a loaded group whose target names no tag.
  void ReportUnknownTargets(int index, std::u16string_view file, bool haveSheet);
  // The failed-start end: registration ended, thread stopped.
  void AbandonStart();

  std::unique_ptr<CMathWnd> m_pWnd;
  bool m_bFirstCycle = true;
  bool m_bInCycle = false;
  int m_groupCount = 0;
  MathHeaderCodeArray m_headerCode;
  MathRowMapArray m_rowMaps;
  MathSpecialRowArray m_specialRows;
  bool m_bRecursionProtection = true;
  std::array<std::atomic<std::uint8_t>, kMaxGroups + 1> m_pRunning{};
};

// Makes the math task of this subsystem the one the task manager creates.
void InstallMathTask();

}  // namespace zorvik
