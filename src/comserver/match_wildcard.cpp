#include "comserver/match_wildcard.h"

#include <optional>
#include <vector>

#include "util/wide_text.h"

namespace zorvik {
namespace {

struct Element {
  enum class Kind { Star, Any, Digit, Set, Literal } kind = Kind::Literal;
  std::u16string_view set;  // the inside of a set, without its "!"
  bool negated = false;
  bool broken = false;  // an unclosed set or a range without its end: matches nothing
  char16_t literal = 0;
};

char16_t Fold(char16_t ch, bool caseSensitive) { return caseSensitive ? ch : ToUpperWide(ch); }

std::vector<Element> Compile(std::u16string_view pattern) {
  std::vector<Element> elements;
  for (std::size_t at = 0; at < pattern.size();) {
    const char16_t ch = pattern[at];
    Element element;
    if (ch == u'*') {
      element.kind = Element::Kind::Star;
      ++at;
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
      const std::size_t close = pattern.find(u']', first);
      if (close == std::u16string_view::npos) {
        element.broken = true;
        at = pattern.size();
      } else {
        element.set = pattern.substr(first, close - first);
        // A range needs its end: "a-" at the end of the set has none.
        element.broken = !element.set.empty() && element.set.size() >= 2 && element.set.back() == u'-' &&
                         element.set[element.set.size() - 2] != u'-';
        at = close + 1;
      }
    } else {
      element.literal = ch;
      ++at;
    }
    elements.push_back(element);
  }
  return elements;
}

bool InSet(const Element& element, char16_t ch, bool caseSensitive) {
  bool found = false;
  const std::u16string_view set = element.set;
  for (std::size_t i = 0; i < set.size() && !found; ++i) {
    if (i + 2 < set.size() && set[i + 1] == u'-') {
      found = Fold(set[i], caseSensitive) <= ch && ch <= Fold(set[i + 2], caseSensitive);
      i += 2;
    } else {
      found = Fold(set[i], caseSensitive) == ch;
    }
  }
  return found != element.negated;
}

bool MatchesOne(const Element& element, char16_t ch, bool caseSensitive) {
  switch (element.kind) {
    case Element::Kind::Any: return true;
    case Element::Kind::Digit: return ch >= u'0' && ch <= u'9';
    case Element::Kind::Set: return !element.broken && InSet(element, ch, caseSensitive);
    case Element::Kind::Literal: return Fold(element.literal, caseSensitive) == ch;
    case Element::Kind::Star: return false;
  }
  return false;
}

}  // namespace

bool MatchWildcard(std::u16string_view text, std::u16string_view pattern, bool caseSensitive) {
  if (pattern.empty()) return true;
  const std::vector<Element> elements = Compile(pattern);
  // reach[i]: the pattern elements so far can use up exactly the first i characters.
  std::vector<char> reach(text.size() + 1, 0);
  std::vector<char> next(text.size() + 1, 0);
  reach[0] = 1;
  for (const Element& element : elements) {
    std::fill(next.begin(), next.end(), 0);
    if (element.kind == Element::Kind::Star) {
      bool seen = false;
      for (std::size_t i = 0; i <= text.size(); ++i) {
        seen = seen || reach[i] != 0;
        next[i] = seen ? 1 : 0;
      }
    } else {
      for (std::size_t i = 0; i < text.size(); ++i) {
        if (reach[i] != 0 && MatchesOne(element, Fold(text[i], caseSensitive), caseSensitive)) next[i + 1] = 1;
      }
    }
    reach.swap(next);
  }
  return reach[text.size()] != 0;
}

}  // namespace zorvik
