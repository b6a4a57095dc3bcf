#include "logic/recipe_file_writer.h"

#include <system_error>

#include "util/atomic_file.h"
#include "util/diagnostic_log.h"
#include "util/wide_text.h"

namespace zorvik {

RecipeFileWriter::RecipeFileWriter(Form form) : m_form(form) {
  if (form == Form::Unicode) m_bytes = "\xFF\xFE";
}

void RecipeFileWriter::WriteLine(std::initializer_list<std::u16string_view> pieces) {
  const std::size_t charSize = m_form == Form::Ansi ? 1 : 2;
  std::size_t characters = 0;
  for (std::u16string_view piece : pieces) characters += piece.size();
  std::size_t at = m_bytes.size();
  // Grown once per line and filled in place: a save writes four lines per entry.
  m_bytes.resize(at + characters * charSize);
  char* out = m_bytes.data() + at;
  for (std::u16string_view piece : pieces) {
    if (m_form == Form::Ansi) {
      for (char16_t ch : piece) *out++ = static_cast<char>(Char16ToCp1252(ch));
    } else {
      for (char16_t ch : piece) {
        *out++ = static_cast<char>(ch & 0xFF);
        *out++ = static_cast<char>(ch >> 8);
      }
    }
  }
  m_bytes.append(m_form == Form::Ansi ? std::string_view("\n") : std::string_view("\r\0\n\0", 4));
}

bool RecipeFileWriter::Commit(const std::filesystem::path& file) const {
  std::error_code error;
  if (WriteFileAtomically(file, m_bytes, error)) return true;
  LogLine(LogLevel::Error, FormatWide(u"Recipe: the file %s cannot be written: %s", file.string(), error.message()));
  return false;
}

}  // namespace zorvik
