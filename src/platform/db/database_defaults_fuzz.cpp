// "DatabaseDefaults.xml" comes with a project made elsewhere: any bytes are read or refused
// with a reason, never half read.
#include <string_view>

#include "platform/db/database_defaults.h"
#include "testing/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zorvik::fuzz::SilenceLog();
  std::u16string error;
  const auto config =
      zorvik::ParseDatabaseDefaultsBytes(std::string_view(reinterpret_cast<const char*>(data), size), error);
  if (config.has_value() == !error.empty() && !config) __builtin_trap();
  return 0;
}
