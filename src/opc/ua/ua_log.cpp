#include "opc/ua/ua_log.h"

#include <cstdio>
#include <string>

#include "util/wide_text.h"

namespace zorvik::opcua {

void UaLog(LogLevel level, std::string_view text, StatusCode status) {
  char code[16];
  std::snprintf(code, sizeof(code), "0x%08X", status);
  LogLine(level, u"OPC UA: " + Utf8ToUtf16(text) + u" (" + Utf8ToUtf16(code) + u")");
}

}  // namespace zorvik::opcua
