// An XDB worksheet comes with a project made elsewhere: any file must be set up and every
// message of the task carried out against a real SQLite file, or be refused with a log line,
// never harm and never run a tag's text as SQL.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "datasources/xdb_task.h"
#include "platform/corelib/core_library.h"
#include "platform/corelib/corelib.h"
#include "platform/db/vndb_module.h"
#include "testing/fuzz_support.h"
#include "util/wide_text.h"

namespace {

namespace fs = std::filesystem;

void WriteFile(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A project of its own in the scratch folder, opened once, with a table to write into.
struct XdbProject {
  XdbProject() {
    const fs::path bin = root / "bin";
    fs::create_directories(bin);
    WriteFile(project, "[Options]\r\nCorvaneVersion=1\r\n");
    WriteFile(database, "Id Integer\r\nQty Real\r\nName String\r\nLine Integer\r\nStatus Integer\r\nError String\r\n");
    WriteFile(root / "project" / "Database" / "fuzz.sql", "CREATE TABLE t (id INTEGER, qty REAL, name TEXT);\n");
    WriteFile(root / "project" / "Config" / "plant.xdc",
              "[Connection]\r\nProvider=SQLite\r\nDatabase=fuzz.sqlite\r\nInitScript=fuzz.sql\r\n");
    zorvik::SetCoreFolders({zorvik::Utf8ToUtf16(bin.string()), zorvik::Utf8ToUtf16((bin / "Corvane32.ini").string())});
    zorvik::OpenProject(zorvik::Utf8ToUtf16(project.string()));
    library.LoadTagList(database);
    zorvik::RegisterVnDbModule();
  }
  const fs::path root = fs::current_path() / ("xdb" + std::to_string(getpid()));
  const fs::path project = root / "project" / "Fuzz.app";
  const fs::path database = root / "project" / "Database" / "tagl.txt";
  zorvik::CoreLibrary library;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zorvik::fuzz::SilenceLog();
  static XdbProject project;
  WriteFile(project.root / "project" / "Config" / "DB001.xdb", zorvik::fuzz::Bytes(data, size));
  zorvik::CXdbTask task;
  if (task.StartTask(false)) {
    for (std::uint32_t message = zorvik::kXdbTextTagChanged; message <= zorvik::kXdbTrigger1037; ++message)
      task.TaskProc(0, message, 0, 0);
    task.Finish();
  }
  return 0;
}
