// The one sleeping mechanism under every wait of this folder (events, semaphores, thread
// joins, sends and message loops).
//
// Each thread has one Waiter. Whatever the thread waits for (an event, a reply, a message)
// keeps a pointer to its Waiter for the length of the wait and calls Wake() when the thread
// may be able to go on. The waiting thread then polls its condition again. The protocol is:
// register with every source, poll, sleep, poll again; so a wake can never be lost, and a
// spurious wake costs one poll.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace zorvik {

// A time-out of this many milliseconds never ends.
inline constexpr std::uint32_t kInfinite = 0xFFFFFFFF;

// The end of a time-out, on the current clock.
class Deadline {
 public:
  explicit Deadline(std::uint32_t timeoutMs);
  // Milliseconds left: kInfinite for a wait without end, 0 once the time-out has passed.
  std::uint32_t Remaining() const;

 private:
  std::uint32_t start_;
  std::uint32_t timeout_;
};

class Waiter {
 public:
  // The calling thread's waiter. Shared, so that a queue can keep waking it safely.
  static const std::shared_ptr<Waiter>& ThisThread();

  // Any thread: makes the owner's current or next sleep return.
  void Wake();

  // Owner thread: sleeps until woken or the deadline has passed.
  void SleepUntil(const Deadline& deadline);

  // Owner thread: polls `ready` until it returns true (true) or the time-out passes (false).
  template <typename Ready>
  bool WaitFor(std::uint32_t timeoutMs, Ready&& ready) {
    const Deadline deadline(timeoutMs);
    for (;;) {
      if (ready()) return true;
      if (deadline.Remaining() == 0) return false;
      SleepUntil(deadline);
    }
  }

 private:
  std::mutex lock_;
  std::condition_variable wake_;
  bool woken_ = false;
};

}  // namespace zorvik
