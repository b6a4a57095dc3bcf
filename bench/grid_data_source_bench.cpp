// Records read through the text-file grid source (MoveFirst, MoveNext and GetRecordText over
// a 100,000-line file), next to the floor: the same file read line by line with
// CKELStdioFile::ReadString, its separators replaced and the line copied out, in a plain loop.
// Both report lines per second.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "datasources/grid_data_source_text_file.h"
#include "platform/corelib/corelib.h"
#include "util/text_file.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

namespace fs = std::filesystem;

// Measures what the grid source adds to plain line reading. Each benchmark call builds its own
// temporary project with a generated text file, opens it process-wide, and reads the whole file
// once per iteration. The floor works on the file directly, while the other benchmark goes through
// the source's open, query and record steps. Leaving the function closes the project and deletes
// the folder.
constexpr int kLines = 100'000;
constexpr int kRecordSize = 255;

// A project holding "grid.txt": UTF-16 lines of four fields split by tabs and commas.
struct GridProject {
  // The process id keeps two runs at the same time out of each other's folder. root must stay
  // declared before file, which is built from it.
  fs::path root = fs::temp_directory_path() / ("zorvik_grid_bench_" + std::to_string(getpid()));
  fs::path file = root / "project" / "grid.txt";

  GridProject() {
    fs::create_directories(root / "project");
    std::ofstream(root / "project" / "Bench.app", std::ios::binary) << "[Options]\r\nCorvaneVersion=1\r\n";
    std::u16string text = u"\uFEFF";
    for (int i = 0; i < kLines; ++i)
      text += Utf8ToUtf16("Tank" + std::to_string(i) + "\t" + std::to_string(i % 977) + ".5,01/31/2026 10:" +
                          std::to_string(10 + i % 50) + ":00,Running\r\n");
    // The stream is a temporary, so the file is flushed and closed by the end of this statement,
    // before the project opens.
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(text.data()), static_cast<std::streamsize>(text.size() * 2));
    SetCoreFolders({Utf8ToUtf16((root / "bin").string()), Utf8ToUtf16((root / "bin" / "x.ini").string())});
    OpenProject(Utf8ToUtf16((root / "project" / "Bench.app").string()));
  }
  // The project is closed and the folders reset before the files beneath them are deleted.
  ~GridProject() {
    CloseProject();
    ResetCoreFolders();
    fs::remove_all(root);
  }
};

void BM_ReadStringAndReplaceFloor(benchmark::State& state) {
  GridProject project;
  CKELStdioFile file;
  if (!file.Open(project.file, CKELStdioFile::modeRead)) state.SkipWithError("the file does not open");
  // Each pass returns to where Open left the position, not to byte 0, so anything Open consumed is
  // not read again as text.
  const std::uint64_t start = file.GetPosition();
  std::u16string line;
  char16_t record[kRecordSize + 1];
  std::size_t characters = 0;
  for (auto _ : state) {
    file.Seek(static_cast<std::int64_t>(start), CKELStdioFile::begin);
    while (file.ReadString(line)) {
      for (char16_t& ch : line)
        if (ch == u'\t' || ch == u',') ch = u'|';
      // At most 255 characters are copied, leaving room for the terminator; the longest line here
      // has 43.
      const std::size_t count = std::min<std::size_t>(kRecordSize, line.size());
      std::copy_n(line.data(), count, record);
      record[count] = u'\0';
      characters += count;
    }
  }
  benchmark::DoNotOptimize(characters);
  state.SetItemsProcessed(state.iterations() * kLines);
}
BENCHMARK(BM_ReadStringAndReplaceFloor)->Unit(benchmark::kMillisecond);

void BM_TextFileSourceRecords(benchmark::State& state) {
  GridProject project;
  CGridDataSourceTextFile source;
  source.SetFileName(u"grid.txt");
  source.SetSeparatorFlags({1, 0, 1, 0, 0});
  source.SetSeparatorChar(u'|');
  source.SetReadOnly(1);
  // Query runs only if Open succeeded.
  if (!source.Open() || !source.Query(u"")) state.SkipWithError("the source does not open");
  char16_t record[kRecordSize + 1];
  std::size_t characters = 0;
  int records = 0;
  for (auto _ : state) {
    records = 0;
    for (bool more = source.MoveFirst(); more; more = source.MoveNext()) {
      characters += static_cast<std::size_t>(source.GetRecordText(record, kRecordSize));
      ++records;
    }
  }
  // Checks that the last pass saw the whole file, since the rate below assumes 100,000 lines per
  // pass.
  if (records != kLines) state.SkipWithError("a record is missing");
  benchmark::DoNotOptimize(characters);
  state.SetItemsProcessed(state.iterations() * kLines);
}
BENCHMARK(BM_TextFileSourceRecords)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zorvik
