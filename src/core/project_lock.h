// One run-time per project: an exclusive lock on a file in the project's folder, which the
// kernel releases when the holder dies, so a crash never leaves the project locked. The
// holder's pid and project are written into the file, and into a record in this user's runtime
// folder, so that a refused second run-time can say who holds it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace zorvik {

inline constexpr const char* kProjectLockFileName = ".zorvik.lock";

// Who runs a project: from a lock file or the runtime folder's record.
struct ProjectHolder {
  long pid = 0;
  std::string project;
};

class ProjectLock {
 public:
  enum class Result { Taken, HeldByAnother, Unavailable };

  ProjectLock() = default;
  ~ProjectLock();
  ProjectLock(const ProjectLock&) = delete;
  ProjectLock& operator=(const ProjectLock&) = delete;

  // Takes the lock of `projectFile`'s folder. HeldByAnother: `holder` tells who (pid 0 when the
  // file does not say); Unavailable: the lock file cannot be made, `error` says why.
  Result Take(const std::filesystem::path& projectFile, ProjectHolder& holder, std::string& error);

  // The runtime folder's record of the project this process runs; removed at destruction.
  void WriteInstanceRecord(const std::filesystem::path& runtimeFolder);

 private:
  int m_fd = -1;
  std::string m_text;  // "pid\nproject\n"
  std::filesystem::path m_record;
};

// The record of the run-time that runs in `runtimeFolder`; empty when there is none.
std::optional<ProjectHolder> ReadInstanceRecord(const std::filesystem::path& runtimeFolder);

}  // namespace zorvik
