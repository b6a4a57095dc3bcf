/*
 * Turns a filter text into postfix instructions and runs them on one record at a time. A
 * recursive-descent parser cuts tokens from a view of the text and appends operands and operators
 * to the owner's tables, which are emptied again if an error was set. A stack machine then walks
 * the instructions, taking field texts from the record and constants from values worked out at
 * parse time, and picks text, time or number rules by the left operand. Stack and error list are
 * scratch shared between runs, so two threads must not evaluate one object at once. Until
 * SetExpression runs, the program is empty and records pass.
 */
#include "datasources/filter_expression.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <optional>

#include "datasources/filter_time_text.h"
#include "platform/corelib/corelib_settings.h"
#include "util/wide_text.h"
#include "util/wildcard_match.h"

namespace zorvik {
namespace {

// Both the tokenizer and TrimTrailingWhite use this set, so what separates tokens is also what is
// ignored at the end of a number.
constexpr std::u16string_view kWhiteSpace = u" \t\n";
// Each of these is a token by itself and ends the word before it: Level>10 needs no blanks. The
// point is left out so that 1.5 stays one token. The minus sign is in, so a sign is joined to its
// number later, in Peek.
constexpr std::u16string_view kOperatorChars = u"=<>()+-*/,";

bool IsOperatorChar(char16_t c) { return kOperatorChars.find(c) != std::u16string_view::npos; }
bool IsQuote(char16_t c) { return c == u'\'' || c == u'"'; }
bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

bool IsLetter(char16_t c) {
  if ((c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z')) return true;
  // Beyond ASCII, having distinct upper and lower forms is what makes a letter. Names in scripts
  // without case therefore need the bracketed form.
  return c >= 0x80 && ToUpperWide(c) != ToLowerWide(c);
}

// Digits with at most one point and one minus sign anywhere; at least one digit.
bool IsNumberText(std::u16string_view text) {
  int digits = 0, points = 0, minus = 0;
  for (char16_t c : text) {
    if (IsDigit(c)) {
      ++digits;
    } else if (c == u'.') {
      if (++points > 1) return false;
    } else if (c == u'-') {
      if (++minus > 1) return false;
    } else {
      return false;
    }
  }
  // A lone "-" or "." has no digit and fails here. ParsePrimary relies on that to keep a bare
  // minus sign from passing as a number.
  return digits > 0;
}

// The test for empty comes first because front() and begin() + 1 need at least one character.
bool IsNameText(std::u16string_view text) {
  if (text.empty() || !IsLetter(text.front())) return false;
  return std::all_of(text.begin() + 1, text.end(), [](char16_t c) { return IsLetter(c) || IsDigit(c) || c == u'_'; });
}

// Leading white space stays, so a field text of " 5" fails IsNumberText while "5 " passes.
std::u16string_view TrimTrailingWhite(std::u16string_view text) {
  const std::size_t end = text.find_last_not_of(kWhiteSpace);
  return end == std::u16string_view::npos ? std::u16string_view() : text.substr(0, end + 1);
}

// x86 gives the "integer indefinite" for a double beyond the 32-bit range; so do we.
std::int32_t TruncateToInt32(double value) {
  // Written as a negated range test so that NaN, which fails both comparisons, also ends up here.
  // The lower bound is one below INT32_MIN because -2147483648.5 still truncates to a valid value.
  if (!(value > -2147483649.0 && value < 2147483648.0)) return INT32_MIN;
  return static_cast<std::int32_t>(value);
}

// LIKE and NOT LIKE are not counted as relations here: ApplyTime rejects them by this test, and
// ApplyText handles them before asking.
bool IsRelation(CFilterExpression::Op op) {
  using Op = CFilterExpression::Op;
  return op == Op::Eq || op == Op::Ne || op == Op::Lt || op == Op::Gt || op == Op::Le || op == Op::Ge;
}

std::u16string_view OperatorText(CFilterExpression::Op op) {
  using Op = CFilterExpression::Op;
  switch (op) {
    case Op::Add: return u"+";
    case Op::Sub: return u"-";
    case Op::Mul: return u"*";
    case Op::Div: return u"/";
    case Op::Eq: return u"=";
    case Op::Ne: return u"<>";
    case Op::Lt: return u"<";
    case Op::Gt: return u">";
    case Op::Le: return u"<=";
    case Op::Ge: return u">=";
    case Op::And: return u"AND";
    case Op::Or: return u"OR";
    case Op::Like: return u"LIKE";
    case Op::NotLike: return u"NOT LIKE";
    case Op::Operand: break;
  }
  return u"";
}

// Turns a three-way order (negative, zero, positive) into the answer for one relation. It suits
// text and times, which have a total order; numbers are compared directly in ApplyNumber.
template <typename Compare>
bool Relate(CFilterExpression::Op op, const Compare& compare) {
  using Op = CFilterExpression::Op;
  const int order = compare();
  switch (op) {
    case Op::Eq: return order == 0;
    case Op::Ne: return order != 0;
    case Op::Lt: return order < 0;
    case Op::Gt: return order > 0;
    case Op::Le: return order <= 0;
    case Op::Ge: return order >= 0;
    default: return false;
  }
}

// A result shown as text, as a relation on a text or time field reads it.
class NumberText {
 public:
  // "%f" writes six decimals, so a result of 5 reads as "5.000000" when it is compared with a text
  // field. The largest double needs 309 digits before the point, which leaves 512 characters with
  // room to spare.
  explicit NumberText(double value) {
    std::array<char, 512> narrow{};
    const int length = std::snprintf(narrow.data(), narrow.size(), "%f", value);
    // snprintf returns a negative number on failure and the untruncated length otherwise; the
    // clamp makes both a valid count for the copy.
    m_length = static_cast<std::size_t>(std::clamp(length, 0, static_cast<int>(narrow.size()) - 1));
    std::copy_n(narrow.begin(), m_length, m_text.begin());
  }
  // The view points into this object, so the NumberText has to outlive every use of it.
  std::u16string_view view() const { return {m_text.data(), m_length}; }

 private:
  std::array<char16_t, 512> m_text{};
  std::size_t m_length = 0;
};

// How text comparisons fold case: not at all, or to upper case.
struct SameCase {
  static char16_t Map(char16_t c) { return c; }
};
struct UpperCase {
  static char16_t Map(char16_t c) { return ToUpperWide(c); }
};

template <typename Fold>
std::size_t FindFolded(std::u16string_view text, std::u16string_view part) {
  const auto at = std::search(text.begin(), text.end(), part.begin(), part.end(),
                              [](char16_t a, char16_t b) { return Fold::Map(a) == Fold::Map(b); });
  // An empty part is found at 0 even in an empty text, where the search result equals end().
  // Without the check for an empty part that case would count as not found, and "**" would not
  // match an empty text.
  return at == text.end() && !part.empty() ? std::u16string_view::npos : static_cast<std::size_t>(at - text.begin());
}

template <typename Fold>
bool EqualFolded(std::u16string_view a, std::u16string_view b) {
  // The form of std::equal with both end iterators also compares the lengths, so a mere prefix is
  // not equal.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char16_t x, char16_t y) { return Fold::Map(x) == Fold::Map(y); });
}

// Orders by folded UTF-16 code units, not by language rules, and puts the shorter text first when
// one begins the other: "Tank" is below "Tank1". With SameCase "B" is below "a"; with UpperCase it
// is above.
template <typename Fold>
int CompareFolded(std::u16string_view a, std::u16string_view b) {
  const std::size_t common = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < common; ++i) {
    const char16_t x = Fold::Map(a[i]), y = Fold::Map(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// '*' alone: anything; '*x': the first x ends the text; 'x*': the text starts with x;
// '*x*': the text holds x; any other asterisk is itself.
template <typename Fold>
bool LikeMatch(std::u16string_view pattern, std::u16string_view text) {
  // Taken first, as a single asterisk would otherwise count as leading with nothing after it.
  if (pattern == u"*") return true;
  const bool leading = !pattern.empty() && pattern.front() == u'*';
  const bool trailing = pattern.size() >= 2 && pattern.back() == u'*';
  if (leading && trailing) return FindFolded<Fold>(text, pattern.substr(1, pattern.size() - 2)) != std::u16string_view::npos;
  if (leading) {
    const std::u16string_view part = pattern.substr(1);
    const std::size_t at = FindFolded<Fold>(text, part);
    // For "*nk" and "Tank" the part is found at 2, and 2 + 2 is the text's length, so it matches.
    // For "*a" and "banana" the first find is at 1, and 1 + 1 is not 6, so it does not.
    return at != std::u16string_view::npos && at + part.size() == text.size();
  }
  if (trailing) {
    const std::u16string_view part = pattern.substr(0, pattern.size() - 1);
    return text.size() >= part.size() && EqualFolded<Fold>(text.substr(0, part.size()), part);
  }
  return EqualFolded<Fold>(text, pattern);
}

// The value of a text that passed IsNumberText, read as wcstod reads it.
double NumberValue(std::u16string_view text) {
  std::array<char, 64> narrow;
  // The stack buffer covers usual numbers without an allocation; longer texts take the general
  // conversion.
  if (text.size() > narrow.size()) return WideToDouble(text);
  // The cast loses nothing, since IsNumberText lets through only ASCII digits, the point and the
  // minus sign.
  std::transform(text.begin(), text.end(), narrow.begin(), [](char16_t c) { return static_cast<char>(c); });
  double value = 0;
  const auto [end, error] = std::from_chars(narrow.data(), narrow.data() + text.size(), value);
  // from_chars leaves value unchanged when the number is out of range, so the other conversion has
  // to supply the result.
  if (error == std::errc::result_out_of_range) return WideToDouble(text);
  // Text that passed IsNumberText can still be no number from its first character on, such as
  // ".-5", and gives 0. Where a valid start exists the rest is ignored: "5-3" in a literal reads
  // as 5.
  return error == std::errc() ? value : 0;
}

}  // namespace

bool MatchWildcard(std::u16string_view pattern, std::u16string_view text) {
  return MatchWildcardFolded(pattern, text, &SameCase::Map);
}

// --- Parsing -------------------------------------------------------------------------------

class CFilterExpression::Parser {
 public:
  Parser(CFilterExpression& owner, std::u16string_view text, std::u16string_view delimiters)
      : m_owner(owner), m_text(text) {
    // With fewer than two delimiters bracketed names are switched off, and an opening bracket is
    // treated like any other character of a word.
    if (delimiters.size() >= 2) {
      m_open = delimiters[0];
      m_close = delimiters[1];
      m_bracketed = true;
    }
    // From here on m_position rests on a token's first character or at the end of the text;
    // Consume restores that after each token. A filter of white space alone thus leaves Run
    // nothing to parse and gives an empty program.
    SkipWhite();
  }

  void Run() {
    if (m_position < m_text.size()) ParseExpression(0);
  }

 private:
  // Views into the filter, or into the joined text of a signed operand, which lives until
  // the next operand is peeked.
  struct Token {
    // Where parsing resumes. It is kept apart from the length of text because a joined sign can
    // cover more source than it holds: "- 5" becomes "-5", two characters for three.
    std::size_t end = 0;
    std::u16string_view text;
    bool literal = false;
    bool unterminated = false;
    std::u16string_view inner;
  };

  void SkipWhite() {
    while (m_position < m_text.size() && kWhiteSpace.find(m_text[m_position]) != std::u16string_view::npos) ++m_position;
  }

  std::size_t SkipWhiteFrom(std::size_t at) const {
    while (at < m_text.size() && kWhiteSpace.find(m_text[at]) != std::u16string_view::npos) ++at;
    return at;
  }

  // Tokens never look further than they reach, so a filter of any length is cut in one pass.
  Token TokenAt(std::size_t begin) const {
    Token token;
    token.end = begin;
    if (begin >= m_text.size()) return token;
    std::size_t end = begin + 1;
    if (IsQuote(m_text[begin])) {
      while (end < m_text.size() && !(IsQuote(m_text[end]) && m_text[end - 1] != u'\\')) ++end;
      if (end >= m_text.size()) {
        token.unterminated = true;
      } else {
        token.literal = true;
        // The inner text excludes the quotes but keeps any backslash as written. A quote after a
        // backslash does not end the literal.
        token.inner = m_text.substr(begin + 1, end - begin - 1);
        ++end;
      }
    } else if (!IsOperatorChar(m_text[begin])) {
      // A bracketed name runs to its closing bracket, anything else to white space; both
      // stop before an operator character.
      const std::size_t close = m_bracketed && m_text[begin] == m_open ? NextClose(begin + 1) : std::u16string_view::npos;
      end = begin;
      while (end < m_text.size() && !IsOperatorChar(m_text[end]) &&
             (close != std::u16string_view::npos ? end <= close : kWhiteSpace.find(m_text[end]) == std::u16string_view::npos))
        ++end;
    }
    token.text = m_text.substr(begin, end - begin);
    token.end = end;
    return token;
  }

  // The first closing delimiter from `from` on; remembered, as the parse moves forward.
  std::size_t NextClose(std::size_t from) const {
    if (from < m_closeSearchedFrom || (m_nextClose != std::u16string_view::npos && from > m_nextClose)) {
      m_nextClose = m_text.find(m_close, from);
      m_closeSearchedFrom = from;
    }
    return m_nextClose;
  }

  // At the start of an operand a minus sign belongs to what follows it: -5, -Level.
  Token Peek(bool operand) const {
    Token token = TokenAt(m_position);
    if (operand && token.text == u"-") {
      Token next = TokenAt(SkipWhiteFrom(token.end));
      if (!next.text.empty()) {
        // Overwrites the text behind an earlier joined token, so a caller must copy what it needs
        // before peeking at another operand. Blanks between sign and operand are dropped here.
        m_joined.assign(token.text).append(next.text);
        token.text = m_joined;
        token.end = next.end;
      }
    }
    return token;
  }

  void Consume(const Token& token) {
    m_position = token.end;
    SkipWhite();
  }

  bool IsKeyword(const Token& token, std::u16string_view keyword) const {
    // A quoted 'AND' is text, not an operator, hence the test for a literal.
    return !token.literal && EqualsNoCase(token.text, keyword);
  }

  // A later error replaces an earlier one, as parsing goes on after most of them. Any text left
  // here makes SetExpression reject the filter.
  void Error(std::u16string text) { m_owner.m_errorText = std::move(text); }

  void Emit(Op op) { m_owner.m_program.push_back(Instruction{op, 0}); }

  void EmitOperand(Operand operand) {
    // Read from the token as written, quotes or brackets included, since AND and OR work on this
    // value and not on the inner text.
    operand.logicValue = WideToDouble(operand.token);
    if (operand.kind == OperandKind::Literal || operand.kind == OperandKind::Number) {
      const std::u16string_view trimmed = TrimTrailingWhite(operand.value);
      operand.blank = trimmed.empty();
      operand.isNumber = IsNumberText(trimmed);
      operand.number = operand.isNumber ? NumberValue(trimmed) : -1;
    }
    m_owner.m_operands.push_back(std::move(operand));
    // The operand goes in first, so the instruction can hold the index of the last entry.
    m_owner.m_program.push_back(Instruction{Op::Operand, static_cast<std::uint32_t>(m_owner.m_operands.size() - 1)});
  }

  // Level 1: relations joined by AND and OR, the right side being all the rest.
  void ParseExpression(int depth) {
    std::vector<Op> pending;
    while (!m_stop) {
      ParseRelation(depth);
      if (m_stop) break;
      const Token token = Peek(false);
      if (IsKeyword(token, u"AND")) {
        pending.push_back(Op::And);
      } else if (IsKeyword(token, u"OR")) {
        pending.push_back(Op::Or);
      } else {
        break;
      }
      Consume(token);
    }
    // Emitting in reverse after the operands is what groups to the right. A AND B OR C gives A B C
    // OR AND, so B OR C is worked out first. A loop with a list, not recursion, keeps long chains
    // off the call stack.
    std::for_each(pending.rbegin(), pending.rend(), [this](Op op) { Emit(op); });
  }

  // Consumes the operator it recognises and returns none when the chain of relations ends, leaving
  // AND, OR or a parenthesis for the caller. The second half of "<>", "<=" or ">=" is a token of
  // its own, so blanks between the two characters are accepted.
  std::optional<Op> TakeRelation() {
    const Token token = Peek(false);
    if (token.literal) return std::nullopt;
    if (token.text == u"=") {
      Consume(token);
      return Op::Eq;
    }
    if (token.text == u"<" || token.text == u">") {
      Consume(token);
      const Token next = Peek(false);
      if (token.text == u"<" && next.text == u">") {
        Consume(next);
        return Op::Ne;
      }
      if (next.text == u"=") {
        Consume(next);
        return token.text == u"<" ? Op::Le : Op::Ge;
      }
      return token.text == u"<" ? Op::Lt : Op::Gt;
    }
    if (IsKeyword(token, u"LIKE")) {
      Consume(token);
      return Op::Like;
    }
    if (IsKeyword(token, u"NOT")) {
      Consume(token);
      const Token next = Peek(false);
      if (IsKeyword(next, u"LIKE")) {
        Consume(next);
        return Op::NotLike;
      }
    }
    return std::nullopt;
  }

  // Level 2: sums joined by relations, grouped to the right.
  void ParseRelation(int depth) {
    std::vector<Op> pending;
    while (!m_stop) {
      ParseLeftGrouped(depth, true);
      if (m_stop) break;
      const std::optional<Op> op = TakeRelation();
      if (!op) break;
      pending.push_back(*op);
    }
    // Same reversal as in ParseExpression: 3 > 2 > 1 becomes 3 2 1 > >, so 2 > 1 gives 1 and then
    // 3 > 1 gives 1.
    std::for_each(pending.rbegin(), pending.rend(), [this](Op op) { Emit(op); });
  }

  // Levels 3 (sums: + and -) and 4 (products: * and /): operands of the next level, grouped
  // to the left.
  void ParseLeftGrouped(int depth, bool sums) {
    // Recurses one step at most: sums take products as operands, and products take primaries.
    const auto operand = [&] { sums ? ParseLeftGrouped(depth, false) : ParsePrimary(depth); };
    const std::u16string_view first = sums ? u"+" : u"*";
    const std::u16string_view second = sums ? u"-" : u"/";
    operand();
    while (!m_stop) {
      const Token token = Peek(false);
      if (token.literal || (token.text != first && token.text != second)) return;
      Consume(token);
      operand();
      // The token was peeked as an operator and so views the filter itself; parsing the operand in
      // between may rewrite the joined text but not this.
      const bool isFirst = token.text == first;
      // Emitted as soon as the right operand is in, which groups to the left: 10 - 3 - 2 becomes
      // 10 3 - 2 -, giving 7 and then 5.
      Emit(sums ? (isFirst ? Op::Add : Op::Sub) : (isFirst ? Op::Mul : Op::Div));
    }
  }

  // Leaves one value on the evaluation stack, from a single operand or from a group, unless
  // parsing has stopped. The operators emitted later count on that, so even a token that is no
  // operand gets an entry.
  void ParsePrimary(int depth) {
    if (m_stop) return;
    const Token token = Peek(true);
    Operand operand;
    operand.token = token.text;
    if (token.unterminated) {
      Error(u"Unterminated literal string");
      Consume(token);
      operand.kind = OperandKind::Literal;
      // Drops the opening quote and keeps the rest of the filter, as no closing quote was found.
      operand.value = token.text.substr(1);
    } else if (token.literal) {
      Consume(token);
      operand.kind = OperandKind::Literal;
      operand.value = token.inner;
    } else if (token.text == u"(") {
      Consume(token);
      ParseGroup(depth);
      return;
    } else if (IsNumberText(token.text)) {
      Consume(token);
      operand.kind = OperandKind::Number;
      operand.value = token.text;
    } else if (const std::optional<std::u16string_view> name = FieldName(token.text)) {
      Consume(token);
      const auto found = std::find_if(m_owner.m_fieldNames.begin(), m_owner.m_fieldNames.end(),
                                      [&](const std::u16string& field) { return EqualsNoCase(field, *name); });
      if (found == m_owner.m_fieldNames.end()) {
        Error(u"No such element " + std::u16string(*name));
      } else {
        operand.kind = OperandKind::Field;
        operand.field = static_cast<std::int32_t>(found - m_owner.m_fieldNames.begin());
        const auto index = static_cast<std::size_t>(operand.field);
        // A field without a type entry gets 0, which Apply treats as a number.
        operand.type = index < m_owner.m_fieldTypes.size() ? m_owner.m_fieldTypes[index] : 0;
      }
    }
    // Anything else stands as an unknown operand and is left for the operators to read.
    EmitOperand(std::move(operand));
  }

  void ParseGroup(int depth) {
    // The outermost group arrives with depth 0, so 100 levels pass and the 101st is refused.
    // Nesting is the one thing that recurses without a fixed bound of its own, so this limit
    // protects the call stack.
    if (depth >= kMaxNesting) {
      Error(FormatWide(u"Parentheses nested deeper than %d", kMaxNesting));
      // Makes the loops at the levels above end at once, so none of them replaces this error with
      // another.
      m_stop = true;
      return;
    }
    ParseExpression(depth + 1);
    if (m_stop) return;
    const Token token = Peek(false);
    if (token.text == u")" && !token.literal) {
      // An empty token instead means the filter has ended, which closes the groups still open
      // without an error.
      Consume(token);
    } else if (!token.text.empty()) {
      Error(u"Expected right parenthesis at:" + std::u16string(m_text.substr(m_position)));
    }
  }

  // A bracketed name without further brackets, or a letter, then letters, digits and '_'.
  std::optional<std::u16string_view> FieldName(std::u16string_view text) const {
    if (m_bracketed && text.size() >= 2 && text.front() == m_open && text.back() == m_close) {
      const std::u16string_view inner = text.substr(1, text.size() - 2);
      // A bracketed text that holds a further bracket is no name and falls through to an unknown
      // operand.
      if (inner.find(m_open) == std::u16string_view::npos && inner.find(m_close) == std::u16string_view::npos) return inner;
      return std::nullopt;
    }
    if (IsNameText(text)) return text;
    return std::nullopt;
  }

  CFilterExpression& m_owner;
  std::u16string_view m_text;
  std::size_t m_position = 0;
  bool m_bracketed = false;
  char16_t m_open = 0;
  char16_t m_close = 0;
  bool m_stop = false;
  // Mutable, like the two search positions below, because peeking is const and keeps these as
  // working memory.
  mutable std::u16string m_joined;
  mutable std::size_t m_closeSearchedFrom = std::u16string_view::npos;
  mutable std::size_t m_nextClose = std::u16string_view::npos;
};

// The setting is read at construction, so a later change reaches new objects but not this one.
CFilterExpression::CFilterExpression()
    : m_caseSensitive(APGetInt(u"Objects", u"FilterCaseSensitive", 1) == 1) {}

CFilterExpression::~CFilterExpression() = default;

bool CFilterExpression::SetExpression(std::span<const std::u16string> fieldNames,
                                      std::span<const std::uint16_t> fieldTypes, std::u16string_view filter,
                                      std::u16string_view delimiters) {
  m_fieldNames.assign(fieldNames.begin(), fieldNames.end());
  m_fieldTypes.assign(fieldTypes.begin(), fieldTypes.end());
  m_errorText.clear();
  m_operands.clear();
  m_program.clear();
  Parser(*this, filter, delimiters).Run();
  // The parser has no return value; an empty error text is how success is told.
  m_valid = m_errorText.empty();
  if (!m_valid) {
    m_operands.clear();
    m_program.clear();
  }
  m_stack.clear();
  // One slot per instruction is an upper bound, since an operator takes two slots and leaves one.
  // With both lists reserved, evaluation pushes without growing them.
  m_stack.reserve(m_program.size());
  m_errors.clear();
  m_errors.reserve(m_program.size());
  return m_valid;
}

// --- Evaluation ----------------------------------------------------------------------------

template <typename Field>
class CFilterExpression::Machine {
 public:
  Machine(CFilterExpression& owner, std::span<const Field> record) : m_owner(owner), m_record(record) {}

  bool Run() {
    CFilterExpression& owner = m_owner;
    // A lone operand is no operation: it gives 0.
    if (owner.m_program.size() < 2) return false;
    std::vector<Slot>& stack = owner.m_stack;
    stack.clear();
    owner.m_errors.clear();
    for (const Instruction& instruction : owner.m_program) {
      if (instruction.op == Op::Operand) {
        stack.push_back(Slot{false, instruction.operand, 0, kNoError});
        continue;
      }
      // Copied before the pop, which ends the life of the slot. The left slot stays and is
      // overwritten by the result: for 10 3 - the stack holds 10 and 3, then 7.
      const Slot right = stack.back();
      stack.pop_back();
      Slot& left = stack.back();
      left = Apply(instruction.op, left, right);
    }
    const Slot& result = stack.back();
    // An error counts when it is still attached to the final slot; text is built just for that
    // one. A result with an error fails even if its value is above 0.
    if (result.error != kNoError) {
      WriteError(owner.m_errors[static_cast<std::size_t>(result.error)]);
      return false;
    }
    // NaN is not above 0, so such a result fails the record.
    return result.value > 0;
  }

 private:
  struct Value {
    bool missing = false;
    bool computed = false;
    double number = 0;
    std::u16string_view text;
    // A literal or number, read once when the filter was set.
    const Operand* constant = nullptr;
  };

  // Field texts are viewed in the record, not copied. An unknown operand, or a field beyond the
  // end of a short record, comes back as missing and leads to an error in Apply.
  Value Resolve(const Slot& slot) const {
    if (slot.computed) return Value{false, true, slot.value, {}, nullptr};
    const Operand& operand = m_owner.m_operands[slot.operand];
    switch (operand.kind) {
      case OperandKind::Literal:
      case OperandKind::Number:
        return Value{false, false, 0, operand.value, &operand};
      case OperandKind::Field:
        if (static_cast<std::size_t>(operand.field) < m_record.size())
          return Value{false, false, 0, std::u16string_view(m_record[static_cast<std::size_t>(operand.field)]), nullptr};
        break;
      case OperandKind::Unknown:
        break;
    }
    return Value{true, false, 0, {}, nullptr};
  }

  static ErrorRef NotDefined(Op op, const Slot& right) {
    return ErrorRef{ErrorKind::OperationNotDefined, op, right.operand, right.computed, right.value, {}};
  }

  // Works out one operator on two slots and returns the slot that replaces both. The value is 0
  // wherever no rule sets it.
  Slot Apply(Op op, const Slot& left, const Slot& right) {
    Slot result{true, 0, 0, kNoError};
    ErrorRef error;
    if (op == Op::And || op == Op::Or) {
      const std::int32_t a = TruncateToInt32(left.computed ? left.value : m_owner.m_operands[left.operand].logicValue);
      const std::int32_t b = TruncateToInt32(right.computed ? right.value : m_owner.m_operands[right.operand].logicValue);
      // Bitwise, so 6 AND 3 gives 2 while 2 AND 1 gives 0. On relations, which give 1 or 0, this
      // equals the logical operation. Operands are not resolved here, so a missing field raises no
      // error.
      result.value = op == Op::And ? (a & b) : (a | b);
    } else {
      const Value b = Resolve(right);
      const Value a = Resolve(left);
      if (a.missing || b.missing) {
        // When both sides are missing, the left one is named.
        error = ErrorRef{ErrorKind::MissingSymbol, op, a.missing ? left.operand : right.operand, false, 0, {}};
      } else {
        // The right side's type plays no part. A literal on the left has type 0, so 'Tank' = Name
        // is compared as numbers while Name = 'Tank' is compared as text.
        const std::uint16_t type = left.computed ? 0 : m_owner.m_operands[left.operand].type;
        if (type == 1) {
          result.value = m_owner.m_caseSensitive ? ApplyText<SameCase>(op, a, b, right, error)
                                                 : ApplyText<UpperCase>(op, a, b, right, error);
        } else if (type >= 6 && type <= 8) {
          result.value = ApplyTime(op, type, a, b, right, error);
        } else {
          result.value = ApplyNumber(op, a, b, right, error);
        }
      }
    }
    // An operator's own error stands; otherwise what its left side left behind, as the left
    // side is worked out after the right one.
    if (error.kind != ErrorKind::None) {
      m_owner.m_errors.push_back(error);
      result.error = static_cast<std::int32_t>(m_owner.m_errors.size() - 1);
    } else if (left.computed) {
      // A computed left side decides even when it carries no error, and an error from the right is
      // then not passed on. The right side's own is used when the left is a plain operand.
      result.error = left.error;
    } else if (right.computed) {
      result.error = right.error;
    }
    return result;
  }

  template <typename Fold>
  double ApplyText(Op op, const Value& a, const Value& b, const Slot& right, ErrorRef& error) const {
    // Holds the characters that the pattern below views, so it must live as long as the
    // comparison. It is filled just for a computed right side.
    std::optional<NumberText> shown;
    if (b.computed) shown.emplace(b.number);
    const std::u16string_view left = a.text;
    const std::u16string_view pattern = b.computed ? shown->view() : b.text;
    switch (op) {
      // The right side is the pattern, with '*' and '?' as wildcards. The ordering relations
      // further down treat both as plain characters.
      case Op::Eq: return MatchWildcardFolded(pattern, left, &Fold::Map) ? 1 : 0;
      case Op::Ne: return MatchWildcardFolded(pattern, left, &Fold::Map) ? 0 : 1;
      case Op::Like: return LikeMatch<Fold>(pattern, left) ? 1 : 0;
      case Op::NotLike: return LikeMatch<Fold>(pattern, left) ? 0 : 1;
      default:
        if (IsRelation(op)) return Relate(op, [&] { return CompareFolded<Fold>(left, pattern); }) ? 1 : 0;
        error = NotDefined(op, right);
        return 0;
    }
  }

  double ApplyTime(Op op, std::uint16_t type, const Value& a, const Value& b, const Slot& right, ErrorRef& error) const {
    if (!IsRelation(op)) {
      error = NotDefined(op, right);
      return 0;
    }
    std::optional<NumberText> shown;
    if (b.computed) shown.emplace(b.number);
    FileTime first, second;
    const bool firstRead = FilterTextToUtc(a.text, type, first);
    const bool secondRead = FilterTextToUtc(b.computed ? shown->view() : b.text, type, second);
    // Ordering needs two times that were read and otherwise gives 0 without an error. Equality and
    // inequality go on to compare first and second even if a reading failed.
    if (op != Op::Eq && op != Op::Ne && (!firstRead || !secondRead)) return 0;
    return Relate(op, [&] { return CompareFileTime(first, second); }) ? 1 : 0;
  }

  double ApplyNumber(Op op, const Value& a, const Value& b, const Slot& right, ErrorRef& error) const {
    const std::u16string_view leftText = a.constant ? std::u16string_view() : TrimTrailingWhite(a.text);
    const std::u16string_view rightText = b.constant ? std::u16string_view() : TrimTrailingWhite(b.text);
    // A computed value has no text, so it must be exempted or each result would count as blank.
    // Constants bring the answer from parse time.
    const bool leftEmpty = a.constant ? a.constant->blank : !a.computed && leftText.empty();
    const bool rightEmpty = b.constant ? b.constant->blank : !b.computed && rightText.empty();
    if (leftEmpty || rightEmpty) {
      // Blanks equal each other and differ from anything else. Other operators, arithmetic
      // included, give 0 with a blank on either side and raise no error.
      if (op == Op::Eq) return leftEmpty && rightEmpty ? 1 : 0;
      if (op == Op::Ne) return leftEmpty && rightEmpty ? 0 : 1;
      return 0;
    }
    // The right side is read before the left, and both write to the same error, so when neither is
    // a number the left one is reported.
    const double y = Number(b, rightText, error);
    const double x = Number(a, leftText, error);
    switch (op) {
      case Op::Add: return x + y;
      case Op::Sub: return x - y;
      case Op::Mul: return x * y;
      case Op::Div: return x / y;
      case Op::Like:
      case Op::NotLike:
        error = NotDefined(op, right);
        return 0;
      // Direct comparison keeps NaN unequal to everything, itself included, which a negative, zero
      // or positive order could not express.
      case Op::Eq: return x == y ? 1 : 0;
      case Op::Ne: return x != y ? 1 : 0;
      case Op::Lt: return x < y ? 1 : 0;
      case Op::Gt: return x > y ? 1 : 0;
      case Op::Le: return x <= y ? 1 : 0;
      case Op::Ge: return x >= y ? 1 : 0;
      default: return 0;
    }
  }

  // A value that is not a number counts as -1, with the error.
  static double Number(const Value& value, std::u16string_view trimmed, ErrorRef& error) {
    if (value.computed) return value.number;
    if (value.constant) {
      if (!value.constant->isNumber) error = ErrorRef{ErrorKind::NotANumber, Op::Operand, 0, false, 0, TrimTrailingWhite(value.text)};
      return value.constant->number;
    }
    if (IsNumberText(trimmed)) return NumberValue(trimmed);
    // The text views the record, or the operand table for a constant. That is enough because
    // WriteError copies it before Run returns.
    error = ErrorRef{ErrorKind::NotANumber, Op::Operand, 0, false, 0, trimmed};
    return -1;
  }

  void WriteError(const ErrorRef& error) {
    std::u16string& text = m_owner.m_errorText;
    const auto token = [&]() -> std::u16string_view { return m_owner.m_operands[error.operand].token; };
    switch (error.kind) {
      case ErrorKind::MissingSymbol:
        text.assign(u"Can't find symbol: ").append(token());
        break;
      case ErrorKind::OperationNotDefined:
        text.assign(u"Error: Operation ").append(OperatorText(error.op)).append(u" not defined for ");
        // The temporary NumberText lives until the append is done, so its view is still valid
        // there. The token is fetched through a lambda because not every kind of error names an
        // operand.
        text.append(error.onResult ? NumberText(error.result).view() : token());
        break;
      case ErrorKind::NotANumber:
        text.assign(u"Error: ").append(error.text).append(u" is not a number");
        break;
      case ErrorKind::None:
        break;
    }
  }

  CFilterExpression& m_owner;
  std::span<const Field> m_record;
};

template <typename Field>
bool CFilterExpression::EvaluateRecord(std::span<const Field> record) {
  // Must come before the test for an empty program, since a rejected filter also leaves the
  // program empty and would otherwise let records pass. Returning here also keeps the parse error
  // readable.
  if (!m_valid) return false;
  if (m_program.empty()) return true;
  m_errorText.clear();
  return Machine<Field>(*this, record).Run();
}

// Both overloads share one template, so a caller's strings are read in place without first
// building a list of views.
bool CFilterExpression::Evaluate(std::span<const std::u16string_view> record) { return EvaluateRecord(record); }
bool CFilterExpression::Evaluate(std::span<const std::u16string> record) { return EvaluateRecord(record); }

}  // namespace zorvik
