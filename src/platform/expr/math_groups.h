// The math groups as the math task hands them to the expression engine, and the engine's
// group runner (MTExecuteList).
//
// Contract:
// - The three arrays are indexed by group number minus 1 and belong to the caller, who keeps
//   them unchanged while a call runs; a group index outside them, or a group without header
//   code and rows, runs nothing. The engine reads them only.
// - The header expression is the group's condition: the rows run when it is the empty form
//   (or missing) or when its value is nonzero. A header that fails to run runs no row.
// - Rows run in the order of their numbers. Each writes its value, by the value's type
//   (integer, real or text), into its target tag in the name of `taskId`; the tags database
//   converts to the tag's type. A row whose run fails writes nothing (the run's log line names
//   the group and row, both counted from 1); a row whose target names no tag runs nothing.
// - Mode kMathTimeSliced starts no further row once `timeSlice` ms have passed since the call
//   began; the next such call of the group resumes at the row after the last one run. The
//   other modes run the whole group from its first row and leave that place alone.
// - The special-row list (rows whose target has tag number 15) is accepted as the task keeps
//   it; those rows run like any other.
// - Thread-safe: the same group may run on two threads at once (the resume place is atomic).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "platform/corelib/corelib_tags.h"

namespace zorvik {

// A loaded compiled expression: a block of exactly its length, whose first word is that length.
using MathCode = std::unique_ptr<std::uint8_t[]>;

// One row of a group: its target tag and its compiled expression.
struct MathRowEntry {
  TagAddressKey tag;
  MathCode code;
};

// The rows of one group by row number (from 0), and where a time-sliced run resumes.
class MathRowMap {
 public:
  std::map<std::uint16_t, std::unique_ptr<MathRowEntry>> rows;

  // The engine's: the first row number of the next time-sliced run.
  std::atomic<std::uint32_t> resumeRow{0};
};

// Row numbers of a group whose target has the special tag number.
using MathSpecialRows = std::vector<std::uint16_t>;

using MathHeaderCodeArray = std::vector<MathCode>;
using MathRowMapArray = std::vector<std::unique_ptr<MathRowMap>>;
using MathSpecialRowArray = std::vector<std::unique_ptr<MathSpecialRows>>;

inline constexpr std::uint16_t kMathSpecialTagNumber = 15;

// How a group is run.
enum MathExecMode : int {
  kMathOnDemand = 0,    // a request of another thread or program: the whole group
  kMathTimeSliced = 1,  // a cycle with its time slice
  kMathWhole = 2,       // a cycle without time slice
};

// Runs group `groupIndex` (the group number minus 1) once. `period` is accepted for the
// callers' form. The number of rows run.
int MTExecuteList(const MathHeaderCodeArray& headerCode, const MathRowMapArray& rowMaps,
                  const MathSpecialRowArray& specialRows, int groupIndex, int mode, int taskId, int period,
                  int timeSlice);

// The end of a math cycle. Every write posts its tag change at once, so the engine keeps
// nothing between cycles and there is nothing to finish here.
void CVTerminateChangedVar();

}  // namespace zorvik
