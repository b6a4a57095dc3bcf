// CHistoryFile: a history file of version 3 (FILETIME and one double per tag), written in
// managed history mode and read record by record in either direction through a cache of 512
// records.
//
// Layout (little-endian, n tags, names text of L bytes): u16 version 3, u16 header length
// 70 + L, u16 record length 8(n + 1), u16 L, 60 zero bytes, i16 n at offset 68, the names
// text (each name in 8-bit characters followed by tab, blank, tab), then the records.
//
// Version-2 day files (history_day_files.h) are read as well, so that one reader serves both
// layouts: their 32-bit second counts and floats come out as FILETIMEs and doubles. They are
// never written through this class.
//
// Contract:
// - A version-3 header is taken only when its version is 3, its header length is 70 + L, its record
//   length 8(n + 1), n is not negative and the names text lies within the file and holds n
//   names; anything else fails the open.
// - Only whole records count: a length that is not header plus whole records counts the
//   whole ones, and a record is appended right after them (a torn tail is overwritten and
//   cut). WriteRecord takes exactly n values. Each record reaches the kernel before
//   WriteRecord returns.
// - Open forgets the names of a file opened before.
// - Opened for writing (mode 2) the file carries the writer's advisory lock; readers take none.
// - Repair builds the new file beside the old one under a unique private name, syncs it and
//   renames it over the path: the path always holds the old or the new file whole.
// - One thread at a time uses an object.
#pragma once

#include <sys/types.h>

#include <array>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "util/file_time.h"

namespace zorvik {

inline constexpr std::uint16_t kHistoryVersion3 = 3;
inline constexpr int kHistoryV3FixedHeader = 70;
inline constexpr int kHistoryCacheRecords = 512;
// The value of every column of a gap record.
inline constexpr std::uint64_t kHistoryGapBits = 0xC8460A5F7552857CULL;
double HistoryGapValue();

class CHistoryFile {
 public:
  static constexpr int kModeRead = 0;
  static constexpr int kModeReverse = 1;
  static constexpr int kModeWrite = 2;

  CHistoryFile() = default;
  ~CHistoryFile() { Close(); }
  CHistoryFile(const CHistoryFile&) = delete;
  CHistoryFile& operator=(const CHistoryFile&) = delete;

  // Mode 2: create or keep the file, writing a header into an empty one and rebuilding one
  // whose names differ from the wanted names (once per object). Modes 0 and 1: read from the
  // first or from the last record; fails for a file without records.
  bool Open(const std::filesystem::path& path, int mode);
  void Close();
  // One value per tag of the file; with no time, the current UTC time.
  bool WriteRecord(std::span<const double> values, std::optional<FileTime> time = std::nullopt);
  bool AppendGapRecord(std::optional<FileTime> time = std::nullopt);
  // `index` in reading order.
  bool SeekRecord(int index);
  // The current record: its time and values (valid until the next seek or close).
  FileTime CurrentTime() const;
  std::span<const double> CurrentValues() const;

  // Builds `path` anew for `wanted` names, keeping every record's time; values of names the
  // old file lacks are gap markers.
  static bool Repair(const std::filesystem::path& path, const std::vector<std::u16string>& wanted);

  std::vector<std::u16string>& WantedNames() { return m_wantedNames; }
  const std::unordered_map<std::u16string, int>& Names() const { return m_names; }
  int RecordCount() const { return m_recordCount; }
  int TagCount() const { return m_tagCount; }
  bool IsOpen() const { return m_fd >= 0; }
  bool WasRepaired() const { return m_repaired; }
  const std::filesystem::path& Path() const { return m_path; }

 private:
  bool ReadHeader(int mode);
  bool ReadHeaderV2(off_t size);
  void DecodeCurrent(const std::uint8_t* bytes);
  bool WriteNewHeader();
  bool NamesDiffer() const;
  bool LoadBlock(int record);
  void CloseFile();

  std::int32_t m_recordCount = -1;
  std::uint16_t m_version = kHistoryVersion3;
  bool m_repaired = false;
  int m_reverse = 0;
  std::unordered_map<std::u16string, int> m_names;
  std::vector<std::u16string> m_wantedNames;
  int m_fd = -1;
  int m_headerLength = 0;
  int m_recordLength = 0;
  int m_tagCount = 0;
  int m_currentRecord = 0;
  std::vector<std::uint8_t> m_cache;
  int m_cacheFirst = INT_MAX;
  int m_cacheLast = -1;
  std::vector<double> m_current;
  FileTime m_currentTime;
  std::filesystem::path m_path;
};

}  // namespace zorvik
