// VnADOGenerateCriterias of the built-in gateway: the filter grammar of the file sources, so
// that a filter means the same on a file and on a table, turned into a criteria list.
#include <optional>
#include <string>
#include <vector>

#include "datasources/filter_expression.h"
#include "platform/db/db_sql_text.h"
#include "platform/db/gateway_module.h"
#include "platform/expr/expression_engine.h"
#include "util/diagnostic_log.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

using Op = CFilterExpression::Op;
using OperandKind = CFilterExpression::OperandKind;

// One entry of Build's stack: a bare operand, held as an index into the filter's operand table, or
// the finished criteria of a sub-expression in reading order. Compare takes only the first sort,
// AND and OR only the second.
struct Node {
  // A bare operand until a comparison takes it.
  std::optional<std::uint32_t> operand;
  std::vector<GatewayCriterion> criteria;
  bool joined = false;  // holds a connector outside parentheses
};

std::optional<std::int32_t> ComparisonCode(Op op) {
  switch (op) {
    case Op::Eq: return kGatewayEqual;
    case Op::Ne: return kGatewayNotEqual;
    case Op::Like: return kGatewayLike;
    case Op::NotLike: return kGatewayNotLike;
    case Op::Lt: return kGatewayLess;
    case Op::Le: return kGatewayLessOrEqual;
    case Op::Gt: return kGatewayGreater;
    case Op::Ge: return kGatewayGreaterOrEqual;
    default: return std::nullopt;
  }
}

// The relation seen from the other side: 5 > x is x < 5.
std::int32_t Mirrored(std::int32_t code) {
  switch (code) {
    case kGatewayLess: return kGatewayGreater;
    case kGatewayLessOrEqual: return kGatewayGreaterOrEqual;
    case kGatewayGreater: return kGatewayLess;
    case kGatewayGreaterOrEqual: return kGatewayLessOrEqual;
    default: return code;
  }
}

// The value text read as the column's kind; an empty text of a non-text column is null.
bool ReadValue(std::u16string_view text, std::int32_t kind, GatewayValue& value) {
  // Text is settled before the empty check, so name = '' looks for an empty string while level =
  // '' looks for null.
  if (kind == kGatewayText) {
    value.kind = kGatewayText;
    value.text = text;
    return true;
  }
  if (text.empty()) {
    value.kind = kGatewayNull;
    return true;
  }
  // A number must use up the whole text: 12abc stops after two characters and is refused instead
  // of being read as 12.
  std::size_t used = 0;
  switch (kind) {
    case kGatewayBool:
      value.kind = kGatewayBool;
      if (EqualsNoCase(text, u"TRUE") || EqualsNoCase(text, u"FALSE")) {
        value.integer = EqualsNoCase(text, u"TRUE");
        return true;
      }
      value.integer = WideToLong(text, &used) != 0;
      return used == text.size();
    case kGatewayInt: {
      // Read as a real number so that 5.0 passes as 5, while 5.5 truncates to 5, differs from what
      // was read and is refused.
      const double number = WideToDouble(text, &used);
      value.kind = kGatewayInt;
      value.integer = static_cast<std::int32_t>(number);
      return used == text.size() && number == value.integer;
    }
    case kGatewayDouble:
      value.kind = kGatewayDouble;
      value.real = WideToDouble(text, &used);
      return used == text.size();
    case kGatewayTime: {
      value.kind = kGatewayTime;
      if (const std::optional<FileTime> time = ParseDbTime(text)) {
        value.time = *time;
        return true;
      }
      return CVGetLocalFileTimeFromStr(text, value.time, 2) != 0;
    }
    default: return false;
  }
}

// Turns the filter's postfix program into a flat infix list with a stack. id = 1 OR id = 3 AND
// level > 100 becomes seven items: id = 1, OR, an opening bracket, id = 3, AND, level > 100, a
// closing bracket. It keeps a reference to the filter and a pointer to the kinds, so both must
// outlive it.
class CriteriaBuilder {
 public:
  CriteriaBuilder(const CFilterExpression& filter, const std::int32_t* kinds) : m_filter(filter), m_kinds(kinds) {}

  // The criteria, or nullopt with the error text.
  std::optional<std::vector<GatewayCriterion>> Build(std::u16string& error) {
    std::vector<Node> stack;
    for (const CFilterExpression::Instruction& instruction : m_filter.GetProgram()) {
      if (instruction.op == Op::Operand) {
        stack.push_back(Node{instruction.operand, {}, false});
        continue;
      }
      if (stack.size() < 2) return error = u"an operator without its operands", std::nullopt;
      // The right operand was pushed last and so comes off first; taken the other way round, level
      // < 20 would select level > 20.
      Node right = std::move(stack.back());
      stack.pop_back();
      Node left = std::move(stack.back());
      stack.pop_back();
      Node made;
      if (const std::optional<std::int32_t> code = ComparisonCode(instruction.op)) {
        if (!Compare(left, right, *code, made, error)) return std::nullopt;
      } else if (instruction.op == Op::And || instruction.op == Op::Or) {
        if (left.operand || right.operand) return error = u"AND and OR join comparisons only", std::nullopt;
        Append(made, std::move(left));
        GatewayCriterion connector;
        connector.op = instruction.op == Op::And ? kGatewayAnd : kGatewayOr;
        made.criteria.push_back(connector);
        Append(made, std::move(right));
        // Only marks the node: brackets are added if a later connector takes it in, so the
        // outermost AND or OR stays without them.
        made.joined = true;
      } else {
        return error = u"arithmetic cannot be part of a database filter", std::nullopt;
      }
      stack.push_back(std::move(made));
    }
    if (stack.empty()) return std::vector<GatewayCriterion>{};
    if (stack.size() != 1 || stack.front().operand) return error = u"the filter is not a comparison", std::nullopt;
    return std::move(stack.front().criteria);
  }

 private:
  bool Compare(const Node& left, const Node& right, std::int32_t code, Node& made, std::u16string& error) const {
    if (!left.operand || !right.operand) return error = u"a comparison of comparisons", false;
    const CFilterExpression::Operand* field = &m_filter.GetOperands()[*left.operand];
    const CFilterExpression::Operand* value = &m_filter.GetOperands()[*right.operand];
    // Puts the column first: 20 < level turns into level > 20. LIKE is not turned, since its
    // pattern belongs on the right, and two columns are not swapped either, so the value check
    // below refuses them.
    if (field->kind != OperandKind::Field && value->kind == OperandKind::Field &&
        code != kGatewayLike && code != kGatewayNotLike) {
      std::swap(field, value);
      code = Mirrored(code);
    }
    if (field->kind != OperandKind::Field)
      return error = u"\"" + field->token + u"\" is not a column of the source", false;
    if (value->kind != OperandKind::Literal && value->kind != OperandKind::Number)
      return error = u"\"" + value->token + u"\" is not a value", false;
    GatewayCriterion criterion;
    criterion.column = field->field;
    criterion.op = code;
    // A pattern stays text whatever the column's kind, or a pattern such as 1* on a number column
    // would be refused by ReadValue.
    const std::int32_t kind =
        code == kGatewayLike || code == kGatewayNotLike ? std::int32_t{kGatewayText} : m_kinds[field->field];
    if (!ReadValue(value->value, kind, criterion.value))
      return error = u"\"" + value->token + u"\" does not read as a value of " + field->token, false;
    made.criteria.push_back(std::move(criterion));
    return true;
  }

  // The list is flat, so a joined part needs brackets to keep its grouping: without them (id = 1
  // OR id = 3) AND level > 20 would no longer show that the OR comes first.
  static void Append(Node& made, Node&& part) {
    GatewayCriterion bracket;
    if (part.joined) {
      bracket.op = kGatewayOpen;
      made.criteria.push_back(bracket);
    }
    for (GatewayCriterion& criterion : part.criteria) made.criteria.push_back(std::move(criterion));
    if (part.joined) {
      bracket.op = kGatewayClose;
      made.criteria.push_back(bracket);
    }
  }

  const CFilterExpression& m_filter;
  const std::int32_t* m_kinds;
};

}  // namespace

// Answers the number of items, connectors and brackets included: 3 for id < 100 OR id > 1000. 0
// stands for an empty or null filter, -1 for bad arguments or an unusable filter, so callers must
// test for a negative count, not for zero.
std::int32_t GenerateGatewayCriterias(const char16_t* filter, std::int32_t columnCount,
                                      const char16_t* const* columnNames, const std::int32_t* columnKinds,
                                      GatewayCriteriaList* criteria) {
  if (!criteria || columnCount < 0 || (columnCount > 0 && (!columnNames || !columnKinds))) return -1;
  // Cleared before parsing, so a filter that fails leaves an empty list and not the items of an
  // earlier call.
  criteria->items.clear();
  std::vector<std::u16string> names;
  std::vector<std::uint16_t> types;
  for (std::int32_t i = 0; i < columnCount; ++i) {
    // A null name still takes its place, because a field's index into the names is used as the
    // index into columnKinds too.
    names.emplace_back(columnNames[i] ? columnNames[i] : u"");
    types.push_back(columnKinds[i] == kGatewayText ? 1 : columnKinds[i] == kGatewayTime ? 8 : 2);
  }
  const std::u16string_view text = filter ? std::u16string_view(filter) : std::u16string_view();
  CFilterExpression expression;
  std::u16string error;
  std::optional<std::vector<GatewayCriterion>> built;
  if (!expression.SetExpression(names, types, text, u"[]"))
    error = expression.GetErrorText();
  else
    built = CriteriaBuilder(expression, columnKinds).Build(error);
  if (!built) {
    LogLine(LogLevel::Error, FormatWide(u"Database gateway: filter \"%s\" cannot be used: %s", text, error));
    return -1;
  }
  criteria->items = std::move(*built);
  return criteria->GetSize();
}

}  // namespace zorvik
