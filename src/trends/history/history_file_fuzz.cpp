// History files come from disk, where anything may stand: a header of either version must be
// refused or read, and the records walked both ways, without reading past what is there.
#include <filesystem>

#include "testing/fuzz_support.h"
#include "trends/history/history_day_files.h"
#include "trends/history/history_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zorvik::fuzz::SilenceLog();
  zorvik::ParseHistoryHeaderV2(std::span<const std::uint8_t>(data, size));
  const std::filesystem::path file = zorvik::fuzz::InputFile("history.hst", data, size);
  for (const int mode : {zorvik::CHistoryFile::kModeRead, zorvik::CHistoryFile::kModeReverse}) {
    zorvik::CHistoryFile reader;
    if (!reader.Open(file, mode)) continue;
    for (int index = 0; index < reader.RecordCount() && index < 2000; index += 97) {
      if (!reader.SeekRecord(index)) break;
      double sum = reader.CurrentTime().ticks;
      for (const double value : reader.CurrentValues()) sum += value;
      (void)sum;
    }
  }
  zorvik::CHistoryFile writer;
  writer.WantedNames() = {u"A", u"B"};
  if (writer.Open(file, zorvik::CHistoryFile::kModeWrite)) writer.AppendGapRecord(zorvik::FileTime{1});
  return 0;
}
