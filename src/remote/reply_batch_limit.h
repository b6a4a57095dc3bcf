// How much of a reply one frame may carry: a share of [TCP] BufferSize less a reserve, worked
// out signed so a small BufferSize cannot wrap the limit into "everything in one frame", and
// never below a floor that a client always accepts.
#pragma once

#include <cstdint>

namespace zorvik {

inline constexpr std::int64_t kReplyBatchFloor = 4096;

// bufferSize / share - reserve, at least kReplyBatchFloor.
std::int64_t ReplyBatchLimit(std::uint32_t bufferSize, std::uint32_t share, std::int64_t reserve);

}  // namespace zorvik
