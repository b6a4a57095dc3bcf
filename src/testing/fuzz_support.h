// Helpers for the fuzz targets: a log that stays silent (bad input is the point, and a line
// per input would drown the run), and the input bytes read as the system's UTF-16 text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/diagnostic_log.h"

namespace zorvik::fuzz {

inline void SilenceLog() {
  static const bool silenced = [] {
    SetLogSink([](LogLevel, std::u16string_view) {});
    return true;
  }();
  (void)silenced;
}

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

}  // namespace zorvik::fuzz
