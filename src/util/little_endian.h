// Little-endian fields written and read byte by byte, whatever the machine's own order and
// alignment: the form of every value that leaves the process (files, frames, mappings).
#pragma once

#include <cstddef>
#include <cstdint>

namespace zorvik {

// The low `width` bytes of the value at `at`, lowest first; returns the byte behind them.
inline std::uint8_t* PutLittleEndian(std::uint8_t* at, std::uint64_t value, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) *at++ = static_cast<std::uint8_t>(value >> (8 * i));
  return at;
}

// The value of the `width` bytes at `at`, lowest first.
inline std::uint64_t GetLittleEndian(const std::uint8_t* at, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) value |= std::uint64_t{at[i]} << (8 * i);
  return value;
}

}  // namespace zorvik
