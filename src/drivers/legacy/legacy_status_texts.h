// The legacy driver task's status texts: the driver's own file "<driver name>.msg" in the
// driver folder for statuses 0 to 255, and the serial-communication library's "corcomm.msg"
// in the program's folder for statuses -255 to -1 (by their absolute value).
//
// File form: one "number;text" per line (Unicode or ANSI text, at most 256 characters of a
// line count, cut at its first line feed). An empty line ends a file; a line without ";" is
// skipped; a later line wins over an earlier one with the same number; a negative number
// has no place in either table and is skipped; a number above 255 ends the loading of both
// files at once.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zorvik {

class LegacyStatusTexts {
 public:
  static constexpr int kTexts = 256;
  static constexpr std::size_t kLineBufferSize = 257;
  static constexpr std::size_t kStatusChars = 79;

  // Clears both tables, then reads the driver's file and, unless it ended the loading, the
  // common file.
  void Load(std::u16string_view driverFile, std::u16string_view commonFile);
  void Clear();
  // The text of a status: the driver's text for 0 to 255, the common text for -255 to -1
  // (empty when there is none), else "Status: <status>"; at most 79 characters.
  std::u16string Format(std::int32_t status) const;

 private:
  enum class FileEnd { kRead, kStopAll };
  // Reads one file into `table`; kStopAll after a number above 255.
  static FileEnd ReadFile(std::u16string_view path, std::array<std::optional<std::u16string>, kTexts>& table);

  std::array<std::optional<std::u16string>, kTexts> m_driverTexts;
  std::array<std::optional<std::u16string>, kTexts> m_commonTexts;
};

}  // namespace zorvik
