// The parser of the script language (the README's section on the script language describes
// it). Its input comes from project files: every fault is a ScriptRunError with the line
// (from 1) it stands on, never a crash.
//
// Contract:
// - Lines are counted at every line feed, carriage return + line feed, or lone carriage
//   return, so a line of the source is the same line of the parsed form.
// - Nesting is bounded (kMaxBlockNesting blocks, kMaxExpressionDepth operators deep), so no
//   input can exhaust the stack of the parser or of the interpreter that walks the result.
// - A word of a statement or function that the language does not have (Set, ReDim, On ...)
//   is refused with its name.
#pragma once

#include <string_view>

#include "platform/script/script_program.h"

namespace zorvik {

inline constexpr int kMaxBlockNesting = 64;
inline constexpr int kMaxExpressionDepth = 256;
// Arrays hold at most this many elements plus one, so that no script exhausts memory.
inline constexpr int kMaxArrayBound = 10000;

enum class ScriptUnit {
  Program,        // the top level: statements, declarations, Sub and Function definitions
  ProcedureBody,  // the body of one procedure: no Sub or Function inside
};

Program ParseScript(std::u16string_view source, ScriptUnit unit);

}  // namespace zorvik
