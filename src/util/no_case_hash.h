// Hash and equality for maps keyed by names without regard to case. Both take string views, so
// a look-up makes no lower-case copy of the name it looks for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "util/utf16_lanes.h"
#include "util/wide_text.h"

namespace zorvik {

// ToLowerWide with ASCII folded inline: names are mostly ASCII and maps hash them often.
inline char16_t FoldNoCase(char16_t ch) {
  if (ch < 0x80) return ch >= u'A' && ch <= u'Z' ? static_cast<char16_t>(ch + 32) : ch;
  return ToLowerWide(ch);
}

// Names are taken four units at a time: a word of ASCII units is folded with a few integer
// operations instead of four calls.
namespace no_case_words {

using utf16_lanes::kLanes;
using utf16_lanes::kUnits;
using utf16_lanes::Load;

inline bool AllAscii(std::uint64_t word) { return (word & (0xFF80 * kLanes)) == 0; }

// Every lane below 0x80: the lanes 'A'..'Z' gain 0x20. Adding 0x3F (0x25) to a lane sets its
// bit 0x80 exactly when it is at least 'A' (past 'Z'), and no lane carries into the next.
inline std::uint64_t FoldAscii(std::uint64_t word) {
  const std::uint64_t fromA = word + (0x80 - u'A') * kLanes;
  const std::uint64_t pastZ = word + (0x80 - u'Z' - 1) * kLanes;
  return word | ((fromA & ~pastZ & (0x80 * kLanes)) >> 2);
}

// `count` (at most four) units folded one by one into the lanes of a word, the rest zero.
inline std::uint64_t FoldEach(const char16_t* units, std::size_t count) {
  char16_t folded[kUnits] = {};
  for (std::size_t i = 0; i < count; ++i) folded[i] = FoldNoCase(units[i]);
  return Load(folded);
}

inline std::uint64_t Fold(std::uint64_t word, const char16_t* units) {
  return AllAscii(word) ? FoldAscii(word) : FoldEach(units, kUnits);
}

}  // namespace no_case_words

struct NoCaseHash {
  using is_transparent = void;
  std::size_t operator()(std::u16string_view text) const {
    using namespace no_case_words;
    // A multiply moves low bits up only: the shift brings the high ones back down.
    const auto mix = [](std::uint64_t hash, std::uint64_t word) {
      hash = (hash ^ word) * 0x9E3779B97F4A7C15ULL;
      return hash ^ (hash >> 29);
    };
    std::uint64_t hash = text.size();
    std::size_t at = 0;
    for (; at + kUnits <= text.size(); at += kUnits) hash = mix(hash, Fold(Load(text.data() + at), text.data() + at));
    if (at < text.size()) hash = mix(hash, FoldEach(text.data() + at, text.size() - at));
    return static_cast<std::size_t>(hash);
  }
};

// As EqualsNoCase.
struct NoCaseEqual {
  using is_transparent = void;
  bool operator()(std::u16string_view a, std::u16string_view b) const {
    using namespace no_case_words;
    if (a.size() != b.size()) return false;
    std::size_t at = 0;
    for (; at + kUnits <= a.size(); at += kUnits) {
      const std::uint64_t left = Load(a.data() + at);
      const std::uint64_t right = Load(b.data() + at);
      if (left != right && Fold(left, a.data() + at) != Fold(right, b.data() + at)) return false;
    }
    for (; at < a.size(); ++at)
      if (a[at] != b[at] && FoldNoCase(a[at]) != FoldNoCase(b[at])) return false;
    return true;
  }
};

}  // namespace zorvik
