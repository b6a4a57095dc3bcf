// The scheduler task: its start, the setting up and tearing down of its worksheets, the cycle
// that runs calendar and clock rows, the trigger messages of tag-change rows and the run of
// one row.
#include "logic/scheduler_task.h"

#include <algorithm>
#include <cstring>

#include "core/resource_strings.h"
#include "core/zorvik_app.h"
#include "platform/corelib/corelib.h"
#include "platform/corelib/display_queries.h"
#include "platform/expr/expression_engine.h"
#include "platform/win/clock.h"
#include "util/diagnostic_log.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

// File times count 100 ns ticks: 10,000 to a millisecond and 864,000,000,000 to a day.
constexpr std::uint64_t kTicksPerMs = kFileTimeTicksPerSecond / 1000;
constexpr std::uint64_t kTicksPerDay = 24ULL * 3600 * kFileTimeTicksPerSecond;
// The characters of a time text that hold digits: hours, minutes, seconds, tenths.
constexpr std::size_t kTimeDigits[] = {0, 1, 3, 4, 6, 7, 9};

std::unique_ptr<CSchedulerTaskBase> MakeCSchedulerTask() { return std::make_unique<CSchedulerTask>(); }

// The decimal number of `count` characters from `at`, to its first non-digit.
std::uint32_t TimePart(std::u16string_view text, std::size_t at, std::size_t count) {
  std::uint32_t value = 0;
  // A part that lies behind the end of the text gives 0, so "08:30" has 0 seconds and 0 tenths.
  for (std::size_t i = at; i < std::min(text.size(), at + count); ++i) {
    if (text[i] < u'0' || text[i] > u'9') break;
    value = value * 10 + static_cast<std::uint32_t>(text[i] - u'0');
  }
  return value;
}

// Places behind the end of the text pass, so "08:30" is accepted. "8:30" is not: its second
// character is the colon, and read by fixed places it would mean 8 hours and 0 minutes.
bool HasDigitsWhereDue(std::u16string_view text) {
  return std::all_of(std::begin(kTimeDigits), std::end(kTimeDigits),
                     [&](std::size_t at) { return at >= text.size() || (text[at] >= u'0' && text[at] <= u'9'); });
}

// Whether a non-zero date part differs from today's.
bool DateMatches(const SchedCalendarEntry& entry, const SystemTime& today) {
  // Zero parts match any date: day 1 with month 0 and year 0 is the first of each month.
  return (entry.year == 0 || entry.year == today.wYear) && (entry.month == 0 || entry.month == today.wMonth) &&
         (entry.day == 0 || entry.day == today.wDay);
}

// The length word of a code; a 4-byte code is the empty expression's and counts as none.
bool HasCode(const MathCode& code) { return code != nullptr && CompiledLength(code.get()) != kEmptyCodeSize; }

}  // namespace

void InstallSchedulerTask() { SetSchedulerTaskFactory(&MakeCSchedulerTask); }

// --- Construction and start -------------------------------------------------------------

CSchedulerTask::CSchedulerTask() {
  m_name = kTaskName;
  SetSheetNaming(kSheetPrefix, kSheetExtension, 0);
  SetHeaderFields(u"S");
  SetBodyColumns(u"RTMDTee");
}

// This ends the thread alone. Armed triggers are taken back by ExitSheet, which Finish calls.
CSchedulerTask::~CSchedulerTask() {
  if (m_thread != nullptr) StopThread(false);
}

// For a start that fails after the registration but before InitSheet has armed a trigger, so there
// are no worksheets to tear down. Before the registration succeeds, StartTask stops the thread
// itself.
void CSchedulerTask::AbandonStart() {
  EndRegistration();
  StopThread(true);
}

// The registration comes before the worksheets because trigger messages and row runs carry the
// task's id. The choice of clock must also be settled before InitSheet, since MakeClockEntry
// stores a due time for the clock in use.
bool CSchedulerTask::StartTask(bool createThread) {
  if (createThread && !CreateTaskThread()) return false;
  if (!RegisterTask(static_cast<std::intptr_t>(CZorvikApp::MainWindowHandle()))) {
    StopThread(true);
    return false;
  }
  ReadCycleSettings();
  // A project without a scheduler runs no scheduler; there is nothing to report.
  if (GetSheetCount() <= 0 || !LoadSheets()) {
    AbandonStart();
    return false;
  }
  std::int64_t frequency = 0;
  std::int64_t count = 0;
  // At least 1000 counts a second keeps m_countsPerMs at 1 or more; ReadCounterMs divides by it.
  m_bCounterMode = QueryPerformanceFrequency(frequency) != 0 && frequency >= 1000;
  if (m_bCounterMode) {
    m_countsPerMs = frequency / 1000;
    // The first went-back test of the cycle compares with this reading, not with 0.
    m_bCounterMode = QueryPerformanceCounter(count) != 0;
    // The count is cut to 32 bits and wraps after about 49.7 days. Readings are therefore compared
    // by their signed difference, not by size.
    m_lastMs = static_cast<std::uint32_t>(count / m_countsPerMs);
  }
  const auto sheets = static_cast<std::size_t>(m_sheetCount);
  // These five vectors run in parallel, one element per worksheet. IsValidRow and the cycle take
  // their bounds from m_expressionCodes alone, so the others must be resized with it.
  m_expressionCodes.resize(sheets);
  m_disableCodes.resize(sheets);
  m_clockEntries.resize(sheets);
  m_calendarEntries.resize(sheets);
  m_writeFailing.resize(sheets);
  // Without this the first cycle would see a change of day and clear the executed marks that
  // InitSheet sets for times already past.
  m_lastDay = ReadLocalNow().fields.wDay;
  for (int sheet = 0; sheet < m_sheetCount; ++sheet) InitSheet(sheet);
  return true;
}

// --- Time -------------------------------------------------------------------------------

CSchedulerTask::LocalNow CSchedulerTask::ReadLocalNow() {
  LocalNow local;
  const FileTime utc = TimePointToFileTime(WallTime()).value_or(FileTime{});
  // If the conversion fails, the UTC time serves as local time.
  if (!FileTimeToLocalFileTime(utc, local.now)) local.now = utc;
  // File time starts at a midnight, so the remainder of a whole day is the time since midnight, in
  // the same unit as ParseTime's result: 08:30 is 306,000,000,000 ticks.
  local.timeOfDay = FileTime{local.now.ticks % kTicksPerDay};
  FileTimeToSystemTime(local.now, local.fields);
  return local;
}

// On failure `ms` keeps its old value. Callers ask in counter mode alone, where StartTask has set
// the divisor.
bool CSchedulerTask::ReadCounterMs(std::uint32_t& ms) const {
  std::int64_t count = 0;
  if (QueryPerformanceCounter(count) == 0) return false;
  ms = static_cast<std::uint32_t>(count / m_countsPerMs);
  return true;
}

// A switch for the rest of the run: the cycle does not go back to the counter. Due times are
// converted before m_lastTime and m_lastMs move on, as both describe the same last reading.
void CSchedulerTask::LeaveCounterMode(FileTime now) {
  m_bCounterMode = false;
  CVTrace(u"SCHED: the performance counter cannot be read; the clock rows follow the system clock");
  // Each row keeps the distance to its next run that it had at the last counter reading,
  // taken at the last cycle (or at the start, before any cycle).
  const FileTime base = m_lastTime.ticks != 0 ? m_lastTime : now;
  for (ClockMap& rows : m_clockEntries)
    for (auto& [row, entry] : rows) {
      // A row due at 5000 with a last reading of 4200 has 800 ms left and becomes due 8,000,000
      // ticks after the base. An overdue row has a negative rest, taken as 0, and is due at once.
      const std::int32_t left = static_cast<std::int32_t>(entry.nextDueMs - m_lastMs);
      entry.nextDue = FileTime{base.ticks + static_cast<std::uint64_t>(std::max(left, 0)) * kTicksPerMs};
    }
}

// Parts are taken by place; the separators are not looked at. "01:02:03.5" gives 3,723,500 ms.
// Even "99:99:99.9" gives 362,439,900, which fits 32 bits and stays below half their range, as the
// signed comparisons of due times require.
std::uint32_t CSchedulerTask::ParseTime(std::u16string_view text, FileTime* time) {
  const std::uint32_t hours = TimePart(text, 0, 2);
  const std::uint32_t minutes = TimePart(text, 3, 2);
  const std::uint32_t seconds = TimePart(text, 6, 2);
  const std::uint32_t tenths = TimePart(text, 9, 1);
  const std::uint32_t ms = ((hours * 60 + minutes) * 60 + seconds) * 1000 + tenths * 100;
  if (time != nullptr) *time = FileTime{ms * kTicksPerMs};
  return ms;
}

// --- Worksheets -------------------------------------------------------------------------

bool CSchedulerTask::IsValidRow(int sheetIndex, int row) const {
  // The bound is the number of compiled rows, not the worksheet's row count. ExitSheet clears the
  // codes, so from then on no row of that worksheet is valid and a late trigger finds nothing to
  // run.
  return sheetIndex >= 0 && static_cast<std::size_t>(sheetIndex) < m_expressionCodes.size() && row >= 0 &&
         static_cast<std::size_t>(row) < m_expressionCodes[static_cast<std::size_t>(sheetIndex)].size();
}

std::int32_t CSchedulerTask::RowKind(int sheetIndex, int row) const {
  const auto* kind = static_cast<const std::int32_t*>(GetBodyCell(sheetIndex, row, kKind));
  return kind != nullptr ? *kind : -1;
}

const TagAddressKey* CSchedulerTask::RowTag(int sheetIndex, int row, int column) const {
  return static_cast<const TagAddressKey*>(GetBodyCell(sheetIndex, row, column));
}

std::u16string CSchedulerTask::RowText(int sheetIndex, int row, int column) const {
  const auto* text = static_cast<const std::u16string*>(GetBodyCell(sheetIndex, row, column));
  return text != nullptr ? *text : std::u16string();
}

// ExitSheet builds this message again to disarm the trigger, so it must depend on nothing that
// changes between arming and disarming.
TaskMessage CSchedulerTask::TriggerMessage(int sheetIndex, int row, const TagAddressKey& trigger) const {
  TaskMessage message;
  // The worksheet goes into the low 16 bits and the row into the high 16: worksheet 2, row 5 is
  // 0x00050002. TaskProc takes them apart the same way.
  const std::intptr_t lParam = static_cast<std::intptr_t>((static_cast<std::uint32_t>(sheetIndex) & 0xFFFF) |
                                                          (static_cast<std::uint32_t>(row) << 16));
  CVMakeMessageEx(message, GetTaskId(), UM_SCH_TRIGGER, 0, lParam, kTriggerPriority,
                  static_cast<std::intptr_t>(CZorvikApp::MainWindowHandle()), trigger.field & 0xFFu);
  return message;
}

MathCode CSchedulerTask::Compile(int sheetIndex, int row, int column) const {
  static thread_local std::vector<std::uint8_t> ownBuffer;
  CZorvikApp* app = CZorvikApp::Current();
  // The application's buffer is shared by compilations; without an application each thread uses
  // its own. Either is overwritten by the next compilation, so the code is copied out below.
  std::vector<std::uint8_t>& buffer = app != nullptr ? app->m_compileBuffer : ownBuffer;
  if (buffer.size() < kCompileBufferSize) buffer.resize(kCompileBufferSize);
  const std::u16string text = RowText(sheetIndex, row, column);
  // A failed compilation leaves the empty expression's code, which runs nothing.
  std::u16string message;
  if (MTCompileUnlogged(text.c_str(), buffer.data(), static_cast<int>(kCompileBufferSize), message) != 0) {
    CVTrace(FormatWide(LoadResourceString(278), sheetIndex + 1, row + 1, text));
    LogRowMistake(LogLevel::Error, sheetIndex, row, SheetExpressionMistake(text, message, u"it runs nothing"));
  }
  // The length is read from the code itself, so each row keeps a block of just the size it needs
  // instead of a whole compile buffer.
  const int length = CompiledLength(buffer.data());
  MathCode code(new std::uint8_t[static_cast<std::size_t>(length)]);
  std::memcpy(code.get(), buffer.data(), static_cast<std::size_t>(length));
  return code;
}

SchedCalendarEntry CSchedulerTask::MakeCalendarEntry(int sheetIndex, int row, const LocalNow& now,
                                                     bool executeTimePast) const {
  SchedCalendarEntry entry;
  ParseTime(RowText(sheetIndex, row, kTime), &entry.timeOfDay);
  const std::u16string date = RowText(sheetIndex, row, kDate);
  int day = 0, month = 0, year = 0;
  // An empty date is a normal way to say every day and is not logged.
  if (CVGetDateInFormat(date, day, month, year) == 0 && !date.empty())
    LogRowMistake(LogLevel::Warning, sheetIndex, row,
                  FormatWide(u"the date '%s' is no date of the date order; the row runs on every day", date));
  entry.day = day;
  entry.month = month;
  entry.year = year;
  // Unless ExecuteTimePast is TRUE, an 08:00 row set up at 09:00 counts as already run and waits
  // until a change of day clears the mark. A time equal to now is not past and still runs.
  if (!executeTimePast && DateMatches(entry, now.fields) && entry.timeOfDay < now.timeOfDay) entry.executed = 1;
  return entry;
}

SchedClockEntry CSchedulerTask::MakeClockEntry(int sheetIndex, int row, const LocalNow& now) {
  SchedClockEntry entry;
  entry.intervalMs = ParseTime(RowText(sheetIndex, row, kTime), &entry.interval);
  std::uint32_t counterMs = 0;
  // A failed reading switches the whole task over, converting the rows already made. The mode is
  // then tested again, so this row gets its due time for the system clock.
  if (m_bCounterMode && !ReadCounterMs(counterMs)) LeaveCounterMode(now.now);
  if (m_bCounterMode) {
    // The first run comes one interval after the setting up, not at once. The sum may wrap; the
    // signed comparison in RunClockRow allows for that.
    entry.nextDueMs = entry.intervalMs + counterMs;
  } else {
    entry.nextDue = FileTime{now.now.ticks + entry.interval.ticks};
  }
  return entry;
}

// May be called for a worksheet set up before: its codes and entries are replaced. Triggers armed
// earlier are not taken back here; ExitSheet does that and has to come first when the rows change.
void CSchedulerTask::InitSheet(int sheetIndex) {
  if (sheetIndex < 0) return;
  const bool executeTimePast = EqualsNoCase(APGetStr(u"Calendar", u"ExecuteTimePast", u"FALSE"), u"TRUE");
  const LocalNow now = ReadLocalNow();
  const auto at = static_cast<std::size_t>(sheetIndex);
  // An index behind the last worksheet extends all five vectors together, leaving empty elements
  // for any worksheets between.
  if (m_expressionCodes.size() <= at) {
    m_expressionCodes.resize(at + 1);
    m_disableCodes.resize(at + 1);
    m_clockEntries.resize(at + 1);
    m_calendarEntries.resize(at + 1);
    m_writeFailing.resize(at + 1);
  }
  const int rows = GetSheetRowCount(sheetIndex);
  m_expressionCodes[at].clear();
  m_disableCodes[at].clear();
  m_expressionCodes[at].resize(static_cast<std::size_t>(rows));
  m_disableCodes[at].resize(static_cast<std::size_t>(rows));
  m_writeFailing[at].assign(static_cast<std::size_t>(rows), false);
  m_clockEntries[at].clear();
  m_calendarEntries[at].clear();
  for (int row = 0; row < rows; ++row) {
    const auto number = static_cast<std::uint16_t>(row);
    const std::u16string time = RowText(sheetIndex, row, kTime);
    const std::int32_t kind = RowKind(sheetIndex, row);
    switch (kind) {
      case kCalendar:
      case kClock:
        // The warning does not stop the row; it is scheduled with the time that could be read,
        // which the message states.
        if (!HasDigitsWhereDue(time))
          LogRowMistake(LogLevel::Warning, sheetIndex, row,
                        FormatWide(u"the time '%s' has other characters where digits belong; read as %u ms", time,
                                   ParseTime(time, nullptr)));
        if (kind == kCalendar)
          m_calendarEntries[at][number] = MakeCalendarEntry(sheetIndex, row, now, executeTimePast);
        else
          m_clockEntries[at][number] = MakeClockEntry(sheetIndex, row, now);
        break;
      case kTagChange: {
        const TagAddressKey* trigger = RowTag(sheetIndex, row, kTrigger);
        // Tag 0 means that the cell names no known tag, so there is nothing to arm.
        if (trigger != nullptr && trigger->tag != 0) {
          CVPrepareEvent(1, *trigger, TriggerMessage(sheetIndex, row, *trigger), 0);
        } else {
          // A name that names no tag was said by the worksheet's reader, with its line.
          std::u16string named;
          if (!ReadSheetLine(sheetIndex, row, kTrigger, named) || named.empty())
            LogRowMistake(LogLevel::Warning, sheetIndex, row, u"the row has no trigger; it never runs by a tag change");
        }
        break;
      }
      default:
        break;
    }
    // Codes are compiled for rows of any kind, as ExecuteRow serves timed and triggered rows
    // alike.
    m_expressionCodes[at][static_cast<std::size_t>(row)] = Compile(sheetIndex, row, kExpression);
    m_disableCodes[at][static_cast<std::size_t>(row)] = Compile(sheetIndex, row, kDisable);
  }
}

// Reads the rows' triggers from the worksheet, which must still be loaded with the same cells that
// InitSheet armed.
void CSchedulerTask::ExitSheet(int sheetIndex) {
  if (sheetIndex < 0 || static_cast<std::size_t>(sheetIndex) >= m_expressionCodes.size()) return;
  const auto at = static_cast<std::size_t>(sheetIndex);
  const int rows = GetSheetRowCount(sheetIndex);
  for (int row = 0; row < rows; ++row) {
    // Whatever the row's kind: nothing armed under its message may outlive the worksheet.
    const TagAddressKey* trigger = RowTag(sheetIndex, row, kTrigger);
    if (trigger != nullptr && trigger->tag != 0) CVPrepareEvent(0, *trigger, TriggerMessage(sheetIndex, row, *trigger), 0);
  }
  // The elements are emptied but stay in place, so the indexes of the other worksheets, which
  // armed messages carry, remain right.
  m_expressionCodes[at].clear();
  m_disableCodes[at].clear();
  m_clockEntries[at].clear();
  m_calendarEntries[at].clear();
  m_writeFailing[at].clear();
}

// Null for a row of another kind. The pointer leads into the stored entries, so it must not be
// kept past InitSheet or ExitSheet for that worksheet.
const SchedCalendarEntry* CSchedulerTask::CalendarEntry(int sheetIndex, int row) const {
  if (sheetIndex < 0 || static_cast<std::size_t>(sheetIndex) >= m_calendarEntries.size()) return nullptr;
  const CalendarMap& rows = m_calendarEntries[static_cast<std::size_t>(sheetIndex)];
  const auto found = rows.find(static_cast<std::uint16_t>(row));
  return found != rows.end() ? &found->second : nullptr;
}

const SchedClockEntry* CSchedulerTask::ClockEntry(int sheetIndex, int row) const {
  if (sheetIndex < 0 || static_cast<std::size_t>(sheetIndex) >= m_clockEntries.size()) return nullptr;
  const ClockMap& rows = m_clockEntries[static_cast<std::size_t>(sheetIndex)];
  const auto found = rows.find(static_cast<std::uint16_t>(row));
  return found != rows.end() ? &found->second : nullptr;
}

// --- The cycle --------------------------------------------------------------------------

void CSchedulerTask::TaskMain() {
  // The trigger messages run their rows before the timed rows.
  KTTaskExt::TaskMain();
  // One reading serves the whole cycle, so rows are judged against the same moment however long
  // the earlier ones take.
  const LocalNow now = ReadLocalNow();
  if (now.now < m_lastTime) ShiftClockRows(FileTime{m_lastTime.ticks - now.now.ticks});
  std::uint32_t nowMs = 0;
  if (m_bCounterMode && !ReadCounterMs(nowMs)) LeaveCounterMode(now.now);
  // Signed: the wrap of the 32-bit count is no step back.
  if (m_bCounterMode && static_cast<std::int32_t>(nowMs - m_lastMs) < 0) ShiftClockRowsMs(m_lastMs - nowMs);
  // When neither clock has moved since the last cycle, the timed rows are skipped. This also keeps
  // a clock row with interval 0 from running twice at one reading.
  if (now.now != m_lastTime || (m_bCounterMode && nowMs != m_lastMs)) {
    for (std::size_t sheet = 0; sheet < m_expressionCodes.size(); ++sheet) {
      const int sheetIndex = static_cast<int>(sheet);
      for (int row = 0; row < static_cast<int>(m_expressionCodes[sheet].size()); ++row) {
        const auto number = static_cast<std::uint16_t>(row);
        // InitSheet puts a row into one map at most, so the order of the two lookups does not
        // matter.
        if (auto calendar = m_calendarEntries[sheet].find(number); calendar != m_calendarEntries[sheet].end())
          RunCalendarRow(sheetIndex, number, calendar->second, now);
        else if (auto clock = m_clockEntries[sheet].find(number); clock != m_clockEntries[sheet].end())
          RunClockRow(sheetIndex, number, clock->second, now, nowMs);
      }
    }
    // The time read at the start of the cycle is kept, not the time now, so what the rows took
    // counts as passed in the next cycle.
    m_lastTime = now.now;
    if (m_bCounterMode) m_lastMs = nowMs;
  }
  if (now.fields.wDay != m_lastDay) {
    m_lastDay = now.fields.wDay;
    for (CalendarMap& rows : m_calendarEntries)
      for (auto& [row, entry] : rows) entry.executed = 0;
  }
}

void CSchedulerTask::RunCalendarRow(int sheetIndex, std::uint16_t row, SchedCalendarEntry& entry, const LocalNow& now) {
  // The time need not be hit exactly: a cycle that comes late still runs the row, as long as the
  // date matches.
  if (entry.executed != 0 || !DateMatches(entry, now.fields) || now.timeOfDay < entry.timeOfDay) return;
  ExecuteRow(sheetIndex, row);
  // The mark is set even if the disable expression held the row back, so lifting the disable later
  // does not make up for the run.
  entry.executed = 1;
}

void CSchedulerTask::RunClockRow(int sheetIndex, std::uint16_t row, SchedClockEntry& entry, const LocalNow& now,
                                 std::uint32_t nowMs) {
  if (m_bCounterMode) {
    if (static_cast<std::int32_t>(nowMs - entry.nextDueMs) < 0) return;
    // The next time is counted from the due time, not from now, so delays do not add up. With an
    // interval of 1000, a row due at 5000 and run at 5030 is next due at 6000. Run at 7200
    // instead, it would be behind again, so it is set to 8200.
    entry.nextDueMs += entry.intervalMs;
    // A row that fell behind runs once and restarts its interval from now.
    if (static_cast<std::int32_t>(nowMs - entry.nextDueMs) >= 0) entry.nextDueMs = nowMs + entry.intervalMs;
  } else {
    if (now.now < entry.nextDue) return;
    entry.nextDue.ticks += entry.interval.ticks;
    if (now.now >= entry.nextDue) entry.nextDue = FileTime{now.now.ticks + entry.interval.ticks};
  }
  ExecuteRow(sheetIndex, row);
}

// Keeps each row's distance when the system clock is set back: from 10:00 to 09:00, a row due at
// 10:05 becomes due at 09:05. The minimum stops at 0, where the unsigned subtraction would wrap to
// a far future time.
void CSchedulerTask::ShiftClockRows(FileTime span) {
  for (ClockMap& rows : m_clockEntries)
    for (auto& [row, entry] : rows) entry.nextDue.ticks -= std::min(span.ticks, entry.nextDue.ticks);
}

// Here the wrap is wanted, because due times are compared by signed difference. If the counter
// falls from 9000 to 8000, a row due at 9500 moves to 8500 and still has 500 ms to go.
void CSchedulerTask::ShiftClockRowsMs(std::uint32_t ms) {
  for (ClockMap& rows : m_clockEntries)
    for (auto& [row, entry] : rows) entry.nextDueMs -= ms;
}

std::intptr_t CSchedulerTask::TaskProc(std::intptr_t window, std::uint32_t messageId, std::uint16_t wParam,
                                       std::intptr_t lParam, std::uint32_t extra) {
  if (messageId != UM_SCH_TRIGGER) return CVDefaultTaskProc(window, messageId, wParam, lParam);
  const int sheetIndex = static_cast<int>(lParam & 0xFFFF);
  const int row = static_cast<int>((static_cast<std::uint32_t>(lParam) >> 16) & 0xFFFF);
  // A message can wait in the queue while its worksheet is torn down, so the row it names is
  // checked before use.
  if (!IsValidRow(sheetIndex, row)) {
    LogLine(LogLevel::Warning, FormatWide(u"SCHED: a trigger for group %d, line %d, which does not exist, is ignored",
                                          sheetIndex + 1, row + 1));
    return 0;
  }
  const TagAddressKey* trigger = RowTag(sheetIndex, row, kTrigger);
  // The low byte of the trigger's field travels with the message; a message for another field than
  // the row's present trigger runs nothing.
  if (trigger != nullptr && extra == (trigger->field & 0xFFu)) ExecuteRow(sheetIndex, row);
  return 0;
}

// --- One row ----------------------------------------------------------------------------

void CSchedulerTask::ExecuteRow(int sheetIndex, int row) {
  if (!IsValidRow(sheetIndex, row)) return;
  const auto sheet = static_cast<std::size_t>(sheetIndex);
  const auto at = static_cast<std::size_t>(row);
  MathValue result;
  const MathCode& disable = m_disableCodes[sheet][at];
  // The disable expression is evaluated at each run, before the row's own. A non-zero value ends
  // the run with nothing evaluated or written; an empty one does not disable.
  if (HasCode(disable)) {
    MTExecute(disable.get(), result, sheetIndex, row, GetTaskId());
    if (MTGetInteger(result) != 0) return;
  }
  const MathCode& expression = m_expressionCodes[sheet][at];
  if (!HasCode(expression)) return;
  // Cleared so that the disable expression's value cannot be left over and written to the target
  // if the expression gives none.
  result = MathValue{};
  MTExecute(expression.get(), result, sheetIndex, row, GetTaskId());
  const bool written = WriteResult(sheetIndex, row, result);
  // A proxy for the stored bit, so the assignment at the end changes the vector; a plain bool
  // would be a copy.
  std::vector<bool>::reference failing = m_writeFailing[sheet][at];
  // A target that names no tag was said by the worksheet's reader.
  const TagAddressKey* target = RowTag(sheetIndex, row, kTarget);
  // Logged at the first failure of a series: fail, fail, success, fail gives two entries, for the
  // first and the last.
  if (!written && !failing && target != nullptr && target->tag != 0) {
    std::u16string name;
    ReadSheetLine(sheetIndex, row, kTarget, name);
    LogRowMistake(LogLevel::Error, sheetIndex, row,
                  FormatWide(u"the value cannot be written into '%s' (logged again after a write that succeeds)", name));
  }
  // A run that gives no value counts as written, as WriteResult returns true for it, and so ends a
  // series of failures too.
  failing = !written;
}

// The type of the result, not that of the target tag, chooses the write function; booleans are
// written as integers. The time stamp is that of the write, not of the start of the cycle.
bool CSchedulerTask::WriteResult(int sheetIndex, int row, const MathValue& result) {
  const TagAddressKey* target = RowTag(sheetIndex, row, kTarget);
  const TagAddressKey key = target != nullptr ? *target : TagAddressKey{};
  FileTime now;
  CVGetCurrentFileTime(now);
  switch (result.type) {
    case static_cast<std::int32_t>(TagType::Boolean):
    case static_cast<std::int32_t>(TagType::Integer):
      return CVWriteIntEx(key, MTGetInteger(result), kWriteQuality, now, GetTaskId()) != 0;
    case static_cast<std::int32_t>(TagType::Real):
      return CVWriteDoubleEx(key, MTGetReal(result), kWriteQuality, now, GetTaskId()) != 0;
    case static_cast<std::int32_t>(TagType::String): {
      // The buffer size is also the limit given to MTGetString, so the two must stay the same
      // constant.
      char16_t text[kMathTextSize];
      MTGetString(text, result, kMathTextSize);
      return CVWriteStringEx(key, text, kWriteQuality, now, GetTaskId()) != 0;
    }
    default:
      return true;  // no value: the engine logged why; nothing is written
  }
}

// --- Finish -----------------------------------------------------------------------------

void CSchedulerTask::Finish() {
  // A negative id means that the task is not registered, so there is nothing to undo.
  if (GetTaskId() < 0) return;
  // The thread stops first, so that no cycle uses rows being cleared. Then the triggers are
  // disarmed, and after that the queue is emptied, so no new trigger message can follow.
  // FinishTask comes last because the steps before it use the task's id.
  StopThread(false);
  for (int sheet = 0; sheet < static_cast<int>(m_expressionCodes.size()); ++sheet) ExitSheet(sheet);
  CVCleanMessageQueue(GetTaskId());
  FinishTask();
}

}  // namespace zorvik
