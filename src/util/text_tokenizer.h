// The tokenizer of settings texts and remote requests. One text is split at a time: a
// request starts it on its own text and hands it to the data source, which reads its
// settings from where the request stopped. Runs of delimiters count as one, so a field
// cannot be empty: senders write a lone carriage return where they mean an empty text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zorvik {

class CTextTokenizer {
 public:
  static constexpr std::u16string_view kDelimiters = u"\t\n\f|";
  // For fields that may themselves hold '|'.
  static constexpr std::u16string_view kDelimitersKeepingBar = u"\t\n\f";

  // Starts over on a copy of the text.
  void Start(std::u16string_view text);
  // A non-empty text starts over on it; an empty one continues where the tokenizer stands.
  void StartOrContinue(std::u16string_view text);

  // The next token: leading delimiters are skipped, the token runs to the next delimiter,
  // which is passed. Nothing once the text is used up. The view lives until the next Start.
  std::optional<std::u16string_view> Next(std::u16string_view delimiters = kDelimiters);
  // The next token as a decimal integer (leading digits, as _wtol); 0 when there is none.
  std::int32_t NextInt(std::u16string_view delimiters = kDelimiters);
  // The next token; empty when there is none.
  std::u16string NextText(std::u16string_view delimiters = kDelimiters);

  bool AtEnd() const { return m_position >= m_text.size(); }

 private:
  std::u16string m_text;
  std::size_t m_position = 0;
};

}  // namespace zorvik
