/*
 * Stores UTF-16 text as transformed bytes, or hands the work to the base class when the flag is
 * clear. The writer splits the code units into low and high bytes, encodes them and writes them in
 * one call; both read forms get their characters back through ReadScrambledChar. Reading has to
 * begin on a pair boundary behind the untransformed mark, which Open sees to.
 */
#include "util/scrambled_text_file.h"

#include <algorithm>

namespace zorvik {

namespace {

bool TransformInto(std::span<const std::uint8_t> source, std::span<std::uint8_t> destination) {
  if (destination.size() < source.size()) return false;
  // For example, 0x41 is complemented to 0xBE and its halves swapped to 0xEB.
  std::transform(source.begin(), source.end(), destination.begin(), CByteScrambler::Transform);
  return true;
}

}  // namespace

bool CByteScrambler::Encode(std::span<const std::uint8_t> source,
                            std::span<std::uint8_t> destination) const {
  return TransformInto(source, destination);
}

bool CByteScrambler::Decode(std::span<const std::uint8_t> source,
                            std::span<std::uint8_t> destination) const {
  return TransformInto(source, destination);
}

bool CScrambledTextFile::Open(const std::filesystem::path& path, unsigned flags,
                              std::error_code* error) {
  if (!CKELStdioFile::Open(path, flags, error)) return false;
  if (scrambled_ && IsUnicode()) Seek(2, begin);
  return true;
}

void CScrambledTextFile::WriteString(std::u16string_view text) {
  if (!scrambled_) return CKELStdioFile::WriteString(text);
  // The buffer is a member so that its capacity is reused by later calls.
  write_bytes_.resize(text.size() * 2);
  for (std::size_t i = 0; i < text.size(); ++i) {
    write_bytes_[2 * i] = static_cast<std::uint8_t>(text[i] & 0xFF);
    write_bytes_[2 * i + 1] = static_cast<std::uint8_t>(text[i] >> 8);
  }
  scrambler_.Encode(write_bytes_, write_bytes_);
  Write(write_bytes_.data(), write_bytes_.size());
}

bool CScrambledTextFile::ReadScrambledChar(char16_t& ch) {
  std::uint8_t pair[2];
  // A single byte left at the end counts as the end of the file.
  if (Read(pair, 2) != 2) return false;
  scrambler_.Decode(pair, pair);
  ch = static_cast<char16_t>(pair[0] | pair[1] << 8);
  return true;
}

bool CScrambledTextFile::ReadString(std::u16string& line) {
  if (!scrambled_) return CKELStdioFile::ReadString(line);
  line.clear();
  char16_t ch;
  // Read ahead of the loop to tell the end of the file (false) from an empty line (true).
  if (!ReadScrambledChar(ch)) return false;
  do {
    if (ch == u'\n') break;
    if (ch != u'\r') line.push_back(ch);
  } while (ReadScrambledChar(ch));
  return true;
}

char16_t* CScrambledTextFile::ReadString(char16_t* buffer, std::size_t n) {
  if (!scrambled_) return CKELStdioFile::ReadString(buffer, n);
  if (buffer == nullptr || n == 0) return buffer;
  std::size_t stored = 0;
  char16_t ch;
  // One place stays free for the terminator, so n of 1 reads nothing.
  while (stored + 1 < n && ReadScrambledChar(ch)) {
    if (ch == u'\r') continue;
    buffer[stored++] = ch;
    if (ch == u'\n') break;
  }
  buffer[stored] = 0;
  return buffer;
}

}  // namespace zorvik
