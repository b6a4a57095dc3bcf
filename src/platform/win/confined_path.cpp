/*
 * Two tests of whether a path stays within a folder. IsPathInside compares normalized text without
 * touching the disk, while ResolveInsideFolder asks the file system and returns the real path.
 */
#include "platform/win/confined_path.h"

#include <filesystem>

#include "platform/win/file_search.h"
#include "util/wide_text.h"

namespace zorvik {

std::u16string NormalPath(std::u16string_view path) {
  std::u16string normal = Utf8ToUtf16(
      std::filesystem::path(Utf16ToUtf8(NormalizeSeparators(path))).lexically_normal().string());
  while (normal.size() > 1 && normal.back() == u'/') normal.pop_back();
  return normal;
}

bool IsPathInside(std::u16string_view path, std::u16string_view folder) {
  if (folder.empty()) return false;
  const std::u16string root = NormalPath(folder);
  const std::u16string normal = NormalPath(path);
  if (normal == root) return true;
  if (root == u"/") return normal.starts_with(u'/');
  // The character after the root must be a separator: "/p/Configuration" starts with "/p/Config"
  // but goes on with 'u', so it is outside.
  return normal.starts_with(root) && normal.size() > root.size() && normal[root.size()] == u'/';
}

std::optional<std::filesystem::path> ResolveInsideFolder(std::u16string_view path, std::u16string_view folder,
                                                         bool folderItself) {
  if (folder.empty() || path.empty()) return std::nullopt;
  std::error_code error;
  const std::filesystem::path root = std::filesystem::canonical(ResolvePathNoCase(folder), error);
  if (error) return std::nullopt;
  // Unlike the folder, the path may end in parts that do not exist yet.
  const std::filesystem::path real = std::filesystem::weakly_canonical(ResolvePathNoCase(path), error);
  if (error) return std::nullopt;
  const std::filesystem::path relative = real.lexically_relative(root);
  // Comparing the whole first element refuses "../x" but still accepts a file named "..x".
  if (relative.empty() || *relative.begin() == "..") return std::nullopt;
  if (relative == "." && !folderItself) return std::nullopt;
  return real;
}

}  // namespace zorvik
