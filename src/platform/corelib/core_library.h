// The state behind the core library's free functions: task queues, the tags database, the
// batch lock, the process modules and the time tags. One instance is the running library:
// CVInitialize makes the process's own; tests make a fresh one per test.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/corelib/alarm_list.h"
#include "platform/corelib/history_engine.h"
#include "platform/corelib/process_modules.h"
#include "platform/corelib/tag_database.h"
#include "platform/corelib/tag_list.h"
#include "platform/corelib/task_queues.h"
#include "platform/corelib/time_tags.h"

namespace zorvik {

class CoreLibrary {
 public:
  // Starts with the built-in tags only and becomes the running library. Libraries stack: the
  // newest living one runs, whatever order they are destroyed in.
  CoreLibrary();
  ~CoreLibrary();
  CoreLibrary(const CoreLibrary&) = delete;
  CoreLibrary& operator=(const CoreLibrary&) = delete;

  // Replaces the tags database: call before tasks start, nothing may use the old one.
  // False when the file cannot be read (the built-in tags stay); bad lines are reported and
  // skipped.
  bool LoadTagList(const std::filesystem::path& file);
  void LoadTagList(const TagListSpec& spec);
  // The open project's tag list ("tagl.txt" in its database folder). A project without one,
  // or one that cannot be read, has the built-in tags only (logged). False without a project
  // or a readable tag list.
  bool LoadProjectTagList();

  // Where the expression engine plugs in to resolve array indexes that are not numbers.
  void SetIndexEvaluator(IndexEvaluator evaluator) { m_indexEvaluator = std::move(evaluator); }
  const IndexEvaluator& Evaluator() const { return m_indexEvaluator; }

  TaskQueues& Queues() { return m_queues; }
  TagDatabase& Tags() { return *m_tags; }
  ProcessModules& Modules() { return m_modules; }
  AlarmList& Alarms() { return m_alarms; }
  HistoryEngine& History() { return m_history; }

  // The batch lock of CVDatabaseLock, counted for its holder: an unlock by a thread that does
  // not hold it is refused (false) instead of freeing another thread's batch.
  void LockBatch();
  bool UnlockBatch();
  // Lets go of the batch locks that the calling thread still holds; how many there were.
  int ReleaseBatchLocks();
  // Waits while another thread holds the batch lock (plain reads and writes call it). A read or
  // write that started before the batch took the lock may still finish inside it.
  void WaitForBatch() {
    if (m_batchHeld.load(std::memory_order_acquire) && !HoldsBatch()) [[unlikely]] {
      std::lock_guard guard(m_batchLock);
    }
  }

  // True once for each calling thread after the tags database was replaced; a thread's first
  // call only notes the database (DBGetRestartComm).
  bool TakeRestartComm();

  // Brings the clock and blink tags up to date (CVExeFireBlink).
  void FireBlink() { m_timeTags.Update(*m_tags); }

  // The running library, or null (the functions then fail with a log line).
  static CoreLibrary* Running() { return s_running.load(std::memory_order_acquire); }

 private:
  TaskQueues m_queues;
  std::unique_ptr<TagDatabase> m_tags;
  bool HoldsBatch() const { return m_batchOwner.load(std::memory_order_relaxed) == std::this_thread::get_id(); }

  std::recursive_mutex m_batchLock;
  std::atomic<bool> m_batchHeld{false};
  std::atomic<std::thread::id> m_batchOwner{};
  int m_batchDepth = 0;  // changed only by the holder of m_batchLock
  std::atomic<std::uint64_t> m_tagListGeneration{0};
  const std::uint64_t m_serial = ++s_serials;
  IndexEvaluator m_indexEvaluator;
  TimeTags m_timeTags;
  AlarmList m_alarms;
  HistoryEngine m_history;
  ProcessModules m_modules;  // after the rest, so its mailboxes stop before the rest goes
  static inline std::atomic<CoreLibrary*> s_running{nullptr};
  static inline std::atomic<std::uint64_t> s_serials{0};
};

[[gnu::cold]] void ReportNotRunning(std::u16string_view operation);

// The running library for a function named `operation`; logs when there is none.
inline CoreLibrary* RunningCoreLibrary(std::u16string_view operation) {
  CoreLibrary* library = CoreLibrary::Running();
  if (library == nullptr) ReportNotRunning(operation);
  return library;
}

}  // namespace zorvik
