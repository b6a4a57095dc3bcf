// The one place where remote calls write client text to the log.
#include <chrono>

#include "platform/corelib/corelib_log.h"
#include "remote/remote_call_families.h"
#include "remote/remote_call_session.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

constexpr std::size_t kMaxTraceChars = 1024;

// Control characters become blanks, so a client cannot forge further log lines.
std::u16string Printable(std::u16string_view text) {
  std::u16string out(text.substr(0, kMaxTraceChars));
  for (char16_t& c : out)
    if (c < u' ' || c == 0x7F) c = u' ';
  return out;
}

}  // namespace

void TraceClientText(RemoteCallSession* session, int category, int level, int severity, std::u16string_view text,
                     std::u16string_view peer) {
  if (session != nullptr && !session->TakeTraceLine()) return;
  const std::u16string line = FormatWide(u"TCPServer: client %s: %s", peer, Printable(text));
  if (category < 0)
    CVTrace(line);
  else
    CVTraceExt(category, level, severity, line);
}

}  // namespace zorvik
