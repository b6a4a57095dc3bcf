/*
 * Cuts an expression's text into tokens, one per call of Next, which skips blanks and picks the
 * kind of token from the first character. Numbers and quoted texts go on to Number and QuotedText,
 * while names and symbols are handled in place. The calls share only m_pos, which must end up past
 * whatever was taken. Token sources can be views into the caller's text, so that text has to
 * outlive them. Malformed input comes back as an Unterminated or Invalid token.
 */
#include "platform/expr/expression_lexer.h"

#include <limits>

#include "platform/corelib/tag_list.h"
#include "util/wide_text.h"

namespace zorvik::expr {
namespace {

bool IsDigit(char16_t ch) { return ch >= u'0' && ch <= u'9'; }
bool IsBlank(char16_t ch) { return ch == u' ' || (ch >= u'\t' && ch <= u'\r'); }

struct Symbol {
  std::u16string_view text;
  Tok kind;
};
// Two-character symbols first, so that "<=" is not read as "<" and "=".
constexpr Symbol kSymbols[] = {
    {u"<>", Tok::Ne},      {u"<=", Tok::Le},     {u">=", Tok::Ge},     {u"->", Tok::Arrow},
    {u"+", Tok::Plus},     {u"-", Tok::Minus},   {u"*", Tok::Star},    {u"/", Tok::Slash},
    {u"%", Tok::Percent},  {u"&", Tok::Amp},     {u"|", Tok::Pipe},    {u"^", Tok::Caret},
    {u"~", Tok::Tilde},    {u"=", Tok::Eq},      {u"<", Tok::Lt},      {u">", Tok::Gt},
    {u"(", Tok::LParen},   {u")", Tok::RParen},  {u"[", Tok::LBracket}, {u"]", Tok::RBracket},
    {u",", Tok::Comma},    {u".", Tok::Dot},     {u"@", Tok::At},
};

struct Keyword {
  std::u16string_view text;
  Tok kind;
};
constexpr Keyword kKeywords[] = {{u"AND", Tok::And}, {u"OR", Tok::Or}, {u"NOT", Tok::Not}};

}  // namespace

Token Lexer::Next() {
  while (m_pos < m_text.size() && IsBlank(m_text[m_pos])) ++m_pos;
  const std::size_t start = m_pos;
  Token token;
  token.position = static_cast<int>(start);
  // The token keeps its default kind, End, and m_pos stays put, so further calls return End again.
  if (start == m_text.size()) return token;

  const char16_t ch = m_text[start];
  if (IsDigit(ch) || (ch == u'.' && start + 1 < m_text.size() && IsDigit(m_text[start + 1])))
    return Number(start);
  if (ch == u'"') return QuotedText(start);
  if (IsTagNameChar(ch, true)) {
    while (m_pos < m_text.size() && IsTagNameChar(m_text[m_pos], m_pos == start)) ++m_pos;
    token.source = m_text.substr(start, m_pos - start);
    token.kind = Tok::Name;
    // The whole name is compared, so "and" becomes Tok::And while a longer name that merely starts
    // with it stays a Name.
    for (const Keyword& keyword : kKeywords)
      if (EqualsNoCase(token.source, keyword.text)) token.kind = keyword.kind;
    return token;
  }
  for (const Symbol& symbol : kSymbols) {
    if (m_text.substr(start).starts_with(symbol.text)) {
      m_pos += symbol.text.size();
      token.kind = symbol.kind;
      token.source = symbol.text;
      return token;
    }
  }
  // Without this step the next call would meet the same character again and never get on.
  ++m_pos;
  token.kind = Tok::Invalid;
  token.source = m_text.substr(start, 1);
  return token;
}

Token Lexer::Number(std::size_t start) {
  Token token;
  token.position = static_cast<int>(start);
  std::size_t end = start;
  auto digits = [&] {
    while (end < m_text.size() && IsDigit(m_text[end])) ++end;
  };
  digits();
  bool real = false;
  // A point belongs to the number only with a digit after it: "2.5" is one Real, but "2." gives
  // Integer 2 and leaves the point unread.
  if (end + 1 < m_text.size() && m_text[end] == u'.' && IsDigit(m_text[end + 1])) {
    real = true;
    ++end;
    digits();
  }
  if (end < m_text.size() && (m_text[end] == u'e' || m_text[end] == u'E')) {
    // The exponent is tried ahead of end, so "1e+" still yields Integer 1, with "e+" left for
    // later tokens.
    std::size_t exponent = end + 1;
    if (exponent < m_text.size() && (m_text[exponent] == u'+' || m_text[exponent] == u'-')) ++exponent;
    if (exponent < m_text.size() && IsDigit(m_text[exponent])) {
      real = true;
      end = exponent;
      digits();
    }
  }
  m_pos = end;
  token.source = m_text.substr(start, end - start);
  token.real = WideToDouble(token.source);
  // 2147483647 is still an Integer and 2147483648 becomes a Real. No sign is read here, so
  // -2147483648 arrives as Minus and a Real.
  if (!real && token.real <= std::numeric_limits<std::int32_t>::max()) {
    token.kind = Tok::Integer;
    token.integer = static_cast<std::int32_t>(WideToInt64(token.source));
  } else {
    token.kind = Tok::Real;
  }
  return token;
}

Token Lexer::QuotedText(std::size_t start) {
  Token token;
  token.position = static_cast<int>(start);
  std::size_t pos = start + 1;
  while (pos < m_text.size()) {
    if (m_text[pos] == u'"') {
      if (pos + 1 < m_text.size() && m_text[pos + 1] == u'"') {
        token.text += u'"';  // a doubled quote stands for one
        pos += 2;
        continue;
      }
      m_pos = pos + 1;
      token.kind = Tok::Text;
      token.source = m_text.substr(start, m_pos - start);
      return token;
    }
    token.text += m_text[pos++];
  }
  // Taking the rest of the text makes the next token End, so a missing quote yields a single error
  // token.
  m_pos = m_text.size();
  token.kind = Tok::Unterminated;
  token.source = m_text.substr(start, 1);
  return token;
}

}  // namespace zorvik::expr
