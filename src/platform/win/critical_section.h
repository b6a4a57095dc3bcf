// A critical section.
//
// Contract: recursive. The thread that holds it may enter again and must leave as many times
// as it entered; until then every other thread's Enter blocks and TryEnter fails. Leaving a
// section the thread does not hold is a caller's fault (undefined, as on the device).
#pragma once

#include <mutex>

namespace zorvik {

class CriticalSection {
 public:
  void Enter() { mutex_.lock(); }
  bool TryEnter() { return mutex_.try_lock(); }
  void Leave() { mutex_.unlock(); }

  // The standard lockable names, so std::lock_guard and std::scoped_lock take it.
  void lock() { Enter(); }
  bool try_lock() { return TryEnter(); }
  void unlock() { Leave(); }

 private:
  std::recursive_mutex mutex_;
};

}  // namespace zorvik
