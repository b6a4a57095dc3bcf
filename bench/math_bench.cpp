// A math group of 1,000 typical rows (five tag reads, four operators, one write) run by the
// engine's group runner, next to its floor: the same rows as plain C++ over the same
// core-library reads and writes, so the figures read as a ratio.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "platform/corelib/core_library.h"
#include "platform/corelib/corelib_tags.h"
#include "platform/expr/expression_engine.h"
#include "platform/expr/math_groups.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

// Compares compiled math rows with the same arithmetic in C++. Group loads the tags, fills the
// sources, and prepares each row twice: as compiled code in the runner's row map, and as plain
// keys for the floor. Names are looked up and expressions compiled once, before timing. Both
// benchmarks write the same targets but leave the sources alone, so each pass computes the same
// results.
constexpr int kRows = 1000;
constexpr int kSources = 1024;  // Values[0] .. Values[1023]

TagAddressKey Key(std::u16string_view name) {
  TagAddressKey key;
  DBGetVar(key, name);
  return key;
}

// Row i: Out[i] = Values[i] + Values[i + 1] * Values[i + 2] - Values[i + 3] + Values[i + 4].
struct Group {
  // Declared first, so the library is destroyed last.
  CoreLibrary library;
  MathHeaderCodeArray headerCode;
  MathRowMapArray rowMaps;
  MathSpecialRowArray specialRows;
  std::vector<std::array<TagAddressKey, 5>> sources;
  std::vector<TagAddressKey> targets;

  Group() {
    library.LoadTagList(ParseTagList(u"Values Real[1023]\nOut Real[999]\n"));
    // Source i holds i * 0.5, so row 0 gives 0 + 0.5 * 1 - 1.5 + 2 = 1.
    for (int i = 0; i < kSources; ++i) CVWriteDouble(Key(FormatWide(u"Values[%d]", i)), i * 0.5, -1);
    // The three arrays are parallel by group number; each gets one entry, at index 0, which is the
    // group the benchmark runs.
    headerCode.push_back(Copy(CompileExpression(u"").code));
    rowMaps.push_back(std::make_unique<MathRowMap>());
    specialRows.push_back(std::make_unique<MathSpecialRows>());
    for (int row = 0; row < kRows; ++row) {
      // The highest index used is 999 + 4 = 1003, so the remainder does not wrap with these sizes.
      const auto name = [row](int offset) { return FormatWide(u"Values[%d]", (row + offset) % kSources); };
      auto entry = std::make_unique<MathRowEntry>();
      entry->tag = Key(FormatWide(u"Out[%d]", row));
      entry->code = Copy(CompileExpression(FormatWide(u"%s + %s * %s - %s + %s", name(0), name(1), name(2), name(3),
                                                      name(4)))
                             .code);
      targets.push_back(entry->tag);
      sources.push_back({Key(name(0)), Key(name(1)), Key(name(2)), Key(name(3)), Key(name(4))});
      // The entry is moved into the map here, so its tag has to be copied to targets first.
      rowMaps[0]->rows.emplace(static_cast<std::uint16_t>(row), std::move(entry));
    }
  }

  // Only the bytes are handed on, not their length, so whoever runs the block must find its end
  // from the code itself.
  static MathCode Copy(const std::vector<std::uint8_t>& code) {
    MathCode block(new std::uint8_t[code.size()]);
    std::copy(code.begin(), code.end(), block.get());
    return block;
  }
};

Group& Shared() {
  static Group group;
  return group;
}

void BM_MathRowsPlainFloor(benchmark::State& state) {
  Group& group = Shared();
  for (auto _ : state) {
    for (int row = 0; row < kRows; ++row) {
      const auto& keys = group.sources[static_cast<std::size_t>(row)];
      double v[5];
      for (int i = 0; i < 5; ++i) CVReadDouble(keys[static_cast<std::size_t>(i)], v[i]);
      // The operators and their order match the compiled row, so both sides do the same sums.
      CVWriteDouble(group.targets[static_cast<std::size_t>(row)], v[0] + v[1] * v[2] - v[3] + v[4], -1);
    }
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_MathRowsPlainFloor);

void BM_MathRowsExecuteList(benchmark::State& state) {
  Group& group = Shared();
  for (auto _ : state)
    benchmark::DoNotOptimize(
        MTExecuteList(group.headerCode, group.rowMaps, group.specialRows, 0, kMathWhole, -1, 200, 100));
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_MathRowsExecuteList);

}  // namespace
}  // namespace zorvik
