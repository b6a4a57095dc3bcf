// What one run of a script may spend: time, stack, the engine's memory, and a stop asked for
// from another thread.
//
// Contract:
// - A ScriptRunScope makes its budget the calling thread's current one until it ends; while
//   none is current every check passes and nothing is charged.
// - CheckScriptRun raises a ScriptRunError when the run's time is spent (TimeLimit) or a stop
//   was asked for (Stopped). The interpreter calls it every so many statements, long
//   built-ins inside their loops, ChargeScriptMemory for every large charge.
// - CheckScriptStack raises CallTooDeep once the thread's stack is used up to the margin that
//   the error's reporting still needs, so no nesting of calls and expressions overflows it.
// - ScriptMemory counts the bytes of texts and arrays an engine holds; ChargeScriptMemory adds
//   to the current budget's account and raises MemoryLimit (charging nothing) when the sum
//   would pass its limit. What was charged is given back to the same account. A charge of
//   kLargeScriptCharge bytes or more is preceded by CheckScriptRun, since making that much
//   takes time: a run of few statements that make large texts or arrays keeps its time limit.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace zorvik {

class ScriptMemory {
 public:
  std::int64_t Used() const { return m_used.load(std::memory_order_relaxed); }
  void SetLimit(std::int64_t bytes) { m_limit.store(bytes, std::memory_order_relaxed); }
  std::int64_t Limit() const { return m_limit.load(std::memory_order_relaxed); }
  // False, with nothing charged, beyond the limit.
  bool Charge(std::int64_t bytes);
  void Release(std::int64_t bytes) { m_used.fetch_sub(bytes, std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> m_used{0};
  std::atomic<std::int64_t> m_limit{INT64_MAX};
};

struct ScriptBudget {
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  std::chrono::milliseconds timeLimit{0};  // for the error's text; 0 for none
  const std::atomic<bool>* stop = nullptr;
  std::shared_ptr<ScriptMemory> memory;
  const char* stackLimit = nullptr;  // the lowest frame address a run may reach
};

class ScriptRunScope {
 public:
  explicit ScriptRunScope(ScriptBudget& budget);
  ~ScriptRunScope();
  ScriptRunScope(const ScriptRunScope&) = delete;
  ScriptRunScope& operator=(const ScriptRunScope&) = delete;

 private:
  ScriptBudget* m_previous;
};

// The lowest frame address the calling thread may use while leaving `margin` bytes of its
// stack free; null when the stack cannot be found.
const char* ScriptStackLimit(std::size_t margin);

void CheckScriptRun();
void CheckScriptStack();
// The current budget's memory account, or null.
std::shared_ptr<ScriptMemory> CurrentScriptMemory();
inline constexpr std::int64_t kLargeScriptCharge = 16 * 1024;

// Charges `bytes` to `account` (null: nothing), raising MemoryLimit beyond its limit.
void ChargeScriptMemory(ScriptMemory* account, std::int64_t bytes);

}  // namespace zorvik
