/*
 * Each thread has a pointer to the budget of the run it is executing, and the checks measure time,
 * stop request and stack against it. ScriptRunScope sets the pointer and puts the earlier one
 * back, so scopes may nest but must end in reverse order on their own thread, with the budget
 * outliving them. Memory is counted in an account passed in by the caller. Limits are polled, so a
 * run ends only at its next check, by a thrown ScriptRunError.
 */
#include "platform/script/script_budget.h"

#include <pthread.h>

#include "platform/script/script_value.h"
#include "util/wide_text.h"

namespace zorvik {

namespace {

thread_local ScriptBudget* t_current = nullptr;

}  // namespace

bool ScriptMemory::Charge(std::int64_t bytes) {
  // Adding before comparing lets parallel charges see each other. With 90 used of 100, a charge of
  // 20 reaches 110 and is taken back, while 10 just fits.
  const std::int64_t before = m_used.fetch_add(bytes, std::memory_order_relaxed);
  if (bytes <= 0 || before + bytes <= m_limit.load(std::memory_order_relaxed)) return true;
  m_used.fetch_sub(bytes, std::memory_order_relaxed);
  return false;
}

ScriptRunScope::ScriptRunScope(ScriptBudget& budget) : m_previous(t_current) { t_current = &budget; }

ScriptRunScope::~ScriptRunScope() { t_current = m_previous; }

const char* ScriptStackLimit(std::size_t margin) {
  // Found once per thread: on the main thread the search reads the process's memory map.
  struct Stack {
    bool searched = false;
    void* low = nullptr;
    std::size_t size = 0;
  };
  thread_local Stack stack;
  if (!stack.searched) {
    // Set before the search, so that a failed one is not repeated.
    stack.searched = true;
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
      if (pthread_attr_getstack(&attributes, &stack.low, &stack.size) != 0) stack.low = nullptr;
      pthread_attr_destroy(&attributes);
    }
  }
  // The stack grows downward, so the margin is added to its lowest address. Null here means that
  // CheckScriptStack does not limit the run.
  if (stack.low == nullptr || stack.size <= margin) return nullptr;
  return static_cast<const char*>(stack.low) + margin;
}

void CheckScriptRun() {
  const ScriptBudget* budget = t_current;
  if (budget == nullptr) return;
  if (budget->stop != nullptr && budget->stop->load(std::memory_order_relaxed))
    throw ScriptRunError(ScriptErrorCode::Stopped, u"The run was stopped: the task is stopping");
  // A time limit of 0 disables the deadline, whatever it holds.
  if (budget->timeLimit.count() > 0 && std::chrono::steady_clock::now() > budget->deadline)
    throw ScriptRunError(ScriptErrorCode::TimeLimit, FormatWide(u"The run took longer than the limit of %d ms",
                                                                static_cast<long long>(budget->timeLimit.count())));
}

void CheckScriptStack() {
  const ScriptBudget* budget = t_current;
  if (budget == nullptr || budget->stackLimit == nullptr) return;
  if (static_cast<const char*>(__builtin_frame_address(0)) < budget->stackLimit)
    throw ScriptRunError(ScriptErrorCode::CallTooDeep, u"Calls and expressions nested too deeply for the stack");
}

std::shared_ptr<ScriptMemory> CurrentScriptMemory() { return t_current != nullptr ? t_current->memory : nullptr; }

void ChargeScriptMemory(ScriptMemory* account, std::int64_t bytes) {
  if (account == nullptr) return;
  // Checked before charging, so a throw leaves the account unchanged.
  if (bytes >= kLargeScriptCharge) CheckScriptRun();
  if (account->Charge(bytes)) return;
  throw ScriptRunError(ScriptErrorCode::MemoryLimit,
                       FormatWide(u"Out of memory: the script's texts and arrays would pass the limit of %d bytes",
                                  static_cast<long long>(account->Limit())));
}

}  // namespace zorvik
