// The stack's lines in the diagnostic log: what happened, then the status code in hex.
#pragma once

#include <string_view>

#include "platform/opcua/ua_status.h"
#include "util/diagnostic_log.h"

namespace zorvik::opcua {

void UaLog(LogLevel level, std::string_view text, StatusCode status);

// While one lives, this thread's warnings and errors go to the log as debug lines: a connect
// that fails again as the last one did says so once, not at every attempt.
class UaQuietLog {
 public:
  explicit UaQuietLog(bool quiet);
  ~UaQuietLog();
  UaQuietLog(const UaQuietLog&) = delete;
  UaQuietLog& operator=(const UaQuietLog&) = delete;

 private:
  bool m_quiet;
};

}  // namespace zorvik::opcua
