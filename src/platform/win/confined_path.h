// Paths that come from outside (a tag's text, a client's request, an expression) may only name
// files in the folders meant for them. IsPathInside judges the written path, so "..", doubled
// separators and '\' cannot lead out of the folder; a link placed inside the folder is the
// project's own. ResolveInsideFolder judges where the path really leads, links resolved, for
// services that must not follow a link out of their folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zorvik {

// The lexically normal form of a path ('\' taken as '/', "." and ".." resolved), without a
// trailing '/'.
std::u16string NormalPath(std::u16string_view path);

// Whether `path` is `folder` or lies below it. An empty folder contains nothing.
bool IsPathInside(std::u16string_view path, std::u16string_view folder);

// The path with its links and ".." resolved (names matched without regard to case) when it
// lies below `folder`, itself resolved; the folder itself counts only with `folderItself`.
// Empty otherwise, and for an empty path or folder or a folder that does not exist.
std::optional<std::filesystem::path> ResolveInsideFolder(std::u16string_view path, std::u16string_view folder,
                                                         bool folderItself);

}  // namespace zorvik
