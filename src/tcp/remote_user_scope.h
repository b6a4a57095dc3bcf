// The remote client's user and station, put in force on the calling thread for the length of
// a command that may write tags, so that the writes are checked and recorded as the client's
// and not as whoever is logged on here.
//
// Contract:
// - Each setting is put in force only when the client's text is not empty and differs from
//   the thread's current one; then both settings are none again at the end of the scope
//   (the values found at the start are not put back).
// - The user name is handed to the security library with the project's remote-user key.
// - Lives on one thread: the settings are the calling thread's.
#pragma once

#include <string_view>

namespace zorvik {

class RemoteUserScope {
 public:
  RemoteUserScope(std::u16string_view userName, std::u16string_view peerAddress);
  ~RemoteUserScope();
  RemoteUserScope(const RemoteUserScope&) = delete;
  RemoteUserScope& operator=(const RemoteUserScope&) = delete;

  bool Changed() const { return m_changed; }

 private:
  bool m_changed = false;
};

}  // namespace zorvik
