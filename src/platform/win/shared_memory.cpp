#include "platform/win/shared_memory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

#include "platform/win/object_name.h"
#include "platform/win/wait.h"
#include "platform/win/waiter.h"
#include "util/diagnostic_log.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

constexpr std::uint32_t kCreatorSizingWaitMs = 1000;

void LogFailure(std::u16string_view name, const char* what, int error) {
  LogLine(LogLevel::Error,
          FormatWide(u"Shared memory \"%s\": %hs (%hs)", name, what, std::strerror(error)));
}

// Maps `size` bytes of the object behind `fd` (0: all of it) after checking that it is ours
// and big enough. Closes `fd` in every case.
std::uint8_t* MapObject(std::u16string_view name, int fd, std::size_t& size, bool writable) {
  struct stat info {};
  std::uint8_t* data = nullptr;
  if (fstat(fd, &info) != 0) {
    LogFailure(name, "cannot read its size", errno);
  } else if (info.st_uid != geteuid()) {
    LogLine(LogLevel::Error,
            FormatWide(u"Shared memory \"%s\" belongs to user %u, not to us: refused", name,
                       static_cast<unsigned>(info.st_uid)));
  } else if (info.st_size == 0 || static_cast<std::uint64_t>(info.st_size) < size) {
    LogLine(LogLevel::Error, FormatWide(u"Shared memory \"%s\" has %lld bytes, %u wanted", name,
                                        static_cast<long long>(info.st_size), size));
  } else {
    if (size == 0) size = static_cast<std::size_t>(info.st_size);
    void* view =
        mmap(nullptr, size, writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd, 0);
    if (view == MAP_FAILED)
      LogFailure(name, "cannot be mapped", errno);
    else
      data = static_cast<std::uint8_t*>(view);
  }
  close(fd);
  return data;
}

// A creator makes the object empty and sizes it right after: an opener that comes in between
// waits a little for the size instead of refusing a mapping that is about to be whole.
void WaitUntilSized(int fd) {
  const Deadline deadline(kCreatorSizingWaitMs);
  struct stat info {};
  while (fstat(fd, &info) == 0 && info.st_size == 0 && deadline.Remaining() > 0) SleepFor(1);
}

bool ValidName(std::u16string_view name, const std::string& objectName) {
  if (name.empty() || objectName.size() > NAME_MAX) {
    LogLine(LogLevel::Error, FormatWide(u"Shared memory name \"%s\" is empty or too long", name));
    return false;
  }
  return true;
}

}  // namespace

std::string SharedMemory::ObjectName(std::u16string_view name) {
  return "/" + ScopedObjectName(name);
}

std::optional<SharedMemory> SharedMemory::Create(std::u16string_view name, std::size_t size,
                                                 bool& alreadyExisted) {
  alreadyExisted = false;
  std::string objectName = ObjectName(name);
  if (!ValidName(name, objectName)) return std::nullopt;
  if (size == 0) {
    LogLine(LogLevel::Error, FormatWide(u"Shared memory \"%s\": a new mapping needs a size", name));
    return std::nullopt;
  }
  // A name that vanishes between the exclusive create and the open is simply tried again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    int fd = shm_open(objectName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
        LogFailure(name, "cannot be sized", errno);
        close(fd);
        shm_unlink(objectName.c_str());
        return std::nullopt;
      }
      std::uint8_t* data = MapObject(name, fd, size, true);
      if (!data) {
        shm_unlink(objectName.c_str());
        return std::nullopt;
      }
      return SharedMemory(std::move(objectName), data, size, true);
    }
    if (errno != EEXIST) {
      LogFailure(name, "cannot be created", errno);
      return std::nullopt;
    }
    fd = shm_open(objectName.c_str(), O_RDWR | O_CLOEXEC, 0);
    if (fd >= 0) {
      WaitUntilSized(fd);
      std::uint8_t* data = MapObject(name, fd, size, true);
      if (!data) return std::nullopt;
      alreadyExisted = true;
      return SharedMemory(std::move(objectName), data, size, false);
    }
    if (errno != ENOENT) {
      LogFailure(name, "cannot be opened", errno);
      return std::nullopt;
    }
  }
  LogLine(LogLevel::Error, FormatWide(u"Shared memory \"%s\" keeps vanishing while opened", name));
  return std::nullopt;
}

std::optional<SharedMemory> SharedMemory::Open(std::u16string_view name, std::size_t size,
                                               bool writable) {
  std::string objectName = ObjectName(name);
  if (!ValidName(name, objectName)) return std::nullopt;
  int fd = shm_open(objectName.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC, 0);
  if (fd < 0) {
    LogFailure(name, "cannot be opened", errno);
    return std::nullopt;
  }
  std::uint8_t* data = MapObject(name, fd, size, writable);
  if (!data) return std::nullopt;
  return SharedMemory(std::move(objectName), data, size, false);
}

SharedMemory::SharedMemory(std::string objectName, std::uint8_t* data, std::size_t size,
                           bool unlinkOnClose)
    : m_objectName(std::move(objectName)),
      m_data(data),
      m_size(size),
      m_unlinkOnClose(unlinkOnClose) {}

SharedMemory::SharedMemory(SharedMemory&& other) noexcept
    : m_objectName(std::move(other.m_objectName)),
      m_data(std::exchange(other.m_data, nullptr)),
      m_size(std::exchange(other.m_size, 0)),
      m_unlinkOnClose(std::exchange(other.m_unlinkOnClose, false)) {}

SharedMemory& SharedMemory::operator=(SharedMemory&& other) noexcept {
  if (this != &other) {
    Close();
    m_objectName = std::move(other.m_objectName);
    m_data = std::exchange(other.m_data, nullptr);
    m_size = std::exchange(other.m_size, 0);
    m_unlinkOnClose = std::exchange(other.m_unlinkOnClose, false);
  }
  return *this;
}

SharedMemory::~SharedMemory() { Close(); }

void SharedMemory::Unlink() {
  if (!m_objectName.empty()) shm_unlink(m_objectName.c_str());
  m_unlinkOnClose = false;
}

void SharedMemory::Close() {
  if (m_data) munmap(m_data, m_size);
  m_data = nullptr;
  if (m_unlinkOnClose) Unlink();
}

}  // namespace zorvik
