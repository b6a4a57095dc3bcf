// A math worksheet comes with a project made elsewhere: any file must be read, compiled into
// its compiled math file and loaded, or be refused with a log line, never harm.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "core/zorvik_app.h"
#include "logic/math_task.h"
#include "platform/corelib/core_library.h"
#include "platform/corelib/corelib.h"
#include "testing/fuzz_support.h"
#include "util/wide_text.h"

namespace {

namespace fs = std::filesystem;

void WriteFile(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A project of its own in the scratch folder, opened once.
struct MathProject {
  MathProject() {
    const fs::path bin = root / "bin";
    fs::create_directories(root / "project" / "Config");
    fs::create_directories(bin);
    WriteFile(project, "[Options]\r\nCorvaneVersion=1\r\n");
    WriteFile(database, "Count Integer\r\nTank1 Real\r\nLabel String\r\nLevels Real[4]\r\n");
    zorvik::SetCoreFolders({zorvik::Utf8ToUtf16(bin.string()), zorvik::Utf8ToUtf16((bin / "Corvane32.ini").string())});
    zorvik::OpenProject(zorvik::Utf8ToUtf16(project.string()));
    library.LoadTagList(database);
    app.m_compileBuffer.assign(zorvik::kCompileBufferSize, 0);
  }
  const fs::path root = fs::current_path() / ("math" + std::to_string(getpid()));
  const fs::path project = root / "project" / "Fuzz.app";
  const fs::path database = root / "project" / "Database" / "tagl.txt";
  zorvik::CoreLibrary library;
  zorvik::CZorvikApp app;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zorvik::fuzz::SilenceLog();
  static MathProject project;
  const fs::path config = project.root / "project" / "Config";
  std::error_code error;
  fs::remove(config / "math001.mac", error);
  WriteFile(config / "math001.mat", zorvik::fuzz::Bytes(data, size));
  zorvik::CMathTask task;
  std::u16string text;
  if (task.LoadSheets() && task.CompileSheets(text)) task.LoadCompiledSheets(text);
  return 0;
}
