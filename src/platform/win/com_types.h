// The few COM types that the ole32 entry-point table names. The COM layer owns the full set
// (interfaces, VARIANT, BSTR ...); here the interfaces are only opaque types.
#pragma once

#include <cstdint>

namespace zorvik {

using HRESULT = std::int32_t;

inline constexpr HRESULT kSOk = 0;
inline constexpr HRESULT kSFalse = 1;  // success; the thread's COM was initialised already
inline constexpr HRESULT kEFail = static_cast<HRESULT>(0x80004005u);

struct GUID {
  std::uint32_t Data1 = 0;
  std::uint16_t Data2 = 0;
  std::uint16_t Data3 = 0;
  std::uint8_t Data4[8] = {};

  friend bool operator==(const GUID&, const GUID&) = default;
};
using CLSID = GUID;
using IID = GUID;

struct IUnknown;
struct IMalloc;
struct ServerInfo;           // COSERVERINFO: the machine of a remote server
struct MultiQueryInterface;  // MULTI_QI: one interface asked of a new object
struct SecurityDescriptor;
struct AuthenticationService;  // SOLE_AUTHENTICATION_SERVICE

// Arguments of CoInitializeSecurity.
inline constexpr std::uint32_t kRpcAuthnLevelNone = 1;       // RPC_C_AUTHN_LEVEL_NONE
inline constexpr std::uint32_t kRpcImpLevelImpersonate = 3;  // RPC_C_IMP_LEVEL_IMPERSONATE
inline constexpr std::uint32_t kEoacNone = 0;                // EOAC_NONE

// Concurrency models of CoInitializeEx.
inline constexpr std::uint32_t kCoInitMultithreaded = 0;      // COINIT_MULTITHREADED
inline constexpr std::uint32_t kCoInitApartmentThreaded = 2;  // COINIT_APARTMENTTHREADED

}  // namespace zorvik
