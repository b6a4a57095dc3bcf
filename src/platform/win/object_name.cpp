#include "platform/win/object_name.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "util/wide_text.h"

namespace zorvik {

std::string SafeObjectName(std::u16string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string result;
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

std::filesystem::path RuntimeFolderPath() {
  if (const char* chosen = std::getenv("ZORVIK_RUNTIME_DIR"); chosen && *chosen) return chosen;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime)
    return std::filesystem::path(runtime) / "zorvik";
  const char* home = std::getenv("HOME");
  std::string homeFolder = home && *home ? home : "";
  if (homeFolder.empty()) {
    // The account's own record when the environment has no home.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
      homeFolder = found->pw_dir;
  }
  return std::filesystem::path(homeFolder.empty() ? "/" : homeFolder) / ".zorvik" / "run";
}

std::string ScopedObjectName(std::u16string_view name) {
  // FNV-1a of the folder's path: short, stable across processes and runs.
  std::uint32_t hash = 2166136261u;
  for (const unsigned char byte : RuntimeFolderPath().string()) hash = (hash ^ byte) * 16777619u;
  char suffix[40];
  std::snprintf(suffix, sizeof suffix, ".u%u-%08x", static_cast<unsigned>(geteuid()), hash);
  return SafeObjectName(name) + suffix;
}

}  // namespace zorvik
