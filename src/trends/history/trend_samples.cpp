/*
 * Reads the recorded values of one tag from history files into the caller's array, thinned to a
 * minimum distance in time. TRGetSamples2 settles the column name and the source first, then
 * places the source on the last record before the window and walks forward until the array or the
 * window is used up. TRGetSamples lets it fill a temporary array of full samples and narrows those
 * one by one.
 */
#include "trends/history/trend_samples.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/corelib/corelib_project.h"
#include "platform/corelib/history_engine.h"
#include "platform/win/confined_path.h"
#include "trends/history/history_file_source.h"
#include "util/diagnostic_log.h"
#include "util/wide_text.h"

namespace zorvik {

int TRGetSamples2(HistorySample* samples, std::uint32_t& count, std::u16string_view tag, const FileTime& start,
                  std::uint32_t spanSeconds, double resolutionSeconds, std::uint32_t maximum, const char16_t* file,
                  FileTime& last) {
  count = 0;
  if (samples == nullptr) return 0;
  TrendTagInfo info;
  const bool known = TRGetTagInfo(tag, info) != 0;
  // A tag the engine does not know, or knows without a history column, is looked up under its own
  // name.
  const std::u16string column = known && !info.historyColumn.empty() ? info.historyColumn : std::u16string(tag);
  const std::u16string history = APGetAppHstPath();
  CHistoryFileSource source;
  if (file != nullptr) {
    const std::u16string project = APGetAppPath();
    if (!IsPathInside(file, project) || NormalPath(file) == NormalPath(project)) {
      LogLine(LogLevel::Error,
              FormatWide(u"TRGetSamples2: the file \"%s\" lies outside the project folder and is not read", file));
      return 0;
    }
    source.SetFileName(file);
  } else {
    if (!known) return 0;
    // The engine counts groups from 0, the day files from 1.
    source.SetGroup(info.group + 1);
  }
  source.SetFolder(history);

  const FileTime end = spanSeconds == 0 ? FileTime{} : FileTime{start.ticks + spanSeconds * kFileTimeTicksPerSecond};
  // The record at the start itself counts as "at or before": the window opens one tick later.
  const FileTime after{start.ticks + 1};
  // The first query also asks for the record before the window; where that fails, the window alone
  // is tried. With neither, the call succeeds with count 0 and `last` untouched.
  if (!source.Query(after, end, CHistoryFileSource::kFlagBeforeStart) && !source.Query(after, end, 0)) return 1;

  // Widened first, so the largest maximum does not wrap to a capacity of 0.
  const std::uint64_t capacity = std::uint64_t{maximum} + 1;
  const auto resolution = static_cast<std::uint64_t>(resolutionSeconds > 0 ? resolutionSeconds * 1e7 : 0);
  int columnIndex = -1;
  std::int64_t columnDay = -1;
  do {
    // Each day file may order its columns differently, so the index holds for one day only.
    if (columnDay != source.CurrentDay() || columnIndex < 0) {
      columnIndex = source.GetColumnIndex(column);
      columnDay = source.CurrentDay();
    }
    FileTime time;
    source.GetRecordTime(time);
    // The distance counts from the last sample kept, not the last record read. `continue` goes to
    // the loop's condition, so MoveNext still runs.
    if (count > 0 && time.ticks < samples[count - 1].time.ticks + resolution) continue;
    samples[count] = {time, source.GetValue(columnIndex)};
    ++count;
  } while (count < capacity && source.MoveNext());
  if (count > 0) last = samples[count - 1].time;
  return 1;
}

int TRGetSamples(HistorySampleShort* samples, std::uint32_t& count, std::u16string_view tag, const FileTime& start,
                 std::uint32_t spanSeconds, double resolutionSeconds, std::uint32_t maximum, const char16_t* file,
                 FileTime& last) {
  count = 0;
  if (samples == nullptr) return 0;
  std::vector<HistorySample> full(std::size_t{maximum} + 1);
  const int result = TRGetSamples2(full.data(), count, tag, start, spanSeconds, resolutionSeconds, maximum, file, last);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::int64_t seconds = FileTimeToTimeT(full[i].time);
    samples[i].time = static_cast<std::uint32_t>(std::clamp<std::int64_t>(seconds, 0, UINT32_MAX));
    samples[i].value = static_cast<float>(full[i].value);
  }
  return result;
}

}  // namespace zorvik
