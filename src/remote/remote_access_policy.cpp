#include "remote/remote_access_policy.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>

#include "platform/corelib/corelib_settings.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

constexpr int kNobody = 0;
constexpr int kLocalPeers = 1;
constexpr int kAllowListedPeers = 2;
constexpr int kEveryPeer = 3;

int ReadLevel(const ProjectSettingsSnapshot& project, const char16_t* key, int defaultLevel) {
  return std::clamp(project.GetInt(u"TCP", key, defaultLevel), kNobody, kEveryPeer);
}

RemoteAccessSettings ReadFromProject() {
  const ProjectSettingsSnapshot project;
  RemoteAccessSettings settings;
  settings.write = ReadLevel(project, u"RemoteWrite", settings.write);
  settings.control = ReadLevel(project, u"RemoteControl", settings.control);
  settings.sql = ReadLevel(project, u"RemoteSql", settings.sql);
  settings.maxClientObjects = std::max(0, project.GetInt(u"TCP", u"MaxClientObjects", settings.maxClientObjects));
  return settings;
}

// One word, so that every worker reads the settings without a lock: the three levels in two
// bits each, the object bound (never negative) in the upper half.
std::uint64_t Pack(const RemoteAccessSettings& settings) {
  return static_cast<std::uint64_t>(settings.write) | static_cast<std::uint64_t>(settings.control) << 2 |
         static_cast<std::uint64_t>(settings.sql) << 4 | static_cast<std::uint64_t>(settings.maxClientObjects) << 32;
}

RemoteAccessSettings Unpack(std::uint64_t word) {
  return {static_cast<int>(word & 3), static_cast<int>(word >> 2 & 3), static_cast<int>(word >> 4 & 3),
          static_cast<int>(word >> 32)};
}

// A stat and parse of the project file on every request cost more than many calls themselves.
class CachedRemoteAccessSettings {
 public:
  RemoteAccessSettings Get() {
    const std::int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
    if (!Fresh(now)) Refresh(now);
    return Unpack(m_packed.load(std::memory_order_relaxed));
  }

 private:
  using Ticks = std::chrono::steady_clock::duration;
  static constexpr std::int64_t kRecheckTicks = std::chrono::duration_cast<Ticks>(kRemoteAccessRecheck).count();

  // Acquire: settings packed before the change count they were read against was published.
  bool Fresh(std::int64_t now) const {
    return m_changes.load(std::memory_order_acquire) == SettingsChangeCount() &&
           now - m_checked.load(std::memory_order_relaxed) < kRecheckTicks;
  }

  void Refresh(std::int64_t now) {
    std::lock_guard guard(m_refreshing);
    if (Fresh(now)) return;
    // Counted before the file is read: a write in between leaves the count behind, so the
    // next call reads again.
    const std::uint64_t changes = SettingsChangeCount();
    m_packed.store(Pack(ReadFromProject()), std::memory_order_relaxed);
    m_checked.store(now, std::memory_order_relaxed);
    m_changes.store(changes, std::memory_order_release);
  }

  std::mutex m_refreshing;
  std::atomic<std::uint64_t> m_packed{Pack({})};
  std::atomic<std::int64_t> m_checked{0};
  std::atomic<std::uint64_t> m_changes{~std::uint64_t{0}};  // no count: read at the first call
};

}  // namespace

RemoteAccessSettings ReadRemoteAccessSettings() {
  static CachedRemoteAccessSettings cache;
  return cache.Get();
}

bool RemoteAccessPolicy::Allows(RemoteAccess access, RemotePeer peer) const {
  int level = kEveryPeer;
  switch (access) {
    case RemoteAccess::Read:
      return true;
    case RemoteAccess::Write:
      level = m_settings.write;
      break;
    case RemoteAccess::Control:
      level = m_settings.control;
      break;
    case RemoteAccess::Sql:
      level = m_settings.sql;
      break;
  }
  switch (peer) {
    case RemotePeer::Local:
      return level >= kLocalPeers;
    case RemotePeer::AllowListed:
      return level >= kAllowListedPeers;
    case RemotePeer::Other:
      return level >= kEveryPeer;
  }
  return false;
}

std::u16string RefusalText(RemoteAccess access, std::u16string_view peerAddress, char16_t command, std::int64_t id) {
  return FormatWide(u"Remote %s request refused: peer %s, command '%c', id %d", RemoteAccessName(access), peerAddress,
                    command, id);
}

std::u16string_view RemoteAccessName(RemoteAccess access) {
  switch (access) {
    case RemoteAccess::Read:
      return u"read";
    case RemoteAccess::Write:
      return u"write";
    case RemoteAccess::Control:
      return u"control";
    case RemoteAccess::Sql:
      return u"SQL";
  }
  return u"?";
}

}  // namespace zorvik
