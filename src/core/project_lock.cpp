/*
 * Keeps a project to one run-time at a time through a non-blocking flock on a file beside the
 * project file, and records who holds it. Take keeps the locked descriptor and a text of process
 * id and project path; WriteInstanceRecord puts the same text into the runtime folder, where
 * ReadInstanceRecord finds it. Take has to succeed first, otherwise no record is written.
 */
#include "core/project_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace zorvik {
namespace {

constexpr const char* kInstanceRecordName = "instance";
constexpr std::size_t kMaxRecordBytes = 8192;

std::optional<ProjectHolder> ParseHolder(const std::string& text) {
  std::istringstream in(text);
  ProjectHolder holder;
  std::string pid;
  if (!std::getline(in, pid) || !std::getline(in, holder.project)) return std::nullopt;
  char* end = nullptr;
  holder.pid = std::strtol(pid.c_str(), &end, 10);
  // The whole first line must be a positive number: "12x", "0" and an empty line are all refused.
  if (end == pid.c_str() || *end != '\0' || holder.pid <= 0) return std::nullopt;
  return holder;
}

std::string ReadUpTo(int fd) {
  std::string text(kMaxRecordBytes, '\0');
  // A failed read and an empty file both end as an empty text, which ParseHolder refuses.
  const ssize_t got = ::pread(fd, text.data(), text.size(), 0);
  text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  return text;
}

}  // namespace

ProjectLock::~ProjectLock() {
  if (!m_record.empty()) {
    // Only our own record: a later run-time may have written its own since.
    std::ifstream in(m_record, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::error_code ignored;
    if (text == m_text) std::filesystem::remove(m_record, ignored);
  }
  if (m_fd >= 0) ::close(m_fd);  // the kernel drops the lock with the descriptor
}

ProjectLock::Result ProjectLock::Take(const std::filesystem::path& projectFile, ProjectHolder& holder,
                                      std::string& error) {
  const std::filesystem::path path = projectFile.parent_path() / kProjectLockFileName;
  // O_CLOEXEC: a viewer started by the run-time must not keep the project locked after it.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    error = path.string() + ": " + std::strerror(errno);
    return Result::Unavailable;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved at once, because the close below may change errno.
    const int failure = errno;
    if (failure == EWOULDBLOCK) {
      // The holder may have locked the file without having written its text yet; process id 0 then
      // stands for unknown.
      holder = ParseHolder(ReadUpTo(fd)).value_or(ProjectHolder{0, projectFile.string()});
      ::close(fd);
      return Result::HeldByAnother;
    }
    ::close(fd);
    error = path.string() + ": " + std::strerror(failure);
    return Result::Unavailable;
  }
  // The descriptor stays open from here on, since closing it would give up the lock.
  m_fd = fd;
  m_text = std::to_string(::getpid()) + "\n" + projectFile.string() + "\n";
  // The text is only what a refused run-time shows: a failed write leaves the lock intact.
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, m_text.data(), m_text.size(), 0) < 0) {
    // nothing more to do: the lock holds either way
  }
  return Result::Taken;
}

void ProjectLock::WriteInstanceRecord(const std::filesystem::path& runtimeFolder) {
  if (m_fd < 0) return;
  const std::filesystem::path record = runtimeFolder / kInstanceRecordName;
  // Written under a second name and then renamed, so a reader never meets a half-written record.
  const std::filesystem::path part = runtimeFolder / (std::string(kInstanceRecordName) + ".part");
  const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  const bool written = ::write(fd, m_text.data(), m_text.size()) == static_cast<ssize_t>(m_text.size());
  ::close(fd);
  std::error_code failed;
  if (written) std::filesystem::rename(part, record, failed);
  // m_record stays empty on failure, so the destructor leaves any existing record alone.
  if (!written || failed) {
    std::filesystem::remove(part, failed);
    return;
  }
  m_record = record;
}

std::optional<ProjectHolder> ReadInstanceRecord(const std::filesystem::path& runtimeFolder) {
  // The lock is not consulted: a record left by a run-time that crashed is returned like a current
  // one.
  const int fd = ::open((runtimeFolder / kInstanceRecordName).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  const std::string text = ReadUpTo(fd);
  ::close(fd);
  return ParseHolder(text);
}

}  // namespace zorvik
