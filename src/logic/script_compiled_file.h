// The layout of a compiled script file (".qlc"), little-endian:
//   for task scripts only, the compiled execution expression: S bytes, its first 16-bit word S;
//   the character size (16-bit): 2 for UTF-16, 1 for ANSI text;
//   the data length L (32-bit);
//   the mode (32-bit): 2 scrambled (CByteScrambler), 0 plain, 1 refused;
//   L bytes: the text with its terminator, zero-padded.
// The writer always writes size 2 and mode 2 with L = T - T mod 16 + 16 for a text of T bytes
// with its terminator (so L is a multiple of 16 above T).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace zorvik {

// A text longer than this is refused as a corrupt length.
inline constexpr std::uint32_t kMaxCompiledTextBytes = 64u << 20;

struct CompiledScriptData {
  std::vector<std::uint8_t> executionCode;  // empty for the global and start-up scripts
  std::u16string text;
};

std::string CompiledScriptFileBytes(const std::vector<std::uint8_t>& executionCode, std::u16string_view text);

// False for a file that is cut short, an S below 2, a mode of 1, an L beyond the rest of the
// file or kMaxCompiledTextBytes, or a text without its terminator; nothing past L is read.
bool ReadCompiledScriptFile(std::span<const std::uint8_t> bytes, bool withExecutionCode, CompiledScriptData& data);

}  // namespace zorvik
