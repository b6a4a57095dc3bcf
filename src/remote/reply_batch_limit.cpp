/*
 * Works out the limit; share 0 takes the whole buffer, and 10000 / 2 - 4096 = 904 becomes 4096.
 */
#include "remote/reply_batch_limit.h"

#include <algorithm>

namespace zorvik {

std::int64_t ReplyBatchLimit(std::uint32_t bufferSize, std::uint32_t share, std::int64_t reserve) {
  const std::int64_t part = share == 0 ? std::int64_t{bufferSize} : std::int64_t{bufferSize} / share;
  return std::max(kReplyBatchFloor, part - reserve);
}

}  // namespace zorvik
