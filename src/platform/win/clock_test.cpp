#include "platform/win/clock.h"

#include <gtest/gtest.h>

#include "platform/win/waiter.h"

namespace zorvik {
namespace {

using std::chrono::milliseconds;
using std::chrono::system_clock;

TEST(Clock, ManualTickWrapsAtTwoToTheThirtyTwoAndWallTimeFollows) {
  const system_clock::time_point wall{std::chrono::hours(24 * 365)};
  ManualClock clock(0xFFFFFFF0u, wall);
  clock.Advance(0x20);
  EXPECT_EQ(clock.TickCount(), 0x10u);
  EXPECT_EQ(TicksBetween(0xFFFFFFF0u, clock.TickCount()), 0x20u);
  EXPECT_EQ(clock.WallTime(), wall + milliseconds(0x20));
  EXPECT_EQ(clock.CoarseWallTime(), clock.WallTime());
}

// The counter is the tick count at 1000 counts per second; a manual clock can fail it, and
// can set its wall clock back without moving the tick count.
TEST(Clock, PerformanceCounterIsTheTickCountAndCanFail) {
  const system_clock::time_point wall{std::chrono::hours(24 * 365)};
  ManualClock clock(0xFFFFFFFFu, wall);
  ScopedClock installed(clock);
  std::int64_t count = -1;
  std::int64_t frequency = -1;
  ASSERT_EQ(QueryPerformanceFrequency(frequency), 1);
  EXPECT_EQ(frequency, 1000);
  ASSERT_EQ(QueryPerformanceCounter(count), 1);
  EXPECT_EQ(count, 0xFFFFFFFF);
  clock.Advance(2);
  ASSERT_EQ(QueryPerformanceCounter(count), 1);
  EXPECT_EQ(count, 1);

  clock.SetPerformanceCounterWorks(false);
  EXPECT_EQ(QueryPerformanceCounter(count), 0);
  EXPECT_EQ(QueryPerformanceFrequency(frequency), 0);
  clock.SetPerformanceCounterWorks(true);
  EXPECT_EQ(QueryPerformanceCounter(count), 1);

  clock.SetWallTime(wall - std::chrono::hours(1));
  EXPECT_EQ(clock.WallTime(), wall - std::chrono::hours(1));
  EXPECT_EQ(clock.TickCount(), 1u);
}

// The coarse wall clock lags the fine one by less than a timer tick, never leads it. The fine
// reads on either side bound it whenever this thread is put off between the reads.
TEST(Clock, CoarseWallTimeFollowsTheWallClock) {
  const system_clock::time_point before = WallTime();
  const system_clock::time_point coarse = CoarseWallTime();
  const system_clock::time_point after = WallTime();
  EXPECT_LE(coarse, after);
  EXPECT_LT(before - coarse, milliseconds(100));
}

TEST(Clock, ScopedClockIsTheClockOfEveryCallerAndIsRestored) {
  Clock* before = &CurrentClock();
  {
    ManualClock clock(1234);
    ScopedClock installed(clock);
    EXPECT_EQ(&CurrentClock(), &clock);
    EXPECT_EQ(TickCount(), 1234u);
    EXPECT_FALSE(CurrentClock().MovesByItself());
    {
      ManualClock inner(99);
      ScopedClock nested(inner);
      EXPECT_EQ(TickCount(), 99u);
    }
    EXPECT_EQ(TickCount(), 1234u);
  }
  EXPECT_EQ(&CurrentClock(), before);
  EXPECT_TRUE(CurrentClock().MovesByItself());
}

TEST(Clock, DeadlineCountsDownAcrossTheWrap) {
  ManualClock clock(0xFFFFFFC0u);
  ScopedClock installed(clock);
  const Deadline deadline(100);
  const Deadline endless(kInfinite);
  EXPECT_EQ(deadline.Remaining(), 100u);
  clock.Advance(0x40);  // the counter is now 0
  EXPECT_EQ(TickCount(), 0u);
  EXPECT_EQ(deadline.Remaining(), 36u);
  clock.Advance(35);
  EXPECT_EQ(deadline.Remaining(), 1u);
  clock.Advance(1);
  EXPECT_EQ(deadline.Remaining(), 0u);
  clock.Advance(0x7FFFFFFF);
  EXPECT_EQ(deadline.Remaining(), 0u);
  EXPECT_EQ(endless.Remaining(), kInfinite);
}

}  // namespace
}  // namespace zorvik
