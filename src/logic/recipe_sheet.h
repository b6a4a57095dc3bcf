// The recipe worksheet as its own loader reads it: line 1 the description, line 2 the prefix
// "*", line 3 ignored, line 4 the announced row count; then header fields 1-6, one a line
// without its first character, until a line that starts with a form feed, '>' or ';'; that
// line without its first character is row 0 and each further line the next row, split at tabs
// and '|' (a run of them counts as one) into the tag and the element count. A file that ends
// before its announced rows has the rows it holds.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvik {

struct RecipeSheetText {
  static constexpr int kHeaderFields = 7;

  std::vector<std::u16string> header;  // field 0: the whole first line
  std::vector<int> headerLines;        // the line (from 1) of each field; 0 for one not given
  std::uint16_t announcedRows = 0;
  std::vector<std::array<std::u16string, 2>> rows;   // tag name, element count
  std::vector<int> rowLines;                          // the line of each row
};

// The worksheets of the commands differ in their header and in what ends it.
struct CommandSheetLayout {
  std::u16string_view task;        // opens the log lines
  int headerFields = 0;
  std::u16string_view separators;  // the first characters of the line that ends the header
  std::size_t maxLineChars = 0;    // 0: any length; else longer lines are cut
};
inline constexpr CommandSheetLayout kRecipeSheetLayout{u"Recipe", RecipeSheetText::kHeaderFields, u"\f>;", 0};

// Reads a recipe worksheet (plain or protected). Empty, with a log line, when it cannot be
// opened, its second line is not "*", or it ends before the line that opens its rows.
std::optional<RecipeSheetText> ReadRecipeSheet(const std::filesystem::path& file);
// The same for any command worksheet of that form.
std::optional<RecipeSheetText> ReadCommandSheet(const std::filesystem::path& file, const CommandSheetLayout& layout);

}  // namespace zorvik
