// Hash and equality for maps keyed by names without regard to case. Both take string views, so
// a look-up makes no lower-case copy of the name it looks for.
#pragma once

#include <cstddef>
#include <string_view>

#include "util/wide_text.h"

namespace zorvik {

struct NoCaseHash {
  using is_transparent = void;
  std::size_t operator()(std::u16string_view text) const {
    std::size_t hash = 14695981039346656037ULL;
    for (char16_t ch : text) hash = (hash ^ ToLowerWide(ch)) * 1099511628211ULL;
    return hash;
  }
};

struct NoCaseEqual {
  using is_transparent = void;
  bool operator()(std::u16string_view a, std::u16string_view b) const { return EqualsNoCase(a, b); }
};

}  // namespace zorvik
