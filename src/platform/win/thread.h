// Threads created suspended, resumed once, joined with a time-out.
//
// Contract:
// - CreateSuspended makes the thread at once, so its Id() is known, but runs nothing of the
//   procedure until Resume(). A thread destroyed before Resume() never runs its procedure.
// - Join(timeoutMs) is true when the procedure has returned within the time-out.
// - A running thread cannot be ended from outside on Linux. An owner whose Join timed out
//   calls Abandon(): the thread runs on to its end on its own, and the state it shares with
//   this object lives until then, so neither side ever touches freed memory. Destroying the
//   object of a running thread that was not abandoned abandons it too, with a warning.
// - An exception escaping the procedure is logged and gives the exit code -1.
// - Ids are the kernel's 32-bit thread ids, as the run-time prints them.
// - Resume, Join and Abandon are the owner's: call them from one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

namespace zorvik {

// The calling thread's id.
std::uint32_t CurrentThreadId();

class Thread {
 public:
  using Procedure = std::function<int()>;

  // Null (logged) when the system cannot make another thread.
  static std::unique_ptr<Thread> CreateSuspended(Procedure procedure);
  ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Lets the procedure run; false when it was resumed before.
  bool Resume();
  bool Join(std::uint32_t timeoutMs);
  void Abandon();

  std::uint32_t Id() const;
  bool HasEnded() const;
  // The procedure's result once it has returned.
  std::optional<int> ExitCode() const;

 private:
  struct State;
  Thread(std::shared_ptr<State> state, std::thread thread);

  std::shared_ptr<State> state_;
  std::thread thread_;
  bool resumed_ = false;
  bool abandoned_ = false;
};

}  // namespace zorvik
