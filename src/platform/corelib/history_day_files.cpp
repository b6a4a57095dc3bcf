/*
 * Finds, opens and reads the alarm and event day files and hands their text out in blocks that end
 * at a line feed wherever the block holds one. A day becomes a file name, OpenDayFile turns that
 * name into a reader whose encoding and header length are settled once, and each ALGetNextHistory
 * call decodes bytes from the reader's position and moves it on. The caller owns the handle from a
 * successful open until ALCloseHistory. The EV functions that take a handle forward to the AL
 * ones, so both kinds share one reader.
 */
#include "platform/corelib/history_day_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>

#include "platform/corelib/corelib_project.h"
#include "platform/win/file_search.h"
#include "util/scrambled_text_file.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

// Thirteen title characters and two CR LF pairs: 13 + 4 = 17. ReadEncoding falls back on this
// length when it finds no second line feed.
constexpr std::size_t kHeaderChars = 17;

// Only the last two digits of the year go into the name: 1 December 2026 with "al" and "alh" gives
// al261201.alh. A day that cannot be converted gives an empty name, which OpenDayFile refuses.
std::u16string DayFileName(FileTime day, std::u16string_view prefix, std::u16string_view extension) {
  SystemTime date;
  if (!FileTimeToSystemTime(day, date)) return {};
  const std::u16string year = FormatWide(u"%04u", date.wYear);
  return FormatWide(u"%s%c%c%02u%02u.%s", prefix, year[2], year[3], date.wMonth, date.wDay, extension);
}

// The day of a file name "xxYYMMDD.ext"; empty for another name.
std::optional<FileTime> DayOfName(std::u16string_view name) {
  if (name.size() != 12 || name[8] != u'.') return std::nullopt;
  int digits[6] = {};
  for (std::size_t i = 0; i < 6; ++i) {
    const char16_t ch = name[2 + i];
    if (ch < u'0' || ch > u'9') return std::nullopt;
    digits[i] = ch - u'0';
  }
  // For al261201.alh the digits give year 2000 + 26, month 12 and day 1; the century is fixed at
  // 2000.
  SystemTime date{.wYear = static_cast<std::uint16_t>(2000 + digits[0] * 10 + digits[1]),
                  .wMonth = static_cast<std::uint16_t>(digits[2] * 10 + digits[3]),
                  .wDay = static_cast<std::uint16_t>(digits[4] * 10 + digits[5])};
  FileTime day;
  if (!SystemTimeToFileTime(date, day)) return std::nullopt;
  return day;
}

void AddDays(std::u16string_view pattern, std::vector<FileTime>& days) {
  const std::u16string folder = APAppAlarmPath(u"");
  if (folder.empty()) return;
  for (const FoundFile& found : FindFiles(folder, pattern))
    if (!found.isDirectory)
      if (const std::optional<FileTime> day = DayOfName(found.name)) days.push_back(*day);
}

}  // namespace

// Owns the descriptor and closes it when destroyed. ReadEncoding must succeed before Next is
// called, as it sets the encoding and header length that Next relies on. Reads use pread with
// explicit offsets, so m_position alone says where reading goes on.
class HistoryDayFile {
 public:
  enum class Encoding { Utf16, Scrambled, Ansi };

  explicit HistoryDayFile(int fd) : m_fd(fd) {}
  ~HistoryDayFile() { ::close(m_fd); }
  HistoryDayFile(const HistoryDayFile&) = delete;
  HistoryDayFile& operator=(const HistoryDayFile&) = delete;

  bool ReadEncoding() {
    std::array<std::uint8_t, 2 + 2 * (kHeaderChars + 1)> start{};
    const ssize_t got = ::pread(m_fd, start.data(), start.size(), 0);
    if (got < 0) return false;
    std::size_t from = 0;
    std::size_t unit = 1;
    if (got >= 2 && start[0] == 0xFF && start[1] == 0xFE) {
      // The header starts with a letter: its high byte is 0 plain and FF scrambled.
      m_encoding = got >= 4 && start[3] == 0xFF ? Encoding::Scrambled : Encoding::Utf16;
      from = 2;
      unit = 2;
    } else {
      m_encoding = Encoding::Ansi;
    }
    // The header is its title and an empty line: it ends behind its second line feed, which a
    // scrambled file writes without a CR before it.
    m_headerBytes = from + unit * kHeaderChars;
    int feeds = 0;
    for (std::size_t at = from; at + unit <= static_cast<std::size_t>(got); at += unit) {
      const auto byte = [&](std::size_t i) {
        return m_encoding == Encoding::Scrambled ? CByteScrambler::Transform(start[i]) : start[i];
      };
      // In two-byte text the high byte must be 0 too, or a character such as U+010A would pass for
      // a line feed.
      if (byte(at) != '\n' || (unit == 2 && byte(at + 1) != 0)) continue;
      if (++feeds == 2) {
        // In plain UTF-16 the second feed is the 17th character, at byte 34, so the lines start at
        // 36; in a scrambled file it is the 15th, at byte 30, and they start at 32.
        m_headerBytes = at + unit;
        break;
      }
    }
    return true;
  }

  void SetPosition(std::int64_t position) { m_position = position <= 0 ? 0 : position; }
  std::int64_t Position() const { return m_position; }

  // On entry `size` is the room in characters, on return the number handed out; the buffer needs
  // one character more for the closing zero. A return of 0 leaves `size` and the position
  // unchanged.
  int Next(char16_t* buffer, int& size) {
    if (buffer == nullptr || size <= 0) return 0;
    const std::size_t room = static_cast<std::size_t>(std::min(size, kHistoryBlockChars));
    const std::size_t unit = m_encoding == Encoding::Ansi ? 1 : 2;
    // A position inside the header, 0 included, starts at the first line behind it. Any other
    // should come from Position, since nothing here aligns it to a character.
    const std::int64_t from = std::max<std::int64_t>(m_position, static_cast<std::int64_t>(m_headerBytes));
    m_bytes.resize(room * unit);
    ssize_t got = 0;
    do got = ::pread(m_fd, m_bytes.data(), m_bytes.size(), from);
    while (got < 0 && errno == EINTR);
    if (got <= 0) return 0;
    // The division drops an odd last byte, half of a two-byte character; the position does not
    // pass it, so a later call reads it again.
    std::size_t count = static_cast<std::size_t>(got) / unit;
    if (m_encoding == Encoding::Scrambled)
      for (std::size_t i = 0; i < count * unit; ++i) m_bytes[i] = CByteScrambler::Transform(m_bytes[i]);
    // One loop per encoding, so that the compiler can widen the plain one.
    if (unit == 1) {
      for (std::size_t i = 0; i < count; ++i) buffer[i] = Cp1252ToChar16(m_bytes[i]);
    } else {
      for (std::size_t i = 0; i < count; ++i)
        buffer[i] = static_cast<char16_t>(m_bytes[2 * i] | (m_bytes[2 * i + 1] << 8));
    }
    // Cuts the block back to its last line feed. With room for 8 and "one", CR, LF, "two" read
    // from byte 36 of a UTF-16 file, 5 characters go out and the position becomes 46. If the file
    // ends there, the next call finds "two" without a feed and returns 0 until the line is ended.
    std::size_t end = count;
    while (end > 0 && buffer[end - 1] != u'\n') --end;
    // Only a line longer than the whole block goes out in pieces.
    if (end == 0 && count < room) return 0;
    if (end == 0) end = count;
    buffer[end] = 0;
    size = static_cast<int>(end);
    m_position = from + static_cast<std::int64_t>(end * unit);
    return 1;
  }

  FileTime LastWriteTime() const {
    struct stat status {};
    if (::fstat(m_fd, &status) != 0) return {};
    const auto seconds = TimeTToFileTime(status.st_mtim.tv_sec);
    if (!seconds) return {};
    // File times count steps of 100 ns, so 1500 ns add 15 ticks.
    return FileTime{seconds->ticks + static_cast<std::uint64_t>(status.st_mtim.tv_nsec) / 100};
  }

 private:
  int m_fd;
  Encoding m_encoding = Encoding::Utf16;
  std::size_t m_headerBytes = 0;
  std::int64_t m_position = 0;
  std::vector<std::uint8_t> m_bytes;
};

namespace {

HistoryDayFile* OpenDayFile(const std::u16string& name) {
  if (name.empty()) return nullptr;
  const std::u16string path = APAppAlarmPath(name);
  if (path.empty()) return nullptr;
  const std::optional<std::filesystem::path> file = FindPathNoCase(path);
  if (!file) return nullptr;
  const int fd = ::open(file->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  // The reader owns the descriptor from here, so the early return below closes it as well.
  auto reader = std::make_unique<HistoryDayFile>(fd);
  if (!reader->ReadEncoding()) return nullptr;
  return reader.release();
}

}  // namespace

std::u16string AlarmDayFileName(FileTime day) { return DayFileName(day, u"al", u"alh"); }
std::u16string EventDayFileName(FileTime day) { return DayFileName(day, u"ev", u"evt"); }

// List kind 1 means alarms, 3 events and 2 both; another value gives an empty list.
int ALEVGetFilesInFolder(int listKind, std::vector<FileTime>& days) {
  days.clear();
  if (listKind == 1 || listKind == 2) AddDays(u"al??????.alh", days);
  if (listKind == 2 || listKind == 3) AddDays(u"ev??????.evt", days);
  // Kind 2 finds a day twice when it has both files; unique drops only neighbours, so the sort
  // must come first.
  std::sort(days.begin(), days.end());
  days.erase(std::unique(days.begin(), days.end()), days.end());
  return static_cast<int>(days.size());
}

int ALEVCheckRefresh(int listKind, const SystemTime& now) {
  // Only the date is copied, which leaves the time of day at zero.
  SystemTime date{.wYear = now.wYear, .wMonth = now.wMonth, .wDay = now.wDay};
  FileTime day;
  if (!SystemTimeToFileTime(date, day)) return 0;
  const auto exists = [](const std::u16string& name) {
    const std::u16string path = APAppAlarmPath(name);
    return !path.empty() && FindPathNoCase(path).has_value();
  };
  const bool alarms = (listKind == 1 || listKind == 2) && exists(AlarmDayFileName(day));
  const bool events = (listKind == 2 || listKind == 3) && exists(EventDayFileName(day));
  return alarms || events ? 1 : 0;
}

// Returns 0 only when the file opens and its write time differs from `lastWrite`; a file that
// cannot be opened counts as unchanged. The comparison is exact to the tick, so `lastWrite` should
// come from ALGetLastWriteTimeHistory.
int ALEVCheckUpdate(int alarms, FileTime day, FileTime lastWrite) {
  HistoryDayFile* file = alarms != 0 ? ALOpenHistory(day, 0) : EVOpenHistory(day, 0);
  if (file == nullptr) return 1;
  const bool unchanged = file->LastWriteTime() == lastWrite;
  ALCloseHistory(file);
  return unchanged ? 1 : 0;
}

HistoryDayFile* ALOpenHistory(FileTime day, int /*flags*/) { return OpenDayFile(AlarmDayFileName(day)); }
HistoryDayFile* EVOpenHistory(FileTime day, int /*flags*/) { return OpenDayFile(EventDayFileName(day)); }

int ALSetPosHistory(HistoryDayFile* file, std::int64_t position) {
  if (file == nullptr) return 0;
  file->SetPosition(position);
  return 1;
}

int ALGetNextHistory(HistoryDayFile* file, char16_t* buffer, int& size, int /*flags*/) {
  return file != nullptr ? file->Next(buffer, size) : 0;
}

std::int64_t ALGetPosHistory(HistoryDayFile* file) { return file != nullptr ? file->Position() : 0; }

FileTime ALGetLastWriteTimeHistory(HistoryDayFile* file) {
  return file != nullptr ? file->LastWriteTime() : FileTime{};
}

// Null is allowed, as deleting it does nothing. The handle must not be used afterwards.
void ALCloseHistory(HistoryDayFile* file) { delete file; }

int EVSetPosHistory(HistoryDayFile* file, std::int64_t position) { return ALSetPosHistory(file, position); }
int EVGetNextHistory(HistoryDayFile* file, char16_t* buffer, int& size, int flags) {
  return ALGetNextHistory(file, buffer, size, flags);
}
std::int64_t EVGetPosHistory(HistoryDayFile* file) { return ALGetPosHistory(file); }
FileTime EVGetLastWriteTimeHistory(HistoryDayFile* file) { return ALGetLastWriteTimeHistory(file); }
void EVCloseHistory(HistoryDayFile* file) { ALCloseHistory(file); }

}  // namespace zorvik
