// CSchedulerTask: the scheduler of the background task group. Each worksheet "schedNNN.sch"
// holds rows of one action each: an event (a calendar time, a clock interval or a change of a
// trigger tag), a target tag, an expression whose value is written into the target and a
// disable expression. Calendar rows run once a day at their time on matching dates, clock
// rows at their interval, tag-change rows when the core library queues UM_SCH_TRIGGER for
// their trigger.
//
// Time: with a high-resolution counter (platform/win/clock.h) the clock rows count its
// milliseconds, else the local wall time as a FILETIME; a counter that fails once is given up
// for the wall time. A clock set back moves every clock row's next run back by the same span,
// and the wrap of the 32-bit millisecond count moves nothing: due and went-back tests use the
// signed 32-bit difference. A row that fell behind (the task was held up) runs once and
// restarts its interval from now.
//
// Threads: construction, StartTask (with InitSheet), Finish (with ExitSheet) run on the thread
// that starts and stops the tasks; the cycle, TaskProc and ExecuteRow on the task thread only.
// The core library queues the trigger messages from any thread; no lock is held.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/task_factories.h"
#include "platform/corelib/math_value.h"
#include "platform/expr/math_groups.h"
#include "util/file_time.h"

namespace zorvik {

inline constexpr std::uint32_t UM_SCH_TRIGGER = 1064;

// One calendar row (kind 0). A date part of 0 matches any year, month or day.
struct SchedCalendarEntry {
  std::int32_t year = 0;
  std::int32_t month = 0;
  std::int32_t day = 0;
  FileTime timeOfDay;     // on 1 January 1601
  std::int32_t executed = 0;  // ran today, or was passed over at start
};

// One clock row (kind 1).
struct SchedClockEntry {
  FileTime interval;             // a span
  FileTime nextDue;              // local date and time (wall-clock mode)
  std::uint32_t intervalMs = 0;
  std::uint32_t nextDueMs = 0;   // counter reading (counter mode)
};

class CSchedulerTask final : public CSchedulerTaskBase {
 public:
  static constexpr char16_t kTaskName[] = u"Sched";
  static constexpr char16_t kSheetPrefix[] = u"sched";
  static constexpr char16_t kSheetExtension[] = u".sch";
  static constexpr int kTriggerPriority = 999;
  static constexpr std::uint16_t kWriteQuality = 0xC0;

  enum Column { kKind, kTrigger, kTime, kDate, kTarget, kExpression, kDisable };
  enum Kind { kCalendar = 0, kClock = 1, kTagChange = 2 };

  CSchedulerTask();
  ~CSchedulerTask() override;

  // --- Task life ---
  // False without a worksheet (nothing is shown) or when one fails to read.
  bool StartTask(bool createThread) override;
  void TaskMain() override;
  std::intptr_t TaskProc(std::intptr_t window, std::uint32_t messageId, std::uint16_t wParam,
                         std::intptr_t lParam, std::uint32_t extra) override;
  void Finish() override;

  // --- Worksheets ---
  void InitSheet(int sheetIndex) override;
  void ExitSheet(int sheetIndex) override;

  // --- Running ---
  // Runs one row (both 0-based); a row outside the worksheets runs nothing.
  void ExecuteRow(int sheetIndex, int row);
  // Moves every clock row's next run back by the span or the milliseconds.
  void ShiftClockRows(FileTime span);
  void ShiftClockRowsMs(std::uint32_t ms);

  // "HH:MM:SS.t" as milliseconds, and as that time of day on 1 January 1601 in `time`. A part
  // beyond the text's end is 0; a part that is not a number counts its leading digits.
  static std::uint32_t ParseTime(std::u16string_view text, FileTime* time);
  // The trigger message of row `row` of worksheet `sheetIndex`.
  TaskMessage TriggerMessage(int sheetIndex, int row, const TagAddressKey& trigger) const;

  // What tests read.
  bool CounterMode() const { return m_bCounterMode; }
  const SchedCalendarEntry* CalendarEntry(int sheetIndex, int row) const;
  const SchedClockEntry* ClockEntry(int sheetIndex, int row) const;

 private:
  using CalendarMap = std::unordered_map<std::uint16_t, SchedCalendarEntry>;
  using ClockMap = std::unordered_map<std::uint16_t, SchedClockEntry>;

  // The local time now as a FILETIME and its date parts.
  struct LocalNow {
    FileTime now;
    FileTime timeOfDay;
    SystemTime fields;
  };
  static LocalNow ReadLocalNow();
  // The counter in ms; false (the task then keeps the wall time) when it cannot be read.
  bool ReadCounterMs(std::uint32_t& ms) const;
  void LeaveCounterMode(FileTime now);

  std::int32_t RowKind(int sheetIndex, int row) const;
  const TagAddressKey* RowTag(int sheetIndex, int row, int column) const;
  std::u16string RowText(int sheetIndex, int row, int column) const;
  // The compiled expression of a cell, traced with string 278 when it does not compile.
  MathCode Compile(int sheetIndex, int row, int column) const;
  SchedCalendarEntry MakeCalendarEntry(int sheetIndex, int row, const LocalNow& now, bool executeTimePast) const;
  SchedClockEntry MakeClockEntry(int sheetIndex, int row, const LocalNow& now);
  bool IsValidRow(int sheetIndex, int row) const;
  void RunCalendarRow(int sheetIndex, std::uint16_t row, SchedCalendarEntry& entry, const LocalNow& now);
  void RunClockRow(int sheetIndex, std::uint16_t row, SchedClockEntry& entry, const LocalNow& now,
                   std::uint32_t nowMs);
  bool WriteResult(int sheetIndex, int row, const MathValue& result);
  void AbandonStart();

  bool m_bCounterMode = false;
  std::int64_t m_countsPerMs = 1;
  FileTime m_lastTime;
  std::uint32_t m_lastMs = 0;
  int m_lastDay = 0;
  std::vector<std::vector<MathCode>> m_expressionCodes;
  std::vector<std::vector<MathCode>> m_disableCodes;
  std::vector<ClockMap> m_clockEntries;
  std::vector<CalendarMap> m_calendarEntries;
  // Per row: its last write failed, so the next failure is not logged again.
  std::vector<std::vector<bool>> m_writeFailing;
};

// Makes the scheduler task of this subsystem the one the task manager creates.
void InstallSchedulerTask();

}  // namespace zorvik
