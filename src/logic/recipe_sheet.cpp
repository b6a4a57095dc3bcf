/*
 * Parses command worksheets into header fields and rows, remembering the line each came from.
 * ReadRecipeSheet is ReadCommandSheet with the recipe layout; the layout sets the field count, the
 * separators and the line limit. The parser moves forward only, through a fixed opening, the
 * header, and then the rows, which start on the separator line itself. A fault before the rows
 * refuses the sheet, whereas a file that ends among them keeps what was read.
 */
#include "logic/recipe_sheet.h"

#include <system_error>

#include "util/diagnostic_log.h"
#include "util/protected_file.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

// Deciphered lines keep their line feed; a line ends at its first one.
bool ReadLine(CProtectedFile& file, std::u16string& line, std::size_t maxChars) {
  if (!file.ReadString(line)) return false;
  if (const std::size_t feed = line.find(u'\n'); feed != std::u16string::npos) line.resize(feed);
  if (maxChars != 0 && line.size() > maxChars) line.resize(maxChars);
  return true;
}

// An empty line stays empty; substr(1) on it would throw.
std::u16string WithoutFirst(std::u16string_view line) { return std::u16string(line.substr(line.empty() ? 0 : 1)); }

// Takes the first two non-empty cells and ignores the rest: "Level\t|4\tx" gives "Level" and "4".
// Leading separators are skipped, so "\t4" puts "4" in the first cell.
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
  return ReadCommandSheet(path, kRecipeSheetLayout);
}

std::optional<RecipeSheetText> ReadCommandSheet(const std::filesystem::path& path, const CommandSheetLayout& layout) {
  CProtectedFile file;
  std::error_code error;
  if (!file.Open(path, CKELStdioFile::modeRead | CKELStdioFile::shareDenyWrite,
                 std::u16string_view(GetProtectedFilePassword(path)), &error))
    return std::nullopt;
  const auto reject = [&](std::u16string_view why) {
    LogLine(LogLevel::Error, FormatWide(u"%s: worksheet %s: %s", layout.task, path.string(), why));
    return std::nullopt;
  };
  try {
    RecipeSheetText sheet;
    sheet.header.resize(static_cast<std::size_t>(layout.headerFields));
    sheet.headerLines.assign(static_cast<std::size_t>(layout.headerFields), 0);
    int lineNumber = 0;
    // Counts successful reads only, so lineNumber is that of the line last read, from 1.
    const auto readLine = [&](std::u16string& line) {
      if (!ReadLine(file, line, layout.maxLineChars)) return false;
      ++lineNumber;
      return true;
    };
    const auto isSeparator = [&](std::u16string_view line) {
      return !line.empty() && layout.separators.find(line[0]) != std::u16string_view::npos;
    };
    std::u16string line;
    if (!readLine(sheet.header[0])) return reject(u"the file is empty");
    sheet.headerLines[0] = lineNumber;
    if (!readLine(line) || !EqualsNoCase(line, u"*")) return reject(u"the second line is not \"*\"");
    // Two reads into the same string: the third line is dropped and the fourth holds the row
    // count.
    if (!readLine(line) || !readLine(line)) return reject(u"the file ends before its row count");
    // The cast keeps the low 16 bits, so 65537 becomes 1.
    sheet.announcedRows = static_cast<std::uint16_t>(WideAtol(line));
    bool separator = false;
    // Field 0 is already filled by the first line. With seven fields at most six lines are read
    // here, fewer when a separator comes early.
    for (int field = 1; field < layout.headerFields; ++field) {
      if (!readLine(line)) return reject(u"the file ends inside its header");
      separator = isSeparator(line);
      if (separator) break;
      sheet.header[static_cast<std::size_t>(field)] = WithoutFirst(line);
      sheet.headerLines[static_cast<std::size_t>(field)] = lineNumber;
    }
    // When the header fields are full and no separator has come, further lines are skipped until
    // one does.
    while (!separator) {
      if (!readLine(line)) return reject(u"the file ends before the line that opens its rows");
      separator = isSeparator(line);
    }
    // The separator line also carries row 0: "\fLevel\t4" leaves "Level\t4". That is why the loop
    // reads a new line only from row 1 on.
    line = WithoutFirst(line);
    for (int row = 0; row < sheet.announcedRows; ++row) {
      if (row > 0 && !readLine(line)) break;
      // A blank line still makes a row, with two empty cells, which keeps rows and rowLines in
      // step.
      sheet.rows.push_back(SplitRow(line));
      sheet.rowLines.push_back(lineNumber);
    }
    return sheet;
  } catch (const std::system_error& failure) {
    // A read error drops the whole sheet, including rows already parsed.
    LogLine(LogLevel::Error,
            FormatWide(u"%s: worksheet %s cannot be read: %hs", layout.task, path.string(), failure.what()));
    return std::nullopt;
  }
}

}  // namespace zorvik
