// Browse filters arrive from OPC clients: any pattern against any text ends without harm, in
// time bounded by their lengths, and agrees with a plain backtracking matcher on short inputs.
#include <string>

#include "comserver/match_wildcard.h"
#include "testing/fuzz_support.h"
#include "util/wide_text.h"

namespace {

// The backtracking reading of the same rules, exponential in the stars: short inputs only.
bool Backtrack(std::u16string_view text, std::u16string_view pattern) {
  if (pattern.empty()) return text.empty();
  const char16_t head = pattern.front();
  if (head == u'*') {
    for (std::size_t skip = 0; skip <= text.size(); ++skip) {
      if (Backtrack(text.substr(skip), pattern.substr(1))) return true;
    }
    return false;
  }
  if (text.empty()) return false;
  const char16_t ch = text.front();
  if (head == u'?') return Backtrack(text.substr(1), pattern.substr(1));
  if (head == u'#') return ch >= u'0' && ch <= u'9' && Backtrack(text.substr(1), pattern.substr(1));
  if (head == u'[') return false;  // sets are left to the unit tests
  return head == ch && Backtrack(text.substr(1), pattern.substr(1));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zorvik::fuzz::SilenceLog();
  const std::string bytes(zorvik::fuzz::Bytes(data, size));
  const std::size_t cut = bytes.find('\0');
  const std::u16string text = zorvik::Utf8ToUtf16(bytes.substr(0, cut));
  const std::u16string pattern = zorvik::Utf8ToUtf16(cut == std::string::npos ? std::string() : bytes.substr(cut + 1));
  const bool matched = zorvik::MatchWildcard(text, pattern, true);
  zorvik::MatchWildcard(text, pattern, false);
  const bool plain = pattern.find(u'[') == std::u16string::npos && !pattern.empty();
  if (plain && text.size() <= 12 && pattern.size() <= 8 && matched != Backtrack(text, pattern)) __builtin_trap();
  return 0;
}
