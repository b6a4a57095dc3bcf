/*
 * Keeps a client's open cursors in a map keyed by both handles, with one mutex around each access.
 * Find lends a pointer the map still owns.
 */
#include "remote/remote_db_cursors.h"

namespace zorvik {

std::size_t RemoteDbCursors::Count() const {
  std::lock_guard guard(m_lock);
  return m_open.size();
}

void RemoteDbCursors::Keep(std::unique_ptr<OpenCursor> open) {
  const std::uint64_t key = Key(open->cursor.GetConnectionHandle(), open->cursor.GetCursorHandle());
  std::lock_guard guard(m_lock);
  m_open[key] = std::move(open);
}

RemoteDbCursors::OpenCursor* RemoteDbCursors::Find(DbHandle connection, DbHandle cursor) const {
  std::lock_guard guard(m_lock);
  const auto found = m_open.find(Key(connection, cursor));
  return found == m_open.end() ? nullptr : found->second.get();
}

std::unique_ptr<RemoteDbCursors::OpenCursor> RemoteDbCursors::Take(DbHandle connection, DbHandle cursor) {
  std::lock_guard guard(m_lock);
  const auto found = m_open.find(Key(connection, cursor));
  if (found == m_open.end()) return nullptr;
  // Ownership leaves the map under the lock, so the cursor and its connection close later, in the
  // caller, without holding up other users.
  std::unique_ptr<OpenCursor> open = std::move(found->second);
  m_open.erase(found);
  return open;
}

}  // namespace zorvik
