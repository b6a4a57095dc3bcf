/*
 * Lets a driver start again on a library that a given-up thread is still inside, by loading a
 * private copy of the file as a separate instance. One mutex guards both the copies this process
 * made and the count of threads left per library file. Loading checks that count, copies if it
 * must, and returns an object that unloads the module before deleting its copy. A locked file in
 * each copy's folder tells a later start which folders are still in use.
 */
#include "drivers/driver_library_copies.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include "platform/corelib/corelib_log.h"
#include "platform/win/file_search.h"
#include "platform/win/module_loader.h"
#include "util/diagnostic_log.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

namespace fs = std::filesystem;

constexpr char kFolderPrefix[] = "zorvik-drv-";
constexpr char kLockName[] = ".lock";

// Never freed: a thread left inside a library may come back after the static objects are gone.
struct Registry {
  std::mutex lock;
  std::map<std::string, int> folders;        // private copy folder -> its locked lock file
  std::map<std::string, int> threadsInside;  // library file -> threads left inside it
};

Registry& TheRegistry() {
  static Registry* const registry = new Registry;
  return *registry;
}

std::string TemporaryBase() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset; it would otherwise put the folder in the root directory.
  return base != nullptr && *base != '\0' ? base : "/tmp";
}

// One key per file, however it is named: the path the loader would open, symbolic links
// resolved.
std::string KeyOf(std::u16string_view file) {
  const std::u16string found = FindModuleFile(file);
  const fs::path path(Utf16ToUtf8(found.empty() ? std::u16string(file) : found));
  std::error_code error;
  const fs::path canonical = fs::weakly_canonical(path, error);
  return error ? path.string() : canonical.string();
}

bool IsCopyFolder(const fs::path& folder) { return folder.filename().string().starts_with(kFolderPrefix); }

}  // namespace

std::u16string MakeDriverTemporaryCopy(std::u16string_view source, std::u16string_view prefix) {
  std::string folder = TemporaryBase() + "/" + kFolderPrefix + "XXXXXX";
  // mkdtemp writes the unique name over the X's in place, so `folder` is the real path from here
  // on.
  if (!mkdtemp(folder.data())) {
    CVTrace(FormatWide(u"Driver copy: cannot make a private temporary folder (%hs)", std::strerror(errno)));
    return {};
  }
  // Held for as long as the folder exists: a later process tells a crashed owner's folder by it.
  const int lock = ::open((folder + "/" + kLockName).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  // The lock lives as long as the open descriptor, so the end of the process frees it even after a
  // crash. Close-on-exec keeps a program started from here from inheriting the descriptor and
  // holding the lock longer.
  if (lock < 0 || ::flock(lock, LOCK_EX | LOCK_NB) != 0) {
    CVTrace(FormatWide(u"Driver copy: cannot lock the folder '%hs' (%hs)", folder, std::strerror(errno)));
    if (lock >= 0) ::close(lock);
    std::error_code error;
    fs::remove_all(folder, error);
    return {};
  }
  std::string fileName = Utf16ToUtf8(prefix);
  // A separator would lead out of the private folder: "a/b" becomes "a_b".
  for (char& c : fileName)
    if (c == '/' || c == '\\') c = '_';
  const std::string target = folder + "/" + fileName + ".so";
  const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700);
  // Not tried when the target failed to open, so errno still tells of that first failure.
  const int in = out < 0 ? -1 : ::open(ResolvePathNoCase(source).c_str(), O_RDONLY | O_CLOEXEC);
  bool copied = out >= 0 && in >= 0;
  char buffer[65536];
  while (copied) {
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n == 0) break;
    // A read error or a short write ends the loop as a failure, since a truncated library must not
    // be loaded; only a read of 0 bytes ends it with success.
    copied = n > 0 && ::write(out, buffer, static_cast<std::size_t>(n)) == n;
  }
  const int savedErrno = errno;
  if (in >= 0) ::close(in);
  if (out >= 0 && ::close(out) != 0) copied = false;
  if (!copied) {
    CVTrace(FormatWide(u"Driver copy: cannot copy '%s' to '%hs' (%hs)", source, target, std::strerror(savedErrno)));
    ::close(lock);
    std::error_code error;
    fs::remove_all(folder, error);
    return {};
  }
  Registry& registry = TheRegistry();
  std::lock_guard guard(registry.lock);
  // Only a finished copy is entered, and the registry owns the lock descriptor from here on.
  registry.folders[folder] = lock;
  return Utf8ToUtf16(target);
}

void RemoveDriverTemporaryCopy(std::u16string_view copy) {
  const fs::path file(Utf16ToUtf8(copy));
  const std::string folder = file.parent_path().string();
  // Taking the entry out under the mutex makes this call the sole owner of the descriptor, and a
  // second call for the same copy returns early. The slow deletion runs outside the mutex, and the
  // lock is released only once the folder is gone.
  int lock = -1;
  {
    Registry& registry = TheRegistry();
    std::lock_guard guard(registry.lock);
    const auto found = registry.folders.find(folder);
    if (found == registry.folders.end()) return;  // not a copy of ours
    lock = found->second;
    registry.folders.erase(found);
  }
  std::error_code error;
  fs::remove_all(folder, error);
  ::close(lock);
}

void NoteThreadLeftInLibrary(std::u16string_view file) {
  const std::string key = KeyOf(file);
  Registry& registry = TheRegistry();
  std::lock_guard guard(registry.lock);
  ++registry.threadsInside[key];
}

void NoteThreadBackFromLibrary(std::u16string_view file) {
  const std::string key = KeyOf(file);
  Registry& registry = TheRegistry();
  std::lock_guard guard(registry.lock);
  const auto found = registry.threadsInside.find(key);
  // An entry goes when its count reaches 0, because the queries below test only whether an entry
  // exists. With two threads inside, the first return leaves 1 and the file still counts as
  // occupied; a return nobody noted as left is ignored.
  if (found != registry.threadsInside.end() && --found->second <= 0) registry.threadsInside.erase(found);
}

bool ThreadLeftInLibrary(std::u16string_view file) {
  const std::string key = KeyOf(file);
  Registry& registry = TheRegistry();
  std::lock_guard guard(registry.lock);
  return registry.threadsInside.contains(key);
}

bool AnyThreadLeftInLibrary() {
  Registry& registry = TheRegistry();
  std::lock_guard guard(registry.lock);
  return !registry.threadsInside.empty();
}

DriverLibrary& DriverLibrary::operator=(DriverLibrary&& other) noexcept {
  if (this == &other) return *this;
  module.reset();
  if (!copy.empty()) RemoveDriverTemporaryCopy(copy);
  module = std::move(other.module);
  file = std::move(other.file);
  copy = std::move(other.copy);
  // The folder now belongs to this object; a name left in `other` would make its destructor delete
  // the copy in use.
  other.copy.clear();
  return *this;
}

// Members are destroyed only after this body, so without the explicit reset the copy would be
// deleted while still loaded.
DriverLibrary::~DriverLibrary() {
  module.reset();  // unloaded before its file goes
  if (!copy.empty()) RemoveDriverTemporaryCopy(copy);
}

DriverLibrary LoadDriverLibrary(std::u16string_view path, std::u16string_view owner) {
  DriverLibrary library;
  const std::u16string found = FindModuleFile(path);
  if (found.empty() || !ThreadLeftInLibrary(found)) {
    library.module = LoadModule(path);
    library.file = found.empty() ? std::u16string(path) : found;
    return library;
  }
  const std::u16string stem = Utf8ToUtf16(fs::path(Utf16ToUtf8(found)).stem().string());
  library.copy = MakeDriverTemporaryCopy(found, stem);
  // No fallback to the original file: the loader would hand out the very instance the thread is
  // still inside.
  if (library.copy.empty()) return library;
  LogLine(LogLevel::Warning, FormatWide(u"%s: a call into '%s' that a stop gave up has not come back; a private copy "
                                        u"'%s' is loaded instead",
                                        owner, found, library.copy));
  library.file = library.copy;
  library.module = LoadModule(library.copy);
  return library;
}

void RemoveStaleDriverCopies() {
  std::error_code error;
  for (fs::directory_iterator it(TemporaryBase(), error); !error && it != fs::directory_iterator();
       it.increment(error)) {
    const fs::path folder = it->path();
    struct stat info {};
    // lstat judges a symbolic link itself and not its target, so only real directories of this
    // user pass.
    if (!IsCopyFolder(folder) || ::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
        info.st_uid != ::getuid())
      continue;
    // A folder without a lock file may be one another process is making right now.
    const int lock = ::open((folder / kLockName).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (lock < 0) continue;
    // Getting the lock proves that no live owner holds it. A folder this process itself has in use
    // is refused too, as flock conflicts between separate opens of one file.
    if (::flock(lock, LOCK_EX | LOCK_NB) == 0) {
      std::error_code removeError;
      fs::remove_all(folder, removeError);
      CVTrace(FormatWide(u"Driver copy: the folder '%hs' that an earlier process left was removed", folder.string()));
    }
    ::close(lock);
  }
}

void ExitLeavingLibraries(int code) {
  std::string files;
  {
    Registry& registry = TheRegistry();
    std::lock_guard guard(registry.lock);
    for (const auto& [file, count] : registry.threadsInside) files += (files.empty() ? "" : ", ") + file;
    for (const auto& [folder, lock] : registry.folders) {
      std::error_code error;
      fs::remove_all(folder, error);
    }
  }
  LogLine(LogLevel::Warning, FormatWide(u"The run-time ends without the exit code of the libraries a driver call is "
                                        u"still inside (%hs)",
                                        files));
  // _exit does not flush stdio buffers, so output still waiting in them would be lost without
  // this.
  std::fflush(nullptr);
  ::_exit(code);
}

}  // namespace zorvik
