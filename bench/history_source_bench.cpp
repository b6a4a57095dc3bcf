// Records per second read by CHistoryFileSource (Query, then MoveNext with the time and every
// value) over seven day files of 86,400 one-second records of 10 tags, next to their floor:
// reading the same files with plain read(2) in 64 KiB blocks and touching the same words, so
// the figures read as ratios.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "history_source_drain.h"
#include "trends/history/history_file_source.h"
#include "trends/history/history_test_files.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

namespace fs = std::filesystem;

// Compares the history source with raw file reads over a week of generated day files. The files
// are written once to a temporary folder, on first use, and deleted at process exit. The floor
// walks the bytes of each file itself, while the source benchmark hands the folder and a time
// range to the shared drain loop. Both count records as they go, so the rates rest on what was
// really read.
constexpr int kDays = 7;
constexpr int kRecordsPerDay = 86400;
constexpr int kTags = 10;
constexpr std::int64_t kFirstDay = 1709596800;  // 2024-03-05 00:00 UTC

FileTime SecondsToFileTime(std::int64_t seconds) { return TimeTToFileTime(static_cast<std::time_t>(seconds)).value(); }

struct SevenDays {
  SevenDays() {
    // The zone is set before any file is named, so local dates change at the same midnights as
    // kFirstDay plus whole days.
    setenv("TZ", "UTC0", 1);
    tzset();
    char folder[] = "/tmp/zorvik-history-source-bench-XXXXXX";
    root = mkdtemp(folder);
    std::vector<std::u16string> names;
    for (int tag = 0; tag < kTags; ++tag) names.push_back(u"Tag" + Utf8ToUtf16(std::to_string(tag)));
    for (int day = 0; day < kDays; ++day) {
      std::vector<test::HistoryRecord> records(kRecordsPerDay);
      for (int second = 0; second < kRecordsPerDay; ++second) {
        const std::int64_t at = kFirstDay + day * 86400LL + second;
        // Values run from 0 to 999, whole numbers that a float holds exactly; second 86399 stores
        // 399.
        records[static_cast<std::size_t>(second)] = {SecondsToFileTime(at), std::vector<double>(kTags, second % 1000)};
      }
      const fs::path file = root / Utf16ToUtf8(HistoryDayFileName(1, LocalDateOf(kFirstDay + day * 86400LL)));
      test::AppendDayFileV2(file, names, records);
      files.push_back(file);
    }
  }
  ~SevenDays() {
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::error_code error;
    fs::remove_all(root, error);
  }
  fs::path root;
  std::vector<fs::path> files;
};

SevenDays& Files() {
  static SevenDays days;
  return days;
}

// The floor: every file read in 64 KiB blocks, each record's time word and values summed.
void BM_PlainRead(benchmark::State& state) {
  const SevenDays& days = Files();
  std::vector<std::uint8_t> block(65536);
  // For ten tags the header is 2620 bytes and a record 44: a four-byte time and ten four-byte
  // floats.
  const std::size_t header = 60 + 256 * kTags;
  const std::size_t record = 4 * (kTags + 1);
  std::int64_t records = 0;
  for (auto _ : state) {
    double sum = 0;
    for (const fs::path& file : days.files) {
      const int fd = open(file.c_str(), O_RDONLY);
      // Holds the tail of a record cut by a block's end. The first 65536-byte block has 1489 whole
      // records and 20 bytes over, which are joined to the next block.
      std::vector<std::uint8_t> carry;
      if (read(fd, block.data(), header) != static_cast<ssize_t>(header)) state.SkipWithError("header");
      for (ssize_t got; (got = read(fd, block.data(), block.size())) > 0;) {
        carry.insert(carry.end(), block.begin(), block.begin() + got);
        std::size_t at = 0;
        for (; at + record <= carry.size(); at += record, ++records) {
          std::uint32_t seconds = 0;
          std::memcpy(&seconds, &carry[at], 4);
          sum += seconds;
          for (int tag = 0; tag < kTags; ++tag) {
            float value = 0;
            std::memcpy(&value, &carry[at + 4 + 4 * static_cast<std::size_t>(tag)], 4);
            sum += value;
          }
        }
        carry.erase(carry.begin(), carry.begin() + static_cast<std::ptrdiff_t>(at));
      }
      close(fd);
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(records);
}
BENCHMARK(BM_PlainRead)->Unit(benchmark::kMillisecond);

void BM_HistoryFileSource(benchmark::State& state) {
  const SevenDays& days = Files();
  CHistoryFileSource source;
  source.SetFolder(Utf8ToUtf16(days.root.string()));
  std::int64_t records = 0;
  // Sized to the tag count before the drain loop passes it to GetValues.
  std::vector<double> values(kTags);
  // The range ends on the last second of day seven, so a full pass covers 604,800 records.
  DrainHistorySource(state, source, SecondsToFileTime(kFirstDay), SecondsToFileTime(kFirstDay + kDays * 86400LL - 1), values, records);
}
BENCHMARK(BM_HistoryFileSource)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zorvik
