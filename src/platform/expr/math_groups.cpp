/*
 * Runs one math group for a task: MTExecuteList finds the group's header and rows, evaluates the
 * header as a condition and then passes the rows to RunRow in number order. RunRow evaluates the
 * row's code and writes the value to the target tag. Groups and rows are indexed from 0 but logged
 * from 1. The resume place in the row map is the one state kept between calls.
 */
#include "platform/expr/math_groups.h"

#include <algorithm>

#include "platform/expr/expression_engine.h"
#include "platform/expr/expression_machine.h"
#include "platform/win/clock.h"

namespace zorvik {
namespace {

// Whether the group's condition lets its rows run.
bool ConditionHolds(const std::uint8_t* header, int group, int taskId) {
  if (header == nullptr || CompiledLength(header) == kEmptyCodeSize) return true;
  const expr::RunOutcome outcome = expr::RunCode(header, taskId);
  if (outcome.status != ExprStatus::Ok) {
    expr::LogRunFailure(outcome, group, -1, u"the group's condition");
    return false;
  }
  return outcome.value.IsTrue();
}

void RunRow(const MathRowEntry& entry, int group, int row, int taskId) {
  // A target that names no tag was reported when the group was loaded.
  if (CVTypeVar(entry.tag) < 0) return;
  const expr::RunOutcome outcome = expr::RunCode(entry.code.get(), taskId);
  if (outcome.status != ExprStatus::Ok) {
    expr::LogRunFailure(outcome, group, row, nullptr);
    return;
  }
  // The result of a condition is an integer value, so it is written as 0 or 1 through CVWriteInt.
  switch (outcome.value.kind()) {
    case ExprValue::Kind::Integer: CVWriteInt(entry.tag, outcome.value.AsInteger(), taskId); break;
    case ExprValue::Kind::Real: CVWriteDouble(entry.tag, outcome.value.AsReal(), taskId); break;
    case ExprValue::Kind::Text: CVWriteString(entry.tag, outcome.value.text(), taskId); break;
  }
}

}  // namespace

int MTExecuteList(const MathHeaderCodeArray& headerCode, const MathRowMapArray& rowMaps,
                  const MathSpecialRowArray& /*specialRows*/, int groupIndex, int mode, int taskId, int /*period*/,
                  int timeSlice) {
  if (groupIndex < 0) return 0;
  const auto at = static_cast<std::size_t>(groupIndex);
  const std::uint8_t* header = at < headerCode.size() ? headerCode[at].get() : nullptr;
  MathRowMap* rows = at < rowMaps.size() ? rowMaps[at].get() : nullptr;
  if (header == nullptr && rows == nullptr) return 0;
  const int group = groupIndex + 1;
  // This returns before the resume place is touched, so a partly run group continues there once
  // its condition holds again.
  if (!ConditionHolds(header, group, taskId) || rows == nullptr) return 0;

  const bool sliced = mode == kMathTimeSliced;
  const std::uint32_t start = sliced ? TickCount() : 0;
  // lower_bound accepts a number that has no row: with rows 0, 2 and 5, a resume place of 3 starts
  // at row 5.
  auto row = sliced ? rows->rows.lower_bound(static_cast<std::uint16_t>(rows->resumeRow.load())) : rows->rows.begin();
  int run = 0;
  for (; row != rows->rows.end(); ++row) {
    // At least one row is run before the time is tested, so even a slice of 0 moves the group
    // forward by one row per call. A negative slice counts as 0, since the unsigned cast would
    // make it huge.
    if (sliced && run > 0 && TicksBetween(start, TickCount()) >= static_cast<std::uint32_t>(std::max(timeSlice, 0))) {
      rows->resumeRow.store(row->first);
      return run;
    }
    RunRow(*row->second, group, row->first + 1, taskId);
    // Rows that fail or have no valid target are counted too.
    ++run;
  }
  if (sliced) rows->resumeRow.store(0);
  return run;
}

void CVTerminateChangedVar() {}

}  // namespace zorvik
