/*
 * Opens driver text files and takes their lines one at a time, cut to the caller's buffer size.
 * Number lines go through the same cutting reader, and opening passes the existence test first, on
 * the same resolved path.
 */
#include "drivers/driver_text_lines.h"

#include "platform/win/file_search.h"
#include "util/diagnostic_log.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {
constexpr std::size_t kIntLineSize = 256;
}  // namespace

bool ReadCutLine(CKELStdioFile& file, std::u16string& line, std::size_t bufferSize) {
  line.clear();
  if (!file.IsOpen()) return false;
  if (!file.ReadString(line)) return false;
  // One place is kept for a terminator: a size of 256 leaves 255 characters. Size 0 gives room 0
  // instead of wrapping round to a huge count.
  const std::size_t room = bufferSize > 0 ? bufferSize - 1 : 0;
  if (line.size() > room) {
    LogLine(LogLevel::Warning, FormatWide(u"%s: a line of %u characters is cut to %u",
                                          Utf8ToUtf16(file.GetFilePath().string()),
                                          static_cast<unsigned>(line.size()), static_cast<unsigned>(room)));
    line.resize(room);
  }
  return true;
}

int ReadIntLine(CKELStdioFile& file) {
  std::u16string line;
  // A line reading "0" and a missing line both give 0, so the caller cannot tell them apart.
  return ReadCutLine(file, line, kIntLineSize) ? WideAtol(line) : 0;
}

bool IsDriverFile(std::u16string_view path) {
  return !path.empty() && CKELStdioFile::IsExistingFile(ResolvePathNoCase(path));
}

bool OpenDriverTextFile(CKELStdioFile& file, std::u16string_view path) {
  if (!IsDriverFile(path)) return false;
  return file.Open(ResolvePathNoCase(path), CKELStdioFile::modeRead | CKELStdioFile::shareDenyNone |
                                                CKELStdioFile::typeText);
}

}  // namespace zorvik
