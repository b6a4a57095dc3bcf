#include "util/diagnostic_log.h"

#include <cstdio>
#include <mutex>

#include "util/wide_text.h"

namespace zorvik {
namespace {

std::mutex& SinkLock() {
  static std::mutex lock;
  return lock;
}

LogSink& CurrentSink() {
  static LogSink sink;
  return sink;
}

const char* LevelName(LogLevel level) {
  switch (level) {
    case LogLevel::Debug: return "debug";
    case LogLevel::Info: return "info";
    case LogLevel::Warning: return "warning";
    case LogLevel::Error: return "error";
  }
  return "?";
}

}  // namespace

LogSink SetLogSink(LogSink sink) {
  std::lock_guard guard(SinkLock());
  std::swap(CurrentSink(), sink);
  return sink;
}

void LogLine(LogLevel level, std::u16string_view line) {
  std::lock_guard guard(SinkLock());
  if (CurrentSink()) {
    CurrentSink()(level, line);
    return;
  }
  std::fprintf(stderr, "zorvik %s: %s\n", LevelName(level), Utf16ToUtf8(line).c_str());
}

}  // namespace zorvik
