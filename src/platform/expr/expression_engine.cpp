// The engine's entry points for compiled blocks: running them into the result record,
// reading results, and listing the tags a block reads.
#include "platform/expr/expression_engine.h"

#include <algorithm>
#include <cstring>

#include "platform/corelib/tag_database.h"
#include "platform/expr/expression_code.h"
#include "platform/expr/expression_machine.h"
#include "util/diagnostic_log.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

// Builds the part of the log line between "Expression error" and the colon; each piece brings its
// own leading space or comma. Group 2 and row 3 without a context give " (group 2, row 3)". A row
// is named only together with a group, and with nothing to name the text is empty.
std::u16string RunContextText(int group, int row, const char16_t* context) {
  std::u16string text;
  if (context != nullptr && *context != u'\0') text = FormatWide(u" in %s", context);
  if (group >= 0) text += FormatWide(u" (group %d", group);
  if (group >= 0 && row >= 0) text += FormatWide(u", row %d", row);
  if (group >= 0) text += u")";
  return text;
}

}  // namespace

// Sets only the type and the value; quality, status and tag are left to MTExecute. A text longer
// than kMathTextChars - 1 characters is cut so that its terminator fits into the record.
void expr::StoreValue(const ExprValue& value, MathValue& result) {
  switch (value.kind()) {
    case ExprValue::Kind::Integer:
      result.type = static_cast<std::int32_t>(TagType::Integer);
      result.value.integer = value.AsInteger();
      break;
    case ExprValue::Kind::Real:
      result.type = static_cast<std::int32_t>(TagType::Real);
      result.value.real = value.AsReal();
      break;
    case ExprValue::Kind::Text: {
      result.type = static_cast<std::int32_t>(TagType::String);
      const std::size_t count = std::min<std::size_t>(value.text().size(), kMathTextChars - 1);
      value.text().copy(result.value.text, count);
      result.value.text[count] = u'\0';
      break;
    }
  }
}

void expr::LogRunFailure(const RunOutcome& outcome, int group, int row, const char16_t* context) {
  LogLine(LogLevel::Warning, FormatWide(u"Expression error%s: %s", RunContextText(group, row, context), outcome.error));
}

// On failure the record is made a complete "no value" result, so a caller that ignores the return
// value still converts it to 0 or the empty text. The tag is set only when the block's length is
// exactly the header, one opcode and one key, and that opcode is LoadTag; after other runs
// result.tag keeps what it held before.
int MTExecute(const void* code, MathValue& result, int group, int row, int taskId, const char16_t* context) {
  const auto* bytes = static_cast<const std::uint8_t*>(code);
  expr::RunOutcome outcome = expr::RunCode(bytes, taskId);
  if (outcome.status != ExprStatus::Ok) {
    expr::LogRunFailure(outcome, group, row, context);
    result.type = kNoValue;
    result.value.real = 0;
    result.quality = 0;
    result.status = static_cast<std::uint32_t>(outcome.status);
    return 0;
  }
  expr::StoreValue(outcome.value, result);
  result.quality = outcome.quality;
  result.status = static_cast<std::uint32_t>(ExprStatus::Ok);
  // A block that is exactly one fixed tag reference names its tag.
  if (CompiledLength(bytes) == expr::kHeaderSize + 1 + expr::kKeySize &&
      bytes[expr::kHeaderSize] == static_cast<std::uint8_t>(expr::Op::LoadTag))
    result.tag = expr::ReadKey(bytes + expr::kHeaderSize + 1);
  return 1;
}

int MTExecute2(const void* code, MathValue& result, int group, int row, int taskId, const char16_t* context) {
  return MTExecute(code, result, group, row, taskId, context);
}

double MTGetReal(const MathValue& value) {
  switch (value.type) {
    case static_cast<std::int32_t>(TagType::Boolean):
    case static_cast<std::int32_t>(TagType::Integer): return value.value.integer;
    case static_cast<std::int32_t>(TagType::Real): return value.value.real;
    case static_cast<std::int32_t>(TagType::String): {
      // The search for the terminator stops at the array's end, so a record filled elsewhere
      // without one is not read past its text.
      const std::size_t length = std::find(value.value.text, value.value.text + kMathTextChars, u'\0') - value.value.text;
      return WideToDouble(std::u16string_view(value.value.text, length));
    }
    default: return 0;
  }
}

std::int32_t MTGetInteger(const MathValue& value) {
  if (value.type == static_cast<std::int32_t>(TagType::Boolean) || value.type == static_cast<std::int32_t>(TagType::Integer))
    return value.value.integer;
  // Reals and texts share this path: the text "12.75" is first read as 12.75, then cut to 12. No
  // value arrives as 0.
  return RealToInt32(MTGetReal(value));
}

int MTGetString(char16_t* text, const MathValue& value, int size) {
  std::u16string out;
  switch (value.type) {
    case static_cast<std::int32_t>(TagType::Boolean):
    case static_cast<std::int32_t>(TagType::Integer): out = FormatWide(u"%d", value.value.integer); break;
    case static_cast<std::int32_t>(TagType::Real): out = NumberToTagText(value.value.real); break;
    case static_cast<std::int32_t>(TagType::String):
      out.assign(value.value.text, std::find(value.value.text, value.value.text + kMathTextChars, u'\0'));
      break;
    default: break;
  }
  // The whole text is built first and then cut to size - 1 characters: "abcdef" with size 4 leaves
  // "abc" and returns 3. Without a buffer nothing is written.
  if (text == nullptr || size <= 0) return 0;
  const std::size_t count = std::min(out.size(), static_cast<std::size_t>(size - 1));
  out.copy(text, count);
  text[count] = u'\0';
  return static_cast<int>(count);
}

// The count that comes in is not read: MTListVars sets it to 0 before anything else.
int MTListVarsExt(const void* code, int* count, TagAddressKey* keys, int maximum) {
  return MTListVars(code, keys, maximum, count);
}

int MTListMneumonicsExt(const void* code, int* count, char16_t* const*, int) {
  if (count != nullptr) *count = 0;
  // With no keys to fill, MTListVars only walks the instructions, so its result says whether the
  // block is well formed.
  return MTListVars(code, nullptr, 0, nullptr);
}

int MTListVars(const void* code, TagAddressKey* keys, int maximum, int* count) {
  int found = 0;
  if (count != nullptr) *count = 0;
  if (code == nullptr) return 0;
  // A maximum of 0 keeps the searches below on an empty range, so the null pointer is never read
  // or advanced.
  if (keys == nullptr) maximum = 0;
  const auto* bytes = static_cast<const std::uint8_t*>(code);
  const int length = CompiledLength(bytes);
  // The empty form is just a length and a zero word, so the header checks below would refuse it;
  // it has to be accepted first.
  if (length == kEmptyCodeSize) return 1;
  if (length <= expr::kHeaderSize || expr::ReadAt<std::uint16_t>(bytes + 2) != expr::kCodeFormat) return 0;
  const std::uint8_t* end = bytes + length;
  for (const std::uint8_t* pc = bytes + expr::kHeaderSize; pc < end;) {
    const int size = expr::InstructionSize(pc, end);
    // An instruction that cannot be measured ends the walk. The count is still 0 then, though some
    // keys may already be written.
    if (size == 0) return 0;
    if (static_cast<expr::Op>(*pc) == expr::Op::LoadTag) {
      TagAddressKey key = expr::ReadKey(pc + 1);
      key.field = 0;  // a field is read from its element: the element's changes matter
      // Only the stored keys can be searched. Once `keys` is full, a repeated element that was not
      // stored raises `found` again, which does no harm because the count given out is capped at
      // `maximum`.
      const bool known = std::find(keys, keys + std::min(found, maximum), key) != keys + std::min(found, maximum);
      if (!known) {
        if (keys != nullptr && found < maximum) keys[found] = key;
        ++found;
      }
    }
    pc += size;
  }
  if (count != nullptr) *count = std::min(found, maximum);
  return 1;
}

std::optional<int> EvaluateIndexExpression(std::u16string_view expression) {
  // An index may name a tag by a text ("Tank[@Holder]"), and that text may name the same
  // index again: a name that holds itself would recurse until the stack ends.
  thread_local int depth = 0;
  // Depths 0 to 7 may enter, so the ninth evaluation nested on one thread is refused. The counter
  // is per thread, so evaluations on other threads do not add to it.
  if (depth >= kMaxIndexNesting) {
    LogLine(LogLevel::Warning, FormatWide(u"Expression error: the index '%s' nests tag names more than %d deep",
                                          expression, kMaxIndexNesting));
    return std::nullopt;
  }
  ++depth;
  // Lowers the depth on each way out, failed compilations included; a missed decrement would stay
  // with the thread and in time make it refuse every index.
  struct Leave {
    ~Leave() { --depth; }
  } leave;
  const CompileResult compiled = CompileExpression(expression);
  if (compiled.error) return std::nullopt;
  const expr::RunOutcome outcome = expr::RunCode(compiled.code.data(), -1);
  if (outcome.status != ExprStatus::Ok) return std::nullopt;
  return outcome.value.AsInteger();
}

}  // namespace zorvik
