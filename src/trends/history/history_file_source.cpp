/*
 * Delivers the records of a time range one by one, from a single named file or from a group's day
 * files, through one CHistoryFile. Query fixes start, end and direction and stops on the first
 * record; MoveNext steps on and crosses into the next day file by NextFile and NextDay. A
 * descending query opens files in reverse and flips the time comparisons, so the remaining code
 * thinks in reading order only. SetGroup or SetFileName must come before Query, and both discard
 * the open file.
 */
#include "trends/history/history_file_source.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "platform/corelib/corelib_project.h"
#include "platform/win/clock.h"
#include "platform/win/confined_path.h"
#include "platform/win/file_search.h"
#include "trends/history/history_day_files.h"
#include "util/diagnostic_log.h"
#include "util/file_time.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

// Shorter than any month, so a step cannot jump over one.
constexpr std::int64_t kMonthStep = 27 * kSecondsPerDay;
// After a month hit the walk goes back 28 days and tries 41 single days again, so each such round
// ends at least 13 days further on.
constexpr std::int64_t kMonthBack = 28 * kSecondsPerDay;
// Shorter than a year, for the same reason as the month step.
constexpr std::int64_t kYearStep = 356 * kSecondsPerDay;
// A round without a month hit has walked 41 + 16 * 27 = 473 days, so going back 383 still leaves a
// gain of at least 90.
constexpr std::int64_t kYearBack = 383 * kSecondsPerDay;
constexpr int kSingleDays = 41;
constexpr int kMonthSteps = 16;
constexpr int kYearSteps = 100;
constexpr int kYearsAhead = 10;
// A mask hit sends the walk back to look closer; each round ends further on, so few are ever
// needed, but a folder that changes under the search must not keep it going.
constexpr int kMaxSearchRounds = 64;

FileTime Now() { return TimePointToFileTime(WallTime()).value_or(FileTime{}); }

// Now in UTC, its fields changed by `edit`; a 29 February that the new year lacks becomes the
// 28th.
template <typename Edit>
FileTime NowEdited(Edit edit) {
  SystemTime fields;
  FileTimeToSystemTime(Now(), fields);
  edit(fields);
  FileTime result;
  if (!SystemTimeToFileTime(fields, result)) {
    fields.wDay = 28;
    SystemTimeToFileTime(fields, result);
  }
  return result;
}

bool HasFolder(std::u16string_view name) { return name.find_first_of(u"\\/") != std::u16string_view::npos; }

}  // namespace

// The bound is today's month, day and time of day in 1980, fixed when the object is made. 1980 has
// a 29 February, so the date exists.
CHistoryFileSource::CHistoryFileSource() : m_lowerBound(NowEdited([](SystemTime& fields) { fields.wYear = 1980; })) {}

CHistoryFileSource::~CHistoryFileSource() = default;

bool CHistoryFileSource::IsSingleFile() const { return m_group == -1 && !m_fileName.empty(); }

int CHistoryFileSource::Reserved() const { return 0; }

bool CHistoryFileSource::IsBeforeStart() const { return m_beforeStart; }

bool CHistoryFileSource::IsAfterEnd() const { return m_afterEnd; }

void CHistoryFileSource::Reset() {
  m_group = -1;
  m_beforeStart = false;
  m_afterEnd = false;
  m_flags = 0;
  m_fileName.clear();
  CloseFile();
}

void CHistoryFileSource::SetGroup(int group) {
  Reset();
  m_group = group;
}

void CHistoryFileSource::SetFileName(const std::u16string& path) {
  Reset();
  m_fileName = path;
}

// Trailing separators of either kind are replaced by one backslash, so names can be appended
// directly: hist// becomes hist\.
bool CHistoryFileSource::SetFolder(std::u16string_view path) {
  if (path.empty()) return false;
  while (!path.empty() && (path.back() == u'\\' || path.back() == u'/')) path.remove_suffix(1);
  m_folder = std::u16string(path) + u"\\";
  return true;
}

std::u16string CHistoryFileSource::FullPath(const std::u16string& name) const {
  return HasFolder(name) ? name : m_folder + name;
}

std::u16string CHistoryFileSource::MakeFileName(int kind) const {
  const HistoryDate date = LocalDateOf(static_cast<std::time_t>(m_currentDay));
  std::u16string name;
  if (kind == kNameDay) {
    name = HistoryDayFileName(m_group, date);
  } else {
    name = FormatWide(m_group < 256 ? u"%02x" : u"%03x", m_group);
    name += kind == kNameMonthMask ? FormatWide(u"%02d%02d??.hst", date.year % 100, date.month)
                                   : FormatWide(u"%02d????.hst", date.year % 100);
  }
  return m_folder + name;
}

bool CHistoryFileSource::FileExists(const std::u16string& nameOrMask) const {
  const std::u16string path = FullPath(nameOrMask);
  const std::size_t split = path.find_last_of(u"\\/");
  const std::u16string_view pattern = std::u16string_view(path).substr(split + 1);
  if (pattern.find_first_of(u"?*") == std::u16string_view::npos) {
    std::error_code error;
    return std::filesystem::is_regular_file(ResolvePathNoCase(path), error);
  }
  const std::vector<FoundFile> found = FindFiles(std::u16string_view(path).substr(0, split), pattern);
  return std::any_of(found.begin(), found.end(), [](const FoundFile& file) { return !file.isDirectory; });
}

bool CHistoryFileSource::OpenFile(const std::u16string& name, bool reverse) {
  m_position = 0;
  return m_file.Open(ResolvePathNoCase(FullPath(name)), reverse ? CHistoryFile::kModeReverse : CHistoryFile::kModeRead);
}

void CHistoryFileSource::CloseFile() {
  m_file.Close();
  m_position = 0;
}

// m_position is an index in reading order and moves only when the seek succeeds.
bool CHistoryFileSource::Seek(int position) {
  if (!m_file.SeekRecord(position)) return false;
  m_position = position;
  return true;
}

// Negative means that the record comes before the start in reading order. For a descending query
// from 12:00, a record of 13:00 compares as later and is flipped to -1.
int CHistoryFileSource::CompareToStart(FileTime time) const {
  const int c = CompareFileTime(time, m_start);
  return m_descending ? -c : c;
}

int CHistoryFileSource::CompareToEnd(FileTime time) const {
  const int c = CompareFileTime(time, m_end);
  return m_descending ? -c : c;
}

// Has a side effect, so call it once for each record that becomes current. With kFlagAfterEnd the
// first record at or after the end is let through and sets m_afterEnd; the next call then reports
// the end. For an end of 12:00 and records at 11:59, 12:01 and 12:02, the flag makes 12:01 the
// last one delivered; without it 11:59 is. An end of zero means no limit.
bool CHistoryFileSource::IsPastEnd() {
  if (m_end.ticks == 0) return false;
  const int c = CompareToEnd(m_file.CurrentTime());
  if (c < 0) return false;
  if (m_afterEnd) return true;
  if ((m_flags & kFlagAfterEnd) != 0) {
    m_afterEnd = true;
    return false;
  }
  return c > 0;
}

// Moves m_currentDay to the next day that has a file, not counting the present one. Single days
// are tried first, then whole months and years by mask, so long gaps cost few lookups. `reverse`
// walks against the query's direction: ascending and reverse goes back in time.
bool CHistoryFileSource::NextDay(bool reverse) {
  const std::int64_t saved = m_currentDay;
  const std::int64_t direction = (m_descending != reverse) ? -1 : 1;
  const int lastYear = LocalDateOf(FileTimeToTimeT(Now())).year + kYearsAhead;
  // Names carry two-digit years: a search that went on below the lower bound would find the
  // files of a century later and deliver their records again.
  const std::int64_t firstDay = FileTimeToTimeT(m_lowerBound) - kSecondsPerDay;
  for (int round = 0; round < kMaxSearchRounds; ++round) {
    bool below = false;
    for (int day = 0; day < kSingleDays && !below; ++day) {
      m_currentDay += direction * kSecondsPerDay;
      below = m_currentDay < firstDay;
      if (!below && FileExists(MakeFileName(kNameDay))) return true;
    }
    bool hit = !below && FileExists(MakeFileName(kNameMonthMask));
    for (int step = 0; !hit && !below && step < kMonthSteps; ++step) {
      m_currentDay += direction * kMonthStep;
      below = m_currentDay < firstDay;
      hit = !below && FileExists(MakeFileName(kNameMonthMask));
    }
    if (hit) {
      m_currentDay -= direction * kMonthBack;
      continue;
    }
    hit = !below && FileExists(MakeFileName(kNameYearMask));
    for (int step = 0; !hit && !below && step < kYearSteps; ++step) {
      m_currentDay += direction * kYearStep;
      // hit is still false here, so leaving the loop also ends the search.
      if (LocalDateOf(static_cast<std::time_t>(m_currentDay)).year > lastYear) break;
      below = m_currentDay < firstDay;
      hit = !below && FileExists(MakeFileName(kNameYearMask));
    }
    if (!hit) break;
    m_currentDay -= direction * kYearBack;
  }
  // A failed search leaves the day where it was.
  m_currentDay = saved;
  return false;
}

// A day file that does not open or has no records is passed over, as NextDay goes on from its day.
// The file is read in the direction of the walk, so record 0 is the one nearest to where the walk
// began.
bool CHistoryFileSource::NextFile(bool reverse) {
  if (IsSingleFile()) return false;
  while (NextDay(reverse)) {
    if (OpenFile(MakeFileName(kNameDay), m_descending != reverse) && Seek(0)) return true;
  }
  return false;
}

// Relies on records being in time order. For times 10, 20, 30, 40, 50 and a start of 35 the search
// ends on 30; with kFlagBeforeStart it stays there, without it the next record, 40, is taken. With
// the flag the result is true even if no record lies at or before the start, so callers must look
// at m_beforeStart.
bool CHistoryFileSource::SeekStart() {
  const int count = RecordCount();
  if (count <= 0) return false;
  // Binary search in reading order.
  int low = 0;
  int high = count - 1;
  int half = 0;
  for (;;) {
    half = std::max((high - low) / 2, 0);
    if (half == 0) break;
    if (!Seek(low + half)) return false;
    const int c = CompareToStart(m_file.CurrentTime());
    if (c == 0) break;
    if (c > 0)
      high -= half;
    else
      low += half;
  }
  int position = low + half;
  if (!Seek(position)) return false;
  int c = CompareToStart(m_file.CurrentTime());
  // The search never probes the last record: it may be the one at or before the start.
  if (c < 0 && position + 1 < count) {
    if (!Seek(position + 1)) return false;
    if (CompareToStart(m_file.CurrentTime()) <= 0) {
      ++position;
      c = CompareToStart(m_file.CurrentTime());
    } else if (!Seek(position)) {
      return false;
    }
  }
  if (c > 0 && position > 0) {
    if (!Seek(--position)) return false;
    c = CompareToStart(m_file.CurrentTime());
  }
  const bool before = (m_flags & kFlagBeforeStart) != 0;
  if (before && c > 0 && position > 0) {
    if (!Seek(--position)) return false;
    c = CompareToStart(m_file.CurrentTime());
  } else if (!before && c < 0 && position < count - 1) {
    if (!Seek(++position)) return false;
    c = CompareToStart(m_file.CurrentTime());
  }
  if (before) m_beforeStart = c <= 0;
  const FileTime time = m_file.CurrentTime();
  // Of several records with the same time, go back to the first in reading order, so that none is
  // skipped.
  while (position > 0) {
    if (!Seek(position - 1)) return false;
    if (m_file.CurrentTime() != time) {
      if (!Seek(position)) return false;
      break;
    }
    --position;
  }
  return before || c >= 0;
}

bool CHistoryFileSource::OpenGroupFiles() {
  if (m_group < 0) return false;
  const std::int64_t startDay = FileTimeToTimeT(m_start);
  // File days are local while record times are UTC: the neighbouring day's file may reach
  // the start.
  m_currentDay = startDay + (m_descending ? kSecondsPerDay : -kSecondsPerDay);
  bool opened = OpenFile(MakeFileName(kNameDay), m_descending);
  // If even the last record of the neighbouring file comes before the start, that file has nothing
  // to offer and the start's own day is taken.
  if (!opened || !Seek(RecordCount() - 1) || CompareToStart(m_file.CurrentTime()) < 0) {
    m_currentDay = startDay;
    opened = OpenFile(MakeFileName(kNameDay), m_descending);
  }
  const std::int64_t chosenDay = m_currentDay;
  const bool before = (m_flags & kFlagBeforeStart) != 0;
  if (opened && SeekStart() && (!before || m_beforeStart)) {
    if (!IsPastEnd()) return true;
    CloseFile();
    return false;
  }
  if (before) {
    // NextFile opens the earlier file against the query's direction. It is opened again in the
    // query's direction and placed on its last record, so that MoveNext can go on from there.
    if (NextFile(true)) {
      // The nearest earlier record, then onwards in the query's direction.
      if (OpenFile(MakeFileName(kNameDay), m_descending) && Seek(RecordCount() - 1)) {
        m_beforeStart = true;
        if (!IsPastEnd()) return true;
      }
      CloseFile();
      return false;
    }
    // NextFile may have passed days whose files did not open, which moves m_currentDay even when
    // it fails. With nothing earlier, the query begins at the first record after the start.
    m_currentDay = chosenDay;
    m_beforeStart = false;
    if (OpenFile(MakeFileName(kNameDay), m_descending) && SeekStart() && !IsPastEnd()) return true;
    CloseFile();
    return false;
  }
  m_beforeStart = false;
  if (NextFile(false) && !IsPastEnd()) return true;
  CloseFile();
  return false;
}

// Zero ticks mean a bound that is not given. A start alone reads forwards without limit, an end
// alone reads backwards from it to the lower bound, and a start later than the end reads backwards
// between the two.
bool CHistoryFileSource::Query(FileTime start, FileTime end, int flags) {
  if (start.ticks == 0 && end.ticks == 0) return false;
  const FileTime upper = NowEdited([](SystemTime& fields) {
    fields.wYear = static_cast<std::uint16_t>(fields.wYear + kYearsAhead);
    // The first of the month exists in every year, so adding years on a 29 February still gives a
    // valid date.
    fields.wDay = 1;
  });
  const auto clamp = [&](FileTime& time) {
    if (time.ticks == 0) return;
    if (time > upper) time = upper;
    if (time < m_lowerBound) time = m_lowerBound;
  };
  const bool startGiven = start.ticks != 0;
  clamp(start);
  clamp(end);
  if (startGiven) {
    m_start = start;
    m_end = end;
    m_descending = end.ticks != 0 && start > end;
  } else {
    m_start = end;
    m_end = m_lowerBound;
    m_descending = true;
  }
  m_flags = flags;
  m_beforeStart = false;
  m_afterEnd = false;
  CloseFile();
  if (!IsSingleFile()) {
    if (m_group < 0) return false;
    std::error_code error;
    if (!std::filesystem::is_directory(ResolvePathNoCase(m_folder), error)) {
      LogLine(LogLevel::Error, u"History: the history folder " + m_folder + u" does not exist");
      return false;
    }
    return OpenGroupFiles();
  }
  const std::u16string path = FullPath(m_fileName);
  const std::u16string project = APGetAppPath();
  if (!IsPathInside(path, project) || NormalPath(path) == NormalPath(project)) {
    LogLine(LogLevel::Error, u"History: the file " + path + u" lies outside the project folder and is not read");
    return false;
  }
  if (OpenFile(path, m_descending) && SeekStart() && !IsPastEnd()) return true;
  CloseFile();
  return false;
}

bool CHistoryFileSource::MoveNext() {
  // Once the record past the end has been delivered, the file stays open and that record readable.
  // The other failures below close the file, after which times and values read as zero.
  if (m_afterEnd || !m_file.IsOpen()) return false;
  const bool moved = m_position + 1 < RecordCount() ? Seek(m_position + 1) : NextFile(false);
  if (moved && !IsPastEnd()) return true;
  CloseFile();
  return false;
}

void CHistoryFileSource::GetRecordTime(FileTime& time) const { time = m_file.IsOpen() ? m_file.CurrentTime() : FileTime{}; }

double CHistoryFileSource::GetValue(int column) const {
  if (!m_file.IsOpen() || column < 0 || column >= m_file.TagCount()) return 0;
  return m_file.CurrentValues()[static_cast<std::size_t>(column)];
}

void CHistoryFileSource::GetValues(std::span<double> values) const {
  for (std::size_t column = 0; column < values.size(); ++column) values[column] = GetValue(static_cast<int>(column));
}

// Names come from the file now open, and closing it clears them. Another day file may order its
// columns differently, so look the index up again when MoveNext crosses into one.
int CHistoryFileSource::GetColumnIndex(std::u16string_view name) const {
  const auto found = m_file.Names().find(ToUpperWide(name));
  return found == m_file.Names().end() ? -1 : found->second;
}

int CHistoryFileSource::GetTagCount() const { return static_cast<int>(m_file.Names().size()); }

void CHistoryFileSource::GetTagNames(std::vector<std::u16string>& names) const {
  // Sized by the number of distinct names; a column that no name claims keeps an empty string.
  names.assign(m_file.Names().size(), std::u16string());
  for (const auto& [name, column] : m_file.Names())
    if (column >= 0 && static_cast<std::size_t>(column) < names.size()) names[static_cast<std::size_t>(column)] = name;
}

}  // namespace zorvik
