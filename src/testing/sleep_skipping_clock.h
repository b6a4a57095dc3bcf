// A clock on which every sleep with a time-out passes at once: each time a wait goes to sleep
// the clock moves on by one millisecond and wakes it, so a retry loop of N sleeps of M ms
// runs through without sleeping and leaves exactly N * M ms elapsed. For single-threaded
// tests of time-outs and retries; install it with ScopedClock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "platform/win/clock.h"
#include "platform/win/waiter.h"

namespace zorvik::test {

class SleepSkippingClock final : public Clock {
 public:
  explicit SleepSkippingClock(std::uint32_t tick = 0) : tick_(tick) {}

  std::uint32_t TickCount() const override { return tick_.load(); }
  std::chrono::system_clock::time_point WallTime() const override {
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(tick_.load()));
  }
  void AddSleeper(Waiter* waiter) override {
    tick_.fetch_add(1);
    waiter->Wake();
  }

  // Milliseconds since the clock was made.
  std::uint32_t Elapsed() const { return tick_.load() - start_; }
  // The test moves time on, or sets it, beside the sleeps.
  void Advance(std::uint32_t ms) { tick_.fetch_add(ms); }
  void Set(std::uint32_t tick) { tick_.store(tick); }

 private:
  std::atomic<std::uint32_t> tick_;
  const std::uint32_t start_ = tick_.load();
};

}  // namespace zorvik::test
