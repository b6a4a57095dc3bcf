/*
 * Maps each client kind to a fixed display name, with a general name for values outside the
 * enumeration.
 */
#include "tcp/client_kind.h"

namespace zorvik {

std::u16string_view GetClientKindName(ClientKind kind) {
  switch (kind) {
    case ClientKind::Web:
      return u"Web Client";
    case ClientKind::Tcp:
      return u"TCP Client";
    case ClientKind::Viewer:
      return u"Viewer Client";
    case ClientKind::Rpc:
      return u"RPC Client";
    case ClientKind::ThinViewer:
      return u"Viewer";
  }
  return u"Client";
}

}  // namespace zorvik
