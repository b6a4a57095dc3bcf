// Rows held by a trend data source through AddRow (pooled row, ordered insert, trim) for
// 100,000 rows of three fields in time order with every hundredth row late, next to the floor:
// the same rows appended as copies to a std::deque. Both report rows per second; the goal is
// at least half the floor's rate.
#include <benchmark/benchmark.h>

#include <deque>
#include <vector>

#include "datasources/trend_data_source_base.h"

namespace zorvik {
namespace {

constexpr int kRows = 100'000;
constexpr int kFields = 3;
constexpr std::uint64_t kSecond = 10'000'000;

// Row i is stamped i seconds after the start, except every hundredth, which arrives 50 s late.
std::vector<CTrendValueArray> MakeRows() {
  std::vector<CTrendValueArray> rows(kRows);
  constexpr std::uint64_t kStart = 133'500'000'000'000'000ULL;
  for (int i = 0; i < kRows; ++i) {
    const int second = i % 100 == 99 ? i - 50 : i;
    rows[static_cast<std::size_t>(i)].Add(CTrendValue::FromTicks(kStart + static_cast<std::uint64_t>(second) * kSecond));
    for (int f = 0; f < kFields; ++f) rows[static_cast<std::size_t>(i)].Add(CTrendValue::FromDouble(i * 0.5 + f));
  }
  return rows;
}

void BM_DequeCopiesFloor(benchmark::State& state) {
  const std::vector<CTrendValueArray> rows = MakeRows();
  std::deque<CTrendValueArray> held;
  for (auto _ : state) {
    for (const CTrendValueArray& row : rows) held.push_back(row);
    benchmark::DoNotOptimize(held.back().GetSize());
    state.PauseTiming();
    held.clear();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_DequeCopiesFloor)->Unit(benchmark::kMillisecond);

void BM_TrendSourceAddRow(benchmark::State& state) {
  const std::vector<CTrendValueArray> rows = MakeRows();
  CTrendDataSourceBase trend;
  trend.SetDecimation(false, 0);
  for (auto _ : state) {
    for (const CTrendValueArray& row : rows) trend.AddRow(row);
    benchmark::DoNotOptimize(trend.GetRowCount());
    state.PauseTiming();
    trend.ClearRows();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_TrendSourceAddRow)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zorvik
