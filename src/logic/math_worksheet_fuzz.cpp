// A math worksheet comes with a project made elsewhere: any file must be read, compiled into
// its compiled math file and loaded, or be refused with a log line, never harm.
#include <filesystem>
#include <string>

#include "testing/fuzz_project.h"
#include "logic/math_task.h"
#include "testing/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zorvik::fuzz::SilenceLog();
  static zorvik::fuzz::ScratchProject project("math", "[Options]\r\nCorvaneVersion=1\r\n",
                                            "Count Integer\r\nTank1 Real\r\nLabel String\r\nLevels Real[4]\r\n");
  std::error_code error;
  std::filesystem::remove(project.config() / "math001.mac", error);
  zorvik::fuzz::WriteFile(project.config() / "math001.mat", zorvik::fuzz::Bytes(data, size));
  zorvik::CMathTask task;
  std::u16string text;
  if (task.LoadSheets() && task.CompileSheets(text)) task.LoadCompiledSheets(text);
  return 0;
}
