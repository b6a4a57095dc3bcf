// The "*" and "?" pattern test shared by file searches and record filters.
#pragma once

#include <string_view>

namespace zorvik {

using CharFold = char16_t (*)(char16_t);

// "*" matches any run of characters (also none), "?" exactly one, anything else the
// character that folds to the same (fold: the identity, or a case mapping); the whole text
// must match. Greedy with one way back to the last "*", so the work stays within pattern
// length times text length.
bool MatchWildcardFolded(std::u16string_view pattern, std::u16string_view text, CharFold fold);

}  // namespace zorvik
