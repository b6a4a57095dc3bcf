// UTF-16 text taken four units at a time, one unit in each 16-bit lane of a 64-bit word, so that
// scans of long texts test four units with a few integer operations.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zorvik::utf16_lanes {

constexpr std::size_t kUnits = 4;
constexpr std::uint64_t kLanes = 0x0001000100010001ULL;

inline std::uint64_t Load(const char16_t* units) {
  std::uint64_t word;
  std::memcpy(&word, units, sizeof word);
  return word;
}

// Bit 15 of each lane that holds `unit`, every other bit clear. Exact lane by lane: the sum of a
// lane's low 15 bits and 0x7FFF never carries into the next lane.
inline std::uint64_t LanesEqualTo(std::uint64_t word, char16_t unit) {
  const std::uint64_t diff = word ^ (unit * kLanes);
  return ~(((diff & (0x7FFF * kLanes)) + 0x7FFF * kLanes) | diff) & (0x8000 * kLanes);
}

// How many lanes a mask of LanesEqualTo marks: the multiply sums the four into the top lane.
inline std::size_t CountLanes(std::uint64_t mask) { return static_cast<std::size_t>(((mask >> 15) * kLanes) >> 48); }

// The first unit in memory among the lanes a mask marks (not zero).
inline std::size_t FirstLane(std::uint64_t mask) {
  static_assert(std::endian::native == std::endian::little, "the first unit is the low lane");
  return static_cast<std::size_t>(std::countr_zero(mask)) / 16;
}

}  // namespace zorvik::utf16_lanes
