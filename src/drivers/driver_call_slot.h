// What a thread is calling in a driver library at this moment, kept by the one wrapper every
// driver call goes through, for whoever gives that thread up and must say where it was left.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/win/clock.h"

namespace zorvik {

class DriverCallSlot {
 public:
  // For the length of one call. Published with release: whatever the caller read of its task
  // before the call happens before a stop that sees the call running and then frees that data.
  class Scope {
   public:
    Scope(DriverCallSlot& slot, const void* entry) : slot_(slot) {
      slot_.since_.store(TickCount(), std::memory_order_relaxed);
      slot_.entry_.store(entry, std::memory_order_release);
    }
    ~Scope() { slot_.entry_.store(nullptr, std::memory_order_release); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    DriverCallSlot& slot_;
  };

  // The entry point being called, null between calls.
  const void* Entry() const { return entry_.load(std::memory_order_acquire); }
  // How long the current call has run (0 between calls).
  std::uint32_t RunningMs() const {
    if (Entry() == nullptr) return 0;
    return TicksBetween(since_.load(std::memory_order_relaxed), TickCount());
  }

 private:
  std::atomic<const void*> entry_{nullptr};
  std::atomic<std::uint32_t> since_{0};
};

}  // namespace zorvik
