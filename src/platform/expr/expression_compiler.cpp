// The parser: recursive descent over the tokens, one function per precedence level, emitting
// the block's instructions as it goes (no tree). Forward jumps are patched once their target
// is known.
#include <bit>
#include <cstring>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/expr/expression_code.h"
#include "platform/expr/expression_engine.h"
#include "platform/expr/expression_functions.h"
#include "platform/expr/expression_lexer.h"
#include "util/diagnostic_log.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

using expr::Lexer;
using expr::Op;
using expr::Tok;
using expr::Token;

// WriteAt copies the bytes of a value as they lie in memory, so on a big-endian host the block
// would break its little-endian format.
static_assert(std::endian::native == std::endian::little, "the block is written in host order");

// This bounds the parser's own recursion, as every level costs more than a dozen nested calls. NOT
// and the signs count as well, and so does the innermost operand: 99 parentheses around a number
// pass, 100 fail.
constexpr int kMaxNesting = 100;  // parentheses, calls and indexes inside each other
constexpr std::u16string_view kQualityField = u"Quality";

// Thrown from any depth of the parser and caught in CompileExpression. A position of -1 means that
// no single place in the text is to blame.
struct Failure {
  CompileError error;
};

// One binary precedence level: its operators and the instruction of each.
struct BinaryOp {
  Tok token;
  Op op;
};
struct Level {
  std::initializer_list<BinaryOp> ops;
};
// From the loosest binding to the tightest (below NOT, above the unary operators).
const Level kLevels[] = {
    {{{Tok::Eq, Op::Eq}, {Tok::Ne, Op::Ne}, {Tok::Lt, Op::Lt}, {Tok::Gt, Op::Gt}, {Tok::Le, Op::Le}, {Tok::Ge, Op::Ge}}},
    {{{Tok::Pipe, Op::BitOr}}},
    {{{Tok::Caret, Op::BitXor}}},
    {{{Tok::Amp, Op::BitAnd}}},
    {{{Tok::Plus, Op::Add}, {Tok::Minus, Op::Sub}}},
    {{{Tok::Star, Op::Mul}, {Tok::Slash, Op::Div}, {Tok::Percent, Op::Mod}}},
};
// At this level ParseBinary hands over to ParseUnary, so a row added to kLevels needs no other
// change. The order makes "a & 1 <= 1" read as (a & 1) <= 1.
constexpr int kLevelCount = static_cast<int>(std::size(kLevels));

// Compiles one text, once. Each grammar function starts with m_token on its first token, leaves it
// on the first token after its part, and emits code that adds exactly one value to the machine's
// stack. The text is held as a view, so it must outlive the object.
class Compiler {
 public:
  explicit Compiler(std::u16string_view text) : m_text(text), m_lexer(text) {
    // The header's room is taken first, so that code offsets count from the block's start; Compile
    // fills it in when the length is known.
    m_code.resize(expr::kHeaderSize);
    Advance();
  }

  std::vector<std::uint8_t> Compile() {
    if (m_token.kind == Tok::End) return EmptyForm();
    ParseOr();
    // ParseOr stops at the first token it cannot use, so "1 2" ends up here with the 2 left over.
    if (m_token.kind != Tok::End) Unexpected();
    // Tested before the length is narrowed to its 16-bit field.
    if (m_code.size() > static_cast<std::size_t>(kMaxCodeSize))
      throw Failure{{-1, FormatWide(u"the compiled expression needs %u bytes, more than the %d a block can hold",
                                    m_code.size(), kMaxCodeSize)}};
    expr::WriteAt<std::uint16_t>(m_code.data(), static_cast<std::uint16_t>(m_code.size()));
    expr::WriteAt<std::uint16_t>(m_code.data() + 2, expr::kCodeFormat);
    // Moves the code out, which leaves the compiler unfit for a second call.
    return std::move(m_code);
  }

  static std::vector<std::uint8_t> EmptyForm() {
    return {static_cast<std::uint8_t>(kEmptyCodeSize), 0, 0, 0};
  }

 private:
  // --- Tokens and errors -----------------------------------------------------------------------
  void Advance() { m_token = m_lexer.Next(); }

  // Token positions count from 0, reported ones from 1.
  [[noreturn]] void Fail(const Token& at, std::u16string message) {
    throw Failure{{at.position + 1, std::move(message)}};
  }

  [[noreturn]] void Unexpected(std::u16string_view expected = {}) {
    std::u16string message;
    if (m_token.kind == Tok::Unterminated)
      Fail(m_token, FormatWide(u"syntax error at position %d: text without its closing quote", m_token.position + 1));
    if (m_token.kind == Tok::End)
      message = FormatWide(u"syntax error at position %d: unexpected end of the expression", m_token.position + 1);
    else
      message = FormatWide(u"syntax error at position %d: unexpected '%s'", m_token.position + 1,
                           m_token.source.substr(0, 32));
    if (!expected.empty()) message += FormatWide(u" (%s expected)", expected);
    Fail(m_token, std::move(message));
  }

  void Expect(Tok kind, std::u16string_view what) {
    if (m_token.kind != kind) Unexpected(what);
    Advance();
  }

  // --- Emission ------------------------------------------------------------------------------
  void Emit(Op op) { m_code.push_back(static_cast<std::uint8_t>(op)); }

  template <typename T>
  void EmitValue(T value) {
    const std::size_t at = m_code.size();
    m_code.resize(at + sizeof(T));
    expr::WriteAt<T>(m_code.data() + at, value);
  }

  // The order must match ReadKey, and each width comes from the field's own type, so a changed
  // type in TagAddressKey would shift the bytes that ReadKey expects.
  void EmitKey(const TagAddressKey& key) {
    EmitValue(key.tag);
    EmitValue(key.index);
    EmitValue(key.member);
    EmitValue(key.field);
    EmitValue(key.extra);
  }

  // Pushes one value: counts the machine's stack depth, which the block may not exceed.
  void Pushed(const Token& at) {
    if (++m_depth > expr::kMaxStack) Fail(at, FormatWide(u"the expression is nested too deeply at position %d", at.position + 1));
  }
  // Emit does not count, so whoever emits an instruction must account for its effect. For "1 + 2 *
  // 3" the depth runs 1, 2, 3, then 2 after the product and 1 after the sum.
  void Popped(int count = 1) { m_depth -= count; }

  // A jump with its distance still open; Land patches it to the current end.
  std::size_t EmitJump(Op op) {
    // The offset returned is the end of the operand, where the distance is counted from; Land
    // finds the two bytes to patch just before it.
    Emit(op);
    EmitValue<std::uint16_t>(0);
    return m_code.size();
  }
  void Land(std::size_t jumpEnd) {
    const std::size_t distance = m_code.size() - jumpEnd;
    if (distance > 0xFFFF) throw Failure{{-1, u"the expression is too long to compile"}};
    expr::WriteAt<std::uint16_t>(m_code.data() + jumpEnd - 2, static_cast<std::uint16_t>(distance));
  }

  // Leaves the stack count to the caller, because ParseShortCircuit emits a constant that replaces
  // a value already counted.
  void EmitInteger(std::int32_t value) {
    Emit(Op::PushInt);
    EmitValue(value);
  }

  // Gives the level back when the scope ends. If the constructor throws, the destructor does not
  // run and the count stays high, which has no effect as the failure ends the compile.
  struct Nest {
    explicit Nest(Compiler& c) : compiler(c) {
      if (++compiler.m_nesting > kMaxNesting)
        compiler.Fail(compiler.m_token, FormatWide(u"the expression is nested too deeply at position %d",
                                                   compiler.m_token.position + 1));
    }
    ~Nest() { --compiler.m_nesting; }
    Compiler& compiler;
  };

  // --- Grammar -------------------------------------------------------------------------------
  // a OR b: a true a skips b and gives 1; otherwise b as 0/1. AND the other way round.
  void ParseOr() { ParseShortCircuit(Tok::Or, Op::JumpIfTrue, 1, &Compiler::ParseAnd); }
  void ParseAnd() { ParseShortCircuit(Tok::And, Op::JumpIfFalse, 0, &Compiler::ParseNot); }

  void ParseShortCircuit(Tok keyword, Op jump, std::int32_t decided, void (Compiler::*operand)()) {
    (this->*operand)();
    // Without a keyword the operand's value stays as it is and is not turned into 0 or 1. In a
    // chain, the result of one round is the left operand that the next round tests.
    while (m_token.kind == keyword) {
      Advance();
      // For "1 OR 2" this jump covers 9 bytes: the push of 2 (5), ToBool (1) and the closing jump
      // (3). It lands on the push of 1, which the closing jump passes over with a distance of 5.
      const std::size_t decide = EmitJump(jump);
      // The jump takes the left value off the stack, so the right operand reuses its place.
      Popped();
      (this->*operand)();
      Emit(Op::ToBool);
      const std::size_t skip = EmitJump(Op::Jump);
      Land(decide);
      EmitInteger(decided);
      Land(skip);
    }
  }

  // NOT binds looser than comparisons, so "NOT a < b" negates the comparison. Operands of binary
  // operators never come through here, so "1 + NOT a" is a syntax error unless the NOT is in
  // parentheses.
  void ParseNot() {
    if (m_token.kind != Tok::Not) return ParseBinary(0);
    Nest nest(*this);
    Advance();
    ParseNot();
    Emit(Op::Not);
  }

  void ParseBinary(int level) {
    if (level == kLevelCount) return ParseUnary();
    ParseBinary(level + 1);
    for (;;) {
      const BinaryOp* found = nullptr;
      for (const BinaryOp& op : kLevels[level].ops)
        if (op.token == m_token.kind) found = &op;
      if (found == nullptr) return;
      Advance();
      // The right operand is parsed one level tighter, which leaves a second operator of this
      // level to the loop and groups to the left: "8 - 3 - 2" is (8 - 3) - 2 = 3.
      ParseBinary(level + 1);
      Emit(found->op);
      // Two operands go and one result comes, a net loss of one.
      Popped();
    }
  }

  void ParseUnary() {
    const Tok kind = m_token.kind;
    if (kind != Tok::Minus && kind != Tok::Plus && kind != Tok::Tilde) return ParsePrimary();
    Nest nest(*this);
    Advance();
    // Marks where the operand's code begins, so that FoldNegation can tell whether it is a lone
    // constant.
    const std::size_t operand = m_code.size();
    ParseUnary();
    if (kind == Tok::Plus) return;
    if (kind == Tok::Minus && FoldNegation(operand)) return;
    Emit(kind == Tok::Minus ? Op::Neg : Op::BitNot);
  }

  // "-5" becomes the constant -5 rather than 5 and a negation.
  bool FoldNegation(std::size_t operand) {
    const std::size_t size = m_code.size() - operand;
    const Op op = static_cast<Op>(m_code[operand]);
    std::uint8_t* value = m_code.data() + operand + 1;
    // A 4-byte value and its opcode make 5 bytes, so this size proves that the constant is the
    // whole operand. "-(5)" folds too, since parentheses emit nothing, while "-(5 + 1)" has 11
    // bytes and gets a Neg. In "- -5" both signs fold, giving 5.
    if (op == Op::PushInt && size == 5) {
      const std::int32_t v = expr::ReadAt<std::int32_t>(value);
      // The negation of INT32_MIN does not fit in 32 bits and would be undefined here, so the
      // machine is left to do it.
      if (v == INT32_MIN) return false;
      expr::WriteAt<std::int32_t>(value, -v);
      return true;
    }
    if (op == Op::PushReal && size == 9) {
      expr::WriteAt<double>(value, -expr::ReadAt<double>(value));
      return true;
    }
    return false;
  }

  void ParsePrimary() {
    Nest nest(*this);
    // A copy, because Advance replaces m_token while the value and position are still needed.
    const Token token = m_token;
    switch (token.kind) {
      case Tok::Integer:
        Advance();
        EmitInteger(token.integer);
        return Pushed(token);
      case Tok::Real:
        Advance();
        Emit(Op::PushReal);
        EmitValue(token.real);
        return Pushed(token);
      case Tok::Text:
        Advance();
        // The length operand has 16 bits, so a longer text would be written with a wrong count.
        if (token.text.size() > 0xFFFF) throw Failure{{-1, u"the expression is too long to compile"}};
        Emit(Op::PushText);
        EmitValue(static_cast<std::uint16_t>(token.text.size()));
        for (char16_t ch : token.text) EmitValue(static_cast<std::uint16_t>(ch));
        return Pushed(token);
      case Tok::LParen:
        Advance();
        ParseOr();
        return Expect(Tok::RParen, u"')'");
      case Tok::At:
        Advance();
        if (m_token.kind != Tok::Name) Unexpected(u"a tag name");
        // The tag's value is the name of the tag to read. LoadIndirect swaps that name for the
        // value, so the depth counted for the first load still holds.
        ParseTagReference();
        Emit(Op::LoadIndirect);
        return;
      case Tok::Name:
        return ParseNameUse();
      default:
        Unexpected();
    }
  }

  void ParseNameUse() {
    const Token name = m_token;
    Advance();
    // Only a "(" makes a name a function, so a tag may share its name with one.
    if (m_token.kind != Tok::LParen) return ParseTagReference(name);
    Advance();
    // Comes before the registry lookup because If needs jumps around its branches, which a Call
    // cannot give.
    if (EqualsNoCase(name.source, u"If")) return ParseIf(name);
    const int index = FindExpressionFunction(name.source);
    if (index < 0) Fail(name, FormatWide(u"unknown function '%s' at position %d", name.source, name.position + 1));
    const ExprFunctionSpec& spec = *ExpressionFunctionAt(index);
    const int argc = ParseArguments();
    if (argc < spec.minArgs || argc > spec.maxArgs)
      Fail(name, FormatWide(u"wrong argument count for '%s' at position %d: %s expected, %d given", spec.name,
                            name.position + 1, ArgumentRange(spec), argc));
    Emit(Op::Call);
    EmitValue(static_cast<std::uint16_t>(index));
    EmitValue(static_cast<std::uint8_t>(argc));
    // The name is taken from the registry, not from the text, so "ABS(x)" and "Abs(x)" compile to
    // the same bytes.
    EmitValue(FunctionNameHash(spec.name));
    EmitValue(static_cast<std::uint8_t>(spec.name.size()));
    for (char16_t ch : spec.name) EmitValue(static_cast<std::uint16_t>(ch));
    // The arguments come off before the result is counted. With no arguments the stack still grows
    // by one, so the limit has to be tested here too.
    Popped(argc);
    Pushed(name);
  }

  static std::u16string ArgumentRange(const ExprFunctionSpec& spec) {
    if (spec.minArgs == spec.maxArgs) return FormatWide(u"%d", spec.minArgs);
    if (spec.maxArgs == kAnyArgCount) return FormatWide(u"at least %d", spec.minArgs);
    return FormatWide(u"%d to %d", spec.minArgs, spec.maxArgs);
  }

  // After "(": the arguments and ")"; their count.
  int ParseArguments() {
    int count = 0;
    // Handled apart because ParseOr would reject the ")". After a comma an argument is required,
    // so "f(1,)" is an error.
    if (m_token.kind == Tok::RParen) {
      Advance();
      return 0;
    }
    for (;;) {
      ParseOr();
      if (++count > kAnyArgCount) Fail(m_token, FormatWide(u"too many arguments at position %d", m_token.position + 1));
      if (m_token.kind == Tok::RParen) break;
      Expect(Tok::Comma, u"',' or ')'");
    }
    Advance();
    return count;
  }

  // If(condition, then, else): only the branch taken runs.
  void ParseIf(const Token& name) {
    auto fail = [&] {
      Fail(name, FormatWide(u"wrong argument count for 'If' at position %d: 3 expected", name.position + 1));
    };
    if (m_token.kind == Tok::RParen) fail();
    ParseOr();
    const std::size_t toElse = EmitJump(Op::JumpIfFalse);
    Popped();
    if (m_token.kind != Tok::Comma) fail();
    Advance();
    ParseOr();
    const std::size_t toEnd = EmitJump(Op::Jump);
    // Only one branch runs, so the first one's value is taken back before the other is counted;
    // otherwise each If would seem to leave two values.
    Popped();
    // The false case must land behind the jump that ends the first branch. In If(c, 1, 2) that is
    // 8 bytes on: 5 for the push of 1 and 3 for the jump.
    Land(toElse);
    if (m_token.kind != Tok::Comma) fail();
    Advance();
    ParseOr();
    if (m_token.kind != Tok::RParen) fail();
    Advance();
    Land(toEnd);
  }

  // Name [index] .Member ->Field, the name already read (or still the current token).
  void ParseTagReference(std::optional<Token> read = std::nullopt) {
    const Token name = read ? *read : m_token;
    if (!read) Advance();
    std::u16string lookup(name.source);
    bool computedIndex = false;
    if (m_token.kind == Tok::LBracket) {
      Advance();
      // m_token is already the first token of the index, so a copy of the lexer looks one further
      // without consuming anything. "[3]" becomes part of the name looked up now, while "[3 + 1]"
      // is compiled as an expression.
      Lexer ahead = m_lexer;
      if (m_token.kind == Tok::Integer && ahead.Next().kind == Tok::RBracket) {
        lookup += FormatWide(u"[%d]", m_token.integer);
        Advance();
      } else {
        ParseOr();
        // Element 0 stands in for the lookup; the real index is on the stack for LoadIndexed.
        lookup += u"[0]";
        computedIndex = true;
      }
      Expect(Tok::RBracket, u"']'");
    }
    if (m_token.kind == Tok::Dot) {
      Advance();
      if (m_token.kind != Tok::Name) Unexpected(u"a member name");
      lookup += u'.';
      lookup += m_token.source;
      Advance();
    }
    if (m_token.kind == Tok::Arrow) {
      Advance();
      if (m_token.kind == Tok::Integer) {
        lookup += FormatWide(u"->%d", m_token.integer);
      } else if (m_token.kind == Tok::Name && EqualsNoCase(m_token.source, kQualityField)) {
        lookup += FormatWide(u"->%u", kFieldQuality);
      } else {
        Unexpected(u"a field");
      }
      Advance();
    }
    // The span runs up to the start of the next token and so may end in blanks, which TrimEnd
    // removes for the messages.
    const std::u16string_view written =
        m_text.substr(static_cast<std::size_t>(name.position), static_cast<std::size_t>(m_token.position - name.position));
    TagAddressKey key;
    // The compile error names the tag: the tags database need not log it as well.
    std::u16string unused;
    if (!DBGetVarExplained(key, lookup, unused))
      Fail(name, FormatWide(u"unknown tag '%s' at position %d", TrimEnd(written), name.position + 1));
    const TagDefinition* definition = nullptr;
    TagAddressKey element = key;
    // The definition belongs to the tag as a whole, so the field is cleared for the search. When
    // none is found, definition stays null and the two checks that need it are skipped.
    element.field = 0;
    CVFindVar(element, &definition, nullptr, 0);
    if (computedIndex && definition != nullptr && definition->ArraySize() == 0)
      Fail(name, FormatWide(u"'%s' at position %d is not an array", name.source, name.position + 1));
    if (definition != nullptr && definition->IsClass() && (key.member & kMemberMask) == 0)
      Fail(name, FormatWide(u"'%s' at position %d is a class tag: name one of its members", TrimEnd(written),
                            name.position + 1));
    if ((key.field & kFieldMask) != kFieldValue && (key.field & kFieldMask) != kFieldQuality)
      Fail(name, FormatWide(u"field %d of '%s' at position %d cannot be read", key.field & kFieldMask,
                            TrimEnd(written), name.position + 1));
    Emit(computedIndex ? Op::LoadIndexed : Op::LoadTag);
    EmitKey(key);
    // The index goes and the element's value takes its place.
    if (computedIndex) Popped();
    Pushed(name);
  }

  static std::u16string_view TrimEnd(std::u16string_view text) {
    while (!text.empty() && (text.back() == u' ' || text.back() == u'\t')) text.remove_suffix(1);
    return text;
  }

  std::u16string_view m_text;
  Lexer m_lexer;
  Token m_token;
  std::vector<std::uint8_t> m_code;
  // The number of values the machine would hold at the current end of the code; 1 once a whole
  // expression is parsed.
  int m_depth = 0;
  int m_nesting = 0;
};

}  // namespace

// On a Failure the code stays empty and only the error is set. Other exceptions, such as a failed
// allocation, pass through to the caller.
CompileResult CompileExpression(std::u16string_view text) {
  CompileResult result;
  try {
    result.code = Compiler(text).Compile();
  } catch (const Failure& failure) {
    result.error = failure.error;
  }
  return result;
}

namespace {

// `message`, when given, receives the error's message (empty on success); `logged`: the
// error is also a warning in the log.
int CompileInto(const char16_t* text, void* buffer, int size, int* errorPosition, std::u16string* message,
                bool logged = true) {
  const std::u16string_view source = text != nullptr ? std::u16string_view(text) : std::u16string_view();
  CompileResult result = CompileExpression(source);
  // Compared as signed numbers, so a negative size counts as too small.
  if (!result.error && static_cast<int>(result.code.size()) > size)
    result.error = CompileError{-1, FormatWide(u"the compiled expression needs %u bytes, more than the buffer's %d",
                                               result.code.size(), size)};
  if (result.error && logged)
    LogLine(LogLevel::Warning, FormatWide(u"Expression \"%s\": %s", source, result.error->message));
  // A failed compile still writes the empty form if it fits, so the buffer does not keep an older
  // block that could be run by mistake.
  const std::vector<std::uint8_t> written = result.error ? Compiler::EmptyForm() : std::move(result.code);
  if (buffer != nullptr && static_cast<int>(written.size()) <= size)
    std::memcpy(buffer, written.data(), written.size());
  // 0 stands for success, -1 for an error without a place, and anything above 0 is a position
  // counted from 1.
  if (errorPosition != nullptr) *errorPosition = result.error ? result.error->position : 0;
  if (message != nullptr) *message = result.error ? result.error->message : std::u16string();
  // 1 means failure here, the reverse of the catalog's functions.
  return result.error ? 1 : 0;
}

}  // namespace

int MTCompile(const char16_t* text, void* buffer, int size, int, int* errorPosition) {
  return CompileInto(text, buffer, size, errorPosition, nullptr);
}

int MTCompileUnlogged(const char16_t* text, void* buffer, int size, std::u16string& message) {
  return CompileInto(text, buffer, size, nullptr, &message, false);
}

int MTCompile2(const char16_t* text, void* buffer, int size, int, int* errorPosition, char16_t* errorText,
               int errorTextSize, const char16_t* const*, int) {
  std::u16string message;
  const int result = CompileInto(text, buffer, size, errorPosition, &message);
  if (errorText != nullptr && errorTextSize > 0) CopyToBuffer(message, errorText, errorTextSize);
  return result;
}

// Trusts the first two bytes as the length and does not look at the format.
int CompiledLength(const void* code) {
  return code != nullptr ? expr::ReadAt<std::uint16_t>(static_cast<const std::uint8_t*>(code)) : 0;
}

}  // namespace zorvik
