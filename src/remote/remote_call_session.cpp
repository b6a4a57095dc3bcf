/*
 * Keeps the ids of the tasks and alarm watchers that one connection registered, so that calls can
 * be checked against them and leftovers released at the end. Both sets and the burst flag share
 * m_lock. The add and end methods change the sets under the lock and call the core library after
 * releasing it.
 */
#include "remote/remote_call_session.h"

#include <algorithm>

#include "platform/corelib/alarm_watchers.h"
#include "platform/corelib/corelib_log.h"
#include "platform/corelib/corelib_queues.h"
#include "util/wide_text.h"

namespace zorvik {

// A negative maxObjects becomes 0 before the cast; cast directly, -1 would turn into a huge limit.
RemoteCallSession::RemoteCallSession(std::int32_t ownWriter, std::u16string peer, int maxObjects)
    : m_ownWriter(ownWriter), m_peer(std::move(peer)), m_maxObjects(static_cast<std::size_t>(std::max(0, maxObjects))) {}

RemoteCallSession::~RemoteCallSession() {
  for (const std::int32_t task : m_tasks) CVTaskEnd(task);
  for (const std::int32_t watcher : m_watchers) ALWatcherUnregister(watcher);
}

std::int32_t RemoteCallSession::WriterFor(std::int32_t requested, std::int64_t id) {
  // OwnsTask takes m_lock itself, so WriterFor must be called without it.
  if (requested == m_ownWriter || OwnsTask(requested)) return requested;
  if (requested == kNoWriter) return m_ownWriter;
  CVTrace(FormatWide(u"TCPServer: remote call %d of client %s wrote as task %d: written under the connection's writer %d",
                     id, m_peer, requested, m_ownWriter));
  return m_ownWriter;
}

bool RemoteCallSession::OwnsTask(std::int32_t taskId) const {
  std::lock_guard guard(m_lock);
  return m_tasks.contains(taskId);
}

void RemoteCallSession::NoteFull(std::u16string_view what) {
  // The caller holds m_lock. One flag serves both lists: after a line, further refusals stay
  // silent until an add to either list succeeds.
  if (m_fullBurst) return;
  m_fullBurst = true;
  CVTrace(FormatWide(u"TCPServer: client %s holds %d %s already: further ones are refused", m_peer,
                     static_cast<int>(m_maxObjects), what));
}

bool RemoteCallSession::AddTask(std::int32_t taskId) {
  {
    std::lock_guard guard(m_lock);
    if (m_tasks.size() < m_maxObjects) {
      m_tasks.insert(taskId);
      m_fullBurst = false;
      return true;
    }
    NoteFull(u"tasks");
  }
  CVTaskEnd(taskId);
  return false;
}

bool RemoteCallSession::EndTask(std::int32_t taskId) {
  {
    std::lock_guard guard(m_lock);
    // Erasing first means that of two calls ending the same task only one reaches CVTaskEnd.
    if (m_tasks.erase(taskId) == 0) return false;
  }
  CVTaskEnd(taskId);
  return true;
}

bool RemoteCallSession::OwnsWatcher(std::int32_t handle) const {
  std::lock_guard guard(m_lock);
  return m_watchers.contains(handle);
}

bool RemoteCallSession::AddWatcher(std::int32_t handle) {
  {
    std::lock_guard guard(m_lock);
    if (m_watchers.size() < m_maxObjects) {
      m_watchers.insert(handle);
      m_fullBurst = false;
      return true;
    }
    NoteFull(u"alarm watchers");
  }
  ALWatcherUnregister(handle);
  return false;
}

// Only forgets the handle; unlike EndTask it leaves the unregistering to the caller.
bool RemoteCallSession::RemoveWatcher(std::int32_t handle) {
  std::lock_guard guard(m_lock);
  return m_watchers.erase(handle) != 0;
}

}  // namespace zorvik
