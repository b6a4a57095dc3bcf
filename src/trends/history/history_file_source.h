// CHistoryFileSource: the records of one trend group's history day files (or of one named
// history file) between two times, ascending or descending, walking from one day file to the
// next and skipping days without a file. Day files of both layouts are read (history_file.h).
//
// Contract:
// - "Now", the lower bound (the UTC time at construction in the year 1980) and the upper bound
//   (the first of the current month ten years on) come from the process clock (clock.h).
// - A day search is bounded: 41 single days, 16 month steps, 100 year steps and never more than
//   ten years beyond the current year per call, and never below the lower bound (the names'
//   two-digit years would bring back the files of a century later); the mask searches
//   (month, year) match names without regard to case.
// - With flag bit 0 the record delivered before the start is the last one before it, also
//   when it is the last record of a file.
// - Files are opened read-only, without a lock, so they are read while the trend task appends;
//   only the whole records present when a file is opened are delivered.
// - A single file named by SetFileName is opened only when it lies inside the project folder;
//   another path is refused with a log line.
// - GetValue and GetValues answer 0 for any column outside 0 .. tag count - 1.
// - A query that asks to deliver the record after the end (flag bit 1) but not the one before
//   the start keeps the records of the start's own file.
// - One thread at a time uses an object.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "trends/history/history_file.h"
#include "util/file_time.h"

namespace zorvik {

class CHistoryFileSource {
 public:
  // Query flags.
  static constexpr int kFlagBeforeStart = 1;  // also deliver the last record before the start
  static constexpr int kFlagAfterEnd = 2;     // also deliver the first record after the end
  // Name kinds of MakeFileName.
  static constexpr int kNameDay = 0;
  static constexpr int kNameMonthMask = 1;
  static constexpr int kNameYearMask = 3;

  CHistoryFileSource();
  CHistoryFileSource(const CHistoryFileSource&) = delete;
  CHistoryFileSource& operator=(const CHistoryFileSource&) = delete;

  // The virtual operations keep the order of the source's slots.
  virtual bool IsSingleFile() const;
  // Positions on the first record of the window in the group's day files.
  virtual bool OpenGroupFiles();
  // A name without a folder is taken in the history folder; `reverse` reads from the last record.
  virtual bool OpenFile(const std::u16string& name, bool reverse);
  // The path of the current day's file (kind 0), or the mask of its month (1) or year (3).
  virtual std::u16string MakeFileName(int kind) const;
  virtual bool FileExists(const std::u16string& nameOrMask) const;
  // Moves the current day to the next day with a file, forward when the query's direction
  // XOR `reverse` is ascending; the current day is kept when none is found.
  virtual bool NextDay(bool reverse);
  // The next day file that opens and has records, positioned on its first record in reading
  // order (the query's direction XOR `reverse`).
  virtual bool NextFile(bool reverse);
  virtual bool SeekStart();
  virtual bool IsBeforeStart() const;
  virtual bool IsAfterEnd() const;
  virtual ~CHistoryFileSource();
  virtual void SetFileName(const std::u16string& path);
  virtual void SetGroup(int group);
  virtual void GetTagNames(std::vector<std::u16string>& names) const;
  virtual int Reserved() const;
  // The window [start, end] (either zero for "not given"); true when a first record is ready.
  virtual bool Query(FileTime start, FileTime end, int flags);
  virtual bool MoveNext();
  virtual void GetRecordTime(FileTime& time) const;
  virtual double GetValue(int column) const;
  // The column of a tag name (names compare without regard to case); -1 when absent.
  virtual int GetColumnIndex(std::u16string_view name) const;
  virtual bool SetFolder(std::u16string_view path);
  virtual int GetTagCount() const;
  virtual void GetValues(std::span<double> values) const;
  virtual void Reset();

  // What the tests and the grid source read.
  int Group() const { return m_group; }
  const std::u16string& Folder() const { return m_folder; }
  FileTime LowerBound() const { return m_lowerBound; }
  FileTime WindowStart() const { return m_start; }
  FileTime WindowEnd() const { return m_end; }
  bool IsDescending() const { return m_descending; }
  std::int64_t CurrentDay() const { return m_currentDay; }
  // The current record's values by column, as GetValue answers them; empty with no file open.
  std::span<const double> GetCurrentValues() const {
    return m_file.IsOpen() ? m_file.CurrentValues() : std::span<const double>();
  }

 private:
  // The comparison of `time` with the start or the end, reversed when descending.
  int CompareToStart(FileTime time) const;
  int CompareToEnd(FileTime time) const;
  // Checked after every positioning: whether the current record lies past the end; may make
  // it the after-end edge instead.
  bool IsPastEnd();
  bool Seek(int position);
  int RecordCount() const { return m_file.IsOpen() ? m_file.RecordCount() : 0; }
  std::u16string FullPath(const std::u16string& name) const;
  void CloseFile();

  int m_group = -1;
  std::u16string m_fileName;
  CHistoryFile m_file;
  int m_position = 0;  // of the current record, in reading order
  std::int64_t m_currentDay = 0;
  FileTime m_start;
  FileTime m_end;
  int m_flags = 0;
  bool m_descending = false;
  bool m_beforeStart = false;
  bool m_afterEnd = false;
  std::u16string m_folder;
  FileTime m_lowerBound;
};

}  // namespace zorvik
