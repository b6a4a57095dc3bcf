// Waiting in a test for a state that nothing announces. The suite runs on loaded and shared
// machines and under sanitizers, so the deadline is a safety net only, never a speed asserted.
#pragma once

#include <chrono>
#include <thread>

namespace zorvik::test {

inline constexpr std::chrono::seconds kEventuallyGiveUp{60};

// Polls `condition` until it holds (true) or `giveUp` has passed (false, after one last look).
// `condition` may do work of its own each turn, such as pumping messages.
template <typename Condition>
bool Eventually(Condition condition, std::chrono::steady_clock::duration giveUp = kEventuallyGiveUp) {
  const auto deadline = std::chrono::steady_clock::now() + giveUp;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace zorvik::test
