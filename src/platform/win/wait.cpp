#include "platform/win/wait.h"

#include <algorithm>

#include "util/diagnostic_log.h"

namespace zorvik {

bool Waitable::Wait(std::uint32_t timeoutMs) {
  Waitable* self = this;
  return WaitForAny(std::span<Waitable* const>(&self, 1), timeoutMs).has_value();
}

void Waitable::WakeWaitersLocked() {
  // One woken waiter on its way to each signal that can be taken; waking more would only make
  // them race for it. The longest waiting go first.
  const std::size_t wanted = std::min(TakersLocked(), waiters_.size());
  for (auto it = waiters_.begin(); wokenWaiters_ < wanted; ++it) {
    if (it->woken) continue;
    it->woken = true;
    ++wokenWaiters_;
    it->waiter->Wake();
  }
}

std::vector<Waitable::Registration>::iterator Waitable::FindLocked(Waiter* waiter) {
  return std::find_if(waiters_.begin(), waiters_.end(),
                      [&](const Registration& entry) { return entry.waiter == waiter; });
}

std::vector<Waitable::Registration>::iterator Waitable::UseWakeLocked(Waiter* waiter) {
  const auto it = FindLocked(waiter);
  if (it != waiters_.end() && it->woken) {
    it->woken = false;
    --wokenWaiters_;
  }
  return it;
}

bool Waitable::TryTake(Waiter* waiter) {
  std::lock_guard guard(lock_);
  // A failed look means nothing is left to take; a waiter that took leaves at once, and its
  // leaving wakes the next one if more is left.
  UseWakeLocked(waiter);
  return TryTakeLocked();
}

void Waitable::AddWaiter(Waiter* waiter) {
  std::lock_guard guard(lock_);
  // One registration per waiter, however often the object is listed, so that one look uses
  // the one wake.
  if (FindLocked(waiter) != waiters_.end()) return;
  // It looks at every object right after registering, so it counts as woken until then.
  waiters_.push_back({waiter, true});
  ++wokenWaiters_;
}

void Waitable::RemoveWaiter(Waiter* waiter) {
  std::lock_guard guard(lock_);
  const auto it = UseWakeLocked(waiter);
  if (it == waiters_.end()) return;  // listed twice: removed already
  waiters_.erase(it);
  // A wake it did not use goes on to the next waiter.
  WakeWaitersLocked();
}

std::optional<std::size_t> WaitForAny(std::span<Waitable* const> objects, std::uint32_t timeoutMs) {
  if (objects.empty() || std::find(objects.begin(), objects.end(), nullptr) != objects.end()) {
    LogLine(LogLevel::Error, u"WaitForAny: called without objects or with a null object");
    return std::nullopt;
  }
  Waiter& waiter = *Waiter::ThisThread();
  std::optional<std::size_t> taken;
  const auto takeFirst = [&] {
    for (std::size_t i = 0; i < objects.size(); ++i) {
      if (objects[i]->TryTake(&waiter)) {
        taken = i;
        return true;
      }
    }
    return false;
  };
  if (takeFirst() || timeoutMs == 0) return taken;

  for (Waitable* object : objects) object->AddWaiter(&waiter);
  waiter.WaitFor(timeoutMs, takeFirst);
  for (Waitable* object : objects) object->RemoveWaiter(&waiter);
  return taken;
}

std::optional<std::size_t> WaitForAny(std::initializer_list<Waitable*> objects, std::uint32_t timeoutMs) {
  return WaitForAny(std::span<Waitable* const>(objects.begin(), objects.size()), timeoutMs);
}

void SleepFor(std::uint32_t ms) {
  Waiter::ThisThread()->WaitFor(ms, [] { return false; });
}

}  // namespace zorvik
