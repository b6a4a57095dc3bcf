// The kinds of client a greeting names, by the codes the rest of the server keeps.
#pragma once

#include <string_view>

namespace zorvik {

enum class ClientKind : int { Web = 0, Tcp = 1, Viewer = 2, Rpc = 3, ThinViewer = 4 };

// "Web Client", "TCP Client", "Viewer Client", "RPC Client", "Viewer"; "Client" for a code
// outside the list.
std::u16string_view GetClientKindName(ClientKind kind);

// The clients that show screens: web clients, viewer clients and thin-client viewers.
constexpr bool IsScreenClient(ClientKind kind) {
  return kind == ClientKind::Web || kind == ClientKind::Viewer || kind == ClientKind::ThinViewer;
}

}  // namespace zorvik
