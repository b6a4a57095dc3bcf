// The trend history day files of version 2: their names, their creation, their header and
// the appending of records, and the removal of files past a group's lifetime.
//
// Version-2 layout (little-endian, n tags): u16 version 2, u16 header length 60 + 256n,
// u16 record length 4(n + 1), 52 zero bytes, i16 n at offset 58, then n 256-byte name slots
// (the low byte of each UTF-16 code unit, zero-filled), then records: u32 seconds since
// 1970-01-01 UTC (low 32 bits) and n floats.
//
// Contract:
// - A file is created only when none exists (exclusive create): an existing file, whatever it
//   holds, is never emptied.
// - A header is taken only when its version is 2, its count lies in 0..250 and both lengths
//   match the count; anything else fails without writing.
// - A record is written at header length + whole records x record length: a record torn by
//   a crash is overwritten and cut, so every later record of the day stays aligned. Each
//   record reaches the kernel before the append returns (no fdatasync: see the README).
// - Writers exclude each other with an advisory lock on the file (flock); readers take none.
// - The lifetime pass of a group matches only that group's own names.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zorvik {

inline constexpr std::uint16_t kHistoryVersion2 = 2;
inline constexpr int kHistoryV2FixedHeader = 60;
inline constexpr int kHistoryV2NameSlot = 256;
inline constexpr int kHistoryMaxTags = 250;

// A local calendar date.
struct HistoryDate {
  int year = 0;  // four digits
  int month = 0;
  int day = 0;
  friend bool operator==(const HistoryDate&, const HistoryDate&) = default;
};

// The local date of a moment.
HistoryDate LocalDateOf(std::time_t moment);

// "%02x" (from 256 "%03x") of the group number, yy, mm, dd, ".hst".
std::u16string HistoryDayFileName(int groupNumber, const HistoryDate& date);

// What a version-2 header says.
struct HistoryHeaderV2 {
  int headerLength = 0;
  int recordLength = 0;
  std::vector<std::u16string> names;
};

// The header bytes of a file for `names` (each cut to 255 characters).
std::vector<std::uint8_t> HistoryHeaderV2Bytes(const std::vector<std::u16string>& names);

// Parses the header at the start of `bytes` (which may hold more); nullopt when it is not a
// valid version-2 header or is cut short.
std::optional<HistoryHeaderV2> ParseHistoryHeaderV2(std::span<const std::uint8_t> bytes);

// Creates `path` with the header of `names`, only when no file of that name exists. False when
// it could not be made (an existing file is left as it is and also gives false). The file
// appears with its whole header where the file system can link a nameless file.
bool CreateHistoryFile(const std::filesystem::path& path, const std::vector<std::u16string>& names);

// An open version-2 file held by one writer, under its advisory lock.
class HistoryFileV2Writer {
 public:
  HistoryFileV2Writer() = default;
  ~HistoryFileV2Writer() { Close(); }
  HistoryFileV2Writer(const HistoryFileV2Writer&) = delete;
  HistoryFileV2Writer& operator=(const HistoryFileV2Writer&) = delete;

  // Opens an existing file for reading and writing and takes its writer lock; false (and
  // `error` set) when it does not exist, cannot be opened or another writer holds it.
  bool Open(const std::filesystem::path& path, std::string& error);
  // Reads and checks the header.
  std::optional<HistoryHeaderV2> ReadHeader(std::string& error);
  enum class HeaderRepair { kNone, kCompleted, kFailed };
  // A file that holds no more than a beginning of `header` (empty, or its creator was killed
  // while writing it) gets the whole header; any other file is left untouched (kNone).
  HeaderRepair CompleteHeader(std::span<const std::uint8_t> header, std::string& error);
  // Writes one record (time word and one float per header name) after the whole records.
  bool Append(const HistoryHeaderV2& header, std::uint32_t seconds, std::span<const float> values,
              std::string& error);
  // As Append, for a file of `fileSize` bytes (its size just read by the caller, under the lock).
  bool AppendAt(const HistoryHeaderV2& header, off_t fileSize, std::uint32_t seconds, std::span<const float> values,
                std::string& error);
  // As AppendAt, with the record laid out by the caller: the time word, then the floats.
  bool AppendRecordAt(const HistoryHeaderV2& header, off_t fileSize, std::span<const std::uint8_t> record,
                      std::string& error);
  void Close();
  bool IsOpen() const { return m_fd >= 0; }
  int Descriptor() const { return m_fd; }

 private:
  int m_fd = -1;
  std::vector<std::uint8_t> m_record;  // the room of one record, kept from one append to the next
};

// Deletes the day files of group `groupNumber` in `folder` whose local date, taken at
// midnight, lies more than `lifetimeDays` days before `now`; names not of that group's form
// are skipped. The number of files deleted.
int DeleteOldHistoryFiles(const std::filesystem::path& folder, int groupNumber, int lifetimeDays, std::time_t now);

// The date a day-file name of `groupNumber` stands for; nullopt for another group's name or a
// malformed one. A year yy is 2000 + yy below 70, else 1900 + yy.
std::optional<HistoryDate> DayFileDate(std::u16string_view fileName, int groupNumber);

}  // namespace zorvik
