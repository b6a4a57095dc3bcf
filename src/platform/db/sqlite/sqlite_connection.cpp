#include "platform/db/sqlite/sqlite_connection.h"

#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "util/diagnostic_log.h"
#include "util/repeated_failure_log.h"
#include "util/wide_text.h"

namespace zorvik {

struct SqliteConnection::Shared {
  std::filesystem::path path;
  std::mutex lock;
  std::vector<State*> connections;  // guarded by lock
  // Writes that failed for want of room; guarded by lock.
  RepeatedFailureLog full{u"writes that found no room"};
};

struct SqliteConnection::State {
  std::filesystem::path path;
  Hooks hooks;
  std::shared_ptr<Shared> shared;
  // Guarded by shared->lock: another connection's check may close the handle.
  sqlite3* db = nullptr;
  dev_t device = 0;
  ino_t inode = 0;
  bool lostTransaction = false;
};

namespace {

struct Registry {
  std::mutex lock;
  std::map<std::string, std::weak_ptr<SqliteConnection::Shared>> paths;
};

Registry& Paths() {
  static Registry registry;
  return registry;
}

std::string KeyOf(const std::filesystem::path& file) {
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(file, error);
  return (error ? file : absolute).lexically_normal().string();
}

std::u16string EngineText(sqlite3* db, int code) {
  return Utf8ToUtf16(db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code));
}

// Why a failed write found no room (a full disk, the file-size limit, the quota); empty when
// it failed for another reason.
std::string NoRoomReason(sqlite3* db, const std::filesystem::path& path) {
  const int code = sqlite3_extended_errcode(db);
  if ((code & 0xFF) == SQLITE_FULL) return std::generic_category().message(ENOSPC);
  if (code != SQLITE_IOERR_WRITE) return {};
  const int error = sqlite3_system_errno(db);
  if (error == ENOSPC || error == EFBIG || error == EDQUOT) return std::generic_category().message(error);
  // SQLite does not always keep the write's own error number: the limit and the disk tell.
  constexpr off_t kLargestWrite = 65536 + 24;  // a page of the largest size with its frame header
  rlimit limit{};
  if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
    for (const char* suffix : {"", "-wal"}) {
      struct stat file {};
      if (::stat((path.string() + suffix).c_str(), &file) == 0 &&
          static_cast<rlim_t>(file.st_size + kLargestWrite) >= limit.rlim_cur)
        return std::generic_category().message(EFBIG);
    }
  struct statvfs disk {};
  if (::statvfs(path.parent_path().c_str(), &disk) == 0 && disk.f_bavail == 0)
    return std::generic_category().message(ENOSPC);
  return {};
}

}  // namespace

SqliteConnection::SqliteConnection() = default;

SqliteConnection::~SqliteConnection() { Close(); }

// Closes the handle under the path's lock; what its log holds goes into the file it has open.
static void ReleaseHandle(SqliteConnection::Hooks& hooks, sqlite3*& db, bool& lostTransaction) {
  if (db == nullptr) return;
  if (sqlite3_get_autocommit(db) == 0) lostTransaction = true;
  if (hooks.release) hooks.release();
  (void)sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  sqlite3_close_v2(db);
  db = nullptr;
}

bool SqliteConnection::Open(const std::filesystem::path& file, Hooks hooks) {
  Close();
  auto state = std::make_shared<State>();
  state->path = file;
  state->hooks = std::move(hooks);
  {
    Registry& registry = Paths();
    std::lock_guard guard(registry.lock);
    const std::string key = KeyOf(file);
    std::shared_ptr<Shared> shared = registry.paths[key].lock();
    if (!shared) {
      // Paths nobody holds any more are forgotten as others come.
      std::erase_if(registry.paths, [](const auto& entry) { return entry.second.expired(); });
      shared = std::make_shared<Shared>();
      shared->path = file;
      registry.paths[key] = shared;
    }
    state->shared = std::move(shared);
  }
  {
    std::lock_guard guard(state->shared->lock);
    state->shared->connections.push_back(state.get());
  }
  m_state = std::move(state);
  // The first opening at once, so that a file that cannot be had fails the open.
  return Use([](sqlite3*) { return true; });
}

void SqliteConnection::Close() {
  if (!m_state) return;
  {
    std::lock_guard guard(m_state->shared->lock);
    ReleaseHandle(m_state->hooks, m_state->db, m_state->lostTransaction);
    std::erase(m_state->shared->connections, m_state.get());
  }
  m_state.reset();
}

bool SqliteConnection::IsOpen() const { return m_state != nullptr; }

const std::filesystem::path& SqliteConnection::Path() const {
  static const std::filesystem::path none;
  return m_state ? m_state->path : none;
}

bool SqliteConnection::Use(const std::function<bool(sqlite3* db)>& work) {
  m_error.clear();
  if (!m_state) {
    m_error = u"the database file is not open";
    return false;
  }
  State& self = *m_state;
  Shared& shared = *self.shared;
  std::lock_guard guard(shared.lock);
  const auto releaseWhere = [&shared](const auto& wanted) {
    for (State* other : shared.connections)
      if (other->db != nullptr && wanted(*other)) ReleaseHandle(other->hooks, other->db, other->lostTransaction);
  };
  struct stat now {};
  const bool exists = ::stat(self.path.c_str(), &now) == 0;
  const auto isAtPath = [&](const State& state) {
    return exists && state.device == now.st_dev && state.inode == now.st_ino;
  };
  // Only between transactions: a transaction's statements stay on the file it began on.
  if (self.db != nullptr && sqlite3_get_autocommit(self.db) != 0 && !isAtPath(self)) {
    const dev_t device = self.device;
    const ino_t inode = self.inode;
    releaseWhere([&](const State& state) { return state.device == device && state.inode == inode; });
    LogLine(LogLevel::Warning,
            FormatWide(u"SQLite file '%hs' %hs while it was open: its connections were closed and the path is opened "
                       u"anew",
                       self.path.string(),
                       std::string_view(!exists                  ? "was removed or renamed"
                                        : S_ISDIR(now.st_mode) ? "was replaced by a folder"
                                                               : "was replaced by another file")));
  }
  if (self.lostTransaction) {
    self.lostTransaction = false;
    m_error = FormatWide(u"the database file \"%hs\" changed in the middle of a transaction: the transaction is lost",
                         self.path.string());
    return false;
  }
  if (self.db == nullptr) {
    // Connections still on another file than the one at the path would share its log's name.
    releaseWhere([&](const State& state) { return !isAtPath(state); });
    if (!exists) {
      // A log without its file belongs to no file: laid over a new one it would corrupt it.
      std::error_code ignored;
      for (const char* suffix : {"-wal", "-shm"}) std::filesystem::remove(self.path.string() + suffix, ignored);
      if (self.hooks.makeFolder) std::filesystem::create_directories(self.path.parent_path(), ignored);
    }
    // Only a file is ever taken for new: a failed set-up removes what it made.
    const bool created = !exists || (S_ISREG(now.st_mode) && now.st_size == 0);
    int opened = sqlite3_open_v2(self.path.c_str(), &self.db,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    std::u16string failure;
    if (opened != SQLITE_OK) {
      failure = FormatWide(u"cannot open the database file \"%hs\": %s", self.path.string(), EngineText(self.db, opened));
    } else {
      sqlite3_busy_timeout(self.db, self.hooks.busyMilliseconds);
      // A new file's switch to WAL answers "busy" at once while another connection makes the
      // same switch: it is tried again for as long as a busy file is waited for.
      const auto giveUp =
          std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(self.hooks.busyMilliseconds, 0));
      while ((opened = sqlite3_exec(self.db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr)) == SQLITE_BUSY &&
             std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      struct stat made {};
      if (opened != SQLITE_OK)
        failure = u"cannot switch to WAL mode: " + EngineText(self.db, opened);
      else if (self.hooks.setUp && !self.hooks.setUp(self.db, created, failure))
        ;  // the owner's reason
      else if (::stat(self.path.c_str(), &made) != 0)
        failure = FormatWide(u"the database file \"%hs\" is gone right after it was opened", self.path.string());
      else {
        self.device = made.st_dev;
        self.inode = made.st_ino;
      }
    }
    if (!failure.empty()) {
      if (self.db != nullptr) sqlite3_close_v2(self.db);
      self.db = nullptr;
      // A file whose set-up failed is not left to pass as set up at the next opening.
      if (created) {
        std::error_code ignored;
        for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(self.path.string() + suffix, ignored);
      }
      m_error = failure;
      return false;
    }
  }
  const bool done = work(self.db);
  if (!done)
    if (const std::string reason = NoRoomReason(self.db, self.path); !reason.empty()) {
      const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now().time_since_epoch());
      shared.full.Note(static_cast<std::uint32_t>(now.count()), LogLevel::Error,
                       FormatWide(u"SQLite file '%hs': no room to write (%hs): what was not written is reported as "
                                  u"failed to its writer",
                                  self.path.string(), reason));
    }
  return done;
}

}  // namespace zorvik
