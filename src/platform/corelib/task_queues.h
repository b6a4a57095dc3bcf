// The queues behind the task-message functions: one per registered task, each with its own
// lock, so posters to different tasks never contend.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/corelib/coalesce_set.h"
#include "platform/corelib/corelib_queues.h"
#include "platform/corelib/spin_lock.h"
#include "platform/win/event.h"

namespace zorvik {

// Messages that carry a heap record (a write-state copy) own it while they wait: whatever the
// library itself drops (a clean, an end, a full queue) frees the record; a taken message hands
// it to the taker.
class MessageQueue {
 public:
  // The generation of a queue changes with every task that registers on its id, so that
  // what an ended task left behind (armed records, stale posts) never reaches its successor.
  using Generation = std::uint32_t;

  // False when the queue is closed (its task ended or never started), is of another
  // generation, or is full (the message is then counted as dropped; see Drops).
  bool Post(const TaskMessage& message);
  bool Post(const TaskMessage& message, Generation generation);
  // A coalesced post (a record armed with kEventCoalesce) is left out, and counts as done,
  // while an equal message (CoalesceKey) of an earlier coalesced post still waits.
  bool PostCoalesced(const TaskMessage& message, Generation generation);
  bool Take(TaskMessage& message) { return TakeSome(&message, 1) == 1; }
  // The oldest of the messages with the lowest priority number (CVGetMessageByPriority).
  bool TakeMostUrgent(TaskMessage& message);
  // Up to `max` of the oldest messages under one lock; the number taken.
  int TakeSome(TaskMessage* messages, int max);
  // Set by every message queued from now on, until the queue closes. False when it is closed.
  bool SetWake(std::shared_ptr<Event> wake);
  int Count();
  bool Contains(const std::function<bool(const TaskMessage&)>& match);
  // Whether a message not from `source` matches; none is looked at while every waiting message
  // is from `source` (a task asking about writes from others among the echoes of its own).
  bool ContainsNotFrom(int source, const std::function<bool(const TaskMessage&)>& match);
  int RemoveIf(const std::function<bool(const TaskMessage&)>& match);
  int Clear();

  // Registration, done by TaskQueues under its own lock.
  void Open(std::u16string_view taskName, std::intptr_t taskWindow, std::uint32_t threadId,
            int capacity);
  void Close() { Drop(false); }
  bool IsOpen();
  // The generation while the queue is open.
  std::optional<Generation> OpenGeneration();
  std::u16string TaskName();
  // Messages refused because the queue was full, since the task registered.
  std::uint64_t Drops();

 private:
  enum class PostResult { Queued, Refused, Full, FirstOfBurst };
  // What makes two coalesced posts equal: target, id, lParam and detail.
  static CoalesceKey KeyOf(const TaskMessage& message);
  // `wake` receives the event to set when the message was queued.
  PostResult Enqueue(const TaskMessage& message, const Generation* generation, bool coalesce,
                     std::shared_ptr<Event>& wake);
  bool PostChecked(const TaskMessage& message, const Generation* generation, bool coalesce = false);
  // Under the lock: a message leaves the queue.
  void ForgetLocked(const TaskMessage& message) {
    if (!m_coalesced.Empty()) m_coalesced.Erase(KeyOf(message));
    if (IsAhead(message)) --m_ahead;
    --m_fromSource[SourceIndex(message.sourceTask)];
  }
  static std::size_t SourceIndex(std::int16_t source) { return static_cast<std::uint16_t>(source); }
  // Under the lock: the queue is emptied.
  void ForgetAllLocked() {
    m_ahead = 0;
    m_coalesced.Clear();
    std::fill(m_fromSource.begin(), m_fromSource.end(), 0);
  }
  static bool IsAhead(const TaskMessage& message) { return message.priority < kBackgroundPriority; }
  // Empties the queue (and closes it unless keepOpen); frees the messages outside the lock.
  int Drop(bool keepOpen);

  SpinLock m_lock;
  bool m_open = false;
  Generation m_generation = 0;
  std::size_t m_capacity = 0;
  std::uint64_t m_drops = 0;
  bool m_inBurst = false;  // the last post was dropped for a full queue
  std::deque<TaskMessage> m_messages;
  std::size_t m_ahead = 0;  // messages of a priority below kBackgroundPriority
  // The messages waiting by source task (at SourceIndex), grown to the highest source seen.
  std::vector<std::uint32_t> m_fromSource;
  CoalesceSet m_coalesced;  // coalesced posts that wait
  std::shared_ptr<Event> m_wake;
  std::u16string m_taskName;
  std::intptr_t m_taskWindow = 0;
  std::uint32_t m_threadId = 0;
};

// Frees the heap record that a message owns (a write-state copy); nothing for other messages.
void ReleaseMessagePayload(const TaskMessage& message);

inline constexpr int kDefaultQueueCapacity = 100000;

class TaskQueues {
 public:
  TaskQueues();
  ~TaskQueues();
  TaskQueues(const TaskQueues&) = delete;
  TaskQueues& operator=(const TaskQueues&) = delete;

  // The most messages one queue holds; applies to the tasks that register from now on.
  void SetCapacity(int capacity) { m_capacity.store(capacity > 0 ? capacity : 1, std::memory_order_relaxed); }

  // A fresh id while any is left, then the id of an ended task; -1 when all are in use.
  int Register(std::u16string_view taskName, std::intptr_t taskWindow, std::uint32_t threadId);
  // Closes the queue of a running task; the generation that ended, empty when it was not running.
  std::optional<MessageQueue::Generation> End(int taskId);

  // The id of the running task of that name (case ignored), -1 when none runs.
  int FindByName(std::u16string_view taskName) const;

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
  std::atomic<int> m_capacity{kDefaultQueueCapacity};
};

}  // namespace zorvik
