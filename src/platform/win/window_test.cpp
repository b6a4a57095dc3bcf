/*
 * Exercises windows and their message queues, first on one thread, where the test itself posts and
 * pumps, then across threads, where an owner thread pumps or stays blocked while others post or
 * send to it. The window procedures record what reaches them, and the test compares that record
 * with the expected order and results. Records filled on another thread are read only after that
 * thread is joined, so a plain vector needs no lock. Where time matters a ManualClock is installed
 * and moved by Advance. The tests share one registered class and the main thread's queue, so a
 * window or message left behind would disturb later checks.
 */
#include "platform/win/window.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/win/clock.h"
#include "platform/win/event.h"
#include "testing/captured_log.h"
#include "platform/win/thread.h"

namespace zorvik {
namespace {

using Kind = Event::ResetKind;
constexpr std::u16string_view kClass = u"ZorvikTestClass";

// The defaulted comparison lets a whole record of messages be checked against an expected vector,
// order included.
struct Received {
  std::uint32_t message;
  std::uintptr_t wParam;
  std::intptr_t lParam;
  bool operator==(const Received&) const = default;
};

class WindowTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Setup runs again for the derived suite, when the class may already be registered and a
    // second Register would return false and log.
    if (!WindowClass::IsRegistered(kClass)) WindowClass::Register(kClass);
  }

  // A window of this thread that records what reaches it and answers wParam + lParam.
  std::shared_ptr<Window> Recorder(std::vector<Received>& into) {
    // The vector is captured by reference, so it has to outlive the window's last message.
    return Window::Create(kClass, u"ZorvikTestWnd", [&into](Window&, std::uint32_t m, std::uintptr_t w, std::intptr_t l) {
      // WM_CREATE and WM_DESTROY are answered but not recorded, so the expected lists hold only
      // what a test posts, sends or times.
      if (m >= WM_USER || m == WM_TIMER) into.push_back({m, w, l});
      return static_cast<std::intptr_t>(w) + l;
    });
  }
};

// Tests whose threads matter.
class WindowConcurrency : public WindowTest {};

// A thread that owns one window and runs its message loop until WM_QUIT reaches the window.
class OwnerThread {
 public:
  // The window is made inside the thread because its creator becomes its owner, and only the owner
  // pumps its messages.
  explicit OwnerThread(WindowProcedure procedure)
      : thread_([this, procedure = std::move(procedure)]() mutable {
          window_ = Window::Create(kClass, u"ZorvikOwnerWnd", std::move(procedure));
          ready_.Set();
          exitCode_ = RunMessageLoop();
          // Destroy is refused on other threads, so it has to happen here, after the loop and
          // before the thread ends.
          window_->Destroy();
        }) {
    // Until the thread has stored window_, window() would dereference a null pointer.
    ready_.Wait(kInfinite);
  }
  ~OwnerThread() { Stop(); }

  Window& window() { return *window_; }
  // The wParam of WM_QUIT becomes the loop's exit code, here 3. Once the thread is joined, a
  // further call, such as the one from the destructor, just returns the stored code. exitCode_ is
  // read after the join because the thread writes it.
  int Stop() {
    if (thread_.joinable()) {
      window_->Post(WM_QUIT, 3);
      thread_.join();
    }
    return exitCode_;
  }

 private:
  Event ready_{Kind::Manual, false};
  std::shared_ptr<Window> window_;
  int exitCode_ = 0;
  // Declared last so that the event, the window pointer and the exit code are constructed before
  // the thread starts to use them.
  std::thread thread_;
};

TEST_F(WindowTest, PumpRunsPostedMessagesInOrderThenQuit) {
  std::vector<Received> got;
  auto a = Recorder(got);
  auto b = Recorder(got);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->Post(WM_USER + 1, 1, 10));
  EXPECT_TRUE(b->Post(WM_USER + 2, 2, 20));
  EXPECT_TRUE(a->Post(WM_USER + 3, 3, 30));
  PostQuit(5);

  const auto peeked = PeekNextMessage();
  ASSERT_TRUE(peeked);
  EXPECT_EQ(peeked->window, a);
  EXPECT_EQ(peeked->id, WM_USER + 1);
  EXPECT_TRUE(got.empty()) << "peeking dispatches nothing";

  // The message for b is taken although an older one for a waits ahead of it; the two for a keep
  // their places and the loop below delivers them before the quit request.
  EXPECT_TRUE(PumpOneMessage(b.get())) << "a pump for one window takes only its messages";
  EXPECT_EQ(got, (std::vector<Received>{{WM_USER + 2, 2, 20}}));
  EXPECT_EQ(RunMessageLoop(), 5);
  EXPECT_EQ(got, (std::vector<Received>{{WM_USER + 2, 2, 20}, {WM_USER + 1, 1, 10}, {WM_USER + 3, 3, 30}}));
  EXPECT_EQ(PumpAllMessages(), 0u);
  a->Destroy();
  b->Destroy();
}

TEST_F(WindowTest, SendToOwnWindowCallsTheProcedureDirectly) {
  std::vector<Received> got;
  auto window = Recorder(got);
  EXPECT_EQ(window->Send(WM_USER + 13, 4, 5), 9);
  // A time-out of 0 still gives 1 + 1 = 2, because a send to the thread's own window is a direct
  // call that waits for nothing.
  EXPECT_EQ(window->SendTimeout(WM_USER + 13, 1, 1, 0), 2);
  EXPECT_EQ(got.size(), 2u);
  window->Destroy();
}

TEST_F(WindowTest, RemoveWaitingDropsOnlyThatMessageOfThatWindow) {
  std::vector<Received> got;
  auto a = Recorder(got);
  auto b = Recorder(got);
  constexpr std::uint32_t kTick = WM_USER + 0x133;
  for (int i = 0; i < 10; ++i) a->Post(kTick);
  a->Post(WM_USER + 1);
  b->Post(kTick);
  EXPECT_EQ(a->RemoveWaiting(kTick), 10u);
  EXPECT_EQ(a->RemoveWaiting(kTick), 0u);
  // Two of the twelve posts are left: the other message of a, and the same message id posted to b.
  EXPECT_EQ(PumpAllMessages(), 2u);
  EXPECT_EQ(got, (std::vector<Received>{{WM_USER + 1, 0, 0}, {kTick, 0, 0}}));
  a->Destroy();
  b->Destroy();
}

TEST_F(WindowTest, TimerFiresWhenDueAcrossTheWrapAndStopsWhenKilled) {
  // The counter starts 64 ms before it wraps, so a 100 ms timer falls due at count 36. A plain
  // "now >= due" would hold at once, which the zero wait below would show.
  ManualClock clock(0xFFFFFFC0u);
  ScopedClock installed(clock);
  std::vector<Received> got;
  auto window = Recorder(got);
  ASSERT_TRUE(window->SetTimer(7, 100));
  EXPECT_FALSE(WaitForMessage(0));
  clock.Advance(99);
  EXPECT_EQ(PumpAllMessages(), 0u);
  clock.Advance(1);  // the counter wrapped on the way
  EXPECT_TRUE(WaitForMessage(0));
  EXPECT_EQ(PumpAllMessages(), 1u);
  // From the tick at 100 ms this goes to 450 ms, past the due times 200, 300 and 400. One tick
  // comes out, and the next is due at 550, a full period after this pump.
  clock.Advance(350);
  EXPECT_EQ(PumpAllMessages(), 1u) << "a late pump gets one tick, not a burst";
  clock.Advance(100);
  // At 550 ms the timer is due, but removing WM_TIMER uses up that tick before it is dispatched.
  // The timer stays set, yet the record ends with two ticks, not three.
  EXPECT_EQ(window->RemoveWaiting(WM_TIMER), 1u);
  EXPECT_EQ(PumpAllMessages(), 0u);
  EXPECT_EQ(got, (std::vector<Received>(2, {WM_TIMER, 7, 0})));

  EXPECT_TRUE(window->KillTimer(7));
  EXPECT_FALSE(window->KillTimer(7));
  clock.Advance(1000);
  EXPECT_EQ(PumpAllMessages(), 0u);
  EXPECT_FALSE(WaitForMessage(0));
  window->Destroy();
}

TEST_F(WindowTest, UnknownClassAndClassMisuseAreRefusedWithALogLine) {
  test::CapturedLog log;
  EXPECT_EQ(Window::Create(u"NoSuchClass", u"", nullptr), nullptr);
  EXPECT_TRUE(log.Has({u"NoSuchClass"}));
  EXPECT_EQ(Window::FindByClass(u"WCE_ZorvikTestClass"), nullptr);
  EXPECT_TRUE(log.Has({u"WCE_ZorvikTestClass"}));
  EXPECT_FALSE(WindowClass::Register(kClass));
  EXPECT_FALSE(WindowClass::Register(u""));
  EXPECT_FALSE(WindowClass::Unregister(u"NoSuchClass"));

  EXPECT_EQ(Window::FindByClass(kClass), nullptr) << "a registered class without windows";
  std::vector<Received> got;
  auto window = Recorder(got);
  EXPECT_EQ(Window::FindByClass(u"zorviktestclass"), window) << "class names ignore case";
  EXPECT_FALSE(WindowClass::Unregister(kClass)) << "a window of the class still exists";
  window->Destroy();
  EXPECT_TRUE(WindowClass::Unregister(kClass));
  // Later tests need the class again, and suite setup does not run between the tests of one suite.
  EXPECT_TRUE(WindowClass::Register(kClass));
}

TEST_F(WindowTest, DestroyedWindowRefusesEverything) {
  std::vector<std::uint32_t> seen;
  auto window = Window::Create(kClass, u"", [&](Window&, std::uint32_t m, std::uintptr_t, std::intptr_t) {
    seen.push_back(m);
    return std::intptr_t{1};
  });
  ASSERT_NE(window, nullptr);
  // The timer and the post are left waiting on purpose: after Destroy neither may reach the
  // procedure, so it sees only WM_CREATE and WM_DESTROY.
  window->SetTimer(1, 10);
  window->Post(WM_USER);
  const std::uintptr_t handle = window->Handle();
  EXPECT_EQ(Window::FromHandle(handle), window);

  EXPECT_TRUE(window->Destroy());
  EXPECT_FALSE(window->Destroy());
  EXPECT_EQ(seen, (std::vector<std::uint32_t>{WM_CREATE, WM_DESTROY}));
  EXPECT_FALSE(window->IsAlive());
  EXPECT_FALSE(window->Post(WM_USER));
  // The procedure answers 1 to everything, so a 0 can only come from the refused send.
  EXPECT_EQ(window->Send(WM_USER), 0);
  // With an infinite time-out this would hang if a send to a destroyed window waited at all.
  EXPECT_EQ(window->SendTimeout(WM_USER, 0, 0, kInfinite), std::nullopt);
  EXPECT_FALSE(window->SetTimer(1, 10));
  EXPECT_EQ(Window::FromHandle(handle), nullptr);
  EXPECT_EQ(Window::FindByClass(kClass), nullptr);
  EXPECT_FALSE(PeekNextMessage()) << "its waiting messages went with it";
}

TEST_F(WindowTest, CreationRefusedByTheProcedureFails) {
  test::CapturedLog log;
  std::vector<std::uint32_t> seen;
  auto window = Window::Create(kClass, u"", [&](Window&, std::uint32_t m, std::uintptr_t, std::intptr_t) {
    seen.push_back(m);
    return std::intptr_t{m == WM_CREATE ? -1 : 0};
  });
  EXPECT_EQ(window, nullptr);
  // A refused window is still torn down through its procedure, so whatever WM_CREATE set up can be
  // released in WM_DESTROY.
  EXPECT_EQ(seen, (std::vector<std::uint32_t>{WM_CREATE, WM_DESTROY}));
  EXPECT_EQ(Window::FindByClass(kClass), nullptr);
  EXPECT_TRUE(log.Has({u"refused"}));
}

TEST_F(WindowConcurrency, PostsFromTwoThreadsKeepEachThreadsOrder) {
  constexpr std::uintptr_t kPerSender = 5000;
  std::vector<std::uintptr_t> got;  // owner thread only until it has stopped
  OwnerThread owner([&](Window&, std::uint32_t m, std::uintptr_t w, std::intptr_t) {
    if (m == WM_USER) got.push_back(w);
    return std::intptr_t{0};
  });
  std::vector<std::thread> senders;
  for (std::uintptr_t sender = 0; sender < 2; ++sender) {
    senders.emplace_back([&, sender] {
      // The sender goes above bit 20 and the counter below it, which holds since 5000 is less than
      // 1048576. Sender 1 with i = 4999 posts 1053575, which splits back into 1 and 4999.
      for (std::uintptr_t i = 0; i < kPerSender; ++i) ASSERT_TRUE(owner.window().Post(WM_USER, sender << 20 | i));
    });
  }
  for (auto& sender : senders) sender.join();
  // WM_QUIT is posted after both senders are joined, so it queues behind all 10000 messages and
  // the loop handles them first.
  EXPECT_EQ(owner.Stop(), 3);
  ASSERT_EQ(got.size(), 2 * kPerSender);
  // The two senders may interleave freely; only the count within each sender has to rise without
  // gaps.
  std::uintptr_t next[2] = {0, 0};
  for (std::uintptr_t value : got) {
    const std::uintptr_t sender = value >> 20;
    ASSERT_EQ(value & 0xFFFFF, next[sender]++) << "sender " << sender;
  }
}

// A thread asleep on its own event (a task between two cycles) is woken by a message posted to
// its window from another thread, once that event is its post wake.
TEST_F(WindowConcurrency, APostSetsTheOwnersPostWake) {
  std::vector<Received> got;
  auto window = Recorder(got);
  // Auto reset matters: the successful Wait clears the event, so a set state after the wake is
  // removed could only come from the later post.
  const auto wake = std::make_shared<Event>(Event::ResetKind::Auto, false);
  EXPECT_EQ(SetThreadPostWake(wake), nullptr);
  std::thread poster([&] { window->Post(WM_USER + 7, 1, 2); });
  EXPECT_TRUE(wake->Wait(60000));
  poster.join();
  EXPECT_EQ(PumpAllMessages(), 1u);
  EXPECT_EQ(got, (std::vector<Received>{{WM_USER + 7, 1, 2}}));
  EXPECT_EQ(SetThreadPostWake(nullptr), wake);
  window->Post(WM_USER + 8);
  EXPECT_FALSE(wake->IsSet()) << "no longer this thread's post wake";
  PumpAllMessages();
  window->Destroy();
}

TEST_F(WindowConcurrency, SendRunsOnTheOwnerThreadAndReturnsItsResult) {
  std::atomic<std::uint32_t> ranOn{0};
  OwnerThread owner([&](Window&, std::uint32_t m, std::uintptr_t w, std::intptr_t l) {
    // Creation and shutdown messages also run here; returning early keeps them from setting ranOn.
    if (m != WM_USER + 13) return std::intptr_t{0};
    ranOn = CurrentThreadId();
    return static_cast<std::intptr_t>(w) * l;
  });
  EXPECT_EQ(owner.window().Send(WM_USER + 13, 6, 7), 42);
  EXPECT_EQ(ranOn.load(), owner.window().OwnerThreadId());
  EXPECT_NE(ranOn.load(), CurrentThreadId());
}

// Each thread sends to the other's window in a loop while the other does the same; a
// reply is also sent back into the sender's window from inside the handler.
TEST_F(WindowConcurrency, TwoThreadsSendingToEachOtherBothComplete) {
  constexpr int kRounds = 300;
  constexpr std::uint32_t kAsk = WM_USER + 1;
  constexpr std::uint32_t kCallBack = WM_USER + 2;
  std::shared_ptr<Window> windows[2];
  Event ready[2] = {{Kind::Manual, false}, {Kind::Manual, false}};
  Event go(Kind::Manual, false);
  Event done[2] = {{Kind::Manual, false}, {Kind::Manual, false}};
  std::atomic<int> failures{0};

  const auto side = [&](int me) {
    const int other = 1 - me;
    auto window = Window::Create(kClass, u"", [&, other](Window&, std::uint32_t m, std::uintptr_t w, std::intptr_t) {
      if (m == kAsk) {
        // This runs while the other thread is itself waiting in its kAsk send, so the answer comes
        // only if a waiting sender serves incoming sends. Otherwise both would wait until the
        // time-out.
        const auto back = windows[other]->SendTimeout(kCallBack, w, 0, 30000);
        return back ? *back + 1 : std::intptr_t{-1000000};
      }
      return m == kCallBack ? static_cast<std::intptr_t>(w) * 2 : std::intptr_t{0};
    });
    windows[me] = window;
    ready[me].Set();
    // Both entries of windows must be filled before either side reads the other's.
    go.Wait(kInfinite);
    for (int round = 0; round < kRounds; ++round) {
      const auto result = windows[other]->SendTimeout(kAsk, round, 0, 30000);
      // For round 5 the call back returns 10 and the ask returns 11, which is 5 * 2 + 1. A
      // time-out gives an empty optional, which equals no number and so counts as a failure.
      if (result != round * 2 + 1) ++failures;
    }
    done[me].Set();
    RunMessageLoop();  // keeps answering the other side until told to quit
    window->Destroy();
  };
  std::thread a(side, 0), b(side, 1);
  ready[0].Wait(kInfinite);
  ready[1].Wait(kInfinite);
  go.Set();
  // Quitting waits for both sides, because a side that left its loop early could no longer answer
  // the other's remaining rounds.
  done[0].Wait(kInfinite);
  done[1].Wait(kInfinite);
  windows[0]->Post(WM_QUIT);
  windows[1]->Post(WM_QUIT);
  a.join();
  b.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST_F(WindowConcurrency, SendTimesOutWhenTheOwnerDoesNotPumpAndNeverRunsLater) {
  ManualClock clock;
  ScopedClock installed(clock);
  Event created(Kind::Manual, false);
  Event release(Kind::Manual, false);
  std::atomic<int> runs{0};
  std::shared_ptr<Window> window;
  std::thread owner([&] {
    window = Window::Create(kClass, u"", [&](Window&, std::uint32_t m, std::uintptr_t, std::intptr_t) {
      if (m == WM_USER) ++runs;
      return std::intptr_t{1};
    });
    created.Set();
    // The owner blocks on an event rather than on its queue, so the send cannot be served before
    // its time-out.
    release.Wait(kInfinite);
    PumpAllMessages();
    window->Destroy();
  });
  created.Wait(kInfinite);
  std::thread advance([&] {
    // If the clock moved before the send had taken its deadline, those 5000 ms would be lost and
    // nothing would end the wait.
    clock.WaitForSleepers(1);
    clock.Advance(5000);
  });
  EXPECT_EQ(window->SendTimeout(WM_USER, 0, 0, 5000), std::nullopt);
  advance.join();
  release.Set();
  owner.join();
  EXPECT_EQ(runs.load(), 0) << "a send given up is not run afterwards";
}

// While this thread waits in its own Send, a send to one of its windows throws: the
// exception leaves through the waiting Send, whose request must not run later on the target
// with an lParam into a frame that is gone.
TEST_F(WindowConcurrency, ASendLeftByAnExceptionIsWithdrawnAndNeverRunsLater) {
  auto own = Window::Create(kClass, u"", [](Window&, std::uint32_t m, std::uintptr_t, std::intptr_t) {
    if (m == WM_USER + 1) throw std::runtime_error("incoming send failed");
    return std::intptr_t{0};
  });
  ASSERT_NE(own, nullptr);
  Event created(Kind::Manual, false);
  Event release(Kind::Manual, false);
  std::atomic<int> runs{0};
  std::shared_ptr<Window> target;
  std::thread owner([&] {
    target = Window::Create(kClass, u"", [&](Window&, std::uint32_t m, std::uintptr_t, std::intptr_t) {
      if (m == WM_USER) ++runs;
      return std::intptr_t{1};
    });
    created.Set();
    release.Wait(kInfinite);
    PumpAllMessages();
    target->Destroy();
  });
  created.Wait(kInfinite);
  // The main thread owns this window, so the send is served only once that thread waits in its own
  // Send below. There the procedure throws, and this sender gets the failure value 0.
  std::thread incoming([&] { EXPECT_EQ(own->Send(WM_USER + 1), 0) << "the failed procedure answers nothing"; });
  const auto sendFromAFrame = [&] {
    int local = 7;
    // lParam points into this frame, which the exception unwinds. The owner pumps only after
    // release is set, when a request still queued would carry a dangling pointer.
    return target->Send(WM_USER, 0, reinterpret_cast<std::intptr_t>(&local));
  };
  EXPECT_THROW(sendFromAFrame(), std::runtime_error);
  incoming.join();
  release.Set();
  owner.join();
  own->Destroy();
  EXPECT_EQ(runs.load(), 0) << "a send left by an exception is not run afterwards";
}

TEST_F(WindowConcurrency, WindowsOfAnEndedThreadAreGone) {
  std::shared_ptr<Window> orphan;
  std::thread owner([&] {
    // The thread ends without destroying the window or pumping, so its end alone has to make the
    // window gone.
    orphan = Window::Create(kClass, u"", [](Window&, std::uint32_t, std::uintptr_t, std::intptr_t) {
      return std::intptr_t{1};
    });
  });
  owner.join();
  ASSERT_NE(orphan, nullptr);
  EXPECT_FALSE(orphan->IsAlive());
  EXPECT_FALSE(orphan->Post(WM_USER));
  EXPECT_EQ(orphan->Send(WM_USER), 0) << "answers at once instead of waiting for a thread that is gone";
  EXPECT_EQ(Window::FindByClass(kClass), nullptr);
  EXPECT_FALSE(orphan->Destroy());
}

TEST_F(WindowConcurrency, DestroyFromAnotherThreadIsRefused) {
  OwnerThread owner([](Window&, std::uint32_t, std::uintptr_t, std::intptr_t) { return std::intptr_t{0}; });
  test::CapturedLog log;
  EXPECT_FALSE(owner.window().Destroy());
  EXPECT_TRUE(log.Has({u"own thread"}));
  EXPECT_TRUE(owner.window().IsAlive());
}

TEST_F(WindowConcurrency, TimerFiresOnItsOwnerThread) {
  ManualClock clock;
  ScopedClock installed(clock);
  constexpr std::uintptr_t kTimer = 1;
  Event ticked(Kind::Auto, false);
  std::vector<std::uint32_t> tickThreads;  // owner thread only until it has stopped
  OwnerThread owner([&](Window& self, std::uint32_t m, std::uintptr_t w, std::intptr_t) {
    if (m == WM_USER) self.SetTimer(kTimer, 100);
    if (m == WM_TIMER && w == kTimer) {
      tickThreads.push_back(CurrentThreadId());
      if (tickThreads.size() == 3) self.KillTimer(kTimer);
      ticked.Set();
    }
    return std::intptr_t{0};
  });
  // Send returns only after the procedure has run, so the timer is set, on its owner thread,
  // before the clock first moves.
  owner.window().Send(WM_USER);
  for (int tick = 0; tick < 3; ++tick) {
    // The owner has to be asleep again before time moves, so that each advance of 100 covers one
    // full period and yields one tick, at 100, 200 and 300.
    clock.WaitForSleepers(1);
    clock.Advance(100);
    ticked.Wait(kInfinite);
  }
  const std::uint32_t ownerId = owner.window().OwnerThreadId();
  // Joins the owner thread, after which tickThreads can be read here.
  owner.Stop();
  EXPECT_EQ(tickThreads, std::vector<std::uint32_t>(3, ownerId));
}

}  // namespace
}  // namespace zorvik
