/*
 * Finds files by paths whose separators and letter case may differ from those on disk. Resolve
 * serves both path functions: it tries the path as written, then matches the parts below the
 * deepest existing folder one by one through FolderListings. FindFiles resolves its folder the
 * same way, filters the entries by wildcard and returns them sorted by name.
 */
#include "platform/win/file_search.h"

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <system_error>
#include <vector>

#include "platform/win/folder_listings.h"
#include "util/diagnostic_log.h"
#include "util/wide_text.h"
#include "util/wildcard_match.h"

namespace zorvik {
namespace fs = std::filesystem;

namespace {

// Looks at the link itself, so a dead link counts as existing here.
bool Exists(const fs::path& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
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

namespace {

struct Resolution {
  fs::path path;
  bool missing = false;  // a part exists under no spelling
};

Resolution Resolve(std::u16string_view path) {
  Resolution resolution;
  fs::path exact(Utf16ToUtf8(NormalizeSeparators(path)));
  if (Exists(exact)) {
    resolution.path = std::move(exact);
    return resolution;
  }
  // The folders that exist as written are taken as they stand: the match starts below the
  // deepest of them, so a missing file costs a look-up in its own folder only.
  const std::vector<fs::path> parts(exact.begin(), exact.end());
  // The last part is left out because the whole path was just found missing. For "/p/Config/a.txt"
  // with only "/p/config" on disk, the count falls from 3 to 2 and matching starts at "Config"
  // inside "/p".
  std::size_t written = parts.empty() ? 0 : parts.size() - 1;
  struct stat folderInfo {};
  bool folderKnown = false;
  for (fs::path folder = exact.parent_path(); written > 0; folder = folder.parent_path(), --written)
    if ((folderKnown = ::stat(folder.c_str(), &folderInfo) == 0)) break;
  fs::path& resolved = resolution.path;
  for (std::size_t i = 0; i < written; ++i) resolved /= parts[i];
  for (std::size_t i = written; i < parts.size(); ++i) {
    const fs::path& part = parts[i];
    const std::string name = part.string();
    // The first part below the folders found was just looked for as written.
    if (resolution.missing || name.empty() || part == part.root_directory() || name == "." || name == ".." ||
        (i > written && Exists(resolved / part))) {
      resolved /= part;
      continue;
    }
    // folderInfo describes only the folder where matching starts, so it is passed along with the
    // first part alone.
    const struct stat* known = i == written && folderKnown ? &folderInfo : nullptr;
    std::optional<std::string> match = FolderListings::Instance().Find(resolved, Utf8ToUtf16(name), known);
    // Once a part has no match, it and the rest are appended as written, so the caller still gets
    // a full path, for example for a file to be created.
    resolution.missing = !match;
    resolved /= match ? fs::path(*match) : part;
  }
  return resolution;
}

}  // namespace

fs::path ResolvePathNoCase(std::u16string_view path) { return Resolve(path).path; }

std::optional<fs::path> FindPathNoCase(std::u16string_view path) {
  Resolution resolution = Resolve(path);
  std::error_code error;
  // This check follows links, so a dead link that Resolve accepted gives no result here.
  if (resolution.missing || !fs::exists(resolution.path, error)) return std::nullopt;
  return std::move(resolution.path);
}

// A trailing ".*" also accepts names without a dot, as on Windows: "*.*" fails on "README" at
// first, then is cut to "*" and matches.
bool MatchesWildcard(std::u16string_view pattern, std::u16string_view name) {
  if (MatchFrom(pattern, name)) return true;
  return pattern.size() >= 2 && pattern.substr(pattern.size() - 2) == u".*" &&
         name.find(u'.') == std::u16string_view::npos &&
         MatchFrom(pattern.substr(0, pattern.size() - 2), name);
}

std::vector<FoundFile> FindFiles(std::u16string_view folder, std::u16string_view pattern, FoundDetail detail) {
  std::vector<FoundFile> found;
  const fs::path dir = ResolvePathNoCase(folder);
  std::error_code error;
  // An empty folder means the current directory.
  fs::directory_iterator it(dir.empty() ? fs::path(".") : dir, error);
  if (error) {
    LogLine(LogLevel::Warning,
            FormatWide(u"Cannot search folder \"%s\" (%hs)", folder, error.message()));
    return found;
  }
  // An error while reading on ends the loop without an exception, and the files found so far are
  // still returned.
  for (fs::directory_iterator end; !error && it != end; it.increment(error)) {
    FoundFile file;
    file.name = Utf8ToUtf16(it->path().filename().string());
    if (!MatchesWildcard(pattern, file.name)) continue;
    if (detail == FoundDetail::nameAndKind) {
      // The entry's kind comes from the listing; only a link or an unknown kind is looked up.
      std::error_code kindError;
      file.isDirectory = it->is_directory(kindError);
      if (kindError) continue;  // a dead link
      found.push_back(std::move(file));
      continue;
    }
    struct stat info {};
    // Follows links, so a linked file gets the size and time of its target.
    if (stat(it->path().c_str(), &info) != 0) continue;  // removed meanwhile, or a dead link
    file.isDirectory = S_ISDIR(info.st_mode);
    file.size = file.isDirectory ? 0 : static_cast<std::uint64_t>(info.st_size);
    const auto written = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(info.st_mtim.tv_sec) +
            std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
    // A time that does not fit a FileTime becomes the default value and the file stays in the
    // list.
    file.lastWriteTime = TimePointToFileTime(written).value_or(FileTime{});
    found.push_back(std::move(file));
  }
  // A directory listing comes in no particular order. Names that compare equal without regard to
  // case have no fixed order between them.
  std::sort(found.begin(), found.end(), [](const FoundFile& a, const FoundFile& b) {
    return CompareNoCase(a.name, b.name) < 0;
  });
  return found;
}

}  // namespace zorvik
