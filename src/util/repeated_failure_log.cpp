/*
 * Note and Flush share one path: once the interval has passed, Write reports the pending total and
 * then clears it, so a failure counted in one line is not counted again in the next.
 */
#include "util/repeated_failure_log.h"

#include "util/wide_text.h"

namespace zorvik {

void RepeatedFailureLog::Note(std::uint32_t now, LogLevel level, std::u16string_view text, std::size_t count) {
  m_pending += count;
  m_level = level;
  m_text = text;
  if (Due(now)) Write(now);
}

void RepeatedFailureLog::Flush(std::uint32_t now) {
  if (m_pending > 0 && Due(now)) Write(now);
}

void RepeatedFailureLog::Write(std::uint32_t now) {
  LogLine(m_level, FormatWide(u"%s (%s since the last report: %llu)", m_text, m_what,
                              static_cast<unsigned long long>(m_pending)));
  m_pending = 0;
  m_logged = true;
  m_lastTick = now;
}

}  // namespace zorvik
