/*
 * Encodes recipe lines into a byte buffer and passes it on in chunks. Append and EndLine fill
 * m_bytes and call Flush once it reaches the chunk size. The first error stays in m_error, stops
 * further writing and makes Commit return false, so callers need to check only Commit.
 */
#include "logic/recipe_file_writer.h"

#include <bit>
#include <utility>

#include "util/diagnostic_log.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

// Bytes gathered before they go to the file: small enough to stay in cache, large enough to
// keep the write calls few.
constexpr std::size_t kChunkBytes = 64 * 1024;

}  // namespace

RecipeFileWriter::RecipeFileWriter(Form form, std::filesystem::path file) : m_form(form), m_file(std::move(file)) {
  // The spare room above the chunk size is for the append that crosses the limit, since the flush
  // comes only after it.
  m_bytes.reserve(kChunkBytes + 4096);
  if (form == Form::Unicode) m_bytes = "\xFF\xFE";
}

void RecipeFileWriter::Append(std::u16string_view piece) {
  // Counts UTF-16 units, not bytes: "abc" adds 3 in both forms, though it takes 6 bytes in the
  // Unicode one.
  m_lineLength += piece.size();
  if (m_form == Form::Ansi) {
    const std::size_t at = m_bytes.size();
    m_bytes.resize(at + piece.size());
    char* out = m_bytes.data() + at;
    for (char16_t ch : piece) *out++ = static_cast<char>(Char16ToCp1252(ch));
  } else {
    static_assert(std::endian::native == std::endian::little, "UTF-16LE is written as it stands in memory");
    m_bytes.append(reinterpret_cast<const char*>(piece.data()), piece.size() * sizeof(char16_t));
  }
  if (m_bytes.size() >= kChunkBytes) Flush();
}

void RecipeFileWriter::EndLine() {
  // The length 4 is given because the literal holds zero bytes; without it the view would end
  // after "\r".
  m_bytes.append(m_form == Form::Ansi ? std::string_view("\n") : std::string_view("\r\0\n\0", 4));
  m_lineLength = 0;
  if (m_bytes.size() >= kChunkBytes) Flush();
}

void RecipeFileWriter::WriteLine(std::initializer_list<std::u16string_view> pieces) {
  for (std::u16string_view piece : pieces) Append(piece);
  EndLine();
}

void RecipeFileWriter::Flush() {
  if (!m_error) {
    if (!m_opened) m_opened = m_out.Open(m_file, m_error);
    if (m_opened) m_out.Write(m_bytes, m_error);
  }
  // After a failure the rest is dropped: Commit reports it.
  m_bytes.clear();
}

bool RecipeFileWriter::Commit() {
  // Writes the last partial chunk, and opens the output if no earlier flush did.
  Flush();
  if (!m_error && m_out.Commit(m_error)) return true;
  LogLine(LogLevel::Error, FormatWide(u"Recipe: the file %s cannot be written: %s", m_file.string(), m_error.message()));
  return false;
}

}  // namespace zorvik
