// The stack machine that runs a compiled block, for the engine's own entry points.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/expr/expression_engine.h"
#include "platform/expr/expression_value.h"

namespace zorvik::expr {

struct RunOutcome {
  ExprStatus status = ExprStatus::Ok;
  std::u16string error;               // the reason when status is not Ok
  ExprValue value;
  std::uint16_t quality = kQualityGood;  // the worst quality of the tags read
};

// The value of a tag element (its quality for the field "->Quality"); empty when it cannot be
// read. `quality`, when given, receives the element's quality.
std::optional<ExprValue> ReadTagValue(const TagAddressKey& key, std::uint16_t* quality = nullptr);

// Runs `code` (any bytes: the length word bounds it). `taskId` writes the tags. Every run
// passes here, so a thread that works for a network client without an expression grant
// (util/client_scope.h) runs nothing: a name, file, table or batch text of a client is never
// evaluated on the way.
RunOutcome RunCode(const std::uint8_t* code, int taskId);
inline constexpr std::u16string_view kClientExpressionRefusal =
    u"a network client's text is not run as an expression by this command";
// The outcome of a run refused for that reason.
RunOutcome RefusedRun();

// The one log line of a failed run; `group`, `row` and `context` as MTExecute takes them.
void LogRunFailure(const RunOutcome& outcome, int group, int row, const char16_t* context);

// The result record of a value (a text cut to the record's room).
void StoreValue(const ExprValue& value, MathValue& result);

}  // namespace zorvik::expr
