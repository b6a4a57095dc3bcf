// A family interface of one session over a running core library, for the fuzz targets of the
// automation families: made at its first use and kept, reachable, for the whole run, so that
// the leak check at exit passes over it.
#pragma once

#include "comserver/ole_client_session.h"
#include "platform/corelib/core_library.h"

namespace zorvik::fuzz {

inline CoreLibrary* g_oleLibrary = nullptr;
inline COleServerFactory* g_oleFactory = nullptr;

template <typename Interface>
Interface* OleFamily() {
  static Interface* family = [] {
    if (g_oleLibrary == nullptr) {
      g_oleLibrary = new CoreLibrary();
      g_oleFactory = new COleServerFactory();
      g_oleFactory->AddRef();
    }
    void* session = nullptr;
    g_oleFactory->CreateInstance(nullptr, InterfaceId<IOleClientSession>::value, &session);
    void* made = nullptr;
    static_cast<IOleClientSession*>(session)->GetCoreInterface(InterfaceId<Interface>::value, &made);
    return static_cast<Interface*>(made);
  }();
  return family;
}

}  // namespace zorvik::fuzz
