// The run-time global script file comes from the development environment: a header that
// announces any number of files, cut anywhere, must read to its files or to a clean failure.
#include <cstdlib>
#include <filesystem>

#include "logic/script_files.h"
#include "testing/fuzz_support.h"
#include "util/wide_text.h"

namespace {

// A project folder of this process in the scratch folder, removed at exit.
const std::filesystem::path& ProjectFolder() {
  static const std::filesystem::path folder = [] {
    std::filesystem::path path = std::filesystem::current_path() / ("global" + std::to_string(getpid()));
    std::filesystem::create_directories(path / "Config");
    return path;
  }();
  // Registered once the folder exists, so that it runs before the folder's path goes.
  static const bool removedAtExit = std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(ProjectFolder(), ignored);
  }) == 0;
  (void)removedAtExit;
  return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zorvik::fuzz::SilenceLog();
  const std::filesystem::path& project = ProjectFolder();
  const std::filesystem::path input = zorvik::fuzz::InputFile("scriptrt.rtgql", data, size);
  std::filesystem::rename(input, project / "Config" / "scriptrt.rtgql");
  zorvik::CGlobalScriptFiles files;
  files.SetProjectFolder(zorvik::Utf8ToUtf16(project.string()));
  if (files.Read()) {
    std::u16string name;
    for (std::int32_t line : {-1, 0, 1, 7, 100000}) files.MapLine(name, line);
  }
  return 0;
}
