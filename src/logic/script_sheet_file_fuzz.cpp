// Script worksheet files come from projects made elsewhere (UTF-16, 8-bit, protected, in the
// plain or the combined form): any file must read to its fields or to a clean failure.
#include "logic/script_files.h"
#include "testing/fuzz_support.h"
#include "util/wide_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zorvik::fuzz::SilenceLog();
  const std::filesystem::path path = zorvik::fuzz::InputFile("script0001.ql", data, size);
  zorvik::CScriptSheetFile file(zorvik::GetProtectedFilePassword(path));
  file.ReadFile(zorvik::Utf8ToUtf16(path.string()), false);
  return 0;
}
