/*
 * Reads recipe value files line by line and carries their comments over to a rewritten file. For a
 * load, RecipeDatReader hands out lines, cut at "//" if asked, and DatTokens splits a numeric
 * line. For a rewrite, ReadDatComments must run while the old file is still there, and
 * DatCommentTail then gives the ending of each new line. Old and new lines are matched by index
 * alone.
 */
#include "logic/recipe_dat_file.h"

#include <system_error>

#include "util/diagnostic_log.h"
#include "util/wide_text.h"

namespace zorvik {

DatComments ReadDatComments(const std::filesystem::path& file) {
  DatComments table;
  // A file that does not exist yet gives an empty table without a warning.
  if (!CKELStdioFile::IsExistingFile(file)) return table;
  CKELStdioFile old;
  std::error_code error;
  if (!old.Open(file, CKELStdioFile::modeRead | CKELStdioFile::shareDenyWrite, &error)) {
    LogLine(LogLevel::Warning,
            FormatWide(u"Recipe: the comments of %s cannot be read: %s", file.string(), error.message()));
    return table;
  }
  try {
    std::u16string line;
    while (old.ReadString(line)) {
      const std::size_t at = line.find(u"//");
      // Each line adds an entry to both vectors, with or without a comment, so index n stays line
      // n. "10 20  //max" gives "//max" and column "7".
      table.comments.push_back(at == std::u16string::npos ? std::u16string() : line.substr(at));
      table.columns.push_back(at == std::u16string::npos ? u"-1" : FormatWide(u"%d", static_cast<int>(at)));
    }
  } catch (const std::system_error& failure) {
    LogLine(LogLevel::Warning, FormatWide(u"Recipe: the comments of %s cannot be read: %hs", file.string(), failure.what()));
  }
  // After a read error the entries gathered so far are still returned.
  return table;
}

std::u16string DatCommentTail(std::size_t n, std::size_t length, const DatComments& comments) {
  if (n >= comments.comments.size() || n >= comments.columns.size() || comments.comments[n].empty()) return {};
  const std::int32_t column = WideAtol(comments.columns[n]);
  std::u16string tail;
  // With column 7, a new line of 5 characters gets two spaces; one of 9 gets none and the comment
  // follows directly. The sign is tested before the cast to an unsigned type.
  if (column > 0 && length < static_cast<std::size_t>(column)) tail.assign(static_cast<std::size_t>(column) - length, u' ');
  return tail + comments.comments[n];
}

std::u16string StripDatComment(std::u16string_view line) {
  const std::size_t at = line.find(u"//");
  // Trailing spaces are removed only in front of a comment: "5  //x" becomes "5", while "5  "
  // stays as it is.
  if (at == std::u16string_view::npos) return std::u16string(line);
  line = line.substr(0, at);
  while (!line.empty() && line.back() == u' ') line.remove_suffix(1);
  return std::u16string(line);
}

bool RecipeDatReader::Open(const std::filesystem::path& file) {
  std::error_code error;
  if (m_file.Open(file, CKELStdioFile::modeRead | CKELStdioFile::shareDenyWrite, &error)) return true;
  LogLine(LogLevel::Error, FormatWide(u"Recipe: the file %s cannot be read: %s", file.string(), error.message()));
  return false;
}

std::u16string RecipeDatReader::NextLine() {
  std::u16string line;
  // A blank line and the end of the file both come back empty, so a caller cannot tell them apart
  // by the result.
  if (!m_file.IsOpen() || !m_file.ReadString(line)) return {};
  return m_stripComments ? StripDatComment(line) : line;
}

// Tokens are views into the caller's line, which must outlive them. " 12  7" gives "12", "7", then
// empty.
std::u16string_view DatTokens::Next() {
  while (!m_rest.empty() && m_rest.front() == u' ') m_rest.remove_prefix(1);
  const std::size_t end = std::min(m_rest.find(u' '), m_rest.size());
  const std::u16string_view token = m_rest.substr(0, end);
  m_rest.remove_prefix(end);
  return token;
}

}  // namespace zorvik
