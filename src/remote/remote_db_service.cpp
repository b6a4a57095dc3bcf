/*
 * Answers database requests from a client: it takes a pooled reply buffer, lets
 * RemoteDbRequest::Execute fill it, and sends the result back. Cursors stay with the client
 * between requests, while the buffers are shared by the calls of one installed handler.
 */
#include "remote/remote_db_service.h"

#include <memory>

#include "platform/net/socket_errors.h"
#include "remote/remote_db_request.h"
#include "remote/remote_services.h"
#include "tcp/client_socket.h"
#include "tcp/tcp_server_task.h"
#include "util/object_pool.h"

namespace zorvik {
namespace {

// The client's cursors, made on its first request.
RemoteDbCursors& CursorsOf(CClientSocket& client) {
  // The lock covers both the test and the creation, so two calls for one client cannot each make a
  // set.
  std::lock_guard guard(client.SecondLock());
  if (!client.DatabaseObjects()) client.SetDatabaseObjects(std::make_unique<RemoteDbCursors>());
  // The cast relies on nothing but RemoteDbCursors being stored in this slot.
  return static_cast<RemoteDbCursors&>(*client.DatabaseObjects());
}

void ProcessDBCall(CClientSocket& client, CByteBuffer& frame, CObjectPool<CByteBuffer>& buffers) {
  std::uint8_t command = 0;
  // Execute expects the frame to stand at the request code, so the command byte is taken off
  // first.
  frame.ReadInt8(command);  // 'B'
  // Also when the request throws, the buffer goes back.
  struct PooledReply {
    CObjectPool<CByteBuffer>& pool;
    CByteBuffer* buffer;
    ~PooledReply() { pool.Release(buffer); }
  } reply{buffers, buffers.Get()};
  const RemoteDbCaller caller{ClassifyPeer(client), client.PlatformAddress(), &CursorsOf(client),
                              client.Server().Settings().wire.bufferSize / 2};
  RemoteDbRequest::Execute(frame, *reply.buffer, caller);
  // A negative result means the send failed, and the client is closed with the socket's error.
  if (client.Wire().SendData('B', {reply.buffer->GetData(), reply.buffer->GetLength()}) < 0)
    client.OnClose(WSAGetLastError());
}

}  // namespace

void InstallRemoteDbCalls(TcpServiceTable& table) {
  // The handler holds its own shared_ptr, which keeps the pool alive after this function returns.
  auto buffers = std::make_shared<CObjectPool<CByteBuffer>>();
  table.Set(TcpService::DatabaseCall,
            [buffers](const ServiceCall& call) { ProcessDBCall(call.client, *call.frame, *buffers); });
}

}  // namespace zorvik
