// A lock for critical sections of a few dozen instructions (one tag value, one queue push).
// It costs one atomic exchange when free, a fraction of a mutex, and it is small enough to
// sit in every tag value, which is what lets writers on different tags never meet.
#pragma once

#include <atomic>
#include <thread>

namespace zorvik {

class SpinLock {
 public:
  void lock() noexcept {
    while (m_locked.exchange(true, std::memory_order_acquire)) {
      // Wait on a plain load so the cache line is not bounced; give the core away when the
      // holder seems descheduled (more threads than cores).
      for (int spins = 0; m_locked.load(std::memory_order_relaxed); ++spins) {
        if (spins >= kSpinsBeforeYield) std::this_thread::yield();
      }
    }
  }
  void unlock() noexcept { m_locked.store(false, std::memory_order_release); }

 private:
  static constexpr int kSpinsBeforeYield = 100;
  std::atomic<bool> m_locked{false};
};

}  // namespace zorvik
