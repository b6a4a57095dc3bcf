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
#include <vector>

namespace zorvik {

struct RecipeSheetText {
  static constexpr int kHeaderFields = 7;

  std::array<std::u16string, kHeaderFields> header;  // field 0: the whole first line
  std::uint16_t announcedRows = 0;
  std::vector<std::array<std::u16string, 2>> rows;   // tag name, element count
};

// Reads a recipe worksheet (plain or protected). Empty, with a log line, when it cannot be
// opened, its second line is not "*", or it ends before the line that opens its rows.
std::optional<RecipeSheetText> ReadRecipeSheet(const std::filesystem::path& file);

}  // namespace zorvik
