// The run-time log: trace lines, the per-task data log, general events and exception dumps.
//
// Contract:
// - Every line starts with the local time "YYYY-MM-DD hh:mm:ss.mmm". Lines go to the day's
//   file "Log/Zorvik_YYYYMMDD.log" of the project (UTF-8; a new file when the local date
//   changes), and also to standard error when asked (SetLogToStandardError, or [LogDebug]
//   StdErr=1 in the core settings). Without an open project, or when the file cannot be
//   written, they go to standard error, so that nothing is lost.
// - Each line is written whole with one write and reaches the file before the call returns;
//   lines of different threads never interleave. Line breaks and other control characters in
//   a text become blanks, so one call is one line.
// - While a project is open the diagnostic log (util/diagnostic_log.h) writes here too.
// - Switches, read from the core settings when the project opens and again whenever this
//   process writes the core settings:
//     [LogDebug] Category<N>=1  turns on trace category N (0..63) for CVGetLogDebug;
//     [LogDebug] StdErr=1       copies every line to standard error;
//     [DataLog]  <task name>=N  turns on the data log of that task for levels 0..N (0: off).
// - Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace zorvik {

class CByteBuffer;

// Nonzero when trace category `category` is on. Cheap: callers guard every trace with it.
int CVGetLogDebug(int category);

void CVTrace(std::u16string_view text);

// Traces with a detail level: 0 always, 1 normal, 2 and 3 verbose. [LogDebug] Category<N>
// gives the deepest level of category N that is traced (1 for "on"; 0 or absent: level 0
// only). Nonzero when a trace of `level` in `category` is written.
int CVGetLogDebugExt(int category, int level);
// Writes `text` when CVGetLogDebugExt(category, level) allows it, marked by its severity:
// 0 "Error: ", 1 "Warning: ", any other none.
void CVTraceExt(int category, int level, int severity, std::u16string_view text);
// A line marked "Debug:".
void CVTraceDebug(std::u16string_view text);
// As CVTraceDebug; with `withBuffer` nonzero the buffer (the text CVGenerateDumpFile filled
// in) follows the text after " => ".
void CVTraceDebugEx(std::u16string_view text, std::u16string_view buffer, int withBuffer);

// The --log-stderr switch of the process; it adds to the core setting.
void SetLogToStandardError(bool on);

// The task data log, in the day's file "Log/DataLog_YYYYMMDD.log". 1 when the data log of
// the task is on for `level`, else 0.
int CVTraceLogTaskIsEnable(std::u16string_view taskName, int level = 0);
// The writers write only while the data log of the task is on: of the task registered under
// `taskId`, by the name it registered with (`taskName` when the id names no task), so callers
// need not ask first; `taskName` labels the line (a task may label it with its client).
// One line with the name and id and the bytes in hexadecimal.
void CVTraceDataLogTask(int taskId, std::u16string_view taskName,
                        std::span<const std::uint8_t> data);
void CVTraceDataLogTask(int taskId, std::u16string_view taskName, const CByteBuffer& buffer);
// One line with the task's name and id and the text.
void CVTraceDataLogTask(int taskId, std::u16string_view taskName, std::u16string_view text);

// A test's event engine plugs in here. Without one, the project's [History] EventLogger and
// EventTypes settings decide, and general events go to the running library's event log
// (history_engine.h) as well as to the run-time log.
class EventLoggerHook {
 public:
  virtual ~EventLoggerHook() = default;
  virtual bool IsEnabled() const = 0;
  virtual bool IsTypeEnabled(int type) const = 0;
  virtual void GenerateGeneralEvent(int type, std::u16string_view text) = 0;
};
// Returns the previous hook; an empty pointer removes it.
std::shared_ptr<EventLoggerHook> SetEventLoggerHook(std::shared_ptr<EventLoggerHook> hook);

int EVIsEnabledEventLogger();
int EVIsEnabledEventType(int type);
// Writes "Event <type>: <text>" to the run-time log and hands the event to the engine.
void EVGenerateGeneralEvent(int type, std::u16string_view text);

// Writes a text dump of a caught exception (its type and text, the time, the thread and a
// stack trace of the catching code) to the project's folder "Web/Dump", keeping the newest
// 100 dump files. The buffer receives a short description for CVTraceDebugEx: the
// exception's text and the dump file's path (at most size - 1 characters). Returns 1: the
// guard that asks goes on to its handler.
int CVGenerateDumpFile(const std::exception_ptr& exception, char16_t* buffer, int size);
std::u16string CVGenerateDumpFile(const std::exception_ptr& exception);

}  // namespace zorvik
