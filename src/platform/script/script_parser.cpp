/*
 * Turns script source into a Program in two passes: the lexer splits the whole text into tokens,
 * then a recursive-descent parser reads that list and builds statements and expression trees.
 * Declarations and procedures go into the Program itself, while statements go into the block being
 * read. Names are not resolved here, so a(1) gives the same node whether a is an array or a
 * function. The counters and flags of the parser record what is open around the current token and
 * decide which statements are accepted there. The first error is thrown and ends the parse, so no
 * partial Program is returned.
 */
#include "platform/script/script_parser.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <string>

#include "util/wide_text.h"

namespace zorvik {

namespace {

// Keywords have no kind of their own: they are Name tokens, and the parser compares them with the
// word it wants.
enum class TokenKind : std::uint8_t { Name, Number, Text, Symbol, EndOfStatement, EndOfText };

struct Token {
  TokenKind kind = TokenKind::EndOfText;
  std::u16string text;  // the name, text or symbol; ":" or "\n" for an end of statement
  // The value of a Number and also of a Text, so the parser takes a literal of either kind from
  // here.
  ScriptValue number;
  std::int32_t line = 1;
};

// Words of statements and functions that the language does not have.
constexpr std::array<std::u16string_view, 26> kForeignWords = {
    u"set",    u"redim",     u"preserve",      u"erase",   u"class",        u"property", u"with",
    u"goto",   u"on",        u"resume",        u"new",     u"nothing",      u"null",     u"is",
    u"each",   u"private",   u"public",        u"randomize", u"execute",    u"executeglobal",
    u"eval",   u"createobject", u"getobject",  u"msgbox",  u"inputbox",     u"typeof"};

// Words that cannot name a variable or procedure.
constexpr std::array<std::u16string_view, 40> kReservedWords = {
    u"and",   u"or",     u"not",    u"xor",    u"eqv",      u"imp",    u"mod",   u"dim",    u"const", u"if",
    u"then",  u"else",   u"elseif", u"end",    u"select",   u"case",   u"to",    u"step",   u"for",   u"next",
    u"do",    u"loop",   u"while",  u"until",  u"wend",     u"exit",   u"sub",   u"function", u"byval", u"byref",
    u"call",  u"option", u"explicit", u"true", u"false",    u"empty",  u"rem",   u"tags",   u"ubound", u"me"};

// Names consist of ASCII letters, digits and underscores; a letter such as é is refused as an
// unexpected character.
bool IsLetter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }
bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

// Throws, so a function may end on a call to this without returning a value. No state has to be
// put back before it, because the lexer or parser is given up with the exception.
[[noreturn]] void Fail(ScriptErrorCode code, std::u16string text, std::int32_t line) {
  throw ScriptRunError(code, std::move(text), line);
}

// Reads through a view, so the source must stay in place while Tokens runs; the tokens own copies
// of their text and do not need it afterwards. The line number moves on together with the
// position, wherever a line break is skipped.
class Lexer {
 public:
  explicit Lexer(std::u16string_view source) : m_source(source) {}

  // The list read so far is handed to NextToken because Rem is a comment only where a statement
  // begins. The result ends with one EndOfText token, on which Peek and Next of the parser rely.
  std::vector<Token> Tokens() {
    std::vector<Token> tokens;
    while (true) {
      Token token = NextToken(tokens);
      const bool end = token.kind == TokenKind::EndOfText;
      tokens.push_back(std::move(token));
      if (end) return tokens;
    }
  }

 private:
  // True also at the very start of the source and behind a colon.
  bool AtStatementStart(const std::vector<Token>& tokens) const {
    return tokens.empty() || tokens.back().kind == TokenKind::EndOfStatement;
  }

  // Moves past one line break (any of the three forms); false when none is here.
  bool SkipLineBreak() {
    if (m_pos >= m_source.size()) return false;
    // A carriage return followed by a line feed is one break; counting both would put later errors
    // on the wrong line.
    if (m_source[m_pos] == u'\r') {
      ++m_pos;
      if (m_pos < m_source.size() && m_source[m_pos] == u'\n') ++m_pos;
    } else if (m_source[m_pos] == u'\n') {
      ++m_pos;
    } else {
      return false;
    }
    ++m_line;
    return true;
  }

  void SkipToLineEnd() {
    while (m_pos < m_source.size() && m_source[m_pos] != u'\r' && m_source[m_pos] != u'\n') ++m_pos;
  }

  // Stamps the token with the current line, so it has to be called before a line break is skipped
  // or have its line corrected afterwards.
  Token Make(TokenKind kind, std::u16string text) const { return Token{kind, std::move(text), {}, m_line}; }

  // First passes over blanks, comments and joined lines, then decides by the first character. The
  // order of the tests matters: &H and the symbols of two characters must be tried before the
  // single & , < and >.
  Token NextToken(const std::vector<Token>& tokens) {
    while (m_pos < m_source.size()) {
      const char16_t c = m_source[m_pos];
      if (c == u' ' || c == u'\t' || c == u'\f') {
        ++m_pos;
      } else if (c == u'\'') {
        // Stops in front of the line break, which then becomes its own token: a comment does not
        // swallow the end of its statement.
        SkipToLineEnd();
      } else if (c == u'_' && ContinuesLine()) {
        // " _" at the end of a line joins the next line to this statement.
        SkipToLineEnd();
        // The break is consumed without a token, yet the line count still rises, so an error on
        // the joined line names the line where it stands.
        SkipLineBreak();
      } else {
        break;
      }
    }
    if (m_pos >= m_source.size()) return Make(TokenKind::EndOfText, {});
    const char16_t c = m_source[m_pos];
    const std::int32_t line = m_line;
    if (c == u'\r' || c == u'\n') {
      SkipLineBreak();
      Token token = Make(TokenKind::EndOfStatement, u"\n");
      // SkipLineBreak has already counted the next line, but the break belongs to the line it
      // ends.
      token.line = line;
      return token;
    }
    if (c == u':') {
      ++m_pos;
      return Make(TokenKind::EndOfStatement, u":");
    }
    if (IsLetter(c)) {
      const std::size_t start = m_pos;
      while (m_pos < m_source.size() && (IsLetter(m_source[m_pos]) || IsDigit(m_source[m_pos]) || m_source[m_pos] == u'_'))
        ++m_pos;
      std::u16string name(m_source.substr(start, m_pos - start));
      // Elsewhere the word stays a Name and the parser refuses it as a reserved word. A longer
      // name such as Remark is not affected, since the whole name has been read by now.
      if (AtStatementStart(tokens) && EqualsNoCase(name, u"rem")) {
        SkipToLineEnd();
        // Goes one call deep at the most, because what follows is a line break or the end of the
        // source.
        return NextToken(tokens);
      }
      return Make(TokenKind::Name, std::move(name));
    }
    // A dot begins a number only with a digit behind it, so .5 is accepted and a lone dot falls
    // through to the unexpected character.
    if (IsDigit(c) || (c == u'.' && m_pos + 1 < m_source.size() && IsDigit(m_source[m_pos + 1]))) return Number();
    if (c == u'"') return Text();
    if (c == u'#') Fail(ScriptErrorCode::NotInLanguage, u"'#' (a date literal) is not part of the script language", line);
    // &H directly followed by a hexadecimal digit is taken as a literal, so s &H1 is refused while
    // s & H1 joins two values. The mask keeps the argument within the range isxdigit accepts; the
    // comparison with 0x80 then rejects characters that look like a digit only after masking, such
    // as U+0141, which becomes A.
    if (c == u'&' && m_pos + 1 < m_source.size() && (m_source[m_pos + 1] == u'H' || m_source[m_pos + 1] == u'h') &&
        m_pos + 2 < m_source.size() && std::isxdigit(static_cast<unsigned char>(m_source[m_pos + 2] & 0x7F)) &&
        m_source[m_pos + 2] < 0x80)
      Fail(ScriptErrorCode::NotInLanguage, u"'&H' (a hexadecimal literal) is not part of the script language", line);
    // Tried before the single characters, or <= would come out as < and = and no comparison would
    // match it.
    for (const std::u16string_view symbol : {u"<=", u">=", u"<>"}) {
      // Near the end of the source substr gives a shorter view, which equals none of the three.
      if (m_source.substr(m_pos, 2) == symbol) {
        m_pos += 2;
        return Make(TokenKind::Symbol, std::u16string(symbol));
      }
    }
    if (std::u16string_view(u"=<>+-*/\\^&(),").find(c) != std::u16string_view::npos) {
      ++m_pos;
      return Make(TokenKind::Symbol, std::u16string(1, c));
    }
    Fail(ScriptErrorCode::Syntax, u"Syntax error: unexpected character " + Quoted(std::u16string(1, c)), line);
  }

  bool ContinuesLine() const {
    // The underscore joins lines only with a blank before it (or at the very start of the source)
    // and nothing but blanks up to the line end. A comment behind it therefore prevents the
    // joining, and an underscore inside a name does not get here, since the name takes it.
    std::size_t i = m_pos + 1;
    while (i < m_source.size() && (m_source[i] == u' ' || m_source[i] == u'\t')) ++i;
    const bool blankBefore = m_pos == 0 || m_source[m_pos - 1] == u' ' || m_source[m_pos - 1] == u'\t';
    return blankBefore && (i >= m_source.size() || m_source[i] == u'\r' || m_source[i] == u'\n');
  }

  // Accepts digits, an optional fraction and an optional exponent. The sign is not part of the
  // number: -5 is a minus applied to 5, which ParseNegate or the callers for constants and array
  // bounds deal with.
  Token Number() {
    const std::size_t start = m_pos;
    bool real = false;
    while (m_pos < m_source.size() && IsDigit(m_source[m_pos])) ++m_pos;
    if (m_pos < m_source.size() && m_source[m_pos] == u'.') {
      real = true;
      ++m_pos;
      while (m_pos < m_source.size() && IsDigit(m_source[m_pos])) ++m_pos;
    }
    // The e is taken only when digits follow, with or without a sign. In 2e or 2e+ it stays behind
    // and is reported below as a name that starts with a digit.
    if (m_pos < m_source.size() && (m_source[m_pos] == u'e' || m_source[m_pos] == u'E')) {
      std::size_t i = m_pos + 1;
      if (i < m_source.size() && (m_source[i] == u'+' || m_source[i] == u'-')) ++i;
      if (i < m_source.size() && IsDigit(m_source[i])) {
        real = true;
        m_pos = i;
        while (m_pos < m_source.size() && IsDigit(m_source[m_pos])) ++m_pos;
      }
    }
    const std::u16string text(m_source.substr(start, m_pos - start));
    // Without this, 2x would split into the number 2 and the name x, and the error would speak of
    // a missing end of statement.
    if (m_pos < m_source.size() && (IsLetter(m_source[m_pos]) || m_source[m_pos] == u'_'))
      Fail(ScriptErrorCode::Syntax, u"Syntax error: a name cannot start with a digit: " + Quoted(text + m_source[m_pos]),
           m_line);
    const double value = std::strtod(Utf16ToUtf8(text).c_str(), nullptr);
    // strtod gives infinity for a literal such as 1E999, and no infinite value may enter the
    // program.
    if (!std::isfinite(value)) Fail(ScriptErrorCode::Syntax, u"Syntax error: the number " + text + u" is too large", m_line);
    Token token = Make(TokenKind::Number, text);
    // A dot or an exponent makes the value Real even when it is whole, as in 3.0 or 1E2.
    token.number = real ? ScriptValue::Real(value) : ScriptValue::Number(value);
    return token;
  }

  // Reads from the opening quote to the closing one. A text cannot run over a line end, so a
  // forgotten quote is reported on its own line and does not swallow the rest of the program.
  Token Text() {
    std::u16string text;
    ++m_pos;
    while (true) {
      if (m_pos >= m_source.size() || m_source[m_pos] == u'\r' || m_source[m_pos] == u'\n')
        Fail(ScriptErrorCode::Syntax, u"Syntax error: a text without its closing '\"'", m_line);
      if (m_source[m_pos] == u'"') {
        // Two quotes in a row stand for one: "a""b" is the text a"b. A single one ends the text.
        if (m_pos + 1 < m_source.size() && m_source[m_pos + 1] == u'"') {
          text.push_back(u'"');
          m_pos += 2;
          continue;
        }
        ++m_pos;
        break;
      }
      text.push_back(m_source[m_pos++]);
    }
    Token token = Make(TokenKind::Text, text);
    token.number = ScriptValue::Text(std::move(text));
    return token;
  }

  std::u16string_view m_source;
  std::size_t m_pos = 0;
  std::int32_t m_line = 1;
};

// How many loops of each kind are open around the current statement, so that Exit Do and Exit For
// can be refused where there is nothing to leave.
struct LoopContext {
  int doDepth = 0;
  int forDepth = 0;
};

// Recursive descent over the token list, deciding by the next token and, for the two words of End
// If and the like, the one after it. A parser serves for one parse, since Parse moves the program
// out.
class Parser {
 public:
  // The whole source is split here, so an error in the characters is reported before a syntax
  // error, even one on an earlier line.
  Parser(std::u16string_view source, ScriptUnit unit) : m_tokens(Lexer(source).Tokens()), m_unit(unit) {}

  Program Parse() {
    // The source is the inside of a Sub that has no heading of its own: Exit Sub is accepted,
    // while Option Explicit and nested procedures are refused.
    if (m_unit == ScriptUnit::ProcedureBody) m_procedureKind = u"sub";
    m_program.top = ParseBlock();
    // ParseBlock stops at a word that ends some block without knowing whose. At the top level
    // nothing is open, so a stray Loop or End If is found here.
    if (Peek().kind != TokenKind::EndOfText) Fail(ScriptErrorCode::Syntax, u"Syntax error: unexpected " + Quoted(Peek().text), Peek().line);
    return std::move(m_program);
  }

 private:
  // Looking past the end gives the EndOfText token again, so callers need no check of the range.
  const Token& Peek(std::size_t ahead = 0) const { return m_tokens[std::min(m_pos + ahead, m_tokens.size() - 1)]; }
  // Stays on the last token once it is reached, so repeated calls at the end do no harm. The
  // returned reference stays valid, as the list is not changed after the constructor.
  const Token& Next() {
    const Token& token = Peek();
    if (m_pos < m_tokens.size() - 1) ++m_pos;
    return token;
  }
  // Compares Name tokens only, so the text "end" in quotes is not taken for the keyword; case does
  // not matter.
  bool IsWord(const Token& token, std::u16string_view word) const {
    return token.kind == TokenKind::Name && EqualsNoCase(token.text, word);
  }
  bool IsSymbol(const Token& token, std::u16string_view symbol) const {
    return token.kind == TokenKind::Symbol && token.text == symbol;
  }
  // Else ends a statement only inside a one-line If, as in If a Then b Else c. In a block it has
  // to stand behind a colon or a line break.
  bool AtStatementEnd() const {
    const Token& token = Peek();
    return token.kind == TokenKind::EndOfStatement || token.kind == TokenKind::EndOfText ||
           (m_oneLine > 0 && IsWord(token, u"else"));
  }
  [[noreturn]] void Expected(std::u16string_view what) const {
    // A line break is described in words, because its own text would be a bare newline in the
    // message.
    const Token& token = Peek();
    std::u16string found = token.kind == TokenKind::EndOfStatement || token.kind == TokenKind::EndOfText
                               ? std::u16string(u"the end of the statement")
                               : Quoted(token.text);
    Fail(ScriptErrorCode::Syntax, u"Syntax error: expected " + std::u16string(what) + u", found " + found, token.line);
  }
  void ExpectWord(std::u16string_view word) {
    if (!IsWord(Peek(), word)) Expected(Quoted(word));
    Next();
  }
  void ExpectSymbol(std::u16string_view symbol) {
    if (!IsSymbol(Peek(), symbol)) Expected(Quoted(symbol));
    Next();
  }
  void ExpectStatementEnd() {
    if (!AtStatementEnd()) Expected(u"the end of the statement");
  }

  // A name that a declaration or procedure may take.
  std::u16string ExpectName() {
    // Foreign words are looked at first, so Dim class is reported as not being in the language and
    // not as a plain syntax error. Tags and UBound are among the reserved words, so no declaration
    // can hide them. The name is returned in the spelling of the source; comparisons elsewhere
    // ignore case.
    const Token& token = Peek();
    if (token.kind != TokenKind::Name) Expected(u"a name");
    CheckForeign(token);
    const std::u16string lower = ToLowerWide(token.text);
    if (std::find(kReservedWords.begin(), kReservedWords.end(), lower) != kReservedWords.end())
      Fail(ScriptErrorCode::Syntax, u"Syntax error: " + Quoted(token.text) + u" is a word of the language, not a name",
           token.line);
    return Next().text;
  }

  // Gives words that a script may bring along from a related language an error of their own. Since
  // the places that read names call this, these words cannot serve as names either.
  void CheckForeign(const Token& token) const {
    if (token.kind != TokenKind::Name) return;
    const std::u16string lower = ToLowerWide(token.text);
    if (std::find(kForeignWords.begin(), kForeignWords.end(), lower) != kForeignWords.end())
      Fail(ScriptErrorCode::NotInLanguage, Quoted(token.text) + u" is not part of the script language", token.line);
  }

  // --- Blocks and statements -----------------------------------------------------------------
  bool AtBlockEnd() const {
    // Stops at the closing word of whatever kind of block; the caller then checks that it is its
    // own. A Next inside a Do thus returns to ParseDo, which reports that it expected Loop.
    const Token& token = Peek();
    if (token.kind == TokenKind::EndOfText) return true;
    for (const std::u16string_view word : {u"end", u"else", u"elseif", u"case", u"next", u"loop", u"wend"})
      if (IsWord(token, word)) return true;
    return false;
  }

  // Reads statements up to a closing word, which it leaves for the caller. The top level counts as
  // depth 1, so a greater depth means that some statement or procedure is open.
  Block ParseBlock() {
    // Blocks are read by recursion, so without a limit a source of nested blocks could use up the
    // stack.
    if (++m_blockDepth > kMaxBlockNesting)
      Fail(ScriptErrorCode::TooDeeplyNested, u"Blocks nested too deeply", Peek().line);
    Block block;
    while (true) {
      while (Peek().kind == TokenKind::EndOfStatement) Next();
      if (AtBlockEnd()) break;
      ParseStatement(block);
      // Two statements need a colon or a line break between them; the last one of the source may
      // do without.
      if (Peek().kind != TokenKind::EndOfText) {
        if (Peek().kind != TokenKind::EndOfStatement) Expected(u"the end of the statement");
      }
    }
    --m_blockDepth;
    return block;
  }

  std::unique_ptr<Stmt> NewStmt(StmtKind kind, std::int32_t line) const {
    auto stmt = std::make_unique<Stmt>();
    stmt->kind = kind;
    stmt->line = line;
    return stmt;
  }

  // Adds one statement to the block or none: Option Explicit, Dim, Const, Sub and Function are
  // recorded in the program and leave nothing to run at their place.
  void ParseStatement(Block& block) {
    const Token& first = Peek();
    CheckForeign(first);
    if (first.kind != TokenKind::Name) Expected(u"a statement");
    const std::int32_t line = first.line;
    if (IsWord(first, u"option")) {
      Next();
      ExpectWord(u"explicit");
      // Both tests are needed: the first covers the body of a procedure, the second a block such
      // as an If at the top level.
      if (m_procedureKind != nullptr || m_blockDepth > 1) Fail(ScriptErrorCode::Syntax, u"Syntax error: 'Option Explicit' belongs to the top level", line);
      m_program.optionExplicit = true;
      return;
    }
    if (IsWord(first, u"dim")) return ParseDim(false);
    if (IsWord(first, u"const")) return ParseDim(true);
    if (IsWord(first, u"if")) return block.push_back(ParseIf());
    if (IsWord(first, u"select")) return block.push_back(ParseSelect());
    if (IsWord(first, u"for")) return block.push_back(ParseFor());
    if (IsWord(first, u"do")) return block.push_back(ParseDo());
    if (IsWord(first, u"while")) return block.push_back(ParseWhile());
    if (IsWord(first, u"exit")) return block.push_back(ParseExit());
    if (IsWord(first, u"sub") || IsWord(first, u"function")) return ParseProcedure();
    if (IsWord(first, u"call")) {
      Next();
      auto stmt = NewStmt(StmtKind::Call, line);
      // Arguments of Call need parentheses, as Call F a stops at the missing end of the statement.
      // They are not marked as copies here, so Call Twice(v) can change v, unlike Twice (v).
      stmt->value = ParseNameExpr();
      ExpectStatementEnd();
      return block.push_back(std::move(stmt));
    }
    block.push_back(ParseAssignOrCall());
  }

  // Both forms begin with a name, so the name and its parentheses are read first and the next
  // token decides. Only that first = assigns; a further one belongs to the expression, so a = b =
  // 3 stores the result of a comparison in a.
  std::unique_ptr<Stmt> ParseAssignOrCall() {
    const std::int32_t line = Peek().line;
    std::unique_ptr<Expr> name = ParseNameExpr();
    if (IsSymbol(Peek(), u"=")) {
      Next();
      if (name->args.size() > 1)
        Fail(ScriptErrorCode::Syntax, u"Syntax error: an array has one index", line);
      auto stmt = NewStmt(StmtKind::Assign, line);
      stmt->target = std::move(name);
      stmt->value = ParseExpression();
      return stmt;
    }
    auto stmt = NewStmt(StmtKind::Call, line);
    // "Name (a)" without Call passes a copy of a: the parentheses belong to the argument.
    if (name->hasParentheses && name->args.size() == 1) name->args[0]->byValue = true;
    if (!AtStatementEnd()) {
      // "Name a, b": arguments without parentheses; "Name (a), b" takes (a) as the first.
      if (name->hasParentheses) {
        // With one argument in parentheses, only a comma may follow: Name (a), b is accepted, but
        // Name (a) b and Name (a, b), c are refused.
        if (name->args.size() != 1 || !IsSymbol(Peek(), u",")) Expected(u"the end of the statement");
        Next();
        // From here on the list counts as written without parentheses, with (a) as its first
        // argument.
        name->hasParentheses = false;
      }
      // The condition takes the comma itself through Next() and yields true, so a further item
      // must follow it. The other comma lists of the parser are read in the same way.
      do {
        name->args.push_back(ParseExpression());
      } while (IsSymbol(Peek(), u",") && (Next(), true));
    }
    stmt->value = std::move(name);
    return stmt;
  }

  // Reads the names of a Dim or a Const, separated by commas, and records them as declarations
  // with the line of the name.
  void ParseDim(bool constant) {
    Next();
    // Inside a procedure the names go to the entry ParseProcedure has just added to `locals`. A
    // unit that is a bare procedure body has no such entry, so its names become globals although
    // it counts as being inside a Sub.
    std::vector<Declaration>& list = m_procedureKind != nullptr && m_unit == ScriptUnit::Program
                                         ? m_program.locals.back()
                                         : m_program.globals;
    do {
      Declaration declaration;
      declaration.line = Peek().line;
      declaration.name = ExpectName();
      declaration.constant = constant;
      if (constant) {
        ExpectSymbol(u"=");
        declaration.value = ParseConstantValue();
      } else if (IsSymbol(Peek(), u"(")) {
        Next();
        // The minus is read so that Dim a(-1) gets the error about the range and not the one about
        // a whole number.
        const bool negative = IsSymbol(Peek(), u"-") && (Next(), true);
        if (Peek().kind != TokenKind::Number || Peek().number.type != ScriptType::Integer)
          Fail(ScriptErrorCode::NotInLanguage, u"An array needs a whole number as its upper bound (arrays of changing size are not part of the script language)",
               declaration.line);
        // The bound is the highest index and not the count: Dim a(3) has the indexes 0 to 3.
        const std::int32_t bound = Next().number.integer;
        if (negative || bound > kMaxArrayBound)
          Fail(ScriptErrorCode::Syntax, u"Syntax error: an array's upper bound lies from 0 to 10000", declaration.line);
        if (IsSymbol(Peek(), u","))
          Fail(ScriptErrorCode::NotInLanguage, u"Arrays of more than one dimension are not part of the script language", declaration.line);
        ExpectSymbol(u")");
        declaration.upperBound = bound;
      }
      // Compares within one list only, so a local may bear the name of a global. The check comes
      // before the push, so Dim a, A is refused as well.
      for (const Declaration& other : list)
        if (EqualsNoCase(other.name, declaration.name))
          Fail(ScriptErrorCode::NameDeclaredTwice, u"Name declared twice: " + Quoted(declaration.name), declaration.line);
      list.push_back(std::move(declaration));
    } while (IsSymbol(Peek(), u",") && (Next(), true));
    ExpectStatementEnd();
  }

  // Takes a literal with an optional minus, not an expression, so the value is known while parsing
  // and cannot depend on names that are resolved later.
  ScriptValue ParseConstantValue() {
    const bool negative = IsSymbol(Peek(), u"-") && (Next(), true);
    const Token& token = Peek();
    ScriptValue value;
    if (token.kind == TokenKind::Number) {
      value = token.number;
    } else if (token.kind == TokenKind::Text && !negative) {
      value = token.number;
    } else if (IsWord(token, u"true") || IsWord(token, u"false")) {
      value = ScriptValue::Boolean(IsWord(token, u"true"));
    } else {
      Expected(u"a number, a text, True or False");
    }
    Next();
    return negative ? ApplyUnary(ScriptOp::Negate, value) : value;
  }

  // Statements of a one-line If: up to the end of the line or its Else.
  Block ParseLineStatements() {
    // Reads statements joined by colons on one line; a line break ends the list and stays unread.
    // There must be a statement behind Then, Else and each colon.
    Block block;
    // A counter and not a flag, because an If on the line may hold another one, and Else must keep
    // its meaning until the outermost is done.
    ++m_oneLine;
    while (true) {
      // In If a Then If b Then c Else d the inner If is read first and takes the Else.
      if (IsWord(Peek(), u"if")) {
        block.push_back(ParseIf());
      } else if (IsWord(Peek(), u"exit")) {
        block.push_back(ParseExit());
      } else if (IsWord(Peek(), u"call")) {
        ParseStatement(block);
      } else {
        CheckForeign(Peek());
        // Loops, Select Case, Dim and Const have no branch here. Their words are reserved, so they
        // end in an error when ParseAssignOrCall tries to read them as a name.
        if (Peek().kind != TokenKind::Name || AtBlockEnd()) Expected(u"a statement");
        block.push_back(ParseAssignOrCall());
      }
      // In If 0 Then a = 1 Else a = 2 : b = 3 the colon keeps b = 3 in the Else part, so it does
      // not run when the condition is true.
      if (!(IsSymbol(Peek(), u":") || (Peek().kind == TokenKind::EndOfStatement && Peek().text == u":"))) break;
      Next();
    }
    --m_oneLine;
    return block;
  }

  // Condition i belongs to block i; an Else adds a block without a condition, so it is recognised
  // by there being one block more than conditions.
  std::unique_ptr<Stmt> ParseIf() {
    auto stmt = NewStmt(StmtKind::If, Next().line);
    stmt->conditions.push_back(ParseExpression());
    ExpectWord(u"then");
    // A line break behind Then opens the form with End If; whatever else follows, a colon
    // included, makes it a one-line If.
    if (Peek().kind != TokenKind::EndOfStatement || Peek().text == u":") {
      if (Peek().kind == TokenKind::EndOfText) Expected(u"a statement");
      if (Peek().kind == TokenKind::EndOfStatement) Next();
      stmt->blocks.push_back(ParseLineStatements());
      if (IsWord(Peek(), u"else")) {
        Next();
        stmt->blocks.push_back(ParseLineStatements());
      }
      if (IsWord(Peek(), u"end") && IsWord(Peek(1), u"if")) {  // "If a Then b End If" on one line
        Next();
        Next();
      }
      return stmt;
    }
    stmt->blocks.push_back(ParseBlock());
    while (true) {
      if (IsWord(Peek(), u"elseif")) {
        Next();
        stmt->conditions.push_back(ParseExpression());
        ExpectWord(u"then");
        stmt->blocks.push_back(ParseBlock());
      } else if (IsWord(Peek(), u"else")) {
        Next();
        // With an Else already read there is a block too many for the conditions, so a second Else
        // is refused.
        if (stmt->blocks.size() > stmt->conditions.size()) Expected(u"'End If'");
        stmt->blocks.push_back(ParseBlock());
      } else {
        break;
      }
    }
    if (!(IsWord(Peek(), u"end") && IsWord(Peek(1), u"if"))) Expected(u"'End If'");
    Next();
    Next();
    return stmt;
  }

  // Reads the clauses in the order of the source. A clause with an empty list of items is the Case
  // Else.
  std::unique_ptr<Stmt> ParseSelect() {
    auto stmt = NewStmt(StmtKind::Select, Next().line);
    ExpectWord(u"case");
    stmt->value = ParseExpression();
    ExpectStatementEnd();
    while (Peek().kind == TokenKind::EndOfStatement) Next();
    bool elseSeen = false;
    while (IsWord(Peek(), u"case")) {
      // Case Else has to be the last clause, so a Case behind it is an error.
      if (elseSeen) Expected(u"'End Select'");
      Next();
      CaseClause clause;
      if (IsWord(Peek(), u"else")) {
        Next();
        elseSeen = true;
      } else {
        // An item is a single value, with `high` left null, or a range: Case 1, 4 To 6 gives 1
        // without a high and 4 with the high 6.
        do {
          CaseItem item;
          item.low = ParseExpression();
          if (IsWord(Peek(), u"to")) {
            Next();
            item.high = ParseExpression();
          }
          clause.items.push_back(std::move(item));
        } while (IsSymbol(Peek(), u",") && (Next(), true));
      }
      // Ends at the next Case or at End, both of which close a block.
      clause.body = ParseBlock();
      stmt->cases.push_back(std::move(clause));
    }
    if (!(IsWord(Peek(), u"end") && IsWord(Peek(1), u"select"))) Expected(u"'Case' or 'End Select'");
    Next();
    Next();
    return stmt;
  }

  // The counter is a plain name, not an array element. Without Step the step stays null, which
  // leaves the default to whoever runs the statement.
  std::unique_ptr<Stmt> ParseFor() {
    auto stmt = NewStmt(StmtKind::For, Next().line);
    // Each is a foreign word, so this throws with the error that names it, before ExpectName would
    // look at the token.
    if (IsWord(Peek(), u"each")) CheckForeign(Peek());
    stmt->target = NewExpr(ExprKind::Name, Peek().line);
    stmt->target->name = ExpectName();
    ExpectSymbol(u"=");
    stmt->value = ParseExpression();
    ExpectWord(u"to");
    stmt->limit = ParseExpression();
    if (IsWord(Peek(), u"step")) {
      Next();
      stmt->step = ParseExpression();
    }
    ExpectStatementEnd();
    // Raised for the body only, so Exit For is accepted there and refused again behind Next.
    ++m_loops.forDepth;
    stmt->body = ParseBlock();
    --m_loops.forDepth;
    ExpectWord(u"next");
    // The name behind Next is optional, but when given it must be the counter of this loop, which
    // catches loops closed in the wrong order.
    if (Peek().kind == TokenKind::Name && !IsWord(Peek(), u"else")) {
      if (!EqualsNoCase(Peek().text, stmt->target->name)) Expected(u"'Next " + stmt->target->name + u"'");
      Next();
    }
    return stmt;
  }

  // Leaves the statement untouched when neither While nor Until follows. A Do loop with no
  // condition at either end keeps a null value, and `until` tells whether a true condition ends
  // the loop or continues it.
  void ParseLoopCondition(Stmt& stmt) {
    if (IsWord(Peek(), u"while") || IsWord(Peek(), u"until")) {
      stmt.until = IsWord(Next(), u"until");
      stmt.value = ParseExpression();
    }
  }

  std::unique_ptr<Stmt> ParseDo() {
    auto stmt = NewStmt(StmtKind::Loop, Next().line);
    ParseLoopCondition(*stmt);
    ExpectStatementEnd();
    ++m_loops.doDepth;
    stmt->body = ParseBlock();
    --m_loops.doDepth;
    const std::int32_t loopLine = Peek().line;
    ExpectWord(u"loop");
    if (IsWord(Peek(), u"while") || IsWord(Peek(), u"until")) {
      // A value that is already set came from the Do line, as nothing else fills it before this.
      if (stmt->value != nullptr)
        Fail(ScriptErrorCode::Syntax, u"Syntax error: a loop has its condition at its start or at its end, not both", loopLine);
      // Tells Do ... Loop While, whose body runs before the first test, from Do While ... Loop,
      // which may not run its body at all.
      stmt->testAtEnd = true;
      ParseLoopCondition(*stmt);
    }
    return stmt;
  }

  // Gives the same kind of statement as Do While with the test at the start. The count of Do loops
  // is not raised, so Exit Do is refused in a While that has no Do around it.
  std::unique_ptr<Stmt> ParseWhile() {
    auto stmt = NewStmt(StmtKind::Loop, Next().line);
    stmt->value = ParseExpression();
    ExpectStatementEnd();
    stmt->body = ParseBlock();
    ExpectWord(u"wend");
    return stmt;
  }

  // Checks against what is open at this point: Exit Sub needs a Sub and Exit Function a Function,
  // so the wrong word of the two is refused.
  std::unique_ptr<Stmt> ParseExit() {
    auto stmt = NewStmt(StmtKind::Exit, Next().line);
    const Token& what = Peek();
    if (IsWord(what, u"do") && m_loops.doDepth > 0) {
      stmt->exit = ExitKind::Do;
    } else if (IsWord(what, u"for") && m_loops.forDepth > 0) {
      stmt->exit = ExitKind::For;
    } else if ((IsWord(what, u"sub") || IsWord(what, u"function")) && m_procedureKind != nullptr &&
               EqualsNoCase(what.text, m_procedureKind)) {
      stmt->exit = ExitKind::Procedure;
    } else {
      Fail(ScriptErrorCode::Syntax, u"Syntax error: 'Exit " + what.text + u"' outside of what it leaves", stmt->line);
    }
    Next();
    return stmt;
  }

  // The procedure is recorded once its End has been read. Parameter names must differ from one
  // another and the name from those of the procedures already recorded, in both cases without
  // regard to case.
  void ParseProcedure() {
    const Token& keyword = Next();
    const std::int32_t line = keyword.line;
    const bool isFunction = IsWord(keyword, u"function");
    if (m_unit != ScriptUnit::Program || m_procedureKind != nullptr || m_blockDepth > 1)
      Fail(ScriptErrorCode::Syntax, u"Syntax error: a Sub or Function is defined at the top level only", line);
    Procedure procedure;
    procedure.isFunction = isFunction;
    procedure.line = line;
    procedure.name = ExpectName();
    for (const Procedure& other : m_program.procedures)
      if (EqualsNoCase(other.name, procedure.name))
        Fail(ScriptErrorCode::NameDeclaredTwice, u"Name declared twice: " + Quoted(procedure.name), line);
    if (IsSymbol(Peek(), u"(")) {
      Next();
      while (!IsSymbol(Peek(), u")")) {
        Parameter parameter;
        // Without ByVal or ByRef the parameter keeps the default that Parameter declares.
        if (IsWord(Peek(), u"byval") || IsWord(Peek(), u"byref")) parameter.byRef = IsWord(Next(), u"byref");
        parameter.name = ExpectName();
        for (const Parameter& other : procedure.params)
          if (EqualsNoCase(other.name, parameter.name))
            Fail(ScriptErrorCode::NameDeclaredTwice, u"Name declared twice: " + Quoted(parameter.name), line);
        procedure.params.push_back(std::move(parameter));
        if (!IsSymbol(Peek(), u",")) break;
        Next();
      }
      ExpectSymbol(u")");
    }
    ExpectStatementEnd();
    // Added before the body is read, because ParseDim writes to the last entry. As procedures
    // cannot nest, entry i of `locals` belongs to entry i of `procedures`, although that list
    // grows only at the end.
    m_program.locals.emplace_back();
    m_procedureKind = isFunction ? u"function" : u"sub";
    const LoopContext outer = m_loops;
    // The body starts with no loops open, so its Exit statements can refer only to loops of its
    // own.
    m_loops = {};
    procedure.body = ParseBlock();
    m_loops = outer;
    // Back at the top level, where further procedures and global declarations are accepted.
    m_procedureKind = nullptr;
    if (!(IsWord(Peek(), u"end") && IsWord(Peek(1), isFunction ? u"function" : u"sub")))
      Expected(isFunction ? u"'End Function'" : u"'End Sub'");
    Next();
    Next();
    m_program.procedures.push_back(std::move(procedure));
  }

  // --- Expressions -------------------------------------------------------------------------
  std::unique_ptr<Expr> NewExpr(ExprKind kind, std::int32_t line) const {
    auto expr = std::make_unique<Expr>();
    expr->kind = kind;
    expr->line = line;
    return expr;
  }

  // Makes a unary node when `right` is null and a binary one otherwise.
  std::unique_ptr<Expr> MakeOperator(ScriptOp op, std::int32_t line, std::unique_ptr<Expr> left, std::unique_ptr<Expr> right) {
    auto expr = NewExpr(right != nullptr ? ExprKind::Binary : ExprKind::Unary, line);
    expr->op = op;
    // Depth is tracked in the tree because a chain such as 1 + 2 + 3 grows by one level per
    // operator in a loop of the parser, where Nest does not count it. The limit bounds how deep a
    // walk over the finished tree has to go.
    expr->depth = 1 + std::max(left->depth, right != nullptr ? right->depth : 0);
    if (expr->depth > kMaxExpressionDepth)
      Fail(ScriptErrorCode::TooDeeplyNested, u"Expression nested too deeply", line);
    expr->args.push_back(std::move(left));
    if (right != nullptr) expr->args.push_back(std::move(right));
    return expr;
  }

  std::unique_ptr<Expr> ParseExpression() { return ParseBinaryLevel(0); }

  // Binary levels from the loosest: Imp, Eqv, Xor, Or, And, (Not), comparisons, &, + -, Mod,
  // \, * /; then unary - and ^.
  static constexpr int kLevelCount = 11;
  // Not shares the level of the comparisons: ParseBinaryLevel looks for it before each operand of
  // that level.
  static constexpr int kNotLevel = 5;  // Not binds looser than the comparisons

  // Sets `op` only when the token is an operator of exactly this level, so a tighter or looser one
  // ends the caller's loop.
  bool MatchOperator(int level, const Token& token, ScriptOp& op) const {
    struct Entry {
      int level;
      std::u16string_view text;
      ScriptOp op;
    };
    static constexpr Entry kOperators[] = {
        {0, u"imp", ScriptOp::Imp},       {1, u"eqv", ScriptOp::Eqv},        {2, u"xor", ScriptOp::Xor},
        {3, u"or", ScriptOp::Or},         {4, u"and", ScriptOp::And},        {5, u"=", ScriptOp::Equal},
        {5, u"<>", ScriptOp::NotEqual},   {5, u"<", ScriptOp::Less},         {5, u">", ScriptOp::Greater},
        {5, u"<=", ScriptOp::LessEqual},  {5, u">=", ScriptOp::GreaterEqual}, {6, u"&", ScriptOp::Concat},
        {7, u"+", ScriptOp::Add},         {7, u"-", ScriptOp::Subtract},     {8, u"mod", ScriptOp::Modulo},
        {9, u"\\", ScriptOp::IntDivide}, {10, u"*", ScriptOp::Multiply},    {10, u"/", ScriptOp::Divide},
    };
    for (const Entry& entry : kOperators) {
      if (entry.level != level) continue;
      // Operators made of letters arrive as Name tokens and match without regard to case, the
      // others as symbols.
      const bool word = entry.text[0] >= u'a' && entry.text[0] <= u'z';
      if (word ? IsWord(token, entry.text) : IsSymbol(token, entry.text)) {
        op = entry.op;
        return true;
      }
    }
    return false;
  }

  // Each level takes its operands from the next tighter one. In 1 + 2 * 3 the level of + reads 1,
  // then gets its right operand from below, where 2 * 3 is joined first, giving 7. The loop makes
  // operators of one level group from the left: 7 - 2 - 1 is (7 - 2) - 1.
  std::unique_ptr<Expr> ParseBinaryLevel(int level) {
    if (level >= kLevelCount) return ParseNegate();
    const auto operand = [&]() {
      if (level == kNotLevel && IsWord(Peek(), u"not")) {
        const std::int32_t line = Next().line;
        Nest(line);
        // Calls its own level and not the next one, so Not takes in a whole comparison, Not 1 = 2
        // being Not (1 = 2), and may be repeated.
        auto inner = ParseBinaryLevel(level);
        --m_nesting;
        return MakeOperator(ScriptOp::Not, line, std::move(inner), nullptr);
      }
      return ParseBinaryLevel(level + 1);
    };
    std::unique_ptr<Expr> left = operand();
    // The starting value is not used; MatchOperator sets the real one before it is read.
    ScriptOp op = ScriptOp::Add;
    while (MatchOperator(level, Peek(), op)) {
      const std::int32_t line = Next().line;
      left = MakeOperator(op, line, std::move(left), operand());
    }
    return left;
  }

  // Counts open parentheses, argument lists, Not and signs, which cost the parser a deeper call.
  // Callers lower the count again when the inner part is done, so it measures depth and not the
  // number of them.
  void Nest(std::int32_t line) {
    if (++m_nesting > kMaxBlockNesting) Fail(ScriptErrorCode::TooDeeplyNested, u"Expression nested too deeply", line);
  }

  // A sign takes in powers but not products: -2 ^ 2 is -(2 ^ 2) = -4, and -2 * 3 is (-2) * 3.
  std::unique_ptr<Expr> ParseNegate() {
    if (IsSymbol(Peek(), u"-") || IsSymbol(Peek(), u"+")) {
      const bool minus = IsSymbol(Peek(), u"-");
      const std::int32_t line = Next().line;
      Nest(line);
      auto inner = ParseNegate();
      --m_nesting;
      // A plus leaves no node, so +x is x itself, whatever its type.
      if (!minus) return inner;
      return MakeOperator(ScriptOp::Negate, line, std::move(inner), nullptr);
    }
    return ParsePower();
  }

  // The loop groups powers from the left, so 2 ^ 3 ^ 2 is 8 ^ 2 = 64.
  std::unique_ptr<Expr> ParsePower() {
    std::unique_ptr<Expr> left = ParsePrimary();
    while (IsSymbol(Peek(), u"^")) {
      const std::int32_t line = Next().line;
      std::unique_ptr<Expr> right;
      // A minus directly behind ^ belongs to the exponent, as in 2 ^ -1. ParseNegate then also
      // takes the powers that follow, so 2 ^ -1 ^ 2 is 2 ^ -(1 ^ 2).
      if (IsSymbol(Peek(), u"-")) {
        right = ParseNegate();
      } else {
        right = ParsePrimary();
      }
      left = MakeOperator(ScriptOp::Power, line, std::move(left), std::move(right));
    }
    return left;
  }

  // Reads a literal, an expression in parentheses or a name with its arguments.
  std::unique_ptr<Expr> ParsePrimary() {
    const Token& token = Peek();
    CheckForeign(token);
    if (token.kind == TokenKind::Number || token.kind == TokenKind::Text) {
      auto expr = NewExpr(ExprKind::Literal, token.line);
      expr->literal = token.number;
      Next();
      return expr;
    }
    if (IsSymbol(token, u"(")) {
      const std::int32_t line = Next().line;
      Nest(line);
      auto inner = ParseExpression();
      --m_nesting;
      ExpectSymbol(u")");
      // Parentheses leave no node of their own, just this mark, so that an argument written as (v)
      // is passed as a copy even to a parameter taken by reference.
      inner->byValue = true;
      return inner;
    }
    if (IsWord(token, u"true") || IsWord(token, u"false") || IsWord(token, u"empty")) {
      auto expr = NewExpr(ExprKind::Literal, token.line);
      // For Empty the literal keeps the value a new ScriptValue has.
      if (!IsWord(token, u"empty")) expr->literal = ScriptValue::Boolean(IsWord(token, u"true"));
      Next();
      return expr;
    }
    if (token.kind == TokenKind::Name) {
      const std::u16string lower = ToLowerWide(token.text);
      // These two are reserved so that nothing can be declared under their names, but they are
      // called like functions and must pass here.
      const bool callable = lower == u"tags" || lower == u"ubound";
      if (!callable && std::find(kReservedWords.begin(), kReservedWords.end(), lower) != kReservedWords.end())
        Expected(u"a value");
      return ParseNameExpr();
    }
    Expected(u"a value");
  }

  // A name, with its arguments when "(" follows.
  std::unique_ptr<Expr> ParseNameExpr() {
    // Serves as the start of a statement and as a value. What the name stands for is left open: a
    // variable, an array element and a call give the same kind of node.
    const Token& token = Peek();
    CheckForeign(token);
    if (token.kind != TokenKind::Name) Expected(u"a name");
    const std::u16string lower = ToLowerWide(token.text);
    if (lower != u"tags" && lower != u"ubound" &&
        std::find(kReservedWords.begin(), kReservedWords.end(), lower) != kReservedWords.end())
      Expected(u"a name");
    auto expr = NewExpr(ExprKind::Name, token.line);
    expr->name = Next().text;
    if (IsSymbol(Peek(), u"(")) {
      Next();
      Nest(expr->line);
      // Keeps F() apart from F, as both have no arguments.
      expr->hasParentheses = true;
      if (!IsSymbol(Peek(), u")")) {
        do {
          auto argument = ParseExpression();
          // An argument lies one level below the name, so nested calls count towards the depth of
          // an operator around them.
          expr->depth = std::max(expr->depth, argument->depth + 1);
          expr->args.push_back(std::move(argument));
        } while (IsSymbol(Peek(), u",") && (Next(), true));
      }
      ExpectSymbol(u")");
      --m_nesting;
    }
    return expr;
  }

  // Filled by the constructor and not changed afterwards; its last token is the EndOfText.
  std::vector<Token> m_tokens;
  std::size_t m_pos = 0;
  ScriptUnit m_unit;
  Program m_program;
  const char16_t* m_procedureKind = nullptr;  // "sub" or "function" inside a procedure
  // 1 while the top-level statements are read, 2 or more inside a block or procedure.
  int m_blockDepth = 0;
  int m_nesting = 0;
  // Above 0 while the statements of a one-line If are read, which is when Else ends a statement.
  int m_oneLine = 0;
  LoopContext m_loops;
};

}  // namespace

// Throws ScriptRunError with the line when the source does not follow the language. The parser
// lives just for this call, and the tokens copy their text, so `source` is not needed after the
// parser has been constructed.
Program ParseScript(std::u16string_view source, ScriptUnit unit) { return Parser(source, unit).Parse(); }

}  // namespace zorvik
