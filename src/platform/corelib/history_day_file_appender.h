// The one appender of the history day files, alarm ("al*.alh", written by the alarm task) and
// event ("ev*.evt", written by the event logger): UTF-16LE with the mark FF FE, plain (each line
// end as CR LF) or with every byte after the mark scrambled, starting with the kind's header
// ("Alarm Summary" or "Event Summary" and an empty line), then one line per event.
//
// Contract:
// - A file is created only when none exists (exclusive creation), with its mark and header
//   in one write; an existing file is only ever appended to, never truncated. An existing
//   empty file, or one that ends inside the header (its creator died writing it), gets the
//   rest of the header first. An existing file ending in a line cut short gets its line
//   ended (after the missing high byte of a cut character; a file cut between CR and LF gets
//   its LF only) before the first line, with a log line. An existing file that the text file's open takes for 8-bit text (no mark,
//   two nonzero first bytes) gets its lines as 8-bit text, unless the format is scrambled,
//   which is always read two bytes a character. With `makeFolder`
//   a missing folder is made when the creation finds none, so a line costs no look-up of it.
// - Append opens (or creates) the file at once, so a file that cannot be made fails the
//   line there; the line itself waits in the process with the other lines of the cycle for
//   that file. EndCycle sends each file's lines with one write() on a descriptor opened for
//   appending: a line survives the process being killed once the EndCycle after it returned.
//   A write that fails or falls short is cut back off the file: a file holds whole lines
//   only, and nothing written before is lost; EndCycle returns what was lost.
// - Readers never make an append fail: Linux has no share modes and nothing is locked.
// - A flush to the disk (fdatasync) per cycle would cost more than the lines: EndCycle
//   flushes the files written since the last flush only once kFlushIntervalMs have passed
//   on the tick clock since then, and a file is flushed whenever it is closed. So a power
//   cut loses at most the lines of about the last second (plus one cycle); a killed process
//   loses nothing EndCycle wrote. A file written in a cycle stays open for the next;
//   one the cycle left alone is closed, so yesterday's day file goes at the first cycle
//   without a line for it. A held file is checked against its path once per cycle: when it
//   was renamed or removed the path gets a new file; when its size is not what this writer
//   left, it is opened and probed afresh. A file whose write failed is closed and
//   opened afresh. At most kMaxOpenFiles stay open: one more sends the lines of all first.
// - Not thread-safe: one thread at a time (its owner locks).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/text_file.h"

namespace zorvik {

inline constexpr char16_t kAlarmHistoryHeader[] = u"Alarm Summary\n\n";
inline constexpr char16_t kEventHistoryHeader[] = u"Event Summary\n\n";

// The bytes of a history text as they stand in a day file after the mark.
std::string EncodeHistoryText(std::u16string_view text, bool scrambled);
// Those bytes added to `bytes`.
void AppendHistoryText(std::string& bytes, std::u16string_view text, bool scrambled);

class HistoryDayFileAppender {
 public:
  static constexpr std::size_t kMaxOpenFiles = 8;
  static constexpr std::uint32_t kFlushIntervalMs = 1000;

  enum class Outcome {
    kWritten,       // the line goes with the cycle's write (or went, for a write's result)
    kCreateFailed,  // no file existed and none could be made
    kOpenFailed,    // the file exists but cannot be opened for appending
    kWriteFailed,   // the line (or a header) could not be written whole
  };
  struct Result {
    Outcome outcome = Outcome::kWritten;
    FileErrorCause cause = FileErrorCause::none;
    int error = 0;  // the system error number
  };

  // `header`: the first text of a new file; `what`: the files' name in log lines ("Alarm
  // history file").
  HistoryDayFileAppender(std::u16string_view header, std::u16string_view what) : m_header(header), m_what(what) {}
  HistoryDayFileAppender(const HistoryDayFileAppender&) = delete;
  HistoryDayFileAppender& operator=(const HistoryDayFileAppender&) = delete;
  ~HistoryDayFileAppender();

  // The lines of the files that could not be written whole.
  struct Loss {
    std::filesystem::path path;
    std::size_t lines = 0;
    bool report = false;  // one of them was appended with `reportLoss`
    Result result;
  };

  // `line` without its line end, which is added.
  Result Append(const std::filesystem::path& path, std::u16string_view line, bool scrambled, bool makeFolder,
                bool reportLoss = true);
  // Writes the lines appended since the last call, flushes when the interval has passed,
  // closes the files without any; what could not be written, also by a CloseAll between.
  std::vector<Loss> EndCycle();
  // Writes what waits, flushes and closes every file; losses wait for the next EndCycle.
  void CloseAll();
  // The files flushed to the disk so far, one count per file and flush.
  std::size_t FlushCount() const { return m_flushCount; }

 private:
  struct OpenFile {
    std::filesystem::path path;
    int fd = -1;
    dev_t device = 0;
    ino_t inode = 0;
    bool written = false;  // since the last EndCycle
    bool dirty = false;    // written since its last flush
    bool checked = false;  // against its path, since the last EndCycle
    std::string waiting;   // the bytes of the lines not written yet
    std::size_t waitingLines = 0;
    bool reportLoss = false;
    bool ansi = false;      // an existing 8-bit file: its lines are appended as 8-bit text
    std::size_t size = 0;   // the bytes it holds when nobody else changed it
  };
  Result Open(const std::filesystem::path& path, bool scrambled, bool makeFolder, OpenFile& file);
  // The encoding of an existing file of `size` bytes, and the bytes that end what a crash cut
  // short (`repair`, with what they mend in `repaired`); only ever appended.
  Result ProbeExisting(OpenFile& file, std::size_t size, bool scrambled, std::string& repair,
                       std::u16string& repaired) const;
  std::string MarkAndHeader(bool scrambled) const;
  static Result WriteWhole(int fd, const std::string& bytes);
  bool StillAtPath(const OpenFile& file) const;
  bool WriteWaiting(OpenFile& file);  // false when lines were lost
  void Flush(OpenFile& file);
  void Close(std::size_t index);

  std::u16string m_header;
  std::u16string m_what;
  std::vector<OpenFile> m_files;
  std::vector<Loss> m_losses;
  bool m_flushedOnce = false;
  std::uint32_t m_lastFlushTick = 0;
  std::size_t m_flushCount = 0;
};

}  // namespace zorvik
