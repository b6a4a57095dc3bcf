/*
 * Decides whether a path named by a client may be used and works out the real path behind it. The
 * name is completed with a base folder, resolved inside the project folder, and the result is then
 * held against the served folder, the project file, the worksheet rule and the guarded folders.
 * These checks use the resolved path, because a link or ".." can make the written name look like a
 * different place. `real` is already set when a later check refuses, so a caller must look at the
 * returned text before using it.
 */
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

// The worksheets of the configuration folder that commands name: connection, recipe and
// report sheets.
constexpr std::u16string_view kSheetExtensions[] = {u".xdc", u".rcp", u".rep"};

// canonical fails for a path that does not exist, so nullopt also stands for a folder the project
// lacks.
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

// The comparison goes by whole path components: "/p/configs" relative to "/p/config" is
// "../configs" and so lies outside, though the text begins alike. The folder itself gives "." and
// counts as inside. An empty result means that no relative path can be formed.
bool SameOrBelow(const std::filesystem::path& path, const std::filesystem::path& folder) {
  const std::filesystem::path relative = Folded(path).lexically_relative(Folded(folder));
  return !relative.empty() && *relative.begin() != "..";
}

bool IsSheet(const std::filesystem::path& real) {
  const std::u16string extension = Utf8ToUtf16(real.extension().string());
  for (const std::u16string_view sheet : kSheetExtensions)
    if (EqualsNoCase(extension, sheet)) return true;
  return false;
}

}  // namespace

std::u16string_view ConfineClientPath(std::u16string_view path, ClientPathUse use, std::filesystem::path& real,
                                      std::u16string_view folder, bool within) {
  if (path.find(u'{') != std::u16string_view::npos) return u"it is an expression";
  const std::u16string text(path);
  const std::u16string project = APGetAppPath();
  const std::u16string config = APGetAppConfigPath();
  // `folder` is only a view, so `config` must stay alive as long as it is used.
  if (use == ClientPathUse::Sheet && folder.empty()) folder = config;
  std::u16string full = text;
  // For example, "a.rcp" with the folder "/p/sheets" becomes "/p/sheets/a.rcp"; a separator is
  // added only when the base does not end in one.
  if (!text.empty() && APIsAppendAppPath(text.c_str()) != 0) {
    std::u16string base = folder.empty() ? project : std::u16string(folder);
    if (!base.empty() && base.back() != u'/' && base.back() != u'\\') base += u'/';
    full = base + text;
  }
  const std::optional<std::filesystem::path> inside =
      ResolveInsideFolder(full, project, use == ClientPathUse::Folder);
  if (!inside) return u"it does not lie inside the project folder";
  real = *inside;
  if (within) {
    const std::optional<std::filesystem::path> root = RealPath(folder);
    if (!root || !SameOrBelow(real, *root)) return u"it does not lie inside the folder the command serves";
  }
  const std::optional<std::filesystem::path> projectFile = RealPath(APGetAppIniPath());
  if (projectFile && Folded(real) == Folded(*projectFile)) return u"it names the project file";
  std::error_code error;
  if (use == ClientPathUse::Sheet) {
    const std::optional<std::filesystem::path> root = RealPath(config);
    if (!root || !SameOrBelow(real, *root) || !IsSheet(real)) return u"it names no worksheet of the configuration folder";
    if (!std::filesystem::is_regular_file(real, error)) return u"it names no existing file";
  }
  for (const AppFolder guarded : kGuardedFolders) {
    // A sheet was already required to lie in the configuration folder, so without this skip every
    // sheet would be refused. The Security folder is still checked for it.
    if (use == ClientPathUse::Sheet && guarded == AppFolder::Config) continue;
    const std::optional<std::filesystem::path> root = RealPath(GetAppFolder(guarded));
    if (root && SameOrBelow(real, *root)) return u"it names a file of the project's Security or Config folder";
  }
  // With the error_code overload a failed query reads as "not a regular file" and refuses, instead
  // of throwing. ClientPathUse::Any gets no such test, so it may name a file that does not exist
  // yet.
  if (use == ClientPathUse::Existing && !std::filesystem::is_regular_file(real, error))
    return u"it names no existing file";
  if (use == ClientPathUse::Folder && !std::filesystem::is_directory(real, error)) return u"it names no folder";
  return {};
}

}  // namespace zorvik
