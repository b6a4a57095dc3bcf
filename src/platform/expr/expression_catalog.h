// What the expression language offers, for editors and clients that list or check names: its
// functions by index with their descriptions, its keywords and operators, and a function run
// by its index on values the caller holds.
//
// Contract:
// - The function indexes are the registry's (expression_functions.h): stable while the
//   process runs; functions registered later come after.
// - Every function of the registry runs on this system: the "enabled" tests answer 1 for a
//   function name the registry knows, 0 for any other text.
// - Texts out take at most size - 1 characters and a terminator; a null or empty buffer is
//   left alone.
// - Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/corelib/math_value.h"

namespace zorvik {

int MTGetFunctionCount();
// Name and description of function `index`; 1, or 0 (both buffers left as they are) for an
// index out of range.
int MTGetFunction(int index, char16_t* name, int nameSize, char16_t* description, int descriptionSize);
int MTIsFunctionEnabledForCE(const char16_t* name);
// `context` is accepted for the callers' form.
int MTIsFunctionEnabledHere(const char16_t* name, int context);
// No function of the language reaches a database through a driver of its own: always 0.
int MTIsODBCFunction(const char16_t* name);

// The function lists that clients ask for: each listed name and description is followed by a
// tab, and `flags[i]` says whether entry i may run here (MTIsFunctionEnabledForCE). Names and
// descriptions are cut to nameSize - 1 and descriptionSize - 1 characters (0 or less: empty).
struct FunctionListing {
  std::u16string names;
  std::u16string descriptions;
  std::vector<std::int32_t> flags;
  std::int32_t found = 0;
};
// `count` entries from index `first` on: an index past the functions gives two lone tabs and
// flag 0, and is not counted as found.
FunctionListing ListFunctions(std::int64_t first, std::size_t count, int nameSize, int descriptionSize);
// Up to `wanted` functions enabled in `context`, from index `first` on; the others leave no trace.
FunctionListing ListEnabledFunctions(std::int64_t first, std::size_t wanted, int nameSize, int descriptionSize,
                                     int context);

// 1 when the text is one keyword of the language (AND, OR, NOT; case ignored).
int MTIsKeyword(const char16_t* text);
// 1 when the text is one operator (a symbol or a keyword operator); its token code into `code`.
int MTIsOperatorName(const char16_t* text, std::int32_t* code);
// 1 when the text names a function; its index into `index`.
int MTIsFunctionName(const char16_t* text, std::int32_t* index);

// Runs function `function` on `count` argument values (types 0..3; no value reads as 0) into
// `result`, with `taskId` as the writer of what it writes. 1 when it gave a value; 0, with a
// log line and the "no value" result, for an unknown function, a wrong argument count or a
// failure of the function. `reserved1`, `reserved2` and `reserved3` are accepted for the
// callers' form.
int MTExecuteVantorFunction(int function, const MathValue* const* args, int count, MathValue& result, int taskId,
                            int reserved1, int reserved2, void* reserved3);

}  // namespace zorvik
