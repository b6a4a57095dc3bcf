// The in-process COM run-time: per-thread initialisation, class objects registered by this
// process, ProgIDs from the registry store, and the built-in "ole32.dll" that binds all of it
// into the ole32 entry-point table.
//
// Apartments and the calls between them are in apartment.h.
//
// There is no DCOM and no other process: only classes registered here can be created. A class
// nobody registered, or a request for a remote server on a named computer, fails with
// REGDB_E_CLASSNOTREG and one log line. CoInitializeSecurity succeeds and changes nothing, as
// no caller from outside the process exists. Thread-safe.
#pragma once

#include <cstdint>

#include "platform/com/com_types.h"
#include "util/file_time.h"

namespace zorvik {

class Apartment;
class RegistryStore;

// COSERVERINFO.
struct ServerInfo {
  std::uint32_t reserved1 = 0;
  const char16_t* name = nullptr;
  void* authenticationInfo = nullptr;
  std::uint32_t reserved2 = 0;
};

// S_OK the first time on a thread, S_FALSE after; RPC_E_CHANGED_MODE for another model than
// the thread's first.
HRESULT CoInitializeEx(void* reserved, std::uint32_t concurrencyModel);
HRESULT CoInitialize(void* reserved);
// Ends one CoInitialize of the calling thread; the last ends its apartment (apartment.h).
void CoUninitialize();
HRESULT CoInitializeSecurity(SecurityDescriptor* descriptor, std::int32_t authenticationServiceCount,
                             AuthenticationService* authenticationServices, void* reserved1,
                             std::uint32_t authenticationLevel, std::uint32_t impersonationLevel,
                             void* authenticationList, std::uint32_t capabilities, void* reserved3);
// The injectable clock's wall time.
HRESULT CoFileTimeNow(FileTime* now);

HRESULT CoRegisterClassObject(const CLSID& clsid, IUnknown* factory, std::uint32_t classContext,
                              std::uint32_t flags, std::uint32_t* registration);
HRESULT CoRevokeClassObject(std::uint32_t registration);
// A class object lives in the apartment that registered it: another apartment gets a proxy.
// The end of that apartment revokes it (this is how the apartment does it).
void RevokeClassObjectsOf(const Apartment* apartment);
HRESULT CoGetClassObject(const CLSID& clsid, std::uint32_t classContext, ServerInfo* server, const IID& iid,
                         void** object);
HRESULT CoCreateInstance(const CLSID& clsid, IUnknown* outer, std::uint32_t classContext, const IID& iid,
                         void** object);
HRESULT CoCreateInstanceEx(const CLSID& clsid, IUnknown* outer, std::uint32_t classContext, ServerInfo* server,
                           std::uint32_t count, MultiQueryInterface* results);

// Where CLSIDFromProgID looks: HKEY_CLASSES_ROOT\<ProgID>\CLSID. Null forgets the store.
void SetClassesRegistry(RegistryStore* registry);
// CO_E_CLASSSTRING for a ProgID the store does not know; E_POINTER for null.
HRESULT CLSIDFromProgID(const char16_t* progId, CLSID* clsid);

// Registers the built-in module "ole32.dll" with every entry this layer provides; the
// start-up calls it before it binds the ole32 table.
void RegisterOle32Module();

}  // namespace zorvik
