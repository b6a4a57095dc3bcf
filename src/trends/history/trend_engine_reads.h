// The core library's trend-engine reads of a group's history: sample records between two
// times for the trend grid source, from the same day files the trend task writes, through
// CHistoryFileSource (one reader of day files, not two). They stand beside that reader, above
// the core library in the build order.
//
// Contract:
// - `group` is the group's number from 1, as the day files are named; `folder` is empty for
//   the group's day files in the project's history folder, or names a batch there: a plain
//   name (no separator, no ".."), a folder of the group's day files or a single history file.
//   Any other folder text fails with a log line.
// - Records come in ascending time, at most `capacity` of them, each with its time and
//   `valuesPerRecord` values in the order of `tags` (a name's value, 0 for a name the record's
//   file lacks). `count` and `available` receive the number delivered.
// - A seek read (`seek` 1) starts at the last record at or before `range.start` (at the first
//   record after it when there is none) and ignores `range.end`.
// - The resolution and `flag` are accepted for the callers' form: every record is delivered.
// - Nonzero when at least one record was delivered.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

#include "util/file_time.h"
#include "util/no_case_hash.h"

namespace zorvik {

struct TrendSampleRecord {
  FileTime time;
  double* values = nullptr;
};

struct TrendTimeRange {
  FileTime start;
  FileTime end;
};

// Tag name to value index in a sample record; names compare without regard to case.
using TrendTagIndex = std::unordered_map<std::u16string, int, NoCaseHash, NoCaseEqual>;

// Fills `tags` with the names the group's history holds (the first file of the range, each at
// its column); the number of names, 0 when no file is found.
int TRGetTrendFileInfo2(int group, const TrendTimeRange& range, std::u16string_view folder, TrendTagIndex& tags);
// The same from a file of the range only: none is looked for next to it.
int TRGetTrendFileInfo(int group, const TrendTimeRange& range, std::u16string_view folder, TrendTagIndex& tags);

// TRGetRegisters2 without a seek: the records inside the range.
int TRGetRegisters(TrendSampleRecord* records, int& count, int group, const TrendTimeRange& range, int flag,
                   double resolution, int capacity, std::u16string_view folder, int& available, int valuesPerRecord,
                   const TrendTagIndex& tags);

int TRGetRegisters2(TrendSampleRecord* records, int& count, int group, const TrendTimeRange& range, int flag,
                    double resolution, int capacity, std::u16string_view folder, int& available, int valuesPerRecord,
                    int seek, const TrendTagIndex& tags);

// A batch's records: `folder` names the batch.
int TRGetBatchRegisters(TrendSampleRecord* records, int& count, int group, const TrendTimeRange& range, int flag,
                        double resolution, int capacity, std::u16string_view folder, int& available,
                        int valuesPerRecord, int seek, const TrendTagIndex& tags);

// Logs each day file of the range's first and last day (in the group's folder or the batch
// folder) that holds no history file; whether there was one. For a read that found nothing.
bool ReportDamagedDayFiles(int group, const TrendTimeRange& range, std::u16string_view folder);

// Whether a batch text may name a batch in the history folder: not empty, no separator, not
// "." or "..".
bool IsPlainBatchName(std::u16string_view name);

}  // namespace zorvik
