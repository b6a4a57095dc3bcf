// Files as the program names them: paths written with '\' or '/', names whose letter case
// need not match the disk (the device's file system ignores case), and wildcard searches.
//
// Contract:
// - NormalizeSeparators is the one place where '\' becomes '/'.
// - ResolvePathNoCase prefers the exact name; only a component that does not exist under its
//   exact name is matched without regard to case in its folder (the first match in byte
//   order when several differ only in case). Components that exist under no spelling are kept
//   as given, so a file about to be created lands in the folder's real spelling.
// - Wildcards: '*' any run of characters, '?' exactly one, letters without regard to case;
//   a pattern ending in ".*" also matches names without a dot ("*.*" lists everything).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/file_time.h"

namespace zorvik {

struct FoundFile {
  std::u16string name;
  bool isDirectory = false;
  std::uint64_t size = 0;  // 0 for a folder
  FileTime lastWriteTime;
};

std::u16string NormalizeSeparators(std::u16string_view path);

// The Linux path of `path` (UTF-8), resolved as above.
std::filesystem::path ResolvePathNoCase(std::u16string_view path);
// The path resolved as above when a file or folder (a link followed) exists there; empty when
// none does.
std::optional<std::filesystem::path> FindPathNoCase(std::u16string_view path);

bool MatchesWildcard(std::u16string_view pattern, std::u16string_view name);

// What FindFiles learns of each entry: everything, or only the name and whether it is a
// folder (no size, no time), which costs no look-up per entry where the folder listing
// tells the kind.
enum class FoundDetail { full, nameAndKind };

// The entries of `folder` (itself resolved without regard to case) whose names match
// `pattern`, sorted by name without regard to case; never "." or "..", nor a dead link. An
// unreadable or missing folder gives an empty list and a log line.
std::vector<FoundFile> FindFiles(std::u16string_view folder, std::u16string_view pattern,
                                 FoundDetail detail = FoundDetail::full);

}  // namespace zorvik
