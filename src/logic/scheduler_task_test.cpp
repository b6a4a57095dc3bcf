// The scheduler on the test's thread with a manual clock: time texts, calendar, clock and
// tag-change rows, the run of one row, and bad worksheets.
#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "logic/scheduler_test_fixture.h"
#include "platform/corelib/display_queries.h"

namespace zorvik {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::system_clock;

// Parts are read from the left, so "5" is five hours and "01:02" is 3600000 + 120000 = 3720000 ms.
// The digit after the point counts tenths: "12:30:00.5" is 45000000 + 500. In "1a:0b:05" the
// letters end their parts, which leaves 1 h, 0 min and 5 s.
TEST(SchedulerParseTime, MillisecondsAndTheTimeOfDayOnTheFirstDayOf1601) {
  struct Case {
    std::u16string text;
    std::uint32_t ms;
  };
  const std::vector<Case> cases = {
      {u"12:30:00.5", 45000500}, {u"00:00:10", 10000}, {u"5", 5 * 3600000}, {u"", 0},
      {u"23:59:59.9", 86399900}, {u"01:02", 3720000},  {u"1a:0b:05", 1 * 3600000 + 5000},
  };
  for (const Case& c : cases) {
    FileTime time{123};
    EXPECT_EQ(CSchedulerTask::ParseTime(c.text, &time), c.ms) << Utf16ToUtf8(c.text);
    // SystemTime lists the weekday before the day, so the third value is the weekday and the
    // fourth the day of the month. The clock fields are worked out from the expected milliseconds,
    // which ties both results of ParseTime to one number.
    SystemTime fields;
    ASSERT_TRUE(FileTimeToSystemTime(time, fields));
    const SystemTime expected{1601, 1, 1, 1, static_cast<std::uint16_t>(c.ms / 3600000),
                              static_cast<std::uint16_t>(c.ms / 60000 % 60), static_cast<std::uint16_t>(c.ms / 1000 % 60),
                              static_cast<std::uint16_t>(c.ms % 1000)};
    // The weekday is overwritten, so the comparison covers the date and time parts and does not
    // depend on how the conversion fills it.
    fields.wDayOfWeek = 1;
    EXPECT_EQ(fields, expected) << Utf16ToUtf8(c.text);
  }
  // The time pointer may be null when the caller wants just the milliseconds.
  EXPECT_EQ(CSchedulerTask::ParseTime(u"00:00:10", nullptr), 10000u);
}

// --- Calendar rows ----------------------------------------------------------------------

struct CalendarCase {
  const char* name;
  std::string settings;  // project file lines
  std::string order;     // date order of the regional settings ("" keeps the default)
  std::string time, date;
  int startHour;
  // Cycles at (day offset from the start day, hour, minute, second, ms) and the count after.
  struct Cycle {
    // The count is the running total since the start, not the runs of this cycle. Cycles must be
    // listed in time order, because CycleAt refuses to move the clock backwards.
    int day, hour, minute, second, ms, count;
  };
  std::vector<Cycle> cycles;
  friend std::ostream& operator<<(std::ostream& out, const CalendarCase& c) { return out << c.name; }
};

class SchedulerCalendar : public SchedulerTaskTest, public ::testing::WithParamInterface<CalendarCase> {};

TEST_P(SchedulerCalendar, RunsOnceADayOnMatchingDates) {
  const CalendarCase& c = GetParam();
  // The project file is rewritten even for empty settings, so a case without a [Calendar] section
  // shows the default. This has to come before the start, where the calendar entries are built
  // from the setting.
  Project(c.settings);
  // The date order must be set before the start as well, because the worksheet's dates are read
  // there and not in the cycle. TearDown resets the regional settings for the next case.
  if (!c.order.empty()) {
    ASSERT_NE(CVSetOrderDateAndSeparator(Utf8ToUtf16(c.order), u".", 0), 0);
  }
  // The row adds one to Count at each run, so the tag's value is the number of runs.
  Sheet(1, {{"0", "", c.time, c.date, "Count", "Count + 1", ""}});
  StartedAt(c.startHour);
  for (const CalendarCase::Cycle& cycle : c.cycles) {
    CycleAt(LocalInstant(kYear, kMonth, kDay + cycle.day, cycle.hour, cycle.minute, cycle.second, cycle.ms));
    EXPECT_EQ(Int(u"Count"), cycle.count) << c.name << " day " << cycle.day << " " << cycle.hour << ":"
                                          << cycle.minute << ":" << cycle.second << "." << cycle.ms;
  }
}

// For a row at 08:00 and a start at 09:00: the row counts as executed for the start day, so 23:00
// still shows 0. The cycle at 00:00:01 sees the new day and frees the row, 07:59:59 is too early,
// 08:00:00 runs it, and 09:00 finds it already run.
const std::vector<CalendarCase::Cycle> kPassedOver = {{0, 9, 0, 0, 200, 0}, {0, 23, 0, 0, 0, 0}, {1, 0, 0, 1, 0, 0},
                                                      {1, 7, 59, 59, 0, 0},  {1, 8, 0, 0, 0, 1},  {1, 9, 0, 0, 0, 1}};
// With ExecuteTimePast on, the 08:00 row is not marked at the start, so the first cycle, 200 ms
// later, runs it. That run uses up the day: the next one comes at 08:00 on the following day.
const std::vector<CalendarCase::Cycle> kRunAtOnce = {{0, 9, 0, 0, 200, 1}, {0, 9, 0, 1, 0, 1}, {1, 0, 0, 1, 0, 1},
                                                     {1, 8, 0, 0, 0, 2}};
// The due test includes the exact second: nothing at 09:59:59, one run at 10:00:00, no second run
// a second later.
const std::vector<CalendarCase::Cycle> kAtTen = {{0, 9, 59, 59, 0, 0}, {0, 10, 0, 0, 0, 1}, {0, 10, 0, 1, 0, 1}};
// The last cycle falls on 16 December at 10:00, past the row's time, so a row whose date is 15
// December shows there that its date is still tested on the next day.
const std::vector<CalendarCase::Cycle> kNever = {{0, 9, 0, 1, 0, 0}, {0, 10, 0, 0, 0, 0}, {0, 23, 59, 59, 0, 0},
                                                 {1, 10, 0, 0, 0, 0}};

// The midnight case pins an order inside the cycle: the first cycle of a new day clears the
// executed marks and runs nothing, so a 00:00:00 row runs in the cycle 200 ms later. The TRUE,
// true and TrUe cases show that the setting ignores letter case, and the date "soon" acts as no
// date. Tests are named by index because the case names hold spaces and commas, which GoogleTest
// does not accept in test names.
INSTANTIATE_TEST_SUITE_P(
    Cases, SchedulerCalendar,
    ::testing::Values(
        CalendarCase{"passed at start", "", "", "08:00:00", "", 9, kPassedOver},
        CalendarCase{"passed, FALSE", "[Calendar]\r\nExecuteTimePast=FALSE\r\n", "", "08:00:00", "", 9, kPassedOver},
        CalendarCase{"passed, for today only", "", "", "08:00:00", "12/15/2026", 9, kNever},
        CalendarCase{"passed, for today only, TRUE", "[Calendar]\r\nExecuteTimePast=TRUE\r\n", "", "08:00:00",
                     "12/15/2026", 9, {{0, 9, 0, 0, 200, 1}, {0, 10, 0, 0, 0, 1}, {1, 10, 0, 0, 0, 1}}},
        CalendarCase{"passed, TRUE", "[Calendar]\r\nExecuteTimePast=TRUE\r\n", "", "08:00:00", "", 9, kRunAtOnce},
        CalendarCase{"passed, true", "[Calendar]\r\nExecuteTimePast=true\r\n", "", "08:00:00", "", 9, kRunAtOnce},
        CalendarCase{"passed, TrUe", "[Calendar]\r\nExecuteTimePast=TrUe\r\n", "", "08:00:00", "", 9, kRunAtOnce},
        CalendarCase{"ten, off", "", "", "10:00:00", "12/15/2026", 9, kAtTen},
        CalendarCase{"ten, on", "[Calendar]\r\nExecuteTimePast=TRUE\r\n", "", "10:00:00", "12/15/2026", 9, kAtTen},
        CalendarCase{"every day", "", "", "10:00:00", "", 9,
                     {{0, 10, 0, 0, 0, 1}, {1, 9, 0, 0, 0, 1}, {1, 10, 0, 0, 0, 2}, {2, 9, 0, 0, 0, 2}, {2, 10, 0, 0, 0, 3}}},
        CalendarCase{"last second of the day", "", "", "23:59:59", "", 9,
                     {{0, 23, 59, 58, 800, 0}, {0, 23, 59, 59, 0, 1}, {0, 23, 59, 59, 200, 1}, {1, 0, 0, 0, 0, 1},
                      {1, 0, 0, 0, 200, 1}, {1, 23, 59, 59, 0, 2}}},
        CalendarCase{"midnight, in the second cycle of the day", "", "", "00:00:00", "", 9,
                     {{0, 23, 59, 59, 800, 0}, {1, 0, 0, 0, 0, 0}, {1, 0, 0, 0, 200, 1}, {1, 0, 0, 0, 400, 1}}},
        CalendarCase{"another year", "", "", "10:00:00", "12/15/2025", 9, kNever},
        CalendarCase{"another month", "", "", "10:00:00", "11/15/2026", 9, kNever},
        CalendarCase{"another day", "", "", "10:00:00", "12/14/2026", 9, kNever},
        CalendarCase{"day first", "", "DMY", "10:00:00", "15.12.2026", 9, kAtTen},
        CalendarCase{"day first, another day", "", "DMY", "10:00:00", "14.12.2026", 9, kNever},
        CalendarCase{"no date: every day", "", "", "10:00:00", "soon", 9, kAtTen}),
    [](const ::testing::TestParamInfo<CalendarCase>& info) { return "Case" + std::to_string(info.index); });

// 31 can be no month, so no part of the date is kept, not even the usable year. Three zeros match
// any date, which means a mistyped date makes the row run daily; the warning is the sign of it.
TEST_F(SchedulerTaskTest, ADateThatIsNoDateIsLoggedAndActsAsAWildcard) {
  Sheet(1, {{"0", "", "10:00:00", "31/31/2026", "Count", "Count + 1", ""}});
  StartedAt(9);
  EXPECT_EQ(task_->CalendarEntry(0, 0)->day, 0);
  EXPECT_EQ(task_->CalendarEntry(0, 0)->month, 0);
  EXPECT_EQ(task_->CalendarEntry(0, 0)->year, 0);
  EXPECT_TRUE(LogHas("Warning: Task Sched: worksheet " + SheetFile(1) +
                     ", line 6: the date '31/31/2026' is no date of the date order"))
      << RunLog();
}

// --- Clock rows -------------------------------------------------------------------------

TEST_F(SchedulerTaskTest, ClockRowFirstRunsOneIntervalAfterTheStart) {
  Sheet(1, {{"1", "", "00:00:05", "", "Count", "Count + 1", ""}});
  StartedAt(9);
  ASSERT_TRUE(task_->CounterMode());
  // The counter starts at 1000, so the first run is due at 6000. Twenty-four cycles of 200 ms
  // reach 5800, and the next cycle lands exactly on 6000, which already counts as due. The second
  // run follows the same way at 11000.
  CycleFor(4800);
  EXPECT_EQ(Int(u"Count"), 0);
  CycleFor(200);
  EXPECT_EQ(Int(u"Count"), 1);
  CycleFor(4800);
  EXPECT_EQ(Int(u"Count"), 1);
  CycleFor(200);
  EXPECT_EQ(Int(u"Count"), 2);
}

TEST_F(SchedulerTaskTest, ClockRowHeldUpRunsOnceAndThenEverySecond) {
  Sheet(1, {{"1", "", "00:00:01", "", "Count", "Count + 1", ""}});
  StartedAt(9);
  for (int step = 1; step <= 15; ++step) {
    CycleFor(200);
    EXPECT_EQ(Int(u"Count"), step / 5) << step;
  }
  // Held up ten seconds: once, then every second from now.
  clock_->Advance(10000);
  // TaskMain is called directly because CycleFor would split the ten seconds into 200 ms steps.
  // The counter goes from 4000 to 14000 with the row due at 5000: it runs once and is next due at
  // 15000. Adding one interval to the old due time would give 6000 and a run in every cycle until
  // the row caught up.
  task_->TaskMain();
  EXPECT_EQ(Int(u"Count"), 4);
  for (int step = 1; step <= 10; ++step) {
    CycleFor(200);
    EXPECT_EQ(Int(u"Count"), 4 + step / 5) << step;
  }
}

struct ClockCase {
  const char* name;
  // The first counter reading; a value near 0xFFFFFFFF makes the 32-bit count wrap during the
  // test.
  std::uint32_t startTick;
  bool counter;
  // After this many cycles of 200 ms: the wall clock set back one hour, or the counter failing.
  int setBackAt, counterFailsAt;
  friend std::ostream& operator<<(std::ostream& out, const ClockCase& c) { return out << c.name; }
};

class SchedulerClock : public SchedulerTaskTest, public ::testing::WithParamInterface<ClockCase> {};

TEST_P(SchedulerClock, EveryRowKeepsItsDistanceToItsNextRun) {
  const ClockCase& c = GetParam();
  Sheet(1, {{"1", "", "00:00:01", "", "Count", "Count + 1", ""}, {"1", "", "00:00:02.5", "", "Other", "Other + 1", ""}});
  // The clock is built by hand instead of through StartedAt, because the counter has to be working
  // or failing before the task is made and started.
  clock_ = std::make_unique<ManualClock>(c.startTick, LocalInstant(kYear, kMonth, kDay, 9, 0, 0, 0));
  clock_->SetPerformanceCounterWorks(c.counter);
  installed_ = std::make_unique<ScopedClock>(*clock_);
  task_ = std::make_unique<CSchedulerTask>();
  ASSERT_TRUE(task_->StartTask(false));
  EXPECT_EQ(task_->CounterMode(), c.counter);
  // Sixty cycles make 12 seconds. The 2.5 s row is due between two cycles: it runs in cycle 13
  // (2600 ms) and again in cycle 25 (5000 ms), as 25 * 2 / 25 = 2. So a row that is less than an
  // interval late counts on from its due time; counting from the run would give 5100 ms and cycle
  // 26.
  for (int step = 1; step <= 60; ++step) {
    // Set back between two cycles: the cycle that sees it moves every row back by the hour.
    if (step == c.setBackAt) {
      clock_->SetWallTime(clock_->WallTime() - hours(1));
      // This extra cycle passes no time and must run nothing. On wall time, rows left unshifted
      // would wait an hour longer; on the counter, the step back must not change the counts at
      // all.
      task_->TaskMain();
    }
    // The failure comes in the middle of an interval, and the counts below go on unbroken, so the
    // change to wall time must carry over each row's remaining wait.
    if (step == c.counterFailsAt) clock_->SetPerformanceCounterWorks(false);
    CycleFor(200);
    EXPECT_EQ(Int(u"Count"), step / 5) << c.name << ", cycle " << step;
    EXPECT_EQ(Int(u"Other"), step * 2 / 25) << c.name << ", cycle " << step;
  }
  EXPECT_EQ(task_->CounterMode(), c.counter && c.counterFailsAt == 0);
}

// Starting 3100 below the top, the count wraps between cycle 15 (3000 ms) and cycle 16 (3200 ms),
// while runs due after the wrap are already stored as small numbers. A plain unsigned comparison
// would take those for long overdue. The last case combines both moves: the counter fails at step
// 23 and the wall clock goes back at step 31.
INSTANTIATE_TEST_SUITE_P(
    Cases, SchedulerClock,
    ::testing::Values(ClockCase{"counter", 1000, true, 0, 0},
                      ClockCase{"counter wraps", 0xFFFFFFFFu - 3100, true, 0, 0},
                      ClockCase{"counter wraps, clock set back", 0xFFFFFFFFu - 5050, true, 12, 0},
                      ClockCase{"wall clock", 1000, false, 0, 0},
                      ClockCase{"wall clock set back one hour", 1000, false, 18, 0},
                      ClockCase{"counter fails", 1000, true, 0, 23},
                      ClockCase{"counter fails, then the clock goes back", 1000, true, 31, 23}),
    [](const ::testing::TestParamInfo<ClockCase>& info) { return "Case" + std::to_string(info.index); });

TEST_F(SchedulerTaskTest, ShiftMovesEveryClockRowBack) {
  Sheet(1, {{"1", "", "00:00:01", "", "Count", "1", ""}, {"0", "", "00:00:01", "", "Count", "1", ""},
            {"1", "", "00:01", "", "Count", "1", ""}});
  StartedAt(9, 0, 0, 5000);
  const SchedClockEntry first = *task_->ClockEntry(0, 0);
  const SchedClockEntry third = *task_->ClockEntry(0, 2);
  // Started at counter 5000: one second later is 6000, and "00:01" is one minute, so the third row
  // is due at 65000.
  EXPECT_EQ(first.nextDueMs, 6000u);
  EXPECT_EQ(third.nextDueMs, 65000u);
  task_->ShiftClockRowsMs(7000);
  task_->ShiftClockRows(FileTime{10});
  // 6000 - 7000 goes below zero and wraps to 4294966296. That is wanted, because the signed
  // difference to the current count still comes out right.
  EXPECT_EQ(task_->ClockEntry(0, 0)->nextDueMs, static_cast<std::uint32_t>(6000 - 7000));
  EXPECT_EQ(task_->ClockEntry(0, 2)->nextDueMs, 58000u);
  // The expected value takes off no more than the ticks hold, so the wall time stops at 0 instead
  // of wrapping like the millisecond count.
  EXPECT_EQ(task_->ClockEntry(0, 2)->nextDue.ticks, third.nextDue.ticks - std::min<std::uint64_t>(10, third.nextDue.ticks));
  EXPECT_EQ(task_->ClockEntry(0, 1), nullptr);
}

// --- Tag-change rows --------------------------------------------------------------------

TEST_F(SchedulerTaskTest, TwoRowsOnOneTriggerEachGetTheirOwnMessage) {
  Sheet(1, {{"2", "Trigger", "", "", "A", "Trigger * 10", ""},
            {"2", "Trigger", "", "", "B", "Trigger * 100", ""},
            {"2", "", "", "", "Count", "Count + 1", ""},
            {"3", "Trigger", "00:00:01", "", "Off", "1", ""}});
  StartedAt(9);
  EXPECT_TRUE(LogHas("Warning: Task Sched: worksheet " + SheetFile(1) + ", line 8: the row has no trigger"))
      << RunLog();
  CVWriteInt(Key(u"Trigger"), 4, -1);
  // The write only queues the messages, one for each armed row. Both are handled by the single
  // TaskMain below.
  EXPECT_EQ(CVGetNumMessages(task_->GetTaskId()), 2);
  ASSERT_TRUE(CVFindMessage(task_->TriggerMessage(0, 1, Key(u"Trigger")), task_->GetTaskId()));
  task_->TaskMain();
  EXPECT_EQ(Int(u"A"), 40);
  EXPECT_EQ(Int(u"B"), 400);
  CycleFor(5000);
  EXPECT_EQ(Int(u"Count"), 0);
  EXPECT_EQ(Int(u"Off"), 0) << "a row of kind 3 never runs";
}

TEST_F(SchedulerTaskTest, TriggerWithAnotherFieldOrOutsideTheTablesRunsNothing) {
  Sheet(1, {{"2", "Trigger", "", "", "A", "A + 1", ""}});
  StartedAt(9);
  struct Case {
    std::intptr_t lParam;
    std::uint32_t field;
    int runs;
  };
  const std::vector<Case> cases = {
      {0, 0, 1}, {0, 24, 0}, {0, 1, 0}, {1, 0, 0} /* sheet 2 */, {1 << 16, 0, 0} /* row 2 */, {0xFFFF, 0, 0}};
  int runs = 0;
  for (const Case& c : cases) {
    TaskMessage message;
    CVMakeMessageEx(message, task_->GetTaskId(), UM_SCH_TRIGGER, 0, c.lParam, CSchedulerTask::kTriggerPriority, 0,
                    c.field);
    ASSERT_NE(CVGenerateMessage(message, -1), 0);
    task_->TaskMain();
    runs += c.runs;
    EXPECT_EQ(Int(u"A"), runs) << c.lParam << " " << c.field;
  }
  EXPECT_TRUE(LogHas("SCHED: a trigger for group 2, line 1, which does not exist, is ignored")) << RunLog();
  EXPECT_TRUE(LogHas("SCHED: a trigger for group 1, line 2, which does not exist, is ignored")) << RunLog();
}

TEST_F(SchedulerTaskTest, TriggerOnAFieldRunsOnChangesOfThatField) {
  Sheet(1, {{"2", "Trigger->24", "", "", "A", "A + 1", ""}});
  StartedAt(9);
  // The row is armed on field 24, so a new value leaves A at 0, while the quality change below
  // runs the row.
  CVWriteInt(Key(u"Trigger"), 5, -1);
  task_->TaskMain();
  EXPECT_EQ(Int(u"A"), 0);
  CVSetQuality(Key(u"Trigger"), 0x1C, -1);
  task_->TaskMain();
  EXPECT_EQ(Int(u"A"), 1);
}

TEST_F(SchedulerTaskTest, ExitSheetDisarmsEveryRowAndFinishEmptiesTheQueue) {
  // The calendar row also names the trigger but is not armed by it, so the first write queues two
  // messages, one from each worksheet.
  Sheet(1, {{"2", "Trigger", "", "", "A", "1", ""}, {"0", "Trigger", "10:00:00", "", "B", "1", ""}});
  Sheet(2, {{"2", "Trigger", "", "", "B", "2", ""}});
  StartedAt(9);
  const int taskId = task_->GetTaskId();
  CVWriteInt(Key(u"Trigger"), 1, -1);
  EXPECT_EQ(CVGetNumMessages(taskId), 2);
  // No cycle runs in this test, so the queue only grows. ExitSheet stops new messages but leaves
  // the queued ones: the count goes from 2 to 3 and then stays there.
  task_->ExitSheet(0);
  task_->ExitSheet(7);  // beyond the tables: nothing
  CVWriteInt(Key(u"Trigger"), 2, -1);
  EXPECT_EQ(CVGetNumMessages(taskId), 3) << "only the second worksheet's row is still armed";
  task_->ExitSheet(1);
  CVWriteInt(Key(u"Trigger"), 3, -1);
  EXPECT_EQ(CVGetNumMessages(taskId), 3);

  // A task that registers on the id again receives nothing of the scheduler.
  task_->Finish();
  // The pointer is cleared because TearDown calls Finish on a task that is still there.
  task_.reset();
  const int next = CVTaskInit(u"Next", 0, 0);
  CVWriteInt(Key(u"Trigger"), 4, -1);
  EXPECT_EQ(CVGetNumMessages(next), 0);
  CVTaskEnd(next);
}

// --- One row ----------------------------------------------------------------------------

TEST_F(SchedulerTaskTest, ExecuteRowWritesByTypeWithGoodQualityTheTimeAndTheWriter) {
  // Kind 4 is none of the three kinds, so nothing but ExecuteRow runs these rows. With Count 2 and
  // Off 1, the first row is disabled and the second has no expression. The last is enabled because
  // Off - 1 is 0, and a blank disable expression counts as none.
  Sheet(1, {{"4", "", "", "", "Count", "Count + 1", "Off"},
            {"4", "", "", "", "Count", "", ""},
            {"4", "", "", "", "Other", "Count > 1", ""},
            {"4", "", "", "", "Other", "Count * 7", ""},
            {"4", "", "", "", "Level", "Count / 4", ""},
            {"4", "", "", "", "Label", "\"n\" + Count", " "},
            {"4", "", "", "", "Count", "Count + 1", "Off - 1"}});
  StartedAt(9);
  CVWriteInt(Key(u"Count"), 2, -1);
  CVWriteInt(Key(u"Off"), 1, -1);
  const int watcher = CVTaskInit(u"Watcher", 0, 0);
  ASSERT_GE(watcher, 0);
  // The watcher is armed after the two writes above, so its queue starts empty. Each later message
  // then stands for a write by ExecuteRow, and an empty queue proves that nothing was written.
  for (const char16_t* name : {u"Count", u"Other", u"Level", u"Label"}) {
    TaskMessage armed;
    CVMakeMessage(armed, watcher, 1500, 0, 0, 0, 0);
    ASSERT_NE(CVPrepareEvent(1, Key(name), armed, 0), 0);
  }
  // The clock moves away from the start time and then stands still, so each stamp must equal this
  // one reading exactly.
  clock_->Advance(1234);
  FileTime now;
  CVGetCurrentFileTime(now);

  struct Case {
    int row;
    const char16_t* target;
    std::u16string value;  // what the target reads as text afterwards; empty: nothing written
  };
  const std::vector<Case> cases = {{0, u"Count", u""},   {1, u"Count", u""},   {2, u"Other", u"1"},
                                   {3, u"Other", u"14"}, {4, u"Level", u"0.5"}, {5, u"Label", u"n2"},
                                   {6, u"Count", u"3"}};
  for (const Case& c : cases) {
    task_->ExecuteRow(0, c.row);
    TaskMessage change;
    if (c.value.empty()) {
      EXPECT_EQ(CVGetMessage(change, watcher), 0) << "row " << c.row;
      continue;
    }
    ASSERT_NE(CVGetMessage(change, watcher), 0) << "row " << c.row;
    EXPECT_EQ(change.sourceTask, task_->GetTaskId());
    char16_t text[64] = {};
    CVReadString(Key(c.target), text, 64);
    EXPECT_EQ(std::u16string(text), c.value) << "row " << c.row;
    std::uint16_t quality = 0;
    FileTime stamp;
    char16_t ignored[64];
    CVReadStringExt(Key(c.target), ignored, 64, quality, stamp);
    EXPECT_EQ(quality, 0xC0);
    EXPECT_EQ(stamp, now);
  }
  task_->ExecuteRow(0, 99);
  task_->ExecuteRow(-1, 0);
  CVTaskEnd(watcher);
}

TEST_F(SchedulerTaskTest, InvalidExpressionIsTracedAndWritesNothing) {
  Sheet(1, {{"1", "", "00:00:01", "", "Count", "Count + 1", ""},
            {"1", "", "00:00:01", "", "Other", "Count +", ""},
            {"1", "", "00:00:01", "", "Level", "2.5", "Nope = 1"}});
  StartedAt(9);
  EXPECT_TRUE(LogHas("SCHED: Invalid expression, group: 1, line: 2, expression: Count +")) << RunLog();
  EXPECT_TRUE(LogHas("SCHED: Invalid expression, group: 1, line: 3, expression: Nope = 1")) << RunLog();
  EXPECT_TRUE(LogHas("Error: Task Sched: worksheet " + SheetFile(1) +
                     ", line 7: the expression \"Count +\" does not compile: "))
      << RunLog();
  EXPECT_TRUE(LogHas("Error: Task Sched: worksheet " + SheetFile(1) +
                     ", line 8: the expression \"Nope = 1\" does not compile: unknown tag 'Nope' at position 1; it "
                     "runs nothing"))
      << RunLog();
  EXPECT_FALSE(LogHas("DBGetVar")) << "said once";
  CycleFor(3000);
  // A row that does not compile must not hold up its neighbours. The third row also runs, because
  // a disable expression that does not compile disables nothing.
  EXPECT_EQ(Int(u"Count"), 3);
  EXPECT_EQ(Int(u"Other"), 0) << "the row before's code is not kept";
  double level = 0;
  CVReadDouble(Key(u"Level"), level);
  EXPECT_EQ(level, 2.5) << "an empty disable expression counts as none";
}

TEST_F(SchedulerTaskTest, WriteIntoNoTagIsLoggedOnceAndTheTaskGoesOn) {
  Sheet(1, {{"1", "", "00:00:01", "", "Missing", "1", ""}, {"1", "", "00:00:01", "", "Count", "Count + 1", ""}});
  StartedAt(9);
  CycleFor(3000);
  EXPECT_EQ(Int(u"Count"), 3);
  // Said once, by the worksheet's reader, not again by each write.
  const std::string log = RunLog();
  const std::string line = "Error: Task Sched: worksheet " + SheetFile(1) + ", line 6: 'Missing': no such tag";
  EXPECT_NE(log.find(line), std::string::npos) << log;
  // The first and last places where the line is found are the same, so it occurs exactly once;
  // LogHas could not tell one from several.
  EXPECT_EQ(log.find(line), log.rfind(line)) << "once";
  EXPECT_EQ(log.find("cannot be written"), std::string::npos) << log;
}

TEST_F(SchedulerTaskTest, TimeWithLettersIsLogged) {
  Sheet(1, {{"1", "", "0x:00:05", "", "Count", "1", ""}});
  StartedAt(9);
  // The hours part "0x" counts as 0 and the row keeps working with the remaining 5 seconds, so the
  // warning is the only sign of the typing error.
  EXPECT_EQ(task_->ClockEntry(0, 0)->intervalMs, 5000u);
  EXPECT_TRUE(LogHas("Warning: Task Sched: worksheet " + SheetFile(1) +
                     ", line 6: the time '0x:00:05' has other characters where digits belong; read as 5000 ms"))
      << RunLog();
}

// --- Start --------------------------------------------------------------------------------

TEST_F(SchedulerTaskTest, WithoutAWorksheetTheTaskDoesNotStartAndSaysNothing) {
  // The task is started by hand because StartedAt expects the start to succeed.
  ManualClock clock(0, LocalInstant(kYear, kMonth, kDay, 9, 0, 0, 0));
  ScopedClock installed(clock);
  CSchedulerTask task;
  EXPECT_FALSE(task.StartTask(false));
  EXPECT_LT(task.GetTaskId(), 0);
  EXPECT_EQ(RunLog().find("no worksheet"), std::string::npos) << RunLog();
}

TEST_F(SchedulerTaskTest, AWorksheetThatFailsToReadStopsTheStart) {
  // The single row has two cells where SchedSheet writes seven. One unreadable worksheet refuses
  // the whole start, and the task is left without an id.
  WriteFileText(configFolder() / "sched001.sch", "Schedule\r\nmath\r\n7\r\n1\r\nS\r\n\fR1\tX\r\n");
  ManualClock clock(0, LocalInstant(kYear, kMonth, kDay, 9, 0, 0, 0));
  ScopedClock installed(clock);
  CSchedulerTask task;
  EXPECT_FALSE(task.StartTask(false));
  EXPECT_LT(task.GetTaskId(), 0);
}

TEST_F(SchedulerTaskTest, TheInstalledClassIsTheOneTheTaskManagerMakes) {
  InstallSchedulerTask();
  EXPECT_NE(dynamic_cast<CSchedulerTask*>(MakeSchedulerTask().get()), nullptr);
  // The factory outlives the test, so it is taken out again; without one, MakeSchedulerTask
  // returns null.
  SetSchedulerTaskFactory(nullptr);
  EXPECT_EQ(MakeSchedulerTask(), nullptr);
}

}  // namespace
}  // namespace zorvik
