#include "platform/win/semaphore.h"

#include "util/diagnostic_log.h"
#include "util/wide_text.h"

namespace zorvik {

Semaphore::Semaphore(std::uint32_t initialCount, std::uint32_t maximumCount)
    : maximum_(maximumCount), count_(initialCount) {
  if (initialCount > maximumCount) {
    LogLine(LogLevel::Error, FormatWide(u"Semaphore: initial count %u is above the maximum %u; using %u",
                                        initialCount, maximumCount, maximumCount));
    count_ = maximumCount;
  }
}

bool Semaphore::Release(std::uint32_t count, std::uint32_t* previous) {
  std::lock_guard guard(lock_);
  if (previous) *previous = count_;
  if (count == 0 || count > maximum_ - count_) return false;
  count_ += count;
  WakeWaitersLocked();
  return true;
}

std::uint32_t Semaphore::Count() const {
  std::lock_guard guard(lock_);
  return count_;
}

bool Semaphore::TryTakeLocked() {
  if (count_ == 0) return false;
  --count_;
  return true;
}

std::size_t Semaphore::TakersLocked() const { return count_; }

}  // namespace zorvik
