/*
 * Cuts a text at separators outside double quotes and then strips the quoting from each piece. The
 * first step only finds borders and returns views into the text; the second copies each piece into
 * a string of its own.
 */
#include "util/split_quoted_text.h"

namespace zorvik {

namespace {

constexpr char16_t kQuote = u'"';

std::u16string UnquoteField(std::u16string_view piece, bool keepDoubledQuotes) {
  std::u16string_view trimmed = piece;
  while (!trimmed.empty() && trimmed.back() == u' ') trimmed.remove_suffix(1);
  // Trailing spaces vanish only together with the quotes; an unquoted piece keeps them. The size
  // check stops a lone quote from serving as both ends.
  if (trimmed.size() >= 2 && trimmed.front() == kQuote && trimmed.back() == kQuote)
    piece = trimmed.substr(1, trimmed.size() - 2);
  if (keepDoubledQuotes) return std::u16string(piece);
  std::u16string field;
  field.reserve(piece.size());
  for (std::size_t i = 0; i < piece.size(); ++i) {
    field.push_back(piece[i]);
    // Skips the partner of a quote just copied, so each pair yields one: three quotes in a row
    // give two.
    if (piece[i] == kQuote && i + 1 < piece.size() && piece[i + 1] == kQuote) ++i;
  }
  return field;
}

}  // namespace

std::vector<std::u16string_view> SplitAtUnquotedSeparators(std::u16string_view text,
                                                           char16_t separator) {
  constexpr auto npos = std::u16string_view::npos;
  std::vector<std::u16string_view> pieces;
  std::size_t start = 0;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t q1 = text.find(kQuote, pos);
    const std::size_t q2 = q1 == npos ? npos : text.find(kQuote, q1 + 1);
    const std::size_t s = text.find(separator, pos);
    // A separator behind q2 also gets here, but loses nothing: the next search finds it again. In
    // a,"b,c",d the second piece starts at 2 with quotes at 2 and 6; the comma at 4 is passed over
    // and the one at 7 ends the piece. start stays put meanwhile.
    if (s != npos && q2 != npos && s > q1) {
      // The separator lies inside a closed quote: look again behind the closing quote.
      pos = q2 + 1;
      continue;
    }
    pieces.push_back(text.substr(start, s == npos ? npos : s - start));
    if (s == npos) return pieces;
    start = pos = s + 1;
  }
}

bool SplitQuotedText(std::u16string_view text, std::vector<std::u16string>& fields,
                     char16_t separator, bool keepDoubledQuotes) {
  // `text` must not point into a string held by `fields`, which is emptied before the text is
  // split.
  fields.clear();
  for (std::u16string_view piece : SplitAtUnquotedSeparators(text, separator))
    fields.push_back(UnquoteField(piece, keepDoubledQuotes));
  return !fields.empty();
}

}  // namespace zorvik
