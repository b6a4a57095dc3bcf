/*
 * Writes status lines to the log and counts each thread's live quiet guards, so nested ones keep
 * warnings and errors at debug level until the last is gone.
 */
#include "opc/ua/ua_log.h"

#include <cstdio>
#include <string>

#include "util/wide_text.h"

namespace zorvik::opcua {

namespace {
thread_local int t_quiet = 0;
}  // namespace

UaQuietLog::UaQuietLog(bool quiet) : m_quiet(quiet) {
  if (m_quiet) ++t_quiet;
}

UaQuietLog::~UaQuietLog() {
  if (m_quiet) --t_quiet;
}

void UaLog(LogLevel level, std::string_view text, StatusCode status) {
  // Info lines keep their level; only what ranks above Info drops to Debug.
  if (t_quiet > 0 && level > LogLevel::Info) level = LogLevel::Debug;
  char code[16];
  std::snprintf(code, sizeof(code), "0x%08X", status);
  LogLine(level, u"OPC UA: " + Utf8ToUtf16(text) + u" (" + Utf8ToUtf16(code) + u")");
}

}  // namespace zorvik::opcua
