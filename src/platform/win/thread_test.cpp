/*
 * Checks the life of a Thread: suspended start, destruction before Resume, a Join that times out,
 * an owner that leaves early and an escaping exception. StuckThread supplies a thread that runs
 * until the test releases it, so the cases around a running thread do not depend on timing.
 */
#include "platform/win/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "platform/win/clock.h"
#include "platform/win/event.h"
#include "testing/captured_log.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

using Kind = Event::ResetKind;

TEST(ThreadConcurrency, CreatedSuspendedRunsNothingUntilResumed) {
  std::atomic<int> runs{0};
  std::atomic<std::uint32_t> ranOn{0};
  auto thread = Thread::CreateSuspended([&] {
    ++runs;
    ranOn = CurrentThreadId();
    return 7;
  });
  ASSERT_NE(thread, nullptr);
  EXPECT_NE(thread->Id(), 0u);
  EXPECT_NE(thread->Id(), CurrentThreadId());
  // A time-out of 0 polls once, which shows that the thread has not ended without waiting for it.
  EXPECT_FALSE(thread->Join(0));
  EXPECT_FALSE(thread->HasEnded());
  EXPECT_EQ(thread->ExitCode(), std::nullopt);
  EXPECT_EQ(runs.load(), 0);

  EXPECT_TRUE(thread->Resume());
  EXPECT_FALSE(thread->Resume());
  EXPECT_TRUE(thread->Join(kInfinite));
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(ranOn.load(), thread->Id()) << "Id() is the id the thread sees for itself";
  EXPECT_EQ(thread->ExitCode(), 7);
  EXPECT_TRUE(thread->Join(0));
}

TEST(ThreadConcurrency, DestroyedBeforeResumeNeverRuns) {
  std::atomic<int> runs{0};
  auto thread = Thread::CreateSuspended([&] { return ++runs; });
  ASSERT_NE(thread, nullptr);
  thread.reset();  // the thread has ended when this returns
  EXPECT_EQ(runs.load(), 0);
}

// A running thread stuck until released; it holds its events itself, so it may outlive the
// test's handle on it. Under ASan any touch of freed state after its owner went would show.
class StuckThread {
 public:
  // The two events are declared before thread_ and so exist when the lambda copies their pointers.
  // The copies keep them alive for the thread after this object has gone.
  StuckThread()
      : thread_(Thread::CreateSuspended([release = release_, finished = finished_] {
          release->Wait(kInfinite);
          finished->Set();
          return 0;
        })) {
    thread_->Resume();
  }
  Thread& thread() { return *thread_; }
  void DropOwner() { thread_.reset(); }
  bool ReleaseAndWaitForItsEnd() {
    release_->Set();
    return finished_->Wait(kInfinite);
  }

 private:
  std::shared_ptr<Event> release_ = std::make_shared<Event>(Kind::Manual, false);
  std::shared_ptr<Event> finished_ = std::make_shared<Event>(Kind::Manual, false);
  std::unique_ptr<Thread> thread_;
};

TEST(ThreadConcurrency, JoinTimesOutAndAnAbandonedThreadEndsSafelyLater) {
  // The clock starts at the last 32-bit tick, so the 60000 ms time-out is measured across the wrap
  // to 59999.
  ManualClock clock(0xFFFFFFFFu);
  ScopedClock installed(clock);
  StuckThread stuck;
  std::thread advance([&] {
    // Advancing before Join has begun to sleep could leave it waiting for a further 60000 ms that
    // never pass.
    clock.WaitForSleepers(1);
    clock.Advance(60000);
  });
  EXPECT_FALSE(stuck.thread().Join(60000));
  advance.join();
  EXPECT_FALSE(stuck.thread().HasEnded());

  test::CapturedLog log;
  stuck.thread().Abandon();
  stuck.DropOwner();
  EXPECT_EQ(log.Count(), 0u) << "an abandoned thread was reported by its owner already";
  EXPECT_TRUE(stuck.ReleaseAndWaitForItsEnd());
}

TEST(ThreadConcurrency, OwnerGoingWhileTheThreadRunsIsWarnedAndDoesNotHang) {
  StuckThread stuck;
  // Read now, because the handle is gone once the owner is dropped.
  const std::uint32_t id = stuck.thread().Id();
  {
    test::CapturedLog log;
    stuck.DropOwner();
    EXPECT_TRUE(log.Has({FormatWide(u"Thread %u ", id), u"still running"}));
  }
  EXPECT_TRUE(stuck.ReleaseAndWaitForItsEnd());
}

TEST(ThreadConcurrency, EscapingExceptionIsLoggedWithExitCodeMinusOne) {
  test::CapturedLog log;
  // The return type is spelled out because a body that only throws would be deduced as void, which
  // does not fit Procedure.
  auto thread = Thread::CreateSuspended([]() -> int { throw std::runtime_error("sheet missing"); });
  ASSERT_NE(thread, nullptr);
  thread->Resume();
  ASSERT_TRUE(thread->Join(kInfinite));
  EXPECT_EQ(thread->ExitCode(), -1);
  EXPECT_TRUE(log.Has({u"unhandled exception", u"sheet missing"}));
}

}  // namespace
}  // namespace zorvik
