// The mappings of the process commands have fixed names, scoped only by the runtime folder:
// in-process tests that use them under the default folder (in this or another test process)
// take this lock so they do not meet. A test that runs zorvik with a runtime folder of its own
// needs no lock.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>

namespace zorvik {

class MappingTestLock {
 public:
  MappingTestLock() {
    const std::string path = "/tmp/zorvik-mappings-" + std::to_string(::getuid()) + ".lock";
    m_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (m_fd >= 0) ::flock(m_fd, LOCK_EX);
  }
  ~MappingTestLock() {
    if (m_fd >= 0) ::close(m_fd);
  }
  MappingTestLock(const MappingTestLock&) = delete;
  MappingTestLock& operator=(const MappingTestLock&) = delete;

 private:
  int m_fd = -1;
};

}  // namespace zorvik
