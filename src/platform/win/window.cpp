/*
 * Gives each thread a window message queue, next to process-wide tables of classes and windows.
 * Post queues a message and wakes the owner; SendTimeout queues a request and waits for it,
 * meanwhile running sends aimed at its own thread. The owner empties its queue through the pump
 * functions, which call the poller, run waiting sends and then pick one message. The registry lock
 * and a queue's lock are taken one after the other, never nested. A queue and its windows hold
 * shared pointers to each other until Forget cuts the queue's side.
 */
#include "platform/win/window.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/win/clock.h"
#include "platform/win/event.h"
#include "platform/win/thread.h"
#include "platform/win/waiter.h"
#include "util/diagnostic_log.h"
#include "util/wide_text.h"

namespace zorvik {

namespace {

// SetTimer raises shorter periods to this: 0 or 3 becomes 10 ms, so a timer is never due again the
// moment it was taken.
constexpr std::uint32_t kMinimumTimerPeriod = 10;
// The longest single sleep of WaitForMessage while a poller is installed, so that the poller keeps
// being called even when nothing wakes the thread.
constexpr std::uint32_t kPollerWaitGap = 10;

// Shared by all threads and guarded by `lock`. Handles count up from 1, so 0 is not given to a
// window and the map's order is the order of creation.
struct Registry {
  std::mutex lock;
  std::vector<std::u16string> classes;
  std::map<std::uintptr_t, std::shared_ptr<Window>> windows;  // live windows, oldest first
  std::uintptr_t nextHandle = 1;

  bool IsRegisteredLocked(std::u16string_view name) const {
    return std::any_of(classes.begin(), classes.end(),
                       [&](const std::u16string& known) { return EqualsNoCase(known, name); });
  }
};

Registry& TheRegistry() {
  static Registry registry;
  return registry;
}

void LogUnknownClass(std::u16string_view className) {
  LogLine(LogLevel::Warning, FormatWide(u"Window: class '%s' is not registered", className));
}

}  // namespace

// The message queue of one thread: posted messages, sends waiting to run, timers and the
// windows the thread owns. Everything here is guarded by `lock`; procedures always run
// without it.
class ThreadQueue {
 public:
  // One send between two threads, held by both. The state goes from kWaiting to kRunning and ends
  // as kDone or kFailed; each step is a compare-exchange, so one side settles the outcome and the
  // other finds it settled.
  struct SendRequest {
    enum State { kWaiting, kRunning, kDone, kFailed };

    std::shared_ptr<Window> window;
    std::uint32_t message;
    std::uintptr_t wParam;
    std::intptr_t lParam;
    std::shared_ptr<Waiter> sender;
    std::atomic<int> state{kWaiting};
    // Written before the state becomes kDone and read only after kDone was seen, so the atomic
    // state publishes it without a lock.
    std::intptr_t result = 0;

    bool Finished() const {
      const int now = state.load();
      return now == kDone || now == kFailed;
    }
    // Owner side: ends a request that was waiting or running and tells the sender.
    void Complete(State outcome) {
      // A withdrawn request is already kFailed, so both exchanges miss and the late outcome is
      // dropped. A failed exchange overwrites `from`, hence a fresh value for each try.
      for (int from : {kWaiting, kRunning}) {
        if (state.compare_exchange_strong(from, outcome)) break;
      }
      sender->Wake();
    }
    // Sender side: the result when the request ran; otherwise it is given up for good.
    std::optional<std::intptr_t> Withdraw() {
      int now = state.load();
      // A failed exchange reloads `now`: a request that has just started to run is tried again,
      // and one that has become kDone leaves the loop and still yields its result.
      while (now == kWaiting || now == kRunning) {
        if (state.compare_exchange_weak(now, kFailed)) return std::nullopt;
      }
      if (now == kDone) return result;
      return std::nullopt;
    }
  };

  struct Timer {
    std::shared_ptr<Window> window;
    std::uintptr_t id;
    std::uint32_t period;
    // The tick count when the timer was set or last taken; it is due once `period` ticks have
    // passed since then.
    std::uint32_t last;
  };

  // Must run on the thread the queue is for, because it keeps that thread's Waiter.
  explicit ThreadQueue(std::uint32_t id) : threadId(id), waiter(Waiter::ThisThread()) {}

  static const std::shared_ptr<ThreadQueue>& This();

  // The thread ends: its windows go, and nothing waits on it any more.
  void Close() {
    std::vector<std::shared_ptr<Window>> owned;
    {
      // Clearing `alive` turns away later posts and sends. The windows are swapped out because
      // Forget takes this lock itself. Their procedures get no WM_DESTROY on this path.
      std::lock_guard guard(lock);
      alive = false;
      owned.swap(windows);
    }
    for (const auto& window : owned) Forget(*window);
    std::lock_guard guard(lock);
    posted.clear();
    quitCode.reset();
  }

  // Takes the window out of every table; its waiting senders learn that it failed.
  void Forget(Window& window) {
    {
      Registry& registry = TheRegistry();
      std::lock_guard guard(registry.lock);
      registry.windows.erase(window.handle_);
    }
    // Declared outside the locked block, so the window references moved into them are released
    // after the unlock.
    std::deque<Message> droppedMessages;
    std::vector<Timer> droppedTimers;
    std::vector<std::shared_ptr<SendRequest>> droppedSends;
    std::vector<std::shared_ptr<Window>> droppedWindow;
    {
      std::lock_guard guard(lock);
      // Post and SendTimeout test this under the same lock, so nothing more can be queued for the
      // window once it has been swept out.
      window.destroyed_ = true;
      const auto ofWindow = [&](const auto& item) { return item.window.get() == &window; };
      MoveOut(posted, droppedMessages, ofWindow);
      MoveOut(timers, droppedTimers, ofWindow);
      MoveOut(sends, droppedSends, [&](const auto& request) { return request->window.get() == &window; });
      MoveOut(windows, droppedWindow, [&](const auto& owned) { return owned.get() == &window; });
    }
    for (const auto& request : droppedSends) request->Complete(SendRequest::kFailed);
  }

  // Owner thread only. Each request is popped before its procedure runs, so a procedure that waits
  // in a send of its own can enter here again and go on with the next request.
  void RunSends() {
    for (;;) {
      std::shared_ptr<SendRequest> request;
      {
        std::lock_guard guard(lock);
        if (sends.empty()) return;
        request = std::move(sends.front());
        sends.pop_front();
      }
      int expected = SendRequest::kWaiting;
      if (!request->state.compare_exchange_strong(expected, SendRequest::kRunning)) continue;  // given up
      if (request->window->destroyed_) {
        request->Complete(SendRequest::kFailed);
        continue;
      }
      try {
        request->result = request->window->CallProcedure(request->message, request->wParam, request->lParam);
      } catch (...) {
        // The sender is told first, since it may be waiting without a time-out; then the exception
        // goes on through the owner's pump.
        request->Complete(SendRequest::kFailed);
        throw;
      }
      request->Complete(SendRequest::kDone);
    }
  }

  // Looks at posted messages, then the quit, then due timers, so a timer message comes only when
  // nothing else is waiting. `only` limits the search to one window and hides the quit; without
  // `remove` the queue stays as it was.
  std::optional<Message> Next(const Window* only, bool includeQuit, bool remove) {
    std::lock_guard guard(lock);
    const auto message = std::find_if(posted.begin(), posted.end(),
                                      [&](const Message& m) { return !only || m.window.get() == only; });
    if (message != posted.end()) {
      Message next = *message;
      if (remove) posted.erase(message);
      return next;
    }
    if (includeQuit && !only && quitCode) {
      Message quit{nullptr, WM_QUIT, static_cast<std::uintptr_t>(*quitCode), 0};
      if (remove) quitCode.reset();
      return quit;
    }
    const std::uint32_t now = TickCount();
    for (Timer& timer : timers) {
      if ((only && timer.window.get() != only) || TicksBetween(timer.last, now) < timer.period) continue;
      // Counting restarts from now, so missed periods collapse into one message: with period 10
      // and last 0, a look at 35 gives one message and the next is due at 45.
      if (remove) timer.last = now;
      return Message{timer.window, WM_TIMER, timer.id, 0};
    }
    return std::nullopt;
  }

  // Milliseconds until the next timer falls due: 0 when one is due, kInfinite without timers.
  std::uint32_t UntilNextTimerLocked() const {
    const std::uint32_t now = TickCount();
    std::uint32_t soonest = kInfinite;
    for (const Timer& timer : timers) {
      const std::uint32_t elapsed = TicksBetween(timer.last, now);
      // With last 100, period 50 and now 130, 30 ms have passed and 20 are left; from 150 on the
      // answer is 0.
      soonest = std::min(soonest, elapsed >= timer.period ? 0 : timer.period - elapsed);
    }
    return soonest;
  }

  std::mutex lock;
  const std::uint32_t threadId;
  const std::shared_ptr<Waiter> waiter;
  bool alive = true;
  std::deque<Message> posted;
  std::deque<std::shared_ptr<SendRequest>> sends;
  std::vector<Timer> timers;
  std::vector<std::shared_ptr<Window>> windows;
  // Set by Post in addition to waking the thread; sends, timers and quits do not touch it.
  std::shared_ptr<Event> postWake;
  std::optional<int> quitCode;
  PumpPoller poller;  // owner thread only

  void Poll() {
    if (poller) poller();
  }

 private:
  template <typename Container, typename Out, typename Match>
  static void MoveOut(Container& from, Out& to, Match match) {
    // Stable, so what stays keeps its order; posts and sends are served from the front.
    const auto keep = std::stable_partition(from.begin(), from.end(), [&](const auto& item) { return !match(item); });
    std::move(keep, from.end(), std::back_inserter(to));
    from.erase(keep, from.end());
  }
};

const std::shared_ptr<ThreadQueue>& ThreadQueue::This() {
  // Destroyed as the thread exits, which closes the queue. The queue object itself can live on,
  // since its windows point to it.
  struct Holder {
    std::shared_ptr<ThreadQueue> queue;
    ~Holder() {
      if (queue) queue->Close();
    }
  };
  thread_local Holder holder;
  if (!holder.queue) holder.queue = std::make_shared<ThreadQueue>(CurrentThreadId());
  return holder.queue;
}

// A quit message has no window and gives 0.
std::intptr_t Message::Dispatch() const { return window ? window->CallProcedure(id, wParam, lParam) : 0; }

// Names that differ only in case are the same class. The warning is logged after the registry lock
// has been released.
bool WindowClass::Register(std::u16string_view name) {
  Registry& registry = TheRegistry();
  {
    std::lock_guard guard(registry.lock);
    if (!name.empty() && !registry.IsRegisteredLocked(name)) {
      registry.classes.emplace_back(name);
      return true;
    }
  }
  LogLine(LogLevel::Warning, FormatWide(u"Window: class '%s' cannot be registered (empty or already registered)", name));
  return false;
}

// The lock is held from the lookup to the erase, so no window of the class can appear in between
// and `known` stays valid. Both refusals unlock before they log.
bool WindowClass::Unregister(std::u16string_view name) {
  Registry& registry = TheRegistry();
  std::unique_lock guard(registry.lock);
  const auto known = std::find_if(registry.classes.begin(), registry.classes.end(),
                                  [&](const std::u16string& c) { return EqualsNoCase(c, name); });
  if (known == registry.classes.end()) {
    guard.unlock();
    LogUnknownClass(name);
    return false;
  }
  if (std::any_of(registry.windows.begin(), registry.windows.end(),
                  [&](const auto& entry) { return EqualsNoCase(entry.second->ClassName(), name); })) {
    guard.unlock();
    LogLine(LogLevel::Warning, FormatWide(u"Window: class '%s' still has windows; not unregistered", name));
    return false;
  }
  registry.classes.erase(known);
  return true;
}

bool WindowClass::IsRegistered(std::u16string_view name) {
  Registry& registry = TheRegistry();
  std::lock_guard guard(registry.lock);
  return registry.IsRegisteredLocked(name);
}

Window::Window(std::uintptr_t handle, std::u16string_view className, std::u16string_view title,
               WindowProcedure procedure, std::shared_ptr<ThreadQueue> owner)
    : handle_(handle), className_(className), title_(title), procedure_(std::move(procedure)), owner_(std::move(owner)) {}

Window::~Window() = default;

// The calling thread becomes the owner. The window is in both tables before WM_CREATE runs, so its
// procedure can already post to it or set timers. An answer of -1 goes through Destroy, so the
// procedure is then given WM_DESTROY too.
std::shared_ptr<Window> Window::Create(std::u16string_view className, std::u16string_view title,
                                       WindowProcedure procedure) {
  const std::shared_ptr<ThreadQueue>& queue = ThreadQueue::This();
  std::shared_ptr<Window> window;
  {
    Registry& registry = TheRegistry();
    std::lock_guard guard(registry.lock);
    if (registry.IsRegisteredLocked(className)) {
      window.reset(new Window(registry.nextHandle++, className, title, std::move(procedure), queue));
      registry.windows.emplace(window->handle_, window);
    }
  }
  if (!window) {
    LogUnknownClass(className);
    return nullptr;
  }
  {
    std::lock_guard guard(queue->lock);
    queue->windows.push_back(window);
  }
  if (window->CallProcedure(WM_CREATE, 0, 0) == -1) {
    window->Destroy();
    LogLine(LogLevel::Warning, FormatWide(u"Window: creation of a '%s' window refused by its procedure", className));
    return nullptr;
  }
  return window;
}

// Of several windows the oldest is returned. A registered class without windows gives null
// silently, while an unknown class is logged.
std::shared_ptr<Window> Window::FindByClass(std::u16string_view className) {
  {
    Registry& registry = TheRegistry();
    std::lock_guard guard(registry.lock);
    if (registry.IsRegisteredLocked(className)) {
      for (const auto& [handle, window] : registry.windows) {
        if (EqualsNoCase(window->className_, className)) return window;
      }
      return nullptr;
    }
  }
  LogUnknownClass(className);
  return nullptr;
}

std::shared_ptr<Window> Window::FromHandle(std::uintptr_t handle) {
  Registry& registry = TheRegistry();
  std::lock_guard guard(registry.lock);
  const auto found = registry.windows.find(handle);
  return found == registry.windows.end() ? nullptr : found->second;
}

std::uint32_t Window::OwnerThreadId() const { return owner_->threadId; }

// By queue, not by id: the kernel reuses the id of a thread that has ended.
bool Window::OnOwnerThread() const { return ThreadQueue::This() == owner_; }

// Still true while WM_DESTROY is handled, because Forget marks the window only afterwards.
bool Window::IsAlive() const {
  std::lock_guard guard(owner_->lock);
  return !destroyed_;
}

// For the owner thread, the only one that writes destroyed_, so the test needs no lock. A message
// taken from the queue before its window was destroyed ends here with 0.
std::intptr_t Window::CallProcedure(std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam) {
  if (destroyed_ || !procedure_) return 0;
  return procedure_(*this, message, wParam, lParam);
}

bool Window::Post(std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam) {
  std::shared_ptr<Waiter> owner;  // the window may be gone as soon as the lock is released
  std::shared_ptr<Event> wake;
  {
    std::lock_guard guard(owner_->lock);
    if (destroyed_ || !owner_->alive) return false;
    // The message holds a reference, so the window object lives at least until the message is
    // handled or dropped.
    owner_->posted.push_back(Message{shared_from_this(), message, wParam, lParam});
    owner = owner_->waiter;
    wake = owner_->postWake;
  }
  // If the owner is not asleep yet, its Waiter remembers the wake and the next sleep returns at
  // once.
  owner->Wake();
  if (wake) wake->Set();
  return true;
}

// A failed send also gives 0; SendTimeout tells the two apart.
std::intptr_t Window::Send(std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam) {
  return SendTimeout(message, wParam, lParam, kInfinite).value_or(0);
}

std::optional<std::intptr_t> Window::SendTimeout(std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam,
                                                 std::uint32_t timeoutMs) {
  // A send to one's own window is a plain call: it runs ahead of everything queued, and the
  // time-out does not apply.
  if (OnOwnerThread()) {
    if (destroyed_) return std::nullopt;
    return CallProcedure(message, wParam, lParam);
  }
  const std::shared_ptr<ThreadQueue>& self = ThreadQueue::This();
  auto request = std::make_shared<ThreadQueue::SendRequest>();
  request->window = shared_from_this();
  request->message = message;
  request->wParam = wParam;
  request->lParam = lParam;
  request->sender = self->waiter;
  {
    std::lock_guard guard(owner_->lock);
    if (destroyed_ || !owner_->alive) return std::nullopt;
    owner_->sends.push_back(request);
  }
  owner_->waiter->Wake();
  // A send to this thread whose procedure throws while we wait leaves by an exception: the
  // request is withdrawn then too, or the owner would run it later with a dead lParam.
  struct WithdrawOnUnwind {
    ThreadQueue::SendRequest& request;
    ~WithdrawOnUnwind() {
      if (std::uncaught_exceptions() > 0) request.Withdraw();
    }
  } guard{*request};
  // Serving its own sends keeps two threads from blocking each other: when A sends to B and B's
  // procedure sends back to A, A runs that request here and B can finish.
  self->waiter->WaitFor(timeoutMs, [&] {
    self->RunSends();
    return request->Finished();
  });
  // Settles the race at the time-out. A result that is there by now is returned; otherwise the
  // owner will skip the request or, if it is already running it, drop the result.
  return request->Withdraw();
}

bool Window::SetTimer(std::uintptr_t id, std::uint32_t periodMs) {
  const std::uint32_t period = std::max(periodMs, kMinimumTimerPeriod);
  std::shared_ptr<Waiter> owner;
  {
    std::lock_guard guard(owner_->lock);
    if (destroyed_) return false;
    const std::uint32_t now = TickCount();
    auto& timers = owner_->timers;
    const auto found = std::find_if(timers.begin(), timers.end(),
                                    [&](const auto& timer) { return timer.window.get() == this && timer.id == id; });
    // An id the window already uses gets the new period and starts counting afresh, so there is
    // one timer per window and id.
    if (found != timers.end()) {
      found->period = period;
      found->last = now;
    } else {
      timers.push_back(ThreadQueue::Timer{shared_from_this(), id, period, now});
    }
    owner = owner_->waiter;
  }
  owner->Wake();  // the owner may be sleeping until a later time
  return true;
}

// Timer messages are made only when the queue is asked for one, so a killed timer leaves none
// behind.
bool Window::KillTimer(std::uintptr_t id) {
  std::lock_guard guard(owner_->lock);
  return std::erase_if(owner_->timers,
                       [&](const auto& timer) { return timer.window.get() == this && timer.id == id; }) > 0;
}

std::size_t Window::RemoveWaiting(std::uint32_t message) {
  // Declared before the guard and so destroyed after it, which releases the messages' window
  // references outside the lock.
  std::vector<Message> removed;
  std::size_t count = 0;
  std::lock_guard guard(owner_->lock);
  auto& posted = owner_->posted;
  for (auto it = posted.begin(); it != posted.end();) {
    if (it->window.get() == this && it->id == message) {
      removed.push_back(std::move(*it));
      it = posted.erase(it);
      ++count;
    } else {
      ++it;
    }
  }
  // A due timer counts as one waiting message and is used up by restarting its period; timers not
  // yet due keep their time.
  if (message == WM_TIMER) {
    const std::uint32_t now = TickCount();
    for (auto& timer : owner_->timers) {
      if (timer.window.get() == this && TicksBetween(timer.last, now) >= timer.period) {
        timer.last = now;
        ++count;
      }
    }
  }
  return count;
}

bool Window::Destroy() {
  // destroying_ belongs to the owner thread: look at it only there.
  if (!OnOwnerThread()) {
    LogLine(LogLevel::Error, FormatWide(u"Window: a '%s' window can only be destroyed by its own thread %u",
                                        className_, owner_->threadId));
    return false;
  }
  if (!IsAlive() || destroying_) return false;
  const std::shared_ptr<Window> self = shared_from_this();  // the tables may hold the last references
  // Set before the call, so a Destroy from within the WM_DESTROY handler returns false instead of
  // recursing.
  destroying_ = true;
  CallProcedure(WM_DESTROY, 0, 0);
  // The window dies only here, so messages posted to it while WM_DESTROY was handled are dropped
  // as well.
  owner_->Forget(*this);
  return true;
}

// The calling thread's queue.

std::optional<Message> TakeNextMessage(const Window* only) {
  ThreadQueue& queue = *ThreadQueue::This();
  // The poller and the sends go first because both may post messages, which Next can then return
  // in the same call.
  queue.Poll();
  queue.RunSends();
  return queue.Next(only, true, true);
}

// Leaves the message queued, yet waiting sends do run, so a peek can call window procedures.
std::optional<Message> PeekNextMessage() {
  ThreadQueue& queue = *ThreadQueue::This();
  queue.Poll();
  queue.RunSends();
  return queue.Next(nullptr, true, false);
}

bool PumpOneMessage(const Window* only) {
  ThreadQueue& queue = *ThreadQueue::This();
  queue.Poll();
  queue.RunSends();
  // A quit is not taken but left for the thread's message loop; with nothing else waiting the
  // result is false.
  const std::optional<Message> message = queue.Next(only, false, true);
  if (!message) return false;
  message->Dispatch();
  return true;
}

std::size_t PumpAllMessages() {
  std::size_t count = 0;
  while (PumpOneMessage()) ++count;
  return count;
}

// Returns true once a post, a quit or a due timer is there, without taking it. Sends are run along
// the way but do not end the wait.
bool WaitForMessage(std::uint32_t timeoutMs) {
  ThreadQueue& queue = *ThreadQueue::This();
  const Deadline deadline(timeoutMs);
  for (;;) {
    queue.Poll();
    queue.RunSends();
    std::uint32_t untilTimer;
    {
      std::lock_guard guard(queue.lock);
      if (!queue.posted.empty() || queue.quitCode) return true;
      untilTimer = queue.UntilNextTimerLocked();
    }
    if (untilTimer == 0) return true;
    const std::uint32_t remaining = deadline.Remaining();
    if (remaining == 0) return false;
    const std::uint32_t pollGap = queue.poller ? kPollerWaitGap : kInfinite;
    // With 100 ms remaining, a timer due in 30 and a poller installed, this sleeps 10 ms and looks
    // again.
    queue.waiter->SleepUntil(Deadline(std::min({remaining, untilTimer, pollGap})));
  }
}

int RunMessageLoop() {
  for (;;) {
    const std::optional<Message> message = TakeNextMessage();
    if (!message) {
      WaitForMessage(kInfinite);
    } else if (message->id == WM_QUIT) {
      // The signed step brings a negative code back: PostQuit(-1) travels in wParam as all ones
      // and returns as -1.
      return static_cast<int>(static_cast<std::intptr_t>(message->wParam));
    } else {
      message->Dispatch();
    }
  }
}

// Hands back the former event so that the caller can restore it. The lock is needed because Post
// reads the pointer from other threads.
std::shared_ptr<Event> SetThreadPostWake(std::shared_ptr<Event> wake) {
  ThreadQueue& queue = *ThreadQueue::This();
  std::lock_guard guard(queue.lock);
  return std::exchange(queue.postWake, std::move(wake));
}

// No lock, since only the queue's own thread touches the poller.
PumpPoller SetThreadPumpPoller(PumpPoller poller) {
  ThreadQueue& queue = *ThreadQueue::This();
  return std::exchange(queue.poller, std::move(poller));
}

// There is one slot for the quit, so a later call replaces the code. No wake is needed: the queue
// belongs to the calling thread, which is therefore not asleep.
void PostQuit(int exitCode) {
  ThreadQueue& queue = *ThreadQueue::This();
  std::lock_guard guard(queue.lock);
  queue.quitCode = exitCode;
}

}  // namespace zorvik
