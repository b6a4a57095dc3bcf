#include "platform/net/socket_wait.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <thread>
#include <vector>

#include "platform/win/clock.h"
#include "platform/win/waiter.h"
#include "testing/sleep_skipping_clock.h"

namespace zorvik {
namespace {

using Outcome = SocketWait::Outcome;

// A connected pair of stream sockets: the wait watches `near`, the test writes or closes `far`.
class SocketPair {
 public:
  SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, m_handles.data()), 0); }
  ~SocketPair() {
    for (const int handle : m_handles)
      if (handle >= 0) ::close(handle);
  }
  SocketPair(const SocketPair&) = delete;
  SocketPair& operator=(const SocketPair&) = delete;

  int Near() const { return m_handles[0]; }
  bool WriteFar() const { return ::write(m_handles[1], "x", 1) == 1; }
  void CloseFar() {
    ::close(m_handles[1]);
    m_handles[1] = -1;
  }

 private:
  std::array<int, 2> m_handles{-1, -1};
};

enum class Before { Nothing, Bytes, PeerClosed, Wake, TwoWakes, WakeAndBytes };

struct WaitCase {
  const char* name;
  Before before;
  bool watchTheSocket;
  std::uint32_t timeoutMs;
  Outcome outcome;
  std::uint32_t elapsedMs;  // on a clock that moves only by the wait's sleeps
};

class SocketWaitCases : public ::testing::TestWithParam<WaitCase> {};

TEST_P(SocketWaitCases, EndsWithItsOutcomeAfterTheSleepsItNeeds) {
  const WaitCase& c = GetParam();
  test::SleepSkippingClock clock(0xFFFF'FFFDu);  // the time-out runs across the wrap
  ScopedClock installed(clock);
  SocketPair pair;
  SocketWait wait;
  switch (c.before) {
    case Before::Nothing: break;
    case Before::Bytes: ASSERT_TRUE(pair.WriteFar()); break;
    case Before::PeerClosed: pair.CloseFar(); break;
    case Before::Wake: wait.Wake(); break;
    case Before::TwoWakes: wait.Wake(); wait.Wake(); break;
    case Before::WakeAndBytes: wait.Wake(); ASSERT_TRUE(pair.WriteFar()); break;
  }
  const std::vector<int> handles{-1, c.watchTheSocket ? pair.Near() : -1};
  EXPECT_EQ(wait.Wait(handles, c.timeoutMs), c.outcome);
  EXPECT_EQ(clock.Elapsed(), c.elapsedMs);
  // What ended a wait does not end the next one, unless it is still there (unread bytes).
  const bool stillReady = c.watchTheSocket && c.before != Before::Nothing && c.before != Before::Wake &&
                          c.before != Before::TwoWakes;
  EXPECT_EQ(wait.Wait(handles, 2), stillReady ? Outcome::Ready : Outcome::TimedOut);
}

INSTANTIATE_TEST_SUITE_P(
    SocketWait, SocketWaitCases,
    ::testing::Values(WaitCase{"NothingComes", Before::Nothing, true, 5, Outcome::TimedOut, 5},
                      WaitCase{"NoTimeLeft", Before::Nothing, true, 0, Outcome::TimedOut, 0},
                      WaitCase{"BytesWait", Before::Bytes, true, 5, Outcome::Ready, 0},
                      WaitCase{"ThePeerClosed", Before::PeerClosed, true, 5, Outcome::Ready, 0},
                      WaitCase{"AnUnwatchedSocketIsNotLookedAt", Before::Bytes, false, 3, Outcome::TimedOut, 3},
                      WaitCase{"WokenBeforeTheWait", Before::Wake, true, 5, Outcome::Woken, 0},
                      WaitCase{"TwoWakesEndOneWait", Before::TwoWakes, true, 5, Outcome::Woken, 0},
                      WaitCase{"BytesOutrankAWake", Before::WakeAndBytes, true, 5, Outcome::Ready, 0}),
    [](const ::testing::TestParamInfo<WaitCase>& info) { return info.param.name; });

// The wait sleeps in one poll on the system clock, and is ended by the bytes or the wake of
// another thread, never by its (endless) time-out.
TEST(SocketWaitConcurrency, AnEndlessWaitEndsWhenAnotherThreadWritesOrWakes) {
  SocketPair pair;
  SocketWait wait;
  const std::vector<int> handles{pair.Near()};
  std::thread writer([&] { EXPECT_TRUE(pair.WriteFar()); });
  EXPECT_EQ(wait.Wait(handles, kInfinite), Outcome::Ready);
  writer.join();
  char byte = 0;
  ASSERT_EQ(::read(pair.Near(), &byte, 1), 1);
  std::thread waker([&] { wait.Wake(); });
  EXPECT_EQ(wait.Wait(handles, kInfinite), Outcome::Woken);
  waker.join();
}

}  // namespace
}  // namespace zorvik
