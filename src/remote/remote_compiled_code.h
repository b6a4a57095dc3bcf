// The code blocks this process compiled for remote clients (ids 802 and 810) and automation
// clients (MTCompile, MTCompile2), so that only they run (ids 803 and 811, MTExecute): a
// client never has the process run bytes of its own making.
//
// Contract:
// - Bounded: at most kMaxCompiledCodes distinct blocks; remembering one more forgets the
//   oldest (a client then compiles it again).
// - A block is found by a hash of its bytes and confirmed byte for byte.
// - Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "platform/corelib/math_value.h"

namespace zorvik {

inline constexpr std::size_t kMaxCompiledCodes = 4096;

void RememberCompiledCode(std::span<const std::uint8_t> code);
bool IsCompiledCode(std::span<const std::uint8_t> code);

struct CompiledCodeQuery {
  std::span<const std::uint8_t> code;
  bool compiled = false;
};
// Answers every query under one lock, for a block of codes.
void FindCompiledCodes(std::span<CompiledCodeQuery> queries);

// What a refused run hands back: the cleared value, every byte 0.
inline MathValue ClearedMathValue() {
  MathValue value;
  std::memset(static_cast<void*>(&value), 0, sizeof value);
  return value;
}

}  // namespace zorvik
