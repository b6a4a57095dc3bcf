// Waiting on events and semaphores, with time-outs on the injectable clock.
//
// Contract:
// - WaitForAny returns the index of the first object, in list order, that it could take: when
//   several are signalled the earlier one wins and the later ones are left untouched (an
//   auto-reset event stays set, a semaphore keeps its count).
// - Taking an object consumes its signal as the object defines it: an auto-reset event resets,
//   a semaphore counts down by one, a manual-reset event stays set.
// - A time-out returns std::nullopt; 0 polls once, kInfinite never times out.
// - An empty list or a null entry is a caller's fault: logged, std::nullopt at once.
// - A signal wakes only as many waiters as can take it (one per semaphore unit, one for an
//   auto-reset event, all for a manual-reset event). A woken waiter that does not take the
//   object (it took an earlier one, timed out or lost the race) passes the wake on, so a
//   signal is never left while a waiter that could take it sleeps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "platform/win/waiter.h"

namespace zorvik {

class Waitable;

std::optional<std::size_t> WaitForAny(std::span<Waitable* const> objects, std::uint32_t timeoutMs);
std::optional<std::size_t> WaitForAny(std::initializer_list<Waitable*> objects, std::uint32_t timeoutMs);

// Sleeps the calling thread for `ms` on the current clock.
void SleepFor(std::uint32_t ms);

// The base of everything a thread can wait for.
class Waitable {
 public:
  virtual ~Waitable() = default;
  Waitable(const Waitable&) = delete;
  Waitable& operator=(const Waitable&) = delete;

  // True when the object was taken within the time-out.
  bool Wait(std::uint32_t timeoutMs);

 protected:
  Waitable() = default;

  // Called with lock_ held: takes the signal if there is one.
  virtual bool TryTakeLocked() = 0;
  // Called with lock_ held: how many waits could take the object now (SIZE_MAX for all).
  virtual std::size_t TakersLocked() const = 0;
  // Called with lock_ held after the state changed so that a waiter may take it.
  void WakeWaitersLocked();

  mutable std::mutex lock_;

 private:
  friend std::optional<std::size_t> WaitForAny(std::span<Waitable* const>, std::uint32_t);

  struct Registration {
    Waiter* waiter;
    bool woken;  // woken for this object and has not looked at it since
  };

  bool TryTake(Waiter* waiter);
  void AddWaiter(Waiter* waiter);
  void RemoveWaiter(Waiter* waiter);
  std::vector<Registration>::iterator FindLocked(Waiter* waiter);
  // The registration of `waiter` (end() if none), its wake marked as used: the waiter is
  // looking at the object or leaving it.
  std::vector<Registration>::iterator UseWakeLocked(Waiter* waiter);

  std::vector<Registration> waiters_;  // in the order they began to wait
  std::size_t wokenWaiters_ = 0;
};

}  // namespace zorvik
