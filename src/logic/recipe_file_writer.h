// A recipe file as it is written: its lines go to a file beside it in chunks, and the file is
// replaced only when all of them are there, so a save that fails half way keeps the old recipe
// and a large recipe needs no whole copy of itself in memory.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <system_error>

#include "util/atomic_file.h"

namespace zorvik {

class RecipeFileWriter {
 public:
  // Unicode: UTF-16LE after the mark FF FE, lines ended by CR LF. 8-bit: Windows-1252 ('?' for
  // what it lacks), lines ended by LF.
  enum class Form { Unicode, Ansi };

  RecipeFileWriter(Form form, std::filesystem::path file);

  // Writes the text with its line end.
  void WriteLine(std::u16string_view text) { WriteLine({text}); }
  // Writes the pieces as one line.
  void WriteLine(std::initializer_list<std::u16string_view> pieces);
  // Adds to the line being written; EndLine ends it. A piece may hold line ends of its own,
  // written as they stand.
  void Append(std::u16string_view piece);
  void EndLine();
  // The characters appended since the last EndLine: the line being written, when no piece
  // held a line end.
  std::size_t LineLength() const { return m_lineLength; }
  // Replaces the file (written beside it, then renamed over it). False, with a log line naming
  // the file, when it cannot be written; the old file is then untouched.
  bool Commit();

 private:
  // Hands the gathered bytes to the file beside the recipe, opening it on the first call.
  void Flush();

  Form m_form;
  std::filesystem::path m_file;
  std::string m_bytes;
  std::size_t m_lineLength = 0;
  AtomicFileWriter m_out;
  bool m_opened = false;
  std::error_code m_error;
};

}  // namespace zorvik
