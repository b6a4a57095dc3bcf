// Sleeps a thread until one of the sockets it names has something to read, another thread
// wakes it, or a time-out passes.
//
// Contract:
// - Wake may be called from any thread, any number of times. A wake that comes while nobody
//   waits ends the next wait at once; the wakes before a wait ends count as one.
// - Wait names the sockets afresh each time (a handle of -1 is skipped). A socket is ready
//   when a read would not block: bytes, the peer's close or an error (the read then tells).
// - The time-out is measured on the process clock (clock.h). On a clock that moves by itself
//   the thread sleeps in one poll; on a clock moved by hand, which cannot wake a poll, the
//   sockets are looked at between sleeps of 1 ms on that clock.
// - Only one thread waits on an object at a time.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include <poll.h>

namespace zorvik {

class SocketWait {
 public:
  enum class Outcome { Ready, Woken, TimedOut };

  SocketWait();
  ~SocketWait();
  SocketWait(const SocketWait&) = delete;
  SocketWait& operator=(const SocketWait&) = delete;

  void Wake();
  Outcome Wait(std::span<const int> handles, std::uint32_t timeoutMs);

 private:
  // One poll of the wake descriptor and the sockets: TimedOut when nothing came.
  Outcome PollOnce(int timeoutMs);

  int m_wake = -1;
  std::vector<pollfd> m_polled;
};

}  // namespace zorvik
