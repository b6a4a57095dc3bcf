/*
 * Keeps one bounded message queue per task and hands out the task ids that select them. A post
 * passes through PostChecked to Enqueue, which decides under the queue's lock; waking the task and
 * logging happen after the lock is released. Taking, removing and clearing keep the side counts in
 * step with the messages. TaskQueues registers, ends and finds tasks, and a generation number
 * tells successive tasks on one reused queue apart.
 */
#include "platform/corelib/task_queues.h"

#include <algorithm>

#include "platform/corelib/math_value.h"
#include "util/diagnostic_log.h"
#include "util/wide_text.h"

namespace zorvik {

// For a message without a write-state record the pointer is null, and deleting null does nothing.
void ReleaseMessagePayload(const TaskMessage& message) {
  delete WriteStateOf(message.messageId, message.lParam);
}

// The source task and the priority are not part of the key, so equal messages from two senders
// merge into the one already waiting.
CoalesceKey MessageQueue::KeyOf(const TaskMessage& message) {
  return CoalesceKey{message.targetTask, message.messageId, message.lParam, message.detail};
}

// The order of the checks matters. A closed queue or an outdated generation refuses first; a
// duplicate of a waiting coalesced message then counts as queued even when the queue is full, and
// leaves `wake` unset because nothing was added.
auto MessageQueue::Enqueue(const TaskMessage& message, const Generation* generation, bool coalesce,
                           std::shared_ptr<Event>& wake) -> PostResult {
  std::lock_guard guard(m_lock);
  if (!m_open || (generation != nullptr && *generation != m_generation)) return PostResult::Refused;
  if (coalesce && m_coalesced.Contains(KeyOf(message))) return PostResult::Queued;
  if (m_messages.size() >= m_capacity) {
    ++m_drops;
    // Only the first drop of a burst is reported. With capacity 2 and two messages waiting, a
    // third post gives FirstOfBurst and a fourth gives Full; the next post that is stored ends the
    // burst.
    const bool first = !m_inBurst;
    m_inBurst = true;
    return first ? PostResult::FirstOfBurst : PostResult::Full;
  }
  m_inBurst = false;
  m_messages.push_back(message);
  // The counts of urgent messages and of messages per source, and the set of coalesced keys,
  // describe exactly what the deque holds. They change under the same lock, and whatever removes a
  // message must call ForgetLocked or ForgetAllLocked.
  if (IsAhead(message)) ++m_ahead;
  const std::size_t source = SourceIndex(message.sourceTask);
  if (source >= m_fromSource.size()) m_fromSource.resize(source + 1, 0);
  ++m_fromSource[source];
  if (coalesce) m_coalesced.Insert(KeyOf(message));
  wake = m_wake;
  return PostResult::Queued;
}

bool MessageQueue::Post(const TaskMessage& message) { return PostChecked(message, nullptr); }

bool MessageQueue::Post(const TaskMessage& message, Generation generation) {
  return PostChecked(message, &generation);
}

bool MessageQueue::PostCoalesced(const TaskMessage& message, Generation generation) {
  return PostChecked(message, &generation, true);
}

bool MessageQueue::PostChecked(const TaskMessage& message, const Generation* generation, bool coalesce) {
  std::shared_ptr<Event> wake;
  const PostResult result = Enqueue(message, generation, coalesce, wake);
  if (result == PostResult::Queued) {
    // Outside the queue's lock: the woken task takes the message at once.
    if (wake != nullptr) wake->Set();
    return true;
  }
  if (result == PostResult::FirstOfBurst) {
    // Enqueue has released the lock by now, so it is taken again just to copy the name and the
    // count; the log line is written without holding up other users of the queue.
    std::u16string name;
    std::uint64_t drops = 0;
    {
      std::lock_guard guard(m_lock);
      name = m_taskName;
      drops = m_drops;
    }
    LogLine(LogLevel::Error,
            FormatWide(u"Task queue of %s is full (%d messages): messages are dropped (%lld dropped so far)",
                       name, static_cast<int>(m_capacity), static_cast<long long>(drops)));
  }
  return false;
}

// Takes strictly in order of arrival, whatever the priority, and leaves the messages' payloads to
// the caller.
int MessageQueue::TakeSome(TaskMessage* messages, int max) {
  std::lock_guard guard(m_lock);
  int taken = 0;
  for (; taken < max && !m_messages.empty(); ++taken) {
    messages[taken] = m_messages.front();
    m_messages.pop_front();
    ForgetLocked(messages[taken]);
  }
  return taken;
}

// A smaller priority number is more urgent. The strict comparison keeps the earliest among equals:
// from priorities 3, 2, 1, 1 the third message is taken, and the search stops there.
bool MessageQueue::TakeMostUrgent(TaskMessage& message) {
  std::lock_guard guard(m_lock);
  if (m_messages.empty()) return false;
  auto chosen = m_messages.begin();
  // Only a queue that holds messages ahead of the background ones is searched.
  if (m_ahead > 0) {
    for (auto it = m_messages.begin(); it != m_messages.end(); ++it) {
      if (it->priority < chosen->priority) chosen = it;
      if (chosen->priority <= 1) break;  // none comes before the first of priority 1
    }
  }
  message = *chosen;
  m_messages.erase(chosen);
  ForgetLocked(message);
  return true;
}

bool MessageQueue::SetWake(std::shared_ptr<Event> wake) {
  std::lock_guard guard(m_lock);
  if (!m_open) return false;
  m_wake = std::move(wake);
  return true;
}

int MessageQueue::Count() {
  std::lock_guard guard(m_lock);
  return static_cast<int>(m_messages.size());
}

bool MessageQueue::Contains(const std::function<bool(const TaskMessage&)>& match) {
  std::lock_guard guard(m_lock);
  return std::any_of(m_messages.begin(), m_messages.end(), match);
}

bool MessageQueue::ContainsNotFrom(int source, const std::function<bool(const TaskMessage&)>& match) {
  std::lock_guard guard(m_lock);
  // Sender ids are 16 bits wide. Without this test 65537 would be cut to 1 and read another task's
  // count; such a source matches no sender, so the full scan below is right for it.
  if (source == static_cast<std::int16_t>(source)) {
    const std::size_t index = SourceIndex(static_cast<std::int16_t>(source));
    // When every waiting message came from `source`, the answer is known without a scan.
    if (index < m_fromSource.size() && m_fromSource[index] == m_messages.size()) return false;
  }
  return std::any_of(m_messages.begin(), m_messages.end(),
                     [&](const TaskMessage& message) { return message.sourceTask != source && match(message); });
}

int MessageQueue::RemoveIf(const std::function<bool(const TaskMessage&)>& match) {
  std::vector<TaskMessage> removed;
  {
    std::lock_guard guard(m_lock);
    // The stable partition keeps the remaining messages in order of arrival. `match` runs under
    // the lock, but the removed payloads are freed after it is released.
    auto kept = std::stable_partition(m_messages.begin(), m_messages.end(),
                                      [&](const TaskMessage& message) { return !match(message); });
    removed.assign(kept, m_messages.end());
    m_messages.erase(kept, m_messages.end());
    for (const TaskMessage& message : removed) ForgetLocked(message);
  }
  for (const TaskMessage& message : removed) ReleaseMessagePayload(message);
  return static_cast<int>(removed.size());
}

// Starts a new life for the queue, whether it is fresh or reused. Raising the generation makes
// posts that carry an earlier one fail, and messages left from before are swapped out under the
// lock and freed after it.
void MessageQueue::Open(std::u16string_view taskName, std::intptr_t taskWindow,
                        std::uint32_t threadId, int capacity) {
  std::deque<TaskMessage> stale;
  {
    std::lock_guard guard(m_lock);
    m_open = true;
    ++m_generation;
    m_capacity = static_cast<std::size_t>(capacity);
    m_drops = 0;
    m_inBurst = false;
    stale.swap(m_messages);
    ForgetAllLocked();
    m_wake.reset();
    m_taskName = taskName;
    m_taskWindow = taskWindow;
    m_threadId = threadId;
  }
  for (const TaskMessage& message : stale) ReleaseMessagePayload(message);
}

int MessageQueue::Clear() { return Drop(true); }

int MessageQueue::Drop(bool keepOpen) {
  std::deque<TaskMessage> dropped;
  {
    std::lock_guard guard(m_lock);
    // A queue that is already closed stays closed even with `keepOpen` true, so Clear cannot
    // reopen it.
    m_open = m_open && keepOpen;
    if (!m_open) m_wake.reset();
    dropped.swap(m_messages);
    ForgetAllLocked();
  }
  for (const TaskMessage& message : dropped) ReleaseMessagePayload(message);
  return static_cast<int>(dropped.size());
}

bool MessageQueue::IsOpen() {
  std::lock_guard guard(m_lock);
  return m_open;
}

std::optional<MessageQueue::Generation> MessageQueue::OpenGeneration() {
  std::lock_guard guard(m_lock);
  if (!m_open) return std::nullopt;
  return m_generation;
}

std::u16string MessageQueue::TaskName() {
  std::lock_guard guard(m_lock);
  return m_taskName;
}

std::uint64_t MessageQueue::Drops() {
  std::lock_guard guard(m_lock);
  return m_drops;
}

TaskQueues::TaskQueues() {
  // Null means that an id was never handed out, which is where FindByName stops.
  for (auto& slot : m_byId) slot.store(nullptr, std::memory_order_relaxed);
}

TaskQueues::~TaskQueues() {
  for (const auto& queue : m_owned) queue->Close();
}

// Gives the task's id, or -1 when all kMaxTasks ids belong to open queues. The capacity is read
// here, so a later change to it does not reach a queue already open.
int TaskQueues::Register(std::u16string_view taskName, std::intptr_t taskWindow,
                         std::uint32_t threadId) {
  std::lock_guard guard(m_registry);
  int id = static_cast<int>(m_owned.size());
  if (id < kMaxTasks) {
    m_owned.push_back(std::make_unique<MessageQueue>());
  } else {
    // Reusing an ended task's id only when no fresh one is left keeps stale references to
    // an ended task from reaching a new one for as long as possible.
    auto ended = std::find_if(m_owned.begin(), m_owned.end(),
                              [](const auto& queue) { return !queue->IsOpen(); });
    if (ended == m_owned.end()) return -1;
    id = static_cast<int>(ended - m_owned.begin());
  }
  MessageQueue* queue = m_owned[static_cast<std::size_t>(id)].get();
  queue->Open(taskName, taskWindow, threadId, m_capacity.load(std::memory_order_relaxed));
  // Published only after Open, with release order, so a thread that loads the pointer with acquire
  // order finds the queue set up.
  m_byId[static_cast<std::size_t>(id)].store(queue, std::memory_order_release);
  return id;
}

// The generation is read before closing and tells the caller which life of the id has ended. An
// unknown or already ended task gives no value. The queue object stays in `m_owned` for reuse.
std::optional<MessageQueue::Generation> TaskQueues::End(int taskId) {
  std::lock_guard guard(m_registry);
  MessageQueue* queue = Find(taskId);
  if (queue == nullptr) return std::nullopt;
  std::optional<MessageQueue::Generation> generation = queue->OpenGeneration();
  if (generation) queue->Close();
  return generation;
}

// Compares without regard to case and skips ended tasks; if several open tasks share a name, the
// lowest id wins.
int TaskQueues::FindByName(std::u16string_view taskName) const {
  for (int task = 0; task < kMaxTasks; ++task) {
    MessageQueue* queue = Find(task);
    if (queue == nullptr) break;  // ids are handed out in order
    if (queue->IsOpen() && EqualsNoCase(queue->TaskName(), taskName)) return task;
  }
  return -1;
}

}  // namespace zorvik
