// Report template lines filled in, text and RTF, next to their floor: the same field
// expressions expanded alone by CVExecuteString, so the figures read as ratios.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "logic/report_text.h"
#include "platform/corelib/core_library.h"
#include "platform/corelib/corelib.h"
#include "platform/expr/expression_engine.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

namespace fs = std::filesystem;
// Lines per iteration, shared by the floor and both line benchmarks so that their items per second
// compare directly.
constexpr int kLines = 1000;

// A throwaway project in a temporary folder. The files must exist before the project is opened,
// and the tags must be loaded before their keys are looked up. The destructor closes the project
// before deleting its folder; the library member goes only after that.
struct Setup {
  fs::path folder;
  CoreLibrary library;

  Setup() {
    // A writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/zorvik_report_bench_XXXXXX";
    folder = ::mkdtemp(pattern);
    fs::create_directories(folder / "project" / "Config");
    fs::create_directories(folder / "bin");
    std::ofstream(folder / "project" / "Bench.app") << "[Options]\r\nCorvaneVersion=1\r\n";
    SetCoreFolders({Utf8ToUtf16((folder / "bin").string()), Utf8ToUtf16((folder / "bin" / "Corvane32.ini").string())});
    OpenProject(Utf8ToUtf16((folder / "project" / "Bench.app").string()));
    library.LoadTagList(ParseTagList(u"Tank1 Real\nCount Integer\nLabel String\nLevel Real\n"));
    // Values go in as text for every tag, the Real and Integer ones too.
    for (const auto& [name, value] : {std::pair{u"Tank1", u"3.14159"}, std::pair{u"Count", u"255"},
                                      std::pair{u"Label", u"Pump A"}, std::pair{u"Level", u"42.5"}}) {
      TagAddressKey key;
      DBGetVar(key, name);
      CVWriteString(key, value, -1);
    }
  }
  ~Setup() {
    CloseProject();
    ResetCoreFolders();
    fs::remove_all(folder);
  }
};

// Built by whichever benchmark runs first, before its timed loop, and torn down at program exit.
Setup& Shared() {
  static Setup setup;
  return setup;
}

constexpr std::u16string_view kTextLine = u"Tank {Tank1 2} m, count {Count}, {Label} at {Level}, code {Count H}";
// Bare braces are RTF groups here, as around the bold word, so the field braces are escaped.
constexpr std::u16string_view kRtfLine =
    u"{\\b Tank} \\{Tank1 2\\} m, count \\{Count\\}, \\{Label\\} at \\{Level\\}, code \\{Count H\\}\\par";
// The same five fields as the expressions the lines evaluate in the end.
const std::u16string kFields[] = {u"{Format(\"%.2f\",Tank1)}", u"{Count}", u"{Label}", u"{Level}",
                                  u"{Format(\"%H\",Count)}"};

void BM_FieldsAloneFloor(benchmark::State& state) {
  Shared();
  char16_t result[1025];
  for (auto _ : state)
    for (int line = 0; line < kLines; ++line)
      for (const std::u16string& field : kFields) {
        CVExecuteString(field.c_str(), result, 1025, 1);
        benchmark::DoNotOptimize(result);
      }
  // Counts lines, not fields: each line stands for five expansions, so 1000 items cover 5000
  // calls.
  state.SetItemsProcessed(state.iterations() * kLines);
}
BENCHMARK(BM_FieldsAloneFloor)->Unit(benchmark::kMillisecond);

// The line and the mode must belong together: plain braces with the text mode, escaped ones with
// the RTF mode.
void Lines(benchmark::State& state, std::u16string_view line, int mode) {
  Shared();
  for (auto _ : state)
    for (int i = 0; i < kLines; ++i) benchmark::DoNotOptimize(ReportTextToRtf(line, mode, true));
  state.SetItemsProcessed(state.iterations() * kLines);
}

void BM_TextLines(benchmark::State& state) { Lines(state, kTextLine, kReportTextMode); }
void BM_RtfLines(benchmark::State& state) { Lines(state, kRtfLine, kReportRtfMode); }
BENCHMARK(BM_TextLines)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RtfLines)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zorvik
