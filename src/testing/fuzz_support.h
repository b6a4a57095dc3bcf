// Helpers for the fuzz targets: a log that stays silent, the run-time log's files and standard
// error included (bad input is the point, and a line per input would drown the run), and the
// input bytes read as the system's UTF-16 text.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "util/discarded_log.h"

namespace zorvik::fuzz {

// The stand-alone driver does this before the first input; a libFuzzer build needs the call.
inline void SilenceLog() { DiscardLogLines(); }

inline std::string_view Bytes(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Two bytes a character, little-endian, as the system's files and frames carry text.
inline std::u16string Utf16(const uint8_t* data, size_t size) {
  std::u16string text(size / 2, u'\0');
  for (size_t i = 0; i < text.size(); ++i) {
    text[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
  }
  return text;
}

// The input as the file `name` (made unique to this process) in the scratch folder, for
// readers of files; the same path for every input.
inline std::filesystem::path InputFile(std::string_view name, const uint8_t* data, size_t size) {
  const std::filesystem::path path = std::filesystem::current_path() / (std::to_string(getpid()) + std::string(name));
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  return path;
}

}  // namespace zorvik::fuzz
