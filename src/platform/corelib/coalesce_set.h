// The keys of the coalesced posts that wait in one task queue, looked up by posting and
// taking on every tag change.
#pragma once

#include <cstdint>

#include "util/flat_hash_set.h"

namespace zorvik {

struct CoalesceKey {
  std::int16_t target = 0;
  std::uint32_t messageId = 0;
  std::intptr_t lParam = 0;
  std::uint32_t detail = 0;
  friend bool operator==(const CoalesceKey&, const CoalesceKey&) = default;
};

struct CoalesceHash {
  std::uint64_t operator()(const CoalesceKey& key) const {
    return MixBits(static_cast<std::uint64_t>(key.lParam) ^
                   (static_cast<std::uint64_t>(key.messageId) << 32 | key.detail) * 0x9E3779B97F4A7C15ULL ^
                   static_cast<std::uint16_t>(key.target));
  }
};

using CoalesceSet = FlatHashSet<CoalesceKey, CoalesceHash>;

}  // namespace zorvik
