// The TCP server's listening socket: it accepts connections into clients, keeps the client
// list, retires closed clients through the dead-socket list until no job uses them, and holds
// the allow-list (allowed_address_list.h).
//
// Contract:
// - Everything here runs on the server task's thread.
// - An accept notification takes every connection that waits (at most kAcceptsPerCall), so
//   a burst of clients is admitted at once, and reads each new client at once: a greeting
//   that came with the connection is answered in the same pass.
// - While 32 or more dead sockets wait, no connection is accepted (traced); it waits in the
//   backlog until a purge makes room (the purge then accepts at once) or the once-a-second
//   accept call.
// - A retired client is shut down, torn down without waiting and deleted once no job runs for
//   it and its subscriptions were given back; its waiting jobs are released unrun then. Each
//   purge gives back subscriptions for at most kPurgeReleaseSliceMs, so that a client that
//   closes with a hundred thousand of them does not keep the server from the others. A socket is retired once: retiring one that
//   is not listed does nothing.
// - The destructor closes every client; it waits for running jobs, tracing every 60000 ms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/net/async_socket.h"
#include "tcp/allowed_address_list.h"

namespace zorvik {

class CClientSocket;
class CTCPServerTask;

inline constexpr std::uint32_t kCloseAllClientsMs = 60000;
inline constexpr std::uint32_t kDeadSocketWaitTraceMs = 60000;
inline constexpr std::uint32_t kDeadSocketPollMs = 100;
inline constexpr std::uint32_t kPurgeReleaseSliceMs = 2;
inline constexpr int kAcceptsPerCall = 1024;
// Connections the system keeps waiting for an accept: a plant's clients reconnect together.
inline constexpr int kListenBacklog = 4096;

class CListenSocket : public CAsyncSocket {
 public:
  // Loads the allow-list from the security folder.
  explicit CListenSocket(CTCPServerTask& server);
  ~CListenSocket() override;

  void OnAccept(int errorCode) override;
  // Accepts what waits unless the dead sockets are too many (then nothing, untraced); the
  // server's wait phase calls it when the listening socket turns readable.
  void AcceptWaiting();
  // The dead sockets leave room for another connection.
  bool MayAccept() const;
  void CloseClient(CClientSocket* socket, bool remove);
  // A dead socket's subscriptions are given back within a time slice per purge
  // (kPurgeReleaseSliceMs), all of them when `unbounded`.
  void PurgeDeadSockets(bool unbounded = false);
  bool IsAddressAllowed(std::u16string_view address) const { return m_allowList.IsAddressAllowed(address); }

  const std::vector<CClientSocket*>& Clients() const { return m_clients; }
  // Changes whenever the list does, and differs between listen sockets: a copy of the list
  // taken at one version is the list as long as the version stays.
  std::uint64_t ClientsVersion() const { return m_clientsVersion; }
  bool HasClient(const void* socket) const;
  std::size_t DeadSocketCount() const { return m_dead.size(); }
  const AllowedAddressList& AllowList() const { return m_allowList; }

 private:
  void Retire(CClientSocket* socket);
  void NoteClientsChanged();

  CTCPServerTask& m_server;
  AllowedAddressList m_allowList;
  std::vector<CClientSocket*> m_clients;
  std::uint64_t m_clientsVersion = 0;
  CAsyncSocket m_acceptSocket;
  std::vector<CClientSocket*> m_dead;
  bool m_acceptDeferred = false;
};

}  // namespace zorvik
