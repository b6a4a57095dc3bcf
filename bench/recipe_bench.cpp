// Recipe saves and loads of 10,000 elements, XML and DAT, next to their floor: the same tag
// reads (as text) and writes alone, so the figures read as ratios. The floor writes the very
// texts a load writes (the values as a save reads them), so both sides parse the same numbers
// and the tags hold the same values whichever benchmark ran before; all are timed by the wall
// clock, as a save waits for its file to reach the disk.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "logic/recipe_task.h"
#include "platform/corelib/core_library.h"
#include "platform/corelib/corelib.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

namespace fs = std::filesystem;
constexpr int kElements = 10000;  // Values[0] .. Values[9999]

struct Setup {
  fs::path folder;
  CoreLibrary library;
  std::vector<TagAddressKey> keys;
  std::vector<std::u16string> texts;  // each element's value as CVReadString gives it
  std::unique_ptr<CRecipeTask> task;

  Setup() {
    char pattern[] = "/tmp/zorvik_recipe_bench_XXXXXX";
    folder = ::mkdtemp(pattern);
    fs::create_directories(folder / "project" / "Config");
    fs::create_directories(folder / "bin");
    std::ofstream(folder / "bin" / "recipe.xsl") << "<xsl/>";
    std::ofstream(folder / "project" / "Bench.app") << "[Options]\r\nCorvaneVersion=1\r\n";
    SetCoreFolders({Utf8ToUtf16((folder / "bin").string()), Utf8ToUtf16((folder / "bin" / "Corvane32.ini").string())});
    OpenProject(Utf8ToUtf16((folder / "project" / "Bench.app").string()));
    library.LoadTagList(ParseTagList(u"Values Real[9999]\n"));
    TagAddressKey key;
    DBGetVar(key, u"Values");
    for (int i = 0; i < kElements; ++i) {
      key.index = static_cast<std::int16_t>(-i);
      keys.push_back(key);
      CVWriteDouble(key, i * 0.5, -1);
      char16_t text[1025];
      CVReadString(key, text, 1025);
      texts.emplace_back(text);
    }
    for (const char* form : {"xml", "dat"}) {
      std::ofstream(folder / "project" / "Config" / (std::string(form) == "xml" ? "XML.RCP" : "DAT.RCP"))
          << "Bench\r\n*\r\n0\r\n1\r\n\t" << form << "\r\n\t0\r\n\t\r\n\t" << (std::string(form) == "xml" ? 1 : 0)
          << "\r\n\t0\r\n\t0\r\n>Values\t" << kElements << "\r\n";
    }
    task = std::make_unique<CRecipeTask>();
    task->StartTask(false);
  }
  ~Setup() {
    task->Finish();
    task.reset();
    CloseProject();
    ResetCoreFolders();
    fs::remove_all(folder);
  }
};

Setup& Shared() {
  static Setup setup;
  return setup;
}

void BM_TagReadsAloneFloor(benchmark::State& state) {
  Setup& setup = Shared();
  char16_t text[1025];
  for (auto _ : state)
    for (const TagAddressKey& key : setup.keys) {
      CVReadString(key, text, 1025);
      benchmark::DoNotOptimize(text);
    }
  state.SetItemsProcessed(state.iterations() * kElements);
}
BENCHMARK(BM_TagReadsAloneFloor)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TagWritesAloneFloor(benchmark::State& state) {
  Setup& setup = Shared();
  for (auto _ : state)
    for (std::size_t i = 0; i < setup.keys.size(); ++i) CVWriteString(setup.keys[i], setup.texts[i], -1);
  state.SetItemsProcessed(state.iterations() * kElements);
}
BENCHMARK(BM_TagWritesAloneFloor)->Unit(benchmark::kMillisecond)->UseRealTime();

void Command(benchmark::State& state, int command, const char16_t* sheet) {
  Setup& setup = Shared();
  if (setup.task->ExecuteCommand(kRecipeSave, sheet) != kRecipeOk) state.SkipWithError("the first save failed");
  for (auto _ : state)
    if (setup.task->ExecuteCommand(command, sheet) != kRecipeOk) state.SkipWithError("the command failed");
  state.SetItemsProcessed(state.iterations() * kElements);
}

void BM_XmlSave(benchmark::State& state) { Command(state, kRecipeSave, u"xml"); }
void BM_XmlLoad(benchmark::State& state) { Command(state, kRecipeLoad, u"xml"); }
void BM_DatSave(benchmark::State& state) { Command(state, kRecipeSave, u"dat"); }
void BM_DatLoad(benchmark::State& state) { Command(state, kRecipeLoad, u"dat"); }
BENCHMARK(BM_XmlSave)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_XmlLoad)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DatSave)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DatLoad)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace zorvik
