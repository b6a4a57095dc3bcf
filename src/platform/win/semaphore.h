// A counting semaphore.
//
// Contract:
// - Each wait that takes the semaphore counts it down by one; a wait on a count of 0 blocks.
// - Release(n) adds n to the count unless that would pass the maximum: then it fails and
//   changes nothing, so a count can never exceed the maximum.
// - An initial count above the maximum is a caller's fault: logged, the maximum is used.
#pragma once

#include <cstdint>

#include "platform/win/wait.h"

namespace zorvik {

class Semaphore final : public Waitable {
 public:
  static constexpr std::uint32_t kLargestMaximum = 0x7FFFFFFF;

  explicit Semaphore(std::uint32_t initialCount, std::uint32_t maximumCount = kLargestMaximum);

  // `previous`, when given, receives the count before the release (also on failure).
  bool Release(std::uint32_t count = 1, std::uint32_t* previous = nullptr);
  std::uint32_t Count() const;

 private:
  bool TryTakeLocked() override;
  std::size_t TakersLocked() const override;

  const std::uint32_t maximum_;
  std::uint32_t count_;
};

}  // namespace zorvik
