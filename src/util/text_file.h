// CKELStdioFile: the line-file class of the system. The encoding of a file is decided at
// open (UTF-16LE with or without the mark FF FE, or one-byte Windows-1252 text); reads go
// through a 2048-byte read-ahead buffer; lines are read without their line ends and written
// with CR LF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace zorvik {

class CKELStdioFile {
 public:
  // Open flags. The text/binary bits are ignored: files are always binary. Linux has no
  // mandatory share modes: shareDenyWrite with a writing mode takes an advisory write lock
  // on the whole file, held until Close, and the open fails with EWOULDBLOCK while another
  // open file holds one (in this or another process); the other share bits have no effect.
  static constexpr unsigned modeRead = 0x0000;
  static constexpr unsigned modeWrite = 0x0001;
  static constexpr unsigned modeReadWrite = 0x0002;
  static constexpr unsigned shareExclusive = 0x0010;
  static constexpr unsigned shareDenyWrite = 0x0020;
  static constexpr unsigned shareDenyRead = 0x0030;
  static constexpr unsigned shareDenyNone = 0x0040;
  static constexpr unsigned modeCreate = 0x1000;
  static constexpr unsigned modeNoTruncate = 0x2000;
  static constexpr unsigned typeText = 0x4000;
  static constexpr unsigned typeBinary = 0x8000;

  enum SeekFrom { begin, current, end };

  static constexpr std::size_t kReadAheadSize = 2048;

  CKELStdioFile() = default;
  CKELStdioFile(const CKELStdioFile&) = delete;
  CKELStdioFile& operator=(const CKELStdioFile&) = delete;
  virtual ~CKELStdioFile();

  // Set before Open to create a new file as one-byte text instead of UTF-16LE.
  void SetAnsi(bool ansi) { ansi_ = ansi; }
  bool IsUnicode() const { return unicode_; }
  bool IsOpen() const { return fd_ >= 0; }
  const std::filesystem::path& GetFilePath() const { return path_; }

  // False on failure, with the system error in `error` when given.
  virtual bool Open(const std::filesystem::path& path, unsigned flags,
                    std::error_code* error = nullptr);
  virtual void Close();

  // One whole line without CR and LF; false at the end of the file when nothing was read.
  virtual bool ReadString(std::u16string& line);
  // At most n - 1 characters of a line and a terminator, without CR and LF; the rest of a
  // longer line comes with the next call. Null at the end of the file when nothing was read.
  virtual char16_t* ReadString(char16_t* buffer, std::size_t n);
  // Writes the text; every CR and every LF is written as the pair CR LF.
  virtual void WriteString(std::u16string_view text);
  // Appends to `bytes` what WriteString would write for the text in this file's encoding.
  void EncodeString(std::string& bytes, std::u16string_view text) const;

  // Binary access at the caller's position. I/O errors throw std::system_error.
  std::size_t Read(void* buffer, std::size_t n);
  void Write(const void* buffer, std::size_t n);
  std::uint64_t Seek(std::int64_t offset, SeekFrom from);
  std::uint64_t GetPosition() const { return position_; }
  std::uint64_t GetLength() const;

  // True when the path names an existing entry that is not a directory.
  static bool IsExistingFile(const std::filesystem::path& path);

 protected:
  std::size_t CharSize() const { return unicode_ ? 2 : 1; }
  void SetUnicode(bool unicode) { unicode_ = unicode; }

 private:
  // Reads one piece of a line of at most c - 1 characters into line_text_; false when
  // nothing could be read. `line_end` is set when the piece stopped at an LF.
  bool ReadPiece(std::size_t c, bool& line_end);
  // Reads up to `count` bytes at `at` past the read-ahead buffer; fewer only at the end.
  std::size_t ReadAt(void* into, std::size_t count, std::uint64_t at) const;
  // Refills the read-ahead buffer at the position unless it holds `n` bytes from there; the
  // bytes it holds from the position (0 at the end of the file).
  std::size_t BufferedFrom(std::size_t n);
  int OpenDescriptor(const std::filesystem::path& path, unsigned flags, std::error_code* error);

  int fd_ = -1;
  std::filesystem::path path_;
  std::uint64_t buffer_position_ = 0;
  std::vector<unsigned char> read_ahead_ = std::vector<unsigned char>(kReadAheadSize);
  std::uint32_t buffered_count_ = 0;
  bool buffer_reaches_end_ = false;  // the file ended inside the buffer when it was read
  std::uint64_t position_ = 0;
  std::u16string line_text_;
  std::vector<unsigned char> chunk_ = std::vector<unsigned char>(128);
  bool unicode_ = false;
  bool ansi_ = false;
};

// The cause codes of a failed file operation, as the file exception of the class library
// reports them beside the system error.
enum class FileErrorCause : std::int32_t {
  none = 0,
  generic = 1,
  fileNotFound = 2,
  badPath = 3,
  tooManyOpenFiles = 4,
  accessDenied = 5,
  sharingViolation = 11,
  diskFull = 13,
  hardIO = 10,
};

// The cause of a system error number (0 gives none).
FileErrorCause FileErrorCauseOf(int error);

}  // namespace zorvik
