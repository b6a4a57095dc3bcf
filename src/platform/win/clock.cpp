#include "platform/win/clock.h"

#include <algorithm>
#include <atomic>
#include <ctime>

#include "platform/win/waiter.h"

namespace zorvik {

namespace {

class SystemClock final : public Clock {
 public:
  // The monotonic clock counts from boot, as the device's tick counter does.
  std::uint32_t TickCount() const override {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
    return static_cast<std::uint32_t>(ms.count());
  }
  std::chrono::system_clock::time_point WallTime() const override {
    return std::chrono::system_clock::now();
  }
  std::chrono::system_clock::time_point CoarseWallTime() const override {
    timespec now{};
    clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec)));
  }
  bool MovesByItself() const override { return true; }
};

// Never destroyed: a thread given up after a stop time-out may still read the clock while
// the process exits.
SystemClock& TheSystemClock() {
  static SystemClock* const clock = new SystemClock;
  return *clock;
}

std::atomic<Clock*>& Installed() {
  static std::atomic<Clock*> clock{nullptr};
  return clock;
}

}  // namespace

Clock& CurrentClock() {
  Clock* clock = Installed().load(std::memory_order_acquire);
  return clock ? *clock : TheSystemClock();
}

ManualClock::ManualClock(std::uint32_t tick, std::chrono::system_clock::time_point wall)
    : tick_(tick), wall_(wall) {}

std::uint32_t ManualClock::TickCount() const {
  std::lock_guard guard(lock_);
  return tick_;
}

std::chrono::system_clock::time_point ManualClock::WallTime() const {
  std::lock_guard guard(lock_);
  return wall_;
}

void ManualClock::AddSleeper(Waiter* waiter) {
  {
    std::lock_guard guard(lock_);
    sleepers_.push_back(waiter);
  }
  sleepersChanged_.notify_all();
}

void ManualClock::RemoveSleeper(Waiter* waiter) {
  std::lock_guard guard(lock_);
  sleepers_.erase(std::find(sleepers_.begin(), sleepers_.end(), waiter));
}

void ManualClock::Advance(std::uint32_t ms) {
  std::lock_guard guard(lock_);
  tick_ += ms;  // unsigned: wraps at 2^32 like the device counter
  wall_ += std::chrono::milliseconds(ms);
  // A waiter's lock is only ever taken after this one, never before, so waking under it is safe.
  for (Waiter* waiter : sleepers_) waiter->Wake();
}

void ManualClock::SetWallTime(std::chrono::system_clock::time_point wall) {
  std::lock_guard guard(lock_);
  wall_ = wall;
  for (Waiter* waiter : sleepers_) waiter->Wake();
}

void ManualClock::WaitForSleepers(std::size_t count) {
  std::unique_lock guard(lock_);
  sleepersChanged_.wait(guard, [&] { return sleepers_.size() >= count; });
}

ScopedClock::ScopedClock(Clock& clock) : previous_(Installed().exchange(&clock)) {}

ScopedClock::~ScopedClock() { Installed().store(previous_); }

}  // namespace zorvik
