// File functions of the expression language. Expressions also arrive from remote clients, so
// these functions reach only the project folder and the system folder (which stands for the
// device's "\Windows\"); any other path is refused.
#include <filesystem>
#include <optional>
#include <system_error>

#include "platform/corelib/corelib_project.h"
#include "platform/expr/builtin_functions.h"
#include "platform/expr/expression_engine.h"
#include "platform/win/confined_path.h"
#include "platform/win/file_search.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

constexpr std::u16string_view kDeviceSystemFolder = u"/Windows/";
constexpr std::u16string_view kDefaultSystemFolderName = u"State/";

std::u16string WithoutTrailingSlash(std::u16string path) {
  while (path.size() > 1 && path.back() == u'/') path.pop_back();
  return path;
}

// The Linux path of a path written in an expression, or empty (with the reason) when it lies
// outside the folders the functions may touch.
std::optional<std::filesystem::path> AllowedPath(std::u16string_view written, std::u16string_view function,
                                                 std::u16string& error) {
  std::u16string path = NormalizeSeparators(written);
  const std::u16string systemFolder = ExpressionSystemFolder();
  if (CompareNoCase(std::u16string_view(path).substr(0, kDeviceSystemFolder.size()), kDeviceSystemFolder) == 0 ||
      EqualsNoCase(path + u'/', kDeviceSystemFolder)) {
    path = systemFolder + path.substr(std::min(path.size(), kDeviceSystemFolder.size()));
  } else if (APIsAppendAppPath(path.c_str())) {
    path = APGetAppPath() + path;
  }
  if (IsPathInside(path, APGetAppPath()) || IsPathInside(path, systemFolder)) return ResolvePathNoCase(NormalPath(path));
  error = FormatWide(u"%s: '%s' lies outside the project and system folders", function, written);
  return std::nullopt;
}

bool GetAppPath(ExprCall& c) {
  c.result = ExprValue::Text(APGetAppPath());
  return true;
}

// FileDelete(path): 1 when the file was deleted, 0 when there was none.
bool FileDelete(ExprCall& c) {
  std::optional<std::filesystem::path> path = AllowedPath(c.args[0].AsText(), u"FileDelete", c.error);
  if (!path) return false;
  std::error_code code;
  const bool deleted = std::filesystem::is_regular_file(*path, code) && std::filesystem::remove(*path, code);
  c.result = ExprValue::Boolean(deleted);
  return true;
}

// DeleteOlderFiles(folder, pattern, cut-off): deletes the files of the folder that match the
// pattern and were last written before the local cut-off time; the number deleted.
bool DeleteOlderFiles(ExprCall& c) {
  const std::u16string cutoffText = c.args[2].AsText();
  FileTime local, cutoff;
  if (!CVGetLocalFileTimeFromStr(cutoffText, local) || !LocalFileTimeToFileTime(local, cutoff))
    return c.Fail(FormatWide(u"DeleteOlderFiles: '%s' is not a date and time", cutoffText));
  std::optional<std::filesystem::path> folder = AllowedPath(c.args[0].AsText(), u"DeleteOlderFiles", c.error);
  if (!folder) return false;
  std::int32_t deleted = 0;
  std::error_code code;
  if (std::filesystem::is_directory(*folder, code)) {
    for (const FoundFile& file : FindFiles(Utf8ToUtf16(folder->string()), c.args[1].AsText())) {
      if (file.isDirectory || file.lastWriteTime >= cutoff) continue;
      if (std::filesystem::remove(*folder / Utf16ToUtf8(file.name), code)) ++deleted;
    }
  }
  c.result = ExprValue::Integer(deleted);
  return true;
}

const ExprFunctionSpec kFileFunctions[] = {
    {u"GetAppPath", 0, 0, u"GetAppPath(): the project folder, ending with '/'", GetAppPath},
    {u"FileDelete", 1, 1, u"FileDelete(path): deletes a file; 1 when deleted", FileDelete},
    {u"DeleteOlderFiles", 3, 3,
     u"DeleteOlderFiles(folder, pattern, cut-off): deletes the matching files written before the cut-off; "
     u"their number",
     DeleteOlderFiles},
};

}  // namespace

std::u16string ExpressionSystemFolder() {
  std::u16string folder = APCorvaneGetStr(u"Paths", u"SystemFolder");
  if (folder.empty()) {
    const std::u16string project = APGetAppPath();
    if (project.empty()) return {};
    const std::u16string trimmed = WithoutTrailingSlash(project);
    folder = trimmed.substr(0, trimmed.rfind(u'/') + 1) + std::u16string(kDefaultSystemFolderName);
  }
  folder = NormalizeSeparators(folder);
  if (folder.back() != u'/') folder += u'/';
  return folder;
}

std::span<const ExprFunctionSpec> FileExpressionFunctions() { return kFileFunctions; }

}  // namespace zorvik
