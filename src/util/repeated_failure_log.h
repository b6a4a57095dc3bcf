// The log line of a failure that can repeat at every line or row written (a full disk, a file
// that cannot be made): the first is logged at once, later ones are counted and logged as one
// line with their count at most once per interval, so that a burst costs one line a minute.
//
// Contract:
// - Note logs `text` followed by " (<what> since the last report: <n>)" when the interval has
//   passed since the last line (or none was logged yet); otherwise it only counts.
// - Flush logs what was counted, with the last text, once the interval has passed: a burst
//   that stops is still reported. Ticks are the caller's (milliseconds, wrapping).
// - Not thread-safe: its owner locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/diagnostic_log.h"

namespace zorvik {

class RepeatedFailureLog {
 public:
  // `what`: what is counted ("lines lost").
  explicit RepeatedFailureLog(std::u16string_view what, std::uint32_t intervalMs = 60000)
      : m_what(what), m_intervalMs(intervalMs) {}

  void Note(std::uint32_t now, LogLevel level, std::u16string_view text, std::size_t count = 1);
  void Flush(std::uint32_t now);
  // Counted and not logged yet.
  std::size_t Pending() const { return m_pending; }

 private:
  bool Due(std::uint32_t now) const { return !m_logged || now - m_lastTick >= m_intervalMs; }
  void Write(std::uint32_t now);

  std::u16string m_what;
  std::uint32_t m_intervalMs;
  bool m_logged = false;
  std::uint32_t m_lastTick = 0;
  std::size_t m_pending = 0;
  LogLevel m_level = LogLevel::Error;
  std::u16string m_text;
};

}  // namespace zorvik
