#include "remote/remote_access_policy.h"

#include <algorithm>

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

}  // namespace

RemoteAccessSettings ReadRemoteAccessSettings() {
  // Read on every request, so a change of the project file applies to the next one.
  const ProjectSettingsSnapshot project;
  RemoteAccessSettings settings;
  settings.write = ReadLevel(project, u"RemoteWrite", settings.write);
  settings.control = ReadLevel(project, u"RemoteControl", settings.control);
  settings.sql = ReadLevel(project, u"RemoteSql", settings.sql);
  settings.maxClientObjects = std::max(0, project.GetInt(u"TCP", u"MaxClientObjects", settings.maxClientObjects));
  return settings;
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
