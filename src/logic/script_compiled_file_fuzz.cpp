// A compiled script file may come with a project made elsewhere, or be cut short: any bytes
// must load or be refused, never read past their end.
#include <cstdlib>

#include "logic/script_compiled_file.h"
#include "testing/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zorvik::fuzz::SilenceLog();
  for (const bool withCode : {false, true}) {
    zorvik::CompiledScriptData file;
    const bool valid = zorvik::ReadCompiledScriptFile({data, size}, withCode, file);
    if (valid && (file.executionCode.size() > size || file.text.size() > size)) std::abort();
  }
  return 0;
}
