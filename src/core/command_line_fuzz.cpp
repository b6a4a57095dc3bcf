// The command line is typed by a person or handed over by a second instance.
#include "core/command_line.h"
#include "testing/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zorvik::fuzz::SilenceLog();
  (void)zorvik::SplitCommandLine(zorvik::fuzz::Utf16(data, size));
  return 0;
}
