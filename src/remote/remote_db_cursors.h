// The database cursors that one client keeps open between its requests, each with the
// connection it was opened on, found by the handle pair the client was given.
//
// Contract:
// - A pair belongs to the client that opened it: another client's set does not know it.
// - Deleting the set closes every cursor, then its connection.
// - Locked: the client's job uses the set while the client's deletion may come from another
//   thread. An entry found stays valid until the same client takes it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "datasources/db_library.h"
#include "tcp/client_remote_state.h"

namespace zorvik {

class RemoteDbCursors : public ClientServiceObjects {
 public:
  // The cursor is declared last so that it closes before its connection.
  struct OpenCursor {
    CDbConnection connection;
    CDbCursor cursor;
  };

  std::size_t Count() const;
  void Keep(std::unique_ptr<OpenCursor> open);
  // Null for a pair this set does not hold.
  OpenCursor* Find(DbHandle connection, DbHandle cursor) const;
  // The entry, no longer held.
  std::unique_ptr<OpenCursor> Take(DbHandle connection, DbHandle cursor);

 private:
  static std::uint64_t Key(DbHandle connection, DbHandle cursor) {
    return (std::uint64_t{connection} << 32) | cursor;
  }

  mutable std::mutex m_lock;
  std::unordered_map<std::uint64_t, std::unique_ptr<OpenCursor>> m_open;
};

}  // namespace zorvik
