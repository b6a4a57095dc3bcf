/*
 * Reads and writes text files in little-endian UTF-16 or Windows-1252 over a POSIX descriptor,
 * with char16_t on the caller's side. Open settles the encoding, from ansi_ for a file it creates
 * or empties and from the first two bytes otherwise, and the reading and writing of strings
 * follows it. The object keeps its own byte position and passes it to pread and pwrite. Small
 * reads and both ReadString forms share one read-ahead buffer, which BufferedFrom refills and
 * Write empties. Open reports failure by its result and error argument, while the transfer calls
 * throw std::system_error.
 */
#include "util/text_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include "util/wide_text.h"

namespace zorvik {

namespace {

constexpr unsigned char kByteOrderMark[2] = {0xFF, 0xFE};

bool AsksForWriting(unsigned flags) {
  return (flags & (CKELStdioFile::modeWrite | CKELStdioFile::modeReadWrite)) != 0;
}

constexpr unsigned kShareMask = 0x0070;

// An open file description's lock, so that two opens in one process exclude each other too.
bool LockAgainstWriters(int fd) {
  // Start and length stay 0, which covers the whole file however far it grows. The zeroed l_pid is
  // required for this kind of lock.
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  int result;
  do {
    result = ::fcntl(fd, F_OFD_SETLK, &lock);
  } while (result != 0 && errno == EINTR);
  if (result == 0) return true;
  // A held lock may be reported as either code. Folding them lets FileErrorCauseOf tell a sharing
  // violation from a missing permission.
  if (errno == EACCES) errno = EWOULDBLOCK;
  return false;
}

[[noreturn]] void ThrowErrno(const char* what) {
  throw std::system_error(errno, std::system_category(), what);
}

}  // namespace

CKELStdioFile::~CKELStdioFile() { CKELStdioFile::Close(); }

// False for a directory and also when the status cannot be read.
bool CKELStdioFile::IsExistingFile(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  return !ec && std::filesystem::exists(status) && !std::filesystem::is_directory(status);
}

int CKELStdioFile::OpenDescriptor(const std::filesystem::path& path, unsigned flags,
                                  std::error_code* error) {
  int os_flags = O_CLOEXEC;
  if (flags & modeReadWrite)
    os_flags |= O_RDWR;
  else if (flags & modeWrite)
    os_flags |= O_WRONLY;
  else
    os_flags |= O_RDONLY;
  bool truncate = false;
  if ((flags & modeCreate) && AsksForWriting(flags)) {
    os_flags |= O_CREAT;
    truncate = !(flags & modeNoTruncate);
  }
  // The write lock needs a descriptor open for writing, so a pure read never asks for it.
  const bool denyWriters = AsksForWriting(flags) && (flags & kShareMask) == shareDenyWrite;
  // Truncated only once the lock is held: a file another writer holds stays whole.
  if (truncate && !denyWriters) os_flags |= O_TRUNC;
  int fd = ::open(path.c_str(), os_flags, 0666);
  int failure = fd < 0 ? errno : 0;
  struct stat info {};
  // Opening a directory for reading succeeds on POSIX systems, so it has to be turned away here.
  if (fd >= 0 && ::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) failure = EISDIR;
  if (fd >= 0 && failure == 0 && denyWriters &&
      (!LockAgainstWriters(fd) || (truncate && ::ftruncate(fd, 0) != 0)))
    failure = errno;
  // The cause is already saved in failure, because close may change errno.
  if (fd >= 0 && failure != 0) {
    ::close(fd);
    fd = -1;
  }
  if (fd < 0 && error) *error = std::error_code(failure, std::system_category());
  return fd;
}

bool CKELStdioFile::Open(const std::filesystem::path& path, unsigned flags,
                         std::error_code* error) {
  if (IsOpen()) Close();
  position_ = 0;
  buffer_position_ = 0;
  buffered_count_ = 0;
  line_text_.clear();
  path_ = path;
  if (error) error->clear();

  // Only a create asks whether the file is there: a read opens it and learns that anyway.
  if (AsksForWriting(flags) && (flags & modeCreate) && (!(flags & modeNoTruncate) || !IsExistingFile(path))) {
    // ansi_ counts only on this path; a file whose contents are kept decides for itself below.
    unicode_ = !ansi_;
    fd_ = OpenDescriptor(path, flags, error);
    if (fd_ < 0) return false;
    if (unicode_) {
      try {
        Write(kByteOrderMark, sizeof kByteOrderMark);
      } catch (const std::system_error& e) {
        if (error) *error = e.code();
        CKELStdioFile::Close();
        return false;
      }
    }
    return true;
  }

  // Without the write bits OpenDescriptor neither creates, truncates nor locks. A write therefore
  // also needs the file to exist and be readable at this point.
  const unsigned probeFlags = flags & ~(modeWrite | modeReadWrite);
  const int probe = OpenDescriptor(path, probeFlags, error);
  if (probe < 0) return false;
  // A read probes with the read-ahead itself, so a short file costs one read in all.
  const bool keepsProbe = probeFlags == flags;
  unsigned char* head = read_ahead_.data();
  ssize_t got;
  do {
    got = ::pread(probe, head, keepsProbe ? kReadAheadSize : 2, 0);
  } while (got < 0 && errno == EINTR);
  const bool marked = got >= 2 && head[0] == kByteOrderMark[0] && head[1] == kByteOrderMark[1];
  // FF FE is the mark; 41 00 has no mark but a zero byte, so it counts as Unicode; 41 42 is
  // Windows-1252. A file of fewer than two bytes counts as Unicode.
  unicode_ = marked || got < 2 || head[0] == 0 || head[1] == 0;

  // A read keeps the descriptor it probed with; a write opens with its own mode and lock.
  if (keepsProbe) {
    fd_ = probe;
    if (got > 0) {
      // The bytes were read from offset 0 and buffer_position_ was reset to 0 above, so they serve
      // as the first buffer fill.
      buffered_count_ = static_cast<std::uint32_t>(got);
      buffer_reaches_end_ = static_cast<std::size_t>(got) < kReadAheadSize;
    }
  } else {
    ::close(probe);
    // This open never truncates: a create without modeNoTruncate has already returned above.
    fd_ = OpenDescriptor(path, flags, error);
    if (fd_ < 0) return false;
  }
  // Starts behind the mark, so a write here overwrites existing text; adding to the end takes a
  // Seek first.
  position_ = marked ? 2 : 0;
  return true;
}

void CKELStdioFile::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  buffered_count_ = 0;
  buffer_position_ = 0;
}

// Keeps reading after a short pread, so a result below count means the end of the file. position_
// is left to the callers.
std::size_t CKELStdioFile::ReadAt(void* into, std::size_t count, std::uint64_t at) const {
  if (fd_ < 0) throw std::system_error(EBADF, std::system_category(), "read");
  std::size_t done = 0;
  while (done < count) {
    const ssize_t got = ::pread(fd_, static_cast<unsigned char*>(into) + done, count - done,
                                static_cast<off_t>(at + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) ThrowErrno("read");
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

// Returns how many bytes the buffer holds from position_ on, which may be more or fewer than n; 0
// means the end of the file. n must not exceed kReadAheadSize. With a 100-byte file held whole,
// position 98 and n = 4 give 2 without a read, while position 100 reads again.
std::size_t CKELStdioFile::BufferedFrom(std::size_t n) {
  const std::uint64_t held_end = buffer_position_ + buffered_count_;
  const bool inside = buffered_count_ > 0 && position_ >= buffer_position_ && position_ < held_end;
  // Bytes up to the end the file had at the last read are served as they are: reading them
  // again (a header probe seeking back on a short file) would give the same bytes. Only a
  // read at that end looks for more, so a growing file is still followed.
  if (!inside || (position_ + n > held_end && !buffer_reaches_end_)) {
    // Emptied before the read, so that a throwing ReadAt cannot leave a count that vouches for
    // half-overwritten bytes.
    buffered_count_ = 0;
    const std::size_t got = ReadAt(read_ahead_.data(), kReadAheadSize, position_);
    if (got == 0) return 0;
    buffer_position_ = position_;
    buffered_count_ = static_cast<std::uint32_t>(got);
    buffer_reaches_end_ = got < kReadAheadSize;
  }
  return static_cast<std::size_t>(buffer_position_ + buffered_count_ - position_);
}

std::size_t CKELStdioFile::Read(void* buffer, std::size_t n) {
  if (n == 0) return 0;
  // A request larger than the buffer goes straight to the caller's memory.
  if (n > kReadAheadSize) {
    const std::size_t got = ReadAt(buffer, n, position_);
    if (got > 0) {
      position_ += got;
      buffered_count_ = 0;
      buffer_position_ = 0;
    }
    return got;
  }
  if (BufferedFrom(n) == 0) return 0;
  const std::size_t offset = static_cast<std::size_t>(position_ - buffer_position_);
  const std::size_t count = std::min<std::size_t>(n, buffered_count_ - offset);
  std::memcpy(buffer, read_ahead_.data() + offset, count);
  position_ += count;
  return count;
}

void CKELStdioFile::Write(const void* buffer, std::size_t n) {
  if (fd_ < 0) throw std::system_error(EBADF, std::system_category(), "write");
  // The read-ahead bytes may now be stale.
  buffered_count_ = 0;
  std::size_t done = 0;
  while (done < n) {
    const ssize_t put = ::pwrite(fd_, static_cast<const unsigned char*>(buffer) + done, n - done,
                                 static_cast<off_t>(position_));
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) ThrowErrno("write");
    done += static_cast<std::size_t>(put);
    // Advanced with every partial write, so after a throw the position stands behind the bytes
    // that were written.
    position_ += static_cast<std::uint64_t>(put);
  }
}

std::uint64_t CKELStdioFile::GetLength() const {
  struct stat info {};
  if (fd_ < 0) throw std::system_error(EBADF, std::system_category(), "length");
  if (::fstat(fd_, &info) != 0) ThrowErrno("length");
  return static_cast<std::uint64_t>(info.st_size);
}

// Offsets are in bytes and count the byte order mark, so offset 0 from the start lands on the
// mark. The buffer is kept: BufferedFrom compares it with position_, so a move within it costs no
// read. Positions past the end are accepted.
std::uint64_t CKELStdioFile::Seek(std::int64_t offset, SeekFrom from) {
  std::int64_t base = 0;
  if (from == current) base = static_cast<std::int64_t>(position_);
  if (from == end) base = static_cast<std::int64_t>(GetLength());
  if ((offset < 0 && base + offset < 0) || fd_ < 0)
    throw std::system_error(fd_ < 0 ? EBADF : EINVAL, std::system_category(), "seek");
  position_ = static_cast<std::uint64_t>(base + offset);
  return position_;
}

// c counts the closing zero, so at most c - 1 characters are read and c below 2 gives false. The
// text lands in line_text_ without CR and LF; it can be empty although the call returns true.
bool CKELStdioFile::ReadPiece(std::size_t c, bool& line_end) {
  line_end = false;
  const std::size_t char_size = CharSize();
  if (c < 2) return false;
  if (chunk_.size() < c * char_size) chunk_.resize(c * char_size);
  const std::uint64_t start = position_;
  const std::size_t got = Read(chunk_.data(), (c - 1) * char_size);
  if (got == 0) return false;
  const std::size_t chars = got / char_size;
  line_text_.clear();
  for (std::size_t i = 0; i < chars; ++i) {
    const char16_t ch = unicode_ ? static_cast<char16_t>(chunk_[2 * i] | chunk_[2 * i + 1] << 8)
                                 : Cp1252ToChar16(chunk_[i]);
    if (ch == u'\n') {
      // Read has moved past the whole chunk, so the position is set back to just behind the LF.
      // For ab, LF, cd in Unicode from byte 2, i is 2 and the next line starts at 2 + 3 * 2 = 8.
      position_ = start + (i + 1) * char_size;
      line_end = true;
      break;
    }
    if (ch != u'\r') line_text_.push_back(ch);
  }
  return true;
}

namespace {

// The characters of a run of `chars` units from `bytes`, appended to `line`.
void AppendDecoded(std::u16string& line, const unsigned char* bytes, std::size_t chars, bool unicode) {
  const std::size_t old_size = line.size();
  line.resize(old_size + chars);
  // Taken after the resize, which may move the string's storage.
  char16_t* out = line.data() + old_size;
  if (!unicode) {
    for (std::size_t k = 0; k < chars; ++k) out[k] = Cp1252ToChar16(bytes[k]);
  } else if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(out, bytes, chars * 2);
  } else {
    for (std::size_t k = 0; k < chars; ++k) out[k] = static_cast<char16_t>(bytes[2 * k] | bytes[2 * k + 1] << 8);
  }
}

// Where the first CR or LF of the units lies; `chars` when none. Both are below 0x80, so in
// Windows-1252 they are the bytes themselves.
std::size_t FindLineBreak(const unsigned char* bytes, std::size_t chars, bool unicode) {
  if (!unicode) {
    for (std::size_t i = 0; i < chars; ++i)
      if (bytes[i] == '\n' || bytes[i] == '\r') return i;
    return chars;
  }
  // The high byte must be 0 as well: U+010A has the low byte 0A but is no line break.
  for (std::size_t i = 0; i < chars; ++i)
    if (bytes[2 * i + 1] == 0 && (bytes[2 * i] == '\n' || bytes[2 * i] == '\r')) return i;
  return chars;
}

}  // namespace

// Straight from the read-ahead buffer, a run of characters at a time: a file of many short
// lines (a recipe, a worksheet) is read at the speed of its bytes.
bool CKELStdioFile::ReadString(std::u16string& line) {
  line.clear();
  const std::size_t char_size = CharSize();
  for (;;) {
    // Asks for one character but gets everything buffered. If one byte of a character is left at
    // the buffer's edge, this call refills from that byte, so the character is read whole.
    const std::size_t available = BufferedFrom(char_size);
    if (available < char_size) {
      position_ += available;  // an odd last byte of a Unicode file is dropped
      // A last line without LF still counts if it has text. For a, LF, LF, b the calls give a, an
      // empty line and b, each with true, and then false.
      return !line.empty();
    }
    const unsigned char* bytes = read_ahead_.data() + (position_ - buffer_position_);
    const std::size_t chars = available / char_size;
    std::size_t done = 0;
    while (done < chars) {
      const std::size_t run = FindLineBreak(bytes + done * char_size, chars - done, unicode_);
      AppendDecoded(line, bytes + done * char_size, run, unicode_);
      done += run;
      if (done == chars) break;
      // The low byte is enough here, since FindLineBreak has already checked the high one.
      const bool line_feed = bytes[done * char_size] == '\n';
      ++done;  // a CR is dropped wherever it stands
      if (line_feed) {
        position_ += done * char_size;
        return true;
      }
    }
    position_ += chars * char_size;
  }
}

// n counts characters including the closing zero. The loop ends at an LF, at the end of the file
// or when only the zero still fits; the rest of a longer line is left for the next call. Null
// means that nothing was read, and the buffer is then untouched.
char16_t* CKELStdioFile::ReadString(char16_t* buffer, std::size_t n) {
  if (buffer == nullptr || n == 0) return nullptr;
  std::size_t stored = 0;
  bool line_end = false;
  bool first = true;
  while (!line_end) {
    if (!ReadPiece(std::min(chunk_.size(), n - stored), line_end)) {
      if (first) return nullptr;
      break;
    }
    first = false;
    std::copy(line_text_.begin(), line_text_.end(), buffer + stored);
    stored += line_text_.size();
  }
  // Each piece stores fewer characters than the room it was given, so stored is at most n - 1
  // here.
  buffer[stored] = 0;
  return buffer;
}

void CKELStdioFile::WriteString(std::u16string_view text) {
  std::string bytes;
  bytes.reserve(text.size() * CharSize() + 16);
  EncodeString(bytes, text);
  Write(bytes.data(), bytes.size());
}

// Appends to bytes without clearing it. A CR or an LF is each written as the pair CR LF, so a and
// LF become 61 00 0D 00 0A 00 in a Unicode file.
void CKELStdioFile::EncodeString(std::string& bytes, std::u16string_view text) const {
  auto put = [&](char16_t ch) {
    if (unicode_) {
      bytes.push_back(static_cast<char>(ch & 0xFF));
      bytes.push_back(static_cast<char>(ch >> 8));
    } else {
      bytes.push_back(static_cast<char>(Char16ToCp1252(ch)));
    }
  };
  for (char16_t ch : text) {
    if (ch == u'\r' || ch == u'\n') {
      put(u'\r');
      put(u'\n');
    } else {
      put(ch);
    }
  }
}

FileErrorCause FileErrorCauseOf(int error) {
  switch (error) {
    case 0:
      return FileErrorCause::none;
    case ENOENT:
      return FileErrorCause::fileNotFound;
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
      return FileErrorCause::badPath;
    case EMFILE:
    case ENFILE:
      return FileErrorCause::tooManyOpenFiles;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
      return FileErrorCause::accessDenied;
    // The code LockAgainstWriters leaves when another open holds the lock.
    case EWOULDBLOCK:
      return FileErrorCause::sharingViolation;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return FileErrorCause::diskFull;
    case EIO:
      return FileErrorCause::hardIO;
    default:
      return FileErrorCause::generic;
  }
}

}  // namespace zorvik
