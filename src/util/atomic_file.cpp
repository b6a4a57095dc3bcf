/*
 * Reads files whole and replaces them through a temporary file that is renamed over the target. In
 * the writer, a non-negative m_fd means that a temporary file is open and has to be removed if
 * anything fails; Open sets it, Write needs it, and Commit gives it up. After a failed Write the
 * writer is closed, so a following Commit reports EBADF and renames nothing.
 */
#include "util/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>

#include "util/descriptor_closer.h"

namespace zorvik {
namespace {

// A name no other writer of this or another process uses at the same time.
std::string TemporaryName(const std::filesystem::path& path) {
  static std::atomic<unsigned> counter{0};
  // Gives names such as data.bin.4711.0.tmp: the process id separates processes, the counter
  // separates writers within one. Staying in the target's folder keeps the rename within one file
  // system.
  return path.string() + "." + std::to_string(::getpid()) + "." +
         std::to_string(counter.fetch_add(1, std::memory_order_relaxed)) + ".tmp";
}

}  // namespace

int ReadWholeFile(const std::filesystem::path& path, std::string& bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  int failure = 0;
  struct stat info {};
  // Asks about the open descriptor, not the path, so the file checked is the file read.
  if (::fstat(fd, &info) != 0) {
    failure = errno;
  } else if (!S_ISREG(info.st_mode)) {
    failure = EISDIR;
  } else {
    char chunk[8192];
    for (;;) {
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) failure = errno;
      if (n <= 0) break;
      bytes.append(chunk, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return failure;
}

bool WriteAllBytes(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    // A write that takes nothing would loop forever, and it sets no errno, so one is supplied.
    if (n == 0) {
      errno = EIO;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

AtomicFileWriter::~AtomicFileWriter() { Discard(); }

void AtomicFileWriter::Discard() {
  if (m_fd < 0) return;
  ::close(m_fd);
  m_fd = -1;
  ::unlink(m_temp.c_str());
}

// Takes the errno by value, since the close and unlink in Discard may change it.
bool AtomicFileWriter::Fail(int failure, std::error_code& error) {
  error.assign(failure, std::generic_category());
  Discard();
  return false;
}

bool AtomicFileWriter::Open(const std::filesystem::path& path, std::error_code& error) {
  error.clear();
  Discard();
  if (path.has_parent_path()) {
    std::filesystem::create_directories(path.parent_path(), error);
    if (error) return false;
  }
  struct stat old {};
  const bool replacing = ::stat(path.c_str(), &old) == 0;
  m_path = path;
  m_temp = TemporaryName(path);
  // A new file is created 0666 less the umask by the kernel, as any ordinary create.
  m_fd = ::open(m_temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (m_fd < 0) {
    error.assign(errno, std::generic_category());
    return false;
  }
  // The umask may have removed bits at creation: an old 0664 under umask 022 would come out as
  // 0644.
  if (replacing && ::fchmod(m_fd, old.st_mode & 07777) != 0) return Fail(errno, error);
  return true;
}

bool AtomicFileWriter::Write(std::string_view bytes, std::error_code& error) {
  if (m_fd < 0) return Fail(EBADF, error);
  if (!WriteAllBytes(m_fd, bytes)) return Fail(errno, error);
  return true;
}

bool AtomicFileWriter::Commit(std::error_code& error) {
  if (m_fd < 0) return Fail(EBADF, error);
  // Must precede the rename, or a crash could leave the new name on content that never reached the
  // disk.
  if (::fsync(m_fd) != 0) return Fail(errno, error);
  const int fd = m_fd;
  // Cleared before the close so that the destructor cannot close the number again; from here
  // Commit removes the temporary file itself.
  m_fd = -1;
  int failure = ::close(fd) != 0 ? errno : 0;
  // The replaced file is held across the rename, so that freeing its blocks happens on the
  // closer's thread rather than in the rename here.
  const int replaced = failure == 0 ? ::open(m_path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC) : -1;
  if (failure == 0 && std::rename(m_temp.c_str(), m_path.c_str()) != 0) failure = errno;
  if (replaced >= 0) DescriptorCloser::Shared().CloseLater(replaced);
  if (failure == 0) return true;
  error.assign(failure, std::generic_category());
  ::unlink(m_temp.c_str());
  return false;
}

bool WriteFileAtomically(const std::filesystem::path& path, std::string_view bytes,
                         std::error_code& error) {
  AtomicFileWriter file;
  return file.Open(path, error) && file.Write(bytes, error) && file.Commit(error);
}

}  // namespace zorvik
