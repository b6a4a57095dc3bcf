// The wildcard patterns of OPC browse filters, which come from clients: "*" any run of
// characters, "?" one character, "#" one decimal digit, "[set]" and "[!set]" one character in
// or not in a set of characters and ranges "first-last"; any other character itself. An empty
// pattern matches everything; the whole text must be used. A set not closed by "]", or a range
// without its end, matches nothing. Without `caseSensitive` both sides are upper-cased first.
//
// A pattern is compiled once (runs of "*" are one "*") and then matched against any number of
// texts. A pattern longer than kMaxWildcardPattern characters matches nothing. A match takes
// time proportional to the text's length times the smaller of the pattern's length and twice
// the text's length, whatever the stars; a text shorter than the characters the pattern needs
// is refused at once.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zorvik {

inline constexpr std::size_t kMaxWildcardPattern = 32768;

class WildcardPattern {
 public:
  WildcardPattern(std::u16string_view pattern, bool caseSensitive);

  bool Matches(std::u16string_view text) const;
  // Longer than kMaxWildcardPattern: it matches nothing.
  bool TooLong() const { return m_tooLong; }

 private:
  struct Element {
    enum class Kind { Star, Any, Digit, Set, Literal } kind = Kind::Literal;
    std::u16string set;  // the inside of a set, without its "!", folded
    bool negated = false;
    bool broken = false;  // an unclosed set or a range without its end: matches nothing
    char16_t literal = 0;  // folded
  };
  bool MatchesOne(const Element& element, char16_t ch) const;

  bool m_caseSensitive;
  bool m_tooLong = false;
  bool m_matchesAll = false;
  std::vector<Element> m_elements;
  // The characters a text needs at least: one per element but "*".
  std::size_t m_needed = 0;
};

bool MatchWildcard(std::u16string_view text, std::u16string_view pattern, bool caseSensitive);

}  // namespace zorvik
