// The wildcard patterns of OPC browse filters, which come from clients: "*" any run of
// characters, "?" one character, "#" one decimal digit, "[set]" and "[!set]" one character in
// or not in a set of characters and ranges "first-last"; any other character itself. An empty
// pattern matches everything; the whole text must be used. A set not closed by "]", or a range
// without its end, matches nothing. Without `caseSensitive` both sides are upper-cased first.
// Runs in time proportional to text length times pattern length, whatever the stars.
#pragma once

#include <string_view>

namespace zorvik {

bool MatchWildcard(std::u16string_view text, std::u16string_view pattern, bool caseSensitive);

}  // namespace zorvik
