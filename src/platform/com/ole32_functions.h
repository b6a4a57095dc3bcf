// The process-wide table of ole32 entry points, bound once at run time so that a missing
// entry point does not stop the program: each one missing is replaced by a fallback that
// fails softly. There is no ole32 library on Linux; the COM layer registers a built-in module
// named "ole32.dll" (see module_loader.h) before the table is loaded, and whatever it does
// not provide keeps its fallback.
//
// Contract:
// - LoadOle32Functions fills the table once; later calls return at once. The library is
//   loaded at the first resolution only, also when that load fails.
// - Until it is loaded the table already holds the fallbacks, so an early call fails softly.
// - Filled on the start-up thread before other threads use it; read-only afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "platform/com/com_types.h"
#include "platform/win/module_loader.h"
#include "util/file_time.h"

namespace zorvik {

// The three fallbacks: one definition each, instantiated for every signature that uses it
// (a C++ function cannot be called through a pointer of another type).
template <typename Function>
struct Ole32Fallback;
template <typename Result, typename... Args>
struct Ole32Fallback<Result(Args...)> {
  static Result ReturnFail(Args...) { return kEFail; }
  static Result ReturnZero(Args...) { return Result{}; }
  static void DoNothing(Args...) {}
};

using CoCreateGuidFunction = HRESULT(GUID* guid);
using WdtpUserUnmarshalFunction = std::uint8_t*(std::uint32_t* flags, std::uint8_t* buffer,
                                                IUnknown** unknown, const IID& iid);
using WdtpUserSizeFunction = std::uint32_t(std::uint32_t* flags, std::uint32_t contextFlags,
                                           std::uint32_t startingSize, IUnknown* unknown,
                                           const IID& iid);
using WdtpUserMarshalFunction = std::uint8_t*(std::uint32_t* flags, std::uint32_t contextFlags,
                                              std::uint8_t* buffer, IUnknown* unknown,
                                              const IID& iid);
using WdtpUserFreeFunction = void(IUnknown* unknown);
using StringFromGUID2Function = int(const GUID& guid, char16_t* text, int capacity);
using IsEqualGUIDFunction = int(const GUID& a, const GUID& b);
using CoUninitializeFunction = void();
using CLSIDFromProgIDFunction = HRESULT(const char16_t* progId, CLSID* clsid);
using CoTaskMemReallocFunction = void*(void* block, std::size_t size);
using CoTaskMemAllocFunction = void*(std::size_t size);
using CoTaskMemFreeFunction = void(void* block);
using CoGetClassObjectFunction = HRESULT(const CLSID& clsid, std::uint32_t classContext,
                                         ServerInfo* server, const IID& iid, void** object);
using CoCreateInstanceExFunction = HRESULT(const CLSID& clsid, IUnknown* outer,
                                           std::uint32_t classContext, ServerInfo* server,
                                           std::uint32_t count, MultiQueryInterface* results);
using CoInitializeSecurityFunction = HRESULT(SecurityDescriptor* descriptor,
                                             std::int32_t authenticationServiceCount,
                                             AuthenticationService* authenticationServices,
                                             void* reserved1, std::uint32_t authenticationLevel,
                                             std::uint32_t impersonationLevel,
                                             void* authenticationList, std::uint32_t capabilities,
                                             void* reserved3);
using CoCreateInstanceFunction = HRESULT(const CLSID& clsid, IUnknown* outer,
                                         std::uint32_t classContext, const IID& iid, void** object);
using CoRevokeClassObjectFunction = HRESULT(std::uint32_t registration);
using CoRegisterClassObjectFunction = HRESULT(const CLSID& clsid, IUnknown* factory,
                                              std::uint32_t classContext, std::uint32_t flags,
                                              std::uint32_t* registration);
using CoFileTimeNowFunction = HRESULT(FileTime* now);
using CoGetMallocFunction = HRESULT(std::uint32_t memoryContext, IMalloc** allocator);
using CoInitializeExFunction = HRESULT(void* reserved, std::uint32_t concurrencyModel);
using CoInitializeFunction = HRESULT(void* reserved);

struct Ole32Functions {
  std::uint32_t loaded = 0;
  CoCreateGuidFunction* CoCreateGuid = &Ole32Fallback<CoCreateGuidFunction>::ReturnFail;
  WdtpUserUnmarshalFunction* WdtpInterfacePointer_UserUnmarshal =
      &Ole32Fallback<WdtpUserUnmarshalFunction>::ReturnZero;
  WdtpUserSizeFunction* WdtpInterfacePointer_UserSize =
      &Ole32Fallback<WdtpUserSizeFunction>::ReturnZero;
  WdtpUserMarshalFunction* WdtpInterfacePointer_UserMarshal =
      &Ole32Fallback<WdtpUserMarshalFunction>::ReturnZero;
  WdtpUserFreeFunction* WdtpInterfacePointer_UserFree =
      &Ole32Fallback<WdtpUserFreeFunction>::DoNothing;
  StringFromGUID2Function* StringFromGUID2 = &Ole32Fallback<StringFromGUID2Function>::ReturnZero;
  IsEqualGUIDFunction* IsEqualGUID = &Ole32Fallback<IsEqualGUIDFunction>::ReturnZero;
  CoUninitializeFunction* CoUninitialize = &Ole32Fallback<CoUninitializeFunction>::DoNothing;
  CLSIDFromProgIDFunction* CLSIDFromProgID = &Ole32Fallback<CLSIDFromProgIDFunction>::ReturnFail;
  CoTaskMemReallocFunction* CoTaskMemRealloc = &Ole32Fallback<CoTaskMemReallocFunction>::ReturnZero;
  CoTaskMemAllocFunction* CoTaskMemAlloc = &Ole32Fallback<CoTaskMemAllocFunction>::ReturnZero;
  CoTaskMemFreeFunction* CoTaskMemFree = &Ole32Fallback<CoTaskMemFreeFunction>::DoNothing;
  CoGetClassObjectFunction* CoGetClassObject = &Ole32Fallback<CoGetClassObjectFunction>::ReturnFail;
  CoCreateInstanceExFunction* CoCreateInstanceEx =
      &Ole32Fallback<CoCreateInstanceExFunction>::ReturnFail;
  CoInitializeSecurityFunction* CoInitializeSecurity =
      &Ole32Fallback<CoInitializeSecurityFunction>::ReturnFail;
  CoCreateInstanceFunction* CoCreateInstance = &Ole32Fallback<CoCreateInstanceFunction>::ReturnFail;
  CoRevokeClassObjectFunction* CoRevokeClassObject =
      &Ole32Fallback<CoRevokeClassObjectFunction>::ReturnFail;
  CoRegisterClassObjectFunction* CoRegisterClassObject =
      &Ole32Fallback<CoRegisterClassObjectFunction>::ReturnFail;
  CoFileTimeNowFunction* CoFileTimeNow = &Ole32Fallback<CoFileTimeNowFunction>::ReturnFail;
  CoGetMallocFunction* CoGetMalloc = &Ole32Fallback<CoGetMallocFunction>::ReturnFail;
  CoInitializeExFunction* CoInitializeEx = &Ole32Fallback<CoInitializeExFunction>::ReturnFail;
  CoInitializeFunction* CoInitialize = &Ole32Fallback<CoInitializeFunction>::ReturnFail;
};

// "ole32.dll", loaded at the first resolution and only then, also when that load fails.
class Ole32Library {
 public:
  using Loader = std::function<std::unique_ptr<LoadedModule>(std::u16string_view name)>;
  explicit Ole32Library(Loader loader = &LoadModuleIfPresent);

  // The named export, or null when the library or the export is missing.
  void* Resolve(std::string_view entryName);

 private:
  Loader m_loader;
  bool m_loadAttempted = false;
  std::unique_ptr<LoadedModule> m_module;
};

// Fills `table` from `library` unless its loaded flag is set: entries 22 down to 2, then 1.
void LoadOle32Functions(Ole32Functions& table, Ole32Library& library);

// The process-wide table and its fill.
const Ole32Functions& Ole32();
void LoadOle32Functions();

// The start-up call: no security descriptor, -1 authentication services, no service list,
// authentication level none, impersonation level impersonate, no authentication list, no
// capabilities. Returns its result.
HRESULT CallStartupCoInitializeSecurity(const Ole32Functions& table = Ole32());

}  // namespace zorvik
