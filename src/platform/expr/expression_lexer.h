// The tokenizer of the expression language.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zorvik::expr {

enum class Tok : std::uint8_t {
  End,
  Integer,
  Real,
  Text,
  Name,
  And,
  Or,
  Not,
  Plus,
  Minus,
  Star,
  Slash,
  Percent,
  Amp,
  Pipe,
  Caret,
  Tilde,
  Eq,
  Ne,
  Lt,
  Gt,
  Le,
  Ge,
  LParen,
  RParen,
  LBracket,
  RBracket,
  Comma,
  Dot,
  Arrow,
  At,
  Unterminated,  // a text without its closing quote
  Invalid,       // a character the language does not use
};

struct Token {
  Tok kind = Tok::End;
  int position = 0;         // 0-based start in the text
  std::u16string_view source;
  std::int32_t integer = 0;
  double real = 0;
  std::u16string text;      // a text literal's content, quotes undone
};

class Lexer {
 public:
  explicit Lexer(std::u16string_view text) : m_text(text) {}
  Token Next();

 private:
  Token Number(std::size_t start);
  Token QuotedText(std::size_t start);

  std::u16string_view m_text;
  std::size_t m_pos = 0;
};

}  // namespace zorvik::expr
