/*
 * Serves one history file through positioned reads and writes. Open gets the descriptor,
 * ReadHeader checks the layout or has a new header written, and a reading open ends by loading a
 * block, so that it leaves a current record. SeekRecord turns a reading-order index into a place
 * in the file, LoadBlock refills the raw cache on a miss, and DecodeCurrent fills m_currentTime
 * and m_current. Writing bypasses the cache. WantedNames must be filled before an open for
 * writing, because the header is made from them or compared with them.
 */
#include "trends/history/history_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include "platform/win/clock.h"
#include "trends/history/history_day_files.h"
#include "trends/history/history_file_io.h"
#include "util/diagnostic_log.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

// Split at tabs, the names text alternates name, blank, name; ReadHeader drops every second piece.
constexpr char16_t kNameEnd[] = u"\t \t";
// Seconds from 1601-01-01 to 1970-01-01.
constexpr std::uint64_t kFileTimeSecondsTo1970 = 11644473600ULL;

using history_io::GetU16;
using history_io::PutU16;
using history_io::ReadAllAt;
using history_io::WriteAllAt;

off_t FileSize(int fd) {
  struct stat status {};
  return fstat(fd, &status) == 0 ? status.st_size : -1;
}

}  // namespace

double HistoryGapValue() { return std::bit_cast<double>(kHistoryGapBits); }

// A write open without wanted names is refused before anything is touched, so a file this object
// already has open stays open. Past that check the former file is closed and its names are gone.
bool CHistoryFile::Open(const std::filesystem::path& path, int mode) {
  if (mode == kModeWrite && m_wantedNames.empty()) return false;
  CloseFile();
  m_names.clear();
  m_path = path;
  m_reverse = mode == kModeReverse ? 1 : 0;
  m_fd = mode == kModeWrite ? open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)
                            : open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (m_fd < 0) return false;
  // LOCK_NB makes a second writer fail at once instead of waiting. CloseFile gives the lock up
  // with the descriptor.
  if (mode == kModeWrite && flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
    LogLine(LogLevel::Error, FormatWide(u"History file %hs: another writer holds it", path.string()));
    CloseFile();
    return false;
  }
  if (!ReadHeader(mode)) return false;
  if (mode == kModeWrite) return IsOpen();
  if (m_recordCount <= 0) {
    CloseFile();
    return false;
  }
  m_currentRecord = m_reverse != 0 ? m_recordCount - 1 : 0;
  if (!LoadBlock(m_currentRecord)) {
    CloseFile();
    return false;
  }
  return true;
}

bool CHistoryFile::ReadHeader(int mode) {
  const off_t size = FileSize(m_fd);
  if (mode == kModeWrite && size == 0) return WriteNewHeader();
  std::uint8_t version[2] = {};
  // Only the reading modes look for version 2. Opened for writing, such a file goes on to the
  // version 3 checks below and is refused there.
  if (mode != kModeWrite && size >= 2 && ReadAllAt(m_fd, version, 2, 0) && GetU16(version) == kHistoryVersion2)
    return ReadHeaderV2(size);
  m_version = kHistoryVersion3;
  std::array<std::uint8_t, kHistoryV3FixedHeader> fixed{};
  if (size < kHistoryV3FixedHeader || !ReadAllAt(m_fd, fixed.data(), fixed.size(), 0)) {
    CloseFile();
    return false;
  }
  const int headerLength = GetU16(&fixed[2]);
  const int recordLength = GetU16(&fixed[4]);
  const int namesLength = GetU16(&fixed[6]);
  const auto count = static_cast<std::int16_t>(GetU16(&fixed[68]));
  // For the tags A and B the names text takes 8 bytes, so the header length must be 78 and the
  // record length 24. As count is not negative, an accepted record length is at least 8, and the
  // division for m_recordCount cannot be by zero.
  if (GetU16(&fixed[0]) != kHistoryVersion3 || count < 0 || headerLength != kHistoryV3FixedHeader + namesLength ||
      recordLength != 8 * (count + 1) || size < headerLength) {
    CloseFile();
    return false;
  }
  std::vector<std::uint8_t> text(static_cast<std::size_t>(namesLength));
  if (!ReadAllAt(m_fd, text.data(), text.size(), kHistoryV3FixedHeader)) {
    CloseFile();
    return false;
  }
  int column = 0;
  std::u16string name;
  bool isName = true;
  // The step at text.size() acts as a closing tab, so a last name without one is still taken.
  // Names that are equal in upper case share one map entry, which keeps the later column, so
  // m_names may hold fewer entries than m_tagCount.
  for (std::size_t at = 0; at <= text.size() && column < count; ++at) {
    if (at < text.size() && text[at] != '\t') {
      if (isName) name.push_back(Cp1252ToChar16(text[at]));
      continue;
    }
    // An unterminated last piece is a name only when it holds one.
    if (isName && (at < text.size() || !name.empty())) m_names[ToUpperWide(name)] = column++;
    name.clear();
    isName = !isName;
  }
  if (column < count) {
    CloseFile();
    return false;
  }
  m_headerLength = headerLength;
  m_recordLength = recordLength;
  m_tagCount = count;
  m_recordCount = static_cast<std::int32_t>((size - headerLength) / recordLength);
  // The flag is set before the second Open. Wanted names with a duplicate differ from the map even
  // after a rebuild, and without the flag Open and this method would call each other without end.
  if (mode == kModeWrite && NamesDiffer() && !m_repaired) {
    m_repaired = true;
    // Saved because CloseFile sets m_recordCount to -1. A file without records is deleted and
    // created anew, since Repair could not open it for reading.
    const int records = m_recordCount;
    CloseFile();
    std::error_code error;
    if (records == 0 ? !std::filesystem::remove(m_path, error) : !Repair(m_path, m_wantedNames)) return false;
    return Open(m_path, kModeWrite);
  }
  m_current.assign(static_cast<std::size_t>(m_tagCount), 0.0);
  return true;
}

bool CHistoryFile::ReadHeaderV2(off_t size) {
  std::vector<std::uint8_t> bytes(kHistoryV2FixedHeader);
  if (size < kHistoryV2FixedHeader || !ReadAllAt(m_fd, bytes.data(), bytes.size(), 0)) {
    CloseFile();
    return false;
  }
  const auto count = static_cast<std::int16_t>(GetU16(&bytes[58]));
  const std::size_t headerLength = kHistoryV2FixedHeader + static_cast<std::size_t>(kHistoryV2NameSlot * std::max<int>(count, 0));
  if (count > 0 && count <= kHistoryMaxTags && static_cast<off_t>(headerLength) <= size) {
    bytes.resize(headerLength);
    if (!ReadAllAt(m_fd, bytes.data(), bytes.size(), 0)) bytes.clear();
  }
  const std::optional<HistoryHeaderV2> header = ParseHistoryHeaderV2(bytes);
  if (!header) {
    CloseFile();
    return false;
  }
  m_version = kHistoryVersion2;
  for (std::size_t column = 0; column < header->names.size(); ++column)
    m_names[ToUpperWide(header->names[column])] = static_cast<int>(column);
  m_headerLength = header->headerLength;
  m_recordLength = header->recordLength;
  m_tagCount = static_cast<int>(header->names.size());
  m_recordCount = static_cast<std::int32_t>((size - m_headerLength) / m_recordLength);
  m_current.assign(static_cast<std::size_t>(m_tagCount), 0.0);
  return true;
}

bool CHistoryFile::WriteNewHeader() {
  if (m_wantedNames.empty() || m_wantedNames.size() > 0x7FFF) return false;
  std::string text;
  for (std::size_t column = 0; column < m_wantedNames.size(); ++column) {
    text += Utf16ToCp1252(m_wantedNames[column] + kNameEnd);
    m_names[ToUpperWide(m_wantedNames[column])] = static_cast<int>(column);
  }
  const auto count = static_cast<int>(m_wantedNames.size());
  // Both lengths are stored in 16 bits. The record length limits the tags more tightly than the
  // count does: 8190 tags give 65528 bytes, 8191 would give 65536 and are refused.
  if (kHistoryV3FixedHeader + text.size() > 0xFFFF || 8 * (count + 1) > 0xFFFF) return false;
  std::vector<std::uint8_t> header(kHistoryV3FixedHeader + text.size(), 0);
  PutU16(&header[0], kHistoryVersion3);
  PutU16(&header[2], static_cast<std::uint16_t>(header.size()));
  PutU16(&header[4], static_cast<std::uint16_t>(8 * (count + 1)));
  PutU16(&header[6], static_cast<std::uint16_t>(text.size()));
  PutU16(&header[68], static_cast<std::uint16_t>(count));
  std::memcpy(header.data() + kHistoryV3FixedHeader, text.data(), text.size());
  if (!WriteAllAt(m_fd, header.data(), header.size(), 0)) {
    CloseFile();
    return false;
  }
  m_headerLength = static_cast<int>(header.size());
  m_recordLength = 8 * (count + 1);
  m_tagCount = count;
  m_recordCount = 0;
  m_current.assign(static_cast<std::size_t>(count), 0.0);
  return true;
}

// Position counts as well as spelling, because a record holds its values by column only: a file
// with A, B differs from wanted B, A. Case does not matter.
bool CHistoryFile::NamesDiffer() const {
  if (m_names.size() != m_wantedNames.size()) return true;
  return std::any_of(m_names.begin(), m_names.end(), [&](const auto& entry) {
    return entry.second >= static_cast<int>(m_wantedNames.size()) ||
           ToUpperWide(m_wantedNames[static_cast<std::size_t>(entry.second)]) != entry.first;
  });
}

bool CHistoryFile::WriteRecord(std::span<const double> values, std::optional<FileTime> time) {
  if (m_fd < 0 || values.empty() || static_cast<int>(values.size()) != m_tagCount) return false;
  const FileTime stamp = time.value_or(TimePointToFileTime(WallTime()).value_or(FileTime{}));
  std::vector<std::uint8_t> record(static_cast<std::size_t>(m_recordLength));
  std::memcpy(record.data(), &stamp.ticks, 8);
  std::memcpy(record.data() + 8, values.data(), 8 * values.size());
  const off_t size = FileSize(m_fd);
  if (size < m_headerLength) return false;
  // The place comes from the file size, not from m_recordCount, so the remains of a write that
  // failed halfway are overwritten. With a header of 78, records of 24 and 140 bytes in the file,
  // the record goes to 78 + 2 * 24 = 126.
  const off_t at = m_headerLength + (size - m_headerLength) / m_recordLength * m_recordLength;
  if (!WriteAllAt(m_fd, record.data(), record.size(), at) ||
      (size > at + m_recordLength && ftruncate(m_fd, at + m_recordLength) != 0))
    return false;
  m_recordCount = static_cast<std::int32_t>((at - m_headerLength) / m_recordLength + 1);
  return true;
}

bool CHistoryFile::AppendGapRecord(std::optional<FileTime> time) {
  const std::vector<double> gaps(static_cast<std::size_t>(std::max(m_tagCount, 0)), HistoryGapValue());
  return WriteRecord(gaps, time);
}

// Forwards the block begins at the wanted record, in reverse it ends there, so the next records in
// reading order are cached with it. A miss at record 999 in reverse loads 488 to 999.
bool CHistoryFile::LoadBlock(int record) {
  const int first = m_reverse != 0 ? std::max(record - (kHistoryCacheRecords - 1), 0) : record;
  const int count = std::min(kHistoryCacheRecords, m_recordCount - first);
  if (count <= 0) return false;
  m_cache.resize(static_cast<std::size_t>(count) * static_cast<std::size_t>(m_recordLength));
  if (!ReadAllAt(m_fd, m_cache.data(), m_cache.size(),
                 m_headerLength + static_cast<off_t>(first) * m_recordLength)) {
    // This empty range makes every later seek a miss, so the half-filled buffer is not decoded.
    m_cacheFirst = INT_MAX;
    m_cacheLast = -1;
    return false;
  }
  m_cacheFirst = first;
  m_cacheLast = first + count - 1;
  DecodeCurrent(m_cache.data() + static_cast<std::size_t>(record - first) * m_recordLength);
  return true;
}

void CHistoryFile::DecodeCurrent(const std::uint8_t* bytes) {
  if (m_version == kHistoryVersion3) {
    std::memcpy(&m_currentTime.ticks, bytes, 8);
    // A file of no tags has no values, and its empty vector may have no buffer at all.
    if (!m_current.empty()) std::memcpy(m_current.data(), bytes + 8, 8 * m_current.size());
    return;
  }
  std::uint32_t seconds = 0;
  std::memcpy(&seconds, bytes, 4);
  // The 64-bit constant widens the sum before the multiplication, which 32 bits could not hold.
  m_currentTime.ticks = (seconds + kFileTimeSecondsTo1970) * kFileTimeTicksPerSecond;
  for (std::size_t column = 0; column < m_current.size(); ++column) {
    float value = 0;
    std::memcpy(&value, bytes + 4 + 4 * column, 4);
    m_current[column] = value;
  }
}

// In reverse, index 10 of 1000 records is record 989 of the file. The count is the one taken by
// Open, so records another object appends later are out of reach until the file is opened again.
// If LoadBlock fails, the former time and values stay in place.
bool CHistoryFile::SeekRecord(int index) {
  if (m_fd < 0 || index < 0 || index >= m_recordCount) return false;
  m_currentRecord = m_reverse != 0 ? m_recordCount - 1 - index : index;
  if (m_currentRecord < m_cacheFirst || m_currentRecord > m_cacheLast) return LoadBlock(m_currentRecord);
  DecodeCurrent(m_cache.data() + static_cast<std::size_t>(m_currentRecord - m_cacheFirst) * m_recordLength);
  return true;
}

FileTime CHistoryFile::CurrentTime() const { return m_currentTime; }

std::span<const double> CHistoryFile::CurrentValues() const { return m_current; }

// Unlike Close, this keeps m_wantedNames, which Open and the rebuild in ReadHeader still need
// after closing the descriptor. The record count of -1 makes SeekRecord refuse any index.
void CHistoryFile::CloseFile() {
  if (m_fd >= 0) close(m_fd);
  m_fd = -1;
  m_cache.clear();
  m_cacheFirst = INT_MAX;
  m_cacheLast = -1;
  m_recordCount = -1;
  m_currentRecord = 0;
}

void CHistoryFile::Close() {
  CloseFile();
  m_names.clear();
  m_wantedNames.clear();
  m_current.clear();
  m_recordLength = 0;
}

// Columns are matched by upper-case name. As the old file is opened for reading, one without
// records fails, and a version 2 file is accepted and comes out as version 3.
bool CHistoryFile::Repair(const std::filesystem::path& path, const std::vector<std::u16string>& wanted) {
  CHistoryFile old;
  if (!old.Open(path, kModeRead)) return false;
  // The temporary file lies in the same folder because rename replaces the path in one step only
  // within one file system.
  std::string pattern = (path.parent_path() / ("." + path.filename().string() + ".hstFileXXXXXX")).string();
  const int fd = mkstemp(pattern.data());  // 0600, a name no one else has
  if (fd < 0) return false;
  close(fd);
  const std::filesystem::path temporary = pattern;
  bool built = false;
  {
    // The enclosing block ends the life of this object, so its descriptor and lock are gone before
    // the rename.
    CHistoryFile rebuilt;
    for (const std::u16string& name : wanted) rebuilt.WantedNames().push_back(ToUpperWide(name));
    if (rebuilt.Open(temporary, kModeWrite)) {
      built = true;
      std::vector<double> values(wanted.size());
      for (int record = 0; built && record < old.RecordCount(); ++record) {
        built = old.SeekRecord(record);
        for (std::size_t column = 0; built && column < wanted.size(); ++column) {
          const auto found = old.Names().find(ToUpperWide(wanted[column]));
          // With old columns A, B and wanted B, C, a record of 1.5 and 2.5 becomes 2.5 and the gap
          // marker.
          values[column] = found == old.Names().end() ? HistoryGapValue()
                           : found->second < old.TagCount() ? old.CurrentValues()[static_cast<std::size_t>(found->second)]
                                                            : 0.0;
        }
        built = built && rebuilt.WriteRecord(values, old.CurrentTime());
      }
      // Synced before the rename: otherwise a crash could leave the path naming a file whose
      // records had not reached the disk.
      built = built && fsync(rebuilt.m_fd) == 0;
    }
  }
  old.Close();
  std::error_code error;
  if (built) std::filesystem::rename(temporary, path, error);
  if (!built || error) {
    std::filesystem::remove(temporary, error);
    LogLine(LogLevel::Error, FormatWide(u"History file %hs could not be rebuilt for its new tags; it is kept as it was",
                                        path.string()));
    return false;
  }
  return true;
}

}  // namespace zorvik
