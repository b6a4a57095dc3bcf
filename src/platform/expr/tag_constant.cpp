// Number-or-tag setting cells.
#include "platform/corelib/tag_list.h"
#include "platform/expr/expression_engine.h"
#include "util/diagnostic_log.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

std::u16string_view Trim(std::u16string_view text) {
  while (!text.empty() && (text.front() == u' ' || text.front() == u'\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == u' ' || text.back() == u'\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

// Returns 1 for an empty cell, a number or an existing tag. The defaults are set first, so an
// empty cell means the number 0 and a rejected cell also holds 0, along with its trimmed text.
int CVGetVarCte(TagConstant& value, std::u16string_view text, std::u16string_view context) {
  const std::u16string_view trimmed = Trim(text);
  value.kind = TagConstant::kNumber;
  value.number = 0;
  value.tag = TagAddressKey{};
  value.text = trimmed;
  if (trimmed.empty()) return 1;
  // The first character alone decides: a cell that starts like a tag name is never tried as a
  // number.
  if (IsTagNameChar(trimmed.front(), true)) {
    if (DBGetVar(value.tag, trimmed)) {
      value.kind = TagConstant::kTag;
      return 1;
    }
    value.tag = TagAddressKey{};
    LogLine(LogLevel::Warning, FormatWide(u"%s: the tag '%s' does not exist", context, trimmed));
    return 0;
  }
  std::size_t consumed = 0;
  const double number = WideToDouble(trimmed, &consumed);
  // The whole cell must be the number: "12abc" consumes 2 of 5 characters and is rejected.
  if (consumed != trimmed.size()) {
    LogLine(LogLevel::Warning, FormatWide(u"%s: '%s' is neither a number nor a tag", context, trimmed));
    return 0;
  }
  value.number = number;
  return 1;
}

// A constant always succeeds; a tag is read anew on each call, and its read decides the result.
int CVGetCteVC(const TagConstant& value, double& number) {
  number = 0;
  if (!value.IsTag()) {
    number = value.number;
    return 1;
  }
  return CVReadDouble(value.tag, number) ? 1 : 0;
}

// The fields are copied even when the cell was rejected, so the caller then gets the number 0 and
// a blank tag key, and must check the result.
int CVGetMneumonicValue(MnemonicValue& value, std::u16string_view text, std::u16string_view context) {
  TagConstant constant;
  const int result = CVGetVarCte(constant, text, context);
  value.kind = static_cast<std::int16_t>(constant.kind);
  value.tag = constant.tag;
  value.number = constant.number;
  value.text = constant.text.view();
  return result;
}

int CVHasScreenListOfMneumonics(int) { return 0; }

}  // namespace zorvik
