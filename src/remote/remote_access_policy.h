// Who may ask the remote services for what. Every remote command names the class of what it
// asks; the policy answers from the peer's real address (the platform address of its
// socket), never from labels a client sets (user name, station), which cannot widen it.
//
// Classes: Read; Write (tag writes, acknowledgements, events, expressions, edits); Control
// (settings writes, task and log control, posted messages, other tasks' queues, transforms,
// deletions); Sql (SQL text from clients). Peers: Local (an address of this machine),
// AllowListed (inside the enabled allow-list of the server) or Other.
// Settings of the project ([TCP]): RemoteWrite, RemoteControl, RemoteSql: 0 nobody, 1 local
// peers, 2 local and allow-listed peers, 3 every admitted peer (defaults 3, 2, 2);
// MaxClientObjects (default 256) bounds each kind of object one connection keeps. Read is open
// to every admitted peer.
//
// Contract:
// - ReadRemoteAccessSettings answers from the settings last read, thread-safe and without a
//   lock. They are read again from the project file on the first call after this process
//   wrote a settings file or opened or closed a project, and otherwise at most every
//   kRemoteAccessRecheck, which is how long an edit by another program may go unseen.
// - A policy is immutable once made: safe from any thread. The caller logs a refusal with
//   RefusalText (once per burst of refusals, so a client cannot flood the log).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace zorvik {

enum class RemoteAccess : std::uint8_t { Read, Write, Control, Sql };
enum class RemotePeer : std::uint8_t { Local, AllowListed, Other };

struct RemoteAccessSettings {
  int write = 3;
  int control = 2;
  int sql = 2;
  int maxClientObjects = 256;
};

inline constexpr std::chrono::milliseconds kRemoteAccessRecheck{500};

RemoteAccessSettings ReadRemoteAccessSettings();

class RemoteAccessPolicy {
 public:
  explicit RemoteAccessPolicy(RemoteAccessSettings settings = {}) : m_settings(settings) {}

  bool Allows(RemoteAccess access, RemotePeer peer) const;
  const RemoteAccessSettings& Settings() const { return m_settings; }

 private:
  RemoteAccessSettings m_settings;
};

std::u16string_view RemoteAccessName(RemoteAccess access);
// "Remote <class> request refused: peer <address>, command '<command>', id <id>".
std::u16string RefusalText(RemoteAccess access, std::u16string_view peerAddress, char16_t command, std::int64_t id);

}  // namespace zorvik
