// What the grid and trend services need of the connection they answer: its text mode, its
// client version, its closing flag and buffer size, its peer, its sends and its kept objects. The server's
// connections serve through ClientSocketDataConnection; the fuzz target through its own.
//
// Contract:
// - A send that fails runs the connection's close notification; the caller goes on.
// - Objects() is changed only under SecondLock(), which the connection's destructor honours.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <string>

#include "remote/remote_access_policy.h"

namespace zorvik {

class CClientSocket;
class ClientDataObjects;

class RemoteDataConnection {
 public:
  virtual ~RemoteDataConnection() = default;
  virtual bool IsWide() const = 0;
  // 0 until the client sent its version.
  virtual int ClientVersion() const = 0;
  virtual bool IsClosing() const = 0;
  // [TCP] BufferSize of the server.
  virtual std::uint32_t BufferSize() const = 0;
  virtual RemotePeer Peer() const = 0;
  // The socket's own address, which labels a client sends never change.
  virtual const std::u16string& PeerAddress() const = 0;
  virtual void SendText(std::uint8_t command, const std::u16string& text) = 0;
  virtual void SendData(std::uint8_t command, std::span<const std::uint8_t> payload) = 0;
  // The connection's waiting tag values go out now (rate-gated by the server).
  virtual void ServeTagUpdates() = 0;
  virtual std::recursive_mutex& SecondLock() = 0;
  // Created on first use.
  virtual ClientDataObjects& Objects() = 0;
};

class ClientSocketDataConnection final : public RemoteDataConnection {
 public:
  explicit ClientSocketDataConnection(CClientSocket& client) : m_client(client) {}
  bool IsWide() const override;
  int ClientVersion() const override;
  bool IsClosing() const override;
  std::uint32_t BufferSize() const override;
  RemotePeer Peer() const override;
  const std::u16string& PeerAddress() const override;
  void SendText(std::uint8_t command, const std::u16string& text) override;
  void SendData(std::uint8_t command, std::span<const std::uint8_t> payload) override;
  void ServeTagUpdates() override;
  std::recursive_mutex& SecondLock() override;
  ClientDataObjects& Objects() override;

 private:
  CClientSocket& m_client;
};

}  // namespace zorvik
