// The alarm history day files as the alarm task writes them: UTF-16LE with the mark FF FE,
// plain (each line end as CR LF) or with every byte after the mark scrambled, starting with
// "Alarm Summary" and an empty line, then one line per event.
//
// Contract:
// - A file is created only when none exists (exclusive creation), with its mark and header
//   in one write; an existing file is only ever appended to, never truncated. An existing
//   empty file (its creator died before the header) gets the header first. With `makeFolder`
//   a missing folder is made when the creation finds none, so a line costs no look-up of it.
// - Each line leaves with one write() on a descriptor opened for appending; nothing is
//   buffered in the process, so a line whose Append returned survives the process being
//   killed. A write that fails or falls short is cut back off the file: a file holds whole
//   lines only, and nothing written before is lost.
// - Readers never make an append fail: Linux has no share modes and nothing is locked.
// - EndCycle flushes every file written since the last call to the disk once (fdatasync).
//   A file written in a cycle stays open for the next; one the cycle left alone is closed, so
//   yesterday's day file goes at the first cycle without a line for it. A held file is checked
//   against its path once per cycle: when it was renamed or removed the path gets a new file.
//   A file whose write failed is closed and opened afresh. At most kMaxOpenFiles stay open.
// - Not thread-safe: the alarm task's thread only.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/text_file.h"

namespace zorvik {

inline constexpr char16_t kAlarmHistoryHeader[] = u"Alarm Summary\n\n";

// The bytes of a history text as they stand in a day file after the mark.
std::string EncodeHistoryText(std::u16string_view text, bool scrambled);
// Those bytes added to `bytes`.
void AppendHistoryText(std::string& bytes, std::u16string_view text, bool scrambled);

class AlarmHistoryFiles {
 public:
  static constexpr std::size_t kMaxOpenFiles = 8;

  enum class Outcome {
    kWritten,
    kCreateFailed,  // no file existed and none could be made
    kOpenFailed,    // the file exists but cannot be opened for appending
    kWriteFailed,   // the line (or a header) could not be written whole
  };
  struct Result {
    Outcome outcome = Outcome::kWritten;
    FileErrorCause cause = FileErrorCause::none;
    int error = 0;  // the system error number
  };

  AlarmHistoryFiles() = default;
  AlarmHistoryFiles(const AlarmHistoryFiles&) = delete;
  AlarmHistoryFiles& operator=(const AlarmHistoryFiles&) = delete;
  ~AlarmHistoryFiles();

  // `line` without its line end, which is added.
  Result Append(const std::filesystem::path& path, std::u16string_view line, bool scrambled, bool makeFolder);
  // Flushes the files written since the last call and closes those not written.
  void EndCycle();
  // Closes every file (after flushing those written).
  void CloseAll();

 private:
  struct OpenFile {
    std::filesystem::path path;
    int fd = -1;
    dev_t device = 0;
    ino_t inode = 0;
    bool written = false;  // since the last EndCycle
    bool checked = false;  // against its path, since the last EndCycle
  };
  Result Open(const std::filesystem::path& path, bool scrambled, bool makeFolder, OpenFile& file);
  static Result WriteWhole(int fd, const std::string& bytes);
  bool StillAtPath(const OpenFile& file) const;
  void Close(std::size_t index);

  std::vector<OpenFile> m_files;
  std::string m_bytes;
};

}  // namespace zorvik
