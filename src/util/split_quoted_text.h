// Quote-aware splitting of a text at a one-character separator: a separator that stands
// between a double quote and the next one does not split.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zorvik {

// The pieces of `text` between the separators that lie outside double quotes, in order and
// unchanged (quotes pair from left to right; a last quote without partner protects nothing).
// An empty text gives one empty piece; a text ending with the separator gives an empty last
// piece. The views point into `text`.
std::vector<std::u16string_view> SplitAtUnquotedSeparators(std::u16string_view text,
                                                           char16_t separator);

// Empties `fields` and appends the pieces of SplitAtUnquotedSeparators, each rewritten: a
// piece that, without its trailing spaces, has at least two characters and begins and ends
// with a double quote becomes the text between those quotes; then, unless
// `keepDoubledQuotes`, every pair of double quotes becomes one. Returns true when `fields`
// holds at least one field (always).
bool SplitQuotedText(std::u16string_view text, std::vector<std::u16string>& fields,
                     char16_t separator, bool keepDoubledQuotes);

}  // namespace zorvik
