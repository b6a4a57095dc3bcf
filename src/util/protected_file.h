// CProtectedFile: a text file whose lines may be enciphered with Data Protection, behind a
// header that carries the file's password in enciphered form. Ordinary text files read
// through it unchanged, so every reader of worksheets and settings opens either kind alike.
//
// Layout (UTF-16LE): FF FE; the 1040-byte header (format tag, field A, field B); then one
// line per text line: the upper-case hexadecimal text of the enciphered line (the text, an
// LF and a zero code unit) and CR LF. New files are written in format 2; formats 1 and 2
// are read.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/data_protection_cipher.h"
#include "util/text_file.h"

namespace zorvik {

class CProtectedFile : public CKELStdioFile {
 public:
  CProtectedFile();
  // Writes out a pending line, as Close does.
  ~CProtectedFile() override;

  // A file of fewer than 3 bytes opened for writing becomes a new format-2 protected file
  // for the password; otherwise a header that checks against the password makes the file
  // enciphered, and a file without one is plain text. Without a password the empty one is
  // used.
  bool Open(const std::filesystem::path& path, unsigned flags,
            std::optional<std::u16string_view> password, std::error_code* error = nullptr);
  bool Open(const std::filesystem::path& path, unsigned flags,
            std::error_code* error = nullptr) override;
  // Opens for reading, others kept from writing, with the password that the file's own header
  // carries (GetProtectedFilePassword's), in one open retried as that one is.
  bool OpenToRead(const std::filesystem::path& path, std::error_code* error = nullptr);
  void Close() override;

  bool IsEnciphered() const { return enciphered_; }

  // Enciphered: the deciphered line, which keeps its final LF in this form. A line that
  // cannot be deciphered is logged with its line number and comes back empty (true): it
  // is neither the previous line nor the end of the file; see GetUndecipherableLine.
  bool ReadString(std::u16string& line) override;
  // At most n - 1 characters of the (deciphered) line without its LF, terminated; a longer
  // line is cut, and the cut is logged. An undecipherable line gives the empty text, logged.
  // Null at the end of the file.
  char16_t* ReadString(char16_t* buffer, std::size_t n) override;
  // False when the file is not enciphered or the line does not decipher (line unchanged);
  // true for an empty line or a deciphered one.
  bool DecryptLine(std::u16string& line);
  // 1-based number, counted from the first line after the header, of the last line since
  // Open that could not be deciphered; 0 when there was none.
  std::size_t GetUndecipherableLine() const { return undecipherable_line_; }

  // Enciphered: the text is added to the pending line; the text "\n" enciphers and writes
  // the pending line. Writers therefore write a line as its text and then "\n".
  void WriteString(std::u16string_view text) override;
  // A text with line feeds is written as one line per piece between the line feeds that
  // stand outside double quotes, the pieces unchanged.
  virtual void WriteText(std::u16string_view text);
  // asText: the buffer's text (n bytes at most, up to its terminator) through WriteString;
  // otherwise the n bytes as they are.
  virtual void WriteBuffer(const void* buffer, std::size_t n, bool asText);

 private:
  void ResetForOpen();
  // False (logged) for a password the cipher cannot take.
  bool SetPassword(const std::filesystem::path& path, std::u16string_view password, std::error_code* error);
  // The rest of an open once the file is open: a new header for a fresh file opened for
  // writing, else the header that makes the file enciphered, if it has one that checks.
  bool TakeHeader(const std::filesystem::path& path, unsigned flags, std::error_code* error);
  // Deciphers a raw line read from the body in place; logs and empties an undecipherable one.
  void DecipherBodyLine(std::u16string& line);

  CDataProtectionCipher cipher_;
  bool enciphered_ = false;
  std::u16string pending_line_;
  std::u16string read_line_;
  std::size_t line_number_ = 0;
  std::size_t undecipherable_line_ = 0;
};

// The password a protected file carries, in the form its reader passes to Open: plain
// ASCII as it stands, otherwise its derived form. Empty for a file that cannot be opened
// (retried 15 times, 200 ms apart, while it exists) or has no known header.
std::u16string GetProtectedFilePassword(const std::filesystem::path& path);

// The derived form of the configured configuration-script password.
std::u16string GetConfigScriptPassword();

}  // namespace zorvik
