// IOleMT, the math family: keywords, operators and functions of the expression language,
// compiling and running expressions, and the tags an expression reads. It keeps no state.
//
// Contract (beyond the calling convention of ole_call.h):
// - MTExecute and MTExecuteArgs run only blocks that this process compiled (MTCompile,
//   MTCompile2, or a remote client's compile); any other bytes leave the cleared value in the
//   client's record and a log line. On the way in only the quality, status and state quality
//   of the client's record reach the run: its type, value and tag do not.
// - Counts, sizes and maximums below 0 count as 0. A function list longer than
//   kMaxOleListEntries, more than kMaxOleFunctionArguments arguments, or a name or
//   description size past kMaxOleFunctionText is E_INVALIDARG with nothing called; a list
//   maximum is capped at what a compiled block can hold.
// - MTListVarsExt hands out count + 1 entries (the last one cleared); MTListMneumonicsExt an
//   empty list, as the language has no mnemonics.
// - Slot 16 runs nothing: an empty 1024-character text and result 0.
#pragma once

#include <memory>

#include "comserver/core_api_object.h"

namespace zorvik {

inline constexpr std::int32_t kMaxOleListEntries = 65536;
inline constexpr std::int32_t kMaxOleFunctionArguments = 256;
inline constexpr std::int32_t kMaxOleFunctionText = 65536;

std::unique_ptr<CCoreApiObject::TearOff> MakeOleMTTearOff(CCoreApiObject& owner);

}  // namespace zorvik
