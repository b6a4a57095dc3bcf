// The state behind the core library's free functions: task queues, the tags database and
// the batch lock. One instance is the running library; tests make a fresh one per test.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>

#include "platform/corelib/tag_database.h"
#include "platform/corelib/tag_list.h"
#include "platform/corelib/task_queues.h"

namespace zorvik {

class CoreLibrary {
 public:
  // Starts with the built-in tags only and becomes the running library (replacing any
  // other until this one is destroyed).
  CoreLibrary();
  ~CoreLibrary();
  CoreLibrary(const CoreLibrary&) = delete;
  CoreLibrary& operator=(const CoreLibrary&) = delete;

  // Replaces the tags database: call before tasks start, nothing may use the old one.
  // False when the file cannot be read (the built-in tags stay); bad lines are reported and
  // skipped.
  bool LoadTagList(const std::filesystem::path& file);
  void LoadTagList(const TagListSpec& spec);

  // Where the expression engine plugs in to resolve array indexes that are not numbers.
  void SetIndexEvaluator(IndexEvaluator evaluator) { m_indexEvaluator = std::move(evaluator); }
  const IndexEvaluator& Evaluator() const { return m_indexEvaluator; }

  TaskQueues& Queues() { return m_queues; }
  TagDatabase& Tags() { return *m_tags; }
  std::recursive_mutex& BatchLock() { return m_batchLock; }

  // The running library, or null (the functions then fail with a log line).
  static CoreLibrary* Running();

 private:
  TaskQueues m_queues;
  std::unique_ptr<TagDatabase> m_tags;
  std::recursive_mutex m_batchLock;
  IndexEvaluator m_indexEvaluator;
  CoreLibrary* m_previous = nullptr;
};

// The running library for a function named `operation`; logs when there is none.
CoreLibrary* RunningCoreLibrary(std::u16string_view operation);

}  // namespace zorvik
