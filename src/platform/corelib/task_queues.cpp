#include "platform/corelib/task_queues.h"

#include <algorithm>

namespace zorvik {

bool MessageQueue::Post(const TaskMessage& message) {
  std::lock_guard guard(m_lock);
  if (!m_open) return false;
  m_messages.push_back(message);
  return true;
}

bool MessageQueue::Take(TaskMessage& message) {
  std::lock_guard guard(m_lock);
  if (m_messages.empty()) return false;
  message = m_messages.front();
  m_messages.pop_front();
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

int MessageQueue::RemoveIf(const std::function<bool(const TaskMessage&)>& match) {
  std::lock_guard guard(m_lock);
  return static_cast<int>(std::erase_if(m_messages, match));
}

void MessageQueue::Open(std::u16string_view taskName, std::intptr_t taskWindow,
                        std::uint32_t threadId) {
  std::lock_guard guard(m_lock);
  m_open = true;
  m_messages.clear();
  m_taskName = taskName;
  m_taskWindow = taskWindow;
  m_threadId = threadId;
}

int MessageQueue::Clear() { return Drop(true); }

int MessageQueue::Drop(bool keepOpen) {
  std::deque<TaskMessage> dropped;
  std::lock_guard guard(m_lock);
  m_open = m_open && keepOpen;
  dropped.swap(m_messages);
  return static_cast<int>(dropped.size());
}

bool MessageQueue::IsOpen() {
  std::lock_guard guard(m_lock);
  return m_open;
}

std::u16string MessageQueue::TaskName() {
  std::lock_guard guard(m_lock);
  return m_taskName;
}

TaskQueues::TaskQueues() {
  for (auto& slot : m_byId) slot.store(nullptr, std::memory_order_relaxed);
}

TaskQueues::~TaskQueues() = default;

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
  queue->Open(taskName, taskWindow, threadId);
  m_byId[static_cast<std::size_t>(id)].store(queue, std::memory_order_release);
  return id;
}

bool TaskQueues::End(int taskId) {
  std::lock_guard guard(m_registry);
  MessageQueue* queue = Find(taskId);
  if (queue == nullptr || !queue->IsOpen()) return false;
  queue->Close();
  return true;
}

}  // namespace zorvik
