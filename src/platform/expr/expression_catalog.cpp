/*
 * Answers which names, keywords and operators the expression language knows, and runs one
 * registered function on values the caller holds. Questions about functions go to the registry,
 * while those about keywords and operators put the text through the lexer. The two list calls
 * build on the single lookups, reading one function at a time into FunctionTexts. A run converts
 * the caller's MathValues to ExprValues, calls the registered function and stores its result back;
 * a failure goes through Fail, which logs it and clears the result.
 */
#include "platform/expr/expression_catalog.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "platform/expr/expression_functions.h"
#include "platform/expr/expression_lexer.h"
#include "platform/expr/expression_machine.h"
#include "util/client_scope.h"
#include "util/diagnostic_log.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

// Building a string_view from a null pointer is undefined behaviour, so null reads as empty text.
std::u16string_view View(const char16_t* text) { return text != nullptr ? std::u16string_view(text) : std::u16string_view(); }

void CopyOut(std::u16string_view text, char16_t* out, int size) {
  if (out != nullptr && size > 0) CopyToBuffer(text, out, size);
}

// The one token the whole text is, or End when it is none or more than one.
expr::Token SoleToken(const char16_t* text) {
  // The second call to Next is what turns away longer text: "a b" gives a name and then another
  // name instead of End.
  expr::Lexer lexer(View(text));
  expr::Token token = lexer.Next();
  if (token.kind == expr::Tok::End || lexer.Next().kind != expr::Tok::End) return {};
  return token;
}

// The switch names the kinds that are not operators, so a token kind added to the lexer counts as
// an operator until it is listed here. And, Or and Not take the default too, which makes "and"
// both a keyword and an operator.
bool IsOperator(expr::Tok kind) {
  switch (kind) {
    case expr::Tok::End:
    case expr::Tok::Integer:
    case expr::Tok::Real:
    case expr::Tok::Text:
    case expr::Tok::Name:
    case expr::Tok::LParen:
    case expr::Tok::RParen:
    case expr::Tok::LBracket:
    case expr::Tok::RBracket:
    case expr::Tok::Comma:
    case expr::Tok::Dot:
    case expr::Tok::Unterminated:
    case expr::Tok::Invalid:
      return false;
    default:
      return true;
  }
}

ExprValue FromResult(const MathValue* value) {
  if (value == nullptr) return ExprValue::Integer(0);
  switch (value->type) {
    case static_cast<std::int32_t>(TagType::Boolean):
    case static_cast<std::int32_t>(TagType::Integer):
      return ExprValue::Integer(value->value.integer);
    case static_cast<std::int32_t>(TagType::Real):
      return ExprValue::Real(value->value.real);
    case static_cast<std::int32_t>(TagType::String): {
      // The scan stops at kMathTextChars, so a text without a terminator ends there.
      const char16_t* text = value->value.text;
      std::size_t length = 0;
      while (length < static_cast<std::size_t>(kMathTextChars) && text[length] != u'\0') ++length;
      return ExprValue::Text(std::u16string(text, length));
    }
    default:
      return ExprValue::Integer(0);
  }
}

// Returns 0 so that a caller can log, clear the result and leave in one statement.
int Fail(MathValue& result, ExprStatus status, std::u16string_view why) {
  LogLine(LogLevel::Warning, FormatWide(u"MTExecuteVantorFunction: %s", why));
  result.type = kNoValue;
  result.value.real = 0;
  result.quality = 0;
  result.status = static_cast<std::uint32_t>(status);
  return 0;
}

}  // namespace

int MTGetFunctionCount() { return ExpressionFunctionCount(); }

int MTGetFunction(int index, char16_t* name, int nameSize, char16_t* description, int descriptionSize) {
  const ExprFunctionSpec* spec = ExpressionFunctionAt(index);
  if (spec == nullptr) return 0;
  CopyOut(spec->name, name, nameSize);
  CopyOut(spec->description, description, descriptionSize);
  return 1;
}

int MTIsFunctionEnabledForCE(const char16_t* name) { return FindExpressionFunction(View(name)) >= 0 ? 1 : 0; }

int MTIsFunctionEnabledHere(const char16_t* name, int) { return MTIsFunctionEnabledForCE(name); }

int MTIsODBCFunction(const char16_t*) { return 0; }

namespace {

// The buffers are one character larger than asked, so that even a size of 0 or less leaves room
// for a terminator. Read passes the asked size on: a nameSize of 4 allocates 5 characters, of
// which at most 3 and a terminator are filled.
struct FunctionTexts {
  std::vector<char16_t> name;
  std::vector<char16_t> description;

  FunctionTexts(int nameSize, int descriptionSize)
      : name(static_cast<std::size_t>(std::max(nameSize, 0)) + 1),
        description(static_cast<std::size_t>(std::max(descriptionSize, 0)) + 1) {}

  bool Read(std::int64_t index) {
    name[0] = u'\0';
    description[0] = u'\0';
    // The range is tested in 64 bits before the cast to int, so a huge index cannot wrap round to
    // a valid one.
    return index >= 0 && index < MTGetFunctionCount() &&
           MTGetFunction(static_cast<int>(index), name.data(), static_cast<int>(name.size()) - 1, description.data(),
                         static_cast<int>(description.size()) - 1) != 0;
  }
};

}  // namespace

FunctionListing ListFunctions(std::int64_t first, std::size_t count, int nameSize, int descriptionSize) {
  FunctionListing listing;
  FunctionTexts texts(nameSize, descriptionSize);
  listing.flags.assign(count, 0);
  for (std::size_t i = 0; i < count; ++i) {
    if (texts.Read(first + static_cast<std::int64_t>(i))) {
      listing.names += texts.name.data();
      listing.descriptions += texts.description.data();
      listing.flags[i] = MTIsFunctionEnabledForCE(texts.name.data());
      ++listing.found;
    }
    // The tabs are added even when nothing was read, which keeps entry i in column i: with
    // functions A and B left and a count of 3, names becomes A, tab, B, tab, tab.
    listing.names += u'\t';
    listing.descriptions += u'\t';
  }
  return listing;
}

FunctionListing ListEnabledFunctions(std::int64_t first, std::size_t wanted, int nameSize, int descriptionSize,
                                     int context) {
  FunctionListing listing;
  FunctionTexts texts(nameSize, descriptionSize);
  // A negative start moves up to 0 instead of producing blank entries. flags grows by one for each
  // function listed, so its size is what is held against wanted.
  for (std::int64_t index = std::max<std::int64_t>(first, 0);
       index < MTGetFunctionCount() && listing.flags.size() < wanted; ++index) {
    if (!texts.Read(index) || MTIsFunctionEnabledHere(texts.name.data(), context) == 0) continue;
    (listing.names += texts.name.data()) += u'\t';
    (listing.descriptions += texts.description.data()) += u'\t';
    listing.flags.push_back(MTIsFunctionEnabledForCE(texts.name.data()));
    ++listing.found;
  }
  return listing;
}

int MTIsKeyword(const char16_t* text) {
  const expr::Tok kind = SoleToken(text).kind;
  return kind == expr::Tok::And || kind == expr::Tok::Or || kind == expr::Tok::Not ? 1 : 0;
}

int MTIsOperatorName(const char16_t* text, std::int32_t* code) {
  const expr::Tok kind = SoleToken(text).kind;
  if (!IsOperator(kind)) return 0;
  if (code != nullptr) *code = static_cast<std::int32_t>(kind);
  return 1;
}

int MTIsFunctionName(const char16_t* text, std::int32_t* index) {
  const int found = FindExpressionFunction(View(text));
  if (found < 0) return 0;
  if (index != nullptr) *index = found;
  return 1;
}

int MTExecuteVantorFunction(int function, const MathValue* const* args, int count, MathValue& result, int taskId, int,
                            int, void*) {
  // The refusal comes before the lookup, so a refused caller gets the same answer whether or not
  // the function exists.
  if (ClientExpressionsRefused()) return Fail(result, ExprStatus::Refused, expr::kClientExpressionRefusal);
  const ExprFunctionSpec* spec = ExpressionFunctionAt(function);
  if (spec == nullptr || spec->function == nullptr)
    return Fail(result, ExprStatus::UnknownFunction, FormatWide(u"no function %d", function));
  if (count < spec->minArgs || count > spec->maxArgs)
    return Fail(result, ExprStatus::WrongArgumentCount,
                FormatWide(u"%s takes %d to %d arguments, not %d", spec->name, spec->minArgs, spec->maxArgs, count));
  std::vector<ExprValue> values;
  values.reserve(static_cast<std::size_t>(count));
  // Arguments are copied in full before the function runs, and their quality and status are not
  // looked at.
  for (int i = 0; i < count; ++i) values.push_back(FromResult(args[i]));
  ExprCall call;
  call.args = values;
  call.taskId = taskId;
  if (!spec->function(call)) return Fail(result, ExprStatus::FunctionError, FormatWide(u"%s: %s", spec->name, call.error));
  expr::StoreValue(call.result, result);
  // A value that was computed is reported as good whatever the quality of the arguments was.
  result.quality = kQualityGood;
  result.status = static_cast<std::uint32_t>(ExprStatus::Ok);
  return 1;
}

}  // namespace zorvik
