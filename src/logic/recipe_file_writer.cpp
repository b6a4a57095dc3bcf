#include "logic/recipe_file_writer.h"

#include <system_error>

#include "util/atomic_file.h"
#include "util/diagnostic_log.h"
#include "util/wide_text.h"

namespace zorvik {

RecipeFileWriter::RecipeFileWriter(Form form) : m_form(form) {
  if (form == Form::Unicode) m_bytes = "\xFF\xFE";
}

void RecipeFileWriter::WriteLine(std::u16string_view text) {
  if (m_form == Form::Ansi) {
    m_bytes += Utf16ToCp1252(text);
    m_bytes += '\n';
  } else {
    m_bytes += Utf16ToLeBytes(text);
    m_bytes += Utf16ToLeBytes(u"\r\n");
  }
}

bool RecipeFileWriter::Commit(const std::filesystem::path& file) const {
  std::error_code error;
  if (WriteFileAtomically(file, m_bytes, error)) return true;
  LogLine(LogLevel::Error, FormatWide(u"Recipe: the file %s cannot be written: %s", file.string(), error.message()));
  return false;
}

}  // namespace zorvik
