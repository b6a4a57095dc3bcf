// Hash and equality for maps keyed by names without regard to case. Both take string views, so
// a look-up makes no lower-case copy of the name it looks for.
#pragma once

#include <cstddef>
#include <string_view>

#include "util/wide_text.h"

namespace zorvik {

// ToLowerWide with ASCII folded inline: names are mostly ASCII and maps hash them often.
inline char16_t FoldNoCase(char16_t ch) {
  if (ch < 0x80) return ch >= u'A' && ch <= u'Z' ? static_cast<char16_t>(ch + 32) : ch;
  return ToLowerWide(ch);
}

struct NoCaseHash {
  using is_transparent = void;
  std::size_t operator()(std::u16string_view text) const {
    std::size_t hash = 14695981039346656037ULL;
    for (char16_t ch : text) hash = (hash ^ FoldNoCase(ch)) * 1099511628211ULL;
    return hash;
  }
};

// As EqualsNoCase.
struct NoCaseEqual {
  using is_transparent = void;
  bool operator()(std::u16string_view a, std::u16string_view b) const {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (a[i] != b[i] && FoldNoCase(a[i]) != FoldNoCase(b[i])) return false;
    return true;
  }
};

}  // namespace zorvik
