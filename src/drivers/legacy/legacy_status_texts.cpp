/*
 * Keeps two tables of optional texts indexed by number and turns a status into display text. Load
 * clears both before reading, so nothing survives from an earlier pair of files. Format then only
 * looks texts up, using the sign of the status to choose the table.
 */
#include "drivers/legacy/legacy_status_texts.h"

#include "drivers/driver_text_lines.h"
#include "util/wide_text.h"

namespace zorvik {

void LegacyStatusTexts::Clear() {
  m_driverTexts.fill(std::nullopt);
  m_commonTexts.fill(std::nullopt);
}

void LegacyStatusTexts::Load(std::u16string_view driverFile, std::u16string_view commonFile) {
  Clear();
  if (ReadFile(driverFile, m_driverTexts) == FileEnd::kStopAll) return;
  ReadFile(commonFile, m_commonTexts);
}

LegacyStatusTexts::FileEnd LegacyStatusTexts::ReadFile(std::u16string_view path,
                                                       std::array<std::optional<std::u16string>, kTexts>& table) {
  CKELStdioFile file;
  // A file that does not open counts as read, so Load still goes on to the common file.
  if (!OpenDriverTextFile(file, path)) return FileEnd::kRead;
  FileEnd end = FileEnd::kRead;
  std::u16string line;
  while (ReadCutLine(file, line, kLineBufferSize)) {
    // Cutting comes before the empty check, so a line that starts with a feed also ends the file.
    if (const std::size_t feed = line.find(u'\n'); feed != std::u16string::npos) line.resize(feed);
    if (line.empty()) break;
    const std::size_t separator = line.find(u';');
    if (separator == std::u16string::npos) continue;
    const std::int32_t number = WideAtol(std::u16string_view(line).substr(0, separator));
    if (number > kTexts - 1) {
      end = FileEnd::kStopAll;
      break;
    }
    if (number < 0) continue;
    // Only the first ";" separates: "5;a;b" stores "a;b".
    table[static_cast<std::size_t>(number)] = line.substr(separator + 1);
  }
  file.Close();
  return end;
}

// The range checks precede indexing and negation, so INT32_MIN is never negated.
std::u16string LegacyStatusTexts::Format(std::int32_t status) const {
  std::u16string text;
  if (status >= 0 && status < kTexts && m_driverTexts[static_cast<std::size_t>(status)].has_value())
    text = *m_driverTexts[static_cast<std::size_t>(status)];
  else if (status < 0 && status >= -(kTexts - 1))
    text = m_commonTexts[static_cast<std::size_t>(-status)].value_or(std::u16string());
  else
    text = FormatWide(u"Status: %d", status);
  if (text.size() > kStatusChars) text.resize(kStatusChars);
  return text;
}

}  // namespace zorvik
