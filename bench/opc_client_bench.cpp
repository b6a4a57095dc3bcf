// The OPC DA client's write path: 100 Integer tags change (outside the timing), and the task's
// cycles write each change to its item of the fake server through message 1024 (the text,
// type and scaling steps and one IOPCSyncIO::Write per change). The floor is the same count of
// IOPCSyncIO::Write calls made directly on the fake from the same apartment. Read the figures
// as items per second against the floor.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "opc/da/opc_client_task.h"
#include "opc/da/testing/fake_da_server.h"
#include "platform/com/com_runtime.h"
#include "platform/com/task_memory.h"
#include "platform/corelib/core_library.h"
#include "platform/corelib/corelib.h"
#include "platform/corelib/corelib_project.h"
#include "platform/corelib/tag_list.h"
#include "platform/win/registry.h"
#include "platform/win/thread.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

constexpr int kItems = 100;

// Binary mode keeps the \r\n in the texts as written on every platform. The parent folder is
// created first, as an ofstream does not create it.
void WriteText(const std::filesystem::path& file, const std::string& text) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// A project with one worksheet of kItems Integer tags on the fake server, and the task set up
// on this thread.
class ClientSetup {
 public:
  // The thread id in the name keeps setups on different threads apart. Whatever an earlier run
  // left under the same name is removed before anything is written. Any early return below leaves
  // ready false, and the destructor still runs and cleans up what was built so far.
  ClientSetup() : m_folder(std::filesystem::temp_directory_path() / ("zorvik-opc-bench-" + std::to_string(CurrentThreadId()))) {
    std::filesystem::remove_all(m_folder);
    SetCoreFolders({Utf8ToUtf16((m_folder / "bin").string()), Utf8ToUtf16((m_folder / "bin" / "Corvane32.ini").string())});
    const std::filesystem::path project = m_folder / "project";
    WriteText(project / "demo.app", "[Options]\r\nCorvaneVersion=1\r\n");
    std::string tags;
    std::string sheet = "OPC bench\r\nOpcCl\r\n0\r\n" + std::to_string(kItems) +
                        "\r\nSZorvik.FakeDA.1\r\nV0\r\nV500\r\nV0\r\nT\r\nS\r\nR0\r\n";
    // The fields from the server name to R0 above are numbers 1 to 7. This loop adds 18 empty
    // ones, 8 to 25, and the next line adds 26 and 27 and the form feed that ends the header.
    for (int field = 8; field <= 25; ++field) sheet += "S\r\n";
    sheet += "I1\r\nR0\r\n\f";
    std::vector<test::FakeDaItem> items;
    for (int i = 0; i < kItems; ++i) {
      const std::string name = "T" + std::to_string(i);
      tags += name + " Integer\r\n";
      // Every field starts with a prefix letter. For i = 5 the row begins TT5, then SDev.T5, which
      // stand for the tag T5 and the item Dev.T5. The item name must match the one given to the
      // fake server below.
      sheet += "T" + name + "\tSDev." + name + "\tR0\tF0\tF0\r\n";
      items.push_back({Utf8ToUtf16("Dev." + name), VT_I4, u"0"});
    }
    WriteText(project / "Config" / "OpcCl001.opc", sheet);
    if (!OpenProject(Utf8ToUtf16((project / "demo.app").string()))) return;
    m_library.LoadTagList(ParseTagList(Utf8ToUtf16(tags)));
    // Keys can be looked up only after the tag list is loaded. They are stored in tag order, so
    // keys[5] belongs to T5.
    for (int i = 0; i < kItems; ++i) {
      TagAddressKey key;
      DBGetVar(key, Utf8ToUtf16("T" + std::to_string(i)));
      keys.push_back(key);
    }
    RegisterOle32Module();
    LoadOle32Functions();
    // The task and the fake server work on the same store, kept in the temporary folder. It is
    // handed over as a raw pointer, so it must outlive both of them and be unset before it is
    // destroyed.
    m_registry = std::make_unique<RegistryStore>(m_folder / "registry.ini");
    SetClassesRegistry(m_registry.get());
    m_fake = std::make_unique<test::FakeDaServer>(*m_registry, std::move(items));
    if (!m_fake->Start()) return;
    task = std::make_unique<COPCClientTask>();
    if (!task->StartTask(false) || !task->OnThreadStart()) return;
    m_threadStarted = true;
    // The setup counts as ready only if the group holds all 100 items and the last one, index 99,
    // is valid.
    ready = task->GroupItems(0).size() == static_cast<std::size_t>(kItems) && task->Item(0, kItems - 1).valid;
  }
  // The order matters: the task ends first, while the fake server it talks to still exists, then
  // the server goes while its registry store is still alive. The store itself is a member and dies
  // after this body, so the pointer to it is cleared here. The folder is removed last, once the
  // project is closed.
  ~ClientSetup() {
    if (task != nullptr) {
      // A task whose start failed gets Finish but not OnThreadEnd.
      if (m_threadStarted) task->OnThreadEnd();
      task->Finish();
      task.reset();
    }
    m_fake.reset();
    SetClassesRegistry(nullptr);
    CloseProject();
    ResetCoreFolders();
    std::filesystem::remove_all(m_folder);
  }
  ClientSetup(const ClientSetup&) = delete;
  ClientSetup& operator=(const ClientSetup&) = delete;

  std::vector<TagAddressKey> keys;
  std::unique_ptr<COPCClientTask> task;
  bool ready = false;

 private:
  std::filesystem::path m_folder;
  CoreLibrary m_library;
  std::unique_ptr<RegistryStore> m_registry;
  std::unique_ptr<test::FakeDaServer> m_fake;
  bool m_threadStarted = false;
};

void BM_WriteDirectlyOnTheFake(benchmark::State& state) {
  ClientSetup setup;
  if (!setup.ready) {
    state.SkipWithError("the fake server or the task did not start");
    return;
  }
  // Borrowed from the task's group without a reference of its own, so it is valid only while
  // setup.task lives.
  IOPCSyncIO* syncIo = setup.task->Group(0).pSyncIO;
  std::int32_t value = 0;
  for (auto _ : state) {
    ++value;
    for (int i = 0; i < kItems; ++i) {
      // The server handles come from the task's own group, so the floor writes to the same items
      // as the message path.
      OPCHANDLE handle = setup.task->GroupItems(0)[static_cast<std::size_t>(i)].hServer;
      VARIANT v;
      v.vt = VT_I4;
      v.lVal = value;
      HRESULT* errors = nullptr;
      benchmark::DoNotOptimize(syncIo->Write(1, &handle, &v, &errors));
      // By COM's rules the caller frees the returned error array. This happens once per write and
      // stays inside the timing.
      CoTaskMemFree(errors);
    }
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_WriteDirectlyOnTheFake)->Unit(benchmark::kMicrosecond);

void BM_WriteThroughMessage1024(benchmark::State& state) {
  ClientSetup setup;
  if (!setup.ready) {
    state.SkipWithError("the fake server or the task did not start");
    return;
  }
  const int taskId = setup.task->GetTaskId();
  std::int32_t value = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ++value;
    // The value grows by one each round, so every tag gets a number that differs from the round
    // before and each write is a real change.
    for (const TagAddressKey& key : setup.keys) CVWriteInt(key, value, -1);
    // Runs the task until its queue is empty, so an iteration covers all 100 changes however many
    // messages one TaskMain call handles.
    state.ResumeTiming();
    while (CVGetNumMessages(taskId) > 0) setup.task->TaskMain();
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_WriteThroughMessage1024)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace zorvik
