#include "logic/recipe_sheet.h"

#include <system_error>

#include "util/diagnostic_log.h"
#include "util/protected_file.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

bool IsSeparatorLine(std::u16string_view line) {
  return !line.empty() && (line[0] == u'\f' || line[0] == u'>' || line[0] == u';');
}

// Deciphered lines keep their line feed; a line ends at its first one.
bool ReadLine(CProtectedFile& file, std::u16string& line) {
  if (!file.ReadString(line)) return false;
  if (const std::size_t feed = line.find(u'\n'); feed != std::u16string::npos) line.resize(feed);
  return true;
}

std::u16string WithoutFirst(std::u16string_view line) { return std::u16string(line.substr(line.empty() ? 0 : 1)); }

std::array<std::u16string, 2> SplitRow(std::u16string_view line) {
  std::array<std::u16string, 2> cells;
  std::size_t column = 0;
  std::size_t at = 0;
  while (column < cells.size()) {
    at = line.find_first_not_of(u"\t|", at);
    if (at == std::u16string_view::npos) break;
    const std::size_t end = std::min(line.find_first_of(u"\t|", at), line.size());
    cells[column++] = line.substr(at, end - at);
    at = end;
  }
  return cells;
}

}  // namespace

std::optional<RecipeSheetText> ReadRecipeSheet(const std::filesystem::path& path) {
  CProtectedFile file;
  std::error_code error;
  if (!file.Open(path, CKELStdioFile::modeRead | CKELStdioFile::shareDenyWrite,
                 std::u16string_view(GetProtectedFilePassword(path)), &error))
    return std::nullopt;
  const auto reject = [&](std::u16string_view why) {
    LogLine(LogLevel::Error, FormatWide(u"Recipe: worksheet %s: %s", path.string(), why));
    return std::nullopt;
  };
  try {
    RecipeSheetText sheet;
    std::u16string line;
    if (!ReadLine(file, sheet.header[0])) return reject(u"the file is empty");
    if (!ReadLine(file, line) || !EqualsNoCase(line, u"*")) return reject(u"the second line is not \"*\"");
    if (!ReadLine(file, line) || !ReadLine(file, line)) return reject(u"the file ends before its row count");
    sheet.announcedRows = static_cast<std::uint16_t>(WideAtol(line));
    bool separator = false;
    for (int field = 1; field < RecipeSheetText::kHeaderFields && !separator; ++field) {
      if (!ReadLine(file, line)) return reject(u"the file ends inside its header");
      separator = IsSeparatorLine(line);
      if (!separator) sheet.header[static_cast<std::size_t>(field)] = WithoutFirst(line);
    }
    while (!separator) {
      if (!ReadLine(file, line)) return reject(u"the file ends before the line that opens its rows");
      separator = IsSeparatorLine(line);
    }
    line = WithoutFirst(line);
    for (int row = 0; row < sheet.announcedRows; ++row) {
      if (row > 0 && !ReadLine(file, line)) break;
      sheet.rows.push_back(SplitRow(line));
    }
    return sheet;
  } catch (const std::system_error& failure) {
    LogLine(LogLevel::Error, FormatWide(u"Recipe: worksheet %s cannot be read: %hs", path.string(), failure.what()));
    return std::nullopt;
  }
}

}  // namespace zorvik
