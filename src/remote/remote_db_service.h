// The TCP server's handler of command 'B' (remote_db_request.h): a reply for every request,
// sent as frame 'B' on the connection's own counter, with the client's cursors kept on the
// client and closed when it goes.
//
// Contract:
// - The reply's rows take at most half of [TCP] BufferSize.
// - The peer is the socket's platform address (ClassifyPeer).
// - An exception in the handler leaves the service guard's dump, trace and event; no reply
//   goes, and the reply buffer goes back to the pool.
#pragma once

#include "tcp/tcp_services.h"

namespace zorvik {

void InstallRemoteDbCalls(TcpServiceTable& table);

}  // namespace zorvik
