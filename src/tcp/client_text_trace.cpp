#include "tcp/client_text_trace.h"

#include "platform/corelib/corelib_log.h"
#include "platform/win/clock.h"
#include "util/client_scope.h"
#include "util/wide_text.h"

namespace zorvik {

ClientTextTrace::~ClientTextTrace() {
  std::lock_guard guard(m_lock);
  WriteDroppedCount();
}

std::u16string ClientTextTrace::Sanitized(std::u16string_view text) {
  std::u16string line(text.substr(0, kClientTextTraceChars));
  for (char16_t& ch : line)
    if (ch < 0x20 || ch == 0x7F) ch = u'?';
  return line;
}

void ClientTextTrace::Write(std::u16string_view text, std::u16string_view client, ClientTraceCategory where) {
  std::lock_guard guard(m_lock);
  const std::uint32_t now = TickCount();
  if (!m_started || TicksBetween(m_windowStart, now) >= kClientTextTraceWindowMs) {
    m_started = true;
    m_windowStart = now;
    m_linesInWindow = 0;
  }
  m_client.assign(client);
  if (m_linesInWindow >= kClientTextTraceLines) {
    ++m_droppedInBurst;
    ++m_dropped;
    return;
  }
  ++m_linesInWindow;
  WriteDroppedCount();
  if (where.category < 0)
    CVTrace(Sanitized(text));
  else
    CVTraceExt(where.category, where.level, where.severity, Sanitized(text));
}

void ClientTextTrace::WriteDroppedCount() {
  if (m_droppedInBurst == 0) return;
  // The count is the server's own line, at most one per line written: the log must not limit
  // it as the client's, or what it counts would be lost with it.
  ClientScope server(kNoClient);
  CVTrace(FormatWide(u"TCPServer: %llu line(s) of client %s not traced: at most %d a second", m_droppedInBurst,
                     Sanitized(m_client), kClientTextTraceLines));
  m_droppedInBurst = 0;
}

std::uint64_t ClientTextTrace::Dropped() const {
  std::lock_guard guard(m_lock);
  return m_dropped;
}

}  // namespace zorvik
