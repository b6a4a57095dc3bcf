#include "util/zone_offset_cache.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>

namespace zorvik {
namespace {

constexpr std::time_t kQuarterSeconds = 15 * 60;
constexpr std::time_t kDaySeconds = 86'400;

// A slot packs the quarter (biased, 0 = empty), the offset and the zone's generation into one
// word, so readers and writers never see half an entry and need no lock.
constexpr int kKeyBits = 32;
constexpr int kOffsetBits = 18;
constexpr int kGenerationBits = 64 - kKeyBits - kOffsetBits;
constexpr std::int64_t kKeyBias = std::int64_t{1} << 30;  // quarters either side of 1970
constexpr long kOffsetLimit = 1L << (kOffsetBits - 1);
constexpr std::uint64_t kGenerationMask = (std::uint64_t{1} << kGenerationBits) - 1;
constexpr std::size_t kSlots = 256;

std::array<std::atomic<std::uint64_t>, kSlots> g_slots{};

struct ZoneKey {
  bool set = false;
  std::string value;

  bool Matches(const char* zone) const { return (zone != nullptr) == set && (!zone || value == zone); }
};

std::mutex g_zoneMutex;
ZoneKey g_zone;                    // guarded by g_zoneMutex
std::uint64_t g_generation = 0;    // guarded by g_zoneMutex; 0 = never read

// The generation of the zone TZ names now. Each thread keeps the TZ it saw last, so the
// common case is one string comparison; a new TZ is read once and forgets every slot.
std::uint64_t CurrentGeneration() {
  thread_local ZoneKey seen;
  thread_local std::uint64_t seenGeneration = 0;
  const char* zone = std::getenv("TZ");
  if (seenGeneration != 0 && seen.Matches(zone)) return seenGeneration;
  std::lock_guard lock(g_zoneMutex);
  if (g_generation == 0 || !g_zone.Matches(zone)) {
    g_zone = ZoneKey{zone != nullptr, zone ? zone : ""};
    tzset();
    g_generation = g_generation % kGenerationMask + 1;
    for (auto& slot : g_slots) slot.store(0, std::memory_order_relaxed);
  }
  seen = g_zone;
  seenGeneration = g_generation;
  return seenGeneration;
}

std::time_t QuarterOf(std::time_t seconds) {
  return seconds / kQuarterSeconds - (seconds % kQuarterSeconds < 0 ? 1 : 0);
}

std::optional<long> LibraryOffsetAt(std::time_t utc) {
  std::tm fields{};
  if (!localtime_r(&utc, &fields)) return std::nullopt;
  return fields.tm_gmtoff;
}

}  // namespace

std::optional<long> UtcOffsetAt(std::time_t utc) {
  const std::uint64_t generation = CurrentGeneration();
  const std::time_t quarter = QuarterOf(utc);
  const std::int64_t biased = static_cast<std::int64_t>(quarter) + kKeyBias;
  const bool cacheable = biased >= 0 && biased < (std::int64_t{1} << kKeyBits) - 1;
  const std::uint64_t key = static_cast<std::uint64_t>(biased) + 1;
  auto& slot = g_slots[key % kSlots];
  if (cacheable) {
    const std::uint64_t entry = slot.load(std::memory_order_relaxed);
    if (entry >> (64 - kKeyBits) == key && (entry & kGenerationMask) == generation)
      return static_cast<long>((entry >> kGenerationBits) & ((std::uint64_t{1} << kOffsetBits) - 1)) - kOffsetLimit;
  }
  const auto offset = LibraryOffsetAt(utc);
  if (!offset || !cacheable || *offset <= -kOffsetLimit || *offset >= kOffsetLimit) return offset;
  // A quarter whose first and last second agree holds no change (offsets of old local mean
  // times are not whole quarter hours); any other is looked up second by second.
  const std::time_t first = quarter * kQuarterSeconds;
  const auto atFirst = utc == first ? offset : LibraryOffsetAt(first);
  const auto atLast = LibraryOffsetAt(first + kQuarterSeconds - 1);
  if (atFirst == offset && atLast == offset)
    slot.store((key << (64 - kKeyBits)) | (static_cast<std::uint64_t>(*offset + kOffsetLimit) << kGenerationBits) |
                   generation,
               std::memory_order_relaxed);
  return offset;
}

std::optional<std::time_t> LocalToUtcSeconds(std::time_t local) {
  // The offsets a day either side bracket at most one change of the zone's rule.
  const auto before = UtcOffsetAt(local - kDaySeconds);
  const auto after = UtcOffsetAt(local + kDaySeconds);
  if (!before || !after) return std::nullopt;
  const std::time_t readBefore = local - *before;
  const auto checkBefore = UtcOffsetAt(readBefore);
  if (!checkBefore) return std::nullopt;
  if (*checkBefore == *before || *before == *after) return readBefore;
  const std::time_t readAfter = local - *after;
  const auto checkAfter = UtcOffsetAt(readAfter);
  if (!checkAfter) return std::nullopt;
  return *checkAfter == *after ? readAfter : readBefore;
}

}  // namespace zorvik
