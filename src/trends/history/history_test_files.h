// Day files for the tests and benchmarks of the history readers, written by the trend task's
// own writers: version 2 through CreateHistoryFile and HistoryFileV2Writer, version 3 through
// CHistoryFile.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "trends/history/history_day_files.h"
#include "trends/history/history_file.h"
#include "util/file_time.h"

namespace zorvik::test {

// One record: its time (whole seconds for version 2) and one value per tag.
struct HistoryRecord {
  FileTime time;
  std::vector<double> values;
};

// The folder of `path`, made when it is missing; false when it cannot be.
inline bool MakeParentFolder(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::create_directories(path.parent_path(), error);
  return !error;
}

// Appends `records` to the version-2 file `path`, made with `names` (and its folder) when it is
// missing; false when a step fails.
inline bool AppendDayFileV2(const std::filesystem::path& path, const std::vector<std::u16string>& names,
                            const std::vector<HistoryRecord>& records) {
  if (!MakeParentFolder(path)) return false;
  if (!std::filesystem::exists(path) && !CreateHistoryFile(path, names)) return false;
  HistoryFileV2Writer writer;
  std::string error;
  if (!writer.Open(path, error)) return false;
  const auto header = writer.ReadHeader(error);
  if (!header) return false;
  std::vector<float> floats;
  for (const HistoryRecord& record : records) {
    floats.assign(record.values.begin(), record.values.end());
    const auto seconds = static_cast<std::uint32_t>(FileTimeToTimeT(record.time));
    if (!writer.Append(*header, seconds, floats, error)) return false;
  }
  return true;
}

inline bool AppendDayFileV3(const std::filesystem::path& path, const std::vector<std::u16string>& names,
                            const std::vector<HistoryRecord>& records) {
  if (!MakeParentFolder(path)) return false;
  CHistoryFile writer;
  writer.WantedNames() = names;
  if (!writer.Open(path, CHistoryFile::kModeWrite)) return false;
  for (const HistoryRecord& record : records)
    if (!writer.WriteRecord(record.values, record.time)) return false;
  return true;
}

}  // namespace zorvik::test
