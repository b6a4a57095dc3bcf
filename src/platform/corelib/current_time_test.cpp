/*
 * Installs a hand-moved clock set to a known instant and checks that the current time follows it,
 * tick for tick, before and after an advance.
 */
#include "platform/corelib/current_time.h"

#include <gtest/gtest.h>

#include <chrono>

#include "platform/win/clock.h"

namespace zorvik {
namespace {

TEST(CurrentTime, FollowsTheProcessClockAsUtcFileTime) {
  // 1 January 1970 00:00:10 UTC.
  ManualClock clock(0, std::chrono::system_clock::time_point(std::chrono::seconds(10)));
  ScopedClock installed(clock);
  constexpr std::uint64_t kEpoch1970 = 116444736000000000ULL;
  FileTime now;
  CVGetCurrentFileTime(now);
  EXPECT_EQ(now.ticks, kEpoch1970 + 10 * kFileTimeTicksPerSecond);
  clock.Advance(1500);
  CVGetCurrentFileTime(now);
  // 10 s plus 1500 ms is 11.5 s, written as 115 tenths to stay in whole numbers.
  EXPECT_EQ(now.ticks, kEpoch1970 + 115 * kFileTimeTicksPerSecond / 10);
}

}  // namespace
}  // namespace zorvik
