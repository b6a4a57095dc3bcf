/*
 * Walks pattern and text with two indexes; on a mismatch the last star absorbs one more character.
 */
#include "util/wildcard_match.h"

namespace zorvik {

bool MatchWildcardFolded(std::u16string_view pattern, std::u16string_view text, CharFold fold) {
  std::size_t p = 0, t = 0, star = std::u16string_view::npos, resume = 0;
  while (t < text.size()) {
    // Tested before equality, or a "*" in the text would use it up as a literal.
    if (p < pattern.size() && pattern[p] == u'*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && (pattern[p] == u'?' || fold(pattern[p]) == fold(text[t]))) {
      ++p;
      ++t;
    } else if (star != std::u16string_view::npos) {
      p = star + 1;
      // For "*ab" on "aab", b fails at index 1, so t restarts there and matches.
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == u'*') ++p;
  return p == pattern.size();
}

}  // namespace zorvik
