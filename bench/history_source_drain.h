// One pass of a history-file source over group 1 between two times, every record's time and
// values summed so that nothing is optimised away. Shared by the benchmarks that measure the
// source directly.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "trends/history/history_file_source.h"

namespace zorvik {

inline void DrainHistorySource(benchmark::State& state, CHistoryFileSource& source, FileTime from, FileTime to,
                               std::vector<double>& values, std::int64_t& records) {
  for (auto _ : state) {
    double sum = 0;
    source.SetGroup(1);
    if (!source.Query(from, to, 0)) {
      state.SkipWithError("query");
      break;
    }
    do {
      FileTime time;
      source.GetRecordTime(time);
      source.GetValues(values);
      sum += static_cast<double>(time.ticks);
      for (const double value : values) sum += value;
      ++records;
    } while (source.MoveNext());
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(records);
}

}  // namespace zorvik
