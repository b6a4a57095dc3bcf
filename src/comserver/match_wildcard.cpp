/*
 * Matches whole texts against patterns of *, ?, # and [sets]. The constructor breaks the pattern
 * into elements once; matching then carries the set of text positions reachable so far from
 * element to element. Nothing is retried, so the work is bounded by elements times text length
 * however many stars there are. Pattern and text are folded alike when case does not count.
 */
#include "comserver/match_wildcard.h"

#include <algorithm>

#include "util/wide_text.h"

namespace zorvik {
namespace {

char16_t Fold(char16_t ch, bool caseSensitive) { return caseSensitive ? ch : ToUpperWide(ch); }

}  // namespace

WildcardPattern::WildcardPattern(std::u16string_view pattern, bool caseSensitive) : m_caseSensitive(caseSensitive) {
  // A pattern over the limit gets no elements and matches no text, not even an empty one.
  if (pattern.size() > kMaxWildcardPattern) {
    m_tooLong = true;
    return;
  }
  // Needed as a case of its own: an empty element list would match only the empty text.
  m_matchesAll = pattern.empty();
  for (std::size_t at = 0; at < pattern.size();) {
    const char16_t ch = pattern[at];
    Element element;
    if (ch == u'*') {
      element.kind = Element::Kind::Star;
      // A run of stars becomes one element, as "a**b" means the same as "a*b".
      at = pattern.find_first_not_of(u'*', at);
      if (at == std::u16string_view::npos) at = pattern.size();
    } else if (ch == u'?') {
      element.kind = Element::Kind::Any;
      ++at;
    } else if (ch == u'#') {
      element.kind = Element::Kind::Digit;
      ++at;
    } else if (ch == u'[') {
      element.kind = Element::Kind::Set;
      std::size_t first = at + 1;
      if (first < pattern.size() && pattern[first] == u'!') {
        element.negated = true;
        ++first;
      }
      // The first ] closes the set, so it cannot be a member. "[]" is an empty set that no
      // character fits, and "[!]" fits any one character.
      const std::size_t close = pattern.find(u']', first);
      // An unclosed set takes the rest of the pattern with it and fits no character, so the whole
      // pattern can never match.
      if (close == std::u16string_view::npos) {
        element.broken = true;
        at = pattern.size();
      } else {
        const std::u16string_view set = pattern.substr(first, close - first);
        // A range needs its end: "a-" at the end of the set has none.
        element.broken = set.size() >= 2 && set.back() == u'-' && set[set.size() - 2] != u'-';
        element.set.reserve(set.size());
        for (const char16_t member : set) element.set.push_back(Fold(member, caseSensitive));
        at = close + 1;
      }
    } else {
      element.literal = Fold(ch, caseSensitive);
      ++at;
    }
    // Every element but a star uses exactly one character, which makes this the shortest text that
    // can match: 2 for "a?*".
    if (element.kind != Element::Kind::Star) ++m_needed;
    m_elements.push_back(std::move(element));
  }
}

bool WildcardPattern::MatchesOne(const Element& element, char16_t ch) const {
  switch (element.kind) {
    case Element::Kind::Any: return true;
    case Element::Kind::Digit: return ch >= u'0' && ch <= u'9';
    case Element::Kind::Literal: return element.literal == ch;
    case Element::Kind::Star: return false;
    case Element::Kind::Set: break;
  }
  // Tested before the negation, otherwise "[!a-]" would accept every character.
  if (element.broken) return false;
  bool found = false;
  const std::u16string& set = element.set;
  for (std::size_t i = 0; i < set.size() && !found; ++i) {
    // In "a-z0" the range is read at index 0, the skip lands on z and the loop moves on to 0. A
    // hyphen with no character after it, or at the start, falls to the other branch as a plain
    // member.
    if (i + 2 < set.size() && set[i + 1] == u'-') {
      found = set[i] <= ch && ch <= set[i + 2];
      i += 2;
    } else {
      found = set[i] == ch;
    }
  }
  return found != element.negated;
}

bool WildcardPattern::Matches(std::u16string_view text) const {
  if (m_tooLong) return false;
  if (m_matchesAll) return true;
  if (text.size() < m_needed) return false;
  std::u16string folded(text);
  for (char16_t& ch : folded) ch = Fold(ch, m_caseSensitive);
  // reach[i]: the pattern elements so far can use up exactly the first i characters.
  std::vector<char> reach(folded.size() + 1, 0);
  // Kept apart from `reach`, since writing in place would let one element use up several
  // characters in a single pass.
  std::vector<char> next(folded.size() + 1, 0);
  reach[0] = 1;
  for (const Element& element : m_elements) {
    std::fill(next.begin(), next.end(), 0);
    bool any = false;
    if (element.kind == Element::Kind::Star) {
      // A star may use up nothing or more, so every position from the first reachable one on is
      // reachable. For "a*c" on "abc" the positions go from 0 to 1, then 1 to 3, and c at index 2
      // leaves 3, the end: a match.
      for (std::size_t i = 0; i <= folded.size(); ++i) {
        any = any || reach[i] != 0;
        next[i] = any ? 1 : 0;
      }
    } else {
      for (std::size_t i = 0; i < folded.size(); ++i) {
        if (reach[i] != 0 && MatchesOne(element, folded[i])) {
          next[i + 1] = 1;
          any = true;
        }
      }
    }
    // Nothing left to go on from: every further element would find nothing either.
    if (!any) return false;
    reach.swap(next);
  }
  // The whole text must be used up: "a" reaches position 1 of "ab" but not 2, so it does not
  // match.
  return reach[folded.size()] != 0;
}

// Breaks the pattern up on every call; a caller with many texts for one pattern can keep a
// WildcardPattern instead.
bool MatchWildcard(std::u16string_view text, std::u16string_view pattern, bool caseSensitive) {
  return WildcardPattern(pattern, caseSensitive).Matches(text);
}

}  // namespace zorvik
