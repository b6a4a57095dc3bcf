// The base of every run-time task: its own worker thread and core-library message queue, an
// optional hidden task window, a cycle that hands the queued messages to the task's
// handlers and sleeps Period milliseconds (less when woken, see WakeCycle), a guard that survives exceptions, an orderly stop
// with a time-out, and the worksheet tables the task reads at start.
//
// Threads: Start, ResumeAndWait, StopThread, Finish and the destructor run on the UI thread;
// the cycle, the handlers, the window and OnThreadStart/OnThreadEnd on the task's thread.
//
// A thread that does not end within the stop time-out cannot be killed on Linux: it is
// abandoned. From then on the thread procedure never touches the task object again: each of
// its uses of the task and the give-up exclude each other (a lock in a block the thread
// shares with the task), so the task may be deleted as soon as StopThread returns. Only code
// of the task that is still running when the time-out passes (a cycle, OnThreadStart or
// OnThreadEnd that will not return) can touch the object; it must end on its own, and the
// give-up says so in the log.
//
// The task id is written by the task thread when the task has a window and read on the UI
// thread, also after a start wait that timed out: it is atomic.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sheet_cell.h"
#include "platform/win/event.h"
#include "platform/win/file_search.h"
#include "platform/win/thread.h"
#include "platform/win/window.h"
#include "util/byte_buffer.h"

namespace zorvik {

class KTTaskExt;
class SheetFileReader;
struct SheetFormat;

// The state of a "*" prefix directory search shared by the LoadSheet calls of one LoadSheets.
struct SheetSearchHandle {
  bool open = false;
  std::vector<FoundFile> entries;
  std::size_t next = 0;
};

// The hidden window of a task: every message from WM_USER up goes to the owner's
// TaskWindowProc, then every message to the default handling.
class CTaskWnd {
 public:
  static constexpr char16_t kClassName[] = u"ZorvikTaskWnd";

  // Registers the window class once per process and makes the window on the calling thread.
  bool Create(std::u16string_view title);
  // On the owner thread only.
  void Destroy();
  const std::shared_ptr<Window>& GetWindow() const { return m_window; }

  KTTaskExt* m_owner = nullptr;

 private:
  std::intptr_t WindowProc(std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam);

  std::shared_ptr<Window> m_window;
};

class KTTask {
 public:
  // The virtual operations in their slot order.
  virtual void TaskMain() = 0;
  virtual std::intptr_t TaskProc(std::intptr_t window, std::uint32_t messageId, std::uint16_t wParam,
                                 std::intptr_t lParam, std::uint32_t extra) = 0;
  virtual std::intptr_t TaskProc(std::intptr_t window, std::uint32_t messageId, std::uint16_t wParam,
                                 std::intptr_t lParam) = 0;
  virtual bool Start(bool createThread, bool needsWindow) = 0;
  virtual void Finish() = 0;
  virtual void ResumeAndWait() = 0;
  virtual void GetSheetFileName(std::u16string& path, std::u16string_view prefix,
                                std::u16string_view extension, int sheetNumber) = 0;
  virtual int GetSheetCount() = 0;
  virtual bool LoadSheet(int& sheetNumber, SheetSearchHandle& search) = 0;
  virtual bool LoadSheets() = 0;
  virtual void FreeSheets() = 0;
  virtual void FreeSheetHeader(int sheetIndex) = 0;
  virtual void FreeSheetBody(int sheetIndex) = 0;
  virtual bool ReadSheetLine(int sheetIndex, int row, int column, std::u16string& text) = 0;
  virtual void InitSheet(int sheetIndex) = 0;
  virtual void ExitSheet(int sheetIndex) = 0;
  virtual bool OnThreadStart() = 0;
  virtual void OnThreadEnd() = 0;
  virtual void StopThread(bool resumeFirst) = 0;
  virtual bool TaskWindowProc(std::uint32_t message, std::uint16_t wParam, std::intptr_t lParam) = 0;
  virtual void PumpWindowMessages(bool anyWindow) = 0;
  virtual void TraceDataLog(const char16_t* text, int level) = 0;
  // Virtual so that the task manager can delete any task through its base.
  virtual ~KTTask() = default;
};

class KTTaskExt : public KTTask {
 public:
  static constexpr int kMaxHeaderFields = 30;
  static constexpr int kMaxBodyColumns = 25;
  static constexpr std::size_t kPrefixSize = 10;     // characters with the terminator
  static constexpr std::size_t kExtensionSize = 6;   // characters with the terminator
  static constexpr int kInitialPeriodMs = 1000;
  static constexpr int kDefaultPeriodMs = 200;
  static constexpr int kDefaultTimeSliceMs = 100;
  static constexpr std::uint32_t kDefaultStopTimeoutMs = 60000;
  static constexpr std::uint32_t kStartWaitMs = 60000;
  static constexpr std::uint32_t kStartPollMs = 10;
  static constexpr int kExceptionBufferSize = 260;

  KTTaskExt();
  ~KTTaskExt() override;
  KTTaskExt(const KTTaskExt&) = delete;
  KTTaskExt& operator=(const KTTaskExt&) = delete;

  void TaskMain() override;
  std::intptr_t TaskProc(std::intptr_t window, std::uint32_t messageId, std::uint16_t wParam,
                         std::intptr_t lParam, std::uint32_t extra) override;
  std::intptr_t TaskProc(std::intptr_t window, std::uint32_t messageId, std::uint16_t wParam,
                         std::intptr_t lParam) override;
  bool Start(bool createThread, bool needsWindow) override;
  void ResumeAndWait() override;
  void GetSheetFileName(std::u16string& path, std::u16string_view prefix, std::u16string_view extension,
                        int sheetNumber) override;
  int GetSheetCount() override;
  bool LoadSheet(int& sheetNumber, SheetSearchHandle& search) override;
  bool LoadSheets() override;
  void FreeSheets() override;
  void FreeSheetHeader(int sheetIndex) override;
  void FreeSheetBody(int sheetIndex) override;
  // Mended: FALSE with an empty text when the cell cannot be read (no such row, no file, a
  // rejected file); TRUE with the cell's text otherwise.
  bool ReadSheetLine(int sheetIndex, int row, int column, std::u16string& text) override;
  void InitSheet(int sheetIndex) override;
  void ExitSheet(int sheetIndex) override;
  bool OnThreadStart() override;
  void OnThreadEnd() override;
  void StopThread(bool resumeFirst) override;
  bool TaskWindowProc(std::uint32_t message, std::uint16_t wParam, std::intptr_t lParam) override;
  void PumpWindowMessages(bool anyWindow) override;
  void TraceDataLog(const char16_t* text, int level) override;

  // The end of every Finish: ends the registration and frees the worksheets, with traces.
  void FinishTask();
  // Lets a started thread run without waiting for its start result (the main frame resumes
  // every task this way).
  void ResumeThread();

  // The procedure every task thread runs: -1 for no task or a stop requested before the
  // loop, 0 after a normal end.
  static int Thread(KTTaskExt* task);

  // Worksheet access (sheet index from 0). A reader passes the place of the text (see
  // SheetCellPlace); a header field's place is kept for LogHeaderMistake, so a task that reads
  // its files itself reports as the common reader does.
  void SetHeaderCell(int sheetIndex, int field, std::u16string_view text, const SheetCellPlace* place = nullptr);
  void SetBodyCell(int sheetIndex, int row, int column, std::u16string_view text,
                   const SheetCellPlace* place = nullptr);
  // A value the task already holds goes into the cell as it is; a column of another letter
  // keeps its cell, with a log line.
  void SetBodyTag(int sheetIndex, int row, int column, const TagAddressKey& key);
  void SetBodyNumber(int sheetIndex, int row, int column, double number);
  // Replaces the body of a sheet by `rows` rows of its first `columns` columns, every cell
  // made at once, in one block, as of an empty text (see CSheetCellBlock); the row count is
  // left to the caller. For a task that fills many rows from values it holds.
  void MakeSheetBody(int sheetIndex, int rows, int columns);
  void* MakeCellValue(int index, std::u16string_view text, bool body, const SheetCellPlace* place = nullptr);
  void FreeCellValue(int index, void* value, bool body);
  void* GetHeaderCell(int sheetIndex, int field) const;
  void* GetBodyCell(int sheetIndex, int row, int column) const;
  int GetSheetRowCount(int sheetIndex) const;
  int GetSheetCountLoaded() const { return m_sheetCount; }
  // What is found wrong with a body row or a header field (from 1) after reading, said with
  // the file and the line it came from (LogSheetMistake); one that no worksheet file gave is
  // named by its sheet and row or field number.
  void LogRowMistake(LogLevel level, int sheetIndex, int row, std::u16string_view what) const;
  void LogHeaderMistake(LogLevel level, int sheetIndex, int field, std::u16string_view what) const;

  int GetTaskId() const { return m_taskId.load(); }
  const std::u16string& GetTaskName() const { return m_name; }
  int GetPeriod() const { return m_period; }
  int GetTimeSlice() const { return m_timeSlice; }
  bool HasStarted() const { return m_started.load(); }
  bool HasStartFailed() const { return m_startFailed.load(); }
  bool IsStopRequested() const;
  // Whether StopThread had to give the thread up: the thread may still run the task's code,
  // so the task must outlive it.
  bool ThreadWasGivenUp() const { return m_threadGivenUp; }
  // Whether the stop left a thread behind: the task's own (ThreadWasGivenUp) or one of its
  // helpers that would not end.
  bool StopLeftAThreadBehind() const { return m_threadGivenUp || m_helperLeftBehind.load(); }
  const CTaskWnd& GetTaskWindow() const { return m_taskWindow; }
  // How long StopThread waits for the thread (60000 ms unless changed).
  void SetStopTimeout(std::uint32_t ms) { m_stopTimeoutMs = ms; }
  // Ends the thread's current sleep between two cycles (or the next one) at once: for a task
  // that has something to do before its Period is over. Any thread may call it.
  void WakeCycle() { m_control->cycleWake->Set(); }
  // What WakeCycle sets, for those that wake the task without knowing it (its message queue).
  const std::shared_ptr<Event>& CycleWake() const { return m_control->cycleWake; }

 protected:
  // For a task whose stop leaves a helper thread behind (on any thread).
  void NoteHelperLeftBehind() { m_helperLeftBehind = true; }
  // What the task's thread is doing for the log line of a stop that gives it up; called on
  // the stopping thread while the task's thread may still run.
  virtual std::u16string DescribeRunningCode() const { return u"the task's own code"; }
  // For the subclass constructor: the worksheet naming (prefix of at most 9 and extension of
  // at most 5 characters; longer ones are cut, with a log line) and the expected version.
  void SetSheetNaming(std::u16string_view prefix, std::u16string_view extension, int version);
  // One type letter per header field (at most 30) or body column (at most 25).
  void SetHeaderFields(std::u16string_view letters);
  void SetBodyColumns(std::u16string_view letters);
  std::u16string_view SheetPrefix() const { return m_sheetPrefix.data(); }
  std::u16string_view SheetExtension() const { return m_sheetExtension.data(); }

  // Steps of Start that a subclass's own start operation repeats.
  bool CreateTaskThread();
  // Registers with the core library for the task thread (the calling thread without one).
  bool RegisterTask(std::intptr_t window);
  void ReadCycleSettings();
  // Ends the registration with the core library, if any.
  void EndRegistration();
  // The first step of LoadSheets: the old sheets freed, the tables sized for the worksheets
  // found; how many (0, logged, for none).
  int PrepareSheetTables();
  // Sizes the worksheet tables for `sheetCount` sheets; the sheet count becomes that.
  void GrowSheetTables(int sheetCount);
  // Every header field empty, no rows.
  void EmptySheet(int sheetIndex);
  // The sheet index of the number a LoadSheet call was given, which is left one higher; the
  // tables grow to hold it. -1 (logged) for a number below 1.
  int BeginSheetLoad(int& sheetNumber);

  // Field order as the task object keeps them.
  bool m_checkColumnLetters = true;
  int m_sheetCount = 0;
  std::atomic<int> m_taskId{-1};
  std::u16string m_name;
  std::array<char16_t, kPrefixSize> m_sheetPrefix{};
  std::array<char16_t, kExtensionSize> m_sheetExtension{};
  int m_expectedVersion = 0;
  int m_headerFieldCount = 0;
  int m_bodyColumnCount = 0;
  std::array<SheetFieldDef, kMaxHeaderFields> m_headerFields{};
  std::array<SheetFieldDef, kMaxBodyColumns> m_bodyColumns{};
  // One header array per sheet; one array of column arrays per sheet.
  std::vector<CSheetCellArray> m_headerTables;
  std::vector<std::vector<std::unique_ptr<CSheetCellArray>>> m_bodyTables;
  // Per sheet: the block of a body made by MakeSheetBody, else null.
  std::vector<std::unique_ptr<CSheetCellBlock>> m_bodyBlocks;
  std::vector<std::uint16_t> m_rowCounts;
  // Per sheet read from a file: the file, the line of each header field given (0 for none)
  // and of the first row; the rows follow it line by line.
  struct SheetLines {
    std::u16string file;
    std::vector<int> header;
    int firstRow = 0;
  };
  std::vector<SheetLines> m_sheetLines;
  void NoteHeaderLine(int sheetIndex, int field, const SheetCellPlace& place);
  CTaskWnd m_taskWindow;
  bool m_needsWindow = false;
  CByteBuffer m_dataLogBuffer;
  int m_period = kInitialPeriodMs;
  int m_timeSlice = kDefaultTimeSliceMs;
  std::unique_ptr<zorvik::Thread> m_thread;
  std::atomic<bool> m_started{false};
  std::atomic<bool> m_startFailed{false};

 private:
  // Shared between the task and its thread; outlives the task while an abandoned thread runs.
  class ThreadControl {
   public:
    // The thread's use of the task: false, with nothing run, once the thread was given up.
    template <typename Use>
    bool UseTask(Use&& use) {
      std::lock_guard guard(m_lock);
      if (m_abandoned) return false;
      use();
      return true;
    }
    // A call into the task's own code, which may run long: it runs outside the lock, marked
    // so that a give-up meanwhile knows the task is still in use. False when the thread was
    // given up before or during the call.
    template <typename Call>
    bool CallTask(Call&& call) {
      if (!UseTask([this] { m_inTaskCode = true; })) return false;
      call();
      std::lock_guard guard(m_lock);
      m_inTaskCode = false;
      return !m_abandoned;
    }
    // After the stop time-out: the thread may not use the task any more. True when it is in
    // the task's own code at this moment.
    bool GiveUp();

    std::atomic<bool> stop{false};
    std::u16string name;  // for the guard's texts, which an abandoned thread may still write
    // The sleep between two cycles waits on it, for Period ms at most.
    const std::shared_ptr<Event> cycleWake = std::make_shared<Event>(Event::ResetKind::Auto, false);

   private:
    std::mutex m_lock;
    bool m_abandoned = false;
    bool m_inTaskCode = false;
  };

  static int RunThread(KTTaskExt* task, const std::shared_ptr<ThreadControl>& control);
  static void GuardedCycle(KTTaskExt& task, const std::u16string& name);

  bool IsSearchPrefix() const;
  // The type letter of a header field or body column; 0 (no value) out of range.
  char16_t LetterOf(int index, bool body) const;
  bool IsValidSheet(int sheetIndex) const;
  // The value slot of a body cell, the column and row made when missing; null (logged) for a
  // cell outside the sheet.
  void** BodySlot(int sheetIndex, int row, int column);
  std::filesystem::path NextSearchedFile(SheetSearchHandle& search);
  SheetFormat DeclaredSheetFormat() const;
  // Runs `read` on the opened file; nullopt when it cannot be opened, false (logged) when
  // the file is not of the declared form or cannot be read.
  std::optional<bool> ReadSheetSafely(const std::filesystem::path& file,
                                      const std::function<bool(SheetFileReader&)>& read) const;
  // Steps 3 to 7 of loading one sheet from its file.
  bool LoadSheetFile(int sheetIndex, const std::filesystem::path& file);
  void ReadSheetFile(int sheetIndex, SheetFileReader& reader);

  std::shared_ptr<ThreadControl> m_control = std::make_shared<ThreadControl>();
  bool m_threadResumed = false;
  bool m_threadGivenUp = false;
  std::atomic<bool> m_helperLeftBehind{false};
  std::uint32_t m_stopTimeoutMs = kDefaultStopTimeoutMs;
};

}  // namespace zorvik
