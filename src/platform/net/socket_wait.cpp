/*
 * Blocks a thread in poll on its sockets plus an eventfd that Wake writes to. Wait puts the
 * eventfd in slot 0 of the list and repeats PollOnce until something comes or the deadline passes;
 * PollOnce empties the eventfd, so a wake ends one wait and not the next.
 */
#include "platform/net/socket_wait.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "platform/net/socket_errors.h"
#include "platform/win/clock.h"
#include "platform/win/wait.h"
#include "platform/win/waiter.h"
#include "util/diagnostic_log.h"
#include "util/wide_text.h"

namespace zorvik {

SocketWait::SocketWait() : m_wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (m_wake < 0)
    LogLine(LogLevel::Error, FormatWide(u"Socket: no wake descriptor for a socket wait (error %d); it polls instead",
                                        SocketErrorFromErrno(errno)));
}

SocketWait::~SocketWait() {
  if (m_wake >= 0) ::close(m_wake);
}

void SocketWait::Wake() {
  if (m_wake < 0) return;
  // The counter adds up: two wakes leave 2, and a single read clears both.
  const std::uint64_t one = 1;
  // A full counter (never reached) or EAGAIN still leaves the descriptor readable.
  [[maybe_unused]] const ssize_t written = ::write(m_wake, &one, sizeof one);
}

SocketWait::Outcome SocketWait::Wait(std::span<const int> handles, std::uint32_t timeoutMs) {
  m_polled.clear();
  // Pushed even when it is -1: poll skips a negative descriptor and reports no events for it, so
  // slot 0 still means the wake.
  m_polled.push_back({m_wake, POLLIN, 0});
  for (const int handle : handles)
    if (handle >= 0) m_polled.push_back({handle, POLLIN, 0});
  const Deadline deadline(timeoutMs);
  // Without a wake descriptor, nobody could end a long poll: it sleeps in steps then.
  const bool oneSleep = CurrentClock().MovesByItself() && m_wake >= 0;
  for (;;) {
    const std::uint32_t remaining = deadline.Remaining();
    // A remaining time above 2147483647 ms does not fit poll's int and becomes -1, a poll without
    // limit.
    const int pollMs = !oneSleep || remaining == 0 ? 0
                       : remaining > static_cast<std::uint32_t>(std::numeric_limits<int>::max())
                           ? -1
                           : static_cast<int>(remaining);
    const Outcome outcome = PollOnce(pollMs);
    if (outcome != Outcome::TimedOut) return outcome;
    if (deadline.Remaining() == 0) return Outcome::TimedOut;
    if (!oneSleep) SleepFor(1);
  }
}

SocketWait::Outcome SocketWait::PollOnce(int timeoutMs) {
  const int count = ::poll(m_polled.data(), m_polled.size(), timeoutMs);
  if (count <= 0) return Outcome::TimedOut;  // EINTR too: the caller looks at the clock
  if (m_polled[0].revents != 0) {
    std::uint64_t wakes = 0;
    [[maybe_unused]] const ssize_t read = ::read(m_wake, &wakes, sizeof wakes);
    // A count above 1 means a socket is ready too; that outranks the wake, which is used up all
    // the same.
    if (count == 1) return Outcome::Woken;
  }
  return Outcome::Ready;
}

}  // namespace zorvik
