/*
 * Collects history lines in memory per day file and writes each file's batch in one go, normally
 * when the cycle ends. Append finds or opens the file, repairs a tail that was cut short, and then
 * only queues the encoded line. EndCycle writes the queues, syncs to disk at intervals, closes
 * idle files and returns the batches that were lost. A write failure therefore surfaces from
 * EndCycle, not from the Append that queued the line. Between cycles a held file is recognised by
 * device, inode and size.
 */
#include "platform/corelib/history_day_file_appender.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

#include "platform/win/clock.h"
#include "util/diagnostic_log.h"
#include "util/scrambled_text_file.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

constexpr std::array<std::uint8_t, 2> kMark = {0xFF, 0xFE};

// Two bytes, low byte first, as the FF FE mark announces: `A` becomes 41 00. Scrambling works on
// each byte by itself, so a unit stays two bytes long.
void AppendUnit(std::string& bytes, char16_t unit, bool scrambled) {
  const auto low = static_cast<std::uint8_t>(unit & 0xFF);
  const auto high = static_cast<std::uint8_t>(unit >> 8);
  bytes += static_cast<char>(scrambled ? CByteScrambler::Transform(low) : low);
  bytes += static_cast<char>(scrambled ? CByteScrambler::Transform(high) : high);
}

HistoryDayFileAppender::Result Failure(HistoryDayFileAppender::Outcome outcome, int error) {
  return {outcome, FileErrorCauseOf(error), error};
}

// `count` bytes at `at`, all of them.
bool ReadAt(int fd, char* into, std::size_t count, off_t at) {
  // Reaching the end of the file sets no errno, so it is cleared here and ProbeExisting can report
  // EIO for a file that turned out shorter than its size.
  errno = 0;
  std::size_t done = 0;
  while (done < count) {
    const ssize_t got = ::pread(fd, into + done, count - done, at + static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

void AppendAnsiText(std::string& bytes, std::u16string_view text) {
  bytes.reserve(bytes.size() + text.size() + 2);
  for (char16_t unit : text) {
    if (unit == u'\r' || unit == u'\n') {
      bytes += "\r\n";
      continue;
    }
    bytes += static_cast<char>(Char16ToCp1252(unit));
  }
}

}  // namespace

void AppendHistoryText(std::string& bytes, std::u16string_view text, bool scrambled) {
  bytes.reserve(bytes.size() + text.size() * 2 + 4);
  for (char16_t unit : text) {
    // A plain file gets CR LF for a line feed, four bytes; a scrambled file keeps the single
    // character, two bytes. ProbeExisting builds its expected line end through this same function,
    // so the two stay in step.
    if (!scrambled && (unit == u'\r' || unit == u'\n')) {
      AppendUnit(bytes, u'\r', false);
      AppendUnit(bytes, u'\n', false);
      continue;
    }
    AppendUnit(bytes, unit, scrambled);
  }
}

std::string EncodeHistoryText(std::u16string_view text, bool scrambled) {
  std::string bytes;
  AppendHistoryText(bytes, text, scrambled);
  return bytes;
}

HistoryDayFileAppender::~HistoryDayFileAppender() { CloseAll(); }

std::string HistoryDayFileAppender::MarkAndHeader(bool scrambled) const {
  std::string bytes(kMark.begin(), kMark.end());
  return bytes + EncodeHistoryText(m_header, scrambled);
}

// Writes all of `bytes` or, on failure, tries to cut off the part that got in, so that the file
// does not end in half a batch. With the file at 1000 bytes and 120 of 300 written before the disk
// fills, the offset is 1120 and the file is cut back to 1000.
HistoryDayFileAppender::Result HistoryDayFileAppender::WriteWhole(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t written = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (written > 0) {
      done += static_cast<std::size_t>(written);
      continue;
    }
    if (written < 0 && errno == EINTR) continue;
    const int error = written < 0 ? errno : ENOSPC;
    // Appending moved the offset to the end: what this call wrote lies just before it.
    if (done > 0) {
      const off_t end = ::lseek(fd, 0, SEEK_CUR);
      if (end >= static_cast<off_t>(done)) (void)::ftruncate(fd, end - static_cast<off_t>(done));
    }
    return Failure(Outcome::kWriteFailed, error);
  }
  return {};
}

HistoryDayFileAppender::Result HistoryDayFileAppender::Open(const std::filesystem::path& path, bool scrambled,
                                                  bool makeFolder, OpenFile& file) {
  file.path = path;
  // Each pass tries the existing file first and then an exclusive create. Another pass is needed
  // after the folder was made or when another writer won the create; the limit stops a file that
  // keeps appearing and vanishing from holding the caller here.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Read and write: the tail of an existing file is probed before anything is appended.
    file.fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
    if (file.fd >= 0) break;
    if (errno != ENOENT) return Failure(Outcome::kOpenFailed, errno);
    file.fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (file.fd >= 0) {
      struct stat status {};
      if (::fstat(file.fd, &status) == 0) {
        file.device = status.st_dev;
        file.inode = status.st_ino;
      }
      const std::string header = MarkAndHeader(scrambled);
      const Result written = WriteWhole(file.fd, header);
      if (written.outcome == Outcome::kWritten) {
        file.size = header.size();
        return written;
      }
      ::close(file.fd);
      // Append closes a descriptor that is still set after a failure; this one is already closed.
      file.fd = -1;
      return Failure(Outcome::kCreateFailed, written.error);
    }
    if (errno == ENOENT && makeFolder) {
      makeFolder = false;
      std::error_code error;
      std::filesystem::create_directories(path.parent_path(), error);
      if (error) return Failure(Outcome::kCreateFailed, error.value());
      continue;
    }
    if (errno != EEXIST) return Failure(Outcome::kCreateFailed, errno);
    // Another writer made it between the two opens: append to theirs.
  }
  if (file.fd < 0) return Failure(Outcome::kOpenFailed, errno);
  struct stat status {};
  if (::fstat(file.fd, &status) != 0) return Failure(Outcome::kOpenFailed, errno);
  file.device = status.st_dev;
  file.inode = status.st_ino;
  std::string repair;
  std::u16string repaired;
  const Result probed = ProbeExisting(file, static_cast<std::size_t>(status.st_size), scrambled, repair, repaired);
  if (probed.outcome != Outcome::kWritten) return probed;
  file.size = static_cast<std::size_t>(status.st_size);
  if (repair.empty()) return {};
  const Result written = WriteWhole(file.fd, repair);
  if (written.outcome != Outcome::kWritten) return written;
  file.size += repair.size();
  LogLine(LogLevel::Warning,
          FormatWide(u"%s '%hs' %s before lines are appended to it", m_what, path.string(), repaired));
  return {};
}

// Reads only the start and the last two bytes, writes nothing itself, and leaves in `repair` the
// bytes that Open must append first. An empty `repair` with a good result means the file already
// ends in a full line.
HistoryDayFileAppender::Result HistoryDayFileAppender::ProbeExisting(OpenFile& file, std::size_t size,
                                                                     bool scrambled, std::string& repair,
                                                                     std::u16string& repaired) const {
  const std::string header = MarkAndHeader(scrambled);
  std::string head(std::min(size, header.size()), '\0');
  std::array<char, 2> last{};
  const std::size_t tailSize = std::min<std::size_t>(size, last.size());
  if (!ReadAt(file.fd, head.data(), head.size(), 0) ||
      !ReadAt(file.fd, last.data(), tailSize, static_cast<off_t>(size - tailSize)))
    return Failure(Outcome::kOpenFailed, errno != 0 ? errno : EIO);
  // Empty, or a header cut short: its creator died while writing it.
  if (size < header.size() && header.compare(0, size, head) == 0) {
    repair = header.substr(size);
    repaired = size == 0 ? u"was empty: its header was written" : u"ended inside its header: the header was completed";
    return {};
  }
  // The encoding the text file's open finds; a scrambled file is read two bytes a character
  // whatever its first bytes are.
  const auto byte = [&head](std::size_t at) { return static_cast<unsigned char>(head[at]); };
  const bool marked = size >= 2 && byte(0) == kMark[0] && byte(1) == kMark[1];
  // Without a mark, two nonzero first bytes mean 8-bit text: 44 61 is taken as ANSI, while 44 00
  // is one Latin character in two bytes.
  file.ansi = !scrambled && !marked && size >= 2 && byte(0) != 0 && byte(1) != 0;
  if (file.ansi) {
    if (last[tailSize - 1] == '\r') {
      repair = "\n";
      repaired = u"(8-bit text) ended between CR and LF: its LF was added";
    } else if (last[tailSize - 1] != '\n') {
      repair = "\r\n";
      repaired = u"(8-bit text) ended in a line cut short: the line was ended";
    }
    return {};
  }
  const std::string lineEnd = EncodeHistoryText(u"\n", scrambled);
  std::string tail(last.data(), tailSize);
  // An odd size leaves a lone low byte. A plain file of 101 bytes ending in 65 gets 00 and then 0D
  // 00 0A 00, making 106; had the last byte been 0A, the added 00 alone would complete the line
  // feed.
  if (size % 2 != 0) {
    // The high byte of the cut character; zero keeps a Latin character as it was meant.
    repair += static_cast<char>(scrambled ? CByteScrambler::Transform(0) : 0);
    tail = tail.substr(tail.size() - 1) + repair;
    repaired = u"ended in half a character: it was completed and the line ended";
  }
  const std::string feed = lineEnd.substr(lineEnd.size() - 2);
  if (tail == feed) return {};
  // Cut between CR and LF: only the LF is missing, a second CR would be a character of its own.
  std::string carriageReturn;
  AppendUnit(carriageReturn, u'\r', scrambled);
  if (tail == carriageReturn) {
    repair += feed;
    if (repaired.empty()) repaired = u"ended between CR and LF: its LF was added";
    return {};
  }
  repair += lineEnd;
  if (repaired.empty()) repaired = u"ended in a line cut short: the line was ended";
  return {};
}

// The path is asked, not the descriptor, so a file renamed away, deleted or replaced is noticed.
// file.size grows only by this object's own writes, so a difference means the file was changed
// from elsewhere.
bool HistoryDayFileAppender::StillAtPath(const OpenFile& file) const {
  struct stat status {};
  return ::stat(file.path.c_str(), &status) == 0 && status.st_dev == file.device && status.st_ino == file.inode &&
         static_cast<std::size_t>(status.st_size) == file.size;
}

// Empties the queue whatever the outcome: a failed batch is not tried again but recorded in
// m_losses with its line count. True when nothing waited, so an idle file does not look like a
// failed one.
bool HistoryDayFileAppender::WriteWaiting(OpenFile& file) {
  if (file.waitingLines == 0) return true;
  const Result result = WriteWhole(file.fd, file.waiting);
  const bool written = result.outcome == Outcome::kWritten;
  if (written) {
    file.size += file.waiting.size();
    file.written = true;
    file.dirty = true;
  } else {
    m_losses.push_back(Loss{file.path, file.waitingLines, file.reportLoss, result});
  }
  file.waiting.clear();
  file.waitingLines = 0;
  file.reportLoss = false;
  return written;
}

void HistoryDayFileAppender::Flush(OpenFile& file) {
  if (!file.dirty) return;
  (void)::fdatasync(file.fd);
  file.dirty = false;
  ++m_flushCount;
}

// Writes and syncs what is pending before the descriptor goes. The erase shifts later files down,
// so an index or OpenFile reference at or behind this entry must not be used afterwards.
void HistoryDayFileAppender::Close(std::size_t index) {
  OpenFile& file = m_files[index];
  WriteWaiting(file);
  Flush(file);
  ::close(file.fd);
  m_files.erase(m_files.begin() + static_cast<std::ptrdiff_t>(index));
}

// A good result means the line is queued, not written; a failed one means the file could not be
// opened and the line was not taken.
HistoryDayFileAppender::Result HistoryDayFileAppender::Append(const std::filesystem::path& path, std::u16string_view line,
                                                    bool scrambled, bool makeFolder, bool reportLoss) {
  std::size_t index = 0;
  while (index < m_files.size() && m_files[index].path.native() != path.native()) ++index;
  // Held from an earlier cycle: lines go where the path leads now, and a file that changed
  // under it is probed again before it gets more.
  if (index < m_files.size() && !m_files[index].checked) {
    if (StillAtPath(m_files[index])) {
      m_files[index].checked = true;
    } else {
      Close(index);
      index = m_files.size();
    }
  }
  if (index == m_files.size()) {
    // Room is made by writing and closing all held files; batches that fail there wait in m_losses
    // for the next EndCycle.
    if (m_files.size() >= kMaxOpenFiles) CloseAll();
    OpenFile opened;
    const Result result = Open(path, scrambled, makeFolder, opened);
    if (result.outcome != Outcome::kWritten) {
      if (opened.fd >= 0) ::close(opened.fd);
      return result;
    }
    opened.written = true;
    opened.dirty = true;  // its header, or the end of a line cut short
    opened.checked = true;
    m_files.push_back(std::move(opened));
    index = m_files.size() - 1;
  }
  OpenFile& file = m_files[index];
  if (file.ansi) {
    AppendAnsiText(file.waiting, line);
    AppendAnsiText(file.waiting, u"\n");
  } else {
    AppendHistoryText(file.waiting, line, scrambled);
    AppendHistoryText(file.waiting, u"\n", scrambled);
  }
  ++file.waitingLines;
  // One line that asks for its loss to be reported marks the whole batch, since the batch is
  // recorded as one loss.
  file.reportLoss = file.reportLoss || reportLoss;
  return {};
}

std::vector<HistoryDayFileAppender::Loss> HistoryDayFileAppender::EndCycle() {
  const std::uint32_t now = TickCount();
  const bool flushDue = !m_flushedOnce || TicksBetween(m_lastFlushTick, now) >= kFlushIntervalMs;
  bool flushed = false;
  // Runs backwards because Close erases the entry, which would otherwise shift an unvisited file
  // into its place.
  for (std::size_t index = m_files.size(); index-- > 0;) {
    OpenFile& file = m_files[index];
    // Its write failed, or it was idle: a next line opens it afresh.
    if (!WriteWaiting(file) || !file.written) {
      Close(index);
      continue;
    }
    // Until the interval has passed, written bytes stay unsynced and `dirty` carries over to a
    // later cycle or to Close.
    if (flushDue) {
      Flush(file);
      flushed = true;
    }
    // The next cycle's lines must set `written` again or the file is closed as idle. Clearing
    // `checked` makes the next Append compare the path with the held file again.
    file.written = false;
    file.checked = false;
  }
  if (flushed) {
    m_flushedOnce = true;
    m_lastFlushTick = now;
  }
  return std::exchange(m_losses, {});
}

void HistoryDayFileAppender::CloseAll() {
  while (!m_files.empty()) Close(m_files.size() - 1);
}

}  // namespace zorvik
