/*
 * Turns program-chosen names into file-name components and works out which per-user folders hold
 * run-time objects. The path functions only read the environment and the account record,
 * PrivateFolder makes and checks a folder, and ScopedObjectName mixes the runtime folder into a
 * machine-wide name. Processes must therefore see the same environment to arrive at the same names
 * and folders.
 */
#include "platform/win/object_name.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "util/diagnostic_log.h"
#include "util/wide_text.h"

namespace zorvik {

std::string SafeObjectName(std::u16string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string result;
  // The '%' is itself escaped, which keeps results distinct: "a/b" gives "a%2Fb", while a literal
  // "a%2Fb" gives "a%252Fb". Only a leading dot is escaped, so ".." becomes "%2E.".
  for (unsigned char byte : Utf16ToUtf8(name)) {
    const bool plain = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                       (byte >= '0' && byte <= '9') || byte == '_' || byte == '-' ||
                       (byte == '.' && !result.empty());
    if (plain) {
      result.push_back(static_cast<char>(byte));
    } else {
      result.push_back('%');
      result.push_back(kHex[byte >> 4]);
      result.push_back(kHex[byte & 0x0F]);
    }
  }
  return result;
}

namespace {

std::filesystem::path HomeFolder() {
  const char* home = std::getenv("HOME");
  // An empty HOME counts as unset; "/" is the last resort when the account record gives nothing
  // either.
  std::string homeFolder = home && *home ? home : "";
  if (homeFolder.empty()) {
    // The account's own record when the environment has no home.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
      homeFolder = found->pw_dir;
  }
  return homeFolder.empty() ? "/" : homeFolder;
}

// Makes `folder` and the folders above it that are missing, each closed to others.
bool MakePrivateFolders(const std::filesystem::path& folder, std::u16string_view what) {
  std::filesystem::path path;
  for (const std::filesystem::path& part : folder) {
    path /= part;
    // EEXIST accepts whatever already has that name, with its mode unchanged, so PrivateFolder
    // still has to check the final folder afterwards.
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
      LogLine(LogLevel::Error,
              FormatWide(u"%s folder \"%hs\" cannot be made (%hs)", what, path.string(), std::strerror(errno)));
      return false;
    }
  }
  return true;
}

}  // namespace

std::filesystem::path RuntimeFolderPath() {
  if (const char* chosen = std::getenv("ZORVIK_RUNTIME_DIR"); chosen && *chosen) return chosen;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime)
    return std::filesystem::path(runtime) / "zorvik";
  return HomeFolder() / ".zorvik" / "run";
}

std::filesystem::path StateFolderPath() {
  if (const char* chosen = std::getenv("ZORVIK_RUNTIME_DIR"); chosen && *chosen) return chosen;
  if (const char* state = std::getenv("XDG_STATE_HOME"); state && *state)
    return std::filesystem::path(state) / "zorvik";
  return HomeFolder() / ".local" / "state" / "zorvik";
}

std::u16string PrivateFolderFault(const std::filesystem::path& folder, std::u16string_view what) {
  struct stat info {};
  // lstat does not follow a link, so a link to a good folder is refused as well.
  if (lstat(folder.c_str(), &info) != 0) return {};
  // No permission bit for group or others may be set: 0700 & 077 is 0 and passes, 0750 & 077 is
  // 050 and is refused.
  if (S_ISDIR(info.st_mode) && info.st_uid == geteuid() && (info.st_mode & 077) == 0) return {};
  return FormatWide(u"%s folder \"%hs\" is not a private folder of ours (it must be a folder of user %u with mode "
                    u"0700): refused; ZORVIK_RUNTIME_DIR may name another",
                    what, folder.string(), static_cast<unsigned>(geteuid()));
}

std::optional<std::filesystem::path> PrivateFolder(const std::filesystem::path& folder, bool create,
                                                   std::u16string_view what) {
  if (create && !MakePrivateFolders(folder, what)) return std::nullopt;
  struct stat info {};
  // PrivateFolderFault gives an empty text for a missing folder as well as for a good one, so
  // absence has to be settled here first.
  if (lstat(folder.c_str(), &info) != 0) return std::nullopt;
  const std::u16string fault = PrivateFolderFault(folder, what);
  if (fault.empty()) return folder;
  // Every lookup of a process comes here: the refusal is said once per folder.
  static std::mutex lock;
  static std::set<std::filesystem::path> refused;
  std::lock_guard guard(lock);
  if (refused.insert(folder).second) LogLine(LogLevel::Error, fault);
  return std::nullopt;
}

std::string ScopedObjectName(std::u16string_view name) {
  // FNV-1a of the folder's path: short, stable across processes and runs.
  std::uint32_t hash = 2166136261u;
  // The product wraps modulo 2^32 as unsigned arithmetic does; the hash relies on it.
  for (const unsigned char byte : RuntimeFolderPath().string()) hash = (hash ^ byte) * 16777619u;
  // The longest suffix is 2 + 10 + 1 + 8 = 21 characters and a terminator, so it is not truncated.
  char suffix[40];
  std::snprintf(suffix, sizeof suffix, ".u%u-%08x", static_cast<unsigned>(geteuid()), hash);
  return SafeObjectName(name) + suffix;
}

}  // namespace zorvik
