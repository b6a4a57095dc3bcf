// The one opener of every SQLite file the run-time keeps (the alarm, event and trend history
// databases, the XDB and database-gateway files): each connection stays on the file at its
// path, whatever is done to that file while the run-time runs.
//
// Contract:
// - Open names the file; the handle is opened at once and again whenever it is needed after a
//   close. Every opening switches the file to WAL and runs the owner's set-up (its tables, when
//   the file is new or has lost them), so that a file made anew is a working one.
// - Use MUST be the only way to the handle. Before a statement that starts outside a
//   transaction it checks that the file at the path is still the one opened (device and
//   inode). When the file was removed, renamed or replaced, every connection of the process to
//   the old file is closed first (each writes what its log holds into the old file, the last
//   one removes that log and its index from the path), a write-ahead log left at the path
//   without its file is taken away, and only then is the path opened anew: two connections to
//   one file never write into each other's old file, and a new file never meets an old log.
//   The change is logged once. A file that cannot be opened again fails the call with the
//   reason (LastError); the next call tries again.
// - A connection closed by such a change in the middle of its transaction fails its next
//   statement (the transaction is gone); the ones after it start afresh.
// - A write that fails for want of room (a full disk, the file-size limit: ENOSPC, EFBIG,
//   EDQUOT) fails its call as any failure does and is logged: the first at once, later ones of
//   the path with their count at most once a minute.
// - All use of one path in the process is serialized (SQLite writes one at a time anyway);
//   connections of other paths never wait for each other. Thread-safe across connections; one
//   connection belongs to one thread at a time.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

struct sqlite3;

namespace zorvik {

class SqliteConnection {
 public:
  struct Hooks {
    int busyMilliseconds = 5000;
    // A missing folder of the file is made when the file is made.
    bool makeFolder = false;
    // After each opening, in WAL mode: the owner's handlers and tables. `created` when the file
    // did not exist or was empty. False fails the opening with `error`.
    std::function<bool(sqlite3* db, bool created, std::u16string& error)> setUp;
    // Before the handle closes, also when another connection's check closes it: what the owner
    // keeps of the handle (prepared statements). Runs under the path's lock.
    std::function<void()> release;
  };

  SqliteConnection();
  ~SqliteConnection();
  SqliteConnection(const SqliteConnection&) = delete;
  SqliteConnection& operator=(const SqliteConnection&) = delete;

  bool Open(const std::filesystem::path& file, Hooks hooks);
  void Close();
  // Open was called and Close not since (the handle itself may be closed for a moment).
  bool IsOpen() const;
  // Runs `work` with the open handle (see above); false when the handle cannot be had (with
  // LastError) or when `work` returns false.
  bool Use(const std::function<bool(sqlite3* db)>& work);
  const std::u16string& LastError() const { return m_error; }
  const std::filesystem::path& Path() const;

  struct Shared;  // the process's record of one path

 private:
  struct State;
  std::shared_ptr<State> m_state;
  std::u16string m_error;
};

}  // namespace zorvik
