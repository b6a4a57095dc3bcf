/*
 * Routes each diagnostic line to one of four ends: dropped, kept by the thread's current holder,
 * passed to the installed sink, or written to standard error. LogLine tests them in that order,
 * and a holder's Release sends its lines through LogLine again. The text helpers at the end escape
 * and shorten lines and reduce a message to a key that ignores its numbers.
 */
#include "util/diagnostic_log.h"

#include <atomic>
#include <algorithm>
#include <cstdio>
#include <mutex>

#include "util/discarded_log.h"
#include "util/held_log_lines.h"
#include "util/log_text.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

// A function-local static is built on first use, so lines logged during static initialisation find
// a ready lock; the same holds for CurrentSink.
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

// Scopes nest as a chain: each remembers the holder it displaced and puts it back, so they must
// end in reverse order on the thread that opened them.
HeldLogLines::Scope::Scope(HeldLogLines& held) : m_outer(t_heldLines) { t_heldLines = &held; }

HeldLogLines::Scope::~Scope() { t_heldLines = m_outer; }

HeldLogLines* HeldLogLines::OfThisThread() { return t_heldLines; }

void HeldLogLines::Release() {
  // Taken out before writing, because each write calls LogLine, which may add to this same holder
  // if its scope is still open.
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
    // The view may not outlive this call, so the closure owns a copy of the text. On release the
    // line passes the discard switch and any outer holder again.
    held->Keep([level, text = std::u16string(line)] { LogLine(level, text); }, line);
    return;
  }
  // The lock is held during the sink call and is not recursive, so a sink must not log to the sink
  // itself.
  std::lock_guard guard(SinkLock());
  if (CurrentSink()) {
    CurrentSink()(level, line);
    return;
  }
  std::fprintf(stderr, "zorvik %s: %s\n", LevelName(level), Utf16ToUtf8(BoundedLogLine({}, line)).c_str());
}

// --- Bounded lines (log_text.h) ---------------------------------------------------

namespace {

constexpr std::size_t kLogMessageKeyChars = 48;
constexpr char16_t kLogEllipsis = u'\x2026';

// The escape of one character, empty when it is written as it is.
std::u16string_view LogEscape(char16_t ch, char16_t (&room)[6]) {
  if (ch == u'\n') return u"\\n";
  if (ch == u'\r') return u"\\r";
  if (ch == 0x2028) return u"\\u2028";
  if (ch == 0x2029) return u"\\u2029";
  // Tab passes unchanged, while other control characters become a hex escape: 0x1B gives \x1B.
  const bool control = (ch < 0x20 && ch != u'\t') || (ch >= 0x7F && ch <= 0x9F);
  if (!control) return {};
  static constexpr char16_t kDigits[] = u"0123456789ABCDEF";
  room[0] = u'\\';
  room[1] = u'x';
  room[2] = kDigits[(ch >> 4) & 0xF];
  room[3] = kDigits[ch & 0xF];
  return {room, 4};
}

bool IsLogHighSurrogate(char16_t ch) { return ch >= 0xD800 && ch <= 0xDBFF; }

}  // namespace

// Joins prefix and text, escaping as it goes, and stops at the first piece that passes
// kLogLineChars. The cut falls between pieces, so no escape is split.
std::u16string BoundedLogLine(std::u16string_view prefix, std::u16string_view text) {
  std::u16string line;
  line.reserve(std::min(prefix.size() + text.size(), kLogLineChars) + 8);
  // The length at the last whole piece that leaves room for the ellipsis.
  std::size_t fits = 0;
  char16_t room[6];
  for (const std::u16string_view part : {prefix, text}) {
    for (std::size_t i = 0; i < part.size(); ++i) {
      const std::u16string_view escaped = LogEscape(part[i], room);
      if (!escaped.empty()) {
        line.append(escaped);
      } else {
        // A high surrogate takes the next unit along, so a cut can't leave half a pair.
        const std::size_t width = IsLogHighSurrogate(part[i]) && i + 1 < part.size() ? 2 : 1;
        line.append(part.substr(i, width));
        i += width - 1;
      }
      // Strictly less, to leave one place for the ellipsis; a line of exactly kLogLineChars is
      // returned whole.
      if (line.size() < kLogLineChars) fits = line.size();
      if (line.size() > kLogLineChars) {
        line.resize(fits);
        line.push_back(kLogEllipsis);
        return line;
      }
    }
  }
  return line;
}

// Hashes the first 48 characters of the text with each run of digits taken as one '#', so "row 12"
// and "row 345" share a key.
std::uint64_t LogMessageKey(std::u16string_view text) {
  // FNV-1a over the form.
  std::uint64_t hash = 1469598103934665603ull;
  std::size_t taken = 0;
  bool inDigits = false;
  for (std::size_t i = 0; i < text.size() && taken < kLogMessageKeyChars; ++i) {
    char16_t ch = text[i];
    const bool digit = ch >= u'0' && ch <= u'9';
    // Further digits of a run are skipped without counting towards the 48.
    if (digit && inDigits) continue;
    inDigits = digit;
    if (digit) ch = u'#';
    hash = (hash ^ ch) * 1099511628211ull;
    ++taken;
  }
  return hash;
}

}  // namespace zorvik
