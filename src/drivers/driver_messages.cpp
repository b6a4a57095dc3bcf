/*
 * Builds the table that turns driver result numbers into texts and looks texts up in it. Loading
 * reads the driver's own file before the common one, and since an entry is never overwritten, the
 * driver's wording wins. A lookup that finds no usable text falls back to a generic one with the
 * number.
 */
#include "drivers/driver_messages.h"

#include "core/resource_strings.h"
#include "drivers/driver_text_lines.h"
#include "platform/corelib/corelib.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

// The file in the language's subfolder of `folder` when it exists there, else in `folder`.
template <typename FolderPath>
std::u16string LanguageFile(FolderPath folderPath, std::u16string_view language, std::u16string_view name) {
  if (!language.empty()) {
    std::u16string candidate = folderPath(std::u16string(language) + u"\\" + std::u16string(name));
    if (IsDriverFile(candidate)) return candidate;
  }
  // Not checked for existence: a missing file simply fails to open later and adds nothing.
  return folderPath(name);
}

}  // namespace

bool ParseMessageFile(DriverMessageMap& map, std::u16string_view path, bool negateCodes) {
  CKELStdioFile file;
  if (!OpenDriverTextFile(file, path)) return false;
  std::u16string line;
  while (ReadCutLine(file, line, kDriverMessageLineSize)) {
    const std::size_t separator = line.find(u';');
    if (separator == std::u16string::npos) continue;
    std::int32_t code = WideAtol(std::u16string_view(line).substr(0, separator));
    // Negating the most negative code would overflow; it cannot name a common text anyway.
    if (negateCodes && code != INT32_MIN) code = -code;
    // Only the first ';' separates, so "5;a;b" gives code 5 the text "a;b". An empty text also
    // claims its code, and later lines for it are ignored.
    map.try_emplace(code, line.substr(separator + 1));
  }
  file.Close();
  return true;
}

void LoadDriverMessages(DriverMessageMap& map, std::u16string_view driverPrefix, std::u16string_view language) {
  const auto driverFolder = [](std::u16string_view name) { return APCorvaneDrvPath(name); };
  const auto programFolder = [](std::u16string_view name) { return APCorvaneBinPath(name); };
  ParseMessageFile(map, LanguageFile(driverFolder, language, std::u16string(driverPrefix) + u".msg"), false);
  ParseMessageFile(map, LanguageFile(programFolder, language, kCommonMessageFile), true);
}

void GetDriverMessageText(const DriverMessageMap& map, int code, CWideStringHolder<64>& text) {
  const auto found = map.find(code);
  if (found != map.end() && !found->second.empty()) {
    text = found->second;
    return;
  }
  text = FormatWide(LoadResourceString(650), code);
}

}  // namespace zorvik
