// Paths that come from outside (a tag's text, a client's request, an expression) may only name
// files in the folders meant for them. Judged on the written path, so "..", doubled separators
// and '\' cannot lead out of the folder; a link placed inside the folder is the project's own.
#pragma once

#include <string>
#include <string_view>

namespace zorvik {

// The lexically normal form of a path ('\' taken as '/', "." and ".." resolved), without a
// trailing '/'.
std::u16string NormalPath(std::u16string_view path);

// Whether `path` is `folder` or lies below it. An empty folder contains nothing.
bool IsPathInside(std::u16string_view path, std::u16string_view folder);

}  // namespace zorvik
