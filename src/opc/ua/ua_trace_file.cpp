/*
 * Appends trace lines to one file shared by the whole process. Opening, closing and writing take
 * the same lock, so a line is never written to a file that another thread is closing. A null file
 * pointer means tracing is off, and WriteUaTrace then returns before it formats anything.
 */
#include "opc/ua/ua_trace_file.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

#include "util/diagnostic_log.h"
#include "util/log_text.h"
#include "util/wide_text.h"

namespace zorvik::opcua {
namespace {

struct TraceFile {
  std::mutex lock;
  std::FILE* file = nullptr;
  std::int32_t level = 0;
};

// A function-local static is built on first use and thread-safely, so tracing does not depend on
// the initialization order of other globals.
TraceFile& Shared() {
  static TraceFile traceFile;
  return traceFile;
}

}  // namespace

bool OpenUaTraceFile(std::u16string_view path, std::int32_t level) {
  TraceFile& trace = Shared();
  std::lock_guard guard(trace.lock);
  if (trace.file != nullptr) std::fclose(trace.file);
  // An empty path opens nothing and ends in the error branch below. Mode "a" keeps earlier traces,
  // and "e" keeps child processes from inheriting the file.
  trace.file = path.empty() ? nullptr : std::fopen(Utf16ToUtf8(path).c_str(), "ae");
  trace.level = level;
  if (trace.file == nullptr) {
    LogLine(LogLevel::Error, u"OPC UA: the trace file '" + std::u16string(path) + u"' cannot be opened");
    return false;
  }
  return true;
}

void CloseUaTraceFile() {
  TraceFile& trace = Shared();
  std::lock_guard guard(trace.lock);
  if (trace.file != nullptr) std::fclose(trace.file);
  trace.file = nullptr;
}

void WriteUaTrace(std::int32_t level, std::int32_t severity, std::u16string_view text) {
  TraceFile& trace = Shared();
  std::lock_guard guard(trace.lock);
  if (trace.file == nullptr || level > trace.level) return;
  // Seconds and milliseconds come from the same reading, so they cannot disagree at a second's
  // boundary.
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto milliseconds =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm fields{};
  gmtime_r(&seconds, &fields);
  char stamp[32];
  std::strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &fields);
  const char kind = severity == 0 ? 'E' : severity == 1 ? 'W' : 'I';
  // Traces carry servers' texts: one call stays one line of a bounded length.
  std::fprintf(trace.file, "%s.%03d %c%d %s\n", stamp, static_cast<int>(milliseconds), kind, level,
               Utf16ToUtf8(BoundedLogLine({}, text)).c_str());
  // Flushed per line, so the traces before a crash of the process are not lost in the stdio
  // buffer.
  std::fflush(trace.file);
}

}  // namespace zorvik::opcua
