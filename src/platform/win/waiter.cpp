#include "platform/win/waiter.h"

#include <chrono>

#include "platform/win/clock.h"

namespace zorvik {

Deadline::Deadline(std::uint32_t timeoutMs) : start_(TickCount()), timeout_(timeoutMs) {}

std::uint32_t Deadline::Remaining() const {
  if (timeout_ == kInfinite) return kInfinite;
  const std::uint32_t elapsed = TicksBetween(start_, TickCount());
  return elapsed >= timeout_ ? 0 : timeout_ - elapsed;
}

const std::shared_ptr<Waiter>& Waiter::ThisThread() {
  thread_local const std::shared_ptr<Waiter> waiter = std::make_shared<Waiter>();
  return waiter;
}

void Waiter::Wake() {
  {
    std::lock_guard guard(lock_);
    woken_ = true;
  }
  wake_.notify_one();
}

void Waiter::SleepUntil(const Deadline& deadline) {
  const bool timed = deadline.Remaining() != kInfinite;
  Clock& clock = CurrentClock();
  if (timed) clock.AddSleeper(this);
  // Read the clock before taking our own lock: a manual clock wakes us while holding its lock.
  // An advance after this reading sets woken_, so it is not missed.
  const std::uint32_t remaining = deadline.Remaining();
  {
    std::unique_lock guard(lock_);
    if (!timed) {
      wake_.wait(guard, [&] { return woken_; });
    } else if (remaining > 0) {
      wake_.wait_for(guard, std::chrono::milliseconds(remaining), [&] { return woken_; });
    }
    woken_ = false;
  }
  if (timed) clock.RemoveSleeper(this);
}

}  // namespace zorvik
