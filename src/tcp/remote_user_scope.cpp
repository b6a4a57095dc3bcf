/*
 * Replaces the calling thread's remote user and station with a client's, and clears both on
 * destruction if either was replaced.
 */
#include "tcp/remote_user_scope.h"

#include <string>

#include "platform/security/remote_calls.h"
#include "platform/security/security.h"

namespace zorvik {

RemoteUserScope::RemoteUserScope(std::u16string_view userName, std::u16string_view peerAddress) {
  // Compares the name as received, before decoding, so a name that is altered on its way in
  // differs even from its own stored form.
  if (!userName.empty() && GetRemoteUserSetting(RemoteUserSetting::User) != userName) {
    std::u16string label(userName);
    VcoreDecodeSetting(RemoteUserKey().c_str(), label);
    SetRemoteUserSetting(RemoteUserSetting::User, label.c_str());
    m_changed = true;
  }
  if (!peerAddress.empty() && GetRemoteUserSetting(RemoteUserSetting::Station) != peerAddress) {
    const std::u16string station(peerAddress);
    SetRemoteUserSetting(RemoteUserSetting::Station, station.c_str());
    m_changed = true;
  }
}

RemoteUserScope::~RemoteUserScope() {
  if (!m_changed) return;
  SetRemoteUserSetting(RemoteUserSetting::User, nullptr);
  SetRemoteUserSetting(RemoteUserSetting::Station, nullptr);
}

}  // namespace zorvik
