/*
 * Reads a worksheet front to back, one line at a time, through a single line buffer. The calls
 * must come in the order Open, ReadPreamble, ReadHeader, then ReadRow until it gives false.
 * ReadHeader settles how the body is split and leaves the first row waiting in m_line for ReadRow.
 * The line number kept along the way goes into the error texts.
 */
#include "core/sheet_file_reader.h"

#include <system_error>

#include "util/diagnostic_log.h"
#include "util/wide_text.h"

namespace zorvik {

namespace {
constexpr char16_t kFormFeed = u'\f';
constexpr char16_t kTab = u'\t';
constexpr char16_t kMarker = u';';

std::u16string PathText(const std::filesystem::path& path) { return Utf8ToUtf16(path.string()); }
}  // namespace

// The format is copied, but its prefix and columns are views, so what they point to must outlive
// the reader.
SheetFileReader::SheetFileReader(std::filesystem::path path, const SheetFormat& format)
    : m_path(std::move(path)), m_format(format) {}

bool SheetFileReader::Open() {
  std::error_code error;
  if (m_file.OpenToRead(m_path, &error)) return true;
  LogLine(LogLevel::Error, FormatWide(u"Worksheet %s: cannot be opened: %hs", PathText(m_path), error.message()));
  return false;
}

bool SheetFileReader::IsMarker(std::u16string_view line) {
  return !line.empty() && (line.front() == kFormFeed || line.front() == kMarker);
}

bool SheetFileReader::ReadLine() {
  if (m_file.ReadString(m_buffer.data(), m_buffer.size()) == nullptr) return false;
  // Counted only after a successful read, so at the end of the file the number still names the
  // last line read.
  ++m_lineNumber;
  m_line.assign(m_buffer.data());
  return true;
}

void SheetFileReader::Fail(std::u16string_view what) const {
  throw SheetFormatError{FormatWide(u"Worksheet %s: line %d: %s", PathText(m_path), m_lineNumber, what)};
}

std::u16string SheetFileReader::ReadPreamble(std::uint16_t& rowCount) {
  static constexpr const char16_t* kExpected[] = {u"header field 0", u"the prefix line", u"the version line",
                                                  u"the row count line"};
  std::u16string lines[4];
  for (int i = 0; i < 4; ++i) {
    if (!ReadLine()) Fail(FormatWide(u"the file ends; expected %s on line %d", kExpected[i], i + 1));
    lines[i] = m_line;
    if (i == 1 && !EqualsNoCase(m_line, m_format.prefix))
      Fail(FormatWide(u"expected the prefix \"%s\", found \"%s\"", m_format.prefix, m_line));
    if (i == 2 && WideAtol(m_line) != m_format.version)
      Fail(FormatWide(u"expected version %d, found \"%s\"", m_format.version, m_line));
  }
  // Only the low 16 bits remain: 70000 becomes 4464. The reader does not hold the body to this
  // count.
  rowCount = static_cast<std::uint16_t>(WideAtol(lines[3]));
  return lines[0];
}

// A marker may come early: with 3 header fields and the marker right after field 1, `store` is
// called once and the missing field is not reported.
bool SheetFileReader::ReadHeader(const std::function<void(int field, std::u16string_view text)>& store) {
  bool atMarker = false;
  for (int field = 1; field < m_format.headerFieldCount && !atMarker; ++field) {
    if (!ReadLine()) return EndsBeforeBody();
    atMarker = IsMarker(m_line);
    // An empty line has no type character to drop, and substr(1) on it would throw; it is stored
    // as an empty text.
    if (!atMarker && store) store(field, std::u16string_view(m_line).substr(m_line.empty() ? 0 : 1));
  }
  // Lines past the last header field are skipped up to the marker.
  while (!atMarker) {
    if (!ReadLine()) return EndsBeforeBody();
    atMarker = IsMarker(m_line);
  }
  m_line.erase(0, 1);
  // Decided once for the whole body: if row 0 holds a tab, a '|' in any row is ordinary text.
  m_tabsOnly = m_line.find(kTab) != std::u16string::npos;
  m_markerRowPending = true;
  return true;
}

bool SheetFileReader::EndsBeforeBody() const {
  LogLine(LogLevel::Warning, FormatWide(u"Worksheet %s: line %d: the file ends; expected the line that starts "
                                        u"the body (beginning with ';' or a form feed)",
                                        PathText(m_path), m_lineNumber));
  return false;
}

// The views point into m_line, so they hold only until the next call.
bool SheetFileReader::ReadRow(std::vector<std::u16string_view>& cells) {
  if (!m_markerRowPending && !ReadLine()) return false;
  m_markerRowPending = false;
  cells.clear();
  const std::u16string_view row = m_line;
  std::size_t start = 0;
  while (start <= row.size()) {
    std::size_t end = m_tabsOnly ? row.find(kTab, start) : row.find_first_of(u"|\t", start);
    if (end == std::u16string_view::npos) end = row.size();
    // "Sabc|I5" gives "abc" and "5". In "S1||I2" the empty piece takes no column, so I2 is checked
    // as the second.
    if (end > start) {
      const std::size_t column = cells.size();
      const char16_t letter = row[start];
      // Pieces past the declared columns are kept unchecked, and a short row simply gives fewer
      // cells.
      if (m_format.checkColumnLetters && column < m_format.columns.size() &&
          letter != m_format.columns[column].letter)
        Fail(FormatWide(u"column %u (character %u): expected the type letter '%c', found '%c'", column + 1,
                        start + 1, m_format.columns[column].letter, letter));
      cells.push_back(row.substr(start + 1, end - start - 1));
    }
    start = end + 1;
  }
  return true;
}

}  // namespace zorvik
