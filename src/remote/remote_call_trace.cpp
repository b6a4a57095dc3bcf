// The one place where remote calls write client text to the log.
#include "remote/remote_call.h"
#include "remote/remote_call_families.h"
#include "tcp/client_text_trace.h"
#include "util/wide_text.h"

namespace zorvik {

void TraceClientText(const RemoteCaller& caller, ClientTraceCategory where, std::u16string_view text) {
  const std::u16string line = FormatWide(u"TCPServer: client %s: %s", caller.address, text);
  if (caller.trace != nullptr) {
    caller.trace->Write(line, caller.address, where);
    return;
  }
  // In process: no connection to limit, the line is still made safe.
  ClientTextTrace unlimited;
  unlimited.Write(line, caller.address, where);
}

}  // namespace zorvik
