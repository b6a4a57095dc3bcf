// The core library's history samples of one tag (TRGetSamples2): the records of the tag's
// trend group (or of one named history file) from a start time on, as (time, value) pairs,
// read through CHistoryFileSource from the day files the trend task writes.
//
// Contract:
// - `samples` holds maximum + 1 entries: the last record at or before the start (when there
//   is one) and up to `maximum` records after it, ascending.
// - `spanSeconds` bounds the read to [start, start + span]; 0 reads to the newest record.
//   `resolutionSeconds` skips records closer than that to the sample before (0: every one).
// - The tag's history column and group come from the trend engine (TRGetTagInfo); a name the
//   engine does not know is looked up as a column of `file` only.
// - `file` (null for the group's day files) must lie inside the project folder; another path
//   fails with a log line.
// - `last` receives the time of the last sample delivered and is left alone when none was.
// - 0 (count 0) for an unknown tag or a refused file; nonzero otherwise, also with no sample.
// - Thread-safe: every call reads with a source of its own.
#pragma once

#include <cstdint>
#include <string_view>

#include "util/file_time.h"

namespace zorvik {

struct HistorySample {
  FileTime time;
  double value = 0;
};

// The short form of a sample: seconds since 1970 (UTC) and the value as a float.
struct HistorySampleShort {
  std::uint32_t time = 0;
  float value = 0;
};
static_assert(sizeof(HistorySampleShort) == 8);

// TRGetSamples2 in the short form; a time before 1970 or after 2106 is clamped to that range.
int TRGetSamples(HistorySampleShort* samples, std::uint32_t& count, std::u16string_view tag, const FileTime& start,
                 std::uint32_t spanSeconds, double resolutionSeconds, std::uint32_t maximum, const char16_t* file,
                 FileTime& last);

int TRGetSamples2(HistorySample* samples, std::uint32_t& count, std::u16string_view tag, const FileTime& start,
                  std::uint32_t spanSeconds, double resolutionSeconds, std::uint32_t maximum, const char16_t* file,
                  FileTime& last);

}  // namespace zorvik
