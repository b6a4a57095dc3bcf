// The registry of the expression language's functions. Names are matched without regard to
// case. The built-in functions are in it from the first use; later modules add theirs at
// start-up with RegisterExpressionFunction.
//
// Contract:
// - Registration is thread-safe and may run while other threads compile and run
//   expressions; an entry never moves or changes once registered, so running code reads it
//   without a lock.
// - A compiled expression names a function by its registry index and the hash of its name;
//   when a block made by another process (a compiled file) meets a registry in another order,
//   the call is found again by its name.
// - A function gets its arguments already evaluated (If is the one exception: the compiler
//   evaluates only the branch it takes). It sets `result`, or calls Fail with a message and
//   returns false: the run then ends with that error.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/expr/expression_value.h"

namespace zorvik {

struct ExprCall {
  std::span<ExprValue> args;  // the function may move texts out of them
  ExprValue result;
  int taskId = -1;            // the task on whose behalf the expression runs (tag writes)
  std::u16string error;

  bool Fail(std::u16string message) {
    error = std::move(message);
    return false;
  }
};

using ExprFunction = bool (*)(ExprCall& call);

inline constexpr int kAnyArgCount = 255;  // the most arguments one call can pass

struct ExprFunctionSpec {
  std::u16string_view name;         // a valid identifier; kept for the process's lifetime
  int minArgs = 0;
  int maxArgs = 0;                  // up to kAnyArgCount
  std::u16string_view description;  // one line for function lists
  ExprFunction function = nullptr;
};

// The hash of a name without regard to case, as the compiled code stores it.
std::uint32_t FunctionNameHash(std::u16string_view name);

// The new entry's index; -1 (and a log line) when the name is taken or the spec is invalid.
int RegisterExpressionFunction(const ExprFunctionSpec& spec);
// -1 when no function has that name.
int FindExpressionFunction(std::u16string_view name);
int ExpressionFunctionCount();
// Null when the index is out of range.
const ExprFunctionSpec* ExpressionFunctionAt(int index);
// The function a compiled call names: the entry at `index` when its name hash is `hash`,
// else the function named `name`; null when there is none.
const ExprFunctionSpec* ResolveExpressionFunction(int index, std::uint32_t hash, std::u16string_view name);

}  // namespace zorvik
