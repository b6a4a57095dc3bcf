// Alarm worksheets come from projects made elsewhere (UTF-16, 8-bit or protected): any file
// must load to a group, empty or not, never to harm.
#include <filesystem>
#include <fstream>
#include <memory>

#include "alarms/alarm_task.h"
#include "platform/corelib/core_library.h"
#include "platform/corelib/corelib_project.h"
#include "testing/fuzz_support.h"
#include "util/wide_text.h"

namespace {

namespace fs = std::filesystem;

// A project of its own in the scratch folder, opened once, with a tag the sheets may name.
fs::path ConfigFolder() {
  static const fs::path config = [] {
    const fs::path root = fs::current_path() / ("alarm-project-" + std::to_string(getpid()));
    fs::create_directories(root / "Config");
    fs::create_directories(root / "Database");
    std::ofstream(root / "Project.app") << "[Options]\r\nCorvaneVersion=1\r\n";
    std::ofstream(root / "Database" / "tagl.txt") << "Delay1 Integer\r\n";
    zorvik::SetCoreFolders({zorvik::Utf8ToUtf16(root.string()), zorvik::Utf8ToUtf16((root / "core.ini").string())});
    zorvik::OpenProject(zorvik::Utf8ToUtf16((root / "Project.app").string()));
    static zorvik::CoreLibrary library;
    library.LoadTagList(root / "Database" / "tagl.txt");
    return root / "Config";
  }();
  return config;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zorvik::fuzz::SilenceLog();
  const fs::path config = ConfigFolder();
  {
    std::ofstream file(config / "alarm001.alr", std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  zorvik::CAlarmTask task;
  task.LoadSheets();
  return 0;
}
