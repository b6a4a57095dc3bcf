/*
 * Runs a procedure on a std::thread that first reports its id and then blocks on `resumed`, so
 * creating and starting are separate steps. Owner and thread each hold a reference to one State,
 * which lets a detached thread outlive its Thread object. The thread stores the exit code,
 * releases the procedure and sets `ended`, in that order; Join and ExitCode look at `ended` before
 * anything else.
 */
#include "platform/win/thread.h"

#include <unistd.h>

#include <atomic>
#include <exception>
#include <future>
#include <system_error>

#include "platform/win/event.h"
#include "util/diagnostic_log.h"
#include "util/wide_text.h"

namespace zorvik {

std::uint32_t CurrentThreadId() {
  thread_local const std::uint32_t id = static_cast<std::uint32_t>(gettid());
  return id;
}

struct Thread::State {
  Procedure procedure;
  std::uint32_t id = 0;
  Event resumed{Event::ResetKind::Manual, false};
  // Set before `resumed` is signalled, so the thread sees it as soon as it wakes.
  std::atomic<bool> cancelled{false};
  Event ended{Event::ResetKind::Manual, false};
  std::atomic<int> exitCode{0};
};

namespace {

int RunProcedure(Thread::Procedure& procedure, std::uint32_t id) {
  try {
    return procedure();
  } catch (const std::exception& e) {
    LogLine(LogLevel::Error, FormatWide(u"Thread %u: unhandled exception: %hs", id, e.what()));
  } catch (...) {
    LogLine(LogLevel::Error, FormatWide(u"Thread %u: unhandled exception", id));
  }
  return -1;
}

}  // namespace

std::unique_ptr<Thread> Thread::CreateSuspended(Procedure procedure) {
  auto state = std::make_shared<State>();
  state->procedure = std::move(procedure);
  std::promise<std::uint32_t> idPromise;
  std::future<std::uint32_t> id = idPromise.get_future();
  std::thread thread;
  try {
    thread = std::thread([state, idPromise = std::move(idPromise)]() mutable {
      idPromise.set_value(CurrentThreadId());
      state->resumed.Wait(kInfinite);
      if (!state->cancelled.load()) state->exitCode = RunProcedure(state->procedure, state->id);
      state->procedure = nullptr;  // what it holds is released on its own thread, before the end is seen
      state->ended.Set();
    });
  } catch (const std::system_error& e) {
    LogLine(LogLevel::Error, FormatWide(u"Thread: cannot create a thread: %hs", e.what()));
    return nullptr;
  }
  // Blocks until the new thread has reported its id. The procedure cannot start before this
  // function returns, so it never sees state->id unset.
  state->id = id.get();
  return std::unique_ptr<Thread>(new Thread(std::move(state), std::move(thread)));
}

Thread::Thread(std::shared_ptr<State> state, std::thread thread)
    : state_(std::move(state)), thread_(std::move(thread)) {}

Thread::~Thread() {
  // A thread still suspended is woken with `cancelled` set; it skips the procedure, and the join
  // below is short.
  if (!resumed_) {
    state_->cancelled = true;
    state_->resumed.Set();
  } else if (!abandoned_ && !state_->ended.IsSet()) {
    LogLine(LogLevel::Warning,
            FormatWide(u"Thread %u is still running while its owner goes; it is left to end on its own", Id()));
    Abandon();
  }
  if (thread_.joinable()) thread_.join();
}

bool Thread::Resume() {
  if (resumed_) return false;
  resumed_ = true;
  state_->resumed.Set();
  return true;
}

bool Thread::Join(std::uint32_t timeoutMs) {
  if (!state_->ended.Wait(timeoutMs)) return false;
  // After `ended` only the thread's own wind-up is left, which this join waits for without a
  // time-out. The joinable test lets Join be called again.
  if (thread_.joinable()) thread_.join();
  return true;
}

void Thread::Abandon() {
  abandoned_ = true;
  if (thread_.joinable()) thread_.detach();
}

std::uint32_t Thread::Id() const { return state_->id; }

bool Thread::HasEnded() const { return state_->ended.IsSet(); }

std::optional<int> Thread::ExitCode() const {
  if (!HasEnded()) return std::nullopt;
  return state_->exitCode.load();
}

}  // namespace zorvik
