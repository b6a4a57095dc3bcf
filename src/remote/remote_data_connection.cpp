/*
 * Serves the grid and trend services from one client socket and its server. Nothing is cached, so
 * a changed text mode or closing flag shows at the next call. Only a reference to the client is
 * held, so the client must outlive this object.
 */
#include "remote/remote_data_connection.h"

#include "platform/net/socket_errors.h"
#include "remote/client_data_objects.h"
#include "remote/remote_services.h"
#include "tcp/client_socket.h"
#include "tcp/tcp_server_task.h"

namespace zorvik {

bool ClientSocketDataConnection::IsWide() const { return m_client.Wire().Modes().wide; }
int ClientSocketDataConnection::ClientVersion() const { return m_client.ClientVersion(); }
bool ClientSocketDataConnection::IsClosing() const { return m_client.ReadLockedFlag(ClientFlag::Closing); }
std::uint32_t ClientSocketDataConnection::BufferSize() const { return m_client.Server().Settings().wire.bufferSize; }
RemotePeer ClientSocketDataConnection::Peer() const { return ClassifyPeer(m_client); }
const std::u16string& ClientSocketDataConnection::PeerAddress() const { return m_client.PlatformAddress(); }

void ClientSocketDataConnection::SendText(std::uint8_t command, const std::u16string& text) {
  // The error code is read right after the failed send, before another socket call can replace it.
  if (m_client.Wire().SendText(command, text.c_str()) < 0) m_client.OnClose(WSAGetLastError());
}

void ClientSocketDataConnection::SendData(std::uint8_t command, std::span<const std::uint8_t> payload) {
  if (m_client.Wire().SendData(command, payload) < 0) m_client.OnClose(WSAGetLastError());
}

void ClientSocketDataConnection::ServeTagUpdates() { m_client.Server().RunTagUpdateJobNow(m_client); }
std::recursive_mutex& ClientSocketDataConnection::SecondLock() { return m_client.SecondLock(); }

ClientDataObjects& ClientSocketDataConnection::Objects() {
  // Keeps two threads from both creating the objects. The lock ends with this call, so a caller
  // that changes them must hold SecondLock() itself; being recursive, it may be held already.
  std::lock_guard guard(m_client.SecondLock());
  if (m_client.DataObjects() == nullptr) m_client.SetDataObjects(std::make_unique<ClientDataObjects>());
  return static_cast<ClientDataObjects&>(*m_client.DataObjects());
}

}  // namespace zorvik
