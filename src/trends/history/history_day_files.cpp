/*
 * Works on day files named by tag group and local date, each holding a header with the tag names
 * followed by fixed-width records. Creation lays out the header bytes and links them in as a
 * complete file, or writes them under the final name where that is not supported. A writer then
 * holds the descriptor and its lock: open it first, let it complete a cut header if needed, read
 * the header, and pass that header to the appends, which work out the write position from the file
 * size. The lifetime pass judges files by their names alone.
 */
#include "trends/history/history_day_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "trends/history/history_file_io.h"
#include "util/file_time.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {


using history_io::GetU16;
using history_io::PutU16;
using history_io::WriteAllAt;

// Reads errno at the moment of the call, so it must run before any cleanup that could change
// errno.
std::string ErrnoText() { return std::system_category().message(errno); }

int TwoDigits(std::u16string_view text) {
  // Gives -1 for anything but two ASCII digits, so callers can tell a malformed field from the
  // valid value 00.
  if (text.size() != 2 || text[0] < u'0' || text[0] > u'9' || text[1] < u'0' || text[1] > u'9') return -1;
  return (text[0] - u'0') * 10 + (text[1] - u'0');
}

std::time_t LocalMidnight(const HistoryDate& date) {
  std::tm fields{};
  fields.tm_year = date.year - 1900;
  fields.tm_mon = date.month - 1;
  fields.tm_mday = date.day;
  // A negative value leaves it to mktime to decide whether daylight saving applies on that date.
  fields.tm_isdst = -1;
  return std::mktime(&fields);
}

}  // namespace

HistoryDate LocalDateOf(std::time_t moment) {
  std::tm fields{};
  localtime_r(&moment, &fields);
  return {fields.tm_year + 1900, fields.tm_mon + 1, fields.tm_mday};
}

std::u16string HistoryDayFileName(int groupNumber, const HistoryDate& date) {
  return FormatWide(groupNumber < 256 ? u"%02x" : u"%03x", groupNumber) +
         FormatWide(u"%02d%02d%02d.hst", date.year % 100, date.month, date.day);
}

std::vector<std::uint8_t> HistoryHeaderV2Bytes(const std::vector<std::u16string>& names) {
  const std::size_t count = names.size();
  // The zero fill supplies the reserved bytes and the padding of each name slot. Two names give 60
  // + 2 * 256 = 572 bytes, and the limit of 250 gives 64060, which still fits the 16-bit length
  // field.
  std::vector<std::uint8_t> bytes(kHistoryV2FixedHeader + kHistoryV2NameSlot * count, 0);
  PutU16(&bytes[0], kHistoryVersion2);
  PutU16(&bytes[2], static_cast<std::uint16_t>(bytes.size()));
  PutU16(&bytes[4], static_cast<std::uint16_t>(4 * (count + 1)));
  PutU16(&bytes[58], static_cast<std::uint16_t>(count));
  for (std::size_t tag = 0; tag < count; ++tag) {
    // At most 255 of the 256 bytes are used, so a slot ends in at least one zero byte, where the
    // parser stops.
    const std::u16string_view name = std::u16string_view(names[tag]).substr(0, kHistoryV2NameSlot - 1);
    for (std::size_t i = 0; i < name.size(); ++i)
      bytes[kHistoryV2FixedHeader + kHistoryV2NameSlot * tag + i] = static_cast<std::uint8_t>(name[i]);
  }
  return bytes;
}

std::optional<HistoryHeaderV2> ParseHistoryHeaderV2(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < static_cast<std::size_t>(kHistoryV2FixedHeader)) return std::nullopt;
  const auto count = static_cast<std::int16_t>(GetU16(&bytes[58]));
  // The count is bounded before it enters the length checks below. Zero passes here although
  // CreateHistoryFile refuses an empty list.
  if (GetU16(&bytes[0]) != kHistoryVersion2 || count < 0 || count > kHistoryMaxTags) return std::nullopt;
  HistoryHeaderV2 header;
  header.headerLength = GetU16(&bytes[2]);
  header.recordLength = GetU16(&bytes[4]);
  // With matching lengths recordLength is at least 4, which the division in AppendRecordAt relies
  // on.
  if (header.headerLength != kHistoryV2FixedHeader + kHistoryV2NameSlot * count || header.recordLength != 4 * (count + 1) ||
      bytes.size() < static_cast<std::size_t>(header.headerLength))
    return std::nullopt;
  for (int tag = 0; tag < count; ++tag) {
    const auto slot = bytes.subspan(kHistoryV2FixedHeader + static_cast<std::size_t>(kHistoryV2NameSlot * tag),
                                    kHistoryV2NameSlot);
    std::u16string name;
    for (const std::uint8_t byte : slot) {
      if (byte == 0 || byte == '\n') break;
      name.push_back(Cp1252ToChar16(byte));
    }
    header.names.push_back(std::move(name));
  }
  return header;
}

namespace {

// Made as a nameless file and linked in whole, so a kill never leaves a header cut short:
// false with errno EEXIST when the name is taken, EOPNOTSUPP when the folder cannot do it.
bool LinkWholeFile(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  // The nameless file must be on the same file system as the final name, because a link cannot
  // cross file systems; a bare file name means the current folder.
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  const int fd = open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0) {
    // Both codes are folded into one, so that CreateHistoryFile has a single value to test before
    // it falls back.
    if (errno == EISDIR || errno == EINVAL) errno = EOPNOTSUPP;  // kernels and file systems without it
    return false;
  }
  bool linked = WriteAllAt(fd, bytes.data(), bytes.size(), 0);
  if (linked) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    // Following the /proc link reaches the open file itself. linkat does not replace an existing
    // name, which makes this step the exclusive creation.
    linked = linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0;
    // ENOENT can also mean that the target folder is missing; only when the folder exists is the
    // fallback worth trying.
    if (!linked && errno == ENOENT && std::filesystem::exists(folder)) errno = EOPNOTSUPP;  // no /proc
  }
  // close may overwrite errno, and the caller decides by it. When nothing was linked, closing also
  // discards the nameless file.
  const int error = errno;
  close(fd);
  errno = error;
  return linked;
}

}  // namespace

bool CreateHistoryFile(const std::filesystem::path& path, const std::vector<std::u16string>& names) {
  if (names.empty() || names.size() > static_cast<std::size_t>(kHistoryMaxTags)) return false;
  const std::vector<std::uint8_t> header = HistoryHeaderV2Bytes(names);
  if (LinkWholeFile(path, header)) return true;
  // Any other failure, such as EEXIST for a taken name, is final.
  if (errno != EOPNOTSUPP) return false;
  // Made under its name and written after: a kill between leaves a file that the writer
  // completes (CompleteHeader).
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool written = WriteAllAt(fd, header.data(), header.size(), 0);
  close(fd);
  // A header cut short would make the file unreadable for good: it goes, and the next
  // sample tries again.
  std::error_code ignored;
  if (!written) std::filesystem::remove(path, ignored);
  return written;
}

// --- Writer -----------------------------------------------------------------------------------

bool HistoryFileV2Writer::Open(const std::filesystem::path& path, std::string& error) {
  // Lets one writer object move to another file without leaking the earlier descriptor or its
  // lock.
  Close();
  m_fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (m_fd < 0) {
    error = ErrnoText();
    return false;
  }
  if (flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
    error = errno == EWOULDBLOCK ? "another writer holds it" : ErrnoText();
    Close();
    return false;
  }
  return true;
}

std::optional<HistoryHeaderV2> HistoryFileV2Writer::ReadHeader(std::string& error) {
  std::vector<std::uint8_t> bytes(kHistoryV2FixedHeader);
  ssize_t got = pread(m_fd, bytes.data(), bytes.size(), 0);
  // The fixed part tells how many name slots follow, so a plausible count leads to a second,
  // longer read from offset 0. Otherwise the 60 bytes go to the parser as they are.
  if (got == static_cast<ssize_t>(bytes.size())) {
    const auto count = static_cast<std::int16_t>(GetU16(&bytes[58]));
    if (count > 0 && count <= kHistoryMaxTags) {
      bytes.resize(kHistoryV2FixedHeader + static_cast<std::size_t>(kHistoryV2NameSlot * count));
      got = pread(m_fd, bytes.data(), bytes.size(), 0);
    }
  }
  if (got < 0) {
    error = ErrnoText();
    return std::nullopt;
  }
  // Trimmed to what was really read, so the parser sees a short file as cut and not as padded with
  // zeros.
  bytes.resize(static_cast<std::size_t>(got));
  std::optional<HistoryHeaderV2> header = ParseHistoryHeaderV2(bytes);
  if (!header) error = "not a version-2 history header";
  return header;
}

HistoryFileV2Writer::HeaderRepair HistoryFileV2Writer::CompleteHeader(std::span<const std::uint8_t> header,
                                                                     std::string& error) {
  struct stat status {};
  if (fstat(m_fd, &status) != 0) {
    error = ErrnoText();
    return HeaderRepair::kFailed;
  }
  // A file at least as long as the header is not compared here; judging it is left to ReadHeader.
  if (status.st_size >= static_cast<off_t>(header.size())) return HeaderRepair::kNone;
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(status.st_size));
  if (!bytes.empty() && pread(m_fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
    error = ErrnoText();
    return HeaderRepair::kFailed;
  }
  // The file is shorter than the header at this point, so the comparison stays inside it. An empty
  // file matches trivially.
  if (!std::equal(bytes.begin(), bytes.end(), header.begin())) return HeaderRepair::kNone;
  if (!WriteAllAt(m_fd, header.data(), header.size(), 0)) {
    error = ErrnoText();
    return HeaderRepair::kFailed;
  }
  return HeaderRepair::kCompleted;
}

bool HistoryFileV2Writer::Append(const HistoryHeaderV2& header, std::uint32_t seconds, std::span<const float> values,
                                 std::string& error) {
  struct stat status {};
  if (fstat(m_fd, &status) != 0) {
    error = ErrnoText();
    return false;
  }
  return AppendAt(header, status.st_size, seconds, values, error);
}

bool HistoryFileV2Writer::AppendAt(const HistoryHeaderV2& header, off_t fileSize, std::uint32_t seconds,
                                   std::span<const float> values, std::string& error) {
  if (values.size() != header.names.size()) {
    error = "the record does not match the file's tags";
    return false;
  }
  std::vector<std::uint8_t>& record = m_record;
  // Keeps its capacity between calls, so records of the same width need no new allocation.
  record.resize(static_cast<std::size_t>(header.recordLength));
  std::memcpy(record.data(), &seconds, 4);  // little-endian like the platform
  std::memcpy(record.data() + 4, values.data(), 4 * values.size());
  return AppendRecordAt(header, fileSize, record, error);
}

bool HistoryFileV2Writer::AppendRecordAt(const HistoryHeaderV2& header, off_t fileSize,
                                         std::span<const std::uint8_t> record, std::string& error) {
  if (record.size() != static_cast<std::size_t>(header.recordLength)) {
    error = "the record does not match the file's tags";
    return false;
  }
  // The division drops a torn tail. With a 572-byte header, 12-byte records and a size of 601, 29
  // / 12 gives 2 records, so the write starts at 596 and covers the 5 stray bytes.
  const off_t records = fileSize < header.headerLength ? 0 : (fileSize - header.headerLength) / header.recordLength;
  const off_t at = header.headerLength + records * header.recordLength;
  if (!WriteAllAt(m_fd, record.data(), record.size(), at) ||
      (fileSize > at + header.recordLength && ftruncate(m_fd, at + header.recordLength) != 0)) {
    error = ErrnoText();
    return false;
  }
  return true;
}

void HistoryFileV2Writer::Close() {
  if (m_fd < 0) return;
  close(m_fd);  // releases the lock
  m_fd = -1;
}

// --- Lifetime -----------------------------------------------------------------------------------

std::optional<HistoryDate> DayFileDate(std::u16string_view fileName, int groupNumber) {
  const std::u16string prefix = FormatWide(groupNumber < 256 ? u"%02x" : u"%03x", groupNumber);
  // The 10 is six date digits plus the extension. The exact length keeps a three-digit group apart
  // from a two-digit one that shares its first digits.
  if (fileName.size() != prefix.size() + 10 || !EqualsNoCase(fileName.substr(0, prefix.size()), prefix) ||
      !EqualsNoCase(fileName.substr(prefix.size() + 6), u".hst"))
    return std::nullopt;
  const std::u16string_view digits = fileName.substr(prefix.size(), 6);
  const int yy = TwoDigits(digits.substr(0, 2));
  const int month = TwoDigits(digits.substr(2, 2));
  const int day = TwoDigits(digits.substr(4, 2));
  // The day is checked against 31 for every month; mktime later carries 31 April over to 1 May.
  if (yy < 0 || month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
  return HistoryDate{yy < 70 ? 2000 + yy : 1900 + yy, month, day};
}

int DeleteOldHistoryFiles(const std::filesystem::path& folder, int groupNumber, int lifetimeDays, std::time_t now) {
  if (lifetimeDays <= 0) return 0;
  std::error_code error;
  // Paths are gathered first and removed after the walk, so the folder does not change under the
  // iterator.
  std::vector<std::filesystem::path> old;
  for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error)) {
    std::optional<HistoryDate> date = DayFileDate(Utf8ToUtf16(entry->path().filename().string()), groupNumber);
    if (!date) continue;
    std::time_t midnight = LocalMidnight(*date);
    // A date still ahead is stepped back one year, once, before its age is taken.
    if (midnight > now) {
      --date->year;
      midnight = LocalMidnight(*date);
    }
    // Strictly more than the lifetime: a file exactly lifetimeDays * kSecondsPerDay old stays.
    if (now - midnight > static_cast<std::time_t>(lifetimeDays) * kSecondsPerDay) old.push_back(entry->path());
  }
  int deleted = 0;
  // A file that cannot be removed is not counted, and the loop goes on to the next.
  for (const std::filesystem::path& file : old) deleted += std::filesystem::remove(file, error) ? 1 : 0;
  return deleted;
}

}  // namespace zorvik
