// A recipe file as it is written: its lines are gathered and the file is replaced only when
// all of them are there, so a save that fails half way keeps the old recipe.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

namespace zorvik {

class RecipeFileWriter {
 public:
  // Unicode: UTF-16LE after the mark FF FE, lines ended by CR LF. 8-bit: Windows-1252 ('?' for
  // what it lacks), lines ended by LF.
  enum class Form { Unicode, Ansi };

  explicit RecipeFileWriter(Form form);

  // Room for about this many characters, so that a large file is not copied as it grows.
  void Reserve(std::size_t characters) { m_bytes.reserve(m_bytes.size() + characters * (m_form == Form::Ansi ? 1 : 2)); }
  // Writes the text with its line end.
  void WriteLine(std::u16string_view text) { WriteLine({text}); }
  // Writes the pieces as one line.
  void WriteLine(std::initializer_list<std::u16string_view> pieces);
  // Replaces `file` (written beside it, then renamed over it). False, with a log line naming
  // the file, when it cannot be written; the old file is then untouched.
  bool Commit(const std::filesystem::path& file) const;

 private:
  Form m_form;
  std::string m_bytes;
};

}  // namespace zorvik
