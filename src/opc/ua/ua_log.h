// The stack's lines in the diagnostic log: what happened, then the status code in hex.
#pragma once

#include <string_view>

#include "platform/opcua/ua_status.h"
#include "util/diagnostic_log.h"

namespace zorvik::opcua {

void UaLog(LogLevel level, std::string_view text, StatusCode status);

}  // namespace zorvik::opcua
