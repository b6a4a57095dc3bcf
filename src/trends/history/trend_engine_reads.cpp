/*
 * Answers trend reads by pointing a CHistoryFileSource at a group's day files or a batch, running
 * a time query and copying what the source stands on into the caller's buffers. The public reads
 * are thin fronts for two helpers, ReadRegisters for samples and ReadTagNames for names, and both
 * go through Prepare, which must succeed before a query. Each call builds its own source, so no
 * position is kept between calls. A name read that finds no file ends in ReportDamagedDayFiles; a
 * sample read that finds nothing just returns 0.
 */
#include "trends/history/trend_engine_reads.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

#include "platform/corelib/corelib_project.h"
#include "platform/win/file_search.h"
#include "trends/history/history_day_files.h"
#include "trends/history/history_file.h"
#include "trends/history/history_file_source.h"
#include "util/diagnostic_log.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

// Points `source` at the group's day files or at the batch that `folder` names.
bool Prepare(CHistoryFileSource& source, int group, std::u16string_view folder) {
  const std::u16string history = APGetAppHstPath();
  if (history.empty() || group < 1) return false;
  if (folder.empty()) {
    source.SetGroup(group);
    return source.SetFolder(history);
  }
  // The name is checked before it is joined to the history path, because a separator or ".." could
  // lead out of that folder.
  if (!IsPlainBatchName(folder)) {
    LogLine(LogLevel::Error,
            FormatWide(u"Trend engine: the batch \"%s\" is not a name in the history folder; nothing is read", folder));
    return false;
  }
  const std::u16string path = history + u"\\" + std::u16string(folder);
  // With the error code a missing path gives false instead of an exception, and the batch is then
  // taken for a single file.
  std::error_code error;
  if (std::filesystem::is_directory(ResolvePathNoCase(path), error)) {
    source.SetGroup(group);
    return source.SetFolder(path);
  }
  // A single file is named by its path, so no group is set for it.
  source.SetFileName(path);
  return source.SetFolder(history);
}

// The folder of the group's day files: the history folder or a batch folder in it.
std::u16string DayFileFolder(std::u16string_view folder) {
  // The batch name is joined unchecked; the caller must have passed it through IsPlainBatchName.
  const std::u16string history = APGetAppHstPath();
  return folder.empty() ? history : history + u"\\" + std::u16string(folder);
}

// A file that starts as no history file of either layout does.
bool IsDamaged(const std::filesystem::path& path) {
  // The length of a version-2 header with the most tags, so one read brings in all that the parser
  // can need.
  constexpr std::size_t kLongestHeader = kHistoryV2FixedHeader + kHistoryV2NameSlot * kHistoryMaxTags;
  std::ifstream file(path, std::ios::binary);
  std::vector<std::uint8_t> bytes(kLongestHeader);
  file.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // Most files are shorter or longer than the buffer; cutting it to the bytes really read keeps
  // the parser off the zero filling.
  bytes.resize(static_cast<std::size_t>(file.gcount()));
  if (bytes.size() < 2) return true;
  // The low byte comes first: 2, 0 is version 2, while a text that starts with "th" gives 0x6874
  // and matches neither version.
  const int version = bytes[0] | bytes[1] << 8;
  if (version == kHistoryVersion3) return false;
  return version != kHistoryVersion2 || !ParseHistoryHeaderV2(bytes);
}

bool QueryRange(CHistoryFileSource& source, const TrendTimeRange& range, bool seek) {
  if (!seek) return source.Query(range.start, range.end, 0);
  // The record at the time itself counts as "at or before": the window opens one tick later.
  // Without a record before it, the reader looks no further: then the first one after.
  const FileTime after{range.start.ticks + 1};
  // With a record at tick 1000 and a start of 1000, the window opens at 1001, so that record lies
  // before it and is the one found. The second query runs only when the first finds nothing.
  return source.Query(after, FileTime{}, CHistoryFileSource::kFlagBeforeStart) || source.Query(after, FileTime{}, 0);
}

int ReadRegisters(TrendSampleRecord* records, int& count, int group, const TrendTimeRange& range, int capacity,
                  std::u16string_view folder, int& available, int valuesPerRecord, bool seek,
                  const TrendTagIndex& tags) {
  // Both counts are cleared before the first exit, so a failed read never leaves the caller's old
  // numbers standing.
  count = 0;
  available = 0;
  if (records == nullptr || capacity <= 0 || valuesPerRecord < 0) return 0;
  CHistoryFileSource source;
  if (!Prepare(source, group, folder) || !QueryRange(source, range, seek)) return 0;
  // Each name's column in the current file, found again whenever another day's file is read.
  std::vector<std::pair<int, int>> columns;  // (value index, file column)
  std::int64_t columnsDay = -1;
  // A separate flag marks the first round, so no day number has to be reserved to mean "not looked
  // up yet".
  bool columnsKnown = false;
  do {
    if (!columnsKnown || source.CurrentDay() != columnsDay) {
      // The same name can sit in another column the next day, so old pairs must go. Indices
      // outside the caller's value array are left out here, which keeps the writes below within
      // bounds.
      columns.clear();
      for (const auto& [name, index] : tags)
        if (index >= 0 && index < valuesPerRecord) columns.emplace_back(index, source.GetColumnIndex(name));
      columnsDay = source.CurrentDay();
      columnsKnown = true;
    }
    TrendSampleRecord& record = records[count];
    source.GetRecordTime(record.time);
    // A record without a value array still gets its time.
    if (record.values != nullptr) {
      // Zeros go in first, because a name that the file lacks has a negative column and is skipped
      // below.
      for (int value = 0; value < valuesPerRecord; ++value) record.values[value] = 0;
      for (const auto& [index, column] : columns)
        if (column >= 0) record.values[index] = source.GetValue(column);
    }
    ++count;
  } while (count < capacity && source.MoveNext());
  // The query already stands on a record, so the loop body has run at least once and the count is
  // 1 or more.
  available = count;
  return 1;
}

// The names of a file of the range into `tags`; with `nearby` a file next to the range counts.
int ReadTagNames(int group, const TrendTimeRange& range, std::u16string_view folder, TrendTagIndex& tags,
                 bool nearby) {
  CHistoryFileSource source;
  if (!Prepare(source, group, folder)) return 0;
  // A file near the range names the tags too, as a seek's window may hold no record: the next
  // one after it, else the last one before it.
  if (!source.Query(range.start, range.end, 0) &&
      (!nearby || (!source.Query(range.start, range.end, CHistoryFileSource::kFlagAfterEnd) &&
                   !source.Query(range.start, range.end, CHistoryFileSource::kFlagBeforeStart)))) {
    ReportDamagedDayFiles(group, range, folder);
    return 0;
  }
  std::vector<std::u16string> names;
  source.GetTagNames(names);
  // An unnamed column is skipped but keeps its number, and it counts in the result: "A", "", "B"
  // gives A 0, B 2 and returns 3. Entries already in the map are not replaced, so a repeated name
  // keeps its first column.
  for (std::size_t column = 0; column < names.size(); ++column)
    if (!names[column].empty()) tags.try_emplace(names[column], static_cast<int>(column));
  return static_cast<int>(names.size());
}

}  // namespace

bool ReportDamagedDayFiles(int group, const TrendTimeRange& range, std::u16string_view folder) {
  // The same limits as in Prepare, needed again because this function is also called directly.
  if (group < 1 || (!folder.empty() && !IsPlainBatchName(folder))) return false;
  const std::u16string base = DayFileFolder(folder);
  bool damaged = false;
  std::vector<std::u16string> seen;
  for (const FileTime time : {range.start, range.end}) {
    // A zero time is an open end, as in a seek, and names no day.
    if (time.ticks == 0) continue;
    const std::u16string path = base + u"\\" + HistoryDayFileName(group, LocalDateOf(FileTimeToTimeT(time)));
    // A range within one day gives the same path twice; it is checked and logged once.
    if (std::find(seen.begin(), seen.end(), path) != seen.end()) continue;
    seen.push_back(path);
    std::error_code error;
    const std::filesystem::path file = ResolvePathNoCase(path);
    // A missing file is no damage. That test comes first, since IsDamaged would take a file it
    // cannot open for a damaged one.
    if (!std::filesystem::is_regular_file(file, error) || !IsDamaged(file)) continue;
    LogLine(LogLevel::Error, u"Trend engine: the history file " + path + u" is damaged; it is not read");
    damaged = true;
  }
  return damaged;
}

bool IsPlainBatchName(std::u16string_view name) {
  // The colon rules out drive forms such as "C:x". Dots inside a name are fine: "Lot..1" passes.
  return !name.empty() && name.find_first_of(u"\\/:") == std::u16string_view::npos && name != u"." && name != u"..";
}

int TRGetTrendFileInfo2(int group, const TrendTimeRange& range, std::u16string_view folder, TrendTagIndex& tags) {
  return ReadTagNames(group, range, folder, tags, true);
}

int TRGetTrendFileInfo(int group, const TrendTimeRange& range, std::u16string_view folder, TrendTagIndex& tags) {
  return ReadTagNames(group, range, folder, tags, false);
}

int TRGetRegisters(TrendSampleRecord* records, int& count, int group, const TrendTimeRange& range, int flag,
                   double resolution, int capacity, std::u16string_view folder, int& available, int valuesPerRecord,
                   const TrendTagIndex& tags) {
  return TRGetRegisters2(records, count, group, range, flag, resolution, capacity, folder, available, valuesPerRecord,
                         0, tags);
}

int TRGetRegisters2(TrendSampleRecord* records, int& count, int group, const TrendTimeRange& range, int,
                    double, int capacity, std::u16string_view folder, int& available, int valuesPerRecord, int seek,
                    const TrendTagIndex& tags) {
  return ReadRegisters(records, count, group, range, capacity, folder, available, valuesPerRecord, seek != 0, tags);
}

int TRGetBatchRegisters(TrendSampleRecord* records, int& count, int group, const TrendTimeRange& range, int,
                        double, int capacity, std::u16string_view folder, int& available, int valuesPerRecord,
                        int seek, const TrendTagIndex& tags) {
  // Prepare takes an empty folder for the group's own day files, so without this check a batch
  // read would deliver records of the wrong source.
  if (folder.empty()) {
    count = 0;
    available = 0;
    LogLine(LogLevel::Error, u"Trend engine: a batch read names no batch; nothing is read");
    return 0;
  }
  return ReadRegisters(records, count, group, range, capacity, folder, available, valuesPerRecord, seek != 0, tags);
}

}  // namespace zorvik
