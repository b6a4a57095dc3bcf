/*
 * Runs a compiled expression block: a header with length and format, then instructions carried out
 * one by one on a fixed-size stack of values. RunCode is the way in and makes a Machine for each
 * run it lets through. Run measures an instruction with InstructionSize before Step reads its
 * operands; Step then works on the stack itself or through helpers such as Load, Arithmetic and
 * Call. A step that fails leaves status and message in m_outcome and returns false, which ends the
 * run. Tag values come from ReadTagValue, and their quality goes into the outcome too.
 */
#include "platform/expr/expression_machine.h"

#include <cmath>
#include <cstddef>
#include <new>
#include <span>

#include "platform/expr/expression_code.h"
#include "platform/expr/expression_functions.h"
#include "util/client_scope.h"
#include "util/wide_text.h"

namespace zorvik::expr {

// Gives the full size, opcode included, or 0 when the opcode is unknown or the instruction would
// run past end. Step relies on this and does not check the room for its operands again.
int InstructionSize(const std::uint8_t* p, const std::uint8_t* end) {
  const std::ptrdiff_t room = end - p;
  if (room < 1) return 0;
  int size = 1;
  switch (static_cast<Op>(*p)) {
    case Op::PushInt: size = 5; break;
    case Op::PushReal: size = 9; break;
    case Op::PushText:
      if (room < 3) return 0;
      // Opcode, 16-bit length, then two bytes per character: a text of 3 characters takes 9 bytes.
      size = 3 + 2 * ReadAt<std::uint16_t>(p + 1);
      break;
    case Op::LoadTag:
    case Op::LoadIndexed: size = 1 + kKeySize; break;
    case Op::Jump:
    case Op::JumpIfFalse:
    case Op::JumpIfTrue: size = 3; break;
    case Op::Call:
      if (room < 9) return 0;
      // Opcode 1, index 2, argument count 1, hash 4 and name length 1 make 9 bytes; a name of
      // three characters adds 6, giving 15.
      size = 9 + 2 * p[8];
      break;
    default:
      if (*p >= static_cast<std::uint8_t>(Op::Count)) return 0;
  }
  return size <= room ? size : 0;
}

namespace {

// The machine's stack: values are built in place as they are pushed, so a run that never
// holds a text costs no string construction beyond the values it pushes.
class Stack {
 public:
  Stack() = default;
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;
  ~Stack() {
    while (m_size > 0) Pop();
  }

  bool Push(ExprValue&& value) {
    if (m_size == kMaxStack) return false;
    new (Slot(m_size)) ExprValue(std::move(value));
    ++m_size;
    return true;
  }
  void Pop() { std::destroy_at(&Top(0)); --m_size; }
  ExprValue Take() {
    ExprValue value = std::move(Top(0));
    Pop();
    return value;
  }
  // depth 0 is the top.
  ExprValue& Top(int depth) { return *std::launder(reinterpret_cast<ExprValue*>(Slot(m_size - 1 - depth))); }
  int size() const { return m_size; }
  // The view starts at the deepest of these values, so arguments appear in the order they were
  // pushed. It points into the stack and is good only until they are popped; the caller must know
  // that many exist.
  std::span<ExprValue> Last(int count) {
    if (count == 0) return {};
    return {&Top(count - 1), static_cast<std::size_t>(count)};
  }

 private:
  std::byte* Slot(int index) { return m_storage + static_cast<std::size_t>(index) * sizeof(ExprValue); }

  alignas(ExprValue) std::byte m_storage[kMaxStack * sizeof(ExprValue)];
  int m_size = 0;
};

// Names an element for error messages. When the full key has no name, the tag's name is joined
// with the index, which keys hold negated: -3 prints as [3].
std::u16string ElementText(const TagAddressKey& key) {
  char16_t name[256] = {};
  if (DBGetVarName(key, name, 256)) return name;
  char16_t tagName[256] = {};
  if (!DBGetTagName(key.tag, tagName, 256)) return FormatWide(u"tag number %u", key.tag);
  return FormatWide(u"%s[%d]", tagName, -key.index);
}

bool Compare(Op op, const ExprValue& a, const ExprValue& b) {
  int order;
  // Two texts compare by UTF-16 code units, so case counts and "10" comes before "9". Any other
  // pair is compared as reals.
  if (a.IsText() && b.IsText()) {
    order = a.text().compare(b.text());
  } else {
    const double x = a.AsReal(), y = b.AsReal();
    order = x < y ? -1 : (x > y ? 1 : 0);
    // A NaN leaves order at 0, so without this exit Eq, Le and Ge would come out true.
    if (std::isnan(x) || std::isnan(y)) return op == Op::Ne;
  }
  switch (op) {
    case Op::Eq: return order == 0;
    case Op::Ne: return order != 0;
    case Op::Lt: return order < 0;
    case Op::Gt: return order > 0;
    case Op::Le: return order <= 0;
    default: return order >= 0;
  }
}

class Machine {
 public:
  Machine(const std::uint8_t* code, int taskId) : m_code(code), m_taskId(taskId) {}

  // The outcome is moved out on return, so a Machine serves one run. The block must be readable
  // for as many bytes as its length word says, and for the first four in any case.
  RunOutcome Run() {
    const int length = ReadAt<std::uint16_t>(m_code);
    const std::uint16_t format = ReadAt<std::uint16_t>(m_code + 2);
    if (length == kEmptyCodeSize && format == 0) {
      m_outcome.value = ExprValue::Integer(0);
      return std::move(m_outcome);
    }
    if (length <= kHeaderSize || format != kCodeFormat) return Invalid();
    const std::uint8_t* pc = m_code + kHeaderSize;
    const std::uint8_t* end = m_code + length;
    while (pc < end) {
      const int size = InstructionSize(pc, end);
      if (size == 0) return Invalid();
      const std::uint8_t* operand = pc + 1;
      const Op op = static_cast<Op>(*pc);
      // pc moves on before Step, so jump distances count from the next instruction. They are
      // unsigned, so pc only goes forward and a run takes at most one step per code byte.
      pc += size;
      if (!Step(op, operand, pc, end)) return std::move(m_outcome);
    }
    // Complete code leaves just its result; any other number of values means damage.
    if (m_stack.size() != 1) return Invalid();
    m_outcome.value = m_stack.Take();
    return std::move(m_outcome);
  }

 private:
  bool Fail(ExprStatus status, std::u16string message) {
    m_outcome.status = status;
    m_outcome.error = std::move(message);
    return false;
  }
  bool Damaged() { return Fail(ExprStatus::InvalidCode, u"the compiled expression is damaged"); }
  RunOutcome Invalid() {
    Damaged();
    return std::move(m_outcome);
  }
  bool Push(ExprValue&& value) {
    return m_stack.Push(std::move(value)) || Fail(ExprStatus::TooDeep, u"the expression needs too deep a stack");
  }
  bool Need(int count) { return m_stack.size() >= count || Damaged(); }

  bool Load(const TagAddressKey& key) {
    std::uint16_t quality = 0;
    std::optional<ExprValue> value = ReadTagValue(key, &quality);
    if (!value) return Fail(ExprStatus::UnknownTag, FormatWide(u"cannot read %s", ElementText(key)));
    // Keeps the lowest quality met: with the outcome at 192, a tag with 64 brings it to 64, and a
    // later 192 changes nothing.
    if (quality < m_outcome.quality) m_outcome.quality = quality;
    return Push(std::move(*value));
  }

  bool LoadIndirect() {
    const ExprValue name = m_stack.Take();
    TagAddressKey key;
    if (!DBGetVar(key, name.AsText()))
      return Fail(ExprStatus::UnknownTag, FormatWide(u"unknown tag '%s'", name.AsText()));
    return Load(key);
  }

  bool LoadIndexed(TagAddressKey key) {
    const std::int32_t index = m_stack.Take().AsInteger();
    if (index < 0 || index > kMaxArraySize)
      return Fail(ExprStatus::UnknownTag, FormatWide(u"index %d of %s is outside the array", index, ElementText(key)));
    // Element 3 is stored as -3. The range check has to come first, because narrowing would wrap
    // index 65537 to -1, a different element.
    key.index = static_cast<std::int16_t>(-index);
    return Load(key);
  }

  // The left operand was pushed first, so it lies at depth 1. Add joins texts as soon as either
  // side is one; Div gives a Real even for integers, so 7 / 2 is 3.5. The result is built apart
  // because a and b still refer to the slots that are popped and overwritten at the end.
  bool Arithmetic(Op op) {
    ExprValue& a = m_stack.Top(1);
    const ExprValue& b = m_stack.Top(0);
    ExprValue result;
    if (op == Op::Add && (a.IsText() || b.IsText())) {
      result = ExprValue::Text(a.AsText() + b.AsText());
    } else if (op == Op::Div) {
      const double divisor = b.AsReal();
      if (divisor == 0.0) return Fail(ExprStatus::DivisionByZero, u"division by zero");
      result = ExprValue::Real(a.AsReal() / divisor);
    } else if (a.IsInteger() && b.IsInteger()) {
      // 64 bits hold any sum, difference or product of two 32-bit values, and also -2147483648 %
      // -1, which overflows in 32 bits.
      const std::int64_t x = a.AsInteger(), y = b.AsInteger();
      switch (op) {
        case Op::Add: result = ExprValue::Number(x + y); break;
        case Op::Sub: result = ExprValue::Number(x - y); break;
        case Op::Mul: result = ExprValue::Number(x * y); break;
        default:
          if (y == 0) return Fail(ExprStatus::DivisionByZero, u"division by zero");
          result = ExprValue::Number(x % y);
      }
    } else {
      const double x = a.AsReal(), y = b.AsReal();
      switch (op) {
        case Op::Add: result = ExprValue::Real(x + y); break;
        case Op::Sub: result = ExprValue::Real(x - y); break;
        case Op::Mul: result = ExprValue::Real(x * y); break;
        default:
          if (y == 0.0) return Fail(ExprStatus::DivisionByZero, u"division by zero");
          result = ExprValue::Real(std::fmod(x, y));
      }
    }
    m_stack.Pop();
    m_stack.Top(0) = std::move(result);
    return true;
  }

  // Both sides are converted to 32-bit integers first, whatever their types: 6 and 3 give 2 for
  // BitAnd, 7 for BitOr and 5 for BitXor.
  bool Bitwise(Op op) {
    const std::int32_t x = m_stack.Top(1).AsInteger(), y = m_stack.Top(0).AsInteger();
    m_stack.Pop();
    m_stack.Top(0) = ExprValue::Integer(op == Op::BitAnd ? (x & y) : op == Op::BitOr ? (x | y) : (x ^ y));
    return true;
  }

  bool Call(const std::uint8_t* operand) {
    const int index = ReadAt<std::uint16_t>(operand);
    const int argc = operand[2];
    const std::uint32_t hash = ReadAt<std::uint32_t>(operand + 3);
    std::u16string name(operand[7], u'\0');
    for (std::size_t i = 0; i < name.size(); ++i) name[i] = ReadAt<char16_t>(operand + 8 + 2 * i);
    const ExprFunctionSpec* spec = ResolveExpressionFunction(index, hash, name);
    if (spec == nullptr) return Fail(ExprStatus::UnknownFunction, FormatWide(u"unknown function '%s'", name));
    if (argc < spec->minArgs || argc > spec->maxArgs)
      return Fail(ExprStatus::WrongArgumentCount,
                  FormatWide(u"wrong argument count for '%s': %d given", spec->name, argc));
    // The count comes from the code, so it is held against the stack before Last builds a view
    // that could reach below it.
    if (!Need(argc)) return false;
    ExprCall call{m_stack.Last(argc), {}, m_taskId, {}};
    if (!spec->function(call)) return Fail(ExprStatus::FunctionError, std::move(call.error));
    // The arguments stay on the stack until the function is done, since call.args points at them.
    // Popping before the push makes room for the result, so only a call without arguments deepens
    // the stack.
    for (int i = 0; i < argc; ++i) m_stack.Pop();
    return Push(std::move(call.result));
  }

  // One instruction; `next` is where the following one starts.
  bool Step(Op op, const std::uint8_t* operand, const std::uint8_t*& next, const std::uint8_t* end) {
    switch (op) {
      case Op::PushInt: return Push(ExprValue::Integer(ReadAt<std::int32_t>(operand)));
      case Op::PushReal: return Push(ExprValue::Real(ReadAt<double>(operand)));
      case Op::PushText: {
        std::u16string text(ReadAt<std::uint16_t>(operand), u'\0');
        for (std::size_t i = 0; i < text.size(); ++i) text[i] = ReadAt<char16_t>(operand + 2 + 2 * i);
        return Push(ExprValue::Text(std::move(text)));
      }
      case Op::LoadTag: return Load(ReadKey(operand));
      case Op::LoadIndexed: return Need(1) && LoadIndexed(ReadKey(operand));
      case Op::LoadIndirect: return Need(1) && LoadIndirect();
      case Op::Neg:
      case Op::BitNot:
      case Op::Not:
      case Op::ToBool: {
        if (!Need(1)) return false;
        ExprValue& top = m_stack.Top(0);
        // Negation widens first, since the negative of -2147483648 does not fit in 32 bits. The
        // last branch serves both Not and ToBool: for a true value, Not compares true with false
        // and gives false.
        if (op == Op::Neg)
          top = top.IsInteger() ? ExprValue::Number(-std::int64_t{top.AsInteger()}) : ExprValue::Real(-top.AsReal());
        else if (op == Op::BitNot)
          top = ExprValue::Integer(~top.AsInteger());
        else
          top = ExprValue::Boolean(top.IsTrue() == (op == Op::ToBool));
        return true;
      }
      case Op::Add:
      case Op::Sub:
      case Op::Mul:
      case Op::Div:
      case Op::Mod: return Need(2) && Arithmetic(op);
      case Op::BitAnd:
      case Op::BitOr:
      case Op::BitXor: return Need(2) && Bitwise(op);
      case Op::Eq:
      case Op::Ne:
      case Op::Lt:
      case Op::Gt:
      case Op::Le:
      case Op::Ge: {
        if (!Need(2)) return false;
        const bool result = Compare(op, m_stack.Top(1), m_stack.Top(0));
        m_stack.Pop();
        m_stack.Top(0) = ExprValue::Boolean(result);
        return true;
      }
      case Op::Jump:
      case Op::JumpIfFalse:
      case Op::JumpIfTrue: {
        bool jump = true;
        if (op != Op::Jump) {
          if (!Need(1)) return false;
          // The condition leaves the stack whether or not the jump is made. A false value jumps
          // for JumpIfFalse, as false == false.
          jump = m_stack.Take().IsTrue() == (op == Op::JumpIfTrue);
        }
        const int distance = ReadAt<std::uint16_t>(operand);
        // Checked even when the jump is not taken. A distance that lands exactly on end is allowed
        // and finishes the run.
        if (distance > end - next) return Damaged();
        if (jump) next += distance;
        return true;
      }
      case Op::Call: return Call(operand);
      case Op::Count: break;
    }
    return Damaged();
  }

  const std::uint8_t* m_code;
  int m_taskId;
  Stack m_stack;
  RunOutcome m_outcome;
};

}  // namespace

RunOutcome RefusedRun() {
  RunOutcome outcome;
  outcome.status = ExprStatus::Refused;
  outcome.error = kClientExpressionRefusal;
  return outcome;
}

// Returns nothing when the lookup fails, and then leaves quality untouched; quality may be null. A
// key that selects the quality field yields the quality itself as an Integer, whatever the tag's
// type. Types other than Real and String have their number converted to a 32-bit integer.
std::optional<ExprValue> ReadTagValue(const TagAddressKey& key, std::uint16_t* quality) {
  TagRecord record;
  if (!CVFindVar(key, nullptr, &record, 0)) return std::nullopt;
  if (quality != nullptr) *quality = record.quality;
  if ((key.field & kFieldMask) == kFieldQuality) return ExprValue::Integer(record.quality);
  switch (record.Type()) {
    case TagType::Real: return ExprValue::Real(record.number);
    case TagType::String: return ExprValue::Text(std::move(record.text));
    default: return ExprValue::Integer(RealToInt32(record.number));
  }
}

RunOutcome RunCode(const std::uint8_t* code, int taskId) {
  if (code == nullptr) {
    RunOutcome outcome;
    outcome.status = ExprStatus::InvalidCode;
    outcome.error = u"no compiled expression";
    return outcome;
  }
  // Asked on each run, so code compiled earlier is refused as well. Null code has already been
  // reported as InvalidCode by then.
  if (ClientExpressionsRefused()) return RefusedRun();
  return Machine(code, taskId).Run();
}

}  // namespace zorvik::expr
