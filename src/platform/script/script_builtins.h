// The built-in functions of the script language: texts (Len, Left, Right, Mid, InStr, UCase,
// LCase, Trim, Replace, Chr, Asc), conversions (CStr, CInt, CLng, CDbl, CBool, IsNumeric),
// numbers (Abs, Sqr, Int, Fix, Round, Rnd), time (Now, Date, Time, from the platform clock in
// local time) and UBound. Each checks its arguments and throws ScriptRunError, never reads
// outside a text; a text result longer than kMaxTextLength is an error.
#pragma once

#include <string_view>
#include <vector>

#include "platform/script/script_value.h"

namespace zorvik {

struct BuiltinFunction {
  std::u16string_view name;
  int minArgs;
  int maxArgs;
  ScriptValue (*call)(const std::vector<ScriptValue>& args);
};

// The index of the built-in of that name (case ignored), or -1.
int FindBuiltin(std::u16string_view name);
const BuiltinFunction& GetBuiltin(int index);

}  // namespace zorvik
