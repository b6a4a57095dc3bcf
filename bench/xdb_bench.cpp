// Rows inserted by the XDB task into SQLite, from the trigger tag's change through the task
// message to the committed row, next to the floor: a plain prepared INSERT stepped in a loop,
// one committed row per step, on a file with the same journal (WAL) and default settings.
// Both report rows per second.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "datasources/xdb_task.h"
#include "platform/corelib/core_library.h"
#include "platform/corelib/corelib.h"
#include "platform/db/vndb_module.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

namespace fs = std::filesystem;

// Parent folders are made first because an ofstream creates only the file itself. Binary mode
// keeps the \r\n in the texts exactly as given on every platform.
void WriteFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The process id in the name keeps two runs at the same time apart. Each benchmark declares its
// Folder first, so the folder is removed last, after what was opened in it.
struct Folder {
  fs::path root = fs::temp_directory_path() / ("zorvik_xdb_bench_" + std::to_string(getpid()));
  Folder() { fs::create_directories(root); }
  ~Folder() { fs::remove_all(root); }
};

void BM_SqlitePreparedInsertFloor(benchmark::State& state) {
  Folder folder;
  sqlite3* db = nullptr;
  sqlite3_open((folder.root / "floor.db").c_str(), &db);
  // No BEGIN follows, so SQLite commits each step on its own and the loop pays for one transaction
  // per row.
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; CREATE TABLE t (id INTEGER, qty REAL, name TEXT)", nullptr, nullptr,
               nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t (id, qty, name) VALUES (?1, ?2, ?3)", -1, &insert, nullptr);
  int id = 0;
  for (auto _ : state) {
    ++id;
    sqlite3_bind_int(insert, 1, id);
    sqlite3_bind_double(insert, 2, id * 0.5);
    // SQLITE_STATIC lets SQLite use the literal without copying it, which holds because a literal
    // outlives the statement.
    sqlite3_bind_text16(insert, 3, u"sample", -1, SQLITE_STATIC);
    if (sqlite3_step(insert) != SQLITE_DONE) state.SkipWithError("the insert failed");
    // A stepped statement must be reset before the next pass can bind new values to it.
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SqlitePreparedInsertFloor)->Unit(benchmark::kMicrosecond);

void BM_XdbInsertRows(benchmark::State& state) {
  Folder folder;
  const fs::path project = folder.root / "project";
  WriteFile(project / "Bench.app", "[Options]\r\nCorvaneVersion=1\r\n");
  WriteFile(project / "Database" / "tagl.txt", "Id Integer\r\nQty Real\r\nName String\r\nStatus Integer\r\n");
  WriteFile(project / "Database" / "bench.sql", "CREATE TABLE t (id INTEGER, qty REAL, name TEXT);\n");
  WriteFile(project / "Config" / "plant.xdc", "[Connection]\r\nDatabase=bench.sqlite\r\nInitScript=bench.sql\r\n");
  // The sheet is 12 header lines here, 12 more from the loop (9 to 20), then a form feed and one
  // tag and column pair per line, such as tag Qty for column qty.
  std::string sheet = "Bench\r\nDB\r\n0\r\n3\r\nSplant\r\nTStatus\r\nT\r\nI0\r\nSt\r\nS\r\nS\r\nTId\r\n";
  for (int field = 9; field <= 20; ++field) sheet += "T\r\n";
  sheet += "\fTId\tSid\r\nTQty\tSqty\r\nTName\tSname\r\n";
  WriteFile(project / "Config" / "DB001.xdb", sheet);
  SetCoreFolders({Utf8ToUtf16((folder.root / "bin").string()), Utf8ToUtf16((folder.root / "bin" / "x.ini").string())});
  OpenProject(Utf8ToUtf16((project / "Bench.app").string()));
  {
    // The inner scope destroys the task and then the library before CloseProject runs below.
    CoreLibrary library;
    library.LoadTagList(project / "Database" / "tagl.txt");
    RegisterVnDbModule();
    TagAddressKey id, qty, name, status;
    DBGetVar(id, u"Id");
    DBGetVar(qty, u"Qty");
    DBGetVar(name, u"Name");
    DBGetVar(status, u"Status");
    CVWriteString(name, u"sample", -1);
    auto task = std::make_unique<CXdbTask>();
    if (!task->StartTask(false)) {
      state.SkipWithError("the task does not start");
    } else {
      int value = 0;
      TaskMessage message;
      for (auto _ : state) {
        ++value;
        // Qty goes first because the write to Id is the trigger: on pass 3, Qty is already 1.5
        // when Id becomes 3.
        CVWriteDouble(qty, value * 0.5, -1);
        CVWriteInt(id, value, -1);
        // The queue is emptied on this thread, so the insert has been handled before Status is
        // read and its cost falls inside the timed pass.
        while (CVGetMessage(message, task->GetTaskId()) != 0)
          task->TaskProc(0, message.messageId, message.wParam, message.lParam);
        if (CVReadInt(status) != 0) state.SkipWithError("the insert failed");
      }
      task->Finish();
    }
    state.SetItemsProcessed(state.iterations());
  }
  // The library calls this function several times while it settles the iteration count, so the
  // project and folders set above are undone for the next call.
  CloseProject();
  ResetCoreFolders();
}
BENCHMARK(BM_XdbInsertRows)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace zorvik
