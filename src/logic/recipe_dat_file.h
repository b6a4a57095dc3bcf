// Recipe DAT files: values only, one line per tag or class member (the numeric elements of it
// on that line, each followed by a space when there are several) and one line per element of
// a String tag, matched to the worksheet by position. Unicode (FF FE, CR LF) or 8-bit
// (Windows-1252, LF) as written; the reader takes either. With comments enabled, the text from
// the first "//" of a line is a comment that a rewrite keeps at its line and column.
// Lines are never cut or split, however long, so a long value cannot shift the lines after it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/text_file.h"

namespace zorvik {

// The comments of an old file, one entry per line: the comment ("" when none) and the column
// of its "//" in characters as decimal text ("-1" when none).
struct DatComments {
  std::vector<std::u16string> comments;
  std::vector<std::u16string> columns;
};

// The comment table of `file`; empty when it does not exist or cannot be read.
DatComments ReadDatComments(const std::filesystem::path& file);
// What puts comment n back after its line of `length` characters: spaces up to the comment's
// column, then the comment; empty when the line had none.
std::u16string DatCommentTail(std::size_t n, std::size_t length, const DatComments& comments);
// The line cut at its "//", without the spaces before it; unchanged without "//".
std::u16string StripDatComment(std::u16string_view line);

// The lines of a DAT file being loaded; past the end every line reads empty.
class RecipeDatReader {
 public:
  explicit RecipeDatReader(bool stripComments) : m_stripComments(stripComments) {}
  // False, with a log line, when the file cannot be opened.
  bool Open(const std::filesystem::path& file);
  std::u16string NextLine();

 private:
  CKELStdioFile m_file;
  bool m_stripComments;
};

// The space-separated tokens of a numeric line, taken one after the other.
class DatTokens {
 public:
  explicit DatTokens(std::u16string_view line = {}) : m_rest(line) {}
  // The next token; empty when none is left.
  std::u16string_view Next();

 private:
  std::u16string_view m_rest;
};

}  // namespace zorvik
