// The queues behind the task-message functions: one per registered task, each with its own
// lock, so posters to different tasks never contend.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/corelib/corelib_queues.h"
#include "platform/corelib/spin_lock.h"

namespace zorvik {

class MessageQueue {
 public:
  // False when the queue is closed (its task ended or never started).
  bool Post(const TaskMessage& message);
  bool Take(TaskMessage& message);
  int Count();
  bool Contains(const std::function<bool(const TaskMessage&)>& match);
  int RemoveIf(const std::function<bool(const TaskMessage&)>& match);
  int Clear();

  // Registration, done by TaskQueues under its own lock.
  void Open(std::u16string_view taskName, std::intptr_t taskWindow, std::uint32_t threadId);
  void Close() { Drop(false); }
  bool IsOpen();
  std::u16string TaskName();

 private:
  // Empties the queue (and closes it unless keepOpen); frees the messages outside the lock.
  int Drop(bool keepOpen);

  SpinLock m_lock;
  bool m_open = false;
  std::deque<TaskMessage> m_messages;
  std::u16string m_taskName;
  std::intptr_t m_taskWindow = 0;
  std::uint32_t m_threadId = 0;
};

class TaskQueues {
 public:
  TaskQueues();
  ~TaskQueues();
  TaskQueues(const TaskQueues&) = delete;
  TaskQueues& operator=(const TaskQueues&) = delete;

  // A fresh id while any is left, then the id of an ended task; -1 when all are in use.
  int Register(std::u16string_view taskName, std::intptr_t taskWindow, std::uint32_t threadId);
  bool End(int taskId);

  // The queue of a registered id (open or ended), null for an id never handed out.
  // Lock-free: posting looks queues up on every tag change.
  MessageQueue* Find(int taskId) const {
    if (taskId < 0 || taskId >= kMaxTasks) return nullptr;
    return m_byId[static_cast<std::size_t>(taskId)].load(std::memory_order_acquire);
  }

 private:
  std::mutex m_registry;
  std::vector<std::unique_ptr<MessageQueue>> m_owned;
  std::array<std::atomic<MessageQueue*>, kMaxTasks> m_byId;
};

}  // namespace zorvik
