// Filters on records of named, typed fields, such as  Level > 10 AND Name LIKE 'Tank*'.
// Filters arrive from clients: SetExpression compiles the text once into a postfix program,
// Evaluate runs it per record without allocating; neither recurses per operator of a
// chain, and parentheses nest at most kMaxNesting deep.
//
// Grouping: * and / bind tighter than + and -, which bind tighter than the relations, which
// bind tighter than AND and OR. + - * / group to the left (10 - 3 - 2 is 5); relations, AND
// and OR group to the right, AND and OR binding equally (A OR B AND C is A OR (B AND C),
// A AND B OR C is A AND (B OR C)), as stored filters expect.
//
// Values: a relation gives 1 or 0; arithmetic keeps doubles between operators. The left
// operand's field type decides how an operator compares: text (1) with wildcards, dates
// and times (6, 7, 8) as instants, anything else as numbers. AND and OR take the bitwise
// AND and OR of their operands cut to 32-bit integers. A record passes when the result is
// above 0 and no error was met on the way.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zorvik {

// "*" any run of characters, also none; "?" one character; anything else itself, case
// counting. The whole text must match. Time bounded by the pattern's length times the
// text's.
bool MatchWildcard(std::u16string_view pattern, std::u16string_view text);

class CFilterExpression {
 public:
  static constexpr int kMaxNesting = 100;

  // Reads [Objects] FilterCaseSensitive of the project (1 unless set otherwise).
  CFilterExpression();
  virtual ~CFilterExpression();

  // Compiles the filter for records whose fields have these names and types (a missing
  // type is a number). The first two characters of delimiters enclose names that hold
  // blanks ("[]"). An empty filter lets every record pass. false with the error text set
  // when the filter does not parse; every record then fails until a filter parses.
  bool SetExpression(std::span<const std::u16string> fieldNames, std::span<const std::uint16_t> fieldTypes,
                     std::u16string_view filter, std::u16string_view delimiters);
  // The record's field texts in the order of the names.
  bool Evaluate(std::span<const std::u16string_view> record);
  bool Evaluate(std::span<const std::u16string> record);

  // The last parse or evaluation error, empty when there was none.
  const std::u16string& GetErrorText() const { return m_errorText; }
  bool IsValid() const { return m_valid; }
  bool IsCaseSensitive() const { return m_caseSensitive; }

  enum class Op : std::uint8_t { Operand, Add, Sub, Mul, Div, Eq, Ne, Lt, Gt, Le, Ge, And, Or, Like, NotLike };
  enum class OperandKind : std::uint8_t { Field, Literal, Number, Unknown };

  struct Operand {
    OperandKind kind = OperandKind::Unknown;
    // The token as written (with its quotes or brackets).
    std::u16string token;
    // The literal's inner text, or the number's text.
    std::u16string value;
    std::int32_t field = -1;
    std::uint16_t type = 0;
    // The token read as a number, for AND and OR, which do not look fields up.
    double logicValue = 0;
    // A literal's or number's value as the number operators read it.
    bool blank = false;
    bool isNumber = false;
    double number = 0;
  };
  struct Instruction {
    Op op = Op::Operand;
    std::uint32_t operand = 0;
  };

  // The compiled filter in postfix order, for callers that translate it (database criteria).
  std::span<const Instruction> GetProgram() const { return m_program; }
  std::span<const Operand> GetOperands() const { return m_operands; }

 private:
  class Parser;
  template <typename Field>
  class Machine;
  template <typename Field>
  bool EvaluateRecord(std::span<const Field> record);

  bool m_valid = true;
  bool m_caseSensitive = true;
  std::u16string m_errorText;
  std::vector<std::u16string> m_fieldNames;
  std::vector<std::uint16_t> m_fieldTypes;
  std::vector<Operand> m_operands;
  std::vector<Instruction> m_program;
  // What an operator met that fails the record; written out as the error text only then.
  enum class ErrorKind : std::uint8_t { None, MissingSymbol, OperationNotDefined, NotANumber };
  struct ErrorRef {
    ErrorKind kind = ErrorKind::None;
    Op op = Op::Operand;
    // The operand named (missing symbol, operation not defined), or none for a result.
    std::uint32_t operand = 0;
    bool onResult = false;
    double result = 0;
    // The value that is not a number.
    std::u16string_view text;
  };
  // One value of the evaluation stack: an operand of the program or an operator's result,
  // with the error that result carries (an index into m_errors, or none).
  static constexpr std::int32_t kNoError = -1;
  struct Slot {
    bool computed = false;
    std::uint32_t operand = 0;
    double value = 0;
    std::int32_t error = kNoError;
  };
  // Scratch of the evaluation, sized by SetExpression: no operator adds more than one error.
  std::vector<Slot> m_stack;
  std::vector<ErrorRef> m_errors;
};

}  // namespace zorvik
