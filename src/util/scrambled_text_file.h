// A keyless, reversible byte transform and the UTF-16 text file written through it, so that
// files such as the alarm history cannot be read with an ordinary editor.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "util/text_file.h"

namespace zorvik {

class CByteScrambler {
 public:
  // Each byte complemented with its two 4-bit halves swapped. Both operations compute the
  // same function, which is its own inverse.
  static constexpr std::uint8_t Transform(std::uint8_t byte) {
    const auto complemented = static_cast<std::uint8_t>(~byte);
    return static_cast<std::uint8_t>(complemented << 4 | complemented >> 4);
  }

  virtual ~CByteScrambler() = default;

  // Transform every source byte into the destination (the two may be the same memory).
  // False, with nothing written, when the destination is shorter than the source.
  bool Encode(std::span<const std::uint8_t> source, std::span<std::uint8_t> destination) const;
  bool Decode(std::span<const std::uint8_t> source, std::span<std::uint8_t> destination) const;
};

// Scrambled layout: FF FE (not transformed), then the UTF-16LE code units of the texts with
// every byte transformed; line ends are whatever the writer put into its texts. With the
// scrambled flag clear the object is exactly a CKELStdioFile.
class CScrambledTextFile : public CKELStdioFile {
 public:
  explicit CScrambledTextFile(bool scrambled) : scrambled_(scrambled) {}

  bool IsScrambled() const { return scrambled_; }

  bool Open(const std::filesystem::path& path, unsigned flags,
            std::error_code* error = nullptr) override;
  // Scrambled: the text's UTF-16LE bytes, transformed, with no line-end conversion.
  void WriteString(std::u16string_view text) override;
  // Scrambled: CR dropped, the line ends at an LF, which is not stored; false at the end of
  // the file, true also for a last line without LF.
  bool ReadString(std::u16string& line) override;
  // Scrambled: CR dropped, the LF is stored and ends the read; also stops after n - 1
  // characters or at the end of the file. Never null: the end of the file gives an empty
  // text, so callers that loop on this form must test the end themselves.
  char16_t* ReadString(char16_t* buffer, std::size_t n) override;

 private:
  // The next character of a scrambled file; false when fewer than two bytes are left.
  bool ReadScrambledChar(char16_t& ch);

  bool scrambled_;
  std::vector<std::uint8_t> write_bytes_;
  CByteScrambler scrambler_;
};

}  // namespace zorvik
