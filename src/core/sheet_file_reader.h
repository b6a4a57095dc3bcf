// Reads one worksheet file in the form every task shares:
//   line 1  header field 0, whole
//   line 2  the worksheet prefix (case ignored)
//   line 3  the version (decimal, as _wtol)
//   line 4  the number of body rows (decimal, as _wtol, kept as 16 bits)
//   then    header fields 1, 2, ... one per line behind one type character; a line that
//           begins with a form feed or ';' is the marker: it ends the header, and its rest
//           is body row 0
//   then    one body row per line; cells split at tabs only when body row 0 holds a tab,
//           else at '|' or tab; empty pieces are skipped; each piece begins with its type
//           letter.
// Lines are read through the protected-file reader (UTF-16, 8-bit or protected) and cut at
// 5119 characters. Every form error names the file, the line, the column and what was
// expected.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/sheet_cell.h"
#include "util/protected_file.h"

namespace zorvik {

// What a task declares of its worksheets.
struct SheetFormat {
  std::u16string_view prefix;
  int version = 0;
  int headerFieldCount = 0;
  std::span<const SheetFieldDef> columns;
  bool checkColumnLetters = true;
};

// A file that is not of the declared form; the text says where and what.
struct SheetFormatError {
  std::u16string text;
};

class SheetFileReader {
 public:
  static constexpr std::size_t kLineBufferSize = 5120;

  SheetFileReader(std::filesystem::path path, const SheetFormat& format);

  // Opens the file with the password its header carries; false (logged) when it cannot.
  bool Open();
  void Close() { m_file.Close(); }

  // Lines 1 to 4: returns line 1, checks lines 2 and 3, gives the row count of line 4.
  // Throws SheetFormatError on a mismatch or when the file ends first; I/O errors throw
  // std::system_error.
  std::u16string ReadPreamble(std::uint16_t& rowCount);
  // Header fields 1 to count - 1 (each passed to `store`, when given, without its type
  // character) up to the marker line. False (logged) when the file ends before the marker.
  bool ReadHeader(const std::function<void(int field, std::u16string_view text)>& store);
  // The next body row: every piece without its type character. False at the end of the
  // file. Throws SheetFormatError for a wrong type letter when the letters are checked.
  bool ReadRow(std::vector<std::u16string_view>& cells);

  const std::filesystem::path& Path() const { return m_path; }
  int LineNumber() const { return m_lineNumber; }

 private:
  bool ReadLine();
  bool EndsBeforeBody() const;
  [[noreturn]] void Fail(std::u16string_view what) const;
  static bool IsMarker(std::u16string_view line);

  std::filesystem::path m_path;
  SheetFormat m_format;
  CProtectedFile m_file;
  std::vector<char16_t> m_buffer = std::vector<char16_t>(kLineBufferSize);
  std::u16string m_line;
  int m_lineNumber = 0;
  bool m_markerRowPending = false;
  bool m_tabsOnly = false;
};

}  // namespace zorvik
