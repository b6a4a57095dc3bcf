// The remote services' handlers in the TCP server's service table.
//
// Contract:
// - Install before a server is built (it copies the table); the handlers keep what they
//   share (the size-class allocator and reply buffers of the remote calls) for the process.
// - The access policy's peer is the socket's platform address: local, inside the enabled
//   allow-list, or other; labels the client sends never change it.
#pragma once

#include "remote/remote_access_policy.h"
#include "remote/remote_call.h"
#include "tcp/tcp_services.h"

namespace zorvik {

class CClientSocket;

// `lookup` finds the signature rows of the remote calls.
void InstallRemoteServices(TcpServiceTable& table = InstalledTcpServices(),
                           RemoteCallRowLookup lookup = FindRemoteCallRow);

RemotePeer ClassifyPeer(const CClientSocket& client);

}  // namespace zorvik
