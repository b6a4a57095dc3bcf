// Records judged by a filter, next to the floor: a hand-written predicate on the same field
// texts that does the same work (read Level as a number, test Name's prefix), so the
// figures read as ratios.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "datasources/filter_expression.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

// Compares a parsed filter with a hand-written test over the same random records. Each record is
// five small indices into pools of ready-made texts, and Fields turns them into string views, so
// both benchmarks pay the same cost to fetch a record. The records are built once, on first use,
// before the timed loops.
constexpr std::size_t kRecords = 1'000'000;
constexpr std::size_t kPoolSize = 1000;

// A million five-field records, each field picked from a pool of texts.
struct Records {
  std::array<std::vector<std::u16string>, 5> pools;
  std::vector<std::array<std::uint16_t, 5>> rows;

  // The fixed seed gives the same records in every run. Pool entry 85 reads "5.1" as Level, since
  // 85 % 40 is 5 and 85 % 7 is 1; minutes stay within 10 to 59, so they always have two digits.
  Records() {
    std::mt19937 random(42);
    for (std::size_t i = 0; i < kPoolSize; ++i) {
      pools[0].push_back(Utf8ToUtf16(std::to_string(i % 40) + "." + std::to_string(i % 7)));
      pools[1].push_back(Utf8ToUtf16((i % 3 ? "Tank" : "Pump") + std::to_string(i)));
      pools[2].push_back(Utf8ToUtf16("01/31/2026 10:" + std::to_string(10 + i % 50) + ":00"));
      pools[3].push_back(Utf8ToUtf16(std::to_string(i * 3)));
      pools[4].push_back(i % 2 ? u"Running" : u"Stopped");
    }
    rows.resize(kRecords);
    for (auto& row : rows)
      for (auto& field : row) field = static_cast<std::uint16_t>(random() % kPoolSize);
  }

  // The views point into the pools, so no text is copied. The index wraps, as a benchmark may run
  // more than a million iterations.
  std::array<std::u16string_view, 5> Fields(std::size_t i) const {
    const auto& row = rows[i % kRecords];
    return {pools[0][row[0]], pools[1][row[1]], pools[2][row[2]], pools[3][row[3]], pools[4][row[4]]};
  }
};

const Records& TheRecords() {
  static const Records records;
  return records;
}

void BM_HandWrittenPredicateFloor(benchmark::State& state) {
  const Records& records = TheRecords();
  std::size_t i = 0, passed = 0;
  for (auto _ : state) {
    const auto fields = records.Fields(i++);
    const std::u16string_view name = fields[1];
    // "10.1" with "Tank7" passes; "10.0" fails because the comparison is strict.
    if (WideToDouble(fields[0]) > 10 && name.size() >= 4 && name.substr(0, 4) == u"Tank") ++passed;
  }
  benchmark::DoNotOptimize(passed);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HandWrittenPredicateFloor);

void BM_FilterEvaluate(benchmark::State& state) {
  const Records& records = TheRecords();
  static const std::vector<std::u16string> names = {u"Level", u"Name", u"Time", u"Flow", u"State"};
  // Names and types run parallel to the pools: entry i describes field i of a record.
  static const std::vector<std::uint16_t> types = {2, 1, 8, 2, 1};
  CFilterExpression filter;
  // Parsed once before the loop, so only evaluation is timed.
  if (!filter.SetExpression(names, types, u"Level > 10 AND Name LIKE 'Tank*'", u"[]")) state.SkipWithError("no parse");
  std::size_t i = 0, passed = 0;
  for (auto _ : state) {
    const auto fields = records.Fields(i++);
    if (filter.Evaluate(std::span<const std::u16string_view>(fields))) ++passed;
  }
  benchmark::DoNotOptimize(passed);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FilterEvaluate);

}  // namespace
}  // namespace zorvik
