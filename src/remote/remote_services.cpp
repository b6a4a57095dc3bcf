/*
 * Connects the remote features to the TCP server's service table and decides who may write.
 * InstallRemoteServices sets the handler for remote calls, lets the other installers add theirs,
 * and finally wraps two existing handlers in a write check. A remote call passes from the socket's
 * frame to a shared executor, together with the caller's peer class and its per-client session,
 * and the reply goes back under the request's counter. Peer class and access settings are looked
 * up per request, not captured at installation.
 */
#include "remote/remote_services.h"

#include <memory>

#include "remote/alarm_list_requests.h"
#include "remote/client_data_objects.h"
#include "remote/client_trend_data_source.h"
#include "remote/remote_call.h"
#include "remote/remote_call_session.h"
#include "remote/remote_db_service.h"
#include "remote/remote_functions.h"
#include "remote/remote_data_services.h"
#include "platform/net/socket_errors.h"
#include "tcp/client_socket.h"
#include "tcp/expression_commands.h"
#include "tcp/local_address.h"
#include "tcp/tag_subscriptions.h"
#include "util/byte_buffer.h"

namespace zorvik {
namespace {

// Recipe commands and kept expressions act on the plant: they are writes. A refused '3' still
// gets its reply, every line as one that did not compile; a refused 'R' gets none, as ever.
void RequireWriteAccess(TcpServiceTable& table, TcpService service, char16_t command) {
  // Takes the handler that is in the table now and puts a guarded one in its place, so it has to
  // run after the service was installed. Without a handler there is nothing to guard, and the
  // table stays as it is.
  ServiceHandler served = table.Handler(service);
  if (!served) return;
  table.Set(service, [served, service, command](const ServiceCall& call) {
    CClientSocket& client = call.client;
    if (RemoteAccessPolicy(ReadRemoteAccessSettings()).Allows(RemoteAccess::Write, ClassifyPeer(client))) {
      served(call);
      return;
    }
    client.TraceClientText(RefusalText(RemoteAccess::Write, client.PlatformAddress(), command, 0));
    if (service == TcpService::Expression)
      AnswerExpressionLines(client, call.text, [](std::u16string_view, std::u16string&) { return false; });
  });
}

}  // namespace

RemotePeer ClassifyPeer(const CClientSocket& client) {
  // The local test comes first, so a local address that is also allow-listed counts as Local.
  if (IsLocalAddress(client.PlatformAddress())) return RemotePeer::Local;
  if (client.PlatformAddressAllowListed()) return RemotePeer::AllowListed;
  return RemotePeer::Other;
}

namespace {

// The client's jobs run one at a time, so the session made here is the only one.
RemoteCallSession& CallSession(CClientSocket& client) {
  // The session is created on the client's first remote call, and its object limit is the setting
  // read at that moment; a later change does not reach an existing session. The cast below relies
  // on CallObjects holding nothing but a RemoteCallSession.
  std::lock_guard guard(client.SecondLock());
  if (client.CallObjects() == nullptr)
    client.SetCallObjects(std::make_unique<RemoteCallSession>(WriterIdentity(client), client.PlatformAddress(),
                                                              ReadRemoteAccessSettings().maxClientObjects));
  return static_cast<RemoteCallSession&>(*client.CallObjects());
}

}  // namespace

void InstallRemoteServices(TcpServiceTable& table, RemoteCallRowLookup lookup) {
  auto executor = std::make_shared<RemoteCallExecutor>(lookup);
  table.Set(TcpService::RemoteCall, [executor](const ServiceCall& call) {
    CByteBuffer& frame = *call.frame;
    const std::uint32_t at = frame.GetPosition();
    // A view into the frame, not a copy, from the read position to the end of the written bytes.
    const std::span<const std::uint8_t> request{frame.GetData() + at, frame.GetWrittenLength() - at};
    CClientSocket& client = call.client;
    const RemoteCaller caller{ClassifyPeer(client), client.PlatformAddress(), &CallSession(client), &client.TextTrace()};
    executor->Execute(request, caller, [&](std::span<const std::uint8_t> reply) {
      if (client.Wire().SendReply('D', reply, call.counter) < 0) client.OnClose(WSAGetLastError());
    });
  });
  InstallRemoteDbCalls(table);
  InstallRemoteDataServices(table);
  InstallAlarmListServices(table);
  // Functions 8 and 9 read the end values of the client's own trend sources ('5').
  InstallRemoteFunctions(table, [](CClientSocket& client, std::uint64_t key) -> CTrendDataSourceBase* {
    auto* objects = static_cast<ClientDataObjects*>(client.DataObjects());
    return objects != nullptr ? objects->FindTrendSource(key).get() : nullptr;
  });
  // The first function judges a connected client and traces a refusal. The second has no client to
  // classify, so it asks on behalf of RemotePeer::Other.
  table.SetWriteCheck(
      [](CClientSocket& client, char16_t command) {
        if (RemoteAccessPolicy(ReadRemoteAccessSettings()).Allows(RemoteAccess::Write, ClassifyPeer(client)))
          return true;
        client.TraceClientText(RefusalText(RemoteAccess::Write, client.PlatformAddress(), command, 0));
        return false;
      },
      [] { return RemoteAccessPolicy(ReadRemoteAccessSettings()).Allows(RemoteAccess::Write, RemotePeer::Other); });
  // Stays behind the installers above, since it wraps the handlers found in the table.
  RequireWriteAccess(table, TcpService::Recipe, u'R');
  RequireWriteAccess(table, TcpService::Expression, u'3');
}

}  // namespace zorvik
