// An XDB worksheet comes with a project made elsewhere: any file must be set up and every
// message of the task carried out against a real SQLite file, or be refused with a log line,
// never harm and never run a tag's text as SQL.
#include "datasources/xdb_task.h"
#include "platform/db/vndb_module.h"
#include "testing/fuzz_project.h"
#include "testing/fuzz_support.h"

namespace {

// With a table to write into.
struct XdbProject : zorvik::fuzz::ScratchProject {
  XdbProject()
      : ScratchProject("xdb", "[Options]\r\nCorvaneVersion=1\r\n",
                       "Id Integer\r\nQty Real\r\nName String\r\nLine Integer\r\nStatus Integer\r\nError String\r\n") {
    zorvik::fuzz::WriteFile(root / "project" / "Database" / "fuzz.sql",
                            "CREATE TABLE t (id INTEGER, qty REAL, name TEXT);\n");
    zorvik::fuzz::WriteFile(config() / "plant.xdc", "[Connection]\r\nProvider=SQLite\r\nDatabase=fuzz.sqlite\r\nInitScript=fuzz.sql\r\n");
    zorvik::RegisterVnDbModule();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zorvik::fuzz::SilenceLog();
  static const XdbProject project;
  zorvik::fuzz::WriteFile(project.config() / "DB001.xdb", zorvik::fuzz::Bytes(data, size));
  zorvik::CXdbTask task;
  if (task.StartTask(false)) {
    for (std::uint32_t message = zorvik::kXdbTextTagChanged; message <= zorvik::kXdbTrigger1037; ++message)
      task.TaskProc(0, message, 0, 0);
    task.Finish();
  }
  return 0;
}
