// Day files come from disk, where anything may stand: a window over two days of the same
// bytes must deliver records or nothing, both ways and with every flag, without reading past
// what is there. The first 17 bytes choose the window: start and end as signed second offsets
// from 5 March 2024 (0: not given) and the flags.
#include <cstring>
#include <filesystem>
#include <fstream>

#include "testing/fuzz_support.h"
#include "trends/history/history_file_source.h"
#include "util/wide_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zorvik::fuzz::SilenceLog();
  constexpr size_t kWindow = 17;
  if (size < kWindow) return 0;
  std::int64_t offsets[2] = {};
  std::memcpy(offsets, data, 16);
  const std::filesystem::path folder = std::filesystem::current_path() / (std::to_string(getpid()) + "_hst");
  std::filesystem::create_directories(folder);
  for (const char* name : {"01240305.hst", "01240306.hst"}) {
    std::ofstream file(folder / name, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data + kWindow), static_cast<std::streamsize>(size - kWindow));
  }
  const std::uint64_t base = 133541856000000000ULL;  // 2024-03-05 00:00 UTC
  const auto time = [&](std::int64_t offset) {
    // Within about 68 years of the base, so the day search stays short.
    const auto seconds = static_cast<std::int64_t>(static_cast<std::int32_t>(offset));
    return offset == 0 ? zorvik::FileTime{} : zorvik::FileTime{base + static_cast<std::uint64_t>(seconds * 10'000'000)};
  };
  zorvik::CHistoryFileSource source;
  source.SetFolder(zorvik::Utf8ToUtf16(folder.string()));
  source.SetGroup(1);
  if (source.Query(time(offsets[0]), time(offsets[1]), data[16] & 3)) {
    std::vector<double> values(4);
    for (int record = 0; record < 5000; ++record) {
      zorvik::FileTime stamp;
      source.GetRecordTime(stamp);
      source.GetValues(values);
      std::vector<std::u16string> names;
      source.GetTagNames(names);
      if (!names.empty()) (void)source.GetColumnIndex(names.front());
      if (!source.MoveNext()) break;
    }
  }
  return 0;
}
