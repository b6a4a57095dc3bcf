#include "util/diagnostic_log.h"

#include <atomic>
#include <cstdio>
#include <mutex>

#include "util/discarded_log.h"
#include "util/held_log_lines.h"
#include "util/log_text.h"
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

thread_local HeldLogLines* t_heldLines = nullptr;

std::atomic<bool> g_discarded{false};

}  // namespace

HeldLogLines::Scope::Scope(HeldLogLines& held) : m_outer(t_heldLines) { t_heldLines = &held; }

HeldLogLines::Scope::~Scope() { t_heldLines = m_outer; }

HeldLogLines* HeldLogLines::OfThisThread() { return t_heldLines; }

void HeldLogLines::Release() {
  std::vector<Write> lines = std::move(m_lines);
  m_lines.clear();
  m_texts.clear();
  for (const Write& write : lines) write();
}

LogSink SetLogSink(LogSink sink) {
  std::lock_guard guard(SinkLock());
  std::swap(CurrentSink(), sink);
  return sink;
}

void DiscardLogLines(bool on) { g_discarded.store(on, std::memory_order_relaxed); }

bool LogLinesDiscarded() { return g_discarded.load(std::memory_order_relaxed); }

void LogLine(LogLevel level, std::u16string_view line) {
  if (LogLinesDiscarded()) return;
  if (HeldLogLines* held = HeldLogLines::OfThisThread()) {
    held->Keep([level, text = std::u16string(line)] { LogLine(level, text); }, line);
    return;
  }
  std::lock_guard guard(SinkLock());
  if (CurrentSink()) {
    CurrentSink()(level, line);
    return;
  }
  std::fprintf(stderr, "zorvik %s: %s\n", LevelName(level), Utf16ToUtf8(BoundedLogLine({}, line)).c_str());
}

}  // namespace zorvik
