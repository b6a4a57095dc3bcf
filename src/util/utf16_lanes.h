// UTF-16 text taken four units at a time, one unit in each 16-bit lane of a 64-bit word, so that
// scans of long texts test four units with a few integer operations; or eight at a time, in a
// vector, where a scan looks for a few units only.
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

// Eight units at a time, in a 16-byte vector of the compiler's (one SSE2 register on x86-64):
// a scan for a few units, or a compare with a known text, tests eight units with an
// instruction each.
using Block = std::uint16_t __attribute__((vector_size(16)));
constexpr std::size_t kBlockUnits = 8;

inline Block LoadBlock(const char16_t* units) {
  Block block;
  std::memcpy(&block, units, sizeof block);
  return block;
}

// All the bits of each lane that holds `unit`, the other lanes clear; marks of several units
// combine with `|`.
inline Block BlockEqualTo(Block block, char16_t unit) {
  const Block units = Block{} + static_cast<std::uint16_t>(unit);
  return static_cast<Block>(block == units);
}

// The first marked unit in memory, kBlockUnits when none is marked.
inline std::size_t FirstMarked(Block marks) {
  std::uint64_t halves[2];
  std::memcpy(halves, &marks, sizeof halves);
  if (halves[0] != 0) return FirstLane(halves[0]);
  return halves[1] != 0 ? kUnits + FirstLane(halves[1]) : kBlockUnits;
}

// Whether `size` (at least kBlockUnits) units at `a` and `b` are the same: whole blocks, the last
// one overlapping the one before it.
inline bool SameUnits(const char16_t* a, const char16_t* b, std::size_t size) {
  Block differ = LoadBlock(a + size - kBlockUnits) ^ LoadBlock(b + size - kBlockUnits);
  for (std::size_t at = 0; at + kBlockUnits < size; at += kBlockUnits) differ |= LoadBlock(a + at) ^ LoadBlock(b + at);
  std::uint64_t halves[2];
  std::memcpy(halves, &differ, sizeof halves);
  return (halves[0] | halves[1]) == 0;
}

}  // namespace zorvik::utf16_lanes
