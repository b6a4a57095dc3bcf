#include "platform/win/wait.h"

#include <algorithm>

#include "util/diagnostic_log.h"

namespace zorvik {

bool Waitable::Wait(std::uint32_t timeoutMs) {
  Waitable* self = this;
  return WaitForAny(std::span<Waitable* const>(&self, 1), timeoutMs).has_value();
}

void Waitable::WakeWaitersLocked() {
  // Every waiter is woken: one that waits for several objects may take another one, so
  // waking a single waiter could strand the signal.
  for (Waiter* waiter : waiters_) waiter->Wake();
}

bool Waitable::TryTake() {
  std::lock_guard guard(lock_);
  return TryTakeLocked();
}

void Waitable::AddWaiter(Waiter* waiter) {
  std::lock_guard guard(lock_);
  waiters_.push_back(waiter);
}

void Waitable::RemoveWaiter(Waiter* waiter) {
  std::lock_guard guard(lock_);
  waiters_.erase(std::find(waiters_.begin(), waiters_.end(), waiter));
}

std::optional<std::size_t> WaitForAny(std::span<Waitable* const> objects, std::uint32_t timeoutMs) {
  if (objects.empty() || std::find(objects.begin(), objects.end(), nullptr) != objects.end()) {
    LogLine(LogLevel::Error, u"WaitForAny: called without objects or with a null object");
    return std::nullopt;
  }
  std::optional<std::size_t> taken;
  const auto takeFirst = [&] {
    for (std::size_t i = 0; i < objects.size(); ++i) {
      if (objects[i]->TryTake()) {
        taken = i;
        return true;
      }
    }
    return false;
  };
  if (takeFirst() || timeoutMs == 0) return taken;

  Waiter& waiter = *Waiter::ThisThread();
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
