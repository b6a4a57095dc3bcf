// The one clock of the process: a 32-bit millisecond tick count and the wall clock.
//
// Contract:
// - TickCount() counts milliseconds and wraps from 0xFFFFFFFF to 0 exactly like the device's
//   tick counter (about every 49.7 days). Elapsed time is always `now - start` in uint32_t,
//   which stays right across one wrap.
// - Every time-out of this folder (waits, joins, sends, timers) is measured on this clock.
// - A test installs a ManualClock (ScopedClock) and moves time with Advance(); every wait that
//   has a time-out wakes and looks at the new time, so tests drive time-outs and wrap-around
//   without sleeping. A wait without a time-out never depends on the clock.
// - The high-resolution counter (QueryPerformanceCounter) is the tick count, one count per
//   millisecond, and wraps with it. A clock may fail its reads (a test clock when told to):
//   callers MUST then fall back to the wall clock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

namespace zorvik {

class Waiter;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::uint32_t TickCount() const = 0;
  virtual std::chrono::system_clock::time_point WallTime() const = 0;
  // The wall clock to within the system's timer tick (a few ms), for a fraction of the cost
  // of WallTime: for stamping values, which the device's own clock stamps no finer. A clock
  // moved by hand gives its WallTime.
  virtual std::chrono::system_clock::time_point CoarseWallTime() const { return WallTime(); }
  // False when the high-resolution counter cannot be read.
  virtual bool HasPerformanceCounter() const { return true; }

  // True when the tick count moves with real time by itself: a wait that cannot be woken by
  // the clock (a poll of descriptors) may then sleep out its time-out in one call.
  virtual bool MovesByItself() const { return false; }

  // A wait with a time-out tells the clock that it sleeps, so that a clock moved by hand can
  // wake it. The system clock needs no such help.
  virtual void AddSleeper(Waiter* /*waiter*/) {}
  virtual void RemoveSleeper(Waiter* /*waiter*/) {}
};

// The clock in force: the system clock unless a test installed another.
Clock& CurrentClock();

inline std::uint32_t TickCount() { return CurrentClock().TickCount(); }
inline std::chrono::system_clock::time_point WallTime() { return CurrentClock().WallTime(); }
inline std::chrono::system_clock::time_point CoarseWallTime() {
  return CurrentClock().CoarseWallTime();
}

inline constexpr std::int64_t kPerformanceFrequency = 1000;  // counts per second
// Nonzero with the count, or 0 when the counter cannot be read.
inline int QueryPerformanceCounter(std::int64_t& count) {
  const Clock& clock = CurrentClock();
  if (!clock.HasPerformanceCounter()) return 0;
  count = clock.TickCount();
  return 1;
}
inline int QueryPerformanceFrequency(std::int64_t& frequency) {
  if (!CurrentClock().HasPerformanceCounter()) return 0;
  frequency = kPerformanceFrequency;
  return 1;
}

// Milliseconds from `start` to `now`, right across a wrap of the counter.
inline std::uint32_t TicksBetween(std::uint32_t start, std::uint32_t now) { return now - start; }

// A clock that moves only when told to. Thread-safe.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::uint32_t tick = 0, std::chrono::system_clock::time_point wall = {});

  std::uint32_t TickCount() const override;
  std::chrono::system_clock::time_point WallTime() const override;
  void AddSleeper(Waiter* waiter) override;
  void RemoveSleeper(Waiter* waiter) override;
  bool HasPerformanceCounter() const override { return counterWorks_.load(); }

  // Moves the tick count (wrapping at 2^32) and the wall clock forward, then wakes every wait
  // that sleeps on this clock so it can see whether its time-out has passed.
  void Advance(std::uint32_t ms);

  // Blocks until at least `count` waits with a time-out sleep on this clock: a test calls it
  // before Advance() to be sure the wait it wants to time out has started.
  void WaitForSleepers(std::size_t count);

  // Sets the wall clock alone, also back (the clock set by hand); the tick count keeps going.
  void SetWallTime(std::chrono::system_clock::time_point wall);
  // From now on the high-resolution counter fails its reads (false) or works again.
  void SetPerformanceCounterWorks(bool works) { counterWorks_ = works; }

 private:
  mutable std::mutex lock_;
  std::condition_variable sleepersChanged_;
  std::uint32_t tick_;
  std::chrono::system_clock::time_point wall_;
  std::vector<Waiter*> sleepers_;
  std::atomic<bool> counterWorks_{true};
};

// Installs a clock for the life of this object and restores the previous one after. The
// clock must outlive every wait that started while it was installed.
class ScopedClock {
 public:
  explicit ScopedClock(Clock& clock);
  ~ScopedClock();
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  Clock* previous_;
};

}  // namespace zorvik
