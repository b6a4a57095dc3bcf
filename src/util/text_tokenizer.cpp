/*
 * Splits a private copy of the text on demand: Next moves m_position forward over the copy and
 * returns a view into it, while NextInt and NextText turn a missing token into 0 or empty text.
 */
#include "util/text_tokenizer.h"

#include <algorithm>

#include "util/wide_text.h"

namespace zorvik {

void CTextTokenizer::Start(std::u16string_view text) {
  m_text.assign(text);
  m_position = 0;
}

void CTextTokenizer::StartOrContinue(std::u16string_view text) {
  if (!text.empty()) Start(text);
}

std::optional<std::u16string_view> CTextTokenizer::Next(std::u16string_view delimiters) {
  const std::u16string_view text(m_text);
  const std::size_t begin = text.find_first_not_of(delimiters, m_position);
  if (begin == std::u16string_view::npos) {
    m_position = text.size();
    return std::nullopt;
  }
  const std::size_t end = std::min(text.find_first_of(delimiters, begin), text.size());
  // Only one delimiter is passed. After the first token of "a||" AtEnd is still false; the next
  // call finds nothing and moves to the end.
  m_position = end < text.size() ? end + 1 : end;
  return text.substr(begin, end - begin);
}

std::int32_t CTextTokenizer::NextInt(std::u16string_view delimiters) {
  const auto token = Next(delimiters);
  return token ? WideAtol(*token) : 0;
}

std::u16string CTextTokenizer::NextText(std::u16string_view delimiters) {
  const auto token = Next(delimiters);
  return token ? std::u16string(*token) : std::u16string();
}

}  // namespace zorvik
