#include "platform/corelib/client_paths.h"

#include <optional>
#include <system_error>

#include "platform/corelib/corelib_project.h"
#include "platform/win/confined_path.h"
#include "platform/win/file_search.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

// The users' password records, and the settings of every task, which a client must not read
// or rewrite into more rights.
constexpr AppFolder kGuardedFolders[] = {AppFolder::Security, AppFolder::Config};

std::optional<std::filesystem::path> RealPath(std::u16string_view folder) {
  std::error_code error;
  std::filesystem::path real = std::filesystem::canonical(ResolvePathNoCase(folder), error);
  if (error) return std::nullopt;
  return real;
}

// Names that differ only in case name one file on the platform the projects come from.
std::filesystem::path Folded(const std::filesystem::path& path) {
  return std::filesystem::path(Utf16ToUtf8(ToLowerWide(Utf8ToUtf16(path.string()))));
}

bool SameOrBelow(const std::filesystem::path& path, const std::filesystem::path& folder) {
  const std::filesystem::path relative = Folded(path).lexically_relative(Folded(folder));
  return !relative.empty() && *relative.begin() != "..";
}

}  // namespace

std::u16string_view ConfineClientPath(std::u16string_view path, ClientPathUse use, std::filesystem::path& real,
                                      std::u16string_view folder) {
  if (path.find(u'{') != std::u16string_view::npos) return u"it is an expression";
  const std::u16string text(path);
  const std::u16string project = APGetAppPath();
  std::u16string full = text;
  if (!text.empty() && APIsAppendAppPath(text.c_str()) != 0) {
    std::u16string base = folder.empty() ? project : std::u16string(folder);
    if (!base.empty() && base.back() != u'/' && base.back() != u'\\') base += u'/';
    full = base + text;
  }
  const std::optional<std::filesystem::path> inside = ResolveInsideFolder(full, project, false);
  if (!inside) return u"it does not lie inside the project folder";
  real = *inside;
  const std::optional<std::filesystem::path> projectFile = RealPath(APGetAppIniPath());
  if (projectFile && Folded(real) == Folded(*projectFile)) return u"it names the project file";
  for (const AppFolder guarded : kGuardedFolders) {
    const std::optional<std::filesystem::path> root = RealPath(GetAppFolder(guarded));
    if (root && SameOrBelow(real, *root)) return u"it names a file of the project's Security or Config folder";
  }
  std::error_code error;
  if (use == ClientPathUse::Existing && !std::filesystem::is_regular_file(real, error))
    return u"it names no existing file";
  return {};
}

}  // namespace zorvik
