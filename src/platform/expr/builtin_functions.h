// The functions the expression language has from the start; the registry takes them in this
// order. (If is no entry: the compiler builds it, so that only the branch taken runs.)
#pragma once

#include <span>
#include <vector>

#include "platform/expr/expression_functions.h"

namespace zorvik {

std::vector<ExprFunctionSpec> BuiltinExpressionFunctions();
// GetAppPath, FileDelete, DeleteOlderFiles.
std::span<const ExprFunctionSpec> FileExpressionFunctions();

}  // namespace zorvik
