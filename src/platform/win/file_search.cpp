#include "platform/win/file_search.h"

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <system_error>

#include "util/diagnostic_log.h"
#include "util/wide_text.h"
#include "util/wildcard_match.h"

namespace zorvik {
namespace fs = std::filesystem;

namespace {

bool Exists(const fs::path& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

// The entry of `folder` equal to `name` without regard to case; the first in byte order.
std::optional<std::string> FindNoCase(const fs::path& folder, std::u16string_view name) {
  std::optional<std::string> best;
  std::error_code error;
  for (fs::directory_iterator it(folder.empty() ? fs::path(".") : folder, error), end;
       !error && it != end; it.increment(error)) {
    std::string entry = it->path().filename().string();
    if (EqualsNoCase(Utf8ToUtf16(entry), name) && (!best || entry < *best)) best = entry;
  }
  return best;
}

bool MatchFrom(std::u16string_view pattern, std::u16string_view name) {
  return MatchWildcardFolded(pattern, name, static_cast<CharFold>(&ToLowerWide));
}

}  // namespace

std::u16string NormalizeSeparators(std::u16string_view path) {
  std::u16string result(path);
  std::replace(result.begin(), result.end(), u'\\', u'/');
  return result;
}

fs::path ResolvePathNoCase(std::u16string_view path) {
  const std::u16string normal = NormalizeSeparators(path);
  fs::path exact(Utf16ToUtf8(normal));
  if (Exists(exact)) return exact;

  fs::path resolved;
  bool missing = false;
  for (const fs::path& part : exact) {
    const std::string name = part.string();
    if (missing || name.empty() || part == part.root_directory() || name == "." || name == ".." ||
        Exists(resolved / part)) {
      resolved /= part;
      continue;
    }
    std::optional<std::string> match = FindNoCase(resolved, Utf8ToUtf16(name));
    missing = !match;
    resolved /= match ? fs::path(*match) : part;
  }
  return resolved;
}

bool MatchesWildcard(std::u16string_view pattern, std::u16string_view name) {
  if (MatchFrom(pattern, name)) return true;
  return pattern.size() >= 2 && pattern.substr(pattern.size() - 2) == u".*" &&
         name.find(u'.') == std::u16string_view::npos &&
         MatchFrom(pattern.substr(0, pattern.size() - 2), name);
}

std::vector<FoundFile> FindFiles(std::u16string_view folder, std::u16string_view pattern) {
  std::vector<FoundFile> found;
  const fs::path dir = ResolvePathNoCase(folder);
  std::error_code error;
  fs::directory_iterator it(dir.empty() ? fs::path(".") : dir, error);
  if (error) {
    LogLine(LogLevel::Warning,
            FormatWide(u"Cannot search folder \"%s\" (%hs)", folder, error.message()));
    return found;
  }
  for (fs::directory_iterator end; !error && it != end; it.increment(error)) {
    FoundFile file;
    file.name = Utf8ToUtf16(it->path().filename().string());
    if (!MatchesWildcard(pattern, file.name)) continue;
    struct stat info {};
    if (stat(it->path().c_str(), &info) != 0) continue;  // removed meanwhile, or a dead link
    file.isDirectory = S_ISDIR(info.st_mode);
    file.size = file.isDirectory ? 0 : static_cast<std::uint64_t>(info.st_size);
    const auto written = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(info.st_mtim.tv_sec) +
            std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
    file.lastWriteTime = TimePointToFileTime(written).value_or(FileTime{});
    found.push_back(std::move(file));
  }
  std::sort(found.begin(), found.end(), [](const FoundFile& a, const FoundFile& b) {
    return CompareNoCase(a.name, b.name) < 0;
  });
  return found;
}

}  // namespace zorvik
