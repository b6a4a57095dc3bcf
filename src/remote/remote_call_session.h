// What one connection's remote calls keep in the core library: the tasks it registered (id
// 332) and the alarm watchers it registered (id 1104), and the writer id its writes carry.
//
// Contract:
// - Task calls (ids 301, 364, 365) act only on the session's own tasks; writes carry the
//   connection's writer or the id of one of its tasks, never another task's (a driver's own
//   writes never reach the field).
// - Each list holds at most `maxObjects` entries; a registration beyond it is undone and
//   logged once per burst.
// - Destruction ends every task and unregisters every watcher the session still holds.
// - Thread-safe (the connection's calls run one at a time, the destructor after the last).
#pragma once

#include <cstdint>
#include <mutex>
#include <set>
#include <string>

#include "tcp/client_remote_state.h"

namespace zorvik {

inline constexpr std::int32_t kNoWriter = -1;

class RemoteCallSession final : public ClientServiceObjects {
 public:
  RemoteCallSession(std::int32_t ownWriter, std::u16string peer, int maxObjects);
  ~RemoteCallSession() override;
  RemoteCallSession(const RemoteCallSession&) = delete;
  RemoteCallSession& operator=(const RemoteCallSession&) = delete;

  std::int32_t OwnWriter() const { return m_ownWriter; }
  // The writer a write of call `id` carries for the requested one (see the contract); a
  // replaced writer leaves a log line, except kNoWriter, which asks for the connection's own.
  std::int32_t WriterFor(std::int32_t requested, std::int64_t id);

  bool OwnsTask(std::int32_t taskId) const;
  // False (and the task ended) when the session holds its most already.
  bool AddTask(std::int32_t taskId);
  // Ends the task when the session holds it; false otherwise.
  bool EndTask(std::int32_t taskId);

  bool OwnsWatcher(std::int32_t handle) const;
  // False (and the watcher unregistered) when the session holds its most already.
  bool AddWatcher(std::int32_t handle);
  bool RemoveWatcher(std::int32_t handle);

 private:
  void NoteFull(std::u16string_view what);

  const std::int32_t m_ownWriter;
  const std::u16string m_peer;
  const std::size_t m_maxObjects;
  mutable std::mutex m_lock;
  std::set<std::int32_t> m_tasks;
  std::set<std::int32_t> m_watchers;
  bool m_fullBurst = false;
};

}  // namespace zorvik
