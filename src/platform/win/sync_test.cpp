// Events, semaphores, waits and critical sections.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>
#include <utility>
#include <vector>

#include "platform/win/clock.h"
#include "platform/win/critical_section.h"
#include "platform/win/event.h"
#include "platform/win/semaphore.h"
#include "testing/captured_log.h"
#include "platform/win/wait.h"

namespace zorvik {
namespace {

using Kind = Event::ResetKind;

TEST(Event, AutoResetLetsOneWaitThroughManualResetLetsAll) {
  Event automatic(Kind::Auto, true);
  EXPECT_TRUE(automatic.Wait(0));
  EXPECT_FALSE(automatic.Wait(0));
  EXPECT_FALSE(automatic.IsSet());

  Event manual(Kind::Manual, true);
  EXPECT_TRUE(manual.Wait(0));
  EXPECT_TRUE(manual.Wait(0));
  manual.Reset();
  EXPECT_FALSE(manual.Wait(0));
  manual.Set();
  EXPECT_TRUE(manual.IsSet());
}

TEST(Event, SameNameGivesTheSameEventUntilEveryHolderLetsGo) {
  bool created = false;
  auto first = Event::CreateNamed(u"DrvDLL_WorkEvent_1A2B", Kind::Auto, false, &created);
  EXPECT_TRUE(created);
  auto second = Event::CreateNamed(u"DrvDLL_WorkEvent_1A2B", Kind::Manual, true, &created);
  EXPECT_FALSE(created);
  ASSERT_EQ(first, second);
  EXPECT_FALSE(second->IsSet()) << "an existing event keeps its state";
  EXPECT_EQ(Event::OpenNamed(u"DrvDLL_WorkEvent_1A2B"), first);

  first->Set();
  EXPECT_TRUE(second->Wait(0));
  EXPECT_FALSE(first->Wait(0)) << "still the auto-reset kind of the first creation";

  auto other = Event::CreateNamed(u"drvdll_workevent_1a2b", Kind::Auto, false);
  EXPECT_NE(other, first) << "names are compared exactly";

  first.reset();
  second.reset();
  auto fresh = Event::CreateNamed(u"DrvDLL_WorkEvent_1A2B", Kind::Manual, true, &created);
  EXPECT_TRUE(created);
  EXPECT_TRUE(fresh->IsSet());
}

TEST(Event, EmptyNameMakesAPrivateEventAndUnknownNameIsLogged) {
  auto a = Event::CreateNamed(u"", Kind::Auto, false);
  auto b = Event::CreateNamed(u"", Kind::Auto, false);
  EXPECT_NE(a, b);
  test::CapturedLog log;
  EXPECT_EQ(Event::OpenNamed(u"MyGeneralEvent_missing"), nullptr);
  EXPECT_TRUE(log.Has({u"MyGeneralEvent_missing"}));
}

TEST(Semaphore, CountsAndRefusesToPassItsMaximum) {
  struct Case {
    std::uint32_t initial, maximum, release;
    bool released;
    std::uint32_t previous, after;
  };
  const Case cases[] = {
      {0, 0x7FFFFFFF, 1, true, 0, 1},  {0, 3, 3, true, 0, 3},          {2, 3, 2, false, 2, 2},
      {3, 3, 1, false, 3, 3},          {1, 3, 0, false, 1, 1},          {0x7FFFFFFE, 0x7FFFFFFF, 1, true, 0x7FFFFFFE, 0x7FFFFFFF},
      {0x7FFFFFFF, 0x7FFFFFFF, 0xFFFFFFFF, false, 0x7FFFFFFF, 0x7FFFFFFF},
  };
  for (const Case& c : cases) {
    Semaphore semaphore(c.initial, c.maximum);
    std::uint32_t previous = 12345;
    EXPECT_EQ(semaphore.Release(c.release, &previous), c.released) << c.initial << "+" << c.release;
    EXPECT_EQ(previous, c.previous);
    EXPECT_EQ(semaphore.Count(), c.after);
  }
  Semaphore two(2, 5);
  EXPECT_TRUE(two.Wait(0));
  EXPECT_TRUE(two.Wait(0));
  EXPECT_FALSE(two.Wait(0));
}

TEST(Semaphore, InitialCountAboveMaximumIsLoggedAndClamped) {
  test::CapturedLog log;
  Semaphore semaphore(9, 4);
  EXPECT_EQ(semaphore.Count(), 4u);
  EXPECT_TRUE(log.Has({u"9", u"4"}));
}

TEST(WaitForAny, FirstSignalledInListOrderWinsAndLeavesTheOthers) {
  Event stop(Kind::Manual, false);
  Semaphore jobs(2);
  EXPECT_EQ(WaitForAny({&stop, &jobs}, 0), 1u);
  EXPECT_EQ(jobs.Count(), 1u);

  stop.Set();
  EXPECT_EQ(WaitForAny({&stop, &jobs}, 0), 0u);
  EXPECT_EQ(WaitForAny({&stop, &jobs}, kInfinite), 0u);
  EXPECT_EQ(jobs.Count(), 1u) << "the semaphore is not taken when the stop event wins";

  Event work(Kind::Auto, true);
  EXPECT_EQ(WaitForAny({&jobs, &work}, 0), 0u);
  EXPECT_TRUE(work.IsSet()) << "the auto-reset event behind the winner keeps its signal";
  EXPECT_EQ(WaitForAny({&jobs, &work}, 0), 1u);
  EXPECT_EQ(WaitForAny({&jobs, &work}, 0), std::nullopt);
}

TEST(WaitForAny, NothingToWaitForIsLoggedAndFailsAtOnce) {
  test::CapturedLog log;
  EXPECT_EQ(WaitForAny(std::span<Waitable* const>(), kInfinite), std::nullopt);
  Event event(Kind::Manual, true);
  EXPECT_EQ(WaitForAny({&event, nullptr}, kInfinite), std::nullopt);
  EXPECT_EQ(log.Count(), 2u);
}

TEST(WaitConcurrency, TimeOutOnTheManualClockWithoutSleeping) {
  ManualClock clock(0xFFFFFF00u);  // the time-out runs across the wrap
  ScopedClock installed(clock);
  Event event(Kind::Auto, false);
  Semaphore semaphore(0);
  auto result = std::async(std::launch::async, [&] { return WaitForAny({&event, &semaphore}, 60000); });
  clock.WaitForSleepers(1);
  clock.Advance(59999);
  clock.Advance(1);
  EXPECT_EQ(result.get(), std::nullopt);

  auto signalled = std::async(std::launch::async, [&] { return WaitForAny({&event, &semaphore}, 60000); });
  clock.WaitForSleepers(1);
  semaphore.Release();
  EXPECT_EQ(signalled.get(), 1u);

  auto slept = std::async(std::launch::async, [] { SleepFor(500); });
  clock.WaitForSleepers(1);
  clock.Advance(500);
  slept.get();
}

TEST(WaitConcurrency, RealTimeOutReturnsTheTimeOutResult) {
  Event event(Kind::Manual, false);
  EXPECT_FALSE(event.Wait(1));
  Semaphore semaphore(0);
  EXPECT_EQ(WaitForAny({&event, &semaphore}, 2), std::nullopt);
}

// Four threads that wait on one gate; each counts itself through and says so.
class GateWaiters {
 public:
  static constexpr int kWaiters = 4;
  explicit GateWaiters(Kind kind) : gate(kind, false) {
    for (int i = 0; i < kWaiters; ++i) {
      threads_.emplace_back([this] {
        entered.Release();
        gate.Wait(kInfinite);
        ++through;
        passed.Release();
      });
    }
    for (int i = 0; i < kWaiters; ++i) entered.Wait(kInfinite);
  }
  void Join() {
    for (auto& thread : threads_) thread.join();
  }

  Event gate;
  Semaphore entered{0};
  Semaphore passed{0};
  std::atomic<int> through{0};

 private:
  std::vector<std::thread> threads_;
};

TEST(EventConcurrency, AutoResetWakesOneWaiterPerSet) {
  GateWaiters waiters(Kind::Auto);
  for (int k = 1; k <= GateWaiters::kWaiters; ++k) {
    waiters.gate.Set();
    ASSERT_TRUE(waiters.passed.Wait(kInfinite));
    EXPECT_EQ(waiters.through.load(), k);
  }
  waiters.Join();
  EXPECT_FALSE(waiters.gate.IsSet());
}

TEST(EventConcurrency, ManualResetWakesEveryWaiter) {
  GateWaiters waiters(Kind::Manual);
  waiters.gate.Set();
  waiters.Join();
  EXPECT_EQ(waiters.through.load(), GateWaiters::kWaiters);
  EXPECT_TRUE(waiters.gate.IsSet());
}

// Workers fed like the thread pool, {stop, jobs}, by several producers that release one to
// three jobs at a time. Half the workers wait with short time-outs and leave once the
// producers are done: a wake they got but did not use must reach the workers that stay.
TEST(SemaphoreConcurrency, EveryReleaseIsTakenExactlyOnceThenStopEndsAll) {
  constexpr int kProducers = 3;
  constexpr int kReleasesEach = 3000;  // 1, 2 and 3 jobs in turn: twice as many jobs
  constexpr int kJobs = kProducers * kReleasesEach * 2;
  constexpr int kWorkers = 5;
  Event stop(Kind::Manual, false);
  Semaphore jobs(0);
  Event allTaken(Kind::Manual, false);
  std::atomic<int> taken{0};
  std::atomic<bool> producersDone{false};
  std::vector<std::thread> workers;
  for (int i = 0; i < kWorkers; ++i) {
    const bool staying = i % 2 == 0;
    workers.emplace_back([&, staying] {
      while (staying || !producersDone) {
        const auto signalled = WaitForAny({&stop, &jobs}, staying ? kInfinite : 1);
        if (signalled == 0u) return;
        if (signalled == 1u && ++taken == kJobs) allTaken.Set();
      }
    });
  }
  std::vector<std::thread> producers;
  for (int i = 0; i < kProducers; ++i) {
    producers.emplace_back([&] {
      for (int k = 0; k < kReleasesEach; ++k) EXPECT_TRUE(jobs.Release(static_cast<std::uint32_t>(k % 3 + 1)));
    });
  }
  for (auto& producer : producers) producer.join();
  producersDone = true;
  allTaken.Wait(kInfinite);
  stop.Set();
  for (auto& worker : workers) worker.join();
  EXPECT_EQ(taken.load(), kJobs);
  EXPECT_EQ(jobs.Count(), 0u);
}

// Counts every sleep of a timed wait: a waiter woken for a signal it does not get sleeps again
// and is counted again. Time stands still, so no wait times out.
class SleepCountingClock final : public Clock {
 public:
  std::uint32_t TickCount() const override { return clock_.TickCount(); }
  std::chrono::system_clock::time_point WallTime() const override { return clock_.WallTime(); }
  void AddSleeper(Waiter* waiter) override {
    ++sleeps_;
    clock_.AddSleeper(waiter);
  }
  void RemoveSleeper(Waiter* waiter) override { clock_.RemoveSleeper(waiter); }

  void WaitForSleepers(std::size_t count) { clock_.WaitForSleepers(count); }
  int Sleeps() const { return sleeps_; }

 private:
  ManualClock clock_;
  std::atomic<int> sleeps_{0};
};

TEST(WaitConcurrency, OneSignalWakesOneTakerAndTheOthersSleepOn) {
  Semaphore semaphore(0);
  Event automatic(Kind::Auto, false);
  struct Case {
    const char* name;
    Waitable& object;
    std::function<void()> signal;
  };
  const Case cases[] = {
      {"semaphore", semaphore, [&] { semaphore.Release(); }},
      {"auto-reset event", automatic, [&] { automatic.Set(); }},
  };
  for (const Case& c : cases) {
    SleepCountingClock clock;
    ScopedClock installed(clock);
    constexpr int kWaiters = 4;
    std::atomic<int> through{0};
    Semaphore passed(0);
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; ++i) {
      waiters.emplace_back([&] {
        if (c.object.Wait(60000)) ++through;
        passed.Release();
      });
    }
    clock.WaitForSleepers(kWaiters);
    for (int k = 1; k <= kWaiters; ++k) {
      c.signal();
      passed.Wait(kInfinite);
      EXPECT_EQ(through.load(), k) << c.name;
    }
    for (auto& waiter : waiters) waiter.join();
    EXPECT_EQ(clock.Sleeps(), kWaiters) << c.name << ": a waiter was woken for a signal it could not take";
  }
}

// Raised without waking anyone: a waiter finds it only when it looks, as it does after any wake.
class QuietFlag final : public Waitable {
 public:
  void Raise() {
    std::lock_guard guard(lock_);
    raised_ = true;
  }

 private:
  bool TryTakeLocked() override { return std::exchange(raised_, false); }
  std::size_t TakersLocked() const override { return raised_ ? 1 : 0; }

  bool raised_ = false;
};

TEST(WaitConcurrency, AWaiterThatTakesAnEarlierObjectPassesTheWakeOn) {
  ManualClock clock;
  ScopedClock installed(clock);
  QuietFlag flag;
  Semaphore jobs(0);
  auto first = std::async(std::launch::async, [&] { return WaitForAny({&flag, &jobs}, 60000); });
  clock.WaitForSleepers(1);
  auto second = std::async(std::launch::async, [&] { return jobs.Wait(60000); });
  clock.WaitForSleepers(2);
  flag.Raise();
  jobs.Release();  // wakes the first waiter only, and it finds the flag first
  EXPECT_EQ(first.get(), 0u);
  EXPECT_TRUE(second.get()) << "the unit the first waiter was woken for went on to the second";
  EXPECT_EQ(jobs.Count(), 0u);
}

TEST(WaitConcurrency, AnObjectListedTwiceStillLetsEveryUnitReachAWaiter) {
  ManualClock clock;
  ScopedClock installed(clock);
  Semaphore jobs(0);
  Semaphore passed(0);
  auto twice = std::async(std::launch::async, [&] {
    const auto taken = WaitForAny({&jobs, &jobs}, 60000);
    passed.Release();
    return taken;
  });
  clock.WaitForSleepers(1);
  auto once = std::async(std::launch::async, [&] {
    const bool taken = jobs.Wait(60000);
    passed.Release();
    return taken;
  });
  clock.WaitForSleepers(2);
  for (int unit = 0; unit < 2; ++unit) {  // one at a time: each must reach a waiter
    ASSERT_TRUE(jobs.Release());
    passed.Wait(kInfinite);
  }
  EXPECT_EQ(twice.get(), 0u);
  EXPECT_TRUE(once.get());
  EXPECT_EQ(jobs.Count(), 0u);
}

TEST(CriticalSectionConcurrency, HolderMayEnterAgainOthersWaitUntilItLeavesAsOften) {
  CriticalSection section;
  section.Enter();
  section.Enter();
  const auto otherCanEnter = [&] {
    bool entered = false;
    std::thread other([&] {
      entered = section.TryEnter();
      if (entered) section.Leave();
    });
    other.join();
    return entered;
  };
  EXPECT_FALSE(otherCanEnter());
  section.Leave();
  EXPECT_FALSE(otherCanEnter());
  section.Leave();
  EXPECT_TRUE(otherCanEnter());
  std::lock_guard guard(section);
  EXPECT_TRUE(section.TryEnter());
  section.Leave();
}

}  // namespace
}  // namespace zorvik
