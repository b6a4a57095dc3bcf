// The code blocks this server compiled for remote clients (ids 802 and 810), so that only
// they run (ids 803 and 811): a client never has the server run bytes of its own making.
//
// Contract:
// - Bounded: at most kMaxCompiledCodes distinct blocks; remembering one more forgets the
//   oldest (a client then compiles it again).
// - A block is found by a hash of its bytes and confirmed byte for byte.
// - Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace zorvik {

inline constexpr std::size_t kMaxCompiledCodes = 4096;

void RememberCompiledCode(std::span<const std::uint8_t> code);
bool IsCompiledCode(std::span<const std::uint8_t> code);

}  // namespace zorvik
